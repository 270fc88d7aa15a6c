"""graph_host short of threads or memory at set-up, as an address-space limit (RLIMIT_AS, which
binds root too) makes it: it refuses in words through the handshake and exits cleanly."""
import os
import re
import sys

import pytest

from wek_testing import SANITIZER, binary, run_graph_hosts

pytestmark = pytest.mark.skipif(bool(SANITIZER), reason="a sanitizer's shadow memory needs no address-space limit")

MIB = 1 << 20


def repeaters(count):
    return {"nodes": [{"id": f"r{i}", "module_path": str(binary("librepeater.so")), "config": {}}
                      for i in range(count)], "pipes": []}


@pytest.fixture
def launch_limited(short_dir):
    """launch_limited(config, address_space) -> a Runner of graph_host started under that limit."""
    launchers = []

    def start(config, address_space):
        wrapper = short_dir / f"graph_host_as{address_space}"
        exe = str(binary("graph_host"))
        wrapper.write_text(
            f"#!{sys.executable}\n"
            "import os, resource, sys\n"
            f"resource.setrlimit(resource.RLIMIT_AS, ({address_space}, {address_space}))\n"
            f"os.execv({exe!r}, [{exe!r}] + sys.argv[1:])\n")
        wrapper.chmod(0o755)
        launcher = run_graph_hosts(short_dir, wrapper)
        launchers.append(launcher)
        return next(launcher)(config)

    yield start
    for launcher in launchers:
        next(launcher, None)


THREADS_REFUSED = (r"Cannot start the pipeline's threads, one per node: could not start 200 threads "
                   r"\(\d+ started\): Resource temporarily unavailable")
MESSAGING_REFUSED = (r"Cannot start graph_host's threads: could not start 2 threads \(\d started\): "
                     r"Resource temporarily unavailable")


@pytest.mark.parametrize("nodes, address_space, refusal", [
    (2, 1024 * MIB, None),                  # the limit alone leaves a small pipeline running
    (200, 256 * MIB, THREADS_REFUSED),      # room for a few dozen of its threads' stacks
    (200, 1024 * MIB, THREADS_REFUSED),     # room for about half of them
    (1, 16 * MIB, MESSAGING_REFUSED),       # no room for the messaging library's own threads
], ids=["small-runs", "200-nodes-256MiB", "200-nodes-1GiB", "16MiB"])
def test_a_runner_that_cannot_start_its_threads_refuses_in_words_and_exits_cleanly(
        launch_limited, nodes, address_space, refusal):
    """A thread that could not start, and then memory gone on the threads that had, aborted the
    runner (code 134): no handshake, and no words for the daemon to pass on."""
    runner = launch_limited(repeaters(nodes), address_space)
    control = f"/tmp/wek-pipeline-{runner.id}-control.sock"
    if refusal is None:
        assert runner.handshake["status"] == "ready", runner.handshake
        assert runner.request("start")["success"] is True
        assert runner.request("destroy")["success"] is True
        assert runner.proc.wait(timeout=30) == 0
    else:
        assert runner.handshake["status"] == "error"
        assert re.fullmatch(refusal, runner.handshake["message"]), runner.handshake["message"]
        assert runner.proc.wait(timeout=30) == 1
    assert not os.path.exists(control)

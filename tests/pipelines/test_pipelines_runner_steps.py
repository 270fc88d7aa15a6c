"""graph_host run as a user runs it, with its steps seen from outside: a file-size limit of the
user's, node calls that take longer than their bound."""
import json
import pathlib
import sys

import pytest

from wek_testing import binary, run_graph_hosts

FILE_SIZE_LIMIT = 64 * 1024


def lib(name):
    return str(binary(f"lib{name}.so"))


@pytest.fixture
def limited_launch(short_dir):
    """As the launch fixture, with graph_host started under a file-size limit (RLIMIT_FSIZE) as a
    user's shell would set it; the limit's signal keeps its default disposition."""
    wrapper = short_dir / "graph_host_limited"
    wrapper.write_text(
        f"#!{sys.executable}\n"
        "import os, resource, signal, sys\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_DFL)  # as a shell leaves it; Python ignores it\n"
        f"resource.setrlimit(resource.RLIMIT_FSIZE, ({FILE_SIZE_LIMIT}, {FILE_SIZE_LIMIT}))\n"
        f"os.execv({str(binary('graph_host'))!r}, [{str(binary('graph_host'))!r}] + sys.argv[1:])\n")
    wrapper.chmod(0o755)
    yield from run_graph_hosts(short_dir, wrapper)


def test_a_recording_past_the_file_size_limit_fails_its_stop_and_the_runner_lives(limited_launch, tmp_path,
                                                                                   wait_for):
    runner = limited_launch({"nodes": [{"id": "wave", "module_path": lib("waveformsource"),
                                        "config": {"sampleRate": 250}}], "pipes": []})
    assert runner.handshake["status"] == "ready", runner.handshake
    assert runner.request("start")["success"] is True
    started = runner.request("signal", {"signal": "RECORD_START", "nodeId": "wave",
                                        "args": {"folderName": str(tmp_path / "out"), "fileName": "w"}})
    assert started["success"] is True, started
    recording = tmp_path / "out" / "csv" / "w.csv"
    wait_for(lambda: recording.exists() and recording.stat().st_size >= FILE_SIZE_LIMIT, timeout=30,
             what="the recording at the limit")
    # Blocks keep coming after the limit: at least one more is lost before the stop.
    emitted = runner.request("info")["data"]["nodes"][0]["emitted"]
    wait_for(lambda: runner.request("info")["data"]["nodes"][0]["emitted"] > emitted + 2, timeout=30,
             what="blocks past the limit")
    stopped = runner.request("signal", {"signal": "RECORD_STOP", "nodeId": "wave"})
    assert stopped["success"] is False, stopped
    assert stopped["message"].startswith("Signal 'RECORD_STOP' failed on node 'wave': "), stopped
    assert " blocks lost writing " in stopped["message"], stopped["message"]
    assert runner.proc.poll() is None
    assert runner.request("info")["data"]["state"] == "running"
    assert runner.request("destroy")["success"] is True

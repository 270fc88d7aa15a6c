"""graph_host run as a user runs it, with its steps seen from outside: a file-size limit of the
user's, node calls that take longer than their bound."""
import json
import os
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


def repeaters(count):
    return {"nodes": [{"id": f"r{i}", "module_path": lib("repeater"), "config": {}} for i in range(count)],
            "pipes": []}


def test_a_huge_signal_to_twenty_nodes_adds_a_bounded_amount_to_the_log(launch, wait_for):
    runner = launch(repeaters(20))
    assert runner.request("start")["success"] is True
    log = pathlib.Path(runner.handshake["logFile"])
    before = log.stat().st_size
    huge = "x" * (5 << 20)
    # The deadline is for a lost reply: a sanitizer build takes seconds to hand 5 MB to 20 nodes.
    reply = runner.request("signal", {"signal": "MARK", "args": {"text": huge}}, timeout_ms=60000)
    assert reply["success"] is True, reply["message"]
    # Every node's "Signal received" and the runner's "Signal delivered" are written.
    lines = wait_for(lambda: (lambda got: got if sum(r["message"] == "Signal delivered" for r in got) == 1
                              and sum(r["message"] == "Signal received" for r in got) == 20 else None)(
        [json.loads(line) for line in log.read_text().splitlines()]), timeout=30, what="the signal's lines")
    assert log.stat().st_size - before < 256 * 1024
    delivered = next(r for r in lines if r["message"] == "Signal delivered")
    assert delivered["levelName"] == "INFO"
    assert delivered["context"]["args"].endswith(f" bytes)") and len(delivered["context"]["args"]) < 4096


def test_the_pipeline_log_is_rotated_at_its_bound(launch, wait_for):
    limit = 8 << 20  # the documented bound of one pipeline log file
    runner = launch(repeaters(20))
    assert runner.request("start")["success"] is True
    log = pathlib.Path(runner.handshake["logFile"])
    aside = log.with_name(log.name + ".1")
    args = {"text": "y" * 4096}  # each of the 21 lines per signal quotes 2 KiB of it
    for i in range(450):  # over 2 × 8 MiB of lines in all
        assert runner.request("signal", {"signal": f"S{i}", "args": args})["success"] is True
    wait_for(lambda: any(json.loads(line)["context"].get("signal") == "S449"
                         for line in log.read_text().splitlines() if "Signal delivered" in line),
             timeout=60, what="the last signal logged")
    assert aside.exists()
    assert log.stat().st_size <= limit and aside.stat().st_size <= limit
    assert runner.proc.poll() is None


def test_what_the_last_node_emits_is_no_drop(launch, wait_for):
    runner = launch({"nodes": [{"id": "wave", "module_path": lib("waveformsource"), "config": {"sampleRate": 250}},
                               {"id": "last", "module_path": lib("repeater"), "config": {}}],
                     "pipes": [{"source": "wave", "destination": "last"}]})
    assert runner.request("start")["success"] is True

    def last_node():
        return next(n for n in runner.request("info")["data"]["nodes"] if n["id"] == "last")
    wait_for(lambda: last_node()["emitted"] >= 5, timeout=30, what="5 packets through the last node")
    assert runner.request("stop")["success"] is True
    info = runner.request("info")["data"]
    last = next(n for n in info["nodes"] if n["id"] == "last")
    assert last["undelivered"] == last["emitted"] >= 5  # they went nowhere ...
    assert info["droppedPackets"] == 0                  # ... and none was lost


# A node whose on_start lasts until the test lets it go; it notes each call in its journal.
SLOW_START = """
import os, time
class UDFNode:
    def __init__(self, config, produce, log): self.files = config
    def note(self, what):
        with open(self.files["journal"], "a") as f: f.write(what + "\\n")
    def on_start(self):
        self.note("start entered")
        deadline = time.monotonic() + 60
        while not os.path.exists(self.files["release"]) and time.monotonic() < deadline:
            time.sleep(0.02)
        self.note("start returned")
    def on_stop(self): self.note("stop")
    def on_data(self, data): pass
    def on_signal(self, name, args): self.note("signal " + name)
"""


def test_a_start_that_ends_after_its_bound_is_undone(launch, short_dir, wait_for):
    script, journal, release = short_dir / "slow.py", short_dir / "journal", short_dir / "release"
    script.write_text(SLOW_START)
    runner = launch({"nodes": [{"id": "py", "module_path": lib("pythonhost"),
                                "config": {"py_file_path": str(script),
                                           "py_config": {"journal": str(journal), "release": str(release)}}}],
                     "pipes": []})
    assert runner.handshake["status"] == "ready", runner.handshake
    started = runner.request("start")
    assert started["success"] is False
    assert started["message"] == "Node 'py' failed to start: onStart did not complete in time", started
    info = runner.request("info")["data"]
    assert info["state"] == "created" and info["nodes"][0]["started"] is False

    release.touch()
    log = pathlib.Path(runner.handshake["logFile"])
    wait_for(lambda: "Node call completed after its time-out; undone" in log.read_text(), timeout=30,
             what="the late start undone")
    assert journal.read_text().splitlines() == ["start entered", "start returned", "stop"]
    info = runner.request("info")["data"]
    assert info["state"] == "created" and info["nodes"][0]["started"] is False
    # Nothing runs, so a signal reaches no node, and a start now works as ever.
    assert runner.request("signal", {"signal": "GO"})["success"] is False
    assert runner.request("start")["success"] is True
    assert runner.request("info")["data"]["nodes"][0]["started"] is True
    assert runner.request("stop")["success"] is True
    assert journal.read_text().splitlines()[-2:] == ["start returned", "stop"]


@pytest.mark.parametrize("kind", ["fifo", "directory"])
def test_a_module_path_that_is_no_regular_file_fails_the_create_at_once(launch, short_dir, kind):
    path = short_dir / f"lib{kind}.so"
    if kind == "fifo":
        os.mkfifo(path)  # the loader would wait in open() for a writer for ever
    else:
        path.mkdir()
    runner = launch({"nodes": [{"id": "n", "module_path": str(path)}], "pipes": []})
    assert runner.handshake["status"] == "error"
    assert runner.handshake["message"] == f"Cannot load module '{path}' for node 'n': not a regular file"
    assert runner.proc.wait(timeout=30) == 1


def test_an_empty_recording_file_name_is_refused(launch, tmp_path):
    runner = launch({"nodes": [{"id": "wave", "module_path": lib("waveformsource")}], "pipes": []})
    assert runner.request("start")["success"] is True
    reply = runner.request("signal", {"signal": "RECORD_START", "nodeId": "wave",
                                      "args": {"folderName": str(tmp_path / "out"), "fileName": ""}})
    assert reply["success"] is False
    assert reply["message"] == ("Signal 'RECORD_START' failed on node 'wave': "
                                'fileName must be a plain file name, not ""'), reply["message"]
    assert not (tmp_path / "out" / "csv" / ".csv").exists()


HUGE = "h" * (1 << 20)


@pytest.mark.parametrize("operation, payload, start", [
    (HUGE, {}, "Unknown operation: hhh"),
    ("signal", {"signal": "GO", "nodeId": HUGE}, "Unknown node: hhh"),
    ("signal", {"signal": HUGE}, "Signal 'hhh"),
], ids=["operation", "node id", "signal name"])
def test_a_reply_quotes_a_bounded_part_of_a_huge_name(launch, operation, payload, start):
    runner = launch(repeaters(1))
    reply = runner.request(operation, payload)
    assert reply["success"] is False
    assert reply["message"].startswith(start) and "... (1048576 bytes)" in reply["message"], reply["message"][:300]
    assert len(reply["message"]) < 1024


def test_misspelt_members_of_a_configuration_are_warned_of_at_create(launch, wait_for):
    node = {"id": "r", "module_path": lib("repeater"), "conifg": {"repeaterLabel": "x"}}
    runner = launch({"nodes": [node], "pipes": [], "logLevl": "debug"})
    assert runner.handshake["status"] == "ready", runner.handshake
    log = pathlib.Path(runner.handshake["logFile"])
    warned = wait_for(lambda: [r for r in map(json.loads, log.read_text().splitlines())
                               if r["message"] == "Unknown member ignored"] or None, what="the warnings")
    assert all(r["levelName"] == "WARNING" for r in warned)
    assert sorted((r["context"]["member"], r["context"]["in"], tuple(r["context"]["known"])) for r in warned) == [
        ("conifg", "node 'r'", ("id", "module_path", "config", "inboxCapacity")),
        ("logLevl", "the pipeline", ("nodes", "pipes", "logLevel", "inboxCapacity")),
    ]


@pytest.mark.parametrize("count", [8193, 20000])
def test_a_pipeline_of_too_many_nodes_is_refused_in_words(launch, count):
    """20,000 nodes made the runner abort on a thread it could not start; the bound refuses them first."""
    runner = launch(repeaters(count))
    assert runner.handshake["status"] == "error"
    assert runner.handshake["message"] == ("Invalid pipeline configuration: Pipeline has too many nodes: "
                                           f"The pipeline has {count} nodes (at most 8192)")
    assert runner.proc.wait(timeout=30) == 1


@pytest.mark.parametrize("pipeline_id", ["..", "a b", "x" * 65, "caf\u00e9"])
def test_the_runner_refuses_an_id_the_daemon_would_refuse(launch, pipeline_id):
    """The runner took any id without a "/", so ".." or a 65-letter id named its socket files."""
    runner = launch(repeaters(1), pipeline_id=pipeline_id)
    assert runner.handshake["status"] == "error"
    assert runner.handshake["message"] == f"Invalid pipeline id: '{pipeline_id}'"
    assert runner.proc.wait(timeout=30) == 1

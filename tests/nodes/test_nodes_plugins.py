"""The routing plug-ins as shared libraries, and driven one at a time through node_harness."""
import json
import shutil
import subprocess

import pytest

from wek_testing import block, run_harness

STANDARD_EXPORTS = {"create", "destroy", "signal_handler", "g_enable_logging", "quit"}


@pytest.mark.parametrize("name, extra", [("streamfork", set()), ("repeater", set()), ("streammerge", set()),
                                         ("waveformsource", set()), ("transversalfilter", {"main"}),
                                         ("recordingsource", {"_ZN15RecordingSource12intervalLoopEv"}),
                                         ("csvsource", {"_ZN9CsvSource12intervalLoopEv"}),
                                         ("lslinlet", {"_ZN8LslInlet8pullLoopEv"})])
def test_plugin_exports_only_its_interface(wek_binary, name, extra):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    lib = wek_binary(f"lib{name}.so")
    out = subprocess.run([nm, "-D", "--defined-only", str(lib)], check=True, capture_output=True, text=True).stdout
    symbols = {line.split()[-1] for line in out.splitlines() if line.strip()}
    assert symbols == STANDARD_EXPORTS | extra


def test_harness_drives_a_merge_through_its_lifecycle(wek_binary):
    lib = str(wek_binary("libstreammerge.so"))
    rc, events = run_harness([
        {"cmd": "create", "module": lib, "config": {"maxBufferedBlocks": 2},
         "identities": ["pipe", "merge", "streammerge", ""], "timeBaseUs": 0},
        {"cmd": "start"},
        {"cmd": "data", "packet": block([[1, 2]], [[0, 1]])},
        {"cmd": "data", "packet": block([[3, 4], [5, 6]], [[2, 3]])},
        {"cmd": "data", "packet": {"type": 2, "value": "not a block"}},
        {"cmd": "signal", "name": "RECORD_START", "args": {}},
        {"cmd": "stop"},
        {"cmd": "shutdown"},
        {"cmd": "destroy"},
    ])
    assert rc == 0
    packets = [e for e in events if e["event"] == "packet"]
    assert [p["packet"]["value"]["values"] for p in packets] == [[[1, 2]], [[1, 2], [3, 4], [5, 6]]]
    assert packets[1]["packet"]["value"]["timestamps"] == [[0, 1]]
    assert all(p["output"] is None for p in packets)
    logs = [e for e in events if e["event"] == "log"]
    assert logs[0]["message"] == "StreamMerge node created"
    assert logs[0]["identities"] == ["", "", "", ""]  # set only after create
    assert all(e["identities"] == ["pipe", "merge", "streammerge", ""] for e in logs[1:])
    assert [e["message"] for e in logs if e["level"] == 1][-6:] == [
        "StreamMerge stopped", "StreamMerge shutdown", "StreamMerge stopped",
        "StreamMerge destructor called", "StreamMerge shutdown", "StreamMerge stopped"]
    assert events[-1] == {"event": "done", "packets": 2, "logs": len(logs)}


def test_harness_parallel_producers_and_errors(wek_binary):
    lib = str(wek_binary("librepeater.so"))
    rc, events = run_harness([
        {"cmd": "create", "module": lib, "config": {"repeaterLabel": "P"}},
        {"cmd": "start"},
        {"cmd": "parallel", "threads": 4, "count": 50, "packet": {"type": 1, "value": 0.5}},
        {"cmd": "wait", "packets": 200, "timeoutMs": 5000},
        {"cmd": "destroy"},
        {"cmd": "destroyNull"},
        {"cmd": "create", "module": lib, "throwOnProduce": True},
        {"cmd": "start"},
        {"cmd": "data", "packet": {"type": 0, "value": 1}},
    ])
    assert rc == 0
    packets = [e for e in events if e["event"] == "packet"]
    assert len(packets) == 200 and {json.dumps(p["packet"]) for p in packets} == {'{"type": 1, "value": 0.5}'}
    assert [e for e in events if e["event"] == "wait"][0]["ok"] is True
    errors = [e for e in events if e["event"] == "error"]
    assert [(e["cmd"], e["error"]) for e in errors] == [("data", "produce failed")]  # the repeater catches nothing
    steps = [e["cmd"] for e in events if e["event"] == "step"]
    assert steps[-1] == "destroy"  # the node left at the end is destroyed


def test_harness_rejects_a_bad_script_line(wek_binary):
    proc = subprocess.run([str(wek_binary("node_harness"))], input='{"cmd":"start"}\nnot json\n',
                          capture_output=True, text=True, timeout=30)
    events = [json.loads(line) for line in proc.stdout.splitlines()]
    assert proc.returncode == 2
    assert events[1] == {"event": "error", "index": 0, "cmd": "start", "error": "no node: run create first"}
    assert events[-1]["event"] == "error" and "invalid script line" in events[-1]["error"]


@pytest.mark.parametrize("wait, status", [
    ({"cmd": "wait", "packets": 1, "timeoutMs": 20000}, 0),
    ({"cmd": "wait", "packets": 2, "timeoutMs": 50}, 1),
    ({"cmd": "waitLog", "message": "Repeater started", "timeoutMs": 20000}, 0),
    ({"cmd": "waitLog", "message": "never logged", "timeoutMs": 50}, 1),
])
def test_harness_exits_1_when_a_wait_times_out(wek_binary, wait, status):
    """The repeater passes on the one packet it gets: a second never comes. The script runs to its end."""
    rc, events = run_harness([{"cmd": "create", "module": str(wek_binary("librepeater.so"))}, {"cmd": "start"},
                              {"cmd": "data", "packet": block([[1.0]], [[0.0]])}, wait, {"cmd": "stop"}])
    assert rc == status, events
    assert [e["ok"] for e in events if e["event"] == "wait"] == [status == 0]
    assert [e["cmd"] for e in events if e["event"] == "step"][-2:] == ["stop", "destroy"]


@pytest.mark.parametrize("line, error", [
    ('{"cmd": "data"}', 'line 4: data: "packet" is missing'),
    ('{"cmd": "data", "packet": {"type": 99}}', 'line 4: data: "packet" is not a packet: packet value: unknown packet type 99'),
    ('{"cmd": "sleep", "ms": "10"}', 'line 4: sleep: "ms" must be a whole number of 0 or more, not "10"'),
    ('{"cmd": "wait", "packets": -1}', 'line 4: wait: "packets" must be a whole number of 0 or more, not -1'),
    ('{"cmd": "signal"}', 'line 4: signal: "name" is missing'),
    ('{"cmd": "create"}', 'line 4: create: "module" is missing'),
    ('{"cmd": "create", "module": "x", "identities": ["a"]}',
     'line 4: create: "identities" must be an array of four texts, not ["a"]'),
    ('{"cmd": "waitLog", "message": 3}', 'line 4: waitLog: "message" must be a text, not 3'),
    ('{"cmd": "jump"}', 'line 4: unknown command "jump"'),
    ('[1, 2]', 'line 4: invalid script line (a JSON object with a text "cmd" expected): [1, 2]'),
])
def test_a_bad_script_line_names_its_line_and_the_fault(wek_binary, line, error):
    # Line 2 is a comment and line 3 blank: the number counts every line of the script.
    script = f'{{"cmd": "sleep", "ms": 0}}\n# comment\n\n{line}\n{{"cmd": "sleep", "ms": 0}}\n'
    proc = subprocess.run([str(wek_binary("node_harness"))], input=script, capture_output=True, text=True,
                          timeout=30)
    events = [json.loads(text) for text in proc.stdout.splitlines()]
    assert proc.returncode == 2
    assert events[-1]["event"] == "error" and events[-1]["line"] == 4 and events[-1]["error"] == error
    assert [e["cmd"] for e in events if e["event"] == "step"] == ["sleep"]  # the run ends at the bad line

"""A Python node's failures under executor_daemon, where the node's standard output goes to
/dev/null: each fails the call it happened in (the reply names the node and the Python error),
or is an ERROR record in the pipeline log counted in the node's "errors"."""
import json
import pathlib
import uuid

import pytest

from node_scripts import FAILING
from node_scripts import script as node_script


def script(**bodies):
    """The nodes here pass each packet on once on_data's body has run."""
    return node_script(forward=True, **bodies)


PACKETS = 5

# (case, script text or None for no file, extra node config, where it fails, expected error text)
CASES = [
    ("__init__", script(init=FAILING), {}, "create", "Error initializing Python file: ValueError: boom"),
    ("syntax error", "def broken(:\n", {}, "create", "Error initializing Python file: SyntaxError: "),
    ("missing class", script(), {"node_class_name": "Missing"}, "create",
     "Error initializing Python file: AttributeError: "),
    ("sys.exit at module level", "import sys\nsys.exit()\n", {}, "create",
     "Error initializing Python file: SystemExit"),
    ("missing script", None, {}, "create", "Error initializing Python file: FileNotFoundError: "),
    ("missing venv", script(), {"venv_path": "/nonexistent/env"}, "create",
     "venv site-packages not found: /nonexistent/env/lib/python3.11/site-packages"),
    ("on_start", script(start=FAILING), {}, "start", "Error in onStart: ValueError: boom"),
    ("on_stop", script(stop=FAILING), {}, "stop", "Error in onStop: ValueError: boom"),
    ("on_signal", script(signal=FAILING), {}, "signal", "Error handling signal: ValueError: boom"),
    ("on_data", script(data=FAILING), {}, "data", "ValueError: boom"),
    ("sys.exit in on_data", script(data="sys.exit()"), {}, "data", "SystemExit"),
]


def log_records(path, node):
    return [r for r in map(json.loads, path.read_text().splitlines()) if r["nodeId"] == node]


@pytest.fixture
def python_pipeline(executor, wek_binary, short_dir):
    """python_pipeline(script, config) -> (pipeline id, create reply) of test source -> Python
    node "py" -> test sink; every pipeline made is destroyed at the end. `.log(pid)` is the
    pipeline's log file."""
    made = []

    def create(text, config):
        path = short_dir / f"node{len(made)}.py"
        if text is not None:
            path.write_text(text)
        lib = lambda name: str(wek_binary(f"lib{name}.so"))  # noqa: E731
        pipeline = {
            "nodes": [
                {"id": "source", "module_path": lib("nodes_test_source"),
                 "config": {"count": PACKETS, "samples": 1, "intervalMs": 1}},
                {"id": "py", "module_path": lib("pythonhost"), "config": {"py_file_path": str(path), **config}},
                {"id": "sink", "module_path": lib("nodes_test_sink"), "config": {"path": str(short_dir / "sink")}},
            ],
            "pipes": [{"source": "source", "destination": "py"}, {"source": "py", "destination": "sink"}],
        }
        pid = "py" + uuid.uuid4().hex[:10]
        made.append(pid)
        return pid, executor("create", {"pipelineId": pid, "config": pipeline})

    create.log = lambda pid: short_dir / "wek" / "pipelines" / f"{pid}.log"
    yield create
    for pid in made:
        executor("destroy", {"pipelineId": pid})


def py_stats(executor, pid):
    return {n["id"]: n for n in executor("info", {"pipelineId": pid})["data"]["nodes"]}["py"]


@pytest.mark.parametrize("case, text, config, where, error", CASES, ids=[c[0] for c in CASES])
def test_each_python_failure_reaches_the_reply_or_the_log_and_the_counter(executor, python_pipeline, wait_for,
                                                                        case, text, config, where, error):
    pid, created = python_pipeline(text, config)
    if where == "create":
        assert created["success"] is False, created
        assert created["message"].startswith("Node 'py' could not be created: " + error), created
        return
    assert created["success"] is True, created
    log = pathlib.Path(created["data"]["logFile"])
    started = executor("start", {"pipelineId": pid})
    if where == "start":
        assert started["success"] is False
        assert started["message"].startswith("Node 'py' failed to start: " + error), started
        assert py_stats(executor, pid)["errors"] == 1
        return
    assert started["success"] is True, started
    if where == "signal":
        signalled = executor("signal", {"pipelineId": pid, "signal": "GO", "args": {}})
        assert signalled["success"] is False
        assert signalled["message"].startswith("Signal 'GO' failed on node 'py': " + error), signalled
        assert py_stats(executor, pid)["errors"] == 1
    if where == "data":
        stats = wait_for(lambda: (s := py_stats(executor, pid))["processed"] == PACKETS and s,
                         what="every packet at the Python node")
        # Each failed packet counts once, whatever the log's once-a-second limit let through.
        assert stats["errors"] == PACKETS
        assert stats["emitted"] == 0
    stopped = executor("stop", {"pipelineId": pid})
    if where == "data":
        # At most one ERROR a second, counting the packets; the stop's WARNING tells what is left.
        told = wait_for(lambda: sum((e := [r for r in log_records(log, "py") if "failedPackets" in r["context"]]) and
                                    [r["context"]["failedPackets"] for r in e] or [0]) == PACKETS and e,
                        what="every failed packet counted in the pipeline log")
        assert {r["message"] for r in told} == {"Error processing data"}
        errors = [r for r in told if r["levelName"] == "ERROR"]
        assert {r["levelName"] for r in told[len(errors):]} <= {"WARNING"}
        assert py_stats(executor, pid)["errors"] == PACKETS
        # Once the runner has given the node its id, the records carry it.
        assert all(r["context"]["node"] == "py" for r in errors)
        assert errors[0]["context"]["error"].startswith(error)
        assert errors[0]["context"]["traceback"][-1].endswith(" in on_data")
    if where == "stop":
        assert stopped["success"] is False
        assert stopped["message"].startswith("Node 'py' failed to stop: " + error), stopped
        assert py_stats(executor, pid)["errors"] == 1
    else:
        assert stopped["success"] is True, stopped


CRASH = "ctypes.string_at(0)"

IN_PY = "Crashed (signal 11) in node 'py' during onData"
IN_UNKNOWN = "Crashed (signal 11) in unknown node"

# (case, script, the crash records' messages, where it fails, the script's frame in the traceback)
CRASHES = [
    ("on_data", script(data=CRASH), [IN_PY], "start", "on_data"),
    ("module level", f"import ctypes\n{CRASH}\n", ["Crashed (signal 11) in node 'py' during create"], "create",
     "<module>"),
    # The script's thread crashes once data arrives, after the start has been answered.
    ("own thread", script(start=f"self.go = threading.Event(); "
                                f"threading.Thread(target=lambda: self.go.wait() and {CRASH}).start()",
                          data="self.go.set()"),
     [IN_UNKNOWN], "start", "<lambda>"),
    # Recursion through a C call overflows the worker thread's own stack.
    ("stack overflow", script(data="sys.setrecursionlimit(10 ** 8); deep = lambda: deep.__call__(); deep()"),
     [IN_PY], "start", "<lambda>"),
    # The node's call and the script's thread fault together (ctypes.memset lets go of the GIL),
    # at two addresses, so that a thread sanitizer sees two faults, not a race on one byte.
    ("two threads at once", script(data="gate = threading.Barrier(2); "
                                        "threading.Thread(target=lambda: (gate.wait(), ctypes.memset(0, 0, 1))).start(); "
                                        "gate.wait(); ctypes.memset(256, 0, 1)"),
     [IN_PY, IN_UNKNOWN], "start", "on_data"),
]


@pytest.mark.parametrize("case, text, messages, where, frame", CRASHES, ids=[c[0] for c in CRASHES])
def test_a_crash_names_its_node_in_the_pipeline_log(deliberate_crash, executor, python_pipeline, wait_for, case,
                                                    text, messages, where, frame):
    pid, created = python_pipeline(text, {})
    if where == "start":
        assert created["success"] is True, created
        executor("start", {"pipelineId": pid})  # the runner may be gone before it answers
    else:
        assert created["success"] is False and "graph_host exited" in created["message"], created
    log = python_pipeline.log(pid)

    def crash_records():
        lines = log.read_text().splitlines() if log.exists() else []
        return [r for r in map(json.loads, lines) if r["levelName"] == "CRITICAL"]

    # Every thread that crashed has its record once the runner is gone.
    if where == "start":
        wait_for(lambda: executor("info", {"pipelineId": pid})["data"]["state"] == "ended", timeout=30,
                 what="the runner's end")
    crashes = wait_for(crash_records, what="the crash records")
    assert sorted(r["message"] for r in crashes) == sorted(messages)
    assert all(r["pipelineId"] == pid and r["context"]["signal"] == 11 for r in crashes)


@pytest.mark.parametrize("case, text, messages, where, frame", CRASHES, ids=[c[0] for c in CRASHES])
def test_a_crash_leaves_the_python_traceback_on_standard_error(deliberate_crash, launch, wek_binary, short_dir,
                                                               wait_for, capfd, case, text, messages, where, frame):
    path = short_dir / "crash.py"
    path.write_text(text)
    lib = lambda name: str(wek_binary(f"lib{name}.so"))  # noqa: E731
    runner = launch({"nodes": [{"id": "source", "module_path": lib("nodes_test_source"),
                                "config": {"count": 1, "samples": 1}},
                               {"id": "py", "module_path": lib("pythonhost"), "config": {"py_file_path": str(path)}}],
                     "pipes": [{"source": "source", "destination": "py"}]}, handshake=where == "start")
    if where == "start":
        runner.dealer.send(json.dumps({"feature": "pipeline", "operation": "start", "requestId": "1",
                                       "payload": {}}).encode())
    assert runner.proc.wait(timeout=30) != 0  # -11
    err = capfd.readouterr().err
    assert "Fatal Python error: Segmentation fault" in err
    assert f" in {frame}\n" in err

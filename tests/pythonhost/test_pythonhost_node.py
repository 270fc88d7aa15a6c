"""The Python node driven through node_harness: configuration and class loading, lifecycle and
data path, the start gate, errors reported on standard output, and the two callables."""
import pytest

PREFIX = "[PythonNodeWrapper-node_1"

ECHO = """
class UDFNode:
    def __init__(self, config, produce, log):
        self.config, self.produce, self.log = config, produce, log
        print("ctor", config, log is None, flush=True)
    def on_start(self): print("on_start", flush=True)
    def on_stop(self): print("on_stop", flush=True)
    def on_data(self, data): self.produce(data)
    def on_signal(self, name, args): print("signal", name, args, flush=True)
"""


def node_lines(lines):
    return [line[len(PREFIX):] for line in lines if line.startswith(PREFIX)]


def packets(events):
    return [e["packet"] for e in events if e["event"] == "packet"]


def test_lifecycle_ids_module_name_and_three_stops(python_node):
    rc, events, lines = python_node(ECHO, [
        {"cmd": "data", "packet": {"type": 0, "value": 1}},
        {"cmd": "data", "packet": {"type": 4, "value": [1.5]}},
        {"cmd": "signal", "name": "X", "args": {"a": 1}},
        {"cmd": "stop"}, {"cmd": "shutdown"}, {"cmd": "destroy"},
    ], config={"py_config": [1, 2, 3]})
    assert rc == 0
    assert packets(events) == [{"type": 0, "value": 1}, {"type": 4, "value": [1.5]}]
    own = node_lines(lines)
    assert "] DEBUG: Loading Python module: " in own[own.index("] No venv specified, using system Python") + 1]
    assert any(l.endswith(" as module: dynamic_module_node_1") for l in own)
    assert "] DEBUG: py_config converted, size: 3 keys" in own
    assert "ctor [1, 2, 3] False" in lines
    # Auto-start once, before the first packet only.
    assert own.count("] onData: not started -> auto-starting now") == 1
    assert lines.count("on_start") == 1
    assert "] Signal received: X, args: {\"a\":1}" in own and "signal X {'a': 1}" in lines
    # Host stop, host shutdown, destructor's shutdown.
    assert lines.count("on_stop") == 3
    assert lines[0] == "[PythonNodeWrapper] create() called"
    end = lines.index("[PythonNodeWrapper] destroy() called")
    assert lines[end + 1:end + 4] == ["[PythonNodeWrapper] Destructed", PREFIX + "] Shutdown called",
                                      PREFIX + "] Stop called (acquiring GIL)"]


def test_start_gate(python_node):
    rc, events, lines = python_node(ECHO, [
        {"cmd": "data", "packet": {"type": 0, "value": 1}},
        {"cmd": "signal", "name": "START", "args": None},
        {"cmd": "data", "packet": {"type": 0, "value": 2}},
        {"cmd": "signal", "name": "start", "args": {}},
        {"cmd": "signal", "name": "STOP", "args": {}},
        {"cmd": "data", "packet": {"type": 0, "value": 3}},
    ], config={"gate_on_start": True})
    assert rc == 0
    assert packets(events) == [{"type": 0, "value": 2}]
    assert node_lines(lines).count("] onData: acquiring GIL") == 1  # dropped packets print nothing
    assert "] Signal received: START, args: null" in node_lines(lines)
    assert "signal start {}" in lines and "signal STOP {}" in lines


def test_without_gate_stop_does_not_stop_data(python_node):
    rc, events, _ = python_node(ECHO, [
        {"cmd": "signal", "name": "STOP", "args": {}},
        {"cmd": "data", "packet": {"type": 0, "value": 3}},
    ])
    assert packets(events) == [{"type": 0, "value": 3}]


FAULTY = """
class UDFNode:
    def __init__(self, config, produce, log):
        self.produce, self.n = produce, 0
    def on_start(self):
        self.n += 1
        if self.n < 3:
            raise ValueError("not yet")
    def on_data(self, data):
        if data == "bad":
            raise KeyError("bad packet")
        self.produce(data)
"""


def test_script_errors_are_printed_and_the_node_keeps_running(python_node):
    rc, events, lines = python_node(FAULTY, [
        {"cmd": "data", "packet": {"type": 2, "value": "a"}},
        {"cmd": "data", "packet": {"type": 2, "value": "b"}},
        {"cmd": "data", "packet": {"type": 2, "value": "c"}},
        {"cmd": "data", "packet": {"type": 2, "value": "bad"}},
        {"cmd": "data", "packet": {"type": 2, "value": "d"}},
        {"cmd": "stop"},
    ])
    assert rc == 0 and not [e for e in events if e["event"] == "error"]
    # Two failed auto-starts drop their packets; the third starts.
    assert [p["value"] for p in packets(events)] == ["c", "d"]
    own = node_lines(lines)
    # Python errors arrive as type, message and traceback, over several lines.
    assert sum(l.startswith("] onData: auto-start failed: ") for l in own) == 2
    assert lines.count("ValueError: not yet") == 2
    assert sum(l.startswith("] Error processing data: ") for l in own) == 1 and "KeyError: 'bad packet'" in lines
    assert any(l.startswith("] Error in onStop: ") and "on_stop" in l for l in own)


@pytest.mark.parametrize("config, expected", [
    ({"node_class_name": "Missing"}, "] ERROR: Failed to get class 'Missing' from module: "),
    ({"py_file_path": ""}, "] Error initializing Python file: "),
    ({"py_file_path": "/nonexistent/x.py"}, "] Error initializing Python file: "),
])
def test_scripts_that_cannot_load_leave_a_node_without_instance(python_node, config, expected):
    rc, events, lines = python_node(ECHO, [
        {"cmd": "start"}, {"cmd": "data", "packet": {"type": 0, "value": 1}},
        {"cmd": "signal", "name": "X", "args": {}},
    ], config=config)
    assert rc == 0 and not [e for e in events if e["event"] == "error"]
    own = node_lines(lines)
    assert any(l.startswith(expected) for l in own), own
    assert "] onData: ERROR py_node_ invalid" in own
    assert own[own.index("] init() end") - 1].startswith("] Error initializing Python file: ")
    if config.get("node_class_name") == "Missing":
        heading = own.index("] DEBUG: Available attributes in module:")
        assert "]   - UDFNode" in own[heading:] and "]   - __name__" in own[heading:]


@pytest.mark.parametrize("config, error", [
    ({"py_file_path": 5}, "type must be string, but is number"),
    ({"node_class_name": []}, "type must be string, but is array"),
    ({"gate_on_start": "yes"}, "type must be boolean, but is string"),
])
def test_wrong_typed_settings_fail_create(python_node, config, error):
    rc, events, lines = python_node(ECHO, [{"cmd": "start"}], config=config)
    errors = [e for e in events if e["event"] == "error"]
    assert errors[0]["cmd"] == "create" and error in errors[0]["error"]
    assert "[PythonNodeWrapper] Destructed" in lines


CALLBACKS = """
import threading
class UDFNode:
    def __init__(self, config, produce, log):
        self.produce, self.log = produce, log
    def on_start(self): pass
    def on_data(self, data):
        for args in [(), (1, 2, 3)]:
            try:
                self.produce(*args)
            except RuntimeError as e:
                self.produce("raised: " + str(e))
        try:
            self.log("INFO")
        except RuntimeError as e:
            self.produce("raised: " + str(e))
        self.produce(1, None)
        self.produce(2, 5)
        self.produce(3, "named")
        self.produce((1, 2))
        self.log("warning", "lower case")
        self.log("ERROR", "error", None)
        self.log("DEBUG", "with data", {"b": True, "a": [1, 1.5, "s", [1], {}, None, 2**40],
                                        "d": {"e": {"f": 1}}, "n": None, "big": 2**40})
        self.log("CRITICAL", "list data", [1])
        self.log("INFO", "bad key", {1: 2})
        self.log("INFO", 5)
        t = threading.Thread(target=self.produce, args=("from a thread",))
        t.start()
        t.join()
"""


def test_callables_offered_to_the_script(python_node):
    rc, events, lines = python_node(CALLBACKS, [
        {"cmd": "data", "packet": {"type": 0, "value": 0}},
        {"cmd": "wait", "packets": 8, "timeoutMs": 10000},
    ])
    assert rc == 0
    got = [(e["output"], e["packet"]) for e in events if e["event"] == "packet"]
    s = lambda v: {"type": 2, "value": v}  # noqa: E731
    assert got == [
        (None, s("raised: produce_callback expects 1 or 2 arguments")),
        (None, s("raised: produce_callback expects 1 or 2 arguments")),
        (None, s("raised: log_callback expects 2 or 3 arguments: (level, message, data?)")),
        (None, {"type": 0, "value": 1}), (None, {"type": 0, "value": 2}), ("named", {"type": 0, "value": 3}),
        (None, s("conversion_error")), (None, s("from a thread")),
    ]
    own = node_lines(lines)
    assert any(l.startswith("] output_id cast failed: ") and l.endswith(", ignoring and using nullopt") for l in own)
    logs = {e["message"]: e for e in events if e["event"] == "log"}
    assert logs["lower case"]["level"] == 1 and logs["lower case"]["context"] == {}
    assert logs["error"]["level"] == 3 and logs["error"]["context"] == {}
    assert logs["with data"]["level"] == 0 and logs["with data"]["source"] == 0
    assert logs["with data"]["context"] == {
        "a": [1, 1.5, "s", "unsupported_type", "unsupported_type", "unsupported_type", "unsupported_type"],
        "b": True, "big": "unsupported_type", "d": {"e": {"f": 1}}, "n": "unsupported_type"}
    assert logs["list data"]["context"] == {} and logs["bad key"]["context"] == {}
    assert sum(l.startswith("] Warning: Could not convert log data: ") for l in own) == 2
    assert any(l.startswith("] Error in log_callback: ") for l in own)
    assert 5 not in logs


def test_without_log_callback_the_class_gets_none(python_node):
    _, _, lines = python_node(ECHO, [], logCallback=False)
    assert "ctor {} True" in lines


def test_failing_host_callback_gets_one_fallback_and_no_third_call(python_node):
    rc, events, lines = python_node(ECHO, [{"cmd": "data", "packet": {"type": 0, "value": 1}}],
                                    throwOnProduce=True)
    own = node_lines(lines)
    assert "] produce_callback_ threw: produce failed. Sending string fallback." in own
    assert "] Error sending string fallback: produce failed" in own
    assert not any("convertPythonToSupportedData failed" in l for l in own)
    assert "] onData: dispatched to Python" in own


KEEPER = """
import builtins
class UDFNode:
    def __init__(self, config, produce, log):
        if hasattr(builtins, "kept"):
            builtins.kept("late")
            builtins.kept_log("INFO", "late")
        else:
            builtins.kept, builtins.kept_log = produce, log
        self.produce = produce
    def on_start(self): pass
    def on_data(self, data): self.produce(data)
"""


def test_callables_kept_past_their_node_do_nothing(python_node):
    rc, events, lines = python_node(KEEPER, [
        {"cmd": "destroy"},
        {"cmd": "create"},
        {"cmd": "data", "packet": {"type": 0, "value": 7}},
    ])
    assert lines.count(PREFIX + "] callback ignored: node destroyed") == 2
    assert [p["value"] for p in packets(events)] == [7]


PRINTER = """
class UDFNode:
    def __init__(self, config, produce, log):
        self.produce = produce
    def on_start(self): pass
    def on_stop(self): pass
    def on_data(self, data):
        print("printed by the script", flush=True)
        self.produce(data)
    def on_signal(self, name, args): pass
"""


def test_script_prints_are_whole_lines_beside_concurrent_output(python_node, monkeypatch):
    # Unbuffered, print() writes the text and the line end apart; another thread's line must
    # never land between them.
    monkeypatch.setenv("PYTHONUNBUFFERED", "1")
    rc, events, lines = python_node(PRINTER, [
        {"cmd": "parallel", "threads": 4, "count": 100, "packet": {"type": 1, "value": 0.5}},
        {"cmd": "wait", "packets": 400, "timeoutMs": 20000},
    ])
    assert rc == 0
    assert len(packets(events)) == 400
    script_lines = [line for line in lines if "printed" in line]
    assert script_lines == ["printed by the script"] * 400


def test_concurrent_data_from_several_threads(python_node):
    rc, events, lines = python_node(ECHO, [
        {"cmd": "parallel", "threads": 4, "count": 50, "packet": {"type": 1, "value": 0.5}},
        {"cmd": "wait", "packets": 200, "timeoutMs": 20000},
    ])
    assert len(packets(events)) == 200


SLOW_START = """
import time
class UDFNode:
    def __init__(self, config, produce, log): self.produce = produce
    def on_start(self):
        print("on_start", flush=True)
        time.sleep(0.2)  # lets go of the GIL: packets on other threads come in meanwhile
    def on_stop(self): pass
    def on_data(self, data): self.produce(data)
"""


def test_packets_on_several_threads_before_the_start_auto_start_once(python_node):
    rc, events, lines = python_node(SLOW_START, [
        {"cmd": "parallel", "threads": 4, "count": 1, "packet": {"type": 0, "value": 1}},
        {"cmd": "wait", "packets": 4, "timeoutMs": 20000},
    ])
    assert rc == 0
    assert len(packets(events)) == 4
    assert lines.count("on_start") == 1
    assert node_lines(lines).count("] onData: not started -> auto-starting now") == 1

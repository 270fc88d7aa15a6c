"""Every failure of a Python node is printed on standard output as before and also logged through
the node's log as an ERROR: the node id, the exception's type and message (the type standing in
for an empty message) and the traceback's last frames."""
import pytest

from node_scripts import FAILING, script

PREFIX = "[PythonNodeWrapper-node_1"

DATA = {"cmd": "data", "packet": {"type": 0, "value": 1}}
START = {"cmd": "start"}

# (case, script, config, commands, console line, log message, type, innermost frame's function)
CASES = [
    ("on_start", script(start=FAILING), {}, [START],
     "] Error in onStart: ", "Error in onStart: ValueError: boom", "ValueError", "on_start"),
    ("on_stop", script(stop=FAILING), {}, [START, {"cmd": "stop"}],
     "] Error in onStop: ", "Error in onStop: ValueError: boom", "ValueError", "on_stop"),
    ("on_data", script(data=FAILING), {}, [START, DATA],
     "] Error processing data: ", "Error processing data: ValueError: boom", "ValueError", "on_data"),
    ("on_signal", script(signal=FAILING), {}, [START, {"cmd": "signal", "name": "GO", "args": {}}],
     "] Error handling signal: ", "Error handling signal: ValueError: boom", "ValueError", "on_signal"),
    ("auto-start", script(start=FAILING), {}, [DATA],
     "] onData: auto-start failed: ", "onData: auto-start failed: ValueError: boom", "ValueError", "on_start"),
    ("empty text", script(data="raise KeyboardInterrupt()"), {}, [START, DATA],
     "] Error processing data: ", "Error processing data: KeyboardInterrupt", "KeyboardInterrupt", "on_data"),
    ("failing str", script(data="raise type('Odd', (Exception,), {'__str__': lambda self: 1 / 0})()"), {},
     [START, DATA], "] Error processing data: ", "Error processing data: Odd", "Odd", "on_data"),
    ("sys.exit in on_data", script(data="sys.exit()"), {}, [START, DATA],
     "] Error processing data: ", "Error processing data: SystemExit", "SystemExit", "on_data"),
    ("__init__", script(init=FAILING), {}, [],
     "] Error initializing Python file: ", "Error initializing Python file: ValueError: boom", "ValueError",
     "__init__"),
    ("module level", "import sys\nsys.exit()\n", {}, [],
     "] Error initializing Python file: ", "Error initializing Python file: SystemExit", "SystemExit", "<module>"),
    ("syntax error", "def broken(:\n", {}, [],
     "] Error initializing Python file: ", "Error initializing Python file: SyntaxError: ", "SyntaxError", None),
    ("missing class", script(), {"node_class_name": "Missing"}, [],
     "] Error initializing Python file: ",
     "Error initializing Python file: AttributeError: module 'dynamic_module_node_1' has no attribute 'Missing'",
     "AttributeError", None),
    ("missing script", None, {"py_file_path": "/nonexistent/node.py"}, [],
     "] Error initializing Python file: ", "Error initializing Python file: FileNotFoundError: ",
     "FileNotFoundError", None),
]


@pytest.mark.parametrize("case, text, config, commands, line, message, error_type, frame",
                         CASES, ids=[c[0] for c in CASES])
def test_each_failure_is_printed_and_logged_as_an_error(python_node, case, text, config, commands, line, message,
                                                        error_type, frame):
    rc, events, lines = python_node(text if text is not None else script(), commands, config=config)
    assert rc == 0 and not [e for e in events if e["event"] == "error"]
    assert any(l.startswith(PREFIX + line) for l in lines), lines
    errors = [e for e in events if e["event"] == "log" and e["level"] == 3]
    # One per failure (on_stop fails again in the destructor's shutdown).
    assert errors and all(e["message"] == errors[0]["message"] for e in errors), errors
    error = errors[0]
    context = error["context"]
    assert (error["message"] + ": " + context["error"]).startswith(message), error
    assert context["node"] == "node_1" and context["error_type"] == error_type
    if frame:
        assert context["traceback"][-1].endswith(" in " + frame)
        assert context["traceback"][-1].startswith(str(config.get("py_file_path", "")) or "/")
    assert len(context["traceback"]) <= 3
    assert not any("<frozen importlib" in f for f in context["traceback"])


def test_an_empty_message_prints_the_type(python_node):
    rc, events, lines = python_node(script(data="raise ValueError()"), [START, DATA])
    (error,) = [e for e in events if e["event"] == "log" and e["level"] == 3]
    assert error["message"] == "Error processing data" and error["context"]["error"] == "ValueError"
    assert "ValueError: " in lines


def test_a_node_without_instance_logs_every_dropped_packet(python_node):
    rc, events, lines = python_node(script(init=FAILING), [START, DATA, DATA])
    dropped = [e for e in events if e["event"] == "log" and e["message"].startswith("onData: no Python instance")]
    # The ERROR, the second packet within its second marked for the host, the stop's count.
    assert [e["level"] for e in dropped] == [3, 0, 2] and dropped[1]["context"] == {"packetFailed": True}
    assert lines.count(PREFIX + "] onData: ERROR py_node_ invalid") == 2


def test_the_scripts_own_callback_misuse_is_logged(python_node):
    rc, events, lines = python_node(script(data='self.log(5, "level is not a str")',
                                           init="self.log = log"), [START, DATA])
    (error,) = [e for e in events if e["event"] == "log" and e["level"] == 3]
    assert error["message"] == "Error in log_callback"
    assert any(l.startswith(PREFIX + "] Error in log_callback: ") for l in lines)


def test_a_missing_virtual_environment_is_an_error_naming_its_site_packages(python_node, tmp_path):
    root = tmp_path / "no_such_env"
    rc, events, lines = python_node(script(), [], config={"venv_path": str(root)})
    (error,) = [e for e in events if e["event"] == "log" and e["level"] == 3]
    site = f"{root}/lib/python3.11/site-packages"
    assert error["message"] == "venv site-packages not found: " + site
    assert error["context"] == {"node": "node_1", "venv_path": str(root), "site_packages": site}
    # As before: the warning line, and the script still loads in the activated context.
    assert "[PythonContextManager-node_1] Warning: venv site-packages not found: " + site in lines
    assert PREFIX + "] DEBUG: Node instance created successfully" in lines


@pytest.mark.parametrize("text, commands, message", [
    (script(data=FAILING), [START, {**DATA, "count": 200}, {"cmd": "stop"}], "Error processing data"),
    (script(init=FAILING), [START, {**DATA, "count": 200}, {"cmd": "stop"}],
     "onData: no Python instance (the script did not load); packet dropped"),
], ids=["raises", "no instance"])
def test_a_failure_on_every_packet_is_logged_at_most_once_a_second_with_the_count(python_node, text, commands,
                                                                                 message):
    rc, events, lines = python_node(text, commands)
    assert rc == 0
    told = [e for e in events if e["event"] == "log" and e["message"] == message]
    # Every packet the ERRORs hold back is marked for the host, which counts it.
    errors = [e for e in told if e["levelName"] != "DEBUG"]
    assert [e["context"] for e in told if e["levelName"] == "DEBUG"] == [{"packetFailed": True}] * (200 - len(
        [e for e in errors if e["levelName"] == "ERROR"]))
    # The first at once, then at most one a second, and what is left at the stop (a WARNING):
    # every packet counted.
    assert errors[0]["levelName"] == "ERROR"
    assert errors[0]["context"]["failedPackets"] == 1
    assert sum(e["context"]["failedPackets"] for e in errors) == 200
    assert errors[-1]["context"]["totalFailedPackets"] == 200
    for before, after in zip(errors[:-2], errors[1:-1]):
        assert after["timestamp"] - before["timestamp"] >= 999
    assert len(errors) < 20

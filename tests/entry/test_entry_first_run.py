"""A first run as a new user makes it: scripts/run.sh, a short session, Ctrl+C; executor_daemon
with one pipeline, then Ctrl+C. Every line is in the log's format, none is an error, and no
event is told twice."""
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
from collections import Counter

from wek_testing import BUILD_DIR, SOURCE_DIR, ask, binary, wait_for

REQUEST_TOOL = SOURCE_DIR / "docs" / "examples" / "wek_request.py"
SERVER_ADDRESS = "ipc:///tmp/wek-interface.sock"
LOG_LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[(?P<name>[a-z_]+)\] "
                      r"\[(?P<level>trace|debug|info|warning|error|critical)\] (?P<text>.*)$")

# A session as the reference shows one: the headset connected, a register read, an EEG stream
# added, subscribed, started and stopped, and two user errors.
SESSION = [
    {"feature": "system", "operation": "connect"},
    {"feature": "system", "operation": "get_state"},
    {"feature": "registers", "operation": "read", "payload": {"type": "synap", "synap_id": 3}},
    {"feature": "eeg", "operation": "add_stream", "payload": {"stream_id": 7, "port": 47001}},
    {"feature": "eeg", "operation": "subscribe_to_operation", "transactionId": "sub",
     "payload": {"operation": "stream", "stream_id": 7}},
    {"feature": "eeg", "operation": "start_stream", "payload": {"stream_id": 7}},
    {"feature": "eeg", "operation": "stop_stream", "payload": {"stream_id": 7}},
    {"feature": "eeg", "operation": "remove_stream", "payload": {"stream_id": 7}},
    {"feature": "system", "operation": "spin", "expect": "failure"},
    {"feature": "registers", "operation": "read", "payload": {"type": "synap", "synap_id": 99999999999},
     "expect": "failure"},
]

# The events of the server's start, session and stop that a user is told of, each once.
SERVER_EVENTS = [
    "Starting WEK Interface Server (PID: ",
    "Headset WebSocket URL: ",
    "PID file written: ",
    "Device stub loaded successfully: kadrel-orvane",
    "WEK Interface Server running",
    "Press Ctrl+C to stop",
    "Device connected successfully: ",
    "RegistersFeature::handleRead - Exception: Register id 'synap_id' must be an integer",
    "Received signal 2, shutting down...",
    "Stopping WEK Interface Server...",
    "Device disconnected successfully: ",
    "Device stub unloaded: kadrel-orvane",
    "PID file cleaned up: ",
    "WEK Interface Server stopped",
]

DAEMON_EVENTS = [
    "[executor_daemon] Starting (argc=",
    "[ServiceBase] ROUTER bound OK",
    "Spawned graph_host for '",
    "[executor] Service stopped",
    "Executor service exited",
]

PIPELINE_EVENTS = [
    ("wave", "WaveformSource node created"),
    ("sink", "CsvSink node created"),
    ("", "Pipeline created"),
    ("wave", "WaveformSource started"),
    ("sink", "CsvSink started"),
    ("", "Pipeline started"),
    ("wave", "WaveformSource stopped"),
    ("sink", "CsvSink stopped"),
    ("", "Pipeline stopped"),
    ("", "Pipeline destroyed"),
]


def log_lines(text, name):
    """The lines' texts; each line must be one of the log's lines, of this program, below error."""
    texts = []
    for line in text.splitlines():
        match = LOG_LINE.match(line)
        assert match and match["name"] == name, f"a line outside the log's format: {line!r}"
        assert match["level"] not in ("error", "critical"), line
        texts.append(match["text"])
    return texts


def log_lines_at(text, level):
    return [m["text"] for m in map(LOG_LINE.match, text.splitlines()) if m and m["level"] == level]


def assert_each_once(texts, events):
    repeated = [text for text, n in Counter(texts).items() if n > 1]
    assert not repeated, repeated
    for event in events:
        assert sum(event in text for text in texts) == 1, (event, texts)



def server_answers():
    return os.path.exists("/tmp/wek-interface.sock") and ask(
        SERVER_ADDRESS, {"feature": "system", "operation": "get_state"}, 1) is not None


def stop_group(proc, timeout=60):
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGINT)  # as Ctrl+C does: the terminal's whole process group
    return proc.wait(timeout=timeout)


def test_first_run_of_the_server_and_its_ctrl_c_say_each_event_once(tmp_path):
    assert not os.path.exists("/tmp/wek-interface.sock"), "another server holds the default address"
    out = tmp_path / "run.out"
    with open(out, "w") as log:
        proc = subprocess.Popen([str(SOURCE_DIR / "scripts" / "run.sh")], cwd=SOURCE_DIR, stdout=log,
                                stderr=subprocess.STDOUT, start_new_session=True,
                                env=dict(os.environ, BUILD_DIR=str(BUILD_DIR)))
    try:
        wait_for(lambda: proc.poll() is not None or server_answers(), timeout=300, what="scripts/run.sh")
        assert proc.poll() is None, out.read_text()
        session = subprocess.run([sys.executable, str(REQUEST_TOOL)], input="\n".join(map(json.dumps, SESSION)),
                                 capture_output=True, text=True, timeout=120, cwd=SOURCE_DIR)
        assert session.returncode == 0, session.stdout + session.stderr
    finally:
        assert stop_group(proc) == 0, out.read_text()[-3000:]
    text = out.read_text()
    # What run.sh itself prints ends with its hint; the server's own lines follow.
    hint = "print(s.recv_multipart()[-1].decode())'\n"
    banner_end = text.index(hint) + len(hint)
    texts = log_lines(text[banner_end:], "wek")
    assert texts[0].startswith("Starting WEK Interface Server (PID: ")
    assert texts[-1] == "WEK Interface Server stopped"
    assert_each_once(texts, SERVER_EVENTS)


def test_first_run_of_the_daemon_with_one_pipeline_says_each_event_once(tmp_path):
    endpoint = f"ipc://{tmp_path}/executor.sock"
    err, out = tmp_path / "daemon.err", tmp_path / "daemon.out"
    env = dict(os.environ, TMPDIR=str(tmp_path))
    env.pop("WEK_ENABLE_LOGGING", None)
    with open(err, "w") as stderr, open(out, "w") as stdout:
        proc = subprocess.Popen([str(binary("executor_daemon")), "--endpoint", endpoint, "--log-endpoint",
                                 f"ipc://{tmp_path}/executor-logs.sock"], stdout=stdout, stderr=stderr, env=env,
                                start_new_session=True, cwd=tmp_path)
    pipeline = f"first-run-{os.getpid()}"
    config = {"nodes": [{"id": "wave", "module_path": str(BUILD_DIR / "lib" / "libwaveformsource.so"),
                         "config": {"sampleRate": 250}},
                        {"id": "sink", "module_path": str(BUILD_DIR / "lib" / "libcsvsink.so"),
                         "config": {"fileName": str(tmp_path / "waves.csv")}}],
              "pipes": [{"source": "wave", "destination": "sink"}]}
    requests = [
        {"feature": "pipeline", "operation": "create", "payload": {"pipelineId": pipeline, "config": config}},
        {"feature": "pipeline", "operation": "start", "payload": {"pipelineId": pipeline}},
        {"feature": "pipeline", "operation": "info", "requestId": "info", "payload": {"pipelineId": pipeline},
         "until": {"path": "data.nodes.sink.processed", "atLeast": 5, "timeoutS": 30}},
        {"feature": "pipeline", "operation": "stop", "payload": {"pipelineId": pipeline}},
        {"feature": "pipeline", "operation": "destroy", "payload": {"pipelineId": pipeline}},
        {"feature": "pipeline", "operation": "spin", "expect": "failure"},
    ]
    try:
        wait_for(lambda: proc.poll() is not None or ask(endpoint, {"feature": "health", "operation": "ping",
                                                                    "requestId": "ready"}, 1) is not None,
                 timeout=30, what="executor_daemon")
        assert proc.poll() is None, err.read_text()
        session = subprocess.run([sys.executable, str(REQUEST_TOOL), "--protocol", "executor", "--address", endpoint],
                                 input="\n".join(map(json.dumps, requests)), capture_output=True, text=True,
                                 timeout=120, cwd=SOURCE_DIR)
        assert session.returncode == 0, session.stdout + session.stderr
    finally:
        assert stop_group(proc) == 0, err.read_text()
    assert out.read_text() == ""
    texts = log_lines(err.read_text(), "executor")
    assert_each_once(texts, DAEMON_EVENTS)
    info = next(json.loads(line) for line in session.stdout.splitlines() if '"requestId":"info"' in line.replace(" ", ""))
    records = [json.loads(line) for line in open(info["data"]["logFile"]).read().splitlines()]
    assert not [r for r in records if r["levelName"] in ("ERROR", "CRITICAL")], records
    said = [(r["nodeId"], r["message"]) for r in records]
    repeated = [event for event, n in Counter(said).items() if n > 1]
    assert not repeated, repeated
    for event in PIPELINE_EVENTS:
        assert said.count(event) == 1, (event, said)


def test_a_headset_that_keeps_failing_the_same_way_is_one_error(short_dir):
    """The background reconnection tries again and again; each attempt failing alike is the same event."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(0.2)
    port = listener.getsockname()[1]
    address = f"ipc://{short_dir}/s.sock"
    err = short_dir / "server.err"
    with open(err, "w") as stderr:
        proc = subprocess.Popen([str(binary("wek-interface-server")), f"ws://127.0.0.1:{port}", "--zmq-address",
                                 address, "--pid-file", str(short_dir / "s.pid")], stdout=subprocess.DEVNULL,
                                stderr=stderr, start_new_session=True)
    attempts = 0

    def refuse_a_handshake():
        # Taken and dropped unanswered, as a headset that goes away mid-handshake does.
        nonlocal attempts
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            return attempts >= 4
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
        attempts += 1
        return attempts >= 4

    try:
        wait_for(lambda: proc.poll() is not None or "WEK Interface Server running" in err.read_text(), timeout=20,
                 what="the server's start")
        reply = ask(address, {"feature": "system", "operation": "connect"}, 30)
        assert reply is not None and not reply["success"], reply
        wait_for(refuse_a_handshake, timeout=60, what="four attempts")
    finally:
        listener.close()
        assert stop_group(proc) == 0, err.read_text()
    errors = [text for text in log_lines_at(err.read_text(), "error") if text.startswith("Device stub error from")]
    assert errors, err.read_text()
    repeated = [text for text, n in Counter(errors).items() if n > 1]
    assert not repeated and len(errors) < attempts, (errors, attempts)

"""Paths of the build and small helpers shared by the integration tests (importable by name)."""
import json
import os
import pathlib
import signal
import subprocess
import sys
import time
import uuid

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("WEK_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[1]))
BUILD_DIR = pathlib.Path(os.environ.get("WEK_BUILD_DIR", SOURCE_DIR / "build"))


def binary(name: str) -> pathlib.Path:
    """A program of the build: a user's (bin/), a test or driver program (tests/bin/), a plug-in (lib/) or a
    test library (tests/lib/)."""
    for sub in ("bin", "tests/bin", "lib", "tests/lib"):
        p = BUILD_DIR / sub / name
        if p.exists():
            return p
    pytest.skip(f"{name} is not built")


def _sanitizer():
    """The sanitizer the build was made with ("address", "thread"), or "" for none."""
    try:
        lines = (BUILD_DIR / "CMakeCache.txt").read_text().splitlines()
    except FileNotFoundError:
        return ""
    return next((line.partition("=")[2].strip() for line in lines if line.startswith("WEK_SANITIZE:")), "")


SANITIZER = _sanitizer()
# The variables whose options the runtimes of each sanitizer build read (later ones win).
_SANITIZER_OPTIONS = {"address": ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"), "thread": ("TSAN_OPTIONS",)}


def sanitizer_option_variables():
    """The variables whose options this build's sanitizer runtimes read (none without one)."""
    return _SANITIZER_OPTIONS.get(SANITIZER, ())


# The options given to the test run itself (suppressions), before any report folder is added.
_GIVEN_OPTIONS = {name: os.environ.get(name) for names in _SANITIZER_OPTIONS.values() for name in names}


def sanitizer_environment(report_dir):
    """What a sanitizer build's children need in their environment: every report in a file
    report.<pid> under report_dir, and Python's allocations made with malloc (LeakSanitizer
    cannot see the pointers kept in Python's own arenas). Empty without a sanitizer."""
    if not SANITIZER:
        return {}
    env = {"PYTHONMALLOC": "malloc"}
    for name in sanitizer_option_variables():
        given = _GIVEN_OPTIONS[name]
        env[name] = f"{given}:log_path={report_dir / 'report'}" if given else f"log_path={report_dir / 'report'}"
    return env


def sanitizer_reports(report_dir, timeout=20.0):
    """The text of every report file under report_dir, by file name, once every process that
    writes its reports there has ended (grandchildren too: a leak check runs as a process
    exits), or after timeout seconds."""
    deadline = time.monotonic() + timeout
    while _processes_with(f"log_path={report_dir / 'report'}") and time.monotonic() < deadline:
        time.sleep(0.05)
    return {p.name: p.read_text(errors="replace") for p in sorted(report_dir.glob("report.*"))}


def _processes_with(text):
    """Pids of the processes whose environment holds text."""
    needle = text.encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if needle in f.read():
                    found.append(int(entry))
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            pass  # ended meanwhile, or not ours to read
    return found


def ended(proc, timeout=15.0, sig=None):
    """proc's exit status once it has ended, after sending it sig (when given and it still
    runs). One that outlives timeout is killed and the test fails."""
    if sig is not None and proc.poll() is None:
        proc.send_signal(sig)  # Popen never signals a process it has reaped
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        name = proc.args[0] if isinstance(proc.args, (list, tuple)) else proc.args
        raise AssertionError(f"{name} did not end within {timeout}s and was killed")


def close_all(closers):
    """Calls every closer, even after one fails; then fails with every failure."""
    failures = []
    for close in closers:
        try:
            close()
        except AssertionError as e:
            failures.append(str(e))
    assert not failures, "\n".join(failures)


def wait_for(predicate, timeout=10.0, what="condition", interval=0.02):
    """Poll predicate until it returns a truthy value; fail the test after timeout seconds.
    what: the condition's text, or a function giving it at the time-out (what was seen by then)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what() if callable(what) else what}")
        time.sleep(interval)


sys.path.insert(0, str(SOURCE_DIR / "tools" / "headset_simulator"))
import launcher  # noqa: E402  (the headset simulator's own launcher)


def run_simulators(tmp_path, *default_args):
    """Body of a `simulator` fixture: yields start(*args) -> a running launcher.Simulator with
    its own frame log; stops every simulator started when the test ends."""
    running = []

    def start(*args):
        sim = launcher.Simulator(*default_args, *args, frame_log=tmp_path / f"frames-{len(running)}.jsonl")
        running.append(sim)
        return sim

    yield start
    for sim in running:
        sim.stop()


def run_harness(commands, timeout=60, env=None, cwd=None):
    """Run node_harness on a list of command objects; returns (exit status, list of event objects).
    A line the plug-in itself prints to standard output becomes {"event": "stdout", "text": line}."""
    script = "\n".join(json.dumps(c) for c in commands) + "\n"
    proc = subprocess.run([str(binary("node_harness"))], input=script, capture_output=True, text=True,
                          timeout=timeout, env=env, cwd=cwd)
    events = [json.loads(line) if line.startswith("{") else {"event": "stdout", "text": line}
              for line in proc.stdout.splitlines()]
    return proc.returncode, events


def read_json_lines(path):
    """The JSON lines written to path so far (none while it does not exist). A last line still
    being written (no line feed yet: a long line takes several writes) is left for a later read."""
    if not path.exists():
        return []
    text = path.read_text()
    return [json.loads(line) for line in text[:text.rfind("\n") + 1].splitlines() if line.strip()]


def block(rows, timestamps):
    """A SampleBlock packet as node_harness reads and prints it."""
    return {"type": 13, "value": {"values": rows, "timestamps": timestamps}}


def write_lines(path, lines):
    """A text file of these lines, each ended by a line feed."""
    path.write_text("".join(line + "\n" for line in lines))
    return path


def harness_blocks(events):
    """The value of every packet the node emitted, in order."""
    return [e["packet"]["value"] for e in events if e["event"] == "packet"]


def harness_logs(events, message=None):
    """The node's log events, or only those with this message."""
    return [e for e in events if e["event"] == "log" and (message is None or e["message"] == message)]


def harness_logs_between(events, first, last):
    """The node's log events after the first one with message `first`, before the first `last`."""
    records = harness_logs(events)
    start = next(i for i, e in enumerate(records) if e["message"] == first)
    stop = next(i for i, e in enumerate(records) if e["message"] == last)
    return records[start + 1:stop]


def harness_messages(events, level=None):
    """The messages of the node's log events, or of those at this level."""
    return [e["message"] for e in harness_logs(events) if level is None or e["level"] == level]


def harness_contexts(events, message):
    """The contexts of the log events with this message."""
    return [e["context"] for e in harness_logs(events, message)]


def harness_errors(events):
    """The errors node_harness reported for its commands (exceptions the node let out)."""
    return [e["error"] for e in events if e["event"] == "error"]


RUNNER_TIMEOUT_MS = 10000


class Runner:
    """One graph_host process with its files and a DEALER on its control socket."""

    def __init__(self, exe, folder, config, pipeline_id=None):
        self.id = pipeline_id or "t" + uuid.uuid4().hex[:12]
        self.folder = folder
        self.config_file = folder / f"{self.id}-config.json"
        self.handshake_file = folder / f"{self.id}-handshake.json"
        self.config_file.write_text(config if isinstance(config, str) else json.dumps(config))
        if self.handshake_file.exists():  # as executor_daemon does before every spawn
            self.handshake_file.unlink()
        # As executor_daemon does: own session, standard output discarded, standard error inherited.
        self.proc = subprocess.Popen(
            [str(exe), "--pipeline-id", self.id, "--config-file", str(self.config_file),
             "--handshake-file", str(self.handshake_file)],
            stdout=subprocess.DEVNULL, start_new_session=True)
        import zmq  # only the graph_host tests need pyzmq
        self.ctx = zmq.Context()
        self.dealer = None
        self.handshake = None
        self.counter = 0

    def wait_handshake(self, wait_for):
        def ready():
            if not self.handshake_file.exists():
                return None
            try:
                return json.loads(self.handshake_file.read_text())
            except ValueError:
                return None
        self.handshake = wait_for(ready, timeout=30, what="handshake file")
        return self.handshake

    def connect(self):
        import zmq
        self.dealer = self.ctx.socket(zmq.DEALER)
        self.dealer.linger = 0
        self.dealer.connect(self.handshake["controlEndpoint"])
        return self.dealer

    def request(self, operation, payload=None, request_id=None, timeout_ms=RUNNER_TIMEOUT_MS):
        self.counter += 1
        rid = request_id or f"req-{self.counter}"
        text = json.dumps({"feature": "pipeline", "operation": operation, "requestId": rid,
                           "payload": payload if payload is not None else {}}, separators=(",", ":"))
        self.dealer.send(text.encode())
        assert self.dealer.poll(timeout_ms), f"no reply to {operation}"
        frames = self.dealer.recv_multipart()
        reply = json.loads(frames[-1])
        assert reply.get("requestId") == rid
        return reply

    @property
    def control_path(self):
        return f"/tmp/wek-pipeline-{self.id}-control.sock"

    def close(self):
        """Ends graph_host (SIGTERM, unless it has ended) and returns its exit status; one it
        stops must exit with 0."""
        stopping = self.proc.poll() is None
        try:
            status = ended(self.proc, sig=signal.SIGTERM)
        finally:
            if self.dealer is not None:
                self.dealer.close()
            self.ctx.term()
        assert not stopping or status == 0, f"graph_host {self.id} exited with {status} on SIGTERM"
        return status


def run_graph_hosts(folder, exe=None):
    """Body of a `launch` fixture: yields start(config, pipeline_id=None, handshake=True) -> a Runner
    (handshake read and control socket connected when ready); closes every runner when the test ends.
    exe: what to run in place of graph_host (a wrapper that starts it, say)."""
    exe = exe or binary("graph_host")
    runners = []

    def start(config, pipeline_id=None, handshake=True):
        r = Runner(exe, folder, config, pipeline_id)
        runners.append(r)
        if handshake:
            r.wait_handshake(wait_for)
            if r.handshake.get("status") == "ready":
                r.connect()
        return r

    yield start
    close_all(r.close for r in runners)


sys.path.insert(0, str(SOURCE_DIR / "tools" / "signin_standin"))
import standin_launcher  # noqa: E402  (the sign-in services' stand-in)


def run_standins(certs, tmp_path):
    """Body of a `standin` fixture: yields start(*args) -> a running sign-in stand-in serving HTTPS
    with certs' server certificate and signing device certificates with certs' CA."""
    running = []

    def start(*args):
        s = standin_launcher.SignInStandIn(certs["server_cert"], certs["server_key"], certs["ca"], certs["ca_key"],
                                           tmp_path / f"standin-{len(running)}.jsonl", *args)
        running.append(s)
        return s

    yield start
    for s in running:
        s.stop()


_CLIENT_PROCESS = r"""
import json, sys, zmq
sock = zmq.Context().socket(zmq.DEALER)
sock.linger = 0
sock.rcvtimeo = 40000  # no reply: the process ends and the test sees it
if sys.argv[2]:
    sock.setsockopt(zmq.ROUTING_ID, sys.argv[2].encode())
sock.connect(sys.argv[1])
for line in sys.stdin:
    sock.send_string(line.strip())
    while True:  # the reply: stream frames and subscription pushes are skipped
        frame = sock.recv_multipart()[-1]
        if frame[:1] == b"{" and json.loads(frame).get("type") != "subscription":
            print(frame.decode(), flush=True)
            break
"""


def ask(address, request, timeout=10.0):
    """The reply to one request from a fresh DEALER, the way any client sends it; None after timeout s."""
    import zmq
    s = zmq.Context.instance().socket(zmq.DEALER)
    s.linger = 0
    try:
        s.connect(address)
        s.send_json(request)
        return json.loads(s.recv_multipart()[-1]) if s.poll(int(timeout * 1000)) else None
    finally:
        s.close()


class ClientProcess:
    """A pyzmq DEALER client in a process of its own, to be killed; request() -> its reply."""

    def __init__(self, endpoint, identity=""):
        self.proc = subprocess.Popen([sys.executable, "-c", _CLIENT_PROCESS, endpoint, identity],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def request(self, feature, operation, payload=None):
        message = {"feature": feature, "operation": operation, "transactionId": "k"}
        if payload is not None:
            message["payload"] = payload
        self.proc.stdin.write(json.dumps(message) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, "the client process ended without a reply"
        return json.loads(line)

    def kill(self):
        self.proc.kill()
        self.proc.wait()

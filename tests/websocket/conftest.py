"""Fixtures of the WebSocket tests: TLS material, headset simulators, and the probe that
drives one of our WebSocketClient objects line by line."""
import queue
import subprocess
import threading
import time

import pytest

from wek_testing import close_all, ended, launcher, run_simulators


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    return launcher.make_certs(tmp_path_factory.mktemp("certs"))


@pytest.fixture(scope="session")
def other_certs(tmp_path_factory):
    """Material of an unrelated CA: its certificates must not be trusted by the first."""
    return launcher.make_certs(tmp_path_factory.mktemp("other-certs"), "Unrelated Test CA")


@pytest.fixture
def simulator(tmp_path):
    """simulator(*options) -> a running launcher.Simulator, stopped after the test."""
    yield from run_simulators(tmp_path)


class Probe:
    """websocket_probe: our client behind a line protocol (see websocket_probe.cpp)."""

    def __init__(self, path, url):
        self.proc = subprocess.Popen([str(path), url], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, encoding="utf-8", errors="replace")
        self.results = queue.Queue()
        self.messages = queue.Queue()
        self.replies = queue.Queue()
        self.errors = []
        self.log = []
        self._lock = threading.Lock()
        threading.Thread(target=self._read_stdout, daemon=True).start()
        threading.Thread(target=self._read_stderr, daemon=True).start()

    def _read_stdout(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            kind, _, rest = line.partition(" ")
            if kind == "message":
                self.messages.put(bytes.fromhex(rest))
            elif kind == "error":
                with self._lock:
                    self.errors.append(rest)
            elif kind == "reply":
                self.replies.put(rest)
            else:
                self.results.put(line)

    def _read_stderr(self):
        for line in self.proc.stderr:
            with self._lock:
                self.log.append(line.rstrip("\n"))

    def command(self, line, timeout=20.0):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.results.get(timeout=timeout)

    def start_command(self, line):
        """Sends a command without waiting for its result (take it later with result())."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def result(self, timeout=20.0):
        return self.results.get(timeout=timeout)

    def connect(self):
        return self.command("connect") == "connect true"

    def send(self, data):
        data = data.encode() if isinstance(data, str) else data
        return self.command("send " + data.hex()) == "send true"

    def send_binary(self, data):
        return self.command("sendbin " + data.hex()) == "sendbin true"

    def connected(self):
        return self.command("connected") == "connected true"

    def message(self, timeout=10.0):
        return self.messages.get(timeout=timeout)

    def error_list(self):
        with self._lock:
            return list(self.errors)

    def log_has(self, text):
        with self._lock:
            return any(text in line for line in self.log)

    def wait_log(self, text, timeout=15.0):
        deadline = time.monotonic() + timeout
        while not self.log_has(text):
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for log line {text!r}; log tail: {self.log[-8:]}")
            time.sleep(0.02)

    def close(self):
        """Asks the probe to quit, unless it has ended; one it stops must exit with 0."""
        stopping = self.proc.poll() is None
        if stopping:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
            except OSError:
                pass
        status = ended(self.proc, timeout=10)
        assert not stopping or status == 0, f"websocket_probe exited with {status}; log tail: {self.log[-8:]}"


@pytest.fixture
def probe(wek_binary):
    """probe(url) -> a Probe running our WebSocketClient for url, closed after the test."""
    path = wek_binary("websocket_probe")
    started = []

    def start(url):
        p = Probe(path, url)
        started.append(p)
        return p

    yield start
    close_all(p.close for p in started)

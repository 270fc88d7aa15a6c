"""Runs the client_driver program (one WekZmqClient scripted over stdin/stdout) and, for the
real-server tests, wek-interface-server with the echo stub library."""
import functools
import json
import os
import pathlib
import signal
import subprocess
import threading
import time
import uuid

import pytest

from wek_testing import BUILD_DIR, close_all, ended


class Driver:
    """One client_driver process: commands in, result and callback lines out."""

    def __init__(self, binary, endpoint, timeout_ms, log_path):
        self.log_path = log_path
        self._log = open(log_path, "w")
        self.proc = subprocess.Popen([str(binary), endpoint, str(timeout_ms)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self._log, text=True, bufsize=1)
        self.lines = []
        self._taken = set()
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self._cond:
                self.lines.append(json.loads(raw))
                self._cond.notify_all()
        with self._cond:
            self.lines.append({"cmd": "eof"})
            self._cond.notify_all()

    def wait(self, predicate, timeout=10.0, what="driver line"):
        """The first line not yet taken that satisfies predicate."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i, line in enumerate(self.lines):
                    if i not in self._taken and predicate(line):
                        self._taken.add(i)
                        return line
                remaining = deadline - time.monotonic()
                if remaining <= 0 or (self.lines and self.lines[-1].get("cmd") == "eof"):
                    raise AssertionError(f"no {what} within {timeout}s; lines: {self.lines}\n{self.stderr()}")
                self._cond.wait(remaining)

    def send_command(self, cmd, **fields):
        self.proc.stdin.write(json.dumps({"cmd": cmd, **fields}) + "\n")
        self.proc.stdin.flush()

    def call(self, cmd, timeout=10.0, **fields):
        self.send_command(cmd, **fields)
        tag = fields.get("tag")
        return self.wait(lambda l: l.get("cmd") == cmd and l.get("tag") == tag, timeout, what=f"result of {cmd}")

    def events(self, name=None):
        with self._cond:
            return [l for l in self.lines if "event" in l and (name is None or l.get("name") == name)]

    def index(self, line):
        with self._cond:
            return next(i for i, l in enumerate(self.lines) if l is line)

    def stderr(self):
        if not self._log.closed:
            self._log.flush()
        return pathlib.Path(self.log_path).read_text(errors="replace")[-4000:]

    def close(self):
        """Asks the driver to quit, unless it has ended; returns its exit status."""
        if self.proc.poll() is None:
            try:
                self.send_command("quit")
            except BrokenPipeError:
                pass
        try:
            return ended(self.proc, timeout=20)
        finally:
            self._log.close()


@pytest.fixture
def driver(wek_binary, short_dir):
    started = []

    def start(endpoint, timeout_ms=2000, connect=True):
        d = Driver(wek_binary("client_driver"), endpoint, timeout_ms, short_dir / f"driver{len(started)}.log")
        started.append(d)
        if connect:
            assert d.call("connect")["ok"] is True
        return d

    yield start

    def close(d):
        status = d.close()
        assert status == 0, f"client_driver exited with {status}:\n{d.stderr()}"
    close_all(functools.partial(close, d) for d in started)


def write_manifest(folder, device_type, library):
    d = folder / device_type
    d.mkdir(parents=True)
    (d / "device-manifest.json").write_text(json.dumps({
        "deviceType": device_type, "name": "Echo device", "manufacturer": "Tests", "model": "E1",
        "version": "1.0", "description": "echoes requests", "libraryPath": str(library)}))


class Server:
    def __init__(self, proc, log_path, address, record):
        self.proc, self.log_path, self.address, self.record = proc, log_path, address, record

    def log(self):
        return self.log_path.read_text(errors="replace")

    def records(self):
        return self.record.read_text().splitlines() if self.record.exists() else []


@pytest.fixture
def echo_server(short_dir, wek_binary, wait_for):
    """wek-interface-server with the echo stub, on a private ipc endpoint."""
    server_bin = wek_binary("wek-interface-server")
    library = BUILD_DIR / "tests" / "lib" / "libwek_echo_stub.so"
    if not library.exists():
        pytest.skip("libwek_echo_stub.so is not built")
    device_type = "echo" + uuid.uuid4().hex[:8]
    write_manifest(short_dir / "devices", device_type, library)
    log_path = short_dir / "server.log"
    record = short_dir / "stub-calls.txt"
    address = f"ipc://{short_dir}/s.sock"
    env = dict(os.environ, WEK_DEVICE_MANIFEST_DIR=str(short_dir / "devices"), WEK_TEST_STUB_RECORD=str(record))
    with open(log_path, "w") as log:
        proc = subprocess.Popen([str(server_bin), "--device-id", device_type, "--zmq-address", address,
                                 "--pid-file", str(short_dir / "server.pid")],
                                env=env, stdout=log, stderr=subprocess.STDOUT)
    server = Server(proc, log_path, address, record)
    wait_for(lambda: "WEK Interface Server running" in server.log() or proc.poll() is not None,
             timeout=15, what="server start")
    assert proc.poll() is None, server.log()
    yield server
    status = ended(proc, sig=signal.SIGTERM)
    assert status == 0, f"wek-interface-server exited with {status} on SIGTERM:\n{server.log()[-4000:]}"

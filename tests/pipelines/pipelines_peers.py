"""pyzmq peers and process handles for the pipeline tests."""
import json
import os
import pathlib
import signal
import subprocess
import time
import uuid

import zmq

from wek_testing import ended

FAKE_RUNNER = pathlib.Path(__file__).resolve().parent / "fake_runner.py"

# A Python node whose signal call lasts until its "release" file appears (at most 60 s): a long
# node call. It creates its "entered" file as the call begins. With "slow_signal" only that
# signal is slow; with "journal" it notes each signal it completes there.
BUSY_SIGNAL = """
import os, time
class UDFNode:
    def __init__(self, config, produce, log): self.files = config
    def on_start(self): pass
    def on_stop(self): pass
    def on_data(self, data): pass
    def on_signal(self, name, args):
        if self.files.get("slow_signal", name) == name:
            open(self.files["entered"], "w").close()
            deadline = time.monotonic() + 60
            release = self.files.get("release")
            while not (release and os.path.exists(release)) and time.monotonic() < deadline:
                time.sleep(0.02)
        if "journal" in self.files:
            with open(self.files["journal"], "a") as f: f.write(name + "\\n")
"""


def unique_id(name):
    return f"{name}-{uuid.uuid4().hex[:8]}"


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def process_gone(pid):
    """True once pid has ended: no /proc entry, or only a zombie that our parent does not reap.
    A process that ends between the open and the read (ProcessLookupError) is gone too."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return True


def send_signal(pid, sig):
    """Sends sig to pid, which is no child of ours and may end at any moment: one that has
    ended gets nothing."""
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


def end_processes(pids, timeout=15.0):
    """Ends processes that are no children of ours: SIGTERM (so that they shut down and a
    sanitizer's leak check runs), then SIGKILL for those still there after timeout seconds."""
    live = [pid for pid in pids if not process_gone(pid)]
    for pid in live:
        send_signal(pid, signal.SIGTERM)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and not all(process_gone(pid) for pid in live):
        time.sleep(0.05)
    for pid in live:
        if not process_gone(pid):
            send_signal(pid, signal.SIGKILL)


def process_reaped(pid):
    return not os.path.exists(f"/proc/{pid}")


class Client:
    """A DEALER client of executor_daemon; every receive has a time-out."""

    def __init__(self, ctx, endpoint):
        self.sock = ctx.socket(zmq.DEALER)
        self.sock.setsockopt(zmq.LINGER, 0)
        self.sock.connect(endpoint)
        self.counter = 0

    def send(self, operation, payload=None, request_id=None):
        self.counter += 1
        rid = request_id if request_id is not None else f"r{self.counter}"
        message = {"feature": "pipeline", "operation": operation, "requestId": rid}
        if payload is not None:
            message["payload"] = payload
        self.sock.send(json.dumps(message).encode())
        return rid

    def recv_text(self, timeout=5.0):
        if not self.sock.poll(int(timeout * 1000)):
            raise AssertionError(f"no reply within {timeout}s")
        return self.sock.recv_multipart()[-1].decode()

    def recv(self, timeout=5.0):
        return json.loads(self.recv_text(timeout))

    def request(self, operation, payload=None, timeout=5.0, request_id=None):
        self.send(operation, payload, request_id)
        return self.recv(timeout)

    def collect(self, count, timeout):
        """count replies, keyed by request id."""
        deadline = time.monotonic() + timeout
        replies = {}
        while len(replies) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"only {len(replies)} of {count} replies within {timeout}s")
            reply = self.recv(left)
            replies[reply.get("requestId")] = reply
        return replies


class Events:
    """A SUB socket on the daemon's event endpoint."""

    def __init__(self, ctx, endpoint):
        self.sock = ctx.socket(zmq.SUB)
        self.sock.setsockopt(zmq.LINGER, 0)
        self.sock.setsockopt(zmq.SUBSCRIBE, b"")
        self.sock.connect(endpoint)

    def next(self, timeout=5.0):
        if not self.sock.poll(int(timeout * 1000)):
            raise AssertionError(f"no event within {timeout}s")
        return json.loads(self.sock.recv())

    def find(self, predicate, timeout=15.0):
        deadline = time.monotonic() + timeout
        while True:
            event = self.next(max(0.01, deadline - time.monotonic()))
            if predicate(event):
                return event

    def drain(self):
        while self.sock.poll(0):
            self.sock.recv()

    def sync(self, client):
        """Waits until events reach us: failed creates publish one each."""
        for _ in range(50):
            sync_id = unique_id("sync")
            reply = client.request("create", {"pipelineId": sync_id, "config": {"fake": {"mode": "exit"}}},
                                   timeout=10)
            assert reply["success"] is False
            if self.sock.poll(200):
                self.drain()
                return
        raise AssertionError("events never arrived")


class Daemon:
    """executor_daemon with a private temporary directory; its runners are cleaned up with it."""

    def __init__(self, binary, runner, work_dir, name, ctx):
        self.work_dir = work_dir
        self.endpoint = f"ipc://{work_dir}/{name}.sock"
        self.pub_endpoint = f"ipc://{work_dir}/{name}-logs.sock"
        self.stderr_path = work_dir / f"{name}.err"
        env = dict(os.environ, TMPDIR=str(work_dir), FAKE_RUNNER_PIDS=str(work_dir / "runner.pids"))
        env.pop("WEK_ENABLE_LOGGING", None)
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(
            [str(binary), "--endpoint", self.endpoint, "--log-endpoint", self.pub_endpoint, "--runner", str(runner)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self._stderr, env=env)
        self.client = Client(ctx, self.endpoint)
        self.events = Events(ctx, self.pub_endpoint)

    @property
    def pipelines_dir(self):
        return self.work_dir / "wek" / "pipelines"

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def wait_ready(self, timeout=20.0):
        self.client.sock.send(b'{"feature":"health","operation":"ping","requestId":"ready"}')
        deadline = time.monotonic() + timeout
        while not self.client.sock.poll(100):
            assert self.proc.poll() is None, f"executor_daemon exited early:\n{self.stderr()}"
            if time.monotonic() > deadline:
                raise AssertionError(f"executor_daemon not ready within {timeout}s:\n{self.stderr()}")
        self.client.sock.recv_multipart()
        return self

    def kill(self, sig=signal.SIGKILL):
        """Sends sig unless the daemon has ended; returns its exit status."""
        try:
            return ended(self.proc, 30, sig)
        finally:
            self._stderr.close()

    def stop(self):
        """Ends the daemon unless it has ended; one it stops must exit with 0."""
        stopping = self.proc.poll() is None
        status = self.kill(signal.SIGTERM)
        assert not stopping or status == 0, f"executor_daemon exited with {status}:\n{self.stderr()}"


def kill_listed_runners(pid_file):
    """SIGKILL every runner a test left behind (they live in sessions of their own)."""
    try:
        pids = [int(line) for line in pid_file.read_text().split()]
    except FileNotFoundError:
        return
    for pid in pids:
        if not process_gone(pid):
            send_signal(pid, signal.SIGKILL)

"""Runs wek-interface-server against the echo stub library, with a pyzmq client."""
import functools
import json
import os
import signal
import subprocess
import uuid

import pytest
import zmq

from wek_testing import BUILD_DIR, SOURCE_DIR, close_all, ended

BUILTIN = "builtin"  # start_server(library=BUILTIN): the built-in headset stub




class RunningServer:
    def __init__(self, proc, log_path, address, pid_file, log_address, record):
        self.proc = proc
        self.log_path = log_path
        self.address = address
        self.pid_file = pid_file
        self.log_address = log_address
        self.record = record
        self.ctx = zmq.Context()
        self.sockets = []

    def log(self):
        return self.log_path.read_text(errors="replace")

    def records(self):
        return self.record.read_text().splitlines() if self.record.exists() else []

    def client(self, identity=None):
        sock = self.ctx.socket(zmq.DEALER)
        sock.setsockopt(zmq.LINGER, 0)
        sock.setsockopt(zmq.RCVTIMEO, 10000)
        if identity:
            sock.setsockopt(zmq.ROUTING_ID, identity)
        sock.connect(self.address)
        self.sockets.append(sock)
        return sock

    @staticmethod
    def receive(sock):
        """One message from the server: routing envelope stripped, the payload frame last."""
        return sock.recv_multipart()[-1]

    def request(self, sock, message):
        sock.send_string(message if isinstance(message, str) else json.dumps(message))
        return json.loads(self.receive(sock))

    def stop(self, sig=signal.SIGTERM, timeout=15):
        """Sends sig unless the server has ended; returns its exit status."""
        try:
            return ended(self.proc, timeout, sig)
        finally:
            self.close_clients()

    def close_clients(self):
        """Closes every client socket and the Context (again: no harm)."""
        for s in self.sockets:
            s.close(0)
        self.sockets.clear()
        if not self.ctx.closed:
            self.ctx.term()


def write_manifest(folder, device_type, library):
    d = folder / device_type
    d.mkdir(parents=True)
    (d / "device-manifest.json").write_text(json.dumps({
        "deviceType": device_type, "name": "Echo device", "manufacturer": "Tests", "model": "E1",
        "version": "1.0", "description": "echoes requests", "libraryPath": str(library)}))


@pytest.fixture
def start_server(short_dir, wek_binary, wait_for):
    started = []

    def start(extra_env=None, extra_args=(), wait=True, library="libwek_echo_stub.so", preexec_fn=None):
        """library: a stub library of the test build, or BUILTIN for the built-in headset stub
        (without a headset)."""
        if library == BUILTIN:
            device_type = "kadrel-orvane"
            manifests = SOURCE_DIR / "devices"
        else:
            device_type = "echo" + uuid.uuid4().hex[:8]
            manifests = short_dir / "devices"
            write_manifest(manifests, device_type, BUILD_DIR / "tests" / "lib" / library)
        log_path = short_dir / "server.log"
        record = short_dir / "stub-calls.txt"
        address = f"ipc://{short_dir}/c.sock"
        pid_file = short_dir / "server.pid"
        env = dict(os.environ, WEK_DEVICE_MANIFEST_DIR=str(manifests), WEK_TEST_STUB_RECORD=str(record))
        env.update(extra_env or {})
        args = [str(wek_binary("wek-interface-server")), "--device-id", device_type, "--zmq-address", address,
                "--pid-file", str(pid_file), *extra_args]
        with open(log_path, "w") as log:
            proc = subprocess.Popen(args, env=env, stdout=log, stderr=subprocess.STDOUT, preexec_fn=preexec_fn)
        server = RunningServer(proc, log_path, address, pid_file, f"ipc:///tmp/wek-{device_type}-logs.sock", record)
        started.append(server)
        if wait:
            wait_for(lambda: "WEK Interface Server running" in server.log() or proc.poll() is not None,
                     timeout=15, what="server start")
            assert proc.poll() is None, server.log()
        return server

    yield start

    def stop(server):
        # A test may have stopped the server itself: its clients are closed whatever happened.
        try:
            if server.proc.poll() is None:
                status = server.stop()
                assert status == 0, f"wek-interface-server exited with {status} on SIGTERM:\n{server.log()}"
        finally:
            server.close_clients()
    close_all(functools.partial(stop, server) for server in started)

"""pyzmq peers and process handles shared by the service tests."""
import json
import os
import signal
import subprocess

import zmq

from wek_testing import ended


class Client:
    """A pyzmq DEALER talking to one service; every receive has a time-out."""

    def __init__(self, ctx, endpoint, socket_type=zmq.DEALER):
        self.sock = ctx.socket(socket_type)
        self.sock.setsockopt(zmq.LINGER, 0)
        self.sock.connect(endpoint)

    def send(self, message):
        self.sock.send(message if isinstance(message, bytes) else json.dumps(message).encode())

    def recv_frames(self, timeout=5.0):
        if not self.sock.poll(int(timeout * 1000)):
            raise AssertionError(f"no reply within {timeout}s")
        return self.sock.recv_multipart()

    def recv_text(self, timeout=5.0):
        return self.recv_frames(timeout)[-1].decode()

    def request(self, message, timeout=5.0):
        self.send(message)
        return json.loads(self.recv_text(timeout))

    def quiet(self, timeout=0.1):
        return not self.sock.poll(int(timeout * 1000))


class ServiceProcess:
    def __init__(self, args, stderr_path, endpoint, pub_endpoint, cwd=None):
        self.endpoint = endpoint
        self.pub_endpoint = pub_endpoint
        self.stderr_path = stderr_path
        self._stderr = open(stderr_path, "wb")
        # A private temporary folder: one executor_daemon may run per pipelines folder.
        env = dict(os.environ, TMPDIR=str(stderr_path.parent))
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=self._stderr, cwd=cwd, env=env)

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def terminate(self, sig=signal.SIGTERM, timeout=10):
        """Sends sig unless the service has ended; returns its exit status."""
        try:
            return ended(self.proc, timeout, sig)
        finally:
            self._stderr.close()

    def stop(self):
        """Ends the service unless it has ended; one it stops must exit with 0."""
        stopping = self.proc.poll() is None
        status = self.terminate()
        assert not stopping or status == 0, f"{self.proc.args[0]} exited with {status}:\n{self.stderr()}"


def wait_ready(client, proc, wait_for):
    """One ping, answered once the service has bound (the DEALER queues it until then)."""
    client.send({"feature": "health", "operation": "ping", "requestId": "ready"})

    def answered():
        assert proc.proc.poll() is None, f"service exited early:\n{proc.stderr()}"
        return client.sock.poll(100)

    wait_for(answered, timeout=10, what="service ready")
    client.sock.recv_multipart()

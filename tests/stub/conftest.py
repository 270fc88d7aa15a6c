"""Fixtures of the built-in stub tests: the headset simulator, TLS material, and
wek-interface-server loading the built-in stub from the bundled manifest."""
import json
import os
import pathlib
import shutil
import signal
import subprocess

import pytest
import zmq

from wek_testing import SOURCE_DIR, close_all, ended, launcher, run_simulators, run_standins


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    return launcher.make_certs(tmp_path_factory.mktemp("stub-certs"))


@pytest.fixture(scope="session")
def device_certs(certs, tmp_path_factory):
    """valid.crt, expired.crt and future.crt for one RSA key (key.pem), signed by the simulator's CA."""
    d = tmp_path_factory.mktemp("device-certs")
    subprocess.run(["bash", str(SOURCE_DIR / "tests" / "auth" / "make_device_certs.sh"), str(d), str(certs["ca"]),
                    str(certs["ca_key"])], check=True, capture_output=True)
    return d


@pytest.fixture
def simulator(tmp_path):
    yield from run_simulators(tmp_path, "--no-root")


class Client:
    """One DEALER client of the server."""

    def __init__(self, ctx, address):
        self.sock = ctx.socket(zmq.DEALER)
        self.sock.setsockopt(zmq.LINGER, 0)
        self.sock.setsockopt(zmq.RCVTIMEO, 40000)
        self.sock.connect(address)
        self.stream_frames = []  # binary frames that arrived while a reply was awaited

    def send(self, feature, operation, payload=None, transaction_id="t"):
        message = {"feature": feature, "operation": operation, "transactionId": transaction_id}
        if payload is not None:
            message["payload"] = payload
        self.sock.send_string(json.dumps(message))

    def receive_until(self, predicate, what="a message"):
        """The next JSON message for which predicate holds; others and binary stream frames are
        skipped; fails after the 40 s receive time-out."""
        while True:
            try:
                frames = self.sock.recv_multipart()
            except zmq.Again:
                raise AssertionError(f"no {what} within the receive time-out")
            assert frames[0] == b"", frames  # the server answers a DEALER as [empty frame, JSON]
            if frames[-1][:1] != b"{":
                self.stream_frames.append(frames[-1])
                continue
            message = json.loads(frames[-1])
            if predicate(message):
                return message

    def request(self, feature, operation, payload=None, transaction_id="t"):
        """Sends one request and returns its reply; notifications that arrive first are skipped."""
        self.send(feature, operation, payload, transaction_id)
        return self.receive_until(lambda m: m.get("type") != "subscription", "the reply")

    def close(self):
        self.sock.close(0)

SHARED_LOG = pathlib.Path("/tmp/wek-bridge.log")  # every program of ours logs here too


class Server(Client):
    def __init__(self, proc, log_path, address, home, tmp):
        self.shared_log_start = 0
        self.proc = proc
        self.log_path = log_path
        self.address = address
        self.home = home
        self.tmp = tmp
        self.ctx = zmq.Context()
        super().__init__(self.ctx, address)
        self.clients = []

    def log(self):
        return self.log_path.read_text(errors="replace")

    def mark_shared_log(self):
        """Where the shared log file ends now: shared_log() reads only what came after."""
        try:
            self.shared_log_start = SHARED_LOG.stat().st_size
        except OSError:
            self.shared_log_start = 0

    def shared_log(self):
        """What the shared "/tmp/wek-bridge.log" gained since the server was running (the whole
        file after a rotation); "" when there is none or it cannot be read. Other programs of
        ours may write there too: only this part can be this test's."""
        try:
            with open(SHARED_LOG, "rb") as f:
                f.seek(0, os.SEEK_END)
                start = self.shared_log_start if f.tell() >= self.shared_log_start else 0
                f.seek(start)
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def client(self):
        """Another client of the same server, closed with it."""
        c = Client(self.ctx, self.address)
        self.clients.append(c)
        return c

    def close(self):
        """Ends the server (SIGTERM, unless it has ended); one it stops must exit with 0."""
        stopping = self.proc.poll() is None
        try:
            status = ended(self.proc, timeout=20, sig=signal.SIGTERM)
        finally:
            for c in [self, *self.clients]:
                c.sock.close(0)
            self.ctx.term()
        assert not stopping or status == 0, f"wek-interface-server exited with {status} on SIGTERM:\n{self.log()[-4000:]}"


@pytest.fixture
def server(short_dir, wek_binary, wait_for):
    """server(url, cwd=None, address=None, **env) -> wek-interface-server with the built-in stub for
    the headset at url, in working directory cwd, bound to address (a private ipc endpoint by
    default). HOME and TMPDIR are private folders, so no sign-in file of the machine is seen."""
    started = []

    def start(url, cwd=None, address=None, **env_extra):
        n = len(started)
        home = short_dir / f"home{n}"
        tmp = short_dir / f"tmp{n}"
        home.mkdir()
        tmp.mkdir()
        log_path = short_dir / f"server{n}.log"
        address = address or f"ipc://{short_dir}/s{n}.sock"
        env = {k: v for k, v in os.environ.items() if not k.startswith("WEK_")}
        env.update(HOME=str(home), TMPDIR=str(tmp), WEK_WEBSOCKET_URL=url,
                   WEK_DEVICE_MANIFEST_DIR=str(SOURCE_DIR / "devices"))
        env.update({k: str(v) for k, v in env_extra.items()})
        args = [str(wek_binary("wek-interface-server")), "--device-id", "kadrel-orvane", "--zmq-address", address,
                "--pid-file", str(short_dir / f"s{n}.pid")]
        with open(log_path, "w") as log:
            proc = subprocess.Popen(args, env=env, stdout=log, stderr=subprocess.STDOUT, cwd=cwd)
        s = Server(proc, log_path, address, home, tmp)
        started.append(s)
        wait_for(lambda: "WEK Interface Server running" in s.log() or proc.poll() is not None, timeout=20,
                 what="server start")
        assert proc.poll() is None, s.log()
        s.mark_shared_log()
        return s

    yield start
    close_all(s.close for s in started)


@pytest.fixture
def store_credentials():
    """store_credentials(home, cert, key) -> a device certificate and key where the sign-in
    feature keeps them."""
    return _store_credentials


def _store_credentials(home, cert, key, user="user-1"):
    base = pathlib.Path(home) / "Library" / "Application Support" / "WEK" / "Auth"
    (base / user).mkdir(parents=True)
    (base / "Secure").mkdir(mode=0o700)
    shutil.copy(cert, base / user / "certificate.crt")
    target = base / "Secure" / f"com.wek.studio.auth.private_key.{user}.bin"
    shutil.copy(key, target)
    os.chmod(target, 0o600)


@pytest.fixture
def standin(certs, tmp_path):
    """standin(*args) -> the sign-in services' stand-in on a loopback port (test CA)."""
    yield from run_standins(certs, tmp_path)

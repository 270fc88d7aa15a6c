"""Starting the sign-in stand-in from tests: its port, its request log and answer overrides."""
import json
import pathlib
import ssl
import subprocess
import sys
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent
SCRIPT = HERE / "signin_standin.py"
sys.path.insert(0, str(HERE.parent / "headset_simulator"))
from launcher import start_reporting, stop_process  # noqa: E402  (shared with the headset simulator)


def browser(url, cafile):
    """curl as the user's browser: opens url, follows redirects (the login page's to the
    callback server) and returns (HTTP status, body) of the last answer."""
    done = subprocess.run(["curl", "-sS", "-L", "--max-time", "20", "--cacert", str(cafile), "-w", "\n%{http_code}",
                           url], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    body, _, code = done.stdout.rpartition("\n")
    return int(code), body


class SignInStandIn:
    """One stand-in process serving HTTPS on 127.0.0.1 with cert/key; device certificates are
    signed by ca_cert/ca_key, which is also what clients must trust."""

    def __init__(self, cert, key, ca_cert, ca_key, request_log, *args, python=sys.executable, timeout=15.0):
        self.ca_cert = str(ca_cert)
        self.request_log = pathlib.Path(request_log)
        self.proc, info = start_reporting([python, str(SCRIPT), "--cert", str(cert), "--key", str(key), "--ca-cert",
                                           str(ca_cert), "--ca-key", str(ca_key), "--request-log", str(request_log),
                                           *map(str, args)], "sign-in stand-in", timeout)
        self.port = info["port"]
        self.base = f"https://127.0.0.1:{self.port}"

    def requests(self, path=None):
        if not self.request_log.exists():
            return []
        out = [json.loads(line) for line in self.request_log.read_text().splitlines() if line.endswith("}")]
        return [r for r in out if path is None or r["path"].split("?")[0] == path]

    def override(self, **answers):
        """override(token={"status": 500, "body": "..."}) and the like; None removes nothing."""
        context = ssl.create_default_context(cafile=self.ca_cert)
        request = urllib.request.Request(self.base + "/_control", data=json.dumps(answers).encode(), method="POST")
        with urllib.request.urlopen(request, context=context, timeout=10) as reply:
            assert reply.status == 200

    def release(self):
        """Lets the answers held by a {"hold": true} override go."""
        self.override(release=True)

    def stop(self):
        stop_process(self.proc)

"""Starting the headset simulator from tests and scripts: its ports, its control channel and
its frame log. Also makes the TLS test material with make_test_certs.sh."""
import json
import pathlib
import queue
import socket
import subprocess
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
SCRIPT = HERE / "headset_simulator.py"
CERT_SCRIPT = HERE / "make_test_certs.sh"


def make_certs(directory, ca_name="WEK Test Root CA"):
    """Fresh CA, server and client material in directory; returns the file paths by role."""
    subprocess.run(["bash", str(CERT_SCRIPT), str(directory), ca_name], check=True, capture_output=True)
    d = pathlib.Path(directory)
    return {"ca": d / "ca.crt", "ca_key": d / "ca-key.pem", "server_cert": d / "server.crt",
            "server_key": d / "server-key.pem", "client_cert": d / "dev-client.crt",
            "client_key": d / "dev-client-key.pem"}


def start_reporting(command, what, timeout=15.0):
    """Starts a tool that prints one JSON line when it is ready; returns (process, that line)."""
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: lines.put(proc.stdout.readline()), daemon=True).start()
    try:
        first = lines.get(timeout=timeout)
    except queue.Empty:
        stop_process(proc)
        raise RuntimeError(f"{what} did not report its ports")
    if not first:
        err = proc.stderr.read()
        proc.wait()
        raise RuntimeError(f"{what} failed to start: {err}")
    return proc, json.loads(first)


def stop_process(proc, timeout=10):
    """Terminates (then, after timeout seconds, kills) a process and closes its pipes."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    for stream in (proc.stdout, proc.stderr):
        if stream:
            stream.close()


class Simulator:
    """One simulator process. args are its command-line options; the frame log goes to
    frame_log (a path) so that tests can read the wire."""

    def __init__(self, *args, frame_log, python=sys.executable, startup_timeout=15.0):
        self.frame_log = pathlib.Path(frame_log)
        self.proc, self.info = start_reporting([python, str(SCRIPT), *map(str, args), "--frame-log",
                                                str(self.frame_log)], "headset simulator", startup_timeout)
        self._control = None
        self._control_file = None

    @property
    def command_url(self):
        return self.info["command_url"]

    @property
    def root_url(self):
        return self.info.get("root_url")

    def control(self, op, **fields):
        if self._control is None:
            self._control = socket.create_connection(("127.0.0.1", self.info["control_port"]), timeout=10)
            self._control_file = self._control.makefile("rw", encoding="utf-8")
        self._control_file.write(json.dumps({"op": op, **fields}) + "\n")
        self._control_file.flush()
        answer = json.loads(self._control_file.readline())
        if not answer.get("ok"):
            raise RuntimeError(f"control {op} failed: {answer.get('error')}")
        return answer

    def frames(self, channel=None, direction=None):
        if not self.frame_log.exists():
            return []
        out = []
        with open(self.frame_log, encoding="utf-8") as f:
            for line in f:
                if not line.endswith("\n"):
                    break  # being written
                entry = json.loads(line)
                if channel and entry["channel"] != channel:
                    continue
                if direction and entry["dir"] != direction:
                    continue
                out.append(entry)
        return out

    def wait_frames(self, predicate, timeout=10.0, channel=None, direction=None, what="frames"):
        """Waits until predicate(list of matching frames) is truthy; returns that list."""
        deadline = time.monotonic() + timeout
        while True:
            frames = self.frames(channel, direction)
            if predicate(frames):
                return frames
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out after {timeout}s waiting for {what}; log: {frames[-5:]}")
            time.sleep(0.02)

    def stop(self):
        if self._control is not None:
            try:
                self._control_file.close()
                self._control.close()
            except OSError:
                pass
            self._control = None
        stop_process(self.proc)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def free_port():
    """A loopback TCP port that is free now (for a peer that is to start later)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


__all__ = ["Simulator", "make_certs", "free_port", "SCRIPT", "CERT_SCRIPT"]

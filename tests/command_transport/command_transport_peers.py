"""Peers of the command-transport tests: the headset simulator (its frame log is the witness
of what went over the wire) and the line-driven transport driver."""
import itertools
import json
import os
import subprocess
import threading

from wek_testing import SOURCE_DIR, ended, launcher, wait_for  # noqa: F401  (re-exported to the tests)


def command_batches(sim, word="tamrik"):
    """The request frames of that command_type word that the simulator received, in order."""
    return [f["json"] for f in sim.frames("command", "in")
            if isinstance(f.get("json"), dict) and f["json"].get("command_type") == word]


def set_faults(sim, **changes):
    return sim.control("faults", reset=True, set=changes)


class Driver:
    """command_transport_driver: one JSON request per line in; results, log lines and
    callback events out."""

    def __init__(self, binary, url, env=None):
        full_env = dict(os.environ)
        full_env["WEK_SOURCE_DIR"] = str(SOURCE_DIR)
        full_env.pop("WEK_MAX_FIRMWARE_BATCH", None)
        full_env.update(env or {})
        self.proc = subprocess.Popen([str(binary), url], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, env=full_env)
        self.lines = []
        self._lock = threading.Lock()
        self._tags = itertools.count(1)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.ready = wait_for(lambda: self._find(lambda l: l.get("event") == "ready"), 20, what="driver ready")

    def _read(self):
        for line in self.proc.stdout:
            try:
                doc = json.loads(line)
            except ValueError:
                continue
            with self._lock:
                self.lines.append(doc)

    def _find(self, predicate):
        with self._lock:
            for doc in self.lines:
                if predicate(doc):
                    return doc
        return None

    def send(self, op, **fields):
        tag = next(self._tags)
        self.proc.stdin.write(json.dumps({"op": op, "tag": tag, **fields}) + "\n")
        self.proc.stdin.flush()
        return tag

    def result(self, tag, timeout=60):
        return wait_for(lambda: self._find(lambda l: l.get("tag") == tag), timeout, what=f"result {tag}")

    def call(self, op, timeout=60, **fields):
        return self.result(self.send(op, **fields), timeout)

    def execute(self, request, timeout=60, op="execute"):
        """The transport's answer to one request: "execute" has a thread wait for it, "start"
        (one register command) none."""
        return self.call(op, timeout=timeout, request=request)

    def logs(self, level=None):
        with self._lock:
            return [l["log"] for l in self.lines if "log" in l and (level is None or l["log"]["level"] == level)]

    def log_texts(self, level=None):
        return [l["text"] for l in self.logs(level)]

    def has_log(self, level, text):
        return any(text in t for t in self.log_texts(level))

    def timeline(self):
        """Result tags and log texts, in the order the driver wrote them."""
        with self._lock:
            return [l["tag"] if "tag" in l else l["log"]["text"] for l in self.lines if "tag" in l or "log" in l]

    def events(self, name):
        with self._lock:
            return [l for l in self.lines if l.get("event") == name]

    def close(self):
        """Asks the driver to quit; it must exit with 0."""
        try:
            self.proc.stdin.write(json.dumps({"op": "quit"}) + "\n")
            self.proc.stdin.flush()
            self.proc.stdin.close()
        except (BrokenPipeError, ValueError):
            pass
        try:
            status = ended(self.proc, timeout=30)
        finally:
            self._reader.join(timeout=5)
        assert status == 0, f"command_transport_driver exited with {status}"


def read_command(cmd_id, index, block="synap"):
    return {"cmd_id": cmd_id, "operation": "read", "type": block, "id": index}


def register_read(cmd_ids, first_index=0, block="synap", batch_id=500):
    return {"batch_id": batch_id, "command_type": "tamrik",
            "commands": [read_command(c, first_index + i, block) for i, c in enumerate(cmd_ids)]}


def value(n):
    return "0x%016X" % n

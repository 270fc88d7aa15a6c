"""The simulated headset's register file: 64-bit values by register block word and index."""
import json
import threading

from motors import MotorModel

REGISTER_TYPES = ("synap", "ref", "nerv", "motor", "cms_drl", "features", "definition", "routing", "bucket")


def format_value(value: int) -> str:
    return "0x%016X" % (value & 0xFFFFFFFFFFFFFFFF)


def parse_value(text) -> int:
    if isinstance(text, int):
        return text
    return int(str(text), 0)


class RegisterFile:
    """Unknown registers read as zero. A seed file holds {"<block>": {"<index>": value}} with
    values as "0x..." text or numbers, optionally under a top-level "registers" key, and an
    optional "counts" object {"<block>": n} that makes indices >= n fail."""

    def __init__(self):
        self._values = {}
        self._counts = {}
        self._lock = threading.Lock()
        self.motors = MotorModel()

    @classmethod
    def from_file(cls, path):
        with open(path, encoding="utf-8") as f:
            return cls.from_json(json.load(f))

    @classmethod
    def from_json(cls, doc):
        rf = cls()
        table = doc.get("registers", doc) if isinstance(doc, dict) else {}
        for block, entries in table.items():
            if block == "counts" or not isinstance(entries, dict):
                continue
            for index, value in entries.items():
                rf.write(block, int(index), value)
        for block, n in (doc.get("counts", {}) if isinstance(doc, dict) else {}).items():
            rf._counts[block] = int(n)
        return rf

    def check(self, block, index):
        """None when the register exists, else an error text."""
        if block not in REGISTER_TYPES:
            return f"unknown register type: {block}"
        count = self._counts.get(block)
        if count is not None and not 0 <= index < count:
            return f"register {block}[{index}] does not exist"
        return None

    def read(self, block, index) -> str:
        with self._lock:
            value = self._values.get((block, index), 0)
            return format_value(self.motors.word(index, value) if block == "motor" else value)

    def write(self, block, index, value, from_host=False) -> str:
        """from_host: a register write of the command channel, which drives a motor; otherwise the
        value is set by hand (seed file, control port) and a motor stands where it says."""
        with self._lock:
            word = parse_value(value)
            self._values[(block, index)] = word
            if block == "motor":
                (self.motors.command if from_host else self.motors.place)(index, word)
                word = self.motors.word(index, word)
            return format_value(word)

    def dump(self):
        with self._lock:
            out = {}
            for (block, index), value in sorted(self._values.items()):
                shown = self.motors.word(index, value) if block == "motor" else value
                out.setdefault(block, {})[str(index)] = format_value(shown)
            return out

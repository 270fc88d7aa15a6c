"""The simulated headset's register file: 64-bit values by register block word and index."""
import json
import threading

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
                rf._values[(block, int(index))] = parse_value(value)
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
            return format_value(self._values.get((block, index), 0))

    def write(self, block, index, value) -> str:
        with self._lock:
            self._values[(block, index)] = parse_value(value)
            return format_value(self._values[(block, index)])

    def dump(self):
        with self._lock:
            out = {}
            for (block, index), value in sorted(self._values.items()):
                out.setdefault(block, {})[str(index)] = format_value(value)
            return out

"""Every frame the simulator receives or sends, as one JSON object per line."""
import hashlib
import json
import threading
import time

# Binary frames up to this size are logged whole; larger ones by size, digest and head.
FULL_HEX_LIMIT = 4096


class FrameLog:
    def __init__(self, path=None):
        self._file = open(path, "a", encoding="utf-8") if path else None
        self._lock = threading.Lock()
        self._seq = 0

    def record(self, channel, direction, conn, payload=None, **extra):
        """direction: "in", "out" or "event"; payload: str (text frame) or bytes (binary)."""
        entry = {"seq": 0, "t": round(time.time(), 6), "channel": channel, "dir": direction, "conn": conn}
        if isinstance(payload, str):
            entry["kind"] = "text"
            entry["text"] = payload
            try:
                entry["json"] = json.loads(payload)
            except ValueError:
                pass
        elif isinstance(payload, (bytes, bytearray)):
            data = bytes(payload)
            entry["kind"] = "binary"
            entry["size"] = len(data)
            if len(data) <= FULL_HEX_LIMIT:
                entry["hex"] = data.hex()
            else:
                entry["sha256"] = hashlib.sha256(data).hexdigest()
                entry["head_hex"] = data[:64].hex()
        entry.update(extra)
        with self._lock:
            self._seq += 1
            entry["seq"] = self._seq
            if self._file:
                self._file.write(json.dumps(entry, ensure_ascii=False) + "\n")
                self._file.flush()

    def close(self):
        with self._lock:
            if self._file:
                self._file.close()
                self._file = None

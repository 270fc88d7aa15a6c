"""The stand-in recording service as the playback tests run it, and their helpers (importable by name)."""
import json
import signal
import subprocess
import sys

from wek_testing import SOURCE_DIR, ended, harness_blocks, read_json_lines

STANDIN = SOURCE_DIR / "tools" / "recording_standin" / "recording_standin.py"


class Standin:
    """One running recording_standin.py with its own folder of recordings and request journal."""

    def __init__(self, folder, endpoint, options):
        self.folder = folder
        self.endpoint = endpoint
        self.journal_file = folder / f"journal-{len(list(folder.glob('journal-*')))}.jsonl"
        self.proc = subprocess.Popen(
            [sys.executable, str(STANDIN), "--endpoint", endpoint, "--recordings", str(folder),
             "--journal", str(self.journal_file), *options],
            stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()  # bound once it says so
        assert line.startswith("ready"), line

    def requests(self, operation=None):
        """The requests received so far, in order, or those of one operation."""
        if not self.journal_file.exists():
            return []
        entries = [json.loads(x) for x in self.journal_file.read_text().splitlines()]
        return [e["request"] for e in entries if operation is None or e["request"].get("operation") == operation]

    def journal(self):
        return [json.loads(x) for x in self.journal_file.read_text().splitlines()]

    def stop(self):
        """Ends the stand-in as a user would, with SIGTERM; it must end cleanly."""
        status = ended(self.proc, timeout=30, sig=signal.SIGTERM)
        assert status == 0, f"the recording stand-in exited with {status} on SIGTERM"


def write_recording(folder, recording_id, rate=250, channels=3, samples=100):
    """A recording file: timestamps in microseconds, channel c holding c * 1000 + sample index."""
    timestamps = [i * 1000000 // rate for i in range(samples)]
    values = [[c * 1000.0 + i for i in range(samples)] for c in range(channels)]
    (folder / f"{recording_id}.json").write_text(
        json.dumps({"sampleRate": rate, "timestamps": timestamps, "values": values}))
    return {"timestamps": timestamps, "values": values}


def joined(blocks):
    """The emitted blocks as one recording: values per channel and the timestamps of row 0."""
    if not blocks:
        return {"timestamps": [], "values": []}
    values = [[] for _ in blocks[0]["values"]]
    timestamps = []
    for b in blocks:
        assert len(b["timestamps"]) == len(b["values"])  # one timestamp row per channel
        assert all(row == b["timestamps"][0] for row in b["timestamps"])
        for c, row in enumerate(b["values"]):
            values[c].extend(row)
        timestamps.extend(b["timestamps"][0])
    return {"timestamps": timestamps, "values": values}


def emitted(events):
    return joined(harness_blocks(events))


def read_lines(path):
    """The JSON lines of a file written by the test sink plug-in (none while it does not exist)."""
    return read_json_lines(path)

"""A recording path that is no regular file (a FIFO, a socket) is refused at once, for the data file
and its companion, by every recording node; nothing of the recording is left behind."""
import os
import socket

import pytest

from wek_testing import binary, run_harness

EDF_META = {"signals": [{"label": "C3", "sample_rate": 10}]}


def harness_logs(events, level):
    return [e for e in events if e["event"] == "log" and e["levelName"] == level]


def special(path, kind):
    if kind == "fifo":
        os.mkfifo(path)  # nobody reads it: an open that waits for a reader never returns
        return None
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(str(path))
    return s


@pytest.mark.parametrize("kind", ["fifo", "socket"])
@pytest.mark.parametrize("fmt, target", [("csv", "rec.csv"), ("csv", "rec.meta.json"), ("edf", "rec.edf")])
def test_a_recording_onto_a_fifo_or_socket_is_refused_at_once(short_dir, kind, fmt, target):
    folder = short_dir / "rec"
    (folder / fmt).mkdir(parents=True)
    path = folder / fmt / target
    held = special(path, kind)
    try:
        args = {"folderName": str(folder), "fileName": "rec", "fileFormat": fmt,
                "metadata": EDF_META if fmt == "edf" else {"k": 1}}
        rc, events = run_harness([
            {"cmd": "create", "module": str(binary("libwaveformsource.so")), "config": {"sampleRate": 250}},
            {"cmd": "signal", "name": "RECORD_START", "args": args},
            {"cmd": "signal", "name": "RECORD_STOP"}, {"cmd": "destroy"}], timeout=30)
    finally:
        if held:
            held.close()
    assert rc == 0
    errors = [e["message"] for e in harness_logs(events, "ERROR")]
    assert errors == ["Failed to open recording file"], errors
    why = " ".join(e["message"] + " " + str(e.get("context")) for e in harness_logs(events, "WARNING"))
    assert f"{path} is a {'FIFO' if kind == 'fifo' else 'socket'}, not a regular file" in why
    # The open made no data file of its own; a companion is written before the data file is
    # opened and stays (as for any data file that cannot be opened), one it could not write does not.
    left = sorted(p.name for p in (folder / fmt).iterdir())
    assert left == (["rec.csv", "rec.meta.json"] if target == "rec.csv" else [target])


@pytest.mark.parametrize("kind", ["fifo", "socket"])
def test_a_csv_sink_onto_a_fifo_or_socket_is_refused_at_once(short_dir, kind):
    path = short_dir / "sink.csv"
    held = special(path, kind)
    try:
        rc, events = run_harness([
            {"cmd": "create", "module": str(binary("libcsvsink.so")), "config": {"fileName": str(path)}},
            {"cmd": "signal", "name": "RECORD_START"}, {"cmd": "signal", "name": "RECORD_STOP"}], timeout=30)
    finally:
        if held:
            held.close()
    assert rc == 0
    [error] = [e for e in harness_logs(events, "ERROR")]
    assert error["message"] == "Failed to open file for writing"
    assert error["context"]["error"] == f"{path} is a {'FIFO' if kind == 'fifo' else 'socket'}, not a regular file"

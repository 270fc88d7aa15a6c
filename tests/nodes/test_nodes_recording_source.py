"""The recording source replaying EDF, EDF+, BDF, BDF+ (files written by EDFlib itself) and CSV."""
import os
import subprocess

import mne
import numpy as np
import pytest

from wek_testing import binary, block, run_harness, write_lines as write_csv
from wek_testing import harness_blocks as blocks, harness_contexts as context, harness_messages as messages


def source(config):
    return {"cmd": "create", "module": str(binary("librecordingsource.so")), "config": config}


def generate(path, kind, records, *rates):
    subprocess.run([str(binary("nodes_edf_generator")), str(path), kind, str(records), *map(str, rates)],
                   check=True, timeout=30)
    return path


def replay(config, end, cwd=None):
    rc, events = run_harness([source(config), {"cmd": "start"},
                              {"cmd": "waitLog", "message": end, "timeoutMs": 20000}, {"cmd": "stop"}], cwd=cwd)
    assert rc == 0
    assert [e["ok"] for e in events if e["event"] == "wait"] == [True]
    return events


@pytest.mark.parametrize("kind, suffix, reader", [
    ("edfplus", "edf", mne.io.read_raw_edf), ("bdfplus", "bdf", mne.io.read_raw_bdf)])
def test_edf_and_bdf_replay_equals_mne(tmp_path, kind, suffix, reader):
    path = generate(tmp_path / f"r.{suffix}", kind, 3, 256, 256)
    events = replay({"fileType": "edf", "fileName": str(path), "streamIntervalInMs": 1}, "EDF interval loop finished")
    got = blocks(events)
    assert [len(b["values"][0]) for b in got] == [25] * 30 + [18]
    values = np.hstack([np.array(b["values"]) for b in got])
    want = reader(path, preload=True, verbose="error").get_data() * 1e6  # mne reads uV as volts
    np.testing.assert_allclose(values, want, rtol=0, atol=1e-7)
    stamps = np.hstack([np.array(b["timestamps"]) for b in got])
    np.testing.assert_allclose(stamps, np.tile(np.arange(768) * 1000 / 256, (2, 1)))
    assert stamps[0][:3].tolist() == [0.0, 3.90625, 7.8125]
    assert context(events, "EDF file opened") == [{"signals": 2}]
    assert messages(events).count("EDF EOF reached") == 1
    assert all(sorted(b) == ["timestamps", "values"] for b in got)


@pytest.mark.parametrize("rates, told", [
    ((256, 128, 1), "S0 256 Hz, S1 128 Hz, S2 1 Hz"),
    ((250, 125), "S0 250 Hz, S1 125 Hz"),
])
def test_signals_of_different_rates_are_refused_in_words(tmp_path, rates, told):
    # A block holds as many samples of every signal: the slower ones would end the replay early.
    path = generate(tmp_path / "m.edf", "edfplus", 2, *rates)
    rc, events = run_harness([source({"fileType": "edf", "fileName": str(path)}), {"cmd": "start"}, {"cmd": "stop"}])
    assert rc == 0 and blocks(events) == []
    assert messages(events, 3) == ["EDF signals differ in rate", "Failed to initialize RecordingSource"]
    assert context(events, "EDF signals differ in rate") == [{
        "fileName": str(path),
        "error": f"the recording source replays files whose signals share one rate, not {told}: {path}"}]


def plain_edf(path, signals, samples, duration, records):
    """A plain EDF file (no annotation signal) of `signals` signals, `samples` per data record of
    `duration` seconds (its header text), digital k % 100 for sample k."""
    field = lambda text, width: text.ljust(width).encode()  # noqa: E731
    header = (field("0", 8) + field("X X X X", 80) + field("Startdate X X X X", 80) + field("01.01.20", 8) +
              field("00.00.00", 8) + field(str(256 * (signals + 1)), 8) + field("", 44) + field(str(records), 8) +
              field(duration, 8) + field(str(signals), 4))
    for width, value in [(16, "S"), (80, ""), (8, "uV"), (8, "-100"), (8, "100"), (8, "-32768"), (8, "32767"),
                         (80, ""), (8, str(samples)), (32, "")]:
        header += b"".join(field(f"{value}{i}" if value == "S" else value, width) for i in range(signals))
    body = np.tile(np.arange(records * samples).reshape(records, 1, samples) % 100, (1, signals, 1))
    path.write_bytes(header + body.astype("<i2").tobytes())
    return path


@pytest.mark.parametrize("samples, duration, step_ms", [
    (100, "0.3", 3.0),     # 333.33 Hz, not 333
    (1, "10", 10000.0),    # 0.1 Hz, not 1
])
def test_timestamps_follow_the_rate_the_file_gives(tmp_path, samples, duration, step_ms):
    path = plain_edf(tmp_path / "r.edf", 2, samples, duration, 3)
    assert mne.io.read_raw_edf(path, verbose="error").info["sfreq"] == pytest.approx(samples / float(duration))
    events = replay({"fileType": "edf", "fileName": str(path), "streamIntervalInMs": 0}, "EDF interval loop finished")
    stamps = np.hstack([np.array(b["timestamps"]) for b in blocks(events)])
    assert stamps.shape == (2, 3 * samples)
    np.testing.assert_allclose(stamps, np.tile(np.arange(3 * samples) * step_ms, (2, 1)), rtol=1e-12)


def test_edf_files_that_cannot_be_replayed(tmp_path):
    good = generate(tmp_path / "g.edf", "edfplus", 1, 10)
    broken = tmp_path / "d.edf"
    data = bytearray(good.read_bytes())
    assert data[192:197] == b"EDF+C"
    data[192:197] = b"EDF+D"  # discontinuous: EDFlib refuses it
    broken.write_bytes(bytes(data))
    fifo = tmp_path / "f.edf"
    os.mkfifo(fifo)  # nobody writes it: an open that waits for a writer never returns
    cases = [({"fileType": "edf", "fileName": str(broken)}, "Failed to open EDF file"),
             ({"fileType": "edf", "fileName": str(fifo)}, "Failed to open EDF file"),
             ({"fileType": "edf", "fileName": str(tmp_path)}, "Failed to open EDF file"),
             ({"fileType": "csv", "fileName": str(fifo)}, "Failed to open CSV file"),
             ({"fileType": "edf", "fileName": str(tmp_path / "none.edf")}, "Failed to open EDF file"),
             ({"fileType": "edf"}, "EDF fileName is empty"),
             ({"fileType": "EDF", "fileName": str(good)}, "Unknown file type"),
             ({"fileName": str(tmp_path / "none.csv")}, "Failed to open CSV file"),
             ({}, "CSV fileName is empty")]
    for config, error in cases:
        rc, events = run_harness([source(config), {"cmd": "start"}, {"cmd": "start"}, {"cmd": "stop"}])
        assert rc == 0
        errors = [e["message"] for e in events if e["event"] == "log" and e["level"] == 3]
        assert errors == [error, "Failed to initialize RecordingSource"] * 2, config  # never left running
        if "fileName" in config and error.startswith("Failed to open"):
            # The reply names the file, with the reason ("No such file or directory: <path>").
            (why,) = {e["context"]["error"] for e in events if e["event"] == "log" and e["message"] == error}
            assert why.endswith(": " + config["fileName"]), why
        assert "onStart called but already running" not in messages(events)
        assert blocks(events) == []


@pytest.mark.parametrize("first, kept", [
    ("1,2,3", True), ("0.5,-2e3,7", True), ("1,2,3,", True), ("", False),  # an empty line is no row
    ("a,b,timestamp", False), ("1,,3", False), ("1,2,3\r", True), ("1,2,3\r\r", True), (" 1,2,3x", False),
    (" 1 , 2 ,\t3 ", True), ("\ufeff1,2,3", True), ("\ufeffa,b,t", False)])
def test_csv_first_line_is_data_only_when_every_field_is_a_number(tmp_path, first, kept):
    # CR, LF and CRLF each end a line; blanks around a field and a byte-order mark are not in it.
    path = write_csv(tmp_path / "h.csv", [first, "4,5,6", "7,8,9"])
    events = replay({"fileName": str(path), "streamIntervalInMs": 0}, "CSV interval loop finished")
    assert context(events, "CSV file loaded")[0]["rows"] == (3 if kept else 2)


def test_csv_replay_infers_the_batch_from_microsecond_timestamps(tmp_path):
    # 250 Hz in microseconds, as the CSV source's files and the recordings of their data hold them:
    # 2.5 lines per 10 ms interval go out as 2, 3, 2, 3, ..., 250 lines a second.
    rows = [[c * 100 + i for c in range(3)] + [i * 4000] for i in range(20)]
    lines = [",".join(map(str, r)) for r in rows]
    lines.insert(7, "1.5,2.5")  # too few fields: skipped with a warning, never a column of zeros
    path = write_csv(tmp_path / "t.csv", ["ch0,ch1,ch2,time"] + lines)
    events = replay({"fileName": str(path), "streamIntervalInMs": 10}, "CSV interval loop finished")
    assert context(events, "CSV file loaded") == [{"rows": 20, "channels": 3, "inferredHz": 250.0,
                                                  "samplesPerBatch": 2.5}]
    assert context(events, "CSV row skipped") == [{"fileName": str(path), "line": 9, "reason":
                                                   "2 fields where the rows have 4", "skippedRows": 1,
                                                   "sinceLastReport": 1}]
    assert context(events, "CSV EOF reached") == [{"rows": 20, "skippedRows": 1}]
    got = blocks(events)
    assert [len(b["values"][0]) for b in got] == [2, 3] * 4
    values = np.hstack([np.array(b["values"]) for b in got])
    stamps = np.hstack([np.array(b["timestamps"]) for b in got])
    want = np.array(rows, dtype=float)
    np.testing.assert_array_equal(values, want.T[:3])
    assert stamps[0][:3].tolist() == [0, 4000, 8000] and (stamps == stamps[0]).all()
    logs = messages(events)
    assert logs.index("CSV EOF reached") + 1 == logs.index("CSV interval loop finished") < logs.index(
        "RecordingSource stopped")


def test_csv_replay_of_a_filter_recording_keeps_its_own_rate(tmp_path):
    # The transversal filter records 250 Hz blocks stamped in epoch microseconds, as a CSV
    # source's or LSL inlet's data come; the replay paces them at 250 lines a second.
    start = 1_700_000_000_000_000
    packets = [{"cmd": "data", "packet": block([[float(i * 10 + k) for k in range(10)]] * 2,
                                               [[float(start + (i * 10 + k) * 4000) for k in range(10)]] * 2)}
               for i in range(20)]
    rc, events = run_harness([
        {"cmd": "create", "module": str(binary("libtransversalfilter.so")), "config": {"sampling_rate": 250}},
        {"cmd": "start"},
        {"cmd": "signal", "name": "RECORD_START", "args": {"folderName": str(tmp_path), "fileName": "fir"}},
        *packets, {"cmd": "wait", "packets": 20, "timeoutMs": 10000},
        {"cmd": "signal", "name": "RECORD_STOP"}, {"cmd": "stop"}])
    assert rc == 0 and not [e for e in events if e["event"] == "error"]
    path = tmp_path / "csv" / "fir.csv"
    assert len(path.read_text().splitlines()) == 200
    events = replay({"fileName": str(path)}, "CSV interval loop finished")
    assert context(events, "CSV file loaded")[0] | {"rows": 200} == {
        "rows": 200, "channels": 2, "inferredHz": 250.0, "samplesPerBatch": 2.5}
    got = blocks(events)
    assert [len(b["values"][0]) for b in got] == [2, 3] * 40
    assert got[0]["timestamps"][0] == [start, start + 4000]


@pytest.mark.parametrize("lines, config, batch, hz", [
    ([f"{i},{i * 4000}" for i in range(5)], {}, 1, 0.0),                    # too few rows to infer
    ([f"{i},0" for i in range(10)], {}, 1, 0.0),                             # timestamps never increase
    ([f"{i},{i * 4000}" for i in range(10)], {"samplesPerBatch": 4}, 4, 250.0),
    ([f"{i},{i * 4000}" for i in range(10)], {}, 1, 250.0),                 # no interval: a line per block
])
def test_csv_batch_size(tmp_path, lines, config, batch, hz):
    path = write_csv(tmp_path / "b.csv", lines)
    events = replay({"fileName": str(path), "streamIntervalInMs": 0, **config}, "CSV interval loop finished")
    loaded = context(events, "CSV file loaded")[0]
    assert (loaded["samplesPerBatch"], loaded["inferredHz"]) == (batch, hz)
    assert sum(len(b["values"][0]) if b["values"] else 1 for b in blocks(events)) == len(lines)


def test_csv_replays_a_file_of_any_length_read_as_it_goes(tmp_path):
    # The start reads only the first 1001 rows (the rate's stretch); the rest is read while replaying.
    path = tmp_path / "big.csv"
    path.write_text("".join(f"{i},{i}\n" for i in range(150000)))
    events = replay({"fileName": str(path), "streamIntervalInMs": 0, "samplesPerBatch": 25000},
                    "CSV interval loop finished")
    assert context(events, "CSV file loaded")[0]["rows"] == 1001
    got = blocks(events)
    assert [len(b["values"][0]) for b in got] == [25000] * 6
    assert [v for b in got for v in b["values"][0]] == list(range(150000))
    assert context(events, "CSV EOF reached") == [{"rows": 150000, "skippedRows": 0}]


def test_restart_replays_the_csv_from_its_first_row(tmp_path):
    path = write_csv(tmp_path / "r.csv", [f"{i},{i}" for i in range(6)])
    cfg = {"fileName": str(path), "streamIntervalInMs": 0, "samplesPerBatch": 4}
    rc, events = run_harness([
        source(cfg), {"cmd": "start"}, {"cmd": "wait", "packets": 2, "timeoutMs": 10000},
        {"cmd": "start"},                                   # exhausted but not stopped: only a warning
        {"cmd": "stop"}, {"cmd": "stop"}, {"cmd": "start"},
        {"cmd": "wait", "packets": 4, "timeoutMs": 10000}, {"cmd": "stop"}])
    assert rc == 0
    got = [b["values"][0] for b in blocks(events)]
    assert got == [[0, 1, 2, 3], [4, 5], [0, 1, 2, 3], [4, 5]]
    assert messages(events).count("onStart called but already running") == 1
    assert [c["rows"] for c in context(events, "CSV file loaded")] == [6, 6]


def test_wrongly_typed_settings_fail_the_start_and_leave_nothing_running(tmp_path):
    path = write_csv(tmp_path / "w.csv", ["1,2"])
    for config in [{"fileName": str(path), "streamIntervalInMs": "10"}, {"fileName": 5},
                   {"fileName": str(path), "samplesPerBatch": [1]}]:
        rc, events = run_harness([source(config), {"cmd": "start"}, {"cmd": "start"}, {"cmd": "stop"}])
        assert rc == 0
        errors = [e for e in events if e["event"] == "error"]
        assert len(errors) == 2 and all("type_error" in e["error"] for e in errors), config
        assert "onStart called but already running" not in messages(events)
        assert context(events, "Failed to initialize RecordingSource")[0]["error"] == errors[0]["error"]
        assert blocks(events) == []


def test_a_replay_held_for_start_emits_nothing_until_it_and_a_stop_ends_the_wait(tmp_path):
    path = write_csv(tmp_path / "a.csv", [f"{i},{i * 4000}" for i in range(10)])
    config = {"fileType": "csv", "fileName": str(path), "samplesPerBatch": 5, "startOnSignal": True}
    rc, events = run_harness([source(config), {"cmd": "start"},
                              {"cmd": "waitLog", "message": "Waiting for START to replay", "timeoutMs": 20000},
                              {"cmd": "stop"}, {"cmd": "start"},
                              {"cmd": "waitLog", "message": "Waiting for START to replay", "count": 2,
                               "timeoutMs": 20000},
                              {"cmd": "signal", "name": "START"},
                              {"cmd": "waitLog", "message": "CSV EOF reached", "timeoutMs": 20000}, {"cmd": "stop"}])
    assert rc == 0
    got = blocks(events)
    assert [b["values"][0] for b in got] == [[0.0, 1.0, 2.0, 3.0, 4.0], [5.0, 6.0, 7.0, 8.0, 9.0]]
    assert "Unknown signal received" not in messages(events)

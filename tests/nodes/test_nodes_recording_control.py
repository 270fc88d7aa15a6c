"""RECORD_START / RECORD_STOP on the waveform source, and what every recording node says of a start
that records nothing: CSV and EDF files read back by numpy and mne."""
import json

import mne
import numpy as np
import pytest

from wek_testing import binary, block, run_harness
from wek_testing import harness_blocks as packets, harness_errors as errors, harness_logs as logs


def waveform(config=None):
    return {"cmd": "create", "module": str(binary("libwaveformsource.so")), "config": config or {}}


def recorded(events, count):
    """The (samples, channels + 1) table of the first `count` packets: values, then the timestamp."""
    rows = []
    for p in packets(events)[:count]:
        values = np.array(p["values"]).T
        rows.append(np.column_stack([values, np.array(p["timestamps"][0])]))
    return np.vstack(rows)


def total_writes(events):
    return [e["context"]["totalWrites"] for e in logs(events, "Recording thread exiting")]


def test_csv_recording_holds_every_packet_emitted_until_the_stop(tmp_path):
    rc, events = run_harness([
        waveform({"sampleRate": 3000}),
        {"cmd": "signal", "name": "RECORD_START", "args": {"columns": [f"ch{i}" for i in range(24)],
                                                           "metadata": {"subject": "s1", "n": [1, 2]}}},
        {"cmd": "start"}, {"cmd": "wait", "packets": 40, "timeoutMs": 20000},
        {"cmd": "signal", "name": "RECORD_STOP"}, {"cmd": "stop"},
    ], cwd=tmp_path)
    assert rc == 0 and errors(events) == []
    [writes] = total_writes(events)
    assert writes >= 40
    folder = tmp_path / "records" / "csv"
    lines = (folder / "recording.csv").read_text().splitlines()
    assert lines[0] == ",".join(f"ch{i}" for i in range(24)) + ",timestamp"
    table = np.loadtxt(folder / "recording.csv", delimiter=",", skiprows=1)
    np.testing.assert_allclose(table, recorded(events, writes), rtol=1e-5, atol=1e-5)  # six digits
    assert json.loads((folder / "recording.meta.json").read_text()) == {"subject": "s1", "n": [1, 2]}
    started = logs(events, "Recording started")[0]["context"]
    assert started == {"path": "records/csv/recording.csv", "format": "csv", "hasHeaderColumns": True}
    assert logs(events, "Wrote header columns")[0]["context"] == {"columnCount": 24}
    assert logs(events, "Recording stopped")[0]["context"] == {"path": "records/csv/recording.csv"}
    assert not logs(events, "Cleared queued data on stop")  # nothing is queued after a stop has begun


def test_edf_recording_read_back_by_mne(tmp_path):
    labels = [f"E{i}" for i in range(24)]
    metadata = {"signals": [{"label": name, "sample_rate": 300, "physical_min": -2, "physical_max": 2,
                             "dimension": "uV"} for name in labels]}
    rc, events = run_harness([
        waveform({"sampleRate": 3000, "amplitudes": [1.5]}),
        {"cmd": "signal", "name": "RECORD_START", "args": {"fileFormat": "edf", "fileName": "run1",
                                                           "metadata": metadata, "columns": ["ignored"]}},
        {"cmd": "start"}, {"cmd": "wait", "packets": 50, "timeoutMs": 20000},
        {"cmd": "signal", "name": "RECORD_STOP"}, {"cmd": "stop"},
    ], cwd=tmp_path)
    assert rc == 0 and errors(events) == []
    assert logs(events, "Recording started")[0]["context"]["hasHeaderColumns"] is False
    [writes] = total_writes(events)
    raw = mne.io.read_raw_edf(tmp_path / "records" / "edf" / "run1.edf", preload=True, verbose="error")
    assert raw.ch_names == labels
    data = raw.get_data() * 1e6  # mne reads uV as volts
    assert data.shape[1] == (writes * 30) // 300 * 300  # whole 1 s records only
    stream = np.hstack([np.array(p["values"]) for p in packets(events)[:writes]])
    np.testing.assert_allclose(data, stream[:, :data.shape[1]], atol=4.0 / 65535 + 1e-9)


def test_signal_handling_edge_cases(tmp_path):
    (tmp_path / "blocked").write_text("a file where a folder would go")
    rc, events = run_harness([
        waveform(),
        {"cmd": "signal", "name": "RECORD_STOP"},                                    # 0: idle, nothing
        {"cmd": "signal", "name": "RECORD_START", "args": {"fileName": "a", "columns": "not an array"}},
        {"cmd": "signal", "name": "RECORD_START", "args": {"fileFormat": "CSV", "fileName": "b"}},
        {"cmd": "signal", "name": "RECORD_START", "args": None},
        {"cmd": "signal", "name": "RECORD_START", "args": {"fileName": 7}},
        {"cmd": "signal", "name": "RECORD_START", "args": {"columns": ["x", 1]}},
        {"cmd": "signal", "name": "RECORD_START", "args": {"fileName": "../escape"}},
        {"cmd": "signal", "name": "RECORD_START", "args": {"fileName": ".."}},
        {"cmd": "signal", "name": "RECORD_START", "args": {"fileName": "nul\u0000x"}},
        {"cmd": "data", "packet": block([[1.5, 2.5]] * 2, [[7, 8]] * 2)},                # into a.csv
        {"cmd": "data", "packet": block([[9.0]], [])},                                  # no... timestamps row
        {"cmd": "data", "packet": {"type": 6, "value": [[1.0]]}},                        # not a block: ignored
        {"cmd": "signal", "name": "RECORD_START", "args": {"folderName": str(tmp_path / "blocked"), "fileName": "c"}},
        {"cmd": "signal", "name": "RECORD_STOP"},
        {"cmd": "signal", "name": "RECORD_START", "args": {"fileName": "d"}},           # works after the failure
        {"cmd": "data", "packet": block([[3.0]], [[4.0]])},
        {"cmd": "signal", "name": "RECORD_STOP"},
        {"cmd": "data", "packet": block([[5.0]], [[6.0]])},                             # no recording: ignored
    ], cwd=tmp_path)
    assert rc == 0
    errs = errors(events)
    assert errs[0].startswith("[json.exception.type_error.306] cannot use value() with null")
    assert errs[1] == "[json.exception.type_error.302] type must be string, but is number"
    assert errs[2] == "[json.exception.type_error.302] type must be string, but is number"
    assert errs[3:6] == ['fileName must be a plain file name, not "../escape"',
                         'fileName must be a plain file name, not ".."',
                         'fileName must be a plain file name, not "nul\\u0000x"']
    assert "blocked" in errs[6] and len(errs) == 7  # the folder cannot be made: the signal fails
    assert logs(events, "[SIGNAL] Unknown file format")[0]["context"] == {"fileFormat": "CSV"}
    assert logs(events, "[SIGNAL] Unknown file format")[0]["level"] == 3
    csv = tmp_path / "records" / "csv"
    # "a" went on through every refused signal and took the received blocks; the header was skipped.
    assert (csv / "a.csv").read_text() == "1.5,1.5,7\n2.5,2.5,8\n9,0\n"
    assert not (csv / "b.csv").exists() and not (tmp_path / "escape.csv").exists()
    assert (csv / "d.csv").read_text() == "3,4\n"
    assert [e["context"]["path"] for e in logs(events, "Recording stopped")] == [
        "records/csv/a.csv", "records/csv/d.csv"]
    wrote = logs(events, "Wrote data to recording file")
    assert [e["context"] for e in wrote] == [{"samples": 2, "channels": 2}, {"samples": 1, "channels": 1},
                                             {"samples": 1, "channels": 1}]
    assert len(logs(events, "[SIGNAL] Processing RECORD_STOP signal")) == 3


def test_edf_metadata_without_signals_opens_nothing_and_the_writer_logs_to_the_node(tmp_path):
    rc, events = run_harness([
        waveform(), {"cmd": "signal", "name": "RECORD_START", "args": {"fileFormat": "edf"}},
        {"cmd": "signal", "name": "RECORD_STOP"},
    ], cwd=tmp_path)
    assert rc == 0 and errors(events) == []
    failed = logs(events, "Failed to open recording file")[0]
    assert failed["context"] == {"folderName": "records", "subFolder": "edf", "fileName": "recording", "format": "edf",
                                 "error": "EDFFileWriter - no signals in the metadata for records/edf/recording.edf"}
    warning = [e for e in logs(events) if e["message"].startswith("EDFFileWriter - no signals")]
    assert warning and warning[0]["level"] == 2  # the writer's own message, in the node's log
    assert not logs(events, "Recording thread started")


def test_restart_while_recording_closes_the_first_file_with_all_its_blocks(tmp_path):
    cycles = 25
    script = [waveform({"sampleRate": 30000}), {"cmd": "start"}]
    for i in range(cycles):
        script += [{"cmd": "signal", "name": "RECORD_START", "args": {"fileName": f"r{i}"}},
                   {"cmd": "wait", "packets": 3 * (i + 1), "timeoutMs": 20000}]
    script += [{"cmd": "signal", "name": "RECORD_STOP"}, {"cmd": "stop"}]
    rc, events = run_harness(script, cwd=tmp_path)
    assert rc == 0 and errors(events) == []
    writes = total_writes(events)
    assert len(writes) == cycles
    # Every packet lands in at most one file, files in order, none lost between a start and a stop.
    # A file may hold no block when a restart came before the next packet.
    files = [(tmp_path / "records" / "csv" / f"r{i}.csv").read_text().splitlines() for i in range(cycles)]
    assert [len(lines) for lines in files] == [w * 30 for w in writes]
    stamps = np.array([float(line.rsplit(",", 1)[1]) for lines in files for line in lines])
    assert np.all(np.diff(stamps) > 0)


def test_received_blocks_and_own_blocks_share_the_file_block_by_block(tmp_path):
    incoming = block([[-7.0, -8.0]] * 24, [[-5.0, -6.0]] * 24)  # no sine of amplitude 1 gives these
    rc, events = run_harness([
        waveform({"sampleRate": 30000}),
        {"cmd": "signal", "name": "RECORD_START", "args": {}}, {"cmd": "start"},
        {"cmd": "parallel", "threads": 4, "count": 50, "packet": incoming},
        {"cmd": "wait", "packets": 5, "timeoutMs": 20000},
        {"cmd": "signal", "name": "RECORD_STOP"}, {"cmd": "stop"},
    ], cwd=tmp_path)
    assert rc == 0 and errors(events) == []
    lines = (tmp_path / "records" / "csv" / "recording.csv").read_text().splitlines()
    firsts = [line.split(",", 1)[0] for line in lines]
    assert firsts.count("-7") == firsts.count("-8") == 200
    # Each received block's two rows stay together, between whole blocks of the node's own.
    for i, first in enumerate(firsts):
        if first == "-7":
            assert firsts[i + 1] == "-8" and lines[i + 1].endswith(",-6")
    own = [f for f in firsts if f not in ("-7", "-8")]
    [writes] = [e["context"]["totalWrites"] for e in logs(events, "Recording thread exiting")]
    assert len(own) == writes * 30


def test_edf_samples_outside_the_physical_range_are_counted_and_fail_the_stop(tmp_path):
    # Amplitude 500 against the default range of -100 to 100 (uV): most samples cannot be kept.
    metadata = {"signals": [{} for _ in range(24)]}
    rc, events = run_harness([
        waveform({"sampleRate": 300, "amplitudes": [500]}),
        {"cmd": "signal", "name": "RECORD_START", "args": {"fileFormat": "edf", "metadata": metadata}},
        {"cmd": "start"}, {"cmd": "wait", "packets": 20, "timeoutMs": 20000},
        {"cmd": "signal", "name": "RECORD_STOP"}, {"cmd": "stop"},
    ], cwd=tmp_path)
    assert rc == 0
    clipped = logs(events, "EDFFileWriter - samples outside their signal's physical range clipped")
    assert clipped[0]["levelName"] == "WARNING" and clipped[-1]["levelName"] == "ERROR"
    total = int(clipped[-1]["context"]["error"].split(" ")[0])
    assert total > 0 and "records/edf/recording.edf" in clipped[-1]["context"]["error"]
    # The ERROR comes within the RECORD_STOP (step 4), which a runner then answers as failed.
    stop_at = next(i for i, e in enumerate(events) if e.get("event") == "step" and e.get("index") == 4)
    assert events.index(clipped[-1]) > stop_at
    raw = mne.io.read_raw_edf(tmp_path / "records" / "edf" / "recording.edf", preload=True, verbose="error")
    data = raw.get_data() * 1e6
    assert np.abs(data).max() <= 100 + 0.01
    stream = np.hstack([np.array(p["values"]) for p in packets(events)])
    assert total <= int(np.sum(np.abs(stream) > 100))  # what was emitted while recording, no more



# Every node with recording control: what makes it take blocks into a recording (the waveform
# source writes what it receives unstarted; started, it would record its own packets too), and
# its text for an unknown format.
RECORDERS = {
    "waveform": ([waveform()], "[SIGNAL] Unknown file format"),
    "recursive": ([{"cmd": "create", "module": str(binary("librecursivefilter.so")),
                    "config": {"num_channels": 1, "sampling_rate": 250,
                               "filter_configs": [{"type": "lowpass", "cutoff": 30.0}]}}, {"cmd": "start"}],
                  "Unknown file format"),
    "transversal": ([{"cmd": "create", "module": str(binary("libtransversalfilter.so")),
                      "config": {"num_channels": 1}}, {"cmd": "start"}], "Unknown file format"),
}


@pytest.mark.parametrize("kind", RECORDERS)
def test_a_start_that_records_nothing_is_an_error_and_a_running_recording_goes_on(tmp_path, kind):
    ready, unknown = RECORDERS[kind]
    rc, events = run_harness(ready + [
        {"cmd": "signal", "name": "RECORD_START", "args": {"fileName": "a"}},
        {"cmd": "signal", "name": "RECORD_START", "args": {"fileFormat": "CSV", "fileName": "b"}},
        {"cmd": "data", "packet": block([[1.0]], [[4.0]])},
        {"cmd": "signal", "name": "RECORD_STOP"},
        {"cmd": "signal", "name": "RECORD_START", "args": {"fileFormat": "edf", "fileName": "c"}},  # no "signals"
    ], cwd=tmp_path)
    assert rc == 0 and errors(events) == []
    [refused] = logs(events, unknown)
    assert (refused["level"], refused["context"]) == (3, {"fileFormat": "CSV"})
    [failed] = logs(events, "Failed to open recording file")
    assert failed["level"] == 3
    assert failed["context"] == {"folderName": "records", "subFolder": "edf", "fileName": "c", "format": "edf",
                                 "error": "EDFFileWriter - no signals in the metadata for records/edf/c.edf"}
    assert not (tmp_path / "records" / "csv" / "b.csv").exists()
    assert not (tmp_path / "records" / "edf" / "c.edf").exists()
    # "a" went on through the refused start and took the block sent after it.
    [line] = (tmp_path / "records" / "csv" / "a.csv").read_text().splitlines()
    assert line.endswith(",4")


def test_an_open_that_throws_is_reported_with_its_cause_where_it_is_caught(tmp_path):
    (tmp_path / "blocked").write_text("a file where a folder would go")
    ready, _ = RECORDERS["transversal"]
    rc, events = run_harness(ready + [
        {"cmd": "signal", "name": "RECORD_START", "args": {"folderName": str(tmp_path / "blocked")}},
    ], cwd=tmp_path)
    assert rc == 0 and errors(events) == []
    [failed] = logs(events, "Failed to open recording file")
    assert failed["level"] == 3 and "blocked" in failed["context"]["error"]

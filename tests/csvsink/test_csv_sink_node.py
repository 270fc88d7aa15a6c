"""The CSV sink: its exact line format, read back by numpy equal to the blocks it received, the
RECORD_START / RECORD_STOP states, refusals with the path, and a waveform source recorded through
executor_daemon."""
import os
import uuid

import numpy as np
import pytest

from wek_testing import binary, block, run_harness
from wek_testing import harness_logs as logs


def node(config=None):
    return {"cmd": "create", "module": str(binary("libcsvsink.so")), "config": config or {}}


def data(rows, timestamps):
    return {"cmd": "data", "packet": block(rows, timestamps)}


def test_lines_hold_every_channel_then_the_timestamp_in_fixed_notation(tmp_path):
    out = tmp_path / "rec.csv"
    rng = np.random.default_rng(2)
    blocks = [(rng.uniform(-500, 500, (3, 10)), np.arange(10) * 4.0 + 1000 * b) for b in range(4)]
    rc, events = run_harness([
        node({"fileName": str(out)}), data([[9.0]], [[1.0]]),
        {"cmd": "signal", "name": "RECORD_START"},
        data([[1.0], [2.0]], [[1000.0]]),
        *[data(v.tolist(), [t.tolist()]) for v, t in blocks],
        data([[12.5, -0.25]], []),
        {"cmd": "signal", "name": "RECORD_STOP"}, data([[7.0]], [[7.0]]),
    ])
    assert rc == 0
    lines = out.read_text().splitlines()
    assert lines[0] == "1.000000,2.000000,1000.000000"
    assert lines[-2:] == ["12.500000,0", "-0.250000,0"]
    table = np.loadtxt(lines[1:-2], delimiter=",")
    want = np.vstack([np.column_stack([v.T, t]) for v, t in blocks])
    np.testing.assert_allclose(table, want, rtol=0, atol=5e-7)  # six digits after the point
    assert logs(events, "Started recording")[0]["context"] == {"fileName": str(out)}
    assert logs(events, "Stopped recording and closed file")


@pytest.mark.parametrize("rows, lines, dropped", [
    ([[1.0, 2.0, 3.0], [4.0]], ["1.000000,4.000000,10.000000"], 2),
    ([[1.0], [4.0, 5.0, 6.0]], ["1.000000,4.000000,10.000000"], 2),  # longer than the first: counted too
    ([[1.0, 2.0, 3.0], [4.0], []], [], 4),
    ([[], [4.0, 5.0]], [], 2),
])
def test_ragged_blocks_write_whole_lines_and_count_the_values_left_over(tmp_path, rows, lines, dropped):
    out = tmp_path / "ragged.csv"
    rc, events = run_harness([node({"fileName": str(out)}), {"cmd": "signal", "name": "RECORD_START"},
                              data(rows, [[10.0, 20.0]]), {"cmd": "signal", "name": "RECORD_STOP"}])
    assert rc == 0
    # Never an empty field: every line holds a value of every channel.
    assert out.read_text().splitlines() == lines
    reports = logs(events, "Samples dropped: the channels of a block differ in length")
    assert [r["levelName"] for r in reports] == ["WARNING", "ERROR"]  # at once, and the total at the stop
    assert reports[0]["context"]["error"].startswith(
        f"{dropped} values dropped in all ({dropped} since the last report) writing {out}")
    assert reports[1]["context"]["error"].startswith(f"{dropped} values dropped in all (0 since the last report)")


def test_signal_states_and_the_default_file(tmp_path):
    out = tmp_path / "deep" / "er" / "x.csv"
    rc, events = run_harness([
        node({"fileName": str(out)}),
        {"cmd": "signal", "name": "RECORD_STOP"},
        {"cmd": "signal", "name": "RECORD_START"}, {"cmd": "signal", "name": "RECORD_START"},
        data([[1.0]], [[1.0]]), {"cmd": "stop"}, data([[2.0]], [[2.0]]),
        {"cmd": "signal", "name": "RECORD_STOP"},
        {"cmd": "signal", "name": "RECORD_START"}, data([[3.0]], [[3.0]]),
        {"cmd": "signal", "name": "START"}, {"cmd": "destroy"},
    ])
    assert rc == 0
    assert out.read_text() == "3.000000,3.000000\n"  # the second start truncated the file; shutdown closed it
    assert len(logs(events, "No recording in progress, ignoring RECORD_STOP signal")) == 1
    assert len(logs(events, "Recording already in progress, ignoring RECORD_START signal")) == 1
    assert logs(events, "Unknown signal received")[0]["context"] == {"signal": "START"}
    assert logs(events, "Closed file stream during shutdown")

    rc, events = run_harness([node({"fileName": 42}), {"cmd": "signal", "name": "RECORD_START"},
                              data([[5.0]], [[6.0]]), {"cmd": "signal", "name": "RECORD_STOP"}], cwd=tmp_path)
    assert (tmp_path / "recording.csv").read_text() == "5.000000,6.000000\n"


def test_a_file_that_cannot_be_opened_is_reported_with_its_path(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    cases = [(tmp_path, "Failed to open file for writing"),  # a directory
             (blocker / "sub" / "x.csv", "Failed to create directories")]
    for path, message in cases:
        rc, events = run_harness([node({"fileName": str(path)}), {"cmd": "signal", "name": "RECORD_START"},
                                  data([[1.0]], [[1.0]]), {"cmd": "signal", "name": "RECORD_STOP"}])
        assert rc == 0
        [error] = logs(events, message)
        assert error["levelName"] == "ERROR" and error["context"]["fileName"] == str(path)
        assert logs(events, "No recording in progress, ignoring RECORD_STOP signal")


def test_waveform_source_recorded_through_executor_daemon(executor, short_dir, wait_for):
    out = short_dir / "wave.csv"
    pid = "c" + uuid.uuid4().hex[:10]
    config = {"nodes": [
        {"id": "wave", "module_path": str(binary("libwaveformsource.so")), "config": {"sampleRate": 1000}},
        {"id": "sink", "module_path": str(binary("libcsvsink.so")), "config": {"fileName": str(out)}},
    ], "pipes": [{"source": "wave", "destination": "sink"}]}
    created = executor("create", {"pipelineId": pid, "config": config})
    try:
        assert created["success"] is True, created
        # Signals reach started nodes only. The waveform source records on the same signal: its
        # files go to the test's folder.
        assert executor("start", {"pipelineId": pid})["success"] is True
        started = executor("signal", {"pipelineId": pid, "signal": "RECORD_START",
                                      "args": {"folderName": str(short_dir / "wave")}})
        assert started["success"] is True, started
        wait_for(lambda: out.exists() and out.stat().st_size > 0, timeout=30, what="a written block")
        assert executor("signal", {"pipelineId": pid, "signal": "RECORD_STOP"})["success"] is True
        assert executor("stop", {"pipelineId": pid})["success"] is True
    finally:
        assert executor("destroy", {"pipelineId": pid})["success"] is True
    wait_for(lambda: not os.path.exists(f"/tmp/wek-pipeline-{pid}-control.sock"), what="runner exit")
    table = np.loadtxt(out, delimiter=",")
    assert table.shape[1] == 25 and table.shape[0] >= 30  # 24 channels and the timestamp
    assert np.all(np.abs(table[:, :24]) <= 1.5) and np.all(np.diff(table[:, 24]) > 0)


def test_packets_it_cannot_write_are_counted_in_a_warning_at_most_once_a_second(tmp_path):
    out = tmp_path / "rec.csv"
    matrix = {"cmd": "data", "packet": {"type": 6, "value": [[1.0, 2.0]]}}
    no_stamps = {"cmd": "data", "packet": {"type": 13, "value": {"values": [[1.0]]}}}
    rc, events = run_harness([
        node({"fileName": str(out)}), {"cmd": "start"}, {"cmd": "signal", "name": "RECORD_START"},
        matrix, no_stamps, matrix, data([[1.0]], [[5.0]]), matrix, {"cmd": "stop"},
    ])
    assert rc == 0
    warned = logs(events, 'Packets dropped: not a SampleBlock with "values" and "timestamps"')
    # The first at once, then at most one a second, and what is left at stop: none is lost.
    assert {w["levelName"] for w in warned} == {"WARNING"}
    assert warned[0]["context"] == {"dropped": 1, "droppedSinceLastReport": 1}
    assert warned[-1]["context"]["dropped"] == 4
    assert sum(w["context"]["droppedSinceLastReport"] for w in warned) == 4
    for before, after in zip(warned[:-2], warned[1:-1]):
        assert after["timestamp"] - before["timestamp"] >= 999
    assert out.read_text() == "1.000000,5.000000\n"  # the one block it could write

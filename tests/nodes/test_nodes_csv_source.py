"""The CSV source: timestamps in microseconds set the rows per interval; it loads once and never rewinds."""
import numpy as np
import pytest

from wek_testing import binary, run_harness, write_lines as write_csv
from wek_testing import harness_blocks as blocks, harness_contexts as context, harness_messages as messages


def source(config):
    return {"cmd": "create", "module": str(binary("libcsvsource.so")), "config": config}


def until_streamed(config, *extra):
    rc, events = run_harness([source(config), {"cmd": "start"},
                              {"cmd": "waitLog", "message": "CSV interval loop finished", "timeoutMs": 20000},
                              *extra, {"cmd": "stop"}])
    assert rc == 0 and all(e["ok"] for e in events if e["event"] == "wait")
    return events


@pytest.mark.parametrize("stamps, interval, step, per_interval", [
    ([i * 4000 for i in range(10)], None, 4000.0, 12.5),        # kept exact (not rounded), default 50 ms
    ([i * 4 for i in range(10)], None, 4.0, 12500),             # milliseconds taken as microseconds
    ([0] * 10, None, 0.0, 12.5),                                 # never increasing: 4000 us assumed
    ([0], None, 0.0, 12.5),                                      # fewer than 2 rows
    ([0, 1000, 2000, 500, 1500, 2500], 10, 1000.0, 10),          # the backwards jump is left out
])
def test_rows_per_interval_follow_the_timestamps(tmp_path, stamps, interval, step, per_interval):
    path = write_csv(tmp_path / "s.csv", [f"{i},{t}" for i, t in enumerate(stamps)])
    config = {"fileName": str(path)} | ({"streamIntervalInMs": interval} if interval else {})
    rc, events = run_harness([source(config), {"cmd": "start"}, {"cmd": "stop"}])
    assert rc == 0
    setup = context(events, "Setup complete")[0]
    assert (setup["avgTimestampDiffMicroseconds"], setup["samplesPerInterval"]) == (step, per_interval)
    assert setup["computedStreamIntervalMs"] == (interval or 50)


def test_replay_in_blocks_equal_to_the_file(tmp_path):
    rows = [[c * 1000 + i for c in range(3)] + [i * 40] for i in range(1000)]
    path = write_csv(tmp_path / "d.csv", ["a,b,c,t"] + [",".join(map(str, r)) for r in rows])
    events = until_streamed({"fileName": str(path), "streamIntervalInMs": 1})
    setup = context(events, "Setup complete")[0]
    assert (setup["samples"], setup["channels"], setup["hasHeader"], setup["samplesPerInterval"]) == (1000, 3, True, 25)
    got = blocks(events)
    assert [len(b["values"][0]) for b in got] == [25] * 40
    table = np.loadtxt(path, delimiter=",", skiprows=1)
    np.testing.assert_array_equal(np.hstack([np.array(b["values"]) for b in got]), table[:, :3].T)
    np.testing.assert_array_equal(np.hstack([np.array(b["timestamps"]) for b in got]), np.tile(table[:, 3], (3, 1)))
    assert messages(events).index("All samples streamed, stopping") < messages(events).index("CSV interval loop finished")


def test_a_fraction_of_a_line_per_interval_is_carried_so_the_file_keeps_its_rate(tmp_path):
    # 250 Hz at 10 ms: 2.5 lines a block go out as 2, 3, 2, 3, ..., 250 lines a second.
    sizes = [2, 3] * 10
    count = sum(sizes)
    path = write_csv(tmp_path / "f.csv", [f"{i},{i * 4000}" for i in range(count)])
    events = until_streamed({"fileName": str(path), "streamIntervalInMs": 10})
    got = blocks(events)
    assert [len(b["values"][0]) for b in got] == sizes
    assert [v for b in got for v in b["values"][0]] == list(range(count))


def test_rows_of_another_width_are_skipped_never_ragged(tmp_path):
    lines = ["1,2,3,100", "4,200", "7", "8,9,10,300", "11,12,400"]
    path = write_csv(tmp_path / "r.csv", lines)
    events = until_streamed({"fileName": str(path), "streamIntervalInMs": 1})  # 10 rows per interval
    [block] = blocks(events)
    # Every row whole: a short line is skipped, its fields never taken for another column.
    assert block["values"] == [[1, 8], [2, 9], [3, 10]]
    assert block["timestamps"] == [[100, 300]] * 3
    assert context(events, "CSV row skipped")[0] == {"fileName": str(path), "line": 2, "skippedRows": 1,
                                                     "sinceLastReport": 1,
                                                     "reason": "2 fields where the rows have 4"}
    assert context(events, "All samples streamed, stopping") == [{"samples": 2, "skippedRows": 3}]


def test_stop_and_start_continue_and_never_rewind(tmp_path):
    path = write_csv(tmp_path / "c.csv", [f"{i},{i * 1000}" for i in range(6)])  # one row per 1 ms
    cfg = {"fileName": str(path), "streamIntervalInMs": 1}
    rc, events = run_harness([
        source(cfg), {"cmd": "start"}, {"cmd": "wait", "packets": 2, "timeoutMs": 10000}, {"cmd": "stop"},
        # The second loop has ended on its own (the first one may have reached the end before the stop).
        {"cmd": "start"}, {"cmd": "waitLog", "message": "CSV interval loop finished", "count": 2, "timeoutMs": 10000},
        {"cmd": "start"},                      # after the end, without a stop: joined, a new loop
        {"cmd": "stop"}])
    assert rc == 0 and [e for e in events if e["event"] == "error"] == []
    assert all(e["ok"] for e in events if e["event"] == "wait")
    got = [v for b in blocks(events) for v in b["values"][0]]
    assert got == list(range(6))  # every row once, in order
    assert len(context(events, "Setup complete")) == 1
    assert "All samples streamed, stopping" in messages(events)
    assert messages(events).count("CSV interval loop started") == 3
    assert "onStart called but already running" not in messages(events)


def test_second_start_while_streaming_only_warns(tmp_path):
    path = write_csv(tmp_path / "c.csv", [f"{i},{i * 5000}" for i in range(100)])  # one row per 5 ms
    rc, events = run_harness([source({"fileName": str(path), "streamIntervalInMs": 5}), {"cmd": "start"},
                              {"cmd": "start"}, {"cmd": "wait", "packets": 3, "timeoutMs": 10000}, {"cmd": "stop"}])
    assert rc == 0 and all(e["ok"] for e in events if e["event"] == "wait")
    assert messages(events).count("onStart called but already running") == 1
    assert messages(events).count("CSV interval loop started") == 1


def test_missing_file_then_a_retry(tmp_path):
    path = tmp_path / "late.csv"
    rc, events = run_harness([
        source({"fileName": str(path), "streamIntervalInMs": 1}), {"cmd": "start"},
        {"cmd": "waitLog", "message": "All samples streamed, stopping", "timeoutMs": 10000}, {"cmd": "stop"}])
    assert rc == 0
    logs = messages(events)
    assert logs.index("Attempting to open file") < logs.index("Failed to open file") < logs.index(
        "All samples streamed, stopping")
    (failed,) = [e for e in events if e["event"] == "log" and e["message"] == "Failed to open file"]
    assert failed["context"]["error"] == f"No such file or directory: {path}"
    assert blocks(events) == []
    write_csv(path, ["5,0"])
    events = until_streamed({"fileName": str(path), "streamIntervalInMs": 1})
    assert [b["values"] for b in blocks(events)] == [[[5]]]


@pytest.mark.parametrize("config, warning", [
    ({"fileName": 3}, True), ({"streamIntervalInMs": "x"}, True), ({}, False), ({"fileName": ""}, False)])
def test_unusable_settings(tmp_path, config, warning):
    rc, events = run_harness([source(config), {"cmd": "start"},
                              {"cmd": "waitLog", "message": "CSV interval loop finished", "timeoutMs": 10000},
                              {"cmd": "stop"}])
    assert rc == 0
    assert bool(context(events, "Exception reading config")) == warning
    assert "fileName is empty in config" in messages(events)
    assert context(events, "CSV interval loop started")[0]["streamIntervalInMs"] == 50

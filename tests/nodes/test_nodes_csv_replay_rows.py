"""Both CSV replay sources keep every good row of a file, skip and count the others (never a row of
zeros, never a ragged block), and refuse at the start a file without a single row."""
import pytest

from wek_testing import binary, run_harness
from wek_testing import harness_blocks as blocks, harness_contexts as context, harness_messages as messages

ROWS = [[i + 0.5, -i, i * 4000] for i in range(40)]
TEXT = [f"{a},{b},{t}" for a, b, t in ROWS]

SOURCES = {
    # source: (plug-in, configuration, the record that ends the replay)
    "recording source": ("librecordingsource.so", {"samplesPerBatch": 16, "streamIntervalInMs": 1}, "CSV EOF reached"),
    "csv source": ("libcsvsource.so", {"streamIntervalInMs": 20}, "All samples streamed, stopping"),  # 5 rows a block
}


def lines(items, end="\n"):
    return end.join(items).encode() + end.encode()


# name: (file bytes, rows skipped)
FILES = {
    "byte-order mark before a header": (b"\xef\xbb\xbfc0,c1,t\n" + lines(TEXT), 0),
    "byte-order mark before data": (b"\xef\xbb\xbf" + lines(TEXT), 0),
    "spaces around fields": (lines([" " + t.replace(",", " ,\t") + " " for t in TEXT]), 0),
    "CR-only line ends": (lines(TEXT, "\r"), 0),
    "CRLF line ends, no final one": (lines(TEXT, "\r\n")[:-2], 0),
    "a trailing comma": (lines([t + "," for t in TEXT]), 0),
    "a text line mid-file": (lines(TEXT[:20] + ["recording paused, disk full"] + TEXT[20:]), 1),
    "a truncated last line": (lines(TEXT) + b"40.5,-4", 1),
    "rows of the wrong width": (lines(TEXT[:10] + ["1,2,3,4"] + TEXT[10:30] + ["5,6"] + TEXT[30:]), 2),
    "an empty field": (lines(TEXT[:5] + ["1,,8000"] + TEXT[5:]), 1),
    "a field that is not a number": (lines(TEXT[:5] + ["1,2x,8000", "0x,1,2"] + TEXT[5:]), 2),
}


def replay(source, path, until_end=True):
    plugin, config, end = SOURCES[source]
    wait = [{"cmd": "waitLog", "message": end, "timeoutMs": 20000}] if until_end else []
    rc, events = run_harness([
        {"cmd": "create", "module": str(binary(plugin)), "config": dict(config, fileName=str(path))},
        {"cmd": "start"}, *wait, {"cmd": "stop"}])
    assert rc == 0
    return events


@pytest.mark.parametrize("name", sorted(FILES))
@pytest.mark.parametrize("source", sorted(SOURCES))
def test_every_good_row_is_replayed_and_the_bad_ones_counted(tmp_path, source, name):
    data, skipped = FILES[name]
    path = tmp_path / "r.csv"
    path.write_bytes(data)
    events = replay(source, path)
    assert all(e["ok"] for e in events if e["event"] == "wait")
    got = blocks(events)
    assert all(len(b["values"]) == 2 and all(len(r) == len(b["values"][0]) for r in b["values"] + b["timestamps"])
               for b in got), "every block whole"
    values = [[b["values"][0][k], b["values"][1][k], b["timestamps"][0][k]] for b in got
              for k in range(len(b["values"][0]))]
    assert values == ROWS
    assert [e for e in events if e["event"] == "log" and e["level"] == 3] == []
    warned = context(events, "CSV row skipped")
    assert sum(w["sinceLastReport"] for w in warned) == skipped
    assert (warned[-1]["skippedRows"] if warned else 0) == skipped
    end = context(events, SOURCES[source][2])[0]
    assert end["skippedRows"] == skipped and end[{"csv source": "samples"}.get(source, "rows")] == 40


# name: (file bytes, the reason given)
UNREADABLE = {
    "empty": (b"", "no line but empty ones"),
    "only empty lines": (b"\n\r\n\n", "no line but empty ones"),
    "only a header": (b"c0,c1,t\n", "no line but a header"),
    "a single column": (lines(["1", "2", "3"]), "line 3: a row needs at least one channel and the timestamp"),
    "text only": (lines(["name,value", "a,b", "c,d"]), "line 3: field 1 is not a number"),
}


@pytest.mark.parametrize("name", sorted(UNREADABLE))
@pytest.mark.parametrize("source", sorted(SOURCES))
def test_a_file_without_a_row_fails_the_start(tmp_path, source, name):
    data, reason = UNREADABLE[name]
    path = tmp_path / "r.csv"
    path.write_bytes(data)
    events = replay(source, path, until_end=False)
    errors = [e for e in events if e["event"] == "log" and e["level"] == 3]
    assert errors[0]["message"] == "CSV file has no readable row"
    assert errors[0]["context"]["error"] == reason and errors[0]["context"]["fileName"] == str(path)
    if source == "recording source":
        assert [e["message"] for e in errors[1:]] == ["Failed to initialize RecordingSource"]
        assert "CSV interval loop started" not in messages(events)
    assert blocks(events) == []


def test_skipped_rows_are_warned_of_at_most_once_a_second(tmp_path):
    # 2000 bad lines among 3000 rows: the first at once, the rest in few records that add up.
    text = []
    for i in range(3000):
        text.append(f"{i},{i}")
        if i % 3 != 2:
            text.append(f"bad {i}")
    path = tmp_path / "r.csv"
    path.write_bytes(lines(text))
    rc, events = run_harness([
        {"cmd": "create", "module": str(binary("librecordingsource.so")),
         "config": {"fileName": str(path), "samplesPerBatch": 2, "streamIntervalInMs": 1}},  # over a second
        {"cmd": "start"}, {"cmd": "waitLog", "message": "CSV EOF reached", "timeoutMs": 20000}, {"cmd": "stop"}])
    assert rc == 0
    warned = context(events, "CSV row skipped")
    assert warned[0]["sinceLastReport"] == 1 and warned[0]["line"] == 2
    assert sum(w["sinceLastReport"] for w in warned) == warned[-1]["skippedRows"] == 2000
    # The last record may follow the one before sooner: it reports what is left at the end. The
    # reports are a second apart on the steady clock; a record's stamp is the wall clock's, read a
    # moment later, so two stamps may be a little nearer than the reports were.
    stamps = [e["timestamp"] for e in events if e["event"] == "log" and e["message"] == "CSV row skipped"]
    assert len(stamps) >= 2 and all(b - a >= 900 for a, b in zip(stamps[:-2], stamps[1:-1]))
    assert sum(len(b["values"][0]) for b in blocks(events)) == 3000

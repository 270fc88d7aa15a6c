"""CSV recordings read back with Python's csv module and numpy."""
import csv
import json

import numpy as np
import pytest

from recording_writer_job import run_writer


@pytest.fixture
def tool(wek_binary):
    return wek_binary("recording_writer_tool")


def csv_job(tmp_path, blocks, metadata="{}", header=None):
    job = {"format": "csv", "directory": str(tmp_path / "records"), "subdirectory": "csv",
           "base_name": "recording", "metadata": metadata, "blocks": blocks}
    if header is not None:
        job["header"] = header
    return job


def g6(v):
    return "%.6g" % v


def test_rows_match_independent_formatting(tool, tmp_path):
    rng = np.random.default_rng(3)
    names = ["Fp1", "Fp2", "Cz", "O1"]
    blocks, expect = [], []
    t0 = 1.7e9
    for b, n in enumerate([5, 1, 64, 17]):
        scale = 10.0 ** rng.integers(-7, 9, size=(len(names), n))
        values = (rng.standard_normal((len(names), n)) * scale).tolist()
        times = (t0 + np.arange(n) / 250.0 + b).tolist()
        blocks.append({"channels": values, "timestamps": [times, [0.0] * n]})
        expect += [[values[c][i] for c in range(len(names))] + [times[i]] for i in range(n)]
    report = run_writer(tool, tmp_path, csv_job(tmp_path, blocks, header=names))
    assert report["opened"] and report["is_open"]
    path = tmp_path / "records" / "csv" / "recording.csv"
    assert report["data_path"] == str(path)

    raw = path.read_bytes()
    assert b"\r" not in raw and raw.endswith(b"\n") and not raw.startswith(b"\xef\xbb\xbf")
    with path.open(newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == names + ["timestamp"]
    # Values at six significant digits; timestamps exact (at six digits these would all read 1.7e+09).
    assert [row[:-1] for row in rows[1:]] == [[g6(v) for v in row[:-1]] for row in expect]
    assert [float(row[-1]) for row in rows[1:]] == [row[-1] for row in expect]

    data = np.loadtxt(path, delimiter=",", skiprows=1)
    np.testing.assert_allclose(data, np.array(expect), rtol=5e-6, atol=0)


def test_special_values_and_short_channels(tool, tmp_path):
    blocks = [
        {"channels": [["nan", "-nan", "inf", "-inf", -0.0]], "timestamps": [[1, 2]]},
        {"channels": [[1, 2, 3], [4, 5]], "timestamps": []},
    ]
    run_writer(tool, tmp_path, csv_job(tmp_path, blocks))
    with (tmp_path / "records" / "csv" / "recording.csv").open(newline="") as f:
        rows = list(csv.reader(f))
    assert rows == [
        ["nan", "1"], ["nan", "2"], ["inf", "0"], ["-inf", "0"], ["-0", "0"],
        ["1", "4", "0"], ["2", "5", "0"],  # a short channel ends the lines: never a made-up "nan"
    ]


@pytest.mark.parametrize("metadata", [
    {"z": 1, "a": {"nested": [1, 2, {"y": None, "x": True}], "empty": {}, "list": []},
     "Zeta": "caf\u00e9 \u6f22\u5b57", "\u00e9t\u00e9": [0.5, -3]},
    [],
    "just a string",
])
def test_companion_is_sorted_pretty_json(tool, tmp_path, metadata):
    run_writer(tool, tmp_path, csv_job(tmp_path, [], metadata=json.dumps(metadata)))
    text = (tmp_path / "records" / "csv" / "recording.meta.json").read_text(encoding="utf-8")
    assert text == json.dumps(metadata, indent=2, sort_keys=True, ensure_ascii=False)
    assert json.loads(text) == metadata


@pytest.mark.parametrize("metadata", ["", "{not json", "{\"a\": 1,}", "// comment\n{}"])
def test_companion_keeps_text_that_is_not_json(tool, tmp_path, metadata):
    report = run_writer(tool, tmp_path, csv_job(tmp_path, [{"channels": [[1]], "timestamps": [[2]]}], metadata))
    assert report["opened"]
    assert (tmp_path / "records" / "csv" / "recording.meta.json").read_bytes() == metadata.encode()
    assert (tmp_path / "records" / "csv" / "recording.csv").read_text() == "1,2\n"

"""The driver libtransversalfilter exports as `main`, run through plugin_main."""
import json
import os
import subprocess

import mne
import numpy as np
import pytest

from wek_testing import binary


def run(args, cwd, record_test=None):
    env = {k: v for k, v in os.environ.items() if k != "RECORD_TEST"}
    if record_test is not None:
        env["RECORD_TEST"] = record_test
    plugin = str(binary("libtransversalfilter.so"))
    return subprocess.run([str(binary("plugin_main")), plugin, *map(str, args)], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=60)


def write(path, value):
    path.write_text(value if isinstance(value, str) else json.dumps(value))
    return path


CONFIG = {"num_channels": 2, "filter_configs": [{"is_custom": True, "coeffs": [0.5, 0.5]}]}
ROWS = [[1.0, 3.0, 5.0], [2.0, 4.0, float(2 ** 60)]]


@pytest.mark.parametrize("form", ["bare", "object"])
def test_file_mode_writes_one_document_per_packet(tmp_path, form):
    data = ROWS if form == "bare" else {"values": ROWS, "timestamps": [[0, 1, 2]]}
    out = tmp_path / "out.json"
    proc = run([write(tmp_path / "c.json", CONFIG), write(tmp_path / "i.json", data), out], tmp_path)
    assert (proc.returncode, proc.stdout) == (0, "FIR filter processing completed successfully!\n")
    assert out.read_text() == json.dumps({"values": [[0.5, 2.0, 4.0], [1.0, 3.0, 2.0 ** 59 + 2.0]]}, indent=2) + "\n"


def test_file_mode_without_output_announces_each_packet(tmp_path):
    proc = run([write(tmp_path / "c.json", CONFIG), write(tmp_path / "i.json", ROWS)], tmp_path)
    assert proc.returncode == 0
    assert proc.stdout == "Output received\nFIR filter processing completed successfully!\n"


def test_file_mode_failures(tmp_path):
    config = write(tmp_path / "c.json", CONFIG)
    data = write(tmp_path / "i.json", ROWS)
    usage = run([], tmp_path)
    program = f'{binary("plugin_main")} {binary("libtransversalfilter.so")}'  # what to type
    assert usage.returncode == 1
    assert usage.stdout == (f"Usage: {program} <config_file.json> <input_data.json> [output_file.json]\n"
                            f"Example: {program} config.json input.json output.json\n")
    cases = [
        ([tmp_path / "none.json", data], "Error: Could not open config file: " + str(tmp_path / "none.json")),
        ([config, tmp_path / "none.json"], "Error: Could not open input file: " + str(tmp_path / "none.json")),
        ([config, data, tmp_path / "no" / "o.json"], "Error: Could not open output file: " + str(tmp_path / "no" / "o.json")),
        ([config, write(tmp_path / "k.json", {"rows": ROWS})], "Error: Invalid input data format"),
        ([config, write(tmp_path / "s.json", {"values": "x"})], "Error: [json.exception.type_error.302]"),
        ([write(tmp_path / "e.json", ""), data], "Error: [json.exception.parse_error.101]"),
    ]
    for args, text in cases:
        proc = run(args, tmp_path)
        assert proc.returncode == 1 and proc.stderr.startswith(text), (args, proc.stderr)
        assert "completed successfully" not in proc.stdout


def test_record_test_writes_the_recording_it_checks(tmp_path):
    edf = run(["ignored", "arguments"], tmp_path, record_test="edf")
    assert (edf.returncode, edf.stdout) == (0, 'FIR record test ok: "out_records/edf/fir_test_edf.edf"\n')
    raw = mne.io.read_raw_edf(tmp_path / "out_records/edf/fir_test_edf.edf", preload=True, verbose="error")
    assert raw.ch_names == ["CH1", "CH2"] and raw.n_times == 500
    header = (tmp_path / "out_records/edf/fir_test_edf.edf").read_bytes()[:256].decode("ascii")
    assert "Test" in header[8:88] and "Tester" in header[88:168]  # patient and recording fields
    assert [a["description"] for a in raw.annotations] == ["Start"]
    csv = run([], tmp_path, record_test="csv")
    assert (csv.returncode, csv.stdout) == (0, 'FIR record test ok: "out_records/csv/fir_test_csv.csv"\n')
    table = np.loadtxt(tmp_path / "out_records/csv/fir_test_csv.csv", delimiter=",", skiprows=1)
    assert table.shape == (500, 3)
    np.testing.assert_allclose(table[:, 2], np.arange(500) * 4.0, atol=1e-6)
    # The edf and csv files hold the same filtered samples (within the EDF resolution).
    np.testing.assert_allclose(raw.get_data().T * 1e6, table[:, :2], atol=200 / 65535 + 1e-5)


@pytest.mark.parametrize("word", ["", "EDF"])
def test_record_test_with_a_format_the_node_refuses_fails_even_with_an_old_file(tmp_path, word):
    stale = tmp_path / "out_records" / "csv" / "fir_test_csv.csv"
    stale.parent.mkdir(parents=True)
    stale.write_text("from an earlier run\n")
    proc = run([], tmp_path, record_test=word)
    assert proc.returncode == 1
    assert proc.stderr == 'FIR record test failed: "out_records/csv/fir_test_csv.csv"\n'
    assert not stale.exists()

"""The offline runner librecursivefilter exports as main, run through plugin_main: file mode (usage,
errors, output documents) and the record test (CSV and EDF, a stale file never passes)."""
import json
import os
import subprocess

import mne
import numpy as np
from scipy import signal

from wek_testing import binary

CONFIG = {"num_channels": 2, "sampling_rate": 250.0,
          "filter_configs": [{"approximation": "butterworth", "type": "lowpass", "order": 3, "cutoff": 40.0}]}
ROWS = [[1.0, 0.0, 0.0, 0.5, 2.0], [0.0, 1.0, 0.0, -1.0, 0.25]]


def run(cwd, *args, record=None):
    env = {k: v for k, v in os.environ.items() if k != "RECORD_TEST"}
    if record is not None:
        env["RECORD_TEST"] = record
    return subprocess.run([str(binary("plugin_main")), str(binary("librecursivefilter.so")), *map(str, args)],
                          cwd=cwd, env=env, capture_output=True, text=True, timeout=60)


def write(path, value):
    path.write_text(value if isinstance(value, str) else json.dumps(value))
    return path


def test_usage_and_the_files_it_cannot_open(tmp_path):
    # The usage line names what to type: plugin_main with the plug-in, not the .so as a program.
    plugin = f'{binary("plugin_main")} {binary("librecursivefilter.so")}'
    done = run(tmp_path, "only-one.json")
    assert done.returncode == 1
    assert done.stdout.splitlines() == [
        f"Usage: {plugin} <config_file.json> <input_data.json> [output_file.json]",
        f"Example: {plugin} config.json input.json output.json"]
    config = write(tmp_path / "c.json", CONFIG)
    data = write(tmp_path / "d.json", ROWS)
    cases = [
        ((tmp_path / "none.json", data), "Error: Could not open config file: " + str(tmp_path / "none.json")),
        ((config, tmp_path / "none.json"), "Error: Could not open input file: " + str(tmp_path / "none.json")),
        ((config, data, tmp_path / "no" / "out.json"),
         "Error: Could not open output file: " + str(tmp_path / "no" / "out.json")),
        ((config, write(tmp_path / "s.json", '"text"')), "Error: Invalid input data format"),
        ((config, write(tmp_path / "o.json", {"rows": ROWS})), "Error: Invalid input data format"),
    ]
    for args, text in cases:
        done = run(tmp_path, *args)
        assert (done.returncode, done.stderr.strip()) == (1, text), args
    done = run(tmp_path, config, write(tmp_path / "v.json", {"values": "rows"}))
    assert done.returncode == 1 and done.stderr.startswith("Error: [json.exception.type_error")
    done = run(tmp_path, write(tmp_path / "empty.json", ""), data)
    assert done.returncode == 1 and done.stderr.startswith("Error: [json.exception.parse_error")


def test_one_block_is_filtered_and_written_as_one_document(tmp_path):
    config = write(tmp_path / "c.json", CONFIG)
    bare = write(tmp_path / "bare.json", ROWS)
    wrapped = write(tmp_path / "wrapped.json", {"values": ROWS, "timestamps": [[1, 2, 3, 4, 5]]})
    outputs = []
    for data in (bare, wrapped):
        out = tmp_path / f"{data.stem}.out.json"
        done = run(tmp_path, config, data, out)
        assert done.returncode == 0 and done.stdout == "IIR filter processing completed successfully!\n"
        outputs.append(out.read_text())
    assert outputs[0] == outputs[1]
    doc = json.loads(outputs[0])
    assert list(doc) == ["values"]
    want = signal.sosfilt(signal.butter(3, 40.0 / 125.0, output="sos"), np.array(ROWS), axis=1)
    assert np.max(np.abs(np.array(doc["values"]) - want)) < 1e-12
    assert outputs[0] == json.dumps(doc, indent=2) + "\n"

    done = run(tmp_path, config, bare)
    assert done.stdout == "Output received\nIIR filter processing completed successfully!\n"
    # A block the bank refuses (three rows for two channels) emits nothing, and the run fails.
    out = tmp_path / "refused.json"
    done = run(tmp_path, config, write(tmp_path / "three.json", ROWS + [[1, 2, 3, 4, 5]]), out)
    assert done.returncode == 1 and out.read_text() == ""
    assert done.stdout == "" and "Error: Filter bank could not filter the block, dropping it\n" in done.stderr


def test_an_odd_high_pass_run_offline_equals_sosfilt_sign_included(tmp_path):
    config = write(tmp_path / "c.json", {"num_channels": 2, "sampling_rate": 250.0, "filter_configs": [
        {"approximation": "chebyshev1", "type": "highpass", "order": 3, "cutoff": 5.0, "ripple": 0.5}]})
    rows = np.random.default_rng(5).standard_normal((2, 120)) + 2.0
    out = tmp_path / "out.json"
    done = run(tmp_path, config, write(tmp_path / "d.json", rows.tolist()), out)
    assert done.returncode == 0, done.stderr
    want = signal.sosfilt(signal.cheby1(3, 0.5, 5.0 / 125.0, "highpass", output="sos"), rows, axis=1)
    assert np.max(np.abs(np.array(json.loads(out.read_text())["values"]) - want)) < 1e-12


def test_record_test_writes_the_file_it_checks(tmp_path):
    done = run(tmp_path, "ignored", record="csv")
    assert done.returncode == 0
    assert done.stdout == 'IIR record test ok: "out_records/csv/iir_test_csv.csv"\n'
    lines = (tmp_path / "out_records" / "csv" / "iir_test_csv.csv").read_text().splitlines()
    assert lines[0] == "c1,c2,timestamp" and len(lines) == 501
    meta = json.loads((tmp_path / "out_records" / "csv" / "iir_test_csv.meta.json").read_text())
    assert meta["signals"][1]["label"] == "CH2" and meta["annotations"][0]["description"] == "Start"

    done = run(tmp_path, record="edf")
    assert done.stdout == 'IIR record test ok: "out_records/edf/iir_test_edf.edf"\n'
    raw = mne.io.read_raw_edf(tmp_path / "out_records" / "edf" / "iir_test_edf.edf", preload=True, verbose="error")
    assert raw.ch_names == ["CH1", "CH2"] and raw.get_data().shape == (2, 500)


def test_a_stale_recording_never_passes_the_record_test(tmp_path):
    stale = tmp_path / "out_records" / "csv" / "iir_test_csv.csv"
    stale.parent.mkdir(parents=True)
    stale.write_text("left by an earlier run\n")
    for word in ("", "CSV", "wav"):  # formats the node does not record
        done = run(tmp_path, record=word)
        assert done.returncode == 1
        assert done.stderr == 'IIR record test failed: "out_records/csv/iir_test_csv.csv"\n'
        assert not stale.exists()
        stale.write_text("again\n")

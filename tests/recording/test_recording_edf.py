"""EDF+ recordings read back with MNE's EDF reader."""
import json

import mne
import numpy as np
import pytest

from recording_writer_job import run_writer


@pytest.fixture
def tool(wek_binary):
    return wek_binary("recording_writer_tool")


def edf_job(tmp_path, metadata, blocks):
    return {"format": "edf", "directory": str(tmp_path / "records"), "subdirectory": "edf",
            "base_name": "recording", "metadata": json.dumps(metadata), "blocks": blocks}


def split_blocks(data, sizes):
    """Cuts a (channels, samples) array into blocks of the given lengths."""
    blocks, start = [], 0
    for n in sizes:
        blocks.append({"channels": data[:, start:start + n].tolist(), "timestamps": [[0.0] * n]})
        start += n
    return blocks


def read(path):
    return mne.io.read_raw_edf(path, preload=True, verbose="error")


def test_signals_rates_and_data(tool, tmp_path):
    rate, seconds = 256, 4
    signals = [
        {"label": "Fp1", "sample_rate": rate},
        {"label": "Fp2", "sample_rate": rate, "physical_min": -1000, "physical_max": 1000,
         "digital_min": -2048, "digital_max": 2047},
        {"sample_rate": rate},
    ]
    rng = np.random.default_rng(11)
    n = rate * seconds + 100  # the last 100 samples do not fill a record
    data = rng.uniform(-99, 99, size=(3, n))
    data[1] *= 10
    sizes = [100, 37, 1, 500, 3, n - 641]
    report = run_writer(tool, tmp_path, edf_job(tmp_path, {"signals": signals}, split_blocks(data, sizes)))
    assert report["opened"]

    raw = read(report["data_path"])
    assert raw.ch_names == ["Fp1", "Fp2", "ch3"]
    assert raw.info["sfreq"] == rate
    # The last 100 samples go into a fifth record, completed with each signal's last sample.
    assert raw.n_times == rate * (seconds + 1)
    got = raw.get_data(units="uV")
    steps = np.array([200 / 65535, 2000 / 4095, 200 / 65535])
    err = np.abs(got[:, :n] - data)
    assert (err <= steps[:, None] * 1.0001).all(), err.max(axis=1)
    assert (np.abs(got[:, n:] - data[:, -1:]) <= steps[:, None] * 1.0001).all()


@pytest.mark.parametrize("samples", [0, 1, 120, 249, 250, 300, 499, 500, 501])
def test_every_sample_is_kept_and_the_end_marked_in_a_file_mne_opens(tool, tmp_path, samples):
    rate = 250
    data = np.linspace(-50, 50, max(samples, 1))[None, :samples]
    blocks = split_blocks(data, [min(samples, 37), max(samples - 37, 0)]) if samples else []
    report = run_writer(tool, tmp_path, edf_job(tmp_path, {"signals": [{"label": "C3"}]}, blocks))
    assert report["opened"]
    raw = read(report["data_path"])
    records = max(1, -(-samples // rate))
    assert raw.n_times == records * rate
    got = raw.get_data(units="uV")[0]
    np.testing.assert_allclose(got[:samples], data[0], atol=200 / 65535)
    ends = [(a["onset"], a["duration"]) for a in raw.annotations if a["description"] == "Recording ends; padding follows"]
    if samples % rate == 0 and samples:
        assert ends == []  # the samples end with a whole record
    else:
        # A reader trims at the mark's onset and gets exactly the samples written.
        assert ends == [(pytest.approx(samples / rate), pytest.approx(records - samples / rate))]
        if samples:
            assert raw.copy().crop(tmax=ends[0][0], include_tmax=False).n_times == samples


def test_clipping_to_the_physical_range(tool, tmp_path):
    values = np.array([[-500.0, -100.0, 0.0, 100.0, 500.0] * 2])
    meta = {"signals": [{"label": "A", "sample_rate": 10}]}
    report = run_writer(tool, tmp_path, edf_job(tmp_path, meta, split_blocks(values, [10])))
    got = read(report["data_path"]).get_data(units="uV")[0]
    np.testing.assert_allclose(got, np.clip(values[0], -100, 100), atol=200 / 65535)


def test_annotations(tool, tmp_path):
    meta = {
        "signals": [{"label": "EEG", "sample_rate": 100}],
        "annotations": [
            {"onset": 1.5, "duration": 0.25, "description": "start"},
            {"onset": "late", "description": "skipped"},
            {"onset": 2.75, "description": "caf\u00e9"},
            {"onset": 0.1234, "duration": 1, "description": "blink"},
        ],
    }
    blocks = split_blocks(np.zeros((1, 500)), [250, 250])
    report = run_writer(tool, tmp_path, edf_job(tmp_path, meta, blocks))
    ann = read(report["data_path"]).annotations
    got = sorted(zip(ann.onset, ann.duration, ann.description))
    assert [d for _, _, d in got] == ["blink", "start", "caf\u00e9"]
    np.testing.assert_allclose([o for o, _, _ in got], [0.1234, 1.5, 2.75], atol=1e-9)
    np.testing.assert_allclose([d for _, d, _ in got], [1.0, 0.25, 0.0], atol=1e-9)


@pytest.mark.parametrize("signals", [
    [{"sample_rate": 0}],
    [{"label": 3}],
    [{"physical_min": 1, "physical_max": 1}],
    [{"digital_max": 70000}],
    "not an array",
    [],
])
def test_unusable_signals_leave_no_file(tool, tmp_path, signals):
    blocks = split_blocks(np.zeros((1, 300)), [300])
    report = run_writer(tool, tmp_path, edf_job(tmp_path, {"signals": signals}, blocks))
    assert not report["opened"] and not report["is_open"]
    assert report["data_path"] == str(tmp_path / "records" / "edf" / "recording.edf")
    assert not (tmp_path / "records" / "edf" / "recording.edf").exists()


def logged_job(tmp_path, metadata, blocks):
    return dict(edf_job(tmp_path, metadata, blocks), log=True)


def header_fields(path):
    head = path.read_bytes()[:256]
    return head[8:88].decode("ascii"), head[88:168].decode("ascii")


@pytest.mark.parametrize("meta, problem", [
    ({"file": {"recording": {"technician": "t" * 41}}},
     '"file.recording.technician" holds 41 characters, EDF holds 40'),
    ({"file": {"patient": {"name": "n" * 73}}}, '"file.patient.name" holds 73 characters, EDF holds 72'),
    ({"file": {"patient": {"name": "Zo\u00eb"}}}, '"file.patient.name" is not printable ASCII, which EDF headers are'),
    ({"signals": [{"label": "L" * 17}]}, 'signal 0 has a "label" that holds 17 characters, EDF holds 16'),
    ({"signals": [{}, {"dimension": "microvolt"}]}, 'signal 1 has a "dimension" that holds 9 characters, EDF holds 8'),
    ({"signals": [{"dimension": "\u00b5V"}]}, 'signal 0 has a "dimension" that is not printable ASCII, which EDF headers are'),
    ({"signals": [{"label": "Fp1\tx"}]}, 'signal 0 has a "label" that is not printable ASCII, which EDF headers are'),
])
def test_header_text_the_format_cannot_hold_is_refused_naming_the_field(tool, tmp_path, meta, problem):
    meta = {"signals": [{"label": "A"}], **meta}
    report = run_writer(tool, tmp_path, logged_job(tmp_path, meta, split_blocks(np.zeros((len(meta["signals"]), 250)),
                                                                                 [250])))
    assert not report["opened"] and not (tmp_path / "records" / "edf" / "recording.edf").exists()
    assert [e["message"] for e in report["log"]] == [
        f"EDFFileWriter - {problem}; {tmp_path}/records/edf/recording.edf not created"]


def test_header_text_at_the_limits_is_written_whole_in_a_file_mne_opens(tool, tmp_path):
    meta = {"signals": [{"label": "L" * 16, "dimension": "D" * 8}],
            "file": {"patient": {"name": "n" * 72}, "recording": {"technician": "t" * 40}}}
    report = run_writer(tool, tmp_path, logged_job(tmp_path, meta, split_blocks(np.zeros((1, 250)), [250])))
    assert report["opened"] and report["log"] == []
    raw = read(report["data_path"])
    assert raw.ch_names == ["L" * 16]
    patient, recording = header_fields(tmp_path / "records" / "edf" / "recording.edf")
    assert patient.split() == ["X", "X", "X", "n" * 72]
    assert recording.split()[3:] == ["t" * 40, "X"]  # the equipment subfield still stands apart


def test_a_misspelt_signal_key_is_warned_of_by_name(tool, tmp_path):
    meta = {"signals": [{"label": "A", "phys_min": -500, "physical_max": 500}]}
    report = run_writer(tool, tmp_path, logged_job(tmp_path, meta, split_blocks(np.zeros((1, 250)), [250])))
    assert report["opened"]
    assert [(e["message"], e["detail"]) for e in report["log"]] == [(
        "EDFFileWriter - unknown signal setting ignored",
        'signals[0] has "phys_min", which is not one of label, dimension, physical_min, physical_max, digital_min, '
        "digital_max, sample_rate")]


def test_values_far_outside_the_range_are_written_as_the_nearest_edge(tool, tmp_path):
    values = [[8388607.0, 1e9, "inf", -1e9, "-inf", -8388608.0, 50.0, "nan"] + [0.0] * 2]
    meta = {"signals": [{"label": "A", "sample_rate": 10}]}
    report = run_writer(tool, tmp_path, logged_job(tmp_path, meta, [{"channels": values, "timestamps": [[0.0] * 10]}]))
    got = read(report["data_path"]).get_data(units="uV")[0]
    # NaN has no nearest edge: the value before it stands.
    np.testing.assert_allclose(got, [100, 100, 100, -100, -100, -100, 50, 50, 0, 0], atol=200 / 65535)
    assert [e["level"] for e in report["log"]] == ["warning", "error"]  # said at once and at the close


@pytest.mark.parametrize("samples", [10009, 10029, 12345])
def test_the_end_mark_at_10_khz_keeps_every_sample_in_a_trim(tool, tmp_path, samples):
    data = np.linspace(-50, 50, samples)[None, :]
    meta = {"signals": [{"label": "A", "sample_rate": 10000}]}
    report = run_writer(tool, tmp_path, edf_job(tmp_path, meta, split_blocks(data, [samples])))
    raw = read(report["data_path"])
    [end] = [a["onset"] for a in raw.annotations if a["description"] == "Recording ends; padding follows"]
    assert round(end * 10000) == samples
    assert raw.copy().crop(tmax=end, include_tmax=False).n_times == samples

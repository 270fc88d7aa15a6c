"""The recursive filter node through node_harness: designs against scipy.signal.sosfilt, blocks
continuing one signal, configuration refusals, dropped blocks, and recording read back by numpy and mne."""
import os

import mne
import numpy as np
import pytest
from scipy import signal

from wek_testing import binary, block, run_harness
from wek_testing import harness_blocks as packets, harness_logs as logs

FS = 250.0
RIPPLE = {"butterworth": 1.0, "chebyshev1": 0.5, "chebyshev2": 40.0}


def node(config):
    return {"cmd": "create", "module": str(binary("librecursivefilter.so")), "config": config}


def data(rows, timestamps=None, **extra):
    packet = block(rows, timestamps if timestamps is not None else [[float(i) for i in range(len(rows[0]))]])
    packet["value"].update(extra)
    return {"cmd": "data", "packet": packet}


def scipy_sos(family, ftype, order, cutoff, bandwidth):
    nyq = FS / 2
    wn = cutoff / nyq if ftype in ("lowpass", "highpass") else [(cutoff - bandwidth / 2) / nyq,
                                                               (cutoff + bandwidth / 2) / nyq]
    if family == "butterworth":
        return signal.butter(order, wn, ftype, output="sos")
    if family == "chebyshev1":
        return signal.cheby1(order, RIPPLE[family], wn, ftype, output="sos")
    return signal.cheby2(order, RIPPLE[family], wn, ftype, output="sos")


def run_blocks(config, x, sizes):
    """Feeds x (channels x samples) in blocks of the given sizes; returns the events and the output."""
    commands, at = [node(config), {"cmd": "start"}], 0
    while at < x.shape[1]:
        for size in sizes:
            if at >= x.shape[1]:
                break
            commands.append(data(x[:, at:at + size].tolist()))
            at += size
    rc, events = run_harness(commands + [{"cmd": "stop"}])
    assert rc == 0
    out = [np.array(p["values"]) for p in packets(events)]
    return events, np.concatenate(out, axis=1) if out else np.zeros((x.shape[0], 0))


@pytest.mark.parametrize("family", sorted(RIPPLE))
@pytest.mark.parametrize("ftype", ["lowpass", "highpass", "bandpass", "bandstop"])
def test_designs_equal_sosfilt_and_blocks_continue_one_signal(family, ftype):
    cutoff, bandwidth = (30.0, 10.0) if ftype.startswith("band") else (30.0, -1.0)
    entry = {"approximation": family, "type": ftype, "order": 4, "cutoff": cutoff, "ripple": RIPPLE[family]}
    if bandwidth > 0:
        entry["bandwidth"] = bandwidth
    config = {"num_channels": 3, "sampling_rate": FS, "filter_configs": [entry]}
    x = np.random.default_rng(len(family) * 7 + len(ftype)).standard_normal((3, 600))
    _, blocks = run_blocks(config, x, [1, 100, 37, 250, 212])
    _, whole = run_blocks(config, x, [600])
    assert blocks.tobytes() == whole.tobytes()
    want = signal.sosfilt(scipy_sos(family, ftype, 4, cutoff, bandwidth), x, axis=1)
    assert np.max(np.abs(whole - want)) < 1e-9


@pytest.mark.parametrize("family", sorted(RIPPLE))
@pytest.mark.parametrize("order", [1, 3, 5])
def test_odd_high_pass_equals_sosfilt_sign_included(family, order):
    entry = {"approximation": family, "type": "highpass", "order": order, "cutoff": 5.0, "ripple": RIPPLE[family]}
    x = np.random.default_rng(order).standard_normal((2, 300)) + 3.0  # an offset the high-pass removes
    _, y = run_blocks({"num_channels": 2, "sampling_rate": FS, "filter_configs": [entry]}, x, [47, 253])
    want = signal.sosfilt(scipy_sos(family, "highpass", order, 5.0, -1.0), x, axis=1)
    assert np.max(np.abs(y - want)) < 1e-9


@pytest.mark.parametrize("entry, error", [
    ({"type": "bandpass", "cutoff": 120.0, "bandwidth": 20.0},
     "band edge cutoff + bandwidth/2 = 130 Hz is not strictly between 0 and 125 Hz (half the sampling rate)"),
    ({"type": "bandpass", "cutoff": 5.0, "bandwidth": 20.0},
     "band edge cutoff - bandwidth/2 = -5 Hz is not strictly between 0 and 125 Hz (half the sampling rate)"),
    ({"type": "bandstop", "cutoff": 10.0, "bandwidth": 20.0},
     "band edge cutoff - bandwidth/2 = 0 Hz is not strictly between 0 and 125 Hz (half the sampling rate)"),
    ({"type": "bandstop", "cutoff": 100.0},  # the default width, cutoff x 0.5: the upper edge at Nyquist
     "band edge cutoff + bandwidth/2 = 125 Hz is not strictly between 0 and 125 Hz (half the sampling rate)"),
])
def test_band_edges_outside_zero_to_nyquist_are_refused(entry, error):
    rc, events = run_harness([node({"num_channels": 1, "sampling_rate": FS, "filter_configs": [entry]}),
                              {"cmd": "start"}, data([[1.0, 2.0]])])
    assert rc == 0 and packets(events) == []
    refused = logs(events, "Error setting up filters")[0]["context"]
    assert refused["error"] == error
    assert refused["setting"] == ("filter_configs[0].cutoff and bandwidth: band edges cutoff -/+ bandwidth/2 "
                                  "strictly between 0 and half the sampling rate")
    # Just inside both edges, the same design is built.
    inside = dict(entry, cutoff=62.5, bandwidth=124.0)
    rc, events = run_harness([node({"num_channels": 1, "sampling_rate": FS, "filter_configs": [inside]}),
                              {"cmd": "start"}, data([[1.0, 2.0]])])
    assert rc == 0 and len(packets(events)) == 1 and not logs(events, "Error setting up filters")


@pytest.mark.parametrize("config, error", [
    # Counts are whole, and the sampling rate is bounded.
    ({"filter_configs": [{"order": 4.5}]}, "filter_configs[0].order 4.5 is not a whole number"),
    ({"filter_configs": [{"order": 100}]}, "order 100 is out of range"),
    ({"filter_configs": [{"num_channels": 2.5}]}, "num_channels 2.5 is not a whole number"),
    ({"sampling_rate": 1e30}, "sampling_rate 1e+30 is out of range"),
    # A setting of the wrong JSON type is named, with what it must be.
    ({"sampling_rate": "250"}, "sampling_rate must be a number, but is string"),
    ({"filter_configs": [{"order": "4"}]}, "filter_configs[0].order must be a number, but is string"),
    ({"filter_configs": [{}, {"cutoff": [30]}]}, "filter_configs[1].cutoff must be a number, but is array"),
    ({"filter_configs": [{"approximation": 1}]}, "filter_configs[0].approximation must be a string, but is number"),
    ({"filter_configs": [{"is_custom": 1}]}, "filter_configs[0].is_custom must be true or false, but is number"),
    ({"filter_configs": [{"type": "bandpass", "bandwidth": "10"}]},
     "filter_configs[0].bandwidth must be a number, but is string"),
    ({"filter_configs": [{"approximation": "chebyshev1", "ripple": None}]},
     "filter_configs[0].ripple must be a number, but is null"),
    # One filter's settings without the array around them, or elements that are no objects.
    ({"filter_configs": {"approximation": "butterworth", "order": 2}},
     'filter_configs must be an array of filter objects, but is an object whose member "approximation" is string '
     "(one filter's settings belong inside [ ])"),
    ({"filter_configs": [{"order": 2}, 3]}, "filter_configs[1] must be an object, but is number"),
    ({"filter_configs": "butterworth"}, "filter_configs must be an array of filter objects, but is string"),
    # A design the library cannot build, named by its entry.
    ({"filter_configs": [{}, {"approximation": "chebyshev2", "ripple": 1e30}]},
     "filter_configs[1]: the filter bank refused this design (Pole to add is NaN.)"),
    ({"filter_configs": [{"is_custom": True, "sos_coeffs": [[1, 0, 0, 1, -3, 1]]}]},
     "filter_configs[0]: the filter bank refused this design"),
])
def test_settings_out_of_range_or_of_another_type_are_refused_by_name(config, error):
    rc, events = run_harness([node({"num_channels": 1, "sampling_rate": FS, **config}), {"cmd": "start"},
                              data([[1.0, 2.0]])])
    assert rc == 0 and packets(events) == []
    refused = logs(events, "Error setting up filters")
    assert [e["context"]["error"] for e in refused] == [error] * 2  # at start, and for the block
    assert logs(events, "RecursiveFilter started")[0]["context"]["filter_initialized"] is False


def test_filter_configs_as_an_object_of_filter_objects_are_taken_in_key_order():
    x = np.random.default_rng(5).standard_normal((1, 200))
    entries = {"b": {"type": "highpass", "order": 2, "cutoff": 5.0}, "a": {"type": "lowpass", "order": 3, "cutoff": 40.0}}
    _, y = run_blocks({"num_channels": 1, "sampling_rate": FS, "filter_configs": entries}, x, [200])
    want = signal.sosfilt(scipy_sos("butterworth", "highpass", 2, 5.0, -1.0),
                          signal.sosfilt(scipy_sos("butterworth", "lowpass", 3, 40.0, -1.0), x, axis=1), axis=1)
    assert np.max(np.abs(y - want)) < 1e-9


def test_designs_apply_one_after_the_other_and_custom_sections():
    ellip = signal.ellip(3, 0.5, 50, 0.3, output="sos")
    config = {"num_channels": 2, "sampling_rate": FS, "filter_configs": [
        {"is_custom": True, "sos_coeffs": ellip.tolist()},
        {"approximation": "butterworth", "type": "highpass", "order": 2, "cutoff": 5.0},
    ]}
    x = np.random.default_rng(3).standard_normal((2, 400))
    events, y = run_blocks(config, x, [64, 200, 136])
    want = signal.sosfilt(scipy_sos("butterworth", "highpass", 2, 5.0, -1.0), signal.sosfilt(ellip, x, axis=1), axis=1)
    assert np.max(np.abs(y - want)) < 1e-9
    assert logs(events, "Custom filter with SOS coefficients")[0]["context"] == {"sos_sections": 2}


@pytest.mark.parametrize("coeffs", [
    None, "1,0,0,1,0,0", [[1, 0, 0, 1, 0]], [[1, 0, 0, 1, 0, 0, 0]], [[1, 0, "0", 1, 0, 0]], [[1, 0, 0, 0, 0.5, 0]],
    [1, 0, 0, 1, 0, 0],
])
def test_malformed_sections_are_refused_at_setup(coeffs):
    entry = {"is_custom": True}
    if coeffs is not None:
        entry["sos_coeffs"] = coeffs
    rc, events = run_harness([node({"num_channels": 1, "sampling_rate": FS, "filter_configs": [entry]}),
                              {"cmd": "start"}, data([[1.0, 2.0]])])
    assert rc == 0
    errors = logs(events, "Error setting up filters")
    assert len(errors) == 2  # at start, and again for the block, which then finds no bank
    error = errors[0]
    assert error["context"]["error"].startswith("sos_coeffs must be an array of rows of six numbers")
    assert "invalid_argument" in error["context"]["error_type"]
    assert logs(events, "RecursiveFilter started")[0]["context"]["filter_initialized"] is False
    assert logs(events, "Failed to initialize filter even with auto-detected channels")
    assert packets(events) == []


def test_blocks_the_bank_cannot_filter_are_dropped_not_emitted_as_zeros(tmp_path):
    config = {"num_channels": 2, "sampling_rate": FS, "filter_configs": [{"type": "lowpass", "cutoff": 40.0}]}
    good = [[1.0, 0.5, 0.25], [0.0, 1.0, 0.0]]
    rc, events = run_harness([
        node(config), {"cmd": "start"},
        {"cmd": "signal", "name": "RECORD_START", "args": {"folderName": str(tmp_path), "columns": ["a", "b"]}},
        data(good), data([[1.0, 2.0, 3.0]] * 3), data([[1.0, 2.0, 3.0], [4.0]]), data(good),
        {"cmd": "signal", "name": "RECORD_STOP"}, {"cmd": "stop"},
    ])
    assert rc == 0
    dropped = logs(events, "Filter bank could not filter the block, dropping it")
    # One ERROR a second with the count; the second block within it only marked for the host,
    # and the stop tells what the ERRORs have not.
    assert [e["levelName"] for e in dropped] == ["ERROR", "DEBUG", "WARNING"]
    assert dropped[0]["context"] == {"channels": 3, "samples_per_channel": 3, "failedPackets": 1,
                                     "totalFailedPackets": 1}
    assert dropped[1]["context"] == {"packetFailed": True}
    assert dropped[2]["context"] == {"failedPackets": 1, "totalFailedPackets": 2}
    assert len(packets(events)) == 2
    table = np.loadtxt(tmp_path / "csv" / "recording.csv", delimiter=",", skiprows=1)
    assert table.shape == (6, 3)  # only the two filtered blocks

    # A design the bank cannot build gives no bank: every block is dropped with an ERROR.
    rc, events = run_harness([node({"num_channels": 2, "sampling_rate": FS, "filter_configs": [
        {"type": "bandpass", "cutoff": 40.0, "bandwidth": -2.0}]}), {"cmd": "start"}, data(good), data(good)])
    assert rc == 0 and packets(events) == []
    assert logs(events, "Error setting up filters")[0]["context"]["setting"] == \
        "filter_configs[0].bandwidth: a number of Hz above 0"
    assert [e["levelName"] for e in logs(events, "Failed to initialize filter even with auto-detected channels")] == \
        ["ERROR", "DEBUG", "WARNING"]


def test_configuration_defaults_and_data_detected_channels():
    rc, events = run_harness([node({}), {"cmd": "start"}, data([[1.0, 2.0]] * 8)])
    assert rc == 0
    assert logs(events, "num_channels not specified in config and no data available for auto-detection")
    assert logs(events, "RecursiveFilter started")[0]["context"] == {"isStarted": True, "filter_initialized": False}
    # At start the design is checked with one channel; the block gives the count.
    assert [e["context"] for e in logs(events, "Using auto-detected num_channels from data")] == [
        {"num_channels": 1}, {"num_channels": 8}]
    assert logs(events, "sampling_rate not in config, using default 4000 Hz")
    assert logs(events, "Created default filter: butterworth lowpass, order=4, cutoff=50Hz")[-1]["context"] == {
        "channels": 8}
    [out] = packets(events)
    want = signal.sosfilt(signal.butter(4, 50.0 / 2000.0, output="sos"), np.array([[1.0, 2.0]] * 8), axis=1)
    assert np.max(np.abs(np.array(out["values"]) - want)) < 1e-12

    rc, events = run_harness([node({"num_channels": 1, "sampling_rate": FS, "filter_configs": [
        {"type": "bandpass", "cutoff": 10.0}, {"approximation": "Chebyshev1", "type": "notch"}]}), {"cmd": "start"}])
    assert logs(events, "No bandwidth specified for bandpass/bandstop filter, defaulting to cutoff*0.5")[0][
        "context"] == {"default_bandwidth": 5.0}
    assert [e["context"] for e in logs(events, "Standard filter config")][1] == {
        "approximation": "Chebyshev1", "type": "notch", "order": 4, "cutoff": 50.0}
    assert logs(events, "Filters created successfully")[0]["context"] == {"filterCount": 2, "filter_ptr_valid": True}


def test_sample_blocks_keep_their_other_keys_and_matrices_become_blocks():
    config = {"num_channels": 2, "sampling_rate": FS}
    rc, events = run_harness([node(config), {"cmd": "start"},
                              data([[1.0, 2.0, 3.0], [3.0, 2.0, 1.0]], [[10.0, 11.0, 12.0]], sampleRateHz=[[250.0]]),
                              {"cmd": "data", "packet": {"type": 6, "value": [[1.0, 2.0, 3.0], [3.0, 2.0, 1.0]]}},
                              {"cmd": "data", "packet": {"type": 7, "value": [[1, 2]]}}])
    assert rc == 0
    first, second = packets(events)
    assert sorted(first) == ["sampleRateHz", "timestamps", "values"]
    assert first["timestamps"] == [[10.0, 11.0, 12.0]] and first["sampleRateHz"] == [[250.0]]
    assert list(second) == ["values"] and np.array(second["values"]).shape == (2, 3)
    assert logs(events, "Unknown packet type - expected unordered_map<string, vector<vector<double>>> or "
                        "vector<vector<double>>")


def test_recording_to_csv_and_edf_reads_back_as_emitted(tmp_path):
    config = {"num_channels": 2, "sampling_rate": FS, "filter_configs": [{"type": "lowpass", "cutoff": 30.0}]}
    t = np.arange(500) / FS
    x = np.vstack([50 * np.sin(2 * np.pi * 5 * t), 30 * np.cos(2 * np.pi * 3 * t)])
    feed = [data(x[:, a:a + 50].tolist(), [(t[a:a + 50] * 1000).tolist()]) for a in range(0, 500, 50)]
    signals = [{"label": f"CH{n}", "dimension": "uV", "sample_rate": 250, "physical_min": -100.0,
                "physical_max": 100.0, "digital_min": -32768, "digital_max": 32767} for n in (1, 2)]
    for fmt in ("csv", "edf"):
        rc, events = run_harness([
            node(config), {"cmd": "start"},
            {"cmd": "signal", "name": "RECORD_START", "args": {
                "folderName": str(tmp_path), "fileName": "rec", "fileFormat": fmt, "columns": ["x", "y"],
                "metadata": {"signals": signals, "file": {"patient": {"name": "P"}}}}},
            *feed, {"cmd": "signal", "name": "RECORD_STOP"}, {"cmd": "stop"}])
        assert rc == 0
        emitted = np.concatenate([np.array(p["values"]) for p in packets(events)], axis=1)
        assert [e["message"] for e in events if e["event"] == "log" and "ecord" in e["message"]] == [
            "Added data to recording queue"] * 10
        if fmt == "csv":
            lines = (tmp_path / "csv" / "rec.csv").read_text().splitlines()
            assert lines[0] == "x,y,timestamp"
            table = np.loadtxt(tmp_path / "csv" / "rec.csv", delimiter=",", skiprows=1)
            np.testing.assert_allclose(table[:, :2].T, emitted, rtol=1e-5, atol=1e-4)  # six significant digits
            np.testing.assert_allclose(table[:, 2], t * 1000, rtol=1e-5)
        else:
            raw = mne.io.read_raw_edf(tmp_path / "edf" / "rec.edf", preload=True, verbose="error")
            assert raw.ch_names == ["CH1", "CH2"]
            np.testing.assert_allclose(raw.get_data() * 1e6, emitted, atol=200 / 65535 + 1e-9)



@pytest.mark.parametrize("kept, levels", [
    (None, {0, 1, 2, 3}),  # a host that says nothing gets every entry
    ("9", {0, 1, 2, 3}),  # nor does one that names no level
    ("1", {1, 2, 3}),
    ("2", {2, 3}),
    ("4", {3}),  # an ERROR always reaches the host: it fails the call on it
])
def test_entries_below_the_level_the_host_keeps_are_not_made(kept, levels):
    # Good blocks, then blocks of a channel count the bank cannot filter: an ERROR each.
    commands = [node({"num_channels": 2, "sampling_rate": FS}), {"cmd": "start"}]
    commands += [data([[1.0, 2.0], [3.0, 4.0]])] * 3 + [data([[1.0, 2.0]])] * 2 + [{"cmd": "stop"}]
    env = {k: v for k, v in os.environ.items() if k != "WEK_NODE_LOG_LEVEL"}
    everything = run_harness(commands, env=env)[1]
    if kept is not None:
        env["WEK_NODE_LOG_LEVEL"] = kept
    rc, events = run_harness(commands, env=env)
    assert rc == 0 and len(packets(events)) == 3
    # A failed packet whose ERROR the once-a-second limit held back is marked for the host at
    # DEBUG whatever it keeps: the host counts it.
    marked = [e for e in events if e["event"] == "log" and e["context"] == {"packetFailed": True}]
    assert [(e["level"], e["message"]) for e in marked] == [(0, "Filter bank could not filter the block, dropping it")]
    records = [(e["level"], e["message"], e["context"]) for e in events if e["event"] == "log" and e not in marked]
    assert {level for level, _, _ in records} == levels
    # What is kept is exactly what a host keeping everything would have kept at those levels.
    assert records == [(e["level"], e["message"], e["context"]) for e in everything
                       if e["event"] == "log" and e["level"] >= min(levels) and e["context"] != {"packetFailed": True}]
    assert [m for level, m, _ in records if level == 3] == ["Filter bank could not filter the block, dropping it"]
    # The stop's WARNING tells the held-back one.
    assert (2 not in levels) or [c for level, m, c in records if level == 2] == [
        {"failedPackets": 1, "totalFailedPackets": 2}]


def test_each_emitted_block_carries_only_its_own_input_keys():
    # Blocks of changing keys and widths, then a bare matrix, one after the other through one node.
    inputs = [data([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], sampleRateHz=[[250.0]], extra=[[1.0], [2.0]]),
              data([[0.5], [0.25]], [[9.0]]),
              {"cmd": "data", "packet": {"type": 6, "value": [[1.0, 0.0], [0.0, 1.0]]}},
              data([[2.0, 1.0], [1.0, 2.0]], [[3.0, 4.0]])]
    config = {"num_channels": 2, "sampling_rate": FS}
    rc, events = run_harness([node(config), {"cmd": "start"}] + inputs + [{"cmd": "stop"}])
    assert rc == 0
    emitted = [e["packet"] for e in events if e["event"] == "packet"]
    assert [e["type"] for e in emitted] == [13] * 4
    assert [sorted(e["value"]) for e in emitted] == [["extra", "sampleRateHz", "timestamps", "values"],
                                                     ["timestamps", "values"], ["values"], ["timestamps", "values"]]
    assert emitted[0]["value"]["extra"] == [[1.0], [2.0]] and emitted[1]["value"]["timestamps"] == [[9.0]]
    # The values are those of one signal filtered on, block after block.
    sos = scipy_sos("butterworth", "lowpass", 4, 50.0, 0.0)
    x = np.array([[1.0, 2.0, 3.0, 0.5, 1.0, 0.0, 2.0, 1.0], [4.0, 5.0, 6.0, 0.25, 0.0, 1.0, 1.0, 2.0]])
    np.testing.assert_allclose(np.concatenate([np.array(e["value"]["values"]) for e in emitted], axis=1),
                               signal.sosfilt(sos, x, axis=1), rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("configured", [True, False])
def test_a_start_with_num_channels_filters_from_rest(configured):
    config = {"sampling_rate": FS, "filter_configs": [{"type": "lowpass", "order": 2, "cutoff": 20.0}]}
    if configured:
        config["num_channels"] = 1
    x = [[1.0, 0.5, -0.25, 2.0]]
    rc, events = run_harness([node(config), {"cmd": "start"}, data(x), {"cmd": "stop"}, {"cmd": "start"}, data(x)])
    assert rc == 0
    first, second = (p["values"] for p in packets(events))
    # Configured: the bank is built again at the second start; without: the first block's bank
    # goes on, so the same block continues the signal.
    assert (first == second) == configured


def test_the_documented_band_pass_of_1_to_40_hz_at_250_hz_is_scipys():
    # docs/nodes.md: "cutoff" the centre, "bandwidth" the width, "sampling_rate" the data's.
    config = {"num_channels": 1, "sampling_rate": 250,
              "filter_configs": [{"type": "bandpass", "cutoff": 20.5, "bandwidth": 39}]}
    x = np.random.default_rng(40).standard_normal((1, 1000))
    _, y = run_blocks(config, x, [250])
    want = signal.sosfilt(signal.butter(4, [1, 40], "bandpass", fs=250, output="sos"), x, axis=1)
    assert np.max(np.abs(y - want)) < 1e-9

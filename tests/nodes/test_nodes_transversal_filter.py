"""The transversal filter node through node_harness: the FIR chain against scipy, what passes
through, its set-up log, refused settings, and recording of the filtered blocks."""
import json

import mne
import numpy as np
import pytest
from scipy import signal

from wek_testing import binary, block, run_harness
from wek_testing import harness_blocks as blocks, harness_contexts as context
from wek_testing import harness_messages as messages


def fir_node(config):
    return {"cmd": "create", "module": str(binary("libtransversalfilter.so")), "config": config}


RNG = np.random.default_rng(7)
TAPS_A = RNG.normal(size=31)
TAPS_B = RNG.normal(size=8)


def test_chained_banks_equal_sequential_lfilter_across_blocks():
    data = RNG.normal(size=(3, 200))
    config = {"num_channels": 3, "filter_configs": [
        {"is_custom": True, "coeffs": TAPS_A.tolist()}, {"is_custom": True, "coeffs": TAPS_B.tolist()}]}
    cuts = [0, 1, 26, 77, 200]
    script = [fir_node(config), {"cmd": "start"}]
    script += [{"cmd": "data", "packet": block(data[:, a:b].tolist(), [list(range(a, b))])}
               for a, b in zip(cuts, cuts[1:])]
    rc, events = run_harness(script)
    assert rc == 0
    out = np.hstack([np.array(b["values"]) for b in blocks(events)])
    want = signal.lfilter(TAPS_B, [1.0], signal.lfilter(TAPS_A, [1.0], data, axis=1), axis=1)
    np.testing.assert_allclose(out, want, rtol=0, atol=1e-12)
    assert context(events, "Filters created successfully") == [{"filterCount": 2, "filters_valid": True}]


@pytest.mark.parametrize("taps", [384, 1001, 4096])
def test_long_banks_equal_lfilter_across_uneven_blocks(taps):
    # Long filters run by fast convolution: every output within 1e-13 of the sum of |h x| over its
    # taps of scipy's, whatever the blocks (single samples, blocks across the partition grid).
    rng = np.random.default_rng(taps)
    h = rng.normal(size=taps) * np.exp(-np.arange(taps) / (taps / 4))
    data = 30.0 * np.sin(0.02 * np.arange(2 * taps + 900))[None, :] + rng.normal(size=(3, 2 * taps + 900))
    cuts = [0, 1, 2, 250, 251, 500, 777, 1000, 1001, 1500] + list(range(1750, data.shape[1], 250)) + [data.shape[1]]
    config = {"num_channels": 3, "filter_configs": [{"is_custom": True, "coeffs": h.tolist()}]}
    script = [fir_node(config), {"cmd": "start"}]
    script += [{"cmd": "data", "packet": block(data[:, a:b].tolist(), [list(range(a, b))])}
               for a, b in zip(cuts, cuts[1:]) if b > a]
    rc, events = run_harness(script)
    assert rc == 0
    out = np.hstack([np.array(b["values"]) for b in blocks(events)])
    want = signal.lfilter(h, [1.0], data, axis=1)
    magnitude = np.array([np.convolve(np.abs(row), np.abs(h))[:data.shape[1]] for row in data])
    assert out.shape == want.shape
    assert np.all(np.abs(out - want) <= 1e-13 * magnitude)


def test_other_keys_pass_through_and_a_matrix_becomes_a_block_of_values():
    rows = np.arange(50.0).reshape(2, 25)
    rc, events = run_harness([
        fir_node({"num_channels": 2, "filter_configs": [{"is_custom": True, "coeffs": [0.5, 0.25]}]}),
        {"cmd": "start"},
        {"cmd": "data", "packet": {"type": 13, "value": {"values": rows.tolist(), "timestamps": [list(range(25))],
                                                          "sampleRateHz": [[250.0]]}}},
        {"cmd": "data", "packet": {"type": 6, "value": rows.tolist()}},
        {"cmd": "data", "packet": {"type": 13, "value": {"values": rows.tolist(), "timestamps": []}}},
    ])
    assert rc == 0
    first, second, third = blocks(events)
    assert first["timestamps"] == [list(range(25))] and first["sampleRateHz"] == [[250.0]]
    assert sorted(first) == ["sampleRateHz", "timestamps", "values"]
    np.testing.assert_allclose(first["values"], signal.lfilter([0.5, 0.25], [1.0], rows, axis=1))
    assert sorted(second) == ["values"] and sorted(third) == ["timestamps", "values"] and third["timestamps"] == []
    sent = context(events, "Sending filtered data to output")
    assert [c["has_timestamps"] for c in sent] == [True, False, False]


def test_empty_configuration_builds_the_default_bank_from_the_first_block():
    rc, events = run_harness([fir_node({}), {"cmd": "start"},
                              {"cmd": "data", "packet": block([[1.0] * 10, [2.0] * 10], [])}])
    assert rc == 0
    logs = messages(events)
    start = logs.index("TransversalFilter onStart called")
    assert logs[start:start + 6] == [
        "TransversalFilter onStart called", "Current config", "setupFilters called", "Checking config",
        "num_channels not specified in config and no data available for auto-detection",
        "Checking the design with one channel until the first block gives the count"]
    assert context(events, "TransversalFilter started") == [{"isStarted": True, "filter_initialized": False}]
    assert "Created default filter: hamming lowpass, num_taps=64, cutoff=50Hz, channels=2" in logs
    # Said at the start's check of the design and for the first block.
    assert context(events, "sampling_rate not in config, using default") == [{"default_sampling_rate": 250.0}] * 2
    assert context(events, "Filter initialized successfully with auto-detected channels") == [{"channels": 2}]
    assert len(blocks(events)) == 1


@pytest.mark.parametrize("config, error", [
    ({"filter_configs": [{"number_of_taps": 0}]}, "number_of_taps must be between 1 and 65535"),
    ({"filter_configs": [{"number_of_taps": 1000000000}]}, "number_of_taps must be between 1 and 65535"),
    ({"filter_configs": [{"window_type": "kaiser", "ripple": 0}]}, "ripple must be a number above 0"),
    ({"filter_configs": [{"window_type": "kaiser", "transition_width": -1}]},
     "transition_width must be a number above 0"),
    ({"sampling_rate": 0}, "sampling_rate must be a number above 0"),
    ({"sampling_rate": -250.0}, "sampling_rate must be a number above 0"),
    ({"filter_configs": [{"is_custom": True, "coeffs": []}]}, "coeffs must hold between 1 and 65535 taps"),
    ({"filter_configs": [{"is_custom": True}]},
     'filter_configs[0].coeffs is required for a custom filter ("is_custom": true)'),
    ({"filter_configs": [{"is_custom": True, "coeffs": [1.0, "2"]}]},
     "filter_configs[0].coeffs[1] must be a number, but is string"),
    ({"filter_configs": [{"is_custom": True, "coeffs": "1,2"}]},
     "filter_configs[0].coeffs must be an array of numbers, but is string"),
    # A setting of the wrong JSON type is named, with what it must be.
    ({"sampling_rate": "250"}, "sampling_rate must be a number, but is string"),
    ({"filter_configs": [{}, {"is_custom": "yes"}]}, "filter_configs[1].is_custom must be true or false, but is string"),
    ({"filter_configs": [{"type": 5}]}, "filter_configs[0].type must be a string, but is number"),
    ({"filter_configs": [{"transition_frequency_1": None}]},
     "filter_configs[0].transition_frequency_1 must be a number, but is null"),
    ({"filter_configs": [{"window_type": "kaiser", "ripple": "0.01"}]},
     "filter_configs[0].ripple must be a number, but is string"),
    # One filter's settings without the array around them, or elements that are no objects.
    ({"filter_configs": {"window_type": "kaiser"}},
     'filter_configs must be an array of filter objects, but is an object whose member "window_type" is string '
     "(one filter's settings belong inside [ ])"),
    ({"filter_configs": ["kaiser"]}, "filter_configs[0] must be an object, but is string"),
    ({"filter_configs": 5}, "filter_configs must be an array of filter objects, but is number"),
    # Counts are whole, a Kaiser ripple is a ratio below 1, and the sampling rate is bounded.
    ({"filter_configs": [{"number_of_taps": 64.7}]}, "filter_configs[0].number_of_taps 64.7 is not a whole number"),
    ({"filter_configs": [{"num_channels": 1.5}]}, "num_channels 1.5 is not a whole number"),
    ({"filter_configs": [{"window_type": "kaiser", "ripple": 5}]},
     "ripple must be below 1 (a linear amplitude ratio: 0.01 is 40 dB), not 5"),
    ({"filter_configs": [{"window_type": "kaiser", "ripple": 1}]},
     "ripple must be below 1 (a linear amplitude ratio: 0.01 is 40 dB), not 1"),
    ({"sampling_rate": 1e30}, "sampling_rate must be at most 1000000 Hz, not 1e+30"),
    ({"filter_configs": [{"window_type": "kaiser", "transition_width": 1e30}]},
     "transition_width must be below half the sampling rate (125 Hz), not 1e+30"),
    ({"filter_configs": [{"window_type": "kaiser", "transition_width": 125}]},
     "transition_width must be below half the sampling rate (125 Hz), not 125"),
    ({"filter_configs": [{"number_of_taps": 18446744073709551617}]}, "number_of_taps must be between 1 and 65535"),
    ({"filter_configs": [{"number_of_taps": "64"}]}, "filter_configs[0].number_of_taps must be a number, but is string"),
    ({"filter_configs": [{"num_channels": 1025}]}, "num_channels 1025 is out of range"),
    ({"filter_configs": [{"num_channels": -4}]}, "num_channels -4 is out of range"),
    ({"filter_configs": [{"num_channels": 0}]}, "num_channels 0 is out of range"),
    ({"filter_configs": [{"type": "bandpass", "transition_frequency_1": 110, "transition_frequency_2": 130,
                          "number_of_taps": 65}]},
     "band edge transition_frequency_2 = 130 Hz is not strictly between 0 and 125 Hz (half the sampling rate)"),
    ({"filter_configs": [{"type": "bandstop", "transition_frequency_1": 0, "number_of_taps": 65}]},
     "band edge transition_frequency_1 = 0 Hz is not strictly between 0 and 125 Hz (half the sampling rate)"),
    ({"sampling_rate": 200, "filter_configs": [{"type": "bandpass", "transition_frequency_1": 10,
                                                "number_of_taps": 65}]},  # the default upper edge, 100 Hz
     "band edge transition_frequency_2 = 100 Hz is not strictly between 0 and 100 Hz (half the sampling rate)"),
    # The corner of every design lies strictly inside (0, Nyquist), and a band's edges are in order.
    *[({"filter_configs": [{"type": kind, "transition_frequency_1": hz, **taps}]},
       f"band edge transition_frequency_1 = {hz} Hz is not strictly between 0 and 125 Hz (half the sampling rate)")
      for kind, taps in (("lowpass", {}), ("highpass", {"number_of_taps": 65}),
                         ("lowpass", {"window_type": "kaiser"}))
      for hz in (-5, 0, 125, 300)],
    ({"filter_configs": [{"type": "bandpass", "transition_frequency_1": 40, "transition_frequency_2": 20,
                          "number_of_taps": 65}]},
     "band edges transition_frequency_1 = 40 Hz and transition_frequency_2 = 20 Hz: the first must be below the second"),
    ({"filter_configs": [{"type": "bandstop", "transition_frequency_1": 30, "transition_frequency_2": 30,
                          "number_of_taps": 65}]},
     "band edges transition_frequency_1 = 30 Hz and transition_frequency_2 = 30 Hz: the first must be below the second"),
    # A coefficient and a delay-line value per tap and channel, 64 Mi in all: 1024 x 32769 x 2 is over.
    ({"filter_configs": [{"num_channels": 1024, "number_of_taps": 32769}]},
     "filter_configs need 67110912 coefficient and delay-line values in all, above the limit of 67108864"),
    ({"filter_configs": [{"num_channels": 1024, "number_of_taps": 16384}] * 3},
     "filter_configs need 100663296 coefficient and delay-line values in all, above the limit of 67108864"),
])
def test_unusable_settings_are_refused_before_any_bank_is_made(config, error):
    rc, events = run_harness([fir_node({"num_channels": 2, **config}), {"cmd": "start"},
                              {"cmd": "data", "packet": block([[1.0, 2.0]] * 2, [])}])
    assert rc == 0
    refused = context(events, "Error setting up filters")
    assert len(refused) == 2  # at start, and again for the first block
    assert refused[0]["error"] == error
    assert refused[0]["error_type"] in ("std::invalid_argument", "std::out_of_range")
    assert "Creating FIR filters with FilterFactory" not in messages(events)
    assert context(events, "TransversalFilter started") == [{"isStarted": True, "filter_initialized": False}]
    assert "Failed to initialize filter even with auto-detected channels" in messages(events)
    assert blocks(events) == []


@pytest.mark.parametrize("channels, error", [
    ("2", "num_channels must be a number, but is string"),
    (2.5, "num_channels 2.5 is not a whole number"),
    (True, "num_channels must be a number, but is boolean"),
])
def test_a_configured_channel_count_is_refused_by_name_at_start(channels, error):
    rc, events = run_harness([fir_node({"num_channels": channels}), {"cmd": "start"}])
    assert rc == 0
    assert context(events, "Error setting up filters")[0]["error"] == error
    assert context(events, "TransversalFilter started") == [{"isStarted": True, "filter_initialized": False}]


def test_unknown_words_build_the_defaults_with_a_warning():
    data = RNG.normal(size=(2, 80))
    words = {"window_type": "Hamming", "type": "notch", "transition_frequency_1": 30.0, "number_of_taps": 33}
    runs = []
    for entry in (words, dict(words, window_type="hamming", type="lowpass")):
        rc, events = run_harness([fir_node({"num_channels": 2, "filter_configs": [{"number_of_taps": 5}, entry]}),
                                  {"cmd": "start"}, {"cmd": "data", "packet": block(data.tolist(), [])}])
        assert rc == 0
        runs.append(events)
    unknown, known = runs
    assert context(unknown, "Unknown window type, using hamming") == [{
        "window_type": "Hamming", "known": ["rectangular", "bartlett", "hanning", "hamming", "blackman", "kaiser"],
        "filter_config": 1}]
    assert context(unknown, "Unknown filter type, using lowpass") == [{
        "type": "notch", "known": ["lowpass", "highpass", "bandpass", "bandstop"], "filter_config": 1}]
    assert messages(known, level=2) == ["sampling_rate not in config, using default"]
    assert blocks(unknown) == blocks(known) and len(blocks(known)) == 1


def test_rejected_packets_send_nothing(tmp_path):
    rc, events = run_harness([
        fir_node({"num_channels": 4}),
        {"cmd": "data", "packet": block([[1.0]], [])},                                 # not started
        {"cmd": "start"},
        {"cmd": "signal", "name": "RECORD_START", "args": {}},
        {"cmd": "data", "packet": block([[1.0, 2.0]] * 3, [[0, 1]])},                  # 3 rows, 4-channel chain
        {"cmd": "data", "packet": {"type": 13, "value": {"timestamps": [[1.0]]}}},     # no "values"
        {"cmd": "data", "packet": block([[], [1.0]], [])},                             # empty first row
        {"cmd": "data", "packet": {"type": 16, "value": {"values": [1.0]}}},           # another alternative
        {"cmd": "signal", "name": "RECORD_STOP"},
        {"cmd": "stop"}, {"cmd": "data", "packet": block([[1.0]] * 4, [])},
    ], cwd=tmp_path)
    assert rc == 0 and blocks(events) == []
    assert context(events, "onData called")[0] == {"isStarted": False}
    warnings = messages(events, level=2)
    assert warnings.count("onData called but not started, ignoring") == 2
    # A block lost for its channel count is an error, not a warning.
    assert context(events, "Block channel count does not match the filter chain, block dropped") == [
        {"channels": 3, "failedPackets": 1, "totalFailedPackets": 1}]
    assert "Block channel count does not match the filter chain, block dropped" in messages(events, level=3)
    assert "'values' key not found in data map" in warnings
    assert "No valid data found in packet - raw is empty" in warnings
    assert context(events, "Data packet contains empty channels") == [{"channels": 2}]
    assert ("Unknown packet type - expected unordered_map<string, vector<vector<double>>> or "
            "vector<vector<double>>") in messages(events, level=3)
    assert (tmp_path / "records" / "csv" / "recording.csv").read_text() == ""  # nothing recorded



@pytest.mark.parametrize("configured", [True, False])
def test_a_start_with_num_channels_filters_from_rest(configured):
    config = {"filter_configs": [{"is_custom": True, "coeffs": [0.5, 0.25, 0.125]}]}
    if configured:
        config["num_channels"] = 1
    x = {"cmd": "data", "packet": block([[1.0, 2.0]], [])}
    rc, events = run_harness([fir_node(config), {"cmd": "start"}, x, {"cmd": "stop"}, {"cmd": "start"}, x])
    assert rc == 0
    first, second = (b["values"] for b in blocks(events))
    assert first == [[0.5, 1.25]]
    # Configured: new banks with empty delay lines; without: the first block's banks go on.
    assert second == ([[0.5, 1.25]] if configured else [[1.125, 1.5]])


def test_recording_holds_the_filtered_blocks(tmp_path):
    data = RNG.normal(size=(2, 300))
    metadata = {"signals": [{"label": f"F{i}", "sample_rate": 100, "physical_min": -10, "physical_max": 10}
                            for i in range(2)]}
    config = {"num_channels": 2, "filter_configs": [{"is_custom": True, "coeffs": TAPS_B.tolist()}]}
    script = [fir_node(config), {"cmd": "start"},
              {"cmd": "signal", "name": "RECORD_START", "args": {"columns": ["a", "b"], "fileName": "f"}},
              {"cmd": "signal", "name": "RECORD_START", "args": {"fileFormat": "edf", "fileName": "f",
                                                                 "metadata": metadata}},
              {"cmd": "signal", "name": "RECORD_START", "args": {"fileFormat": "EDF", "fileName": "ignored"}}]
    script += [{"cmd": "data", "packet": block(data[:, i:i + 25].tolist(), [list(range(i, i + 25))])}
               for i in range(0, 300, 25)]
    script += [{"cmd": "signal", "name": "RECORD_STOP"},
               {"cmd": "signal", "name": "RECORD_START", "args": {"columns": ["a", "b"], "fileName": "g"}},
               {"cmd": "data", "packet": {"type": 6, "value": data[:, :5].tolist()}},
               {"cmd": "shutdown"}]
    rc, events = run_harness(script, cwd=tmp_path)
    assert rc == 0 and [e for e in events if e["event"] == "error"] == []
    filtered = np.hstack([np.array(b["values"]) for b in blocks(events)[:12]])
    raw = mne.io.read_raw_edf(tmp_path / "records" / "edf" / "f.edf", preload=True, verbose="error")
    np.testing.assert_allclose(raw.get_data() * 1e6, filtered, atol=20 / 65535 + 1e-9)
    # The CSV recording was closed empty by the EDF start; the unknown format changed nothing.
    assert (tmp_path / "records" / "csv" / "f.csv").read_text() == "a,b,timestamp\n"
    assert not (tmp_path / "records" / "csv" / "ignored.csv").exists()
    # A matrix has no timestamps: the writer puts 0; shutdown left the file complete.
    table = np.loadtxt(tmp_path / "records" / "csv" / "g.csv", delimiter=",", skiprows=1)
    np.testing.assert_allclose(table[:, :2], np.array(blocks(events)[12]["values"]).T, rtol=1e-5)
    assert table[:, 2].tolist() == [0.0] * 5
    # Beside the refused start's ERROR, the filter nodes' recording writes no entries of its own.
    assert [m for m in messages(events) if "ecording" in m or "format" in m] == ["Unknown file format"]


def test_recording_open_failures_are_caught(tmp_path):
    (tmp_path / "blocked").write_text("")
    rc, events = run_harness([
        fir_node({"num_channels": 1}), {"cmd": "start"},
        {"cmd": "signal", "name": "RECORD_START", "args": {"folderName": str(tmp_path / "blocked")}},
        {"cmd": "signal", "name": "RECORD_START", "args": {"fileFormat": "edf"}},   # no signals: no file
        {"cmd": "signal", "name": "RECORD_START", "args": {"fileName": "../x"}},
        {"cmd": "signal", "name": "RECORD_START", "args": {"fileName": "ok"}},
        {"cmd": "data", "packet": block([[1.0, 2.0]], [[5, 6]])},
        {"cmd": "signal", "name": "RECORD_STOP"},
    ], cwd=tmp_path)
    assert rc == 0
    assert [e["error"] for e in events if e["event"] == "error"] == ['fileName must be a plain file name, not "../x"']
    assert len((tmp_path / "records" / "csv" / "ok.csv").read_text().splitlines()) == 2

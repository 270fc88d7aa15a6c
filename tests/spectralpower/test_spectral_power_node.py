"""Band powers of the spectral power node against a numpy computation of their definition: the band
edges, the bins [first at or above the lower edge, first above the upper edge) (the last bin when
none is above it), the mean over the selected channels, and the percent normalisation."""
import math

import numpy as np
import pytest

from wek_testing import binary, read_json_lines, run_harness, wait_for
from wek_testing import harness_blocks as packets, harness_logs as logs

BANDS = {"delta": (0.1, 4.0), "theta": (4.0, 8.0), "alpha": (8.0, 13.0), "beta": (13.0, 32.0),
         "gamma": (32.0, 125.0)}


def index_range(freqs, lower, upper):
    if len(freqs) == 0:
        return -1, -1
    at_or_above = np.nonzero(freqs >= lower)[0]
    above = np.nonzero(freqs > upper)[0]
    end = int(above[0]) if len(above) else len(freqs) - 1
    start = int(at_or_above[0]) if len(at_or_above) and (len(above) == 0 or at_or_above[0] <= end) else -1
    return start, end


def band_powers(mags, freqs, normalize=False):
    mags, freqs = np.asarray(mags, dtype=float), np.asarray(freqs, dtype=float)
    out = {}
    for name, (lower, upper) in BANDS.items():
        start, end = index_range(freqs, lower, upper)
        per_channel = [0.0 if start < 0 or end < start else float(np.sum(row[start:end])) for row in mags]
        out[name] = float(np.mean(per_channel))
    total = sum(out.values())
    if normalize and total > 0:
        out = {k: v / total * 100.0 for k, v in out.items()}
    return out


def node(config=None):
    return {"cmd": "create", "module": str(binary("libspectralpower.so")), "config": config or {}}


def spectrum(mags, freqs, **extra):
    value = {"magnitudes": np.asarray(mags).tolist(), "frequencies": [list(map(float, freqs))], **extra}
    return {"cmd": "data", "packet": {"type": 13, "value": value}}


def close(got, want):
    assert sorted(got) == sorted(want)
    for k in want:
        assert got[k] == [[pytest.approx(want[k], rel=1e-9, abs=1e-12)]], k


def test_band_powers_equal_the_numpy_definition_on_random_spectra():
    rng = np.random.default_rng(11)
    cases = []
    for fs, bins in ((250.0, 129), (500.0, 257), (256.0, 65), (100.0, 51)):
        freqs = np.linspace(0.0, fs / 2, bins)
        cases.append((rng.uniform(0, 5, (32, bins)), freqs))
    for normalize in (False, True):
        rc, events = run_harness([node({"normalize": normalize}), {"cmd": "start"},
                                  *[spectrum(m, f) for m, f in cases]])
        assert rc == 0
        outs = packets(events)
        assert len(outs) == len(cases)
        for out, (m, f) in zip(outs, cases):
            close(out, band_powers(m, f, normalize))
        if normalize:
            assert sum(v[0][0] for v in outs[0].values()) == pytest.approx(100.0, rel=1e-12)


def test_the_worked_spectrum_and_its_edges():
    freqs = np.arange(126.0)
    sparse = [0.0, 2.0, 9.0, 20.0, 40.0, 130.0]  # no bin inside theta: its first bin at 4 Hz or up is past 8 Hz
    rc, events = run_harness([node(), {"cmd": "start"}, spectrum(np.ones((1, 126)), freqs),
                              spectrum([np.ones(31), 3 * np.ones(31)], np.arange(31.0)),
                              spectrum([np.arange(1.0, 7.0)], sparse)])
    assert rc == 0
    first, second, third = packets(events)
    assert third == {"alpha": [[3.0]], "beta": [[4.0]], "delta": [[2.0]], "gamma": [[5.0]], "theta": [[0.0]]}
    close(third, band_powers([np.arange(1.0, 7.0)], sparse))
    assert first == {"alpha": [[6.0]], "beta": [[20.0]], "delta": [[4.0]], "gamma": [[93.0]], "theta": [[5.0]]}
    close(second, band_powers([np.ones(31), 3 * np.ones(31)], np.arange(31.0)))
    warnings = [e["context"] for e in logs(events, "Invalid range for band power")]
    assert warnings == [{"band": "gamma", "channel": c, "rangeStart": -1, "rangeEnd": 30} for c in (0, 1)]


@pytest.mark.parametrize("config,rows,record", [
    ({"channelIndices": [1, 7]}, [1], ("Spectralpower multi-channel average", {"channels": 1})),
    ({"channelIndices": [2, 0, 2]}, [2, 0, 2], ("Spectralpower multi-channel average", {"channels": 3})),
    ({"channelIndices": [1.5]}, [0, 1, 2], None),
    ({"channelIndices": ["1"]}, [0, 1, 2], None),
    ({"channelIndices": [], "channelIndex": 2}, [2], ("Spectralpower single-channel mode", {"channelIndex": 2})),
    ({"channelIndex": 5}, [0, 1, 2], None),
    ({"channelIndex": -1}, [0, 1, 2], None),
])
def test_channel_selection(config, rows, record):
    mags = np.random.default_rng(4).uniform(0, 2, (3, 129))
    freqs = np.linspace(0, 125, 129)
    rc, events = run_harness([node(config), {"cmd": "start"}, spectrum(mags, freqs)])
    assert rc == 0
    [out] = packets(events)
    close(out, band_powers(mags[rows], freqs))
    selection = [e for e in events if e["event"] == "log" and e["message"] in (
        "Spectralpower multi-channel average", "Spectralpower single-channel mode")]
    assert [(e["message"], e["context"]) for e in selection] == ([record] if record else [])


def test_refusals_and_pass_through():
    freqs = np.linspace(0, 125, 10)
    rc, events = run_harness([
        node(), spectrum(np.ones((1, 10)), freqs), {"cmd": "start"},
        {"cmd": "data", "packet": {"type": 13, "value": {"magnitudes": [[1.0]]}}},
        {"cmd": "data", "packet": {"type": 13, "value": {"magnitudes": [[1.0]], "frequencies": [[]]}}},
        spectrum(np.zeros((0, 10)), freqs),
        spectrum(np.ones((2, 10)), freqs, timestamps=[[5.0]]),
        {"cmd": "data", "packet": {"type": 6, "value": [[1.0]]}},
    ])
    assert rc == 0
    assert len(logs(events, "onData called but not started, ignoring")) == 1
    assert len(logs(events, "Invalid FFT data received")) == 2
    empty, full = packets(events)
    assert empty == {}
    assert full["timestamps"] == [[5.0]] and "magnitudes" not in full and "frequencies" not in full
    assert [e["context"] for e in logs(events, "Spectralpower results sent")] == [
        {"bands": 0, "normalized": False}, {"bands": 5, "normalized": False}]
    rc, events = run_harness([node({"normalize": "yes"}), {"cmd": "start"}, spectrum(np.ones((1, 10)), freqs)])
    assert packets(events) == [] and logs(events, "Error processing data")


def test_spectra_from_a_source_node_through_graph_host(launch, short_dir):
    rng = np.random.default_rng(8)
    freqs = np.linspace(0, 125, 129)
    spectra = [rng.uniform(0, 3, (4, 129)) for _ in range(5)]
    packets_in = [{"type": 13, "value": {"magnitudes": m.tolist(), "frequencies": [freqs.tolist()],
                                         "timestamps": [[float(i)]]}} for i, m in enumerate(spectra)]
    sink = short_dir / "bands.jsonl"
    r = launch({"nodes": [
        {"id": "spectra", "module_path": str(binary("libspectralpower_test_spectra.so")),
         "config": {"packets": packets_in}},
        {"id": "power", "module_path": str(binary("libspectralpower.so")), "config": {"normalize": True}},
        {"id": "sink", "module_path": str(binary("libnodes_test_sink.so")), "config": {"path": str(sink)}},
    ], "pipes": [{"source": "spectra", "destination": "power"}, {"source": "power", "destination": "sink"}]})
    assert r.handshake["status"] == "ready", r.handshake
    assert r.request("start")["success"] is True

    def received():
        return read_json_lines(sink)
    wait_for(lambda: len(received()) == 5, what="five band blocks at the sink")
    for got, m in zip(received(), spectra):
        assert got["type"] == 13
        close({k: v for k, v in got["value"].items() if k != "timestamps"}, band_powers(m, freqs, True))
    assert [g["value"]["timestamps"] for g in received()] == [[[float(i)]] for i in range(5)]

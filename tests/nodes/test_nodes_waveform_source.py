"""The waveform source through node_harness: batches, sample values, timestamps, pacing, settings."""
import json
import math
import subprocess
import time

import numpy as np
import pytest

from wek_testing import binary, run_harness
from wek_testing import harness_blocks as packets, harness_logs as logs


def waveform(config=None):
    return {"cmd": "create", "module": str(binary("libwaveformsource.so")), "config": config or {}}


def expected(k, amplitude=1.0, frequency=10.0, rate=250):
    return amplitude * np.sin(2 * math.pi * frequency * np.asarray(k) / rate)


def test_default_packets_carry_24_channels_of_30_samples_and_continue_across_a_restart():
    rc, events = run_harness([
        waveform(), {"cmd": "start"}, {"cmd": "wait", "packets": 2, "timeoutMs": 10000},
        {"cmd": "stop"}, {"cmd": "start"}, {"cmd": "wait", "packets": 6, "timeoutMs": 10000}, {"cmd": "stop"},
    ])
    assert rc == 0
    stops = [i for i, e in enumerate(events) if e["event"] == "step" and e["cmd"] == "stop"]
    first_run = packets(events[:stops[0]])
    second_run = packets(events[stops[0]:stops[1]])
    assert len(first_run) >= 2 and len(second_run) >= 3  # a stop lets at most one more packet out
    for p in first_run + second_run:
        assert sorted(p) == ["timestamps", "values"]  # no "sampleRateHz"
        assert len(p["values"]) == 24 and len(p["timestamps"]) == 24
        assert all(len(row) == 30 for row in p["values"] + p["timestamps"])
    # Timestamps count samples since the last start; the waves never jump.
    assert [p["timestamps"][5][0] for p in first_run[:2]] == [0, 30]
    assert second_run[0]["timestamps"][0] == list(range(30))
    values = np.array([v for p in first_run + second_run for v in p["values"][7]])
    np.testing.assert_allclose(values, expected(np.arange(values.size)), atol=1e-12)
    started = logs(events, "WaveformSource started")[0]["context"]
    assert started == {"sampleRate": 250, "channels": 24, "timestamp": 0.0}
    assert logs(events, "Interval loop started")[0]["context"] == {"batchSize": 30, "fillSize": 30, "sampleRate": 250}


@pytest.mark.parametrize("config, amplitude, frequency", [
    ({"amplitudes": [2.0]}, [2.0] * 24, [10.0] * 24),
    ({"frequencies": [1, 2]}, [1.0] * 24, [1.0] + [2.0] * 23),
    ({"frequencies": [], "amplitudes": []}, [1.0] * 24, [10.0] * 24),
    ({"sampleRate": 1000.9, "amplitudes": list(range(24))}, list(range(24)), [10.0] * 24),
])
def test_per_channel_amplitude_and_frequency(config, amplitude, frequency):
    rc, events = run_harness([waveform(config), {"cmd": "start"}, {"cmd": "wait", "packets": 2, "timeoutMs": 10000},
                              {"cmd": "stop"}])
    assert rc == 0
    got = packets(events)[:2]
    rate = int(config.get("sampleRate", 250))
    for ch in range(24):
        values = np.array(got[0]["values"][ch] + got[1]["values"][ch])
        np.testing.assert_allclose(values, expected(np.arange(60), amplitude[ch], frequency[ch], rate), atol=1e-12)


def test_randomness_changes_amplitude_and_frequency_every_batch_within_bounds():
    rc, events = run_harness([waveform({"randomness": True, "sampleRate": 30000}), {"cmd": "start"},
                              {"cmd": "wait", "packets": 20, "timeoutMs": 10000}, {"cmd": "stop"}])
    assert rc == 0
    got = packets(events)[:20]
    peaks = [max(abs(v) for v in p["values"][0]) for p in got]
    assert all(peak < 6.0 for peak in peaks)  # amplitude 1 + at most 5
    assert len({round(peak, 9) for peak in peaks}) > 1
    plain = expected(np.arange(30 * 20), rate=30000)
    assert not np.allclose([v for p in got for v in p["values"][0]], plain)


def test_fiftieth_packet_reports_progress_and_a_second_start_is_refused():
    rc, events = run_harness([waveform({"sampleRate": 40000}), {"cmd": "start"}, {"cmd": "start"},
                              {"cmd": "wait", "packets": 50, "timeoutMs": 20000}, {"cmd": "stop"}])
    assert rc == 0
    assert len(logs(events, "onStart called but already running")) == 1
    assert len(logs(events, "Interval loop started")) == 1
    progress = logs(events, "[STREAM] Streaming data from WaveformSource")[0]["context"]
    assert progress == {"packetCount": 50, "samplesPerChannel": 30, "channels": 24,
                        "timestampStart": 1470.0, "timestampEnd": 1500.0}
    stopped = logs(events, "WaveformSource stopped")[0]["context"]["totalPackets"]
    assert logs(events, "Interval loop finished")[0]["context"]["totalPackets"] == stopped >= 50


@pytest.mark.parametrize("config, error", [
    ({"sampleRate": 0}, '"sampleRate" must be a number of at least 1'),
    ({"sampleRate": -250}, '"sampleRate" must be a number of at least 1'),
    ({"sampleRate": 0.5}, '"sampleRate" must be a number of at least 1'),
    ({"sampleRate": "250"}, '"sampleRate" must be a number of at least 1'),
    ({"sampleRate": 1e12}, '"sampleRate" must be a number of at least 1'),
    ({"amplitudes": 2.0}, '"amplitudes" must be an array of numbers'),
    ({"frequencies": [1, "2"]}, '"frequencies" must be an array of numbers'),
    ({"randomness": 1}, '"randomness" must be a boolean'),
])
def test_unusable_settings_are_refused_at_start_without_a_thread(config, error):
    rc, events = run_harness([waveform(config), {"cmd": "start"}, {"cmd": "start"}, {"cmd": "stop"}])
    assert rc == 0
    assert [e["error"] for e in events if e["event"] == "error"] == [error, error]  # never left "running"
    assert [e["context"] for e in logs(events, "WaveformSource configuration refused")] == [{"error": error}] * 2
    assert not logs(events, "Interval loop started") and not packets(events)
    assert not logs(events, "onStart called but already running")


def test_packets_are_paced_by_the_period():
    # 3000 Hz: 30 samples every 10 ms. Only a lower bound: a busy machine may only be slower.
    script = "\n".join(json.dumps(c) for c in [
        waveform({"sampleRate": 3000}), {"cmd": "start"}, {"cmd": "wait", "packets": 21, "timeoutMs": 20000},
        {"cmd": "stop"}]) + "\n"
    proc = subprocess.Popen([str(binary("node_harness"))], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    proc.stdin.write(script)
    proc.stdin.close()
    seen = []
    for line in proc.stdout:
        if line.startswith("{") and json.loads(line)["event"] == "packet":
            seen.append(time.monotonic())
    assert proc.wait(timeout=30) == 0
    assert len(seen) >= 21
    assert seen[20] - seen[0] >= 20 * 0.010 * 0.9

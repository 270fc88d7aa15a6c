"""Frequency responses of the banks against scipy.signal.sosfreqz / freqz of the very design.

The responses sample the 1024-point transform grid: point j at j * fs / 1024 (j = 0..500), the
magnitude in dB with the transform's 1/sqrt(1024) scaling (|H| / 32), and group delay j the fall of
the phase of H from point j to j + 1 over the step's width, in seconds. The reference phase is
unwrapped on a grid dense enough that neighbouring points differ by far less than pi. Where the
magnitude drops to a zero of H (on or next to the unit circle) the phase is defined only up to pi, so
steps through magnitudes below 1e-5 of the peak are not compared, nor magnitudes below 1e-6 of it.
"""
import json
import math
import subprocess

import numpy as np
import pytest
from scipy import signal

GRID_POINTS = 501


@pytest.fixture(scope="module")
def oracle():
    from wek_testing import binary
    path = binary("filtering_iir_oracle")

    def run(cases):
        done = subprocess.run([str(path)], input=json.dumps({"responses": cases}), capture_output=True, text=True,
                              timeout=300, check=True)
        return json.loads(done.stdout)["responses"]
    return run


def transfer(answer):
    if "sections" in answer:
        sos = np.array(answer["sections"], dtype=float)
        return lambda w: signal.sosfreqz(sos, worN=w)[1]
    taps = np.array(answer["taps"], dtype=float)
    return lambda w: signal.freqz(taps, worN=w)[1]


def check(case, answer):
    assert answer is not None, case
    fs = case["fs"]
    h = transfer(answer)
    length = len(answer.get("taps", []))
    dense = max(64, 1 << max(0, (length // 16)).bit_length())
    grid = 2 * np.pi * np.arange(GRID_POINTS) / 1024
    fine = 2 * np.pi * np.arange((GRID_POINTS - 1) * dense + 1) / (1024 * dense)
    hg, hf = h(grid), h(fine)

    np.testing.assert_allclose(answer["frequencies"], np.arange(GRID_POINTS) * fs / 1024, rtol=0, atol=1e-12)
    peak = np.max(np.abs(hf))
    shown = np.abs(hg) >= 1e-6 * peak
    got = np.array([np.nan if m is None else m for m in answer["magnitude"]])
    with np.errstate(divide="ignore"):
        want = 20 * np.log10(np.abs(hg) / 32)
    err = np.max(np.abs(got[shown] - want[shown]))
    assert err <= 1e-6, f"{case}: magnitude off by {err} dB"

    phase = np.unwrap(-np.angle(hf))
    delay = (phase[dense::dense] - phase[:-dense:dense]) / (2 * np.pi * fs / 1024)
    defined = np.array([np.min(np.abs(hf[j * dense:(j + 1) * dense + 1])) >= 1e-5 * peak
                        for j in range(GRID_POINTS - 1)])
    got = np.array(answer["groupDelay"], dtype=float)
    assert got.shape == (GRID_POINTS - 1,)
    assert defined.any(), case
    err = np.max(np.abs(got[defined] - delay[defined]))
    assert err <= 1e-6, f"{case}: group delay off by {err} s"


FAMILIES = {"butterworth": 1.0, "chebyshev1": 0.5, "chebyshev2": 40.0}
SETTINGS = [(250.0, 20.0, 10.0), (250.0, 10.0, 1.0), (1000.0, 300.0, 100.0)]


@pytest.mark.parametrize("family", sorted(FAMILIES))
def test_pole_family_responses_equal_scipy(oracle, family):
    cases = [{"kind": "recursive", "fs": fs, "family": family, "type": t, "order": order, "cutOff": fc,
              "bandwidth": bw, "ripple": FAMILIES[family]}
             for t in ("lowpass", "highpass", "bandpass", "bandstop") for order in (1, 2, 5, 8, 16)
             for fs, fc, bw in SETTINGS]
    for case, answer in zip(cases, oracle(cases)):
        check(case, answer)


def test_narrow_band_pass_is_not_truncated(oracle):
    # Order 4, 9.5 to 10.5 Hz at 250 Hz: it rings for thousands of samples.
    case = {"kind": "recursive", "fs": 250.0, "family": "butterworth", "type": "bandpass", "order": 4,
            "cutOff": 10.0, "bandwidth": 1.0}
    check(case, oracle([case])[0])


def test_rbj_and_custom_sections_equal_scipy(oracle):
    cases = [{"kind": "recursive", "fs": 250.0, "family": "rbj", "type": t, "cutOff": fc, "qFactor": q, "bandwidth": q}
             for t in ("lowpass", "highpass", "bandpass", "bandstop") for fc, q in ((20.0, 0.707), (60.0, 4.0))]
    narrow = signal.butter(3, [0.2, 0.21], "bandpass", output="sos")
    cases += [{"kind": "recursive", "fs": 500.0, "sosCoeffs": narrow.tolist()},
              {"kind": "recursive", "fs": 250.0, "sosCoeffs": [[2, 1, 0, 1, -0.5, 0], [1, 0, 1, 2, 0.2, 0.1]]}]
    for case, answer in zip(cases, oracle(cases)):
        check(case, answer)


@pytest.mark.parametrize("taps", [31, 1201, 2001])
def test_windowed_responses_equal_scipy(oracle, taps):
    cases = [{"kind": "transversal", "fs": 250.0, "windowType": w, "type": "lowpass", "numTaps": taps,
              "transFreq1": 30.0} for w in range(5)]
    cases += [{"kind": "transversal", "fs": 250.0, "windowType": 3, "type": t, "numTaps": taps,
               "transFreq1": 20.0, "transFreq2": 40.0} for t in ("bandpass", "bandstop")]
    cases.append({"kind": "transversal", "fs": 250.0, "windowType": 4, "type": "highpass", "numTaps": taps,
                  "transFreq1": 40.0})
    for case, answer in zip(cases, oracle(cases)):
        check(case, answer)


def test_kaiser_and_custom_taps_equal_scipy(oracle):
    cases = [{"kind": "transversal", "fs": 250.0, "windowType": 5, "type": "lowpass", "ripple": 0.001,
              "transWidth": 2.0, "transFreq1": 30.0},
             {"kind": "transversal", "fs": 1000.0, "windowType": 5, "type": "bandpass", "ripple": 0.01,
              "transWidth": 5.0, "transFreq1": 100.0, "transFreq2": 200.0},
             {"kind": "transversal", "fs": 250.0, "coeffs": np.random.default_rng(5).standard_normal(700).tolist()}]
    for case, answer in zip(cases, oracle(cases)):
        check(case, answer)


def test_long_delays_do_not_alias(oracle):
    # A pure delay of 600 samples: 2.4 s at 250 Hz on every step (it used to read -1.7 s).
    for delay in (600, 1000, 5000):
        taps = [0.0] * delay + [1.0]
        answer = oracle([{"kind": "transversal", "fs": 250.0, "coeffs": taps}])[0]
        np.testing.assert_allclose(answer["groupDelay"], delay / 250.0, rtol=0, atol=1e-9)
        np.testing.assert_allclose(answer["magnitude"], 20 * math.log10(1 / 32), rtol=0, atol=1e-9)

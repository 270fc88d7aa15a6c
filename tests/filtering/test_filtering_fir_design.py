"""Transversal designs and the transversal bank against scipy as an independent oracle."""
import json
import math
import subprocess

import numpy as np
import pytest
from scipy import signal

RECTANGULAR, BARTLETT, HANNING, HAMMING, BLACKMAN, KAISER = range(6)
LOWPASS, HIGHPASS, BANDPASS, BANDSTOP = range(4)
SCIPY_WINDOW = {RECTANGULAR: "boxcar", BARTLETT: "bartlett", HANNING: "hann", HAMMING: "hamming",
                BLACKMAN: "blackman"}
FS = 250.0


@pytest.fixture(scope="module")
def oracle():
    from wek_testing import binary
    path = binary("filtering_fir_oracle")

    def run(requests):
        done = subprocess.run([str(path)], input=json.dumps(requests), capture_output=True, text=True,
                              timeout=60, check=True)
        results = json.loads(done.stdout)
        assert len(results) == len(requests)
        for r in results:
            assert "error" not in r, r
        return results
    return run


@pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 8, 31, 64, 65, 257])
def test_fixed_windows_match_scipy_symmetric_windows(oracle, n):
    names = list(SCIPY_WINDOW)
    results = oracle([{"op": "window", "n": n, "window": w} for w in names])
    for w, r in zip(names, results):
        expected = signal.get_window(SCIPY_WINDOW[w], n, fftbins=False)
        np.testing.assert_allclose(r["values"], expected, rtol=0, atol=1e-12, err_msg=SCIPY_WINDOW[w])


def _firwin(n, cutoff, window, ftype):
    pass_zero = {LOWPASS: True, HIGHPASS: False, BANDPASS: False, BANDSTOP: True}[ftype]
    return signal.firwin(n, cutoff, window=SCIPY_WINDOW[window], pass_zero=pass_zero, scale=False, fs=FS)


def _design_cases():
    cases = []
    for window in SCIPY_WINDOW:
        for n in (5, 6, 33, 64, 101):
            cases.append((window, n, LOWPASS, (40.0,)))
            cases.append((window, n, BANDPASS, (8.0, 30.0)))
            if n % 2:  # scipy refuses even lengths that pass the Nyquist frequency
                cases.append((window, n, HIGHPASS, (1.0,)))
                cases.append((window, n, BANDSTOP, (45.0, 55.0)))
    return cases


def test_windowed_designs_match_firwin_unscaled(oracle):
    cases = _design_cases()
    requests = []
    for window, n, ftype, freqs in cases:
        req = {"op": "design", "fs": FS, "taps": n, "f1": freqs[0], "window": window, "type": ftype}
        if len(freqs) == 2:
            req["f2"] = freqs[1]
        requests.append(req)
    for (window, n, ftype, freqs), r in zip(cases, oracle(requests)):
        cutoff = freqs[0] if len(freqs) == 1 else list(freqs)
        expected = _firwin(n, cutoff, window, ftype)
        np.testing.assert_allclose(r["taps"], expected, rtol=0, atol=1e-12,
                                   err_msg=f"window {window} n {n} type {ftype}")
        # Only even band designs complain (about their length); every odd design is silent.
        if n % 2 and ftype in (LOWPASS, HIGHPASS, BANDPASS, BANDSTOP):
            assert r["out"] == ""


@pytest.mark.parametrize("ripple,width", [(0.5, 10.0), (0.1, 10.0), (0.01, 10.0), (0.001, 10.0),
                                          (0.001, 3.0), (1e-4, 25.0), (0.003, 7.5)])
def test_kaiser_length_and_beta_follow_the_formulas(oracle, ripple, width):
    r = oracle([{"op": "kaiser_params", "fs": FS, "ripple": ripple, "tw": width}])[0]
    a = -20.0 * math.log10(ripple)
    delta = 2.0 * math.pi * width / FS
    est = (a - 7.95) / (2.285 * delta) if a > 21 else 5.79 / delta
    n = math.ceil(est)
    assert r["taps"] == (n + 1 if n % 2 == 0 else n + 2)
    assert r["taps"] % 2 == 1
    assert r["beta"] == pytest.approx(signal.kaiser_beta(a), abs=1e-12)
    if a > 21:
        scipy_taps, scipy_beta = signal.kaiserord(a, width / (FS / 2))
        assert scipy_beta == pytest.approx(r["beta"], abs=1e-12)
        # kaiserord gives ceil(L) + 1; the odd-length rule adds one more when ceil(L) is odd.
        assert r["taps"] == (scipy_taps if n % 2 == 0 else scipy_taps + 1)


@pytest.mark.parametrize("ripple", [0.5, 0.01, 0.001, 1e-4])
def test_kaiser_designs_match_firwin_with_kaiser_window(oracle, ripple):
    reqs = [{"op": "kaiser_window", "fs": FS, "ripple": ripple, "tw": 10.0},
            {"op": "kaiser_params", "fs": FS, "ripple": ripple, "tw": 10.0},
            {"op": "kaiser_design", "fs": FS, "ripple": ripple, "tw": 10.0, "f1": 40.0, "type": LOWPASS},
            {"op": "kaiser_design", "fs": FS, "ripple": ripple, "tw": 10.0, "f1": 40.0, "type": HIGHPASS},
            {"op": "kaiser_design", "fs": FS, "ripple": ripple, "tw": 10.0, "f1": 10.0, "f2": 30.0,
             "type": BANDPASS},
            {"op": "kaiser_design", "fs": FS, "ripple": ripple, "tw": 10.0, "f1": 45.0, "f2": 55.0,
             "type": BANDSTOP}]
    window, params, lp, hp, bp, bs = oracle(reqs)
    n, beta = params["taps"], params["beta"]
    np.testing.assert_allclose(window["values"], signal.windows.kaiser(n, beta, sym=True), rtol=0, atol=1e-12)
    kw = ("kaiser", beta)
    for got, cutoff, pz in ((lp, 40.0, True), (hp, 40.0, False), (bp, [10.0, 30.0], False),
                            (bs, [45.0, 55.0], True)):
        expected = signal.firwin(n, cutoff, window=kw, pass_zero=pz, scale=False, fs=FS)
        np.testing.assert_allclose(got["taps"], expected, rtol=0, atol=1e-12)
        assert got["out"] == ""


@pytest.mark.parametrize("block", [1, 7, 64, 250, 1000])
@pytest.mark.parametrize("ntaps", [1, 2, 31, 64, 257])
def test_running_taps_equals_lfilter_whatever_the_block_size(oracle, block, ntaps):
    rng = np.random.default_rng(ntaps * 1000 + block)
    taps = rng.standard_normal(ntaps)
    x = rng.standard_normal((3, 1000))
    r = oracle([{"op": "filter", "coeffs": taps.tolist(), "x": x.tolist(), "block": block}])[0]
    expected = signal.lfilter(taps, 1.0, x, axis=1)
    np.testing.assert_allclose(np.array(r["y"]), expected, rtol=0, atol=1e-12)


def test_designed_lowpass_filters_like_lfilter_of_its_taps(oracle):
    design, = oracle([{"op": "design", "fs": FS, "taps": 101, "f1": 30.0, "window": HAMMING, "type": LOWPASS}])
    x = np.random.default_rng(7).standard_normal((2, 700))
    r = oracle([{"op": "filter", "coeffs": design["taps"], "x": x.tolist(), "block": 33}])[0]
    np.testing.assert_allclose(np.array(r["y"]), signal.lfilter(design["taps"], 1.0, x, axis=1), rtol=0, atol=1e-12)


@pytest.mark.parametrize("ripple,width", [(0.0, 10.0), (-0.1, 10.0), (0.01, 0.0), (0.01, -5.0),
                                          (0.01, 1e-12), (0.01, 1e-7)])
def test_degenerate_kaiser_designs_are_refused_with_zero_taps(oracle, ripple, width):
    reqs = [{"op": "kaiser_params", "fs": FS, "ripple": ripple, "tw": width},
            {"op": "kaiser_design", "fs": FS, "ripple": ripple, "tw": width, "f1": 40.0, "type": LOWPASS},
            {"op": "filter", "coeffs": [], "x": [[1.0, 2.0, 3.0]], "block": 2}]
    params, design, zero = oracle(reqs)
    assert params["taps"] == 0
    assert "Kaiser design refused" in params["out"]
    assert design["taps"] == []
    assert zero["y"] == [[0.0, 0.0, 0.0]]

"""Recursive designs and their sample-by-sample run against scipy.signal as an independent oracle.

Conventions that differ from scipy's, stated once:
- Band designs take a centre and a width; scipy takes the edges centre -/+ width/2.
- Chebyshev II's cut-off is the stop-band edge, as scipy's cheby2 Wn.
Every design matches scipy's response itself, sign included.
"""
import json
import math
import random
import subprocess

import numpy as np
import pytest
from scipy import signal

FS = 1000.0
FAMILIES = ("butterworth", "chebyshev1", "chebyshev2")
TYPES = ("lowpass", "highpass", "bandpass", "bandstop")
# cut-off (or centre) and band width in Hz at FS
FREQUENCIES = ((20.0, 8.0), (100.0, 40.0), (250.0, 100.0), (400.0, 60.0))
DB = {"butterworth": 1.0, "chebyshev1": 0.5, "chebyshev2": 40.0}


@pytest.fixture(scope="module")
def oracle():
    from wek_testing import binary
    path = binary("filtering_iir_oracle")

    def run(request):
        done = subprocess.run([str(path)], input=json.dumps(request), capture_output=True, text=True,
                              timeout=120, check=True)
        return json.loads(done.stdout)
    return run


def scipy_sos(case):
    nyq = case["fs"] / 2.0
    if case["type"] in ("lowpass", "highpass"):
        wn = case["cutoff"] / nyq
    else:
        half = case["bandwidth"] / 2.0
        wn = [(case["cutoff"] - half) / nyq, (case["cutoff"] + half) / nyq]
    family = case["family"]
    if family == "butterworth":
        return signal.butter(case["order"], wn, case["type"], output="sos")
    if family == "chebyshev1":
        return signal.cheby1(case["order"], case["ripple"], wn, case["type"], output="sos")
    return signal.cheby2(case["order"], case["ripple"], wn, case["type"], output="sos")


def design_case(family, ftype, order, cutoff, bandwidth):
    return {"family": family, "type": ftype, "order": order, "fs": FS, "cutoff": cutoff,
            "bandwidth": bandwidth, "ripple": DB[family]}


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("ftype", TYPES)
def test_designs_match_scipy_frequency_response(oracle, family, ftype):
    cases = [design_case(family, ftype, order, fc, bw) for order in range(1, 9) for fc, bw in FREQUENCIES]
    answers = oracle({"designs": cases})["designs"]
    for case, sos in zip(cases, answers):
        assert sos is not None, case
        ours = np.array(sos)
        stages = (case["order"] + 1) // 2 if ftype in ("lowpass", "highpass") else case["order"]
        assert ours.shape == (stages, 6), case
        _, h_ours = signal.sosfreqz(ours, worN=1024)
        _, h_ref = signal.sosfreqz(scipy_sos(case), worN=1024)
        err = np.max(np.abs(h_ours - h_ref))
        assert err < 1e-9, f"{case}: max |H - H_scipy| = {err}"


@pytest.mark.parametrize("family", FAMILIES)
def test_odd_high_pass_keeps_the_signals_sign(oracle, family):
    cases = [design_case(family, "highpass", order, 100.0, -1.0) for order in (1, 3, 5)]
    for case, sos in zip(cases, oracle({"designs": cases})["designs"]):
        sos = np.array(sos)
        _, h = signal.sosfreqz(sos, worN=[math.pi])
        assert h[0] == pytest.approx(1.0, abs=1e-9), case  # +1 at Nyquist, as scipy's
        b = sos[-1][:3]  # the first-order section: 1 - z^-1, times the gain when it is the only one
        assert b[0] > 0 and b[1] == -b[0] and b[2] == 0.0, case
        assert case["order"] == 1 or b[0] == 1.0, case


def random_signal(n, seed):
    return np.random.default_rng(seed).standard_normal(n)


@pytest.mark.parametrize("family,ftype,order,cutoff,bandwidth", [
    ("butterworth", "bandpass", 8, 20.0, 10.0),
    ("butterworth", "highpass", 5, 30.0, -1.0),
    ("butterworth", "highpass", 1, 5.0, -1.0),
    ("chebyshev1", "highpass", 3, 5.0, -1.0),
    ("chebyshev1", "lowpass", 6, 50.0, -1.0),
    ("chebyshev1", "bandstop", 3, 50.0, 8.0),
    ("chebyshev2", "bandpass", 4, 40.0, 20.0),
    ("chebyshev2", "highpass", 7, 10.0, -1.0),
])
def test_filtering_matches_sosfilt_and_is_block_size_independent(oracle, family, ftype, order, cutoff,
                                                                 bandwidth):
    fs = 250.0
    x = random_signal(6000, order * 7 + len(ftype))
    base = {"family": family, "type": ftype, "order": order, "fs": fs, "cutoff": cutoff,
            "bandwidth": bandwidth, "ripple": DB[family], "signal": x.tolist()}
    whole = dict(base)
    uneven = dict(base, blocks=[1, 250, 7, 10, 999, 3, 64])
    y_whole, y_blocks = (np.array(y) for y in oracle({"filters": [whole, uneven]})["filters"])
    # State is carried exactly from block to block.
    assert y_whole.tobytes() == y_blocks.tobytes()
    case = dict(base)
    case["fs"] = fs
    ref = signal.sosfilt(scipy_sos(case), x)
    err = np.max(np.abs(y_whole - ref))
    assert err < 1e-9, f"max |y - sosfilt| = {err}"


# The Audio EQ Cookbook formulas, written out independently; results are normalised by a0.
def cookbook(kind, f, p1, p2):
    w0 = 2.0 * math.pi * f
    sn, cs = math.sin(w0), math.cos(w0)
    if kind in ("LowPass", "HighPass", "BandPass1", "BandPass2", "BandStop", "AllPass"):
        q = p1
        alpha = sn / (2.0 * q)
        a = (1.0 + alpha, -2.0 * cs, 1.0 - alpha)
        b = {
            "LowPass": ((1.0 - cs) / 2.0, 1.0 - cs, (1.0 - cs) / 2.0),
            "HighPass": ((1.0 + cs) / 2.0, -(1.0 + cs), (1.0 + cs) / 2.0),
            "BandPass1": (sn / 2.0, 0.0, -sn / 2.0),  # constant skirt gain, peak gain Q
            "BandPass2": (alpha, 0.0, -alpha),       # constant 0 dB peak gain
            "BandStop": (1.0, -2.0 * cs, 1.0),
            "AllPass": (1.0 - alpha, -2.0 * cs, 1.0 + alpha),
        }[kind]
    elif kind == "IIRNotch":
        r = math.exp(-(w0 / 2.0) / p1)
        b, a = (1.0, -2.0 * cs, 1.0), (1.0, -2.0 * r * cs, r * r)
    elif kind in ("LowShelf", "HighShelf"):
        big_a = 10.0 ** (p1 / 40.0)
        alpha = sn / 2.0 * math.sqrt((big_a + 1.0 / big_a) * (1.0 / p2 - 1.0) + 2.0)
        k = 2.0 * math.sqrt(big_a) * alpha
        sign = 1.0 if kind == "LowShelf" else -1.0
        b = (big_a * ((big_a + 1) - sign * (big_a - 1) * cs + k),
             sign * 2 * big_a * ((big_a - 1) - sign * (big_a + 1) * cs),
             big_a * ((big_a + 1) - sign * (big_a - 1) * cs - k))
        a = ((big_a + 1) + sign * (big_a - 1) * cs + k,
             -sign * 2 * ((big_a - 1) + sign * (big_a + 1) * cs),
             (big_a + 1) + sign * (big_a - 1) * cs - k)
    else:  # peaking EQ, band width in octaves
        big_a = 10.0 ** (p1 / 40.0)
        alpha = sn * math.sinh(math.log(2.0) / 2.0 * p2 * w0 / sn)
        b = (1 + alpha * big_a, -2 * cs, 1 - alpha * big_a)
        a = (1 + alpha / big_a, -2 * cs, 1 - alpha / big_a)
    return [b[0] / a[0], b[1] / a[0], b[2] / a[0], 1.0, a[1] / a[0], a[2] / a[0]]


def test_cookbook_biquads_match_the_published_formulas(oracle):
    rng = random.Random(20240611)
    requests = []
    for _ in range(40):
        f = rng.uniform(0.005, 0.45)
        requests += [
            {"kind": k, "f": f, "p1": rng.uniform(0.2, 8.0)}
            for k in ("LowPass", "HighPass", "BandPass1", "BandPass2", "BandStop", "AllPass", "IIRNotch")
        ]
        requests += [{"kind": k, "f": f, "p1": rng.uniform(-15.0, 15.0), "p2": rng.uniform(0.2, 1.0)}
                     for k in ("LowShelf", "HighShelf")]
        requests.append({"kind": "BandShelf", "f": f, "p1": rng.uniform(-15.0, 15.0), "p2": rng.uniform(0.1, 2.0)})
    answers = oracle({"rbj": requests})["rbj"]
    for r, got in zip(requests, answers):
        want = cookbook(r["kind"], r["f"], r["p1"], r.get("p2", 0.0))
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12, err_msg=str(r))

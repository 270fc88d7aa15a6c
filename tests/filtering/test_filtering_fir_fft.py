"""FFT and phase unwrapping against numpy.

Conventions checked here: fft1d with direction d computes (1/sqrt(N)) * sum x[n] exp(+i 2 pi d n k / N),
so direction +1 equals numpy.fft.ifft(x) * sqrt(N) and direction -1 equals numpy.fft.fft(x) / sqrt(N);
calculateFft keeps bins 0 .. n // 2 of the +1 transform of x zero-padded to the next power of two.
Each twiddle comes from its own angle reduced to one period, so the rounding error grows only with
log N: 1e-12 holds at every length up to the 2^20 points the frequency responses may use.
"""
import json
import math
import subprocess

import numpy as np
import pytest


@pytest.fixture(scope="module")
def oracle():
    from wek_testing import binary
    path = binary("filtering_fir_oracle")

    def run(requests):
        done = subprocess.run([str(path)], input=json.dumps(requests), capture_output=True, text=True,
                              timeout=60, check=True)
        return json.loads(done.stdout)
    return run


POWERS = [1, 2, 4, 8, 16, 64, 256, 1024, 2048, 4096, 8192, 1 << 17]


def tolerance(n):
    return 1e-12


@pytest.mark.parametrize("direction", [1, -1])
def test_fft1d_matches_numpy_for_power_of_two_lengths(oracle, direction):
    rng = np.random.default_rng(direction + 5)
    data = [rng.standard_normal(n) + 1j * rng.standard_normal(n) for n in POWERS]
    results = oracle([{"op": "fft1d", "re": x.real.tolist(), "im": x.imag.tolist(), "dir": direction}
                      for x in data])
    for x, r in zip(data, results):
        n = len(x)
        expected = np.fft.ifft(x) * math.sqrt(n) if direction == 1 else np.fft.fft(x) / math.sqrt(n)
        got = np.array(r["re"]) + 1j * np.array(r["im"])
        np.testing.assert_allclose(got, expected, rtol=0, atol=tolerance(n), err_msg=f"n={n}")


def test_fft1d_refuses_lengths_that_are_not_powers_of_two(oracle):
    results = oracle([{"op": "fft1d", "re": [1.0] * n, "im": [0.0] * n, "dir": 1} for n in (0, 3, 1000)])
    assert all(r["re"] == [] and r["im"] == [] for r in results)


@pytest.mark.parametrize("n", [1, 2, 3, 4, 7, 8, 100, 257, 1000, 1024, 1025, 5000, 1 << 18])
def test_calculate_fft_is_the_padded_positive_exponent_half_spectrum(oracle, n):
    x = np.random.default_rng(n).standard_normal(n)
    r = oracle([{"op": "fft", "x": x.tolist()}])[0]
    padded = 1 << (n - 1).bit_length()
    full = np.conj(np.fft.fft(x, padded)) / math.sqrt(padded)
    got = np.array(r["re"]) + 1j * np.array(r["im"])
    assert len(got) == n // 2 + 1
    np.testing.assert_allclose(got, full[: n // 2 + 1], rtol=0, atol=tolerance(padded))


def test_empty_input_gives_empty_results(oracle):
    fft, unwrapped = oracle([{"op": "fft", "x": []}, {"op": "unwrap", "p": []}])
    assert fft["re"] == [] and unwrapped["values"] == []


def test_unwrap_matches_numpy_on_multi_turn_phases(oracle):
    rng = np.random.default_rng(3)
    ramps = [np.linspace(0, 40 * np.pi, 501), np.linspace(0, -25 * np.pi, 300),
             np.cumsum(rng.uniform(-3.0, 3.0, 400))]
    cases = [np.angle(np.exp(1j * r)) for r in ramps]
    cases += [np.array([3.0, -3.0]), np.array([-8.0, 3.0]), np.array([0.5]), rng.uniform(-10, 10, 200),
              np.array([0.0, np.pi, 0.0, -np.pi, 0.0])]
    results = oracle([{"op": "unwrap", "p": c.tolist()} for c in cases])
    for c, r in zip(cases, results):
        np.testing.assert_allclose(r["values"], np.unwrap(c), rtol=0, atol=1e-12)

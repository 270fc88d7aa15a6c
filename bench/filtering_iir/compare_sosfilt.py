"""Runs bench_iir_cascade and times scipy.signal.sosfilt on the same data and block sizes.

Usage: .venv/bin/python bench/filtering_iir/compare_sosfilt.py [build-dir]
Prints samples per second for each, the ratio to scipy, the fraction of the machine's
multiply-add limit (5 multiply-adds per biquad per sample, two-lane vectors), and the per-call
overhead of short blocks, extrapolated to an empty block from the 10- and 20-sample calls
(2 t(10) - t(20)).
"""
import json
import pathlib
import subprocess
import sys
import time

import numpy as np
from scipy import signal

CHANNELS, FS, ORDER, CENTRE, WIDTH, LENGTH = 32, 250.0, 8, 20.0, 10.0, 25000
STAGES = ORDER
NAMES = ("BM_IirBank", "BM_IirChannelFilters", "BM_IirLockstepPairs")


def make_signal():
    n = np.arange(LENGTH, dtype=float)
    return np.stack([np.sin(0.05 * n + c) + 0.5 * np.cos(0.31 * n) for c in range(CHANNELS)])


def scipy_rate(block):
    nyq = FS / 2
    sos = signal.butter(ORDER, [(CENTRE - WIDTH / 2) / nyq, (CENTRE + WIDTH / 2) / nyq], "bandpass", output="sos")
    x = make_signal()
    zi = np.zeros((sos.shape[0], CHANNELS, 2))
    blocks = [x[:, at:at + block] for at in range(0, LENGTH - block + 1, block)]
    calls, start = 0, time.perf_counter()
    while time.perf_counter() - start < 1.0:
        for b in blocks:
            _, zi = signal.sosfilt(sos, b, axis=1, zi=zi)
        calls += len(blocks)
    elapsed = time.perf_counter() - start
    return calls * CHANNELS * block / elapsed, elapsed / calls


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build")
    out = subprocess.run([str(build / "bin" / "bench_iir_cascade"), "--benchmark_format=json"],
                         capture_output=True, text=True, check=True).stdout
    rates = {b["name"]: b for b in json.loads(out)["benchmarks"]}
    limit = rates["BM_MachineMultiplyAdd"]["items_per_second"] / (5 * STAGES)
    print(f"machine limit: {limit:,.0f} samples/s (8 biquads, 5 multiply-adds each)")
    per_call = {}
    for block in (250, 10):
        ref, ref_call = scipy_rate(block)
        print(f"-- {CHANNELS} channels x {block} samples: scipy.signal.sosfilt {ref:,.0f} samples/s,"
              f" {ref_call * 1e6:.2f} us per call")
        for name in NAMES:
            b = rates[f"{name}/{block}"]
            r = b["items_per_second"]
            call_ns = b["real_time"] if b["time_unit"] == "ns" else b["real_time"] * 1e3
            per_call[(name, block)] = call_ns
            print(f"   {name:22s} {r:,.0f} samples/s  x{r / ref:.2f} scipy  {r / limit:.1%} of limit"
                  f"  {call_ns / 1e3:.2f} us per call")
    for name in NAMES:
        b20 = rates[f"{name}/20"]
        t20 = b20["real_time"] if b20["time_unit"] == "ns" else b20["real_time"] * 1e3
        overhead = 2 * per_call[(name, 10)] - t20
        print(f"per-call overhead of short blocks, {name}: {overhead:.0f} ns")


if __name__ == "__main__":
    main()

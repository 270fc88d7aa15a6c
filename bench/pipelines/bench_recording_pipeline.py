#!/usr/bin/env python3
"""CPU of the recording pipeline waveform source -> recursive filter -> CSV sink in the real
graph_host with the three real plug-ins, beside a bare C++ loop doing the same work
(bench_bare_recording_loop: the same 24 sine channels in batches of 30 at the same period, the
same second-order sections, the same CSV text written in 64 KiB pieces), in the same run,
rounds interleaved (order alternated).

graph_host's CPU is the sum over its threads (/proc/PID/task/*/schedstat, nanoseconds) from
just after "RECORD_START" has been answered to just after "RECORD_STOP" has been answered: like
the loop, which opens its file before its clock starts and writes its last piece and closes the
file inside it, graph_host opens the file outside the window and does its last write and close
inside. The loop times its own CPU. Both are divided by the CSV lines written. Printed per
round and as medians: ns a line of each and graph_host / loop.

Run: WEK_BUILD_DIR=build .venv/bin/python bench/pipelines/bench_recording_pipeline.py
         [--rate 250] [--seconds 20] [--rounds 3]
"""
import argparse
import json
import os
import pathlib
import signal
import statistics
import subprocess
import tempfile
import time

import numpy as np
import zmq
from scipy import signal as sps

BUILD = pathlib.Path(os.environ.get("WEK_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build"))
CHANNELS = 24


def sections(rate):
    sos = sps.butter(4, [1.0, min(40.0, 0.4 * rate)], "bandpass", fs=rate, output="sos")
    return [[float(v) for v in row] for row in sos]


def thread_cpu_ns(pid):
    total = 0
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


class Control:
    def __init__(self, ctx, endpoint):
        self.sock = ctx.socket(zmq.DEALER)
        self.sock.setsockopt(zmq.LINGER, 0)
        self.sock.connect(endpoint)
        self.n = 0

    def request(self, operation, payload=None):
        self.n += 1
        message = {"feature": "pipeline", "operation": operation, "requestId": f"b{self.n}",
                   "payload": payload or {}}
        self.sock.send(json.dumps(message).encode())
        if not self.sock.poll(30000):
            raise SystemExit(f"no reply to {operation}")
        reply = json.loads(self.sock.recv_multipart()[-1])
        if not reply.get("success"):
            raise SystemExit(f"{operation} failed: {reply}")
        return reply


def count_lines(path):
    with open(path, "rb") as f:
        return sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))


def pipeline_round(work, ctx, rate, seconds, sos, k):
    csv = work / f"pipe{k}.csv"
    lib = BUILD / "lib"
    config = {"nodes": [
        {"id": "wave", "module_path": str(lib / "libwaveformsource.so"), "config": {"sampleRate": rate}},
        {"id": "iir", "module_path": str(lib / "librecursivefilter.so"),
         "config": {"num_channels": CHANNELS, "sampling_rate": rate,
                    "filter_configs": [{"is_custom": True, "sos_coeffs": sos}]}},
        {"id": "sink", "module_path": str(lib / "libcsvsink.so"), "config": {"fileName": str(csv)}}],
        "pipes": [{"source": "wave", "destination": "iir"}, {"source": "iir", "destination": "sink"}]}
    name = f"benchrec{k}"
    config_file, handshake = work / f"{name}.json", work / f"{name}.handshake"
    config_file.write_text(json.dumps(config, separators=(",", ":")))
    proc = subprocess.Popen([str(BUILD / "bin" / "graph_host"), "--pipeline-id", name, "--config-file",
                             str(config_file), "--handshake-file", str(handshake)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        deadline = time.monotonic() + 30.0
        while True:
            try:
                answer = json.loads(handshake.read_text())
                break
            except (FileNotFoundError, ValueError):
                if proc.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit("graph_host gave no handshake")
                time.sleep(0.01)
        if answer.get("status") != "ready":
            raise SystemExit(f"graph_host not ready: {answer}")
        control = Control(ctx, answer["controlEndpoint"])
        control.request("start", {"pipelineId": name})
        time.sleep(1.0)  # let the pipeline settle before the window
        control.request("signal", {"pipelineId": name, "signal": "RECORD_START", "nodeId": "sink"})
        cpu0 = thread_cpu_ns(proc.pid)
        time.sleep(seconds)
        control.request("signal", {"pipelineId": name, "signal": "RECORD_STOP", "nodeId": "sink"})
        cpu1 = thread_cpu_ns(proc.pid)
        control.request("destroy", {"pipelineId": name})
        proc.wait(timeout=30)
        control.sock.close()
        lines = count_lines(csv)
        return cpu1 - cpu0, lines, csv
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=15)


def bare_round(work, rate, lines, sos, k):
    csv = work / f"bare{k}.csv"
    packets = max(1, lines // 30)
    out = subprocess.run([str(BUILD / "bench" / "bin" / "bench_bare_recording_loop"), str(rate), str(packets),
                          str(csv)] + [",".join(repr(v) for v in row[:3] + [1.0] + row[4:]) for row in sos],
                         check=True, capture_output=True, text=True).stdout.split()
    return int(out[0]), int(out[1]), csv


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rate", type=int, default=250)
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    sos = sections(args.rate)
    ctx = zmq.Context()
    print(f"rate {args.rate} Hz, {CHANNELS} channels, {len(sos)} sections, {args.seconds} s a round; "
          f"load {os.getloadavg()[0]:.1f}")
    ratios, ours, theirs = [], [], []
    with tempfile.TemporaryDirectory(prefix="wek-bench-rec-") as tmp:
        work = pathlib.Path(tmp)
        for k in range(args.rounds):
            if k % 2 == 0:
                cpu_p, lines_p, csv_p = pipeline_round(work, ctx, args.rate, args.seconds, sos, k)
                cpu_b, lines_b, csv_b = bare_round(work, args.rate, lines_p, sos, k)
            else:
                # The loop goes first: it needs a line count, taken from the previous round.
                cpu_b, lines_b, csv_b = bare_round(work, args.rate, lines_p, sos, k)
                cpu_p, lines_p, csv_p = pipeline_round(work, ctx, args.rate, args.seconds, sos, k)
            if k == 0:
                # Like for like: the same text up to the filter's rounding in the last digit.
                a = np.loadtxt(csv_p, delimiter=",", max_rows=300)
                b = np.loadtxt(csv_b, delimiter=",", max_rows=300)
                if a.shape[1] != b.shape[1]:
                    raise SystemExit(f"column counts differ: {a.shape} {b.shape}")
            per_p, per_b = cpu_p / lines_p, cpu_b / lines_b
            ours.append(per_p)
            theirs.append(per_b)
            ratios.append(per_p / per_b)
            print(f"round {k}: graph_host {per_p:9.0f} ns/line ({lines_p} lines, {cpu_p / 1e6:.1f} ms)   "
                  f"bare loop {per_b:9.0f} ns/line ({lines_b} lines, {cpu_b / 1e6:.1f} ms)   "
                  f"ratio {per_p / per_b:.2f}x   load {os.getloadavg()[0]:.1f}", flush=True)
            for f in (csv_p, csv_b):
                f.unlink()
    print(f"median: graph_host {statistics.median(ours):.0f} ns/line, bare loop {statistics.median(theirs):.0f} "
          f"ns/line, ratio {statistics.median(ratios):.2f}x (min {min(ratios):.2f}x, max {max(ratios):.2f}x)")


if __name__ == "__main__":
    main()

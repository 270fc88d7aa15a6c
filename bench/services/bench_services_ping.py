#!/usr/bin/env python3
"""Health-ping round trip of executor_daemon next to a bare pyzmq ROUTER echo in a process of its
own, in interleaved rounds; then the idle wake-ups and CPU of both, over the same window.

Targets: ping p50 within 2x the bare echo; under 10 wake-ups a second when idle (the kernel's
per-thread context-switch counters, summed over the process).

Run: WEK_BUILD_DIR=build .venv/bin/python bench/services/bench_services_ping.py [--count N] [--idle S]
"""
import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import zmq

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from zmq_bench import cpu_seconds, start_peer, wakeups  # noqa: E402

PING = b'{"feature":"health","operation":"ping","requestId":"b"}'
ROUNDS = 10


def connect(ctx, endpoint):
    sock = ctx.socket(zmq.DEALER)
    sock.setsockopt(zmq.LINGER, 0)
    sock.connect(endpoint)
    for _ in range(200):  # until the peer is up
        sock.send(PING)
        if sock.poll(50):
            sock.recv_multipart()
            return sock
    raise SystemExit(f"no answer from {endpoint}")


def round_trips(sock, count, samples):
    for _ in range(count):
        start = time.perf_counter_ns()
        sock.send(PING)
        if not sock.poll(5000):
            raise SystemExit("reply lost")
        sock.recv_multipart()
        samples.append((time.perf_counter_ns() - start) / 1000.0)


def p50_p99(samples):
    samples = sorted(samples)
    return statistics.median(samples), samples[min(len(samples) - 1, int(len(samples) * 0.99))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=5000)
    parser.add_argument("--idle", type=float, default=10.0)
    args = parser.parse_args()

    build = pathlib.Path(os.environ.get("WEK_BUILD_DIR", "build"))
    daemon = build / "bin" / "executor_daemon"
    folder = pathlib.Path(tempfile.mkdtemp(prefix="wekb", dir="/tmp"))
    runner = folder / "graph_host"
    runner.write_text("#!/bin/sh\nexit 0\n")
    runner.chmod(0o700)
    endpoint, pub, echo = f"ipc://{folder}/r.sock", f"ipc://{folder}/p.sock", f"ipc://{folder}/echo.sock"
    env = dict(os.environ, TMPDIR=str(folder), WEK_ENABLE_LOGGING="0")
    proc = subprocess.Popen([str(daemon), "--runner", str(runner), "--endpoint", endpoint, "--log-endpoint", pub],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    peer = start_peer("echo", echo)
    ctx = zmq.Context()
    try:
        ours, bare = connect(ctx, endpoint), connect(ctx, echo)
        daemon_samples, echo_samples = [], []
        for _ in range(ROUNDS):  # interleaved, so both see the same machine load
            round_trips(ours, args.count // ROUNDS, daemon_samples)
            round_trips(bare, args.count // ROUNDS, echo_samples)
        d50, d99 = p50_p99(daemon_samples)
        e50, e99 = p50_p99(echo_samples)
        print(f"{'executor_daemon ping':28s} p50 {d50:8.1f} us   p99 {d99:8.1f} us   (n={len(daemon_samples)})")
        print(f"{'bare ROUTER echo (process)':28s} p50 {e50:8.1f} us   p99 {e99:8.1f} us   (n={len(echo_samples)})")
        print(f"{'ratio p50':28s} {d50 / e50:.2f}x   (target: within 2x)")
        ours.close()
        bare.close()

        time.sleep(0.5)  # let both settle after the last request
        start = time.monotonic()
        before = {p.pid: (wakeups(p.pid), cpu_seconds(p.pid)) for p in (proc, peer)}
        time.sleep(args.idle)
        elapsed = time.monotonic() - start
        for name, p in (("executor_daemon idle", proc), ("bare ROUTER echo idle", peer)):
            w0, c0 = before[p.pid]
            rate = (wakeups(p.pid) - w0) / elapsed
            cpu = 100.0 * (cpu_seconds(p.pid) - c0) / elapsed
            print(f"{name:28s} {rate:8.1f} wake-ups/s   {cpu:5.2f} % of one core   over {elapsed:.0f} s")
        print(f"{'':28s} (target for the daemon: under 10 wake-ups/s)")
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        peer.kill()
        peer.wait(timeout=10)
        ctx.destroy(linger=0)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()

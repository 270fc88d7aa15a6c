#!/usr/bin/env python3
"""Health-ping round trip of executor_daemon next to a bare pyzmq ROUTER echo, and its idle CPU.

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
import threading
import time

import zmq

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from zmq_bench import cpu_seconds, echo_router  # noqa: E402

PING = b'{"feature":"health","operation":"ping","requestId":"b"}'


def round_trips(ctx, endpoint, count):
    sock = ctx.socket(zmq.DEALER)
    sock.setsockopt(zmq.LINGER, 0)
    sock.connect(endpoint)
    sock.send(PING)
    if not sock.poll(10000):
        raise SystemExit(f"no answer from {endpoint}")
    sock.recv_multipart()
    samples = []
    for _ in range(count):
        start = time.perf_counter_ns()
        sock.send(PING)
        if not sock.poll(5000):
            raise SystemExit("reply lost")
        sock.recv_multipart()
        samples.append((time.perf_counter_ns() - start) / 1000.0)
    sock.close()
    return samples


def report(name, samples):
    samples.sort()
    p99 = samples[min(len(samples) - 1, int(len(samples) * 0.99))]
    print(f"{name:28s} p50 {statistics.median(samples):8.1f} us   p99 {p99:8.1f} us   (n={len(samples)})")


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
    endpoint, pub = f"ipc://{folder}/r.sock", f"ipc://{folder}/p.sock"
    proc = subprocess.Popen([str(daemon), "--runner", str(runner), "--endpoint", endpoint, "--log-endpoint", pub],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ctx = zmq.Context()
    stop = threading.Event()
    try:
        report("executor_daemon ping", round_trips(ctx, endpoint, args.count))
        echo = f"ipc://{folder}/echo.sock"
        thread = threading.Thread(target=echo_router, args=(ctx, echo, stop))
        thread.start()
        report("bare pyzmq ROUTER echo", round_trips(ctx, echo, args.count))
        stop.set()
        thread.join()

        before = cpu_seconds(proc.pid)
        time.sleep(args.idle)
        used = cpu_seconds(proc.pid) - before
        print(f"{'idle CPU':28s} {100.0 * used / args.idle:.2f} % of one core over {args.idle:.0f} s")
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        ctx.destroy(linger=0)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()

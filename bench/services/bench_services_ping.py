"""Health-ping round trip of executor_daemon next to a bare C++ ROUTER echo (bench_zmq_echo), in
interleaved rounds with the order alternated; every measurement runs in a fresh client process
(one pyzmq context and socket each: in one shared context the socket connected first is several
times faster than the others, which made earlier figures artefacts). Then the idle wake-ups and
CPU of both, over the same window. The ratio printed is one of latency (round-trip p50), not of
throughput.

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

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from zmq_bench import cpu_seconds, run_clients, start_cpp_echo, wakeups  # noqa: E402

PING = b'{"feature":"health","operation":"ping","requestId":"b"}'
ROUNDS = 10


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
    peer = start_cpp_echo(build, echo)
    try:
        samples = {"daemon": [], "echo": []}
        for r in range(ROUNDS):  # interleaved, order alternated, a fresh client process each time
            order = (("daemon", endpoint), ("echo", echo))
            for name, ep in (order if r % 2 == 0 else order[::-1]):
                samples[name].extend(run_clients(ep, PING, 1, args.count // ROUNDS)[1])
        d50, d99 = p50_p99(samples["daemon"])
        e50, e99 = p50_p99(samples["echo"])
        print(f"{'executor_daemon ping':28s} p50 {d50:8.1f} us   p99 {d99:8.1f} us   (n={len(samples['daemon'])})")
        print(f"{'bare C++ ROUTER echo':28s} p50 {e50:8.1f} us   p99 {e99:8.1f} us   (n={len(samples['echo'])})")
        print(f"{'latency ratio p50':28s} {d50 / e50:.2f}x   (target: within 2x)")

        time.sleep(0.5)  # let both settle after the last request
        start = time.monotonic()
        before = {p.pid: (wakeups(p.pid), cpu_seconds(p.pid)) for p in (proc, peer)}
        time.sleep(args.idle)
        elapsed = time.monotonic() - start
        for name, p in (("executor_daemon idle", proc), ("bare C++ echo idle", peer)):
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
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()

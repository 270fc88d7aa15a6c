#!/usr/bin/env python3
"""Round trips of system "get_state" through wek-interface-server and the echo stub, with 1 and 16
concurrent clients, each client a process of its own (its own GIL, pyzmq context and socket),
next to a bare C++ ROUTER echo (bench_zmq_echo) and a fixed reply behind zmq_poll on two sockets
(bench_zmq_fixed_reply, the floor a server that waits as this one does can reach), all measured in
turns with the order rotated, several rounds; the ratios printed are of throughput (requests per second, all
clients together) and of latency (p50), and each process's CPU time per request (user and
system, all its threads, over the rounds). Then both processes' idle CPU and wake-ups per
second (the kernel's context-switch counters) over the same window.

Run: WEK_BUILD_DIR=build .venv/bin/python bench/interface_server/bench_interface_server_requests.py
     [--requests N] [--rounds R] [--idle SECONDS] [--logging] [--stub echo|builtin]
--logging runs the server with its logger on at the default level (info), as it runs unless
WEK_ENABLE_LOGGING turns it off; without it the logger is off.
--stub chooses what answers "get_state": the echo stub library (the default) or the built-in
headset stub, without a headset. Either way the thread that reads a request runs it while no other
request runs long there (a second thread then takes over reading); the built-in stub's state
queries always run there.
"""
import argparse
import json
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
from zmq_bench import cpu_seconds, run_clients, start_cpp_echo, wakeups  # noqa: E402

BUILD = pathlib.Path(os.environ.get("WEK_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build"))
REQUEST = json.dumps({"feature": "system", "operation": "get_state", "transactionId": "b"}).encode()


def start_cpp(build, name, endpoint):
    """A C++ benchmark peer of the build (wherever the build put it) bound to endpoint."""
    found = sorted(p for p in pathlib.Path(build).rglob(name) if p.is_file() and os.access(p, os.X_OK))
    if not found:
        raise SystemExit(f"{name} not found under {build}")
    return subprocess.Popen([str(found[0]), endpoint])


def measure(endpoint, pid, clients, count):
    """(requests/s, p50, p99, max in us, the peer's CPU us per request)."""
    cpu = cpu_seconds(pid)
    rate, samples = run_clients(endpoint, REQUEST, clients, count)
    cpu_per_request = (cpu_seconds(pid) - cpu) * 1e6 / (clients * count)
    samples.sort()
    p99 = samples[min(len(samples) - 1, int(len(samples) * 0.99))]
    return rate, statistics.median(samples), p99, samples[-1], cpu_per_request


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--requests", type=int, default=2000, help="requests per client")
    parser.add_argument("--rounds", type=int, default=3, help="turns of server and echo per client count")
    parser.add_argument("--idle", type=float, default=10.0, help="seconds of idle CPU measurement")
    parser.add_argument("--logging", action="store_true", help="the server's logger on (level info)")
    parser.add_argument("--stub", choices=("echo", "builtin"), default="echo",
                        help="the echo stub library or the built-in headset stub")
    args = parser.parse_args()

    work = pathlib.Path(tempfile.mkdtemp(prefix="wekb", dir="/tmp"))
    try:
        (work / "devices" / "bench").mkdir(parents=True)
        if args.stub == "echo":
            device_id = "echobench"
            manifest = {"deviceType": device_id, "name": "Echo",
                        "libraryPath": str(BUILD / "tests" / "lib" / "libwek_echo_stub.so")}
        else:
            source = pathlib.Path(__file__).resolve().parents[2] / "devices" / "kadrel-orvane" / "device-manifest.json"
            manifest = json.loads(source.read_text())
            device_id = manifest["deviceType"]
        (work / "devices" / "bench" / "device-manifest.json").write_text(json.dumps(manifest))
        endpoint = f"ipc://{work}/c.sock"
        env = dict(os.environ, WEK_DEVICE_MANIFEST_DIR=str(work / "devices"),
                   WEK_ENABLE_LOGGING="1" if args.logging else "0")
        server = subprocess.Popen([str(BUILD / "bin" / "wek-interface-server"), "--device-id", device_id,
                                   "--zmq-address", endpoint, "--pid-file", str(work / "s.pid")], env=env)
        ctx = zmq.Context()
        try:
            probe = ctx.socket(zmq.DEALER)
            probe.connect(endpoint)
            probe.send(REQUEST)
            if not probe.poll(15000):
                raise SystemExit("server did not answer")
            probe.recv_multipart()
            probe.close(0)

            echo_endpoint = f"ipc://{work}/echo.sock"
            echo = start_cpp_echo(BUILD, echo_endpoint)
            fixed_endpoint = f"ipc://{work}/fixed.sock"
            fixed = start_cpp(BUILD, "bench_zmq_fixed_reply", fixed_endpoint)
            try:
                peers = (("wek-interface-server", endpoint, server), ("bare C++ ROUTER echo", echo_endpoint, echo),
                         ("fixed reply, zmq_poll", fixed_endpoint, fixed))
                for clients in (1, 16):
                    results = {name: [] for name, _, _ in peers}
                    for r in range(args.rounds):  # interleaved, order rotated: drifts of the machine hit all
                        for name, ep, p in (peers[r % 3:] + peers[:r % 3])[::1 if r % 2 == 0 else -1]:
                            results[name].append(measure(ep, p.pid, clients, args.requests))
                    medians = {}
                    for name, rounds in results.items():
                        medians[name] = rate, p50, p99, worst, cpu = tuple(statistics.median(r[i] for r in rounds)
                                                                           for i in range(5))
                        print(f"{name:22s} {clients:2d} clients: {rate:9.0f} req/s   p50 {p50:8.1f} us   "
                              f"p99 {p99:8.1f} us   max {worst:9.1f} us   CPU {cpu:6.1f} us/request   "
                              f"(median of {args.rounds})")
                    ours, bare = medians["wek-interface-server"], medians["bare C++ ROUTER echo"]
                    floor = medians["fixed reply, zmq_poll"]
                    print(f"{'':22s} {clients:2d} clients: throughput {ours[0] / bare[0]:.2f}x the echo's, "
                          f"latency p50 {ours[1] / bare[1]:.2f}x the echo's, CPU per request "
                          f"{ours[4] / bare[4]:.2f}x the echo's")
                    print(f"{'':22s} {clients:2d} clients: the fixed reply's latency p50 {floor[1] / bare[1]:.2f}x "
                          f"the echo's, throughput {floor[0] / bare[0]:.2f}x")

                before = {name: (cpu_seconds(p.pid), wakeups(p.pid)) for name, _, p in peers}
                time.sleep(args.idle)
                for name, _, p in peers:
                    cpu = cpu_seconds(p.pid) - before[name][0]
                    woke = wakeups(p.pid) - before[name][1]
                    print(f"{name:22s} idle over {args.idle:.0f} s: {100.0 * cpu / args.idle:5.2f}% of one core, "
                          f"{woke / args.idle:7.1f} wake-ups/s")
            finally:
                for p in (echo, fixed):
                    p.terminate()
                    p.wait(timeout=15)
        finally:
            server.terminate()
            server.wait(timeout=15)
            ctx.term()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

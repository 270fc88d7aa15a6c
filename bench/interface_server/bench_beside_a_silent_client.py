#!/usr/bin/env python3
"""Latency of system "get_state" round trips of one reading client, beside a client that sends
requests and never reads them, next to the same round trips with no such client: the two measured
in turns (the order alternated), several rounds, on one server (the built-in headset stub, without
a headset, or the echo stub library). Each silent client is a process of its own that sends
--silent requests as fast as it can and then waits, never reading; it is killed after its round.
Printed per round and kind: p50, p99 and worst round trip in ms. Then how long the server takes to
stop (SIGTERM to exit) with a last silent client's requests in hand, next to a stop without one.

Run: WEK_BUILD_DIR=build .venv/bin/python bench/interface_server/bench_beside_a_silent_client.py
     [--requests N] [--silent N] [--rounds R] [--stub builtin|echo] [--silent-operation get_state|scan]
"""
import argparse
import json
import os
import pathlib
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import zmq

BUILD = pathlib.Path(os.environ.get("WEK_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build"))
SOURCE = pathlib.Path(__file__).resolve().parents[2]
STATE = json.dumps({"feature": "system", "operation": "get_state", "transactionId": "b"}).encode()

SILENT = r"""
import sys, zmq
endpoint, count, request = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode()
ctx = zmq.Context()
s = ctx.socket(zmq.DEALER)
s.setsockopt(zmq.RCVHWM, 1)
s.setsockopt(zmq.RCVBUF, 4096)
s.setsockopt(zmq.SNDHWM, 0)
s.connect(endpoint)
for _ in range(count):
    s.send(request)
print("sent", flush=True)
sys.stdin.read()
"""


def start_server(work, stub):
    (work / "devices" / "bench").mkdir(parents=True, exist_ok=True)
    if stub == "echo":
        device_id = "echobench"
        manifest = {"deviceType": device_id, "name": "Echo",
                    "libraryPath": str(BUILD / "tests" / "lib" / "libwek_echo_stub.so")}
    else:
        manifest = json.loads((SOURCE / "devices" / "kadrel-orvane" / "device-manifest.json").read_text())
        device_id = manifest["deviceType"]
    (work / "devices" / "bench" / "device-manifest.json").write_text(json.dumps(manifest))
    endpoint = f"ipc://{work}/c.sock"
    env = dict(os.environ, WEK_DEVICE_MANIFEST_DIR=str(work / "devices"), WEK_ENABLE_LOGGING="0")
    server = subprocess.Popen([str(BUILD / "bin" / "wek-interface-server"), "--device-id", device_id,
                               "--zmq-address", endpoint, "--pid-file", str(work / "s.pid")], env=env)
    return server, endpoint


def round_trips(ctx, endpoint, count):
    sock = ctx.socket(zmq.DEALER)
    sock.setsockopt(zmq.LINGER, 0)
    sock.setsockopt(zmq.RCVTIMEO, 30000)
    sock.connect(endpoint)
    samples = []
    for _ in range(count):
        t = time.perf_counter()
        sock.send(STATE)
        sock.recv_multipart()
        samples.append((time.perf_counter() - t) * 1000)
    sock.close()
    samples.sort()
    return statistics.median(samples), samples[min(len(samples) - 1, int(len(samples) * 0.99))], samples[-1]


def silent_client(endpoint, count, request):
    proc = subprocess.Popen([sys.executable, "-c", SILENT, endpoint, str(count), request],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    return proc


def wait_up(ctx, endpoint, server):
    probe = ctx.socket(zmq.DEALER)
    probe.setsockopt(zmq.LINGER, 0)
    probe.connect(endpoint)
    probe.send(STATE)
    poller = zmq.Poller()
    poller.register(probe, zmq.POLLIN)
    deadline = time.monotonic() + 20
    while not poller.poll(100):
        if server.poll() is not None or time.monotonic() > deadline:
            raise SystemExit("server did not start")
    probe.close()


def stop_time(server):
    t = time.perf_counter()
    server.send_signal(signal.SIGTERM)
    server.wait(timeout=120)
    return time.perf_counter() - t


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--requests", type=int, default=500, help="round trips per measurement")
    parser.add_argument("--silent", type=int, default=50000, help="requests each silent client sends")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--stub", choices=("builtin", "echo"), default="builtin")
    parser.add_argument("--silent-operation", choices=("get_state", "scan"), default="get_state")
    args = parser.parse_args()
    silent_request = json.dumps({"feature": "device", "operation": "scan"} if args.silent_operation == "scan"
                                else {"feature": "system", "operation": "get_state"})
    work = pathlib.Path(tempfile.mkdtemp(prefix="wekb", dir="/tmp"))
    ctx = zmq.Context()
    try:
        server, endpoint = start_server(work, args.stub)
        wait_up(ctx, endpoint, server)
        print(f"get_state round trips (ms), {args.requests} per measurement, stub {args.stub}; silent client "
              f"sends {args.silent} {args.silent_operation}")
        print(f"{'round':>5} {'kind':>14} {'p50':>8} {'p99':>8} {'worst':>8}")
        for r in range(args.rounds):
            kinds = ("alone", "beside silent") if r % 2 == 0 else ("beside silent", "alone")
            for kind in kinds:
                silent = None
                if kind == "beside silent":
                    silent = silent_client(endpoint, args.silent, silent_request)
                    silent.stdout.readline()  # all handed to its socket: the server is reading them now
                p50, p99, worst = round_trips(ctx, endpoint, args.requests)
                if silent:
                    silent.kill()
                    silent.wait()
                print(f"{r:>5} {kind:>14} {p50:>8.2f} {p99:>8.2f} {worst:>8.2f}")
        # The stop: with a silent client's requests in hand, and without.
        silent = silent_client(endpoint, args.silent, silent_request)
        silent.stdout.readline()
        with_silent = stop_time(server)
        silent.kill()
        silent.wait()
        shutil.rmtree(work / "devices", ignore_errors=True)
        server, endpoint = start_server(work, args.stub)
        wait_up(ctx, endpoint, server)
        alone = stop_time(server)
        print(f"stop (SIGTERM to exit): {with_silent:.2f} s beside a silent client, {alone:.2f} s alone")
    finally:
        ctx.destroy(0)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Stream path of wek-interface-server: a stub thread emits payloads of 1, 8 and 64 KB (at a
fixed rate, then as fast as it can) and a pyzmq client subscribed to them counts what arrives.
Reports payloads per second delivered, emit-to-receipt latency p50/p99 (the payload's first 8
bytes hold the stub's CLOCK_MONOTONIC emit time) and, beside the throughput, the payloads lost on
the way (delivered/s counts only what arrived); each row next to a bare pyzmq ROUTER in a process
of its own sending frames of the same size at the same rate under the server's limits (1000
messages queued per client, sends that never wait, drops when full), measured right after it by
the same client code.

Run: WEK_BUILD_DIR=build .venv/bin/python bench/client/bench_client_stream_path.py [--scale F]
"""
import argparse
import json
import os
import pathlib
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import uuid

import zmq

BUILD = pathlib.Path(os.environ.get("WEK_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build"))
sys.path.insert(0, str(BUILD / "python"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import wek_stream_pb2  # noqa: E402
from zmq_bench import start_peer  # noqa: E402

# (payload bytes, emit rate in Hz or 0 for flat out, payloads)
RUNS = [(1024, 2000, 4000), (8192, 2000, 4000), (65536, 500, 1000),
        (1024, 0, 20000), (8192, 0, 20000), (65536, 0, 4000)]


def start_server(folder):
    device_type = "bench" + uuid.uuid4().hex[:8]
    manifest = folder / "devices" / device_type
    manifest.mkdir(parents=True)
    (manifest / "device-manifest.json").write_text(json.dumps({
        "deviceType": device_type, "name": "Bench", "manufacturer": "bench", "model": "B", "version": "1.0",
        "description": "stream bench", "libraryPath": str(BUILD / "bench" / "lib" / "libwek_bench_stream_stub.so")}))
    address = f"ipc://{folder}/b.sock"
    log = open(folder / "server.log", "w")
    env = dict(os.environ, WEK_DEVICE_MANIFEST_DIR=str(folder / "devices"), WEK_ENABLE_LOGGING="false")
    proc = subprocess.Popen([str(BUILD / "bin" / "wek-interface-server"), "--device-id", device_type,
                             "--zmq-address", address, "--pid-file", str(folder / "s.pid")],
                            env=env, stdout=log, stderr=subprocess.STDOUT)
    return proc, address


def run(ctx, address, size, rate, count, bare=False):
    sock = ctx.socket(zmq.DEALER)
    sock.setsockopt(zmq.LINGER, 0)
    sock.setsockopt(zmq.RCVHWM, 0)
    sock.connect(address)
    if bare:
        sock.send_string(json.dumps({"size": size, "rateHz": rate, "count": count}))
    else:
        sock.send_string(json.dumps({"feature": "eeg", "operation": "subscribe_to_operation", "transactionId": "b",
                                     "payload": {"operation": "stream", "size": size, "rateHz": rate,
                                                 "count": count}}))
    frames, stamps = [], []
    while len(frames) < count and sock.poll(2000):
        frame = sock.recv_multipart()[-1]
        now = time.monotonic_ns()
        if bare or frame[:1] != b"{":  # the server also sends JSON replies; bare frames are all data
            frames.append(frame)
            stamps.append(now)
    sock.close(0)
    latencies = []
    for frame, received in zip(frames, stamps):
        if bare:
            payload = frame
        else:
            n = wek_stream_pb2.StreamNotification()
            n.ParseFromString(frame)
            payload = n.raw_stream_data
        latencies.append((received - struct.unpack_from("<Q", payload)[0]) / 1000.0)
    latencies.sort()
    span = (stamps[-1] - stamps[0]) / 1e9 if len(stamps) > 1 else float("nan")
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))] if latencies else float("nan")
    return (len(frames) - 1) / span, statistics.median(latencies) if latencies else float("nan"), p99, count - len(frames)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies the payload counts")
    args = parser.parse_args()
    folder = pathlib.Path(tempfile.mkdtemp(prefix="wekb", dir="/tmp"))
    proc, address = start_server(folder)
    bare_address = f"ipc://{folder}/bare.sock"
    bare = start_peer("stream", bare_address)
    ctx = zmq.Context()
    try:
        probe = ctx.socket(zmq.DEALER)
        probe.setsockopt(zmq.LINGER, 0)
        probe.connect(address)
        deadline = time.monotonic() + 15
        while True:  # the server is up once it answers
            probe.send_string(json.dumps({"feature": "system", "operation": "get_state"}))
            if probe.poll(200):
                probe.recv_multipart()
                break
            if time.monotonic() > deadline or proc.poll() is not None:
                raise SystemExit("server did not start: " + (folder / "server.log").read_text())
        probe.close(0)
        print(f"{'path':>10} {'payload':>8} {'rate Hz':>8} {'count':>6} {'delivered/s':>12} {'lost':>6} "
              f"{'lost %':>7} {'p50 us':>9} {'p99 us':>9}")
        for size, rate, count in RUNS:
            count = max(10, int(count * args.scale))
            for name, where, is_bare in (("server", address, False), ("bare zmq", bare_address, True)):
                per_s, p50, p99, lost = run(ctx, where, size, rate, count, bare=is_bare)
                print(f"{name:>10} {size:>8} {rate or 'max':>8} {count:>6} {per_s:>12.0f} {lost:>6} "
                      f"{100.0 * lost / count:>7.2f} {p50:>9.1f} {p99:>9.1f}")
    finally:
        bare.terminate()
        bare.wait(timeout=15)
        proc.terminate()
        proc.wait(timeout=15)
        ctx.term()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Pipeline lifecycle through executor_daemon and the real graph_host with a one-node pipeline:
"create" to ready latency, "create"+"destroy" cycles per second, and sequential start/stop
round trips per second. Baseline, interleaved with the "create" cycles (order alternated): the
same graph_host started directly on the same configuration, from its launch until its handshake
file appears holding a complete answer (polled every 0.5 ms); the daemon's own share of "create"
is the difference.

Run: WEK_BUILD_DIR=build .venv/bin/python bench/pipelines/bench_pipelines_lifecycle.py [--cycles N] [--toggles N]
"""
import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import signal
import tempfile
import time
import uuid

import zmq

BUILD = pathlib.Path(os.environ.get("WEK_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build"))


class Client:
    def __init__(self, ctx, endpoint):
        self.sock = ctx.socket(zmq.DEALER)
        self.sock.setsockopt(zmq.LINGER, 0)
        self.sock.connect(endpoint)
        self.n = 0

    def request(self, operation, payload=None, timeout=40.0):
        self.n += 1
        message = {"feature": "pipeline", "operation": operation, "requestId": f"b{self.n}"}
        if payload is not None:
            message["payload"] = payload
        self.sock.send(json.dumps(message).encode())
        if not self.sock.poll(int(timeout * 1000)):
            raise SystemExit(f"no reply to {operation}")
        reply = json.loads(self.sock.recv_multipart()[-1])
        if not reply.get("success"):
            raise SystemExit(f"{operation} failed: {reply}")
        return reply


def bare_start(work, config, env):
    """Milliseconds from launching graph_host until its handshake file holds a complete answer."""
    name = f"bare-{uuid.uuid4().hex[:8]}"
    config_file, handshake = work / f"{name}.json", work / f"{name}.handshake"
    config_file.write_text(json.dumps(config, separators=(",", ":")))
    t0 = time.perf_counter()
    proc = subprocess.Popen([str(BUILD / "bin" / "graph_host"), "--pipeline-id", name, "--config-file",
                             str(config_file), "--handshake-file", str(handshake)],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = t0 + 30.0
        while True:
            try:
                answer = json.loads(handshake.read_text())
                break
            except (FileNotFoundError, ValueError):
                pass
            if proc.poll() is not None or time.perf_counter() > deadline:
                raise SystemExit("graph_host gave no handshake")
            time.sleep(0.0005)
        elapsed = (time.perf_counter() - t0) * 1000.0
        if answer.get("status") != "ready":
            raise SystemExit(f"graph_host not ready: {answer}")
        return elapsed
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=15)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cycles", type=int, default=20, help="create+destroy cycles")
    parser.add_argument("--toggles", type=int, default=100, help="start/stop round trips")
    args = parser.parse_args()

    work = pathlib.Path(tempfile.mkdtemp(prefix="wekp", dir="/tmp"))
    endpoint = f"ipc://{work}/exec.sock"
    env = dict(os.environ, TMPDIR=str(work), WEK_ENABLE_LOGGING="0")
    daemon = subprocess.Popen([str(BUILD / "bin" / "executor_daemon"), "--endpoint", endpoint, "--log-endpoint",
                               f"ipc://{work}/exec-logs.sock", "--runner", str(BUILD / "bin" / "graph_host")],
                              env=env, stdout=subprocess.DEVNULL)
    ctx = zmq.Context()
    config = {"nodes": [{"id": "r", "module_path": str(BUILD / "lib" / "librepeater.so")}], "pipes": []}
    try:
        client = Client(ctx, endpoint)
        client.request("list")  # answered once the daemon is up: no create waits for its start-up
        latencies, bare, cycle_seconds = [], [], 0.0
        for n in range(args.cycles):
            if n % 2:
                bare.append(bare_start(work, config, env))
            pid_id = f"bench-{uuid.uuid4().hex[:8]}"
            t0 = time.perf_counter()
            client.request("create", {"pipelineId": pid_id, "config": config})
            latencies.append((time.perf_counter() - t0) * 1000.0)
            client.request("destroy", {"pipelineId": pid_id})
            cycle_seconds += time.perf_counter() - t0
            if n % 2 == 0:
                bare.append(bare_start(work, config, env))
        ours, theirs = statistics.median(latencies), statistics.median(bare)
        print(f"create to ready (daemon):          p50 {ours:7.1f} ms   max {max(latencies):7.1f} ms")
        print(f"graph_host alone to handshake:     p50 {theirs:7.1f} ms   max {max(bare):7.1f} ms")
        print(f"ratio (latency, p50):              {ours / theirs:.2f}x   (the daemon's share: {ours - theirs:.1f} ms)")
        print(f"create+destroy: {args.cycles / cycle_seconds:6.1f} cycles/s")

        pid_id = f"bench-{uuid.uuid4().hex[:8]}"
        client.request("create", {"pipelineId": pid_id, "config": config})
        start = time.perf_counter()
        for _ in range(args.toggles):
            client.request("start", {"pipelineId": pid_id})
            client.request("stop", {"pipelineId": pid_id})
        elapsed = time.perf_counter() - start
        print(f"start/stop: {args.toggles / elapsed:6.1f} round trips/s")
        client.request("destroy", {"pipelineId": pid_id})
    finally:
        daemon.terminate()
        daemon.wait(timeout=15)
        ctx.destroy(linger=0)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

"""Pieces shared by the pyzmq benchmark scripts: bare ROUTER peers to compare against (in this
process, in a Python process of their own, or the C++ echo), client processes that each measure
with a fresh pyzmq context, and a process's CPU time and wake-ups."""
import json
import os
import pathlib
import struct
import subprocess
import sys
import time

import zmq


# Outbound messages wek-interface-server queues per client before it drops stream frames.
SERVER_CLIENT_QUEUE = 1000


def echo_router(ctx, endpoint, stop):
    """Answers every message as [routing id, empty, last frame] until stop is set."""
    sock = ctx.socket(zmq.ROUTER)
    sock.setsockopt(zmq.LINGER, 0)
    sock.bind(endpoint)
    while not stop.is_set():
        if sock.poll(50):
            frames = sock.recv_multipart()
            sock.send_multipart([frames[0], b"", frames[-1]])
    sock.close()


def cpu_seconds(pid):
    """User plus system CPU seconds that process pid has used so far."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wakeups(pid):
    """Context switches (voluntary and not) of every thread of process pid so far: the kernel's
    count of how often the process went to sleep or was put aside."""
    total = 0
    for status in pathlib.Path(f"/proc/{pid}/task").glob("*/status"):
        try:
            for line in status.read_text().splitlines():
                if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                    total += int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return total


def start_peer(kind, endpoint):
    """A bare pyzmq ROUTER in a process of its own (no GIL shared with the clients):
    "echo" answers every message; "stream" answers a request {"size","rateHz","count"} with
    count frames of size bytes whose first 8 bytes are the CLOCK_MONOTONIC send time, under the
    server's limits for stream frames (a queue of SERVER_CLIENT_QUEUE, drops when full)."""
    return subprocess.Popen([sys.executable, __file__, kind, endpoint])


def start_cpp_echo(build, endpoint):
    """The C++ ROUTER echo (bench_zmq_echo, wherever the build put it) bound to endpoint."""
    found = sorted(p for p in pathlib.Path(build).rglob("bench_zmq_echo") if p.is_file() and os.access(p, os.X_OK))
    if not found:
        raise SystemExit(f"bench_zmq_echo not found under {build}")
    return subprocess.Popen([str(found[0]), endpoint])


def run_clients(endpoint, request, clients, count):
    """clients processes, each with its own pyzmq context and socket, connect to endpoint and
    wait until it answers; then, all started together, each sends count requests one at a
    time. Returns (requests per second over the span from the first start to the last end,
    every round trip in microseconds)."""
    procs = [subprocess.Popen([sys.executable, __file__, "client", endpoint, request.decode(), str(count)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) for _ in range(clients)]
    try:
        for p in procs:
            if p.stdout.readline().strip() != "ready":
                raise SystemExit(f"no answer from {endpoint}")
        for p in procs:  # all waiting: none pays for another's start
            p.stdin.write("go\n")
            p.stdin.flush()
        results = [json.loads(p.stdout.readline()) for p in procs]
    finally:
        for p in procs:
            p.wait(timeout=60)
    if any(not r["samples"] for r in results):
        raise SystemExit("a client lost a reply")
    span = max(r["end"] for r in results) - min(r["start"] for r in results)
    return clients * count / span, [s for r in results for s in r["samples"]]


def _client(endpoint, request, count):
    ctx = zmq.Context()
    sock = ctx.socket(zmq.DEALER)
    sock.setsockopt(zmq.LINGER, 0)
    sock.connect(endpoint)
    request = request.encode()
    for _ in range(400):  # until the peer is up
        sock.send(request)
        if sock.poll(50):
            sock.recv_multipart()
            break
    else:
        print("no answer", flush=True)
        return
    print("ready", flush=True)
    sys.stdin.readline()
    samples = []
    start = time.monotonic()
    for _ in range(count):
        t0 = time.perf_counter_ns()
        sock.send(request)
        if not sock.poll(10000):
            samples = []
            break
        sock.recv_multipart()
        samples.append((time.perf_counter_ns() - t0) / 1000.0)
    end = time.monotonic()
    print(json.dumps({"start": start, "end": end, "samples": samples}), flush=True)
    sock.close()
    ctx.term()


def _serve(kind, endpoint):
    ctx = zmq.Context()
    sock = ctx.socket(zmq.ROUTER)
    sock.setsockopt(zmq.LINGER, 0)
    if kind == "stream":
        # The server's limits for stream frames: 1000 messages queued per client, sends that
        # never wait, and what does not fit dropped.
        sock.setsockopt(zmq.SNDHWM, SERVER_CLIENT_QUEUE)
        sock.setsockopt(zmq.ROUTER_MANDATORY, 1)
    else:
        sock.setsockopt(zmq.SNDHWM, 0)
    sock.bind(endpoint)
    while True:
        frames = sock.recv_multipart()
        if kind == "echo":
            sock.send_multipart([frames[0], b"", frames[-1]])
            continue
        request = json.loads(frames[-1])
        size, rate, count = request["size"], request["rateHz"], request["count"]
        filler = b"\0" * max(0, size - 8)
        start = time.monotonic()
        for i in range(count):
            if rate:
                delay = start + i / rate - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
            try:
                sock.send_multipart([frames[0], b"", struct.pack("<Q", time.monotonic_ns()) + filler],
                                    flags=zmq.NOBLOCK)
            except zmq.Again:
                pass  # dropped, as the server drops: the client counts what is missing


if __name__ == "__main__":
    if sys.argv[1] == "client":
        _client(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        _serve(sys.argv[1], sys.argv[2])

"""Pieces shared by the pyzmq benchmark scripts: bare ROUTER peers to compare against (in this
process, or in one of their own), and a process's CPU time and wake-ups."""
import json
import os
import pathlib
import struct
import subprocess
import sys
import time

import zmq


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
    count frames of size bytes whose first 8 bytes are the CLOCK_MONOTONIC send time."""
    return subprocess.Popen([sys.executable, __file__, kind, endpoint])


def _serve(kind, endpoint):
    ctx = zmq.Context()
    sock = ctx.socket(zmq.ROUTER)
    sock.setsockopt(zmq.LINGER, 0)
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
            sock.send_multipart([frames[0], b"", struct.pack("<Q", time.monotonic_ns()) + filler])


if __name__ == "__main__":
    _serve(sys.argv[1], sys.argv[2])

"""Pieces shared by the pyzmq benchmark scripts: a bare ROUTER echo to compare against, and a
process's CPU time."""
import os
import pathlib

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

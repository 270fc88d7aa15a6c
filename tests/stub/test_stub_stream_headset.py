"""Stream replies that say what the headset does, against the headset simulator: results
without "stream_id", a headset that restarts, a stream that ends under its subscribers, a port
held by another socket, and the replies of stop, remove and update."""
import json
import socket
import sys
import time

import pytest
import zmq

from wek_testing import BUILD_DIR, launcher, wait_for

sys.path.insert(0, str(BUILD_DIR / "python"))
wek_stream_pb2 = pytest.importorskip("wek_stream_pb2")


def connect(client):
    reply = client.request("system", "connect")
    assert reply["success"], reply


def subscribe(client, stream_id, feature="eeg"):
    reply = client.request(feature, "subscribe_to_operation", {"operation": "stream", "stream_id": stream_id},
                           transaction_id=f"sub-{stream_id}")
    assert reply["success"], reply
    return reply["data"]["subscriptionId"]


def sent_commands(sim):
    """Every stream command and register write the headset received, in order."""
    out = []
    for f in sim.frames("command", "in"):
        frame = f.get("json")
        if not isinstance(frame, dict):
            continue
        for c in (frame.get("payload") or {}).get("commands") or []:
            if frame.get("command_type") == "communication":
                out.append(c)
            elif c.get("operation") == "write":
                out.append(f"write {c['type']} {c['id']} {c['requested']}")
    return out


def names(commands):
    return [c if isinstance(c, str) else c["command"] for c in commands]


class Feed:
    """What arrives on one client's socket: stream payloads and subscription pushes."""

    def __init__(self, client):
        self.client = client
        self.payloads = []
        self.pushes = []
        for frame in client.stream_frames:
            self._take(frame)
        client.stream_frames.clear()

    def _take(self, frame):
        if frame[:1] == b"{":
            message = json.loads(frame)
            if message.get("type") == "subscription":
                self.pushes.append(message)
            return
        message = wek_stream_pb2.StreamNotification()
        message.ParseFromString(frame)
        self.payloads.append(message)

    def wait(self, predicate, timeout=20.0, what="stream frames"):
        deadline = time.monotonic() + timeout
        while not predicate(self):
            left = deadline - time.monotonic()
            assert left > 0, f"timed out waiting for {what}: {len(self.payloads)} payloads, pushes {self.pushes[-3:]}"
            if self.client.sock.poll(int(min(left, 0.5) * 1000), zmq.POLLIN):
                self._take(self.client.sock.recv_multipart()[-1])
        return self


def ended_pushes(feed):
    return [p for p in feed.pushes if p.get("data", {}).get("details", {}).get("event") == "stream_ended"]


def test_a_headset_whose_results_name_no_stream_streams_as_before(simulator, server):
    sim = simulator("--omit-stream-id", "--stream-rate", "100")
    s = server(sim.command_url)
    connect(s)
    port = launcher.free_port()
    added = s.request("eeg", "add_stream", {"stream_id": 3, "port": port})
    assert added["success"], added
    subscribe(s, 3)
    started = s.request("eeg", "start_stream", {"stream_id": 3})
    assert started["success"], started
    Feed(s).wait(lambda f: len(f.payloads) >= 5)
    for operation in ("stop_stream", "remove_stream"):
        reply = s.request("eeg", operation, {"stream_id": 3})
        assert reply["success"], reply
    assert sim.control("streams")["streams"] == {}
    assert "not the add_stream it was sent for" not in s.log()

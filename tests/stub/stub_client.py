"""Helpers of the built-in stub tests: a client inbox that keeps replies and subscription
pushes apart, the headset simulator's register frames, and the commands it received."""
import json
import time

import zmq


class Inbox:
    """Replies and subscription pushes on the server's socket, kept apart."""

    def __init__(self, server):
        self.server = server
        self.pushes = []

    def _receive(self, timeout):
        if not self.server.sock.poll(int(timeout * 1000), zmq.POLLIN):
            return None
        return json.loads(self.server.sock.recv_multipart()[-1])

    def request(self, feature, operation, payload=None, transaction_id="t", timeout=40):
        message = {"feature": feature, "operation": operation, "transactionId": transaction_id}
        if payload is not None:
            message["payload"] = payload
        self.server.sock.send_string(json.dumps(message))
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            m = self._receive(deadline - time.monotonic())
            if m is None:
                break
            if m.get("type") == "subscription":
                self.pushes.append((time.monotonic(), m))
            else:
                return m
        raise AssertionError(f"no reply to {feature}.{operation}")

    def wait_pushes(self, predicate, timeout=10, what="pushes"):
        deadline = time.monotonic() + timeout
        while not predicate(self.pushes):
            m = self._receive(max(0.0, deadline - time.monotonic()))
            if m is None and time.monotonic() >= deadline:
                raise AssertionError(f"timed out waiting for {what}: {self.pushes[-3:]}")
            if m is not None and m.get("type") == "subscription":
                self.pushes.append((time.monotonic(), m))
        return self.pushes

    def drain(self, seconds):
        """Every push of the next `seconds` (the window in which none may arrive)."""
        got = []
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            m = self._receive(left)
            if m is not None and m.get("type") == "subscription":
                got.append(m)
        return got


def frames_of_type(sim, command_type):
    """The command frames of one type the headset got, in order."""
    return [f["json"] for f in sim.frames("command", "in")
            if isinstance(f.get("json"), dict) and f["json"].get("command_type") == command_type]


def register_frames(sim):
    return frames_of_type(sim, "tamrik")


def communication_frames(sim):
    return frames_of_type(sim, "communication")


def next_frame(frames_of, sim, before, timeout=10):
    """The frame `frames_of` lists after the first `before` ones, once the headset got it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        frames = frames_of(sim)
        if len(frames) > before:
            return frames[before]
        time.sleep(0.02)
    raise AssertionError("no frame reached the headset")


def connected(sim, server):
    """The server for this simulator, its headset connected, and an inbox on its socket."""
    box = Inbox(server(sim.command_url))
    assert box.request("system", "connect")["success"]
    return box


def value(word):
    return "0x%016X" % word


def frame_commands(frame):
    payload = frame.get("payload", {})
    return payload.get("commands") or ([payload] if "operation" in payload else [])


def answer_frame(sim, frame, command_type, *results, **top):
    """The headset's reply, sent through the simulator's control channel, under the frame's batch
    id: the given result elements, or top-level members."""
    doc = {"batch_id": frame["batch_id"], "command_type": command_type, **top}
    if results:
        doc["results"] = list(results)
    sim.control("send", text=json.dumps(doc))


def connect(client):
    reply = client.request("system", "connect")
    assert reply["success"], reply


def sent_commands(sim):
    """Every command the headset received, in order: stream commands by name, register writes
    as "write <block> <id> <value>"."""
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

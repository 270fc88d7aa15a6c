"""A stop of wek-interface-server while work waits on a silent or slow headset: the simulator
made silent, and a headset of our own that takes connections and never answers the WebSocket
handshake, with pyzmq clients. What must hold: the server exits within its bound, every request
taken is answered once, nothing is sent again to the headset, and the log tells of the stop,
not of the waits it ended."""
import re
import signal
import socket
import time

import pytest

from stub_client import connected, next_frame, register_frames

# The stop waits up to 2 s for running requests; what the headset holds ends at once after that.
# A request that waited for its own time-outs would hold the stop for 18 s (a motor write) or more.
STOP_BOUND_S = 8


def reply_of(client):
    return client.receive_until(lambda m: m.get("type") != "subscription", "the reply")


def taken(clients):
    """Waits until the server has taken each client's last request: a "get_state" sent after it is
    answered from memory on the receiving thread, so its reply comes after the request was taken.
    Returns the replies that came first, by transaction id."""
    early = {}
    for i, c in enumerate(clients):
        c.send("", "get_state", transaction_id=f"state{i}")
        while (reply := reply_of(c))["transactionId"] != f"state{i}":
            early.setdefault(reply["transactionId"], []).append(reply)
    return early


def stop_and_collect(server, clients, answers):
    """SIGTERM; returns the seconds to exit. Every reply that reaches a client is added to answers."""
    start = time.monotonic()
    server.proc.send_signal(signal.SIGTERM)
    status = server.proc.wait(timeout=60)
    elapsed = time.monotonic() - start
    assert status == 0, server.log()[-3000:]
    for c in clients:
        while c.sock.poll(200):
            reply = reply_of(c)
            answers.setdefault(reply["transactionId"], []).append(reply)
    return elapsed


def log_after_signal(server):
    log = server.log()
    return log[log.index("Received signal 15"):]


# The first is with the headset when the stop comes (a motor move, whose window is 18 s); the others
# wait their turn behind it.
HEADSET_WORK = [
    ("motors", "move", {"motor_id": 2, "displacement": 30, "operation": "forward"}),
    ("registers", "read", {"type": "synap", "id": 3}),                                   # a single read
    ("registers", "read", {"commands": [{"type": "synap", "id": i % 13} for i in range(40)]}),  # sub-batches
    ("registers", "write", {"type": "synap", "id": 2, "fields": {"enabled": 1}}),        # a single write
    ("motors", "read", {"motor_ids": list(range(15))}),
    ("system", "get_capabilities", None),
]


def test_a_stop_ends_every_wait_on_a_silent_headset_within_its_bound(simulator, server):
    sim = simulator()
    box = connected(sim, server)
    sim.control("faults", set={"silent_batches": "tamrik"})
    s = box.server
    clients = [s.client() for _ in HEADSET_WORK]
    for i, (c, (feature, operation, payload)) in enumerate(zip(clients, HEADSET_WORK)):
        before = len(register_frames(sim))
        c.send(feature, operation, payload, transaction_id=f"w{i}")
        if i == 0:
            next_frame(register_frames, sim, before)
    answers = taken(clients)
    frames_before = len(register_frames(sim))

    elapsed = stop_and_collect(s, clients, answers)

    assert elapsed < STOP_BOUND_S, (elapsed, log_after_signal(s))
    for i, (feature, operation, _) in enumerate(HEADSET_WORK):
        got = answers.get(f"w{i}", [])
        assert len(got) == 1, (feature, operation, got)
        assert not got[0]["success"] and got[0]["error"] == "Server shutting down", got
    # Nothing more went to the headset once the stop began: each frame would be an attempt or a
    # sub-batch that no client will ever see.
    after = log_after_signal(s)
    assert len(register_frames(sim)) == frames_before, (register_frames(sim), after)
    assert "retry" not in after and "retrying" not in after, after
    # The stop is told; the waits it ended are not a storm of errors.
    assert "waiting for the headset ended" in after, after
    errors = [l for l in after.splitlines() if "[error]" in l]
    assert not errors, errors
    assert re.search(r'Answered \d+ request\(s\) with "Server shutting down"', after), after


@pytest.fixture
def mute_headset():
    """A headset address that takes TCP connections and never answers the WebSocket handshake."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    held = []
    yield f"ws://127.0.0.1:{listener.getsockname()[1]}", held
    for c in held:
        c.close()
    listener.close()


def test_a_stop_ends_a_connect_waiting_on_a_mute_headset(server, mute_headset, wait_for):
    url, _ = mute_headset
    s = server(url)
    c = s.client()
    c.send("system", "connect", transaction_id="connect")
    answers = taken([c])
    wait_for(lambda: "WebSocket connecting to" in s.log(), timeout=10, what="the connect under way")

    elapsed = stop_and_collect(s, [c], answers)

    assert elapsed < STOP_BOUND_S, (elapsed, log_after_signal(s))
    got = answers.get("connect", [])
    assert len(got) == 1 and not got[0]["success"], got


def test_a_disconnect_ends_the_waits_and_a_connect_after_it_serves_again(simulator, server):
    sim = simulator()
    box = connected(sim, server)
    sim.control("faults", set={"silent_batches": "tamrik"})
    s = box.server
    readers = [s.client() for _ in range(3)]
    for i, c in enumerate(readers):
        before = len(register_frames(sim))
        c.send("registers", "read", {"commands": [{"type": "synap", "id": i}, {"type": "synap", "id": i + 1}]},
               transaction_id=f"r{i}")
        if i == 0:
            next_frame(register_frames, sim, before)
    taken(readers)

    assert box.request("system", "disconnect")["success"]
    # Each read is answered once, at once, saying why; none went to the headset again.
    for i, c in enumerate(readers):
        reply = reply_of(c)
        assert reply["transactionId"] == f"r{i}" and not reply["success"], reply
        assert "the headset was disconnected while the command waited" in reply["message"], reply
    sent = len(register_frames(sim))

    sim.control("faults", reset=True)
    sim.control("set_register", type="synap", id=3, value="0x%016X" % 0x30100)
    assert box.request("system", "connect")["success"]
    reply = box.request("registers", "read", {"type": "synap", "id": 3})
    assert reply["success"] and reply["data"]["value"] == "0x%016X" % 0x30100, reply
    assert len(register_frames(sim)) == sent + 1

"""What an ordinary session writes to the log at info and above, against wek-interface-server with
the built-in stub and the headset simulator, with pyzmq clients: a request's road is at most one
line, developer traces are at debug, and a failure a client repeats is one line."""
import re
import time

import zmq

from stub_client import connected

LINE = re.compile(r"^\[[^]]+\] \[[^]]+\] \[(info|warning|error|critical)\] (.*)$")


def lines_at_info(text):
    return [m.group(2) for m in map(LINE.match, text.splitlines()) if m]


def new_lines(server, before):
    return lines_at_info(server.log())[before:]


def mark(server):
    return len(lines_at_info(server.log()))


# Requests of an ordinary session after "connect", each with the most lines at info it may write.
ROADS = [
    ("connect again", "system", "connect", None, 0),
    ("device scan", "device", "scan", None, 0),
    ("capabilities", "system", "get_capabilities", None, 1),
    ("motor read", "motors", "read", {"motor_ids": list(range(15))}, 1),
    ("batch read", "registers", "read", {"commands": [{"type": "synap", "id": i % 13} for i in range(40)]}, 1),
    ("single read", "registers", "read", {"type": "synap", "id": 3}, 1),
    ("state", "system", "get_state", None, 0),
]


def test_each_road_of_an_ordinary_session_writes_at_most_one_line(simulator, server):
    box = connected(simulator(), server)
    s = box.server
    for name, feature, operation, payload, most in ROADS:
        before = mark(s)
        reply = box.request(feature, operation, payload)
        assert reply["success"], (name, reply)
        # A state request after it: answered from memory, so every line of the road is written by then.
        assert box.request("", "get_state")["success"]
        # The transport's cap is logged once, at its first use.
        added = [l for l in new_lines(s, before) if "firmware-batch cap initialized" not in l]
        assert len(added) <= most, (name, added)
        assert not [l for l in added if "[chunker]" in l or "[trace]" in l or "sub-batch" in l], (name, added)


def test_a_failing_subscribe_repeated_writes_one_line_without_a_doubled_prefix(simulator, server):
    box = connected(simulator(), server)
    s = box.server
    before = mark(s)
    for i in range(20):
        reply = box.request("eeg", "subscribe_to_operation", {"operation": "stream", "streamId": 9},
                            transaction_id=f"sub{i}")
        assert not reply["success"], reply
        assert reply["message"].count("Failed to subscribe") == 1, reply
    assert box.request("", "get_state")["success"]
    added = new_lines(s, before)
    assert not [l for l in added if l.count("Failed to subscribe") > 1], added
    # Twenty at once: the first, and at most one more a second with the count since it.
    assert 1 <= len(added) <= 2, added


def short_lived_client(ctx, address):
    c = ctx.socket(zmq.DEALER)
    c.setsockopt(zmq.LINGER, 0)
    c.setsockopt(zmq.RCVTIMEO, 20000)
    c.connect(address)
    c.send_string('{"feature": "", "operation": "get_state", "transactionId": "x"}')
    c.recv_multipart()
    c.close(0)


def test_a_short_lived_client_leaves_one_line(simulator, server, wait_for):
    box = connected(simulator(), server)
    s = box.server
    before = mark(s)
    ctx = zmq.Context()
    try:
        for _ in range(30):
            short_lived_client(ctx, s.address)
    finally:
        ctx.term()

    def gone():
        return [l for l in new_lines(s, before) if l.startswith("Client disconnected, unregistering")]
    wait_for(lambda: len(gone()) == 30, timeout=20, what="the 30 departures")
    assert box.request("", "get_state")["success"]
    added = new_lines(s, before)
    assert len(added) == 30, [l for l in added if l not in gone()]


def test_capabilities_refused_again_and_again_write_one_line_a_second(simulator, server):
    sim = simulator()
    box = connected(sim, server)
    sim.control("faults", set={"silent_batches": "tamrik"})
    s = box.server
    # Every place with the headset is held by a read it never answers.
    holders = [s.client() for _ in range(16)]
    for i, c in enumerate(holders):
        c.send("registers", "read", {"type": "synap", "id": i % 13}, transaction_id=f"h{i}")
    for i, c in enumerate(holders):
        c.send("", "get_state", transaction_id=f"s{i}")
        c.receive_until(lambda m: m.get("transactionId") == f"s{i}", "the state reply")
    before = mark(s)
    start = time.monotonic()
    asker = s.client()
    for i in range(30):
        reply = asker.request("system", "get_capabilities", transaction_id=f"c{i}")
        assert not reply["success"] and "Device busy" in reply["message"], reply
    elapsed = time.monotonic() - start
    added = new_lines(s, before)
    # The query's line and the inner read's, each at most once a second; nothing per request.
    kinds = ("Failed to get capabilities", "RegistersFeature::handleRead - Exception")
    assert all(any(k in l for k in kinds) for l in added), added
    for kind in kinds:
        assert len([l for l in added if kind in l]) <= 2 + int(elapsed), added

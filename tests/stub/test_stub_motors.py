"""The motor feature of the built-in stub, through wek-interface-server against the headset
simulator and its motor model, with pyzmq as the client. The simulator's frame log is the
witness of what reached the headset; bit positions come from the device manifest."""
import json

import pytest

from stub_client import connected, frame_commands, register_frames, value
from wek_testing import SOURCE_DIR, wait_for

MANIFEST = json.loads((SOURCE_DIR / "devices" / "kadrel-orvane" / "device-manifest.json").read_text())
MOTOR_FIELDS = {f["name"]: (f["start_bit"], f["end_bit"]) for f in MANIFEST["metadata"]["register_maps"]["motor"]["fields"]}


def field(word, name):
    lo, hi = MOTOR_FIELDS[name]
    return (word >> lo) & ((1 << (hi - lo + 1)) - 1)


def motor_word(position, motor_id=0):
    return (position << MOTOR_FIELDS["current_position"][0]) | motor_id


def sent_since(sim, before):
    """(operation, word or None) of every motor command sent after the first `before` register frames."""
    out = []
    for frame in register_frames(sim)[before:]:
        for c in frame_commands(frame):
            if c.get("type") == "motor":
                out.append((c["operation"], int(c["requested"], 16) if c["operation"] == "write" else None))
    return out


def sim_position(sim, motor):
    return sim.control("motors")["motors"]["positions"].get(str(motor), 0)


@pytest.fixture
def headset(simulator, server):
    """(simulator with motors at 20 positions per second, connected inbox)."""
    sim = simulator("--motor-speed", "20")
    return sim, connected(sim, server)


def test_move_writes_without_a_read_first_and_reads_the_position_only_for_a_follower(headset):
    sim, box = headset
    sim.control("set_register", type="motor", id=2, value=value(motor_word(10, 2)))
    before = len(register_frames(sim))
    reply = box.request("motors", "move", {"motor_id": 2, "displacement": 30, "operation": "forward"})
    assert reply["success"], reply
    # Nobody follows motor 2: the move is answered when its write is, with no read after it.
    sent = sent_since(sim, before)
    assert [op for op, _ in sent] == ["write"]
    word = sent[0][1]
    assert (field(word, "motor_id"), field(word, "enabled"), field(word, "displacement"), field(word, "operation")) == \
        (2, 1, 30, 1)
    assert field(word, "current_position") == 0  # built from zero: the host never writes the position

    # The model drives the motor to 40; reads show it on its way (or, on a slow machine, there
    # already: the way takes two seconds) and then there.
    wait_for(lambda: sim_position(sim, 2) >= 10, timeout=5, what="the motor under way")
    read = box.request("motors", "read", {"motor_id": 2})
    assert read["success"], read
    (record,) = read["data"]["results"]
    assert set(record) == {"calibrate", "current_position", "displacement", "enabled", "is_motor_group", "motor_id",
                           "operation", "stall_switch", "status"}
    assert 10 <= record["current_position"] <= 40
    wait_for(lambda: sim_position(sim, 2) == 40, timeout=10, what="the motor at its target")
    listed = box.request("motors", "read", {"motor_ids": [2, 5, 2]})
    assert listed["data"]["results"] == [{"motor_id": 2, "enabled": 1, "current_position": 40},
                                         {"motor_id": 5, "enabled": 0, "current_position": 0},
                                         {"motor_id": 2, "enabled": 1, "current_position": 40}]

    # A follower of another motor costs motor 2's moves nothing; one of motor 2 gets its read.
    assert box.request("motors", "subscribe_to_operation", {"operation": "three", "motor_id": 3})["success"]
    before = len(register_frames(sim))
    assert box.request("motors", "move", {"motor_id": 2, "displacement": 1})["success"]
    assert [op for op, _ in sent_since(sim, before)] == ["write"]
    assert box.request("motors", "subscribe_to_operation", {"operation": "two", "motor_id": 2},
                       transaction_id="two")["success"]
    before = len(register_frames(sim))
    assert box.request("motors", "move", {"motor_id": 2, "displacement": 1})["success"]
    assert [op for op, _ in sent_since(sim, before)] == ["write", "read"]
    box.wait_pushes(lambda p: any(m["transactionId"] == "two" for _, m in p), what="the follower's push")


@pytest.mark.parametrize("payload, displacement, operation", [
    ({"displacement": 200}, 127, 1),
    ({"displacement": 128}, 127, 1),
    ({"displacement": 4294967296}, 127, 1),             # clamped, not cut to its low 32 bits (0)
    ({"displacement": 2.5}, 2, 1),                      # the whole part
    ({"displacement": 0}, 0, 1),
    ({"displacement": "50.000000", "operation": "2"}, 50, 2),
    ({"displacement": 5, "operation": "backward"}, 5, 2),
    ({"displacement": 5, "operation": 2}, 5, 2),        # a number arrives as "2.000000"
    ({"displacement": 5, "operation": "brake"}, 5, 3),
    ({"displacement": 5, "operation": 0}, 5, 0),
    ({"displacement": "7"}, 7, 1),
    ({"displacement": 1e30}, 127, 1),
    ({"displacement": "1e30"}, 127, 1),
])
def test_move_parameters(headset, payload, displacement, operation):
    sim, box = headset
    before = len(register_frames(sim))
    reply = box.request("motors", "move", {"id": 4, **payload})
    assert reply["success"], reply
    word = sent_since(sim, before)[0][1]
    assert (field(word, "motor_id"), field(word, "displacement"), field(word, "operation")) == (4, displacement, operation)


@pytest.mark.parametrize("payload, error", [
    ({"displacement": 5}, "Motor move operation requires 'motor_id' parameter"),
    ({}, "Motor move operation requires 'motor_id' parameter"),
    ({"motor_id": 1}, "Motor move operation requires 'displacement' parameter"),
    # A negative displacement read as unsigned would drive the motor a full stroke.
    ({"motor_id": 1, "displacement": -1}, "Motor displacement must be a number of 0 or more (above 127 moves 127), "
                                          "got: -1"),
    ({"motor_id": 1, "displacement": -0.5}, "Motor displacement must be a number of 0 or more"),
    ({"motor_id": 1, "displacement": "abc"}, "Motor displacement must be a number of 0 or more"),
    ({"motor_id": 1, "displacement": "12abc"}, "Motor displacement must be a number of 0 or more"),
    ({"motor_id": 1, "displacement": ""}, "Motor displacement must be a number of 0 or more"),
    ({"motor_id": 1, "displacement": True}, "got: true"),
    ({"motor_id": 1, "displacement": 5, "operation": "sideways"}, "Unknown motor direction: sideways"),
    ({"motor_id": 1, "displacement": 5, "operation": ""}, "Unknown motor direction: "),
    ({"motor_id": 1, "displacement": 5, "operation": 7}, "Unknown motor direction: 7"),
    # A direction code is a decimal number: hexadecimal text was read as backward.
    ({"motor_id": 1, "displacement": 5, "operation": "0x1"}, "Unknown motor direction: 0x1"),
    # Numbers are taken whole, or refused: never the digits at their start.
    ({"motor_id": 1, "displacement": "0x10"}, "got: 0x10"),
    ({"motor_id": 1, "displacement": " 5"}, "got:  5"),
    ({"motor_id": 1, "displacement": "5 "}, "got: 5 "),
    ({"motor_id": 1, "displacement": "5e"}, "got: 5e"),
    ({"motor_id": 300, "displacement": 5}, "Motor id out of range: 300 (0-255)"),
    ({"motor_id": -1, "displacement": 5}, "Motor id out of range: -1 (0-255)"),
    ({"motor_id": 1e20, "displacement": 5}, "Motor id out of range: 100000000000000000000 (0-255)"),
    ({"motor_id": "3abc", "displacement": 5}, "Motor id must be a whole number 0-255, got: 3abc"),
    ({"motor_id": "1.9", "displacement": 5}, "Motor id must be a whole number 0-255, got: 1.9"),
    ({"motor_id": 1.9, "displacement": 5}, "Motor id must be a whole number 0-255, got: 1.9"),
    ({"motor_id": " 2", "displacement": 5}, "Motor id must be a whole number 0-255, got:  2"),
    ({"motor_id": "", "displacement": 5}, "Motor id must be a whole number 0-255, got: "),
    ({"motor_id": True, "displacement": 5}, "Motor id must be a whole number 0-255, got: true"),
    ({"motor_id": "9" * 1000, "displacement": 5}, "Motor id out of range: 999"),
])
def test_refused_moves_write_nothing(headset, payload, error):
    sim, box = headset
    before = len(register_frames(sim))
    reply = box.request("motors", "move", payload)
    assert not reply["success"]
    assert error in reply["message"], reply
    assert sent_since(sim, before) == []


def test_reads_refuse_bad_lists(headset):
    _, box = headset
    assert "motor_ids must be a JSON array" in box.request("motors", "read", {"motor_ids": "5"})["message"]
    assert "Failed to parse motor_ids JSON: " in box.request("motors", "read", {"motor_ids": ["1"]})["message"]
    assert "Motor id out of range" in box.request("motors", "read", {"motor_ids": [1, 256]})["message"]
    assert "Motor id must be a whole number 0-255, got: 1.9" in \
        box.request("motors", "read", {"motor_ids": [1.9]})["message"]
    assert "Motor id must be a whole number" in box.request("motors", "read", {"motor_id": "3abc"})["message"]
    assert "Unknown operation: spin for motors feature" in box.request("motors", "spin", {})["message"]


def test_stop_and_brake_halt_the_motor_and_calibrate_returns_it(simulator, server):
    sim = simulator("--motor-speed", "10", "--motor-reference", "3")
    box = connected(sim, server)
    for motor, action, code in ((1, "stop", 0), (2, "brake", 3)):
        assert box.request("motors", "move", {"motor_id": motor, "displacement": 100})["success"]
        wait_for(lambda: sim_position(sim, motor) > 6, timeout=5, what="the motor under way")
        before = len(register_frames(sim))
        reply = box.request("motors", action, {"motor_id": motor})
        assert reply["success"], reply
        sent = sent_since(sim, before)
        assert [op for op, _ in sent] == ["write"]  # nobody follows the motor: nothing read back
        word = sent[0][1]
        assert (field(word, "enabled"), field(word, "operation"), field(word, "displacement")) == (0, code, 0)
        halted = sim_position(sim, motor)
        assert halted < 100
        assert box.request("motors", "read", {"motor_id": motor})["data"]["results"][0]["current_position"] == halted

    before = len(register_frames(sim))
    table = ((9, 7), (0, 1), ("x", 1), (None, 1), (3, 3), (2.5, 2), ("1e30", 7), (1e30, 7),
             (99999999999999999999999, 7), ("99999999999999999999999", 7), (-2, 7), (" 3", 1), ("3abc", 1))
    for cycles, _ in table:
        payload = {"motor_id": 1} if cycles is None else {"motor_id": 1, "cycles": cycles}
        assert box.request("motors", "calibrate", payload)["success"]
    sent = sent_since(sim, before)
    assert [op for op, _ in sent] == ["write"] * len(table)  # calibrate reads nothing back and notifies nobody
    assert [(field(w, "calibrate"), field(w, "enabled"), field(w, "operation"), field(w, "displacement"))
            for _, w in sent] == [(written, 1, 0, 0) for _, written in table]
    wait_for(lambda: sim_position(sim, 1) == 3, timeout=15, what="the motor back at its reference")


def test_position_subscribers_hear_only_their_own_motors(headset):
    sim, box = headset
    sim.control("set_register", type="motor", id=1, value=value(motor_word(7, 1)))
    pair = box.request("motors", "subscribe_to_operation", {"operation": "positions", "motor_ids": [1, 2]},
                       transaction_id="pair")
    assert pair["success"], pair
    # The initial positions follow the reply that brought the subscription id.
    box.wait_pushes(lambda p: any(m["transactionId"] == "pair" for _, m in p), what="the initial positions")
    initial = [m for _, m in box.pushes if m["transactionId"] == "pair"]
    assert len(initial) == 1
    assert initial[0]["data"]["statusMessage"] == "Initial motor positions"
    assert json.loads(initial[0]["data"]["details"]["data"])["results"] == [
        {"motor_id": 1, "enabled": 0, "current_position": 7}, {"motor_id": 2, "enabled": 0, "current_position": 0}]
    # The server's subscriptions are one per feature and operation, so the others use operations of their own.
    three = box.request("motors", "subscribe_to_operation", {"operation": "three", "motor_id": 3}, transaction_id="three")
    others = box.request("motors", "subscribe_to_operation", {"operation": "others", "motor_ids": [1, 3]},
                         transaction_id="others")
    every = box.request("motors", "subscribe_to_operation", {"operation": "all"}, transaction_id="all")
    assert three["success"] and others["success"] and every["success"]
    ids = {int(r["data"]["subscriptionId"]) for r in (pair, three, others, every)}
    assert len(ids) == 4
    box.pushes.clear()

    assert box.request("motors", "move", {"motor_id": 2, "displacement": 1})["success"]
    box.wait_pushes(lambda p: {m["transactionId"] for _, m in p} >= {"pair", "all"}, what="the move's pushes")
    by_sub = {m["transactionId"]: m["data"] for _, m in box.pushes}
    assert set(by_sub) == {"pair", "all"}
    assert by_sub["pair"]["statusMessage"] == "Motor position updated" and by_sub["pair"]["state"] == "connected"
    assert [r["motor_id"] for r in json.loads(by_sub["pair"]["details"]["data"])["results"]] == [1, 2]
    assert json.loads(by_sub["all"]["details"]["data"])["results"][0]["motor_id"] == 2

    reply = box.request("motors", "unsubscribe_from_operation",
                        {"operation": "positions", "subscriptionId": pair["data"]["subscriptionId"]})
    assert reply["success"], reply
    box.pushes.clear()
    assert box.request("motors", "stop", {"motor_id": 2})["success"]
    box.wait_pushes(lambda p: any(m["transactionId"] == "all" for _, m in p), what="the stop's push")
    assert box.drain(0.5) == [] and {m["transactionId"] for _, m in box.pushes} == {"all"}


def test_a_client_that_leaves_after_a_reset_ends_its_position_subscription(simulator, server):
    sim = simulator()
    s = server(sim.command_url)
    assert s.request("system", "connect")["success"]
    leaving = s.client()
    reply = leaving.request("motors", "subscribe_to_operation", {"operation": "positions", "motor_ids": [5]})
    assert reply["success"], reply
    # The reset forgets the server's record of the subscription; the stub's stays.
    assert s.request("system", "reset")["success"]
    assert s.request("system", "connect")["success"]
    leaving.close()

    def stop_reads_for_nobody_gone():
        # A follower of motor 5 gets it read after every action; with nobody left, nothing is read.
        before = len(register_frames(sim))
        assert s.request("motors", "stop", {"motor_id": 5})["success"]
        return [op for op, _ in sent_since(sim, before)] == ["write"]

    wait_for(stop_reads_for_nobody_gone, timeout=5, what="the gone client's subscription to end")


DEEP = "[" * 100000 + "]" * 100000  # JSON text in a string: the request itself nests two levels


@pytest.mark.parametrize("feature, operation, payload", [
    ("motors", "read", {"motor_ids": DEEP}),
    ("registers", "read", {"commands": DEEP}),
    ("registers", "write", {"commands": DEEP}),
    ("registers", "write", {"type": "synap", "id": 3, "fields": DEEP}),
])
def test_json_text_nested_too_deep_is_refused_as_unparsable(headset, feature, operation, payload):
    _, box = headset
    reply = box.request(feature, operation, payload)
    assert not reply["success"]
    assert "JSON nesting deeper than 512 levels" in reply["message"], reply["message"][:300]
    assert box.request("motors", "read", {"motor_ids": [1]})["success"]  # and the server is still there

"""The system feature and the capabilities document of the built-in stub, through
wek-interface-server against the headset simulator, with pyzmq as the client."""
import json

from test_stub_hostile_headset import answer, next_register_frame
from stub_client import Inbox, connected, register_frames, value
from wek_testing import SOURCE_DIR

MANIFEST = json.loads((SOURCE_DIR / "devices" / "kadrel-orvane" / "device-manifest.json").read_text())
BLOCKS = [("synap", "synap", "synap_id"), ("nerv", "nerv", "nerv_id"), ("cms_drl", "cms_drl", "cms_drl_id"),
          ("ref", "ref", "ref_id"), ("motor", "motors", "motor_id")]
PLACEHOLDER_KEYS = {"synap", "ref", "nerv", "motors", "cms_drl", "features", "definition", "routing", "bucket"}


def manifest_count(block):
    return MANIFEST["metadata"]["register_maps"][block]["count"]


def test_capabilities_of_a_connected_headset(simulator, server):
    sim = simulator()
    sim.control("set_register", type="synap", id=2, value=value(0x0000000000030102))  # enabled, gain_stage_1 3
    sim.control("set_register", type="motor", id=14, value=value(0x0000000000050100 | 14))
    box = connected(sim, server)

    reply = box.request("system", "get_capabilities")
    assert reply["success"], reply
    doc = reply["data"]["capabilities"]
    assert doc["features"] == MANIFEST["capabilities"]["features"]
    assert doc["limits"] == MANIFEST["capabilities"]["limits"]
    assert "register_counts" not in doc
    maps = doc["register_maps"]
    assert set(maps) == {key for _, key, _ in BLOCKS}
    for block, key, id_key in BLOCKS:
        assert [r[id_key] for r in maps[key]] == list(range(manifest_count(block))), key
    assert maps["synap"][2]["enabled"] == 1 and maps["synap"][2]["gain_stage_1"] == 3
    assert maps["motors"][14]["enabled"] == 1 and maps["motors"][14]["displacement"] == 5

    meta = doc["register_meta"]
    assert list(meta) == ["cms_drl", "ref", "synap"]  # written with sorted keys
    assert meta["synap"]["fields"]["gain_stage_2"]["options"][0] == {"label": "100", "value": 0}
    assert meta["ref"]["fields"]["gain_stage_2"]["options"][0] == {"label": "5", "value": 0}
    assert meta["cms_drl"]["fields"]["cms_input_map"] == {"kind": "bitmap", "bits": [20, 43], "width": 24,
                                                         "writable": True}
    assert meta["synap"]["fields"]["lpf_setting"]["bits"] == [21, 22]

    # Read in sequential sub-batches under the firmware cap, block by block in table order.
    frames = register_frames(sim)
    sent = [c for f in frames for c in f["payload"]["commands"]]
    total = sum(manifest_count(b) for b, _, _ in BLOCKS)
    assert len(sent) == total and all(c["operation"] == "read" for c in sent)
    assert [len(f["payload"]["commands"]) for f in frames] == [15] * (total // 15) + [total % 15] * bool(total % 15)


def test_capabilities_without_a_headset_fail_and_say_why(simulator, server):
    sim = simulator()
    s = server(sim.command_url)  # never connected
    box = Inbox(s)
    reply = box.request("system", "get_capabilities")
    assert not reply["success"], reply
    # At once, saying what to do: nothing is read again while the headset is away.
    assert reply["message"] == "Capabilities could not be read from the headset: Cannot read registers: device " \
                               "WebSocket is not connected; send \"system\" \"connect\" first", reply
    assert not reply.get("data"), reply
    assert "device WS not up yet" not in s.log() and "Batch read failed" not in s.log()
    assert not register_frames(sim)


def test_capabilities_from_a_headset_that_answers_garbage_fail_and_name_the_register(simulator, server):
    sim = simulator()
    box = connected(sim, server)
    sim.control("faults", set={"silent_batches": "tamrik"})
    box.server.send("system", "get_capabilities")
    answered = 0
    while answered < 3:  # 34 reads in batches of 15, 15 and 4, each answered by the test
        frame = next_register_frame(sim, answered)
        results = [{**c, "status": "success", "response": "zzz" if (c["type"], c["id"]) == ("nerv", 1) else value(0)}
                   for c in frame["payload"]["commands"]]
        answer(sim, frame, *results)
        answered += 1
    reply = box.server.receive_until(lambda m: m.get("type") != "subscription", "the reply")
    assert not reply["success"], reply
    assert "Capabilities could not be read from the headset: 1 of 34 register(s) could not be read (nerv 1: " \
           "Read of nerv 1 returned \"zzz\", which is not a register word)" in reply["message"], reply


def test_state_pushes_while_subscribed_and_none_after(simulator, server):
    box = connected(simulator(), server)

    state = box.request("system", "get_state")
    assert state["success"], state
    data = state["data"]["stateData"]
    assert data["state"] == "connected" and data["statusMessage"] == "Device is connected and operational"
    assert set(data["details"]) == {"connection_status", "health", "uptime_ms", "fw_version", "bridge_version",
                                    "device_id", "device_type"}
    assert data["details"]["device_id"] == "kadrel-orvane"

    sub = box.request("system", "subscribe_to_operation", {"operation": "get_state", "subscriptionId": "77"})
    assert sub["success"] and sub["data"]["subscriptionId"] == "77", sub
    box.wait_pushes(lambda p: len(p) >= 4, what="four state pushes")
    assert all(m["feature"] == "system" and m["data"]["state"] == "connected" for _, m in box.pushes)
    uptimes = [int(m["data"]["details"]["uptime_ms"]) for _, m in box.pushes]
    assert uptimes == sorted(uptimes)
    # Every 500 ms by the server's own clock, which stamps each refresh: the arrival times here
    # bunch up whenever this machine is busy. The first pair may straddle the subscription's
    # own refresh.
    gaps = [b - a for a, b in zip(uptimes[1:], uptimes[2:])]
    assert all(450 <= g < 5000 for g in gaps), gaps

    again = box.request("system", "subscribe_to_operation", {"operation": "get_state", "subscriptionId": "77"})
    assert again["success"], again  # the server ends the client's old one first, so the id is free again

    reply = box.request("system", "unsubscribe_from_operation", {"operation": "get_state", "subscriptionId": "77"})
    assert reply["success"], reply
    assert box.drain(1.6) == []  # three refresh periods without a push


def test_a_dropped_headset_shows_in_the_state(simulator, server):
    sim = simulator()
    box = connected(sim, server)
    assert box.request("system", "subscribe_to_operation", {"operation": "get_state"})["success"]
    box.wait_pushes(lambda p: p and p[-1][1]["data"]["state"] == "connected", what="a connected push")

    # Refused reconnection attempts are connection errors; the handler's lifecycle hook publishes them at once.
    sim.control("refuse", seconds=2)
    sim.control("close", channel="command", code=1011, reason="gone")
    box.wait_pushes(lambda p: p[-1][1]["data"]["state"] == "error", what="the connection error")
    dropped = box.pushes[-1][1]["data"]
    assert dropped["statusMessage"] == "Connection error occurred" and not dropped.get("details")
    assert box.request("system", "get_state")["data"]["stateData"]["state"] in ("error", "connected")

    # The client reconnects by itself once the headset accepts again.
    box.wait_pushes(lambda p: p[-1][1]["data"]["state"] == "connected", timeout=20, what="the headset back")
    assert box.pushes[-1][1]["data"]["statusMessage"] == "Device is connected and operational"

"""Command batches against the headset simulator, with its frame log as the witness:
sub-batching under the firmware-batch cap, replies that come split, reordered or
duplicated, and frames that no batch awaits."""
import pytest

from command_transport_peers import command_batches, register_read, set_faults, value, wait_for


def seed(sim, block, first, count, base=0x1000):
    for i in range(count):
        sim.control("set_register", type=block, id=first + i, value=value(base + first + i))


def wire_cmd_ids(batch):
    return [c["cmd_id"] for c in batch["payload"]["commands"]]


def test_sixteen_registers_go_out_as_two_sub_batches_and_come_back_in_order(simulator, driver):
    sim = simulator()
    seed(sim, "synap", 20, 16)
    d = driver(sim.command_url)

    reply = d.execute(register_read(range(101, 117), first_index=20, batch_id=777))

    assert reply["ok"], reply
    response = reply["response"]
    assert response["batch_id"] == 777
    results = response["results"]
    assert [r["cmd_id"] for r in results] == list(range(101, 117))
    assert [r["id"] for r in results] == list(range(20, 36))
    assert [r["response"] for r in results] == [value(0x1000 + i) for i in range(20, 36)]
    assert all(r["status"] == 0 and "error_code" not in r for r in results)

    batches = command_batches(sim)
    assert [wire_cmd_ids(b) for b in batches] == [list(range(1, 16)), [1]]
    assert [c["id"] for c in batches[1]["payload"]["commands"]] == [35]
    ids = [b["batch_id"] for b in batches]
    assert len(set(ids)) == 2 and 0 not in ids and 777 not in ids
    assert all(b["payload"]["batch_id"] == b["batch_id"] for b in batches)
    assert d.has_log("DEBUG", "executeCommand - splitting 16 tamrik commands into 2 sub-batch(es) of ≤15 (sequential)")
    assert d.has_log("DEBUG", "executeCommand - → sub-batch 2/2: 1 command(s) (caller cmdIds [116..116], wire cmdIds 1..1)")
    assert d.has_log("DEBUG", "executeCommand - ✅ merged 2 sub-batch(es) into 16 result(s) in ")

    # The next request takes fresh wire batch ids again.
    assert d.execute(register_read([1], first_index=20))["ok"]
    assert command_batches(sim)[-1]["batch_id"] not in ids


@pytest.mark.parametrize("setting, cap, warning", [
    (None, 15, None),
    ("", 15, None),
    ("0", 15, "WEK_MAX_FIRMWARE_BATCH=0 is < 1; falling back to default 15"),
    ("-3", 15, "WEK_MAX_FIRMWARE_BATCH=-3 is < 1; falling back to default 15"),
    ("abc", 15, "WEK_MAX_FIRMWARE_BATCH=abc is unparseable ("),
    ("99999999999999999999", 15, "WEK_MAX_FIRMWARE_BATCH=99999999999999999999 is unparseable ("),
    ("20", 20, None),
    ("7xyz", 15, "WEK_MAX_FIRMWARE_BATCH=7xyz is unparseable (not a whole number)"),
    ("12 ", 12, None),
    ("  12", 12, None),
])
def test_firmware_batch_cap_from_the_environment(driver, setting, cap, warning):
    env = {} if setting is None else {"WEK_MAX_FIRMWARE_BATCH": setting}
    d = driver("none", **env)
    assert d.call("cap")["cap"] == cap
    warnings = d.log_texts("WARN")
    if warning is None:
        assert warnings == []
    else:
        assert len(warnings) == 1 and warnings[0].startswith(warning), warnings
        assert warnings[0].endswith("falling back to default 15")
    assert d.log_texts("INFO").count(f"WebSocketCommandExecutor: firmware-batch cap initialized to {cap}") == 1

    # Read once per process: a later change of the variable is not seen.
    d.call("setenv", name="WEK_MAX_FIRMWARE_BATCH", value="3")
    assert d.call("cap")["cap"] == cap


@pytest.mark.parametrize("cap, count, frames", [
    ("5", 12, [[1, 2, 3, 4, 5], [1, 2, 3, 4, 5], [1, 2]]),
    ("20", 16, [list(range(201, 217))]),  # unsplit lists keep the caller cmd_ids
    ("1", 3, [[1], [1], [1]]),
])
def test_configured_cap_sets_the_sub_batch_size(simulator, driver, cap, count, frames):
    sim = simulator()
    seed(sim, "ref", 0, count)
    d = driver(sim.command_url, WEK_MAX_FIRMWARE_BATCH=cap)
    reply = d.execute(register_read(range(201, 201 + count), block="ref"))
    assert reply["ok"], reply
    assert [r["cmd_id"] for r in reply["response"]["results"]] == list(range(201, 201 + count))
    assert [r["response"] for r in reply["response"]["results"]] == [value(0x1000 + i) for i in range(count)]
    assert [wire_cmd_ids(b) for b in command_batches(sim)] == frames


READ_FAULTS = [
    pytest.param({"split": 1}, [], id="one-result-per-frame"),
    pytest.param({"split": 2, "reorder": True}, [], id="split-and-reordered"),
    pytest.param({"top_level": True, "reorder": True}, [], id="top-level-results-reordered"),
    pytest.param({"split": 2, "duplicate": True}, ["duplicate tamrik cmd_id=1 — keeping first"], id="duplicated"),
    pytest.param({"non_json": True}, ["Failed message body (22 bytes): this frame is not JSON"], id="non-json-first"),
    pytest.param({"numeric_status": True, "split": 3}, [], id="numeric-status"),
]


@pytest.mark.parametrize("faults, expected_logs", READ_FAULTS)
def test_reply_shapes_complete_a_list_batch_in_one_attempt(simulator, driver, faults, expected_logs):
    sim = simulator()
    seed(sim, "nerv", 0, 5)
    set_faults(sim, **faults)
    d = driver(sim.command_url)

    reply = d.execute(register_read([1, 2, 3, 4, 5], block="nerv"))

    assert reply["ok"], reply
    results = reply["response"]["results"]
    assert [r["cmd_id"] for r in results] == [1, 2, 3, 4, 5]
    assert [r["response"] for r in results] == [value(0x1000 + i) for i in range(5)]
    assert all(r["status"] == 0 for r in results)
    assert len(command_batches(sim)) == 1, "no retry when every command answered"
    assert not d.has_log("WARN", "timed out")
    for text in expected_logs:
        assert any(text in t for t in d.log_texts()), text


@pytest.mark.parametrize("faults", [{}, {"duplicate": True}, {"non_json": True}], ids=["plain", "duplicated", "non-json"])
def test_single_register_command_completes(simulator, driver, faults):
    sim = simulator()
    sim.control("set_register", type="features", id=4, value=value(0xBEEF))
    set_faults(sim, **faults)
    d = driver(sim.command_url)

    reply = d.execute({"batch_id": 31, "command_type": "tamrik",
                       "command": {"cmd_id": 9, "operation": "read", "type": "features", "id": 4}})

    assert reply["ok"], reply
    assert reply["response"]["batch_id"] == 31
    assert reply["response"]["result"]["cmd_id"] == 9
    assert reply["response"]["result"]["response"] == value(0xBEEF)
    assert "results" not in reply["response"]
    batches = command_batches(sim)
    assert len(batches) == 1 and wire_cmd_ids(batches[0]) == [9]


def test_frames_nobody_awaits_are_dropped_without_disturbing_the_next_batch(simulator, driver):
    sim = simulator()
    d = driver(sim.command_url)
    stray = '{"batch_id":999,"command_type":"tamrik","results":[{"cmd_id":1,"status":"success"}]}'
    sim.control("send", channel="command", text=stray)
    sim.control("send", channel="command", text="not json at all")
    wait_for(lambda: d.has_log("INFO", "handleResponse batchId=999 awaiting=NO-DROPPED"), 10, "stray frame")
    wait_for(lambda: d.has_log("ERROR", "Failed message body (15 bytes): not json at all"), 10, "non-JSON frame")
    assert d.has_log("ERROR", "Failed to parse/convert WebSocket response: deviceId=driver-device, error=")

    reply = d.execute(register_read([1, 2, 3]))
    assert reply["ok"]
    assert [r["status"] for r in reply["response"]["results"]] == [0, 0, 0]
    assert len(command_batches(sim)) == 1


def test_reply_under_another_batch_id_is_dropped(simulator, driver):
    sim = simulator()
    set_faults(sim, wrong_batch_id=True)
    d = driver(sim.command_url)
    reply = d.execute({"batch_id": 1, "command_type": "communication",
                       "communication_commands": [{"cmd_id": 1, "command": "stop_stream", "stream_id": 1}]})
    assert reply["ok"], reply
    (result,) = reply["response"]["communication_results"]
    assert result["error_code"] == "TIMEOUT" and result["command"] == "stop_stream" and result["stream_id"] == 1
    assert d.has_log("INFO", "awaiting=NO-DROPPED")


def test_oversized_communication_batch_goes_out_whole(simulator, driver):
    sim = simulator()
    d = driver(sim.command_url)
    items = [{"cmd_id": i, "command": "stop_stream", "stream_id": 50 + i} for i in range(20, 0, -1)]

    reply = d.execute({"batch_id": 3, "command_type": "communication", "communication_commands": items})

    assert reply["ok"], reply
    (batch,) = command_batches(sim, "communication")
    assert len(batch["payload"]["commands"]) == 20
    response = reply["response"]
    assert response["batch_id"] == batch["batch_id"]  # the assembled reply keeps the wire batch id
    assert response["command_type"] == 1
    assert [r["cmd_id"] for r in response["communication_results"]] == list(range(1, 21))
    assert d.has_log("WARN", "executeCommand - oversized non-tamrik request (20 commands) not chunkable, "
                             "forwarding as single batch")


def test_communication_batch_drops_a_frame_of_the_wrong_kind(simulator, driver):
    sim = simulator()
    set_faults(sim, delay_ms=1000)
    d = driver(sim.command_url)
    tag = d.send("execute", request={"batch_id": 1, "command_type": "communication",
                                     "communication_commands": [{"cmd_id": 1, "command": "stop_stream", "stream_id": 4}]})
    (batch,) = sim.wait_frames(lambda fs: len(fs) >= 1, channel="command", direction="in", what="request frame")
    wrong = '{"batch_id":%d,"command_type":"tamrik","results":[{"cmd_id":1,"status":"success"}]}' % batch["json"]["batch_id"]
    sim.control("send", channel="command", text=wrong)

    reply = d.result(tag)
    assert reply["ok"], reply
    (result,) = reply["response"]["communication_results"]
    assert result["cmd_id"] == 1 and result["command"] == "stop_stream"
    assert result.get("error_code") != "TIMEOUT", "the real reply still completes the batch"
    assert d.has_log("WARN", f"handleResponse batchId={batch['json']['batch_id']} frame payload kind does not match "
                             "batch kind — dropping")


def test_single_reads_waiting_together_share_a_frame_and_each_ends_with_its_own_result(simulator, driver):
    sim = simulator()
    seed(sim, "synap", 1, 6)
    set_faults(sim, silent_batches="tamrik")
    d = driver(sim.command_url)

    def start(cmd_id, index, operation="read"):
        command = {"cmd_id": cmd_id, "operation": operation, "type": "synap", "id": index}
        if operation == "write":
            command["requested"] = value(0x55)
        return d.send("start", request={"batch_id": 900 + cmd_id, "command_type": "tamrik", "command": command})

    a = start(11, 1)
    sim.wait_frames(lambda fs: len(fs) >= 1, channel="command", direction="in", what="the first read's frame")
    # These wait behind the silent first read. A write keeps a frame of its own, and the order.
    b, c, w, dd, e = start(12, 2), start(13, 3), start(15, 5, "write"), start(14, 4), start(16, 6)
    d.call("cap")
    # From now on the headset answers, but register 4 is silent once.
    set_faults(sim, drop_registers="synap:4", drop_first_attempt=True)

    replies = {tag: d.result(tag) for tag in (a, b, c, w, dd, e)}

    for tag, cmd_id, index in ((a, 11, 1), (b, 12, 2), (c, 13, 3), (dd, 14, 4), (e, 16, 6)):
        assert replies[tag]["ok"], replies[tag]
        result = replies[tag]["response"]["result"]
        assert (result["cmd_id"], result["id"], result["response"]) == (cmd_id, index, value(0x1000 + index))
        assert replies[tag]["response"]["batch_id"] == 900 + cmd_id
    assert replies[w]["ok"] and replies[w]["response"]["result"]["response"] == value(0x55)
    # Reads sent again (the first one's, register 4's) go alone.
    batches = command_batches(sim)
    assert [[(c["cmd_id"], c["id"]) for c in b["payload"]["commands"]] for b in batches] == [
        [(11, 1)], [(1, 2), (2, 3)], [(15, 5)], [(1, 4), (2, 6)], [(11, 1)], [(14, 4)]]
    # Register 6 shared a frame with the silent register 4 and was answered without waiting
    # for that frame's window to end.
    group = batches[3]["batch_id"]
    order = d.timeline()
    timed_out = next(i for i, t in enumerate(order)
                     if isinstance(t, str) and t.startswith(f"WebSocketCommandExecutor::executeCommand - batch {group} "
                                                            "timed out after 2800ms: 1 real frame(s) received"))
    assert order.index(e) < timed_out < order.index(dd)

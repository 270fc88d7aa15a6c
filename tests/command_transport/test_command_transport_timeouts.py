"""Commands that stay silent: time-outs, TIMEOUT placeholders, attempts, waits that
clearPendingResponses ends at once, another request that goes between a batch's
attempts and sub-batches, and a connection lost between sub-batches."""
import pytest

from command_transport_peers import command_batches, register_read, set_faults, value, wait_for

WINDOW = "Command did not respond within batch timeout window"


def wire_cmd_ids(batch):
    return [c["cmd_id"] for c in batch["payload"]["commands"]]


def test_command_silent_on_its_first_attempt_is_sent_again(simulator, driver):
    sim = simulator()
    for i in range(3):
        sim.control("set_register", type="synap", id=i, value=value(0x70 + i))
    set_faults(sim, drop_cmd_ids="2", drop_first_attempt=True)
    d = driver(sim.command_url)

    reply = d.execute(register_read([1, 2, 3]))

    assert reply["ok"], reply
    results = reply["response"]["results"]
    assert [r["cmd_id"] for r in results] == [1, 2, 3]
    assert [r["response"] for r in results] == [value(0x70), value(0x71), value(0x72)]
    batches = command_batches(sim)
    assert [wire_cmd_ids(b) for b in batches] == [[1, 2, 3], [2]]
    assert batches[0]["batch_id"] != batches[1]["batch_id"]
    assert d.has_log("WARN", f"WebSocketCommandExecutor::executeCommand - batch {batches[0]['batch_id']} timed out "
                             "after 3200ms: 2 real frame(s) received, 1 synthesized as TIMEOUT placeholders "
                             "(total 3 of 3 cmd_ids in size-stable response)")
    assert d.has_log("INFO", "executeCommand - retry 2/3: re-sending 1 command(s) that did not respond")
    assert not d.has_log("INFO", "retry 3/3")


def test_commands_that_never_answer_end_as_placeholders_after_three_attempts(simulator, driver):
    sim = simulator()
    sim.control("set_register", type="synap", id=1, value=value(0x42))
    set_faults(sim, drop_cmd_ids="1,3")
    d = driver(sim.command_url)

    reply = d.execute(register_read([1, 2, 3]))

    assert reply["ok"], reply
    first, second, third = reply["response"]["results"]
    assert second["cmd_id"] == 2 and second["response"] == value(0x42) and second["status"] == 0
    for placeholder, index in ((first, 0), (third, 2)):
        assert placeholder["cmd_id"] == index + 1
        assert placeholder["status"] == 1
        assert placeholder["error_code"] == "TIMEOUT"
        assert placeholder["error_message"] == WINDOW
        assert placeholder["id"] == index and placeholder["type"] == 0 and placeholder["operation"] == 0
        assert "response" not in placeholder
    batches = command_batches(sim)
    assert [wire_cmd_ids(b) for b in batches] == [[1, 2, 3], [1, 3], [1, 3]]
    assert len({b["batch_id"] for b in batches}) == 3
    assert d.has_log("INFO", "executeCommand - retry 2/3: re-sending 2 command(s) that did not respond")
    assert d.has_log("INFO", "executeCommand - retry 3/3: re-sending 2 command(s) that did not respond")


# A single command runs alike whether a thread waits for it ("execute") or none does ("start").
ONE_COMMAND = pytest.mark.parametrize("op", ["execute", "start"])


@ONE_COMMAND
def test_single_read_never_answered_fails_after_three_attempts(simulator, driver, op):
    sim = simulator()
    set_faults(sim, silent_batches="tamrik")
    d = driver(sim.command_url)

    reply = d.execute({"batch_id": 5, "command_type": "tamrik",
                       "command": {"cmd_id": 4, "operation": "read", "type": "synap", "id": 8}}, op=op)

    assert not reply["ok"]
    assert reply["error"] == "Command timed out after 3 attempt(s)"
    assert d.has_log("WARN", "executeCommand - attempt 1 threw (Failed to execute command: Command timed out after "
                             "2400 ms); will retry if attempts remain")
    assert not d.has_log("WARN", "attempt 2 threw")  # later attempts are lists: placeholders, no exception
    batches = command_batches(sim)
    assert [wire_cmd_ids(b) for b in batches] == [[4], [4], [4]]
    assert len({b["batch_id"] for b in batches}) == 3
    warned = [t for t in d.log_texts("WARN") if "timed out after 2400ms: 0 real frame(s) received, 1 synthesized" in t]
    assert len(warned) == 2

    # Every way out of a batch leaves the tables empty: a stray frame finds nobody waiting.
    sim.control("send", channel="command", text='{"batch_id":%d,"command_type":"tamrik"}' % batches[0]["batch_id"])
    wait_for(lambda: d.has_log("INFO", "handleResponse batchId=%d awaiting=NO-DROPPED (pool=[])" % batches[0]["batch_id"]),
             10, "stray frame")


@ONE_COMMAND
def test_single_read_silent_on_its_first_attempt_is_answered_by_the_retry(simulator, driver, op):
    sim = simulator()
    sim.control("set_register", type="synap", id=8, value=value(0x88))
    set_faults(sim, drop_cmd_ids="4", drop_first_attempt=True)
    d = driver(sim.command_url)

    reply = d.execute({"batch_id": 5, "command_type": "tamrik",
                       "command": {"cmd_id": 4, "operation": "read", "type": "synap", "id": 8}}, op=op)

    assert reply["ok"], reply
    assert reply["response"]["result"]["cmd_id"] == 4 and reply["response"]["result"]["response"] == value(0x88)
    assert "results" not in reply["response"]
    assert [wire_cmd_ids(b) for b in command_batches(sim)] == [[4], [4]]
    assert d.has_log("INFO", "executeCommand - retry 2/3: re-sending 1 command(s) that did not respond")


@ONE_COMMAND
def test_motor_write_never_answered_gets_one_long_attempt(simulator, driver, op):
    sim = simulator()
    set_faults(sim, silent_batches="tamrik")
    d = driver(sim.command_url)

    reply = d.execute({"batch_id": 6, "command_type": "tamrik",
                       "command": {"cmd_id": 1, "operation": "write", "type": "motor", "id": 2,
                                   "requested": value(0x10)}}, timeout=60, op=op)

    assert not reply["ok"]
    assert reply["error"] == "Command timed out after 1 attempt(s)"
    assert d.has_log("WARN", "executeCommand - attempt 1 threw (Failed to execute command: Command timed out after "
                             "18000 ms); will retry if attempts remain")
    (batch,) = command_batches(sim)
    assert batch["payload"]["commands"][0]["requested"] == value(0x10)
    assert not d.has_log("INFO", "executeCommand - retry")


@pytest.mark.parametrize("cap, frames", [
    # The silent command holds the first attempt for its whole window; the retry queues behind.
    (None, [[1, 2, 3], [7], [2]]),
    # The first sub-batch waits out its window; the second sub-batch and the retry queue behind.
    ("2", [[1, 2], [7], [1], [2]]),
])
def test_another_request_goes_between_a_batchs_frames(simulator, driver, cap, frames):
    sim = simulator()
    for i in range(3):
        sim.control("set_register", type="synap", id=i, value=value(0x50 + i))
    sim.control("set_register", type="synap", id=9, value=value(0x99))
    set_faults(sim, drop_cmd_ids="2", drop_first_attempt=True)
    d = driver(sim.command_url, **({"WEK_MAX_FIRMWARE_BATCH": cap} if cap else {}))
    long_batch = d.send("execute", request=register_read([1, 2, 3]))
    sim.wait_frames(lambda fs: len(fs) >= 1, channel="command", direction="in", what="the batch's first frame")

    other = d.execute({"batch_id": 8, "command_type": "tamrik",
                       "command": {"cmd_id": 7, "operation": "read", "type": "synap", "id": 9}})
    reply = d.result(long_batch)

    assert other["ok"], other
    assert other["response"]["result"]["response"] == value(0x99)
    assert reply["ok"], reply
    assert [r["response"] for r in reply["response"]["results"]] == [value(0x50), value(0x51), value(0x52)]
    assert [wire_cmd_ids(b) for b in command_batches(sim)] == frames


ENDED = "Cannot execute command: the headset was disconnected while the command waited"
STREAM_START = {"batch_id": 1, "command_type": "communication",
                "communication_commands": [{"cmd_id": 1, "command": "start_stream"}]}
SINGLE_READ = {"batch_id": 2, "command_type": "tamrik", "command": {"cmd_id": 1, "operation": "read", "type": "synap",
                                                                    "id": 3}}


@pytest.mark.parametrize("op, request_, word", [
    ("execute", STREAM_START, "communication"),
    # Two sub-batches under the cap of 15: the second is never sent, nor an attempt again.
    ("execute", register_read(list(range(1, 21))), "tamrik"),
    # Sent once, answered by nobody: its later attempts are never made.
    ("execute", SINGLE_READ, "tamrik"),
    ("start", SINGLE_READ, "tamrik"),
], ids=["stream command", "register list in sub-batches", "single read", "started single read"])
def test_clearing_pending_responses_ends_a_wait_at_once_and_sends_nothing_more(simulator, driver, op, request_, word):
    sim = simulator()
    set_faults(sim, silent_batches="tamrik,communication")
    d = driver(sim.command_url)
    tag = d.send(op, request=request_)
    sim.wait_frames(lambda fs: len(fs) >= 1, channel="command", direction="in", what="request frame")
    d.call("clear")

    reply = d.result(tag)
    # Ended by the clear, not by a time-out of its own (which says "timed out").
    assert not reply["ok"] and reply["error"] == ENDED, reply
    assert len(command_batches(sim, word)) == 1, command_batches(sim, word)
    assert d.has_log("INFO", "WebSocketCommandExecutor: 1 command(s) waiting for the headset ended")
    assert not d.log_texts("ERROR") and not d.has_log("WARN", "attempt 1 threw")
    # The connection is on its way out (the disconnect that clears closes it): a command begun
    # meanwhile is refused, not sent.
    set_faults(sim)
    for later in ("execute", "start"):
        refused = d.execute(SINGLE_READ, op=later)
        assert not refused["ok"] and refused["error"] == ENDED, refused
    assert len(command_batches(sim, "tamrik")) + len(command_batches(sim, "communication")) == 1


def test_connection_lost_between_sub_batches_aborts_and_sets_the_error_state(simulator, driver):
    sim = simulator()
    # The second frame closes the connection and reconnection is refused from then on.
    d = driver(sim.command_url, WEK_MAX_FIRMWARE_BATCH="2")
    assert d.ready["connected"]
    set_faults(sim, close_after=2)
    sim.control("refuse", seconds=120)

    reply = d.execute(register_read([1, 2, 3, 4, 5]))

    # The request fails with the cause, at once: no further attempt can reach the headset.
    assert not reply["ok"], reply
    assert reply["error"] == "Cannot execute command: device not connected"
    assert [wire_cmd_ids(b) for b in command_batches(sim)] == [[1, 2], [1, 2]]
    assert d.has_log("ERROR", "executeCommand - ✗ WebSocket disconnected mid-batch at chunk 3/3 after ")
    assert not d.has_log("WARN", "executeCommand - attempt 1 threw")

    state = wait_for(lambda: d.events("state"), 30, "error state")[0]
    assert state["state"] == 3
    assert state["text"].startswith("WebSocket error: ")
    errors = wait_for(lambda: d.events("error_callback"), 10, "error callback")
    assert state["text"] == "WebSocket error: " + errors[0]["text"]

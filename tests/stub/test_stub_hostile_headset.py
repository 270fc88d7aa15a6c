"""A headset that misbehaves on purpose against wek-interface-server with the built-in stub:
the simulator's fault switches (silence, refused connections) and frames of the test's own
making sent through its control channel, with pyzmq clients. What must hold: requests that
need no headset are never stuck behind a silent one, garbage is never answered as a value,
a failed motor read or acquisition write is a failure, and the log stays bounded."""
import json
import re
import signal
import time

import pytest
import zmq

from stub_client import answer_frame, connected, next_frame, register_frames, value

# Requests with the headset at once; one more is answered "Device busy" at once.
HEADSET_PLACES = 16


def silence(sim):
    sim.control("faults", set={"silent_batches": "tamrik"})


def next_register_frame(sim, before):
    """The register frame the server sends after the first `before` ones (as the headset got it)."""
    return next_frame(register_frames, sim, before, timeout=5)


def answer(sim, frame, *results, **top):
    answer_frame(sim, frame, "tamrik", *results, **top)


def send_and_catch(sim, client, feature, operation, payload):
    """Sends a request and returns the register frame it made the server send."""
    before = len(register_frames(sim))
    client.send(feature, operation, payload)
    return next_register_frame(sim, before)


def reply_of(client):
    return client.receive_until(lambda m: m.get("type") != "subscription", "the reply")


def read_answered(sim, client, params, *results, **top):
    """Sends a register read to a silent headset, answers its frame with the given results, and
    returns the server's reply."""
    answer(sim, send_and_catch(sim, client, "registers", "read", params), *results, **top)
    return reply_of(client)


@pytest.fixture
def silent(simulator, server):
    """(simulator that answers no register command, the server connected to it)."""
    sim = simulator()
    box = connected(sim, server)
    silence(sim)
    return sim, box.server


def replies(clients, count, timeout):
    """The first `count` replies of any of the clients, as (client index, reply)."""
    poller = zmq.Poller()
    for c in clients:
        poller.register(c.sock, zmq.POLLIN)
    got = []
    deadline = time.monotonic() + timeout
    while len(got) < count and time.monotonic() < deadline:
        for sock, _ in poller.poll(100):
            index = next(i for i, c in enumerate(clients) if c.sock is sock)
            got.append((index, json.loads(sock.recv_multipart()[-1])))
    return got


def test_a_silent_headset_holds_only_its_bounded_places_and_never_a_request_that_needs_none(silent):
    sim, s = silent
    readers = [s.client() for _ in range(40)]
    for i, c in enumerate(readers):
        c.send("registers", "read", {"type": "synap", "id": 3}, transaction_id=f"r{i}")

    # Beyond the places with the headset, reads are refused at once, each with a clear reason.
    refused = replies(readers, 40 - HEADSET_PLACES, timeout=5)
    assert len(refused) == 40 - HEADSET_PLACES, refused
    for _, reply in refused:
        assert not reply["success"] and "Device busy: 16 requests are already waiting for the headset" in \
            reply["message"], reply

    # A request that needs no headset is answered while every read that holds a place still waits.
    waiting = [c for i, c in enumerate(readers) if i not in {index for index, _ in refused}]
    state = s.client().request("", "get_state")
    assert state["success"] and state["data"]["stateData"]["state"] == "connected", state
    assert not any(c.sock.poll(0) for c in waiting)

    # The reads that hold a place are answered by the headset once it speaks again.
    sim.control("faults", reset=True)
    sim.control("set_register", type="synap", id=3, value=value(0x30100))
    answered = replies(waiting, HEADSET_PLACES, timeout=30)
    assert len(answered) == HEADSET_PLACES
    assert all(r["success"] and r["data"]["value"] == value(0x30100) for _, r in answered), answered


def test_reads_waiting_for_a_silent_headset_at_a_stop_are_each_answered_once(silent):
    sim, s = silent
    readers = [s.client() for _ in range(5)]
    for i, c in enumerate(readers):
        c.send("registers", "read", {"type": "synap", "id": 3}, transaction_id=f"r{i}")
        # Answered from memory on the receiving thread: its reply says the read before it was taken.
        c.send("", "get_state", transaction_id=f"s{i}")
    answers = {f"r{i}": [] for i in range(len(readers))}
    for i, c in enumerate(readers):
        while (reply := reply_of(c))["transactionId"] != f"s{i}":
            answers[reply["transactionId"]].append(reply)

    s.proc.send_signal(signal.SIGTERM)
    assert s.proc.wait(timeout=30) == 0
    deadline = time.monotonic() + 20
    while not all(answers.values()) and time.monotonic() < deadline:
        for c in readers:
            while c.sock.poll(20):
                reply = reply_of(c)
                answers[reply["transactionId"]].append(reply)
    # Each read has one answer: the stop's, or the headset's time-out when it came first; none is
    # a success, and none is answered twice.
    for tid, got in answers.items():
        assert len(got) == 1, (tid, got)
        assert not got[0]["success"], got
        assert got[0]["error"] == "Server shutting down" or "timed out" in got[0]["error"], got
    stopped = re.search(r'Answered (\d+) request\(s\) with "Server shutting down"', s.log())
    assert (int(stopped.group(1)) if stopped else 0) == \
        sum(got[0]["error"] == "Server shutting down" for got in answers.values())


def test_a_flood_of_failed_reads_is_logged_at_most_once_a_second(silent, wait_for):
    _, s = silent
    c = s.client()
    start = time.monotonic()
    for i in range(200):
        c.send("registers", "read", {"type": "synap", "synap_id": "x"}, transaction_id=f"b{i}")
    replies = [reply_of(c) for _ in range(200)]
    elapsed = time.monotonic() - start
    assert all(not r["success"] and "'synap_id' must be an integer" in r["error"] for r in replies), replies[:3]

    def lines():
        return [l for l in s.log().splitlines() if "RegistersFeature::handleRead - Exception" in l]
    wait_for(lambda: lines(), timeout=10, what="the first failed read's line")
    # One line a second at most, each saying how many it stands for.
    assert len(lines()) <= 2 + int(elapsed), lines()
    assert all("since the last line)" in l for l in lines()[1:]), lines()


SYNAP_3 = {"cmd_id": 1, "operation": "read", "type": "synap", "id": 3}
GARBAGE = [
    ("no status", {**SYNAP_3, "response": value(5)}, "result has no status"),
    ("status null", {**SYNAP_3, "status": None, "response": value(5)}, "result status null is not a status"),
    ("status 1.5", {**SYNAP_3, "status": 1.5, "response": value(5)}, "result status 1.5 is not a status"),
    ("status 256", {**SYNAP_3, "status": 256, "response": value(5)}, "result status 256 is not a status"),
    ("status word", {**SYNAP_3, "status": "fine", "response": value(5)}, 'result status "fine" is not a status'),
    ("no value", {**SYNAP_3, "status": "success"}, "Read of synap 3 returned no value"),
    ("letters", {**SYNAP_3, "status": "success", "response": "zzz"}, '"zzz", which is not a register word'),
    ("empty", {**SYNAP_3, "status": "success", "response": ""}, '"", which is not a register word'),
    ("65 bits", {**SYNAP_3, "status": "success", "response": "0x1" + "0" * 16}, "which is not a register word"),
    ("junk after digits", {**SYNAP_3, "status": "success", "response": "0x12junk"}, "which is not a register word"),
    ("negative", {**SYNAP_3, "status": "success", "response": "-1"}, '"-1", which is not a register word'),
]


def test_garbage_results_are_failed_reads_that_say_what_was_wrong(silent):
    sim, s = silent
    for name, element, reason in GARBAGE:
        reply = read_answered(sim, s, {"type": "synap", "id": 3}, element)
        assert not reply["success"], (name, reply)
        assert reason in reply["message"], (name, reply)
        if "register word" in reason:
            assert "fields" not in reply["data"] and "value" not in reply["data"], (name, reply)

    # A bare result for a read of synap 0 (which its zero members name) and a top-level result.
    reply = read_answered(sim, s, {"type": "synap", "id": 0}, {"cmd_id": 1})
    assert not reply["success"] and "result has no status" in reply["message"], reply
    reply = read_answered(sim, s, {"type": "synap", "id": 3}, cmd_id=1, operation="read", type="synap", id=3,
                          status=256, response=value(5))
    assert not reply["success"] and 'result status "256" is not a status' in reply["message"], reply

    # In a batch, the garbage result is that register's failure; the good one is read.
    frame = send_and_catch(sim, s, "registers", "read", {"commands": [{"type": "synap", "id": 3},
                                                                       {"type": "synap", "id": 4}]})
    answer(sim, frame, {**SYNAP_3, "status": "success", "response": "0x12junk"},
           {"cmd_id": 2, "operation": "read", "type": "synap", "id": 4, "status": "success", "response": value(7)})
    batch = reply_of(s)
    assert batch["success"], batch
    bad, good = batch["data"]["results"]
    assert bad["status_str"] == "error" and "not a register word" in bad["error_message"] and "fields" not in bad
    # A failed result has no value: it names its register under its type's key.
    assert bad["synap_id"] == 3 and bad["error_code"] == "INVALID_VALUE" and "value" not in bad, bad
    assert good["status_str"] == "success" and good["value"] == value(7)


def test_a_result_for_another_register_is_dropped_and_the_read_waits_for_its_own(silent):
    sim, s = silent
    frame = send_and_catch(sim, s, "registers", "read", {"type": "synap", "id": 3})
    answer(sim, frame, {"cmd_id": 1, "operation": "read", "type": "motor", "id": 7, "status": "success",
                        "response": value(0xBAD)})
    answer(sim, frame, {**SYNAP_3, "type": "synap", "id": 9, "status": "success", "response": value(0xBAD)})
    answer(sim, frame, {**SYNAP_3, "status": "success", "response": value(0x30100)})
    reply = reply_of(s)
    assert reply["success"], reply
    assert reply["data"]["id"] == "3" and reply["data"]["value"] == value(0x30100), reply
    assert "answers register" in s.log() and "not the 0:3 it was sent for" in s.log()


def motor_result(cmd_id, motor, **members):
    return {"cmd_id": cmd_id, "operation": "read", "type": "motor", "id": motor, **members}


def test_a_motor_whose_read_failed_is_reported_failed_never_as_zeros(silent):
    sim, s = silent
    frame = send_and_catch(sim, s, "motors", "read", {"motor_ids": [0, 1, 2]})
    answer(sim, frame, motor_result(1, 0, status="success", response=value((25 << 8) | 0)),
           motor_result(2, 1, status="error", error_message="motor 1 stalled"),
           motor_result(3, 2, status="success", response="garbage"))
    reply = reply_of(s)
    assert reply["success"], reply
    first, second, third = reply["data"]["results"]
    assert first["motor_id"] == 0 and "error" not in first
    assert second == {"motor_id": 1, "error": "motor 1 stalled"}
    assert third["motor_id"] == 2 and "not a register word" in third["error"] and "current_position" not in third

    frame = send_and_catch(sim, s, "motors", "read", {"motor_ids": [0, 1]})
    answer(sim, frame, motor_result(1, 0, status="error", error_message="no power"),
           motor_result(2, 1, status="error", error_message="no power"))
    reply = reply_of(s)
    assert not reply["success"] and "No motor could be read: no power" in reply["message"], reply


def test_a_motor_read_against_a_silent_headset_fails(silent):
    _, s = silent
    reply = s.request("motors", "read", {"motor_ids": [0, 1, 2]})
    assert not reply["success"] and "No motor could be read" in reply["message"], reply


def test_a_stream_start_or_stop_whose_acquisition_write_timed_out_fails(simulator, server):
    sim = simulator()
    box = connected(sim, server)
    assert box.request("eeg", "add_stream", {"stream_id": 5, "port": 9200})["success"]
    silence(sim)  # register writes go unanswered; stream commands are still answered
    start = box.request("eeg", "start_stream", {"stream_id": 5})
    assert not start["success"] and "Failed to enable acquisition: " in start["message"], start
    assert "timed out" in start["message"], start

    sim.control("faults", reset=True)
    assert box.request("eeg", "start_stream", {"stream_id": 5})["success"]
    silence(sim)
    stop = box.request("eeg", "stop_stream", {"stream_id": 5})
    assert not stop["success"] and "Failed to disable acquisition: " in stop["message"], stop
    sim.control("faults", reset=True)
    assert box.request("eeg", "stop_stream", {"stream_id": 5})["success"]  # the stream was still marked running


def test_a_read_whose_headset_went_away_says_device_not_connected(silent):
    sim, s = silent
    send_and_catch(sim, s, "registers", "read", {"type": "synap", "id": 3})
    sim.control("refuse", seconds=60)
    sim.control("close", channel="command")  # while the read waits for its answer
    reply = reply_of(s)
    assert not reply["success"] and "device not connected" in reply["message"], reply
    assert "timed out" not in reply["message"], reply


def log_lines(text, needle):
    return sum(1 for line in text.splitlines() if needle in line)


def test_a_flood_of_unsolicited_frames_and_a_huge_bad_frame_leave_the_log_bounded(simulator, server):
    sim = simulator()
    box = connected(sim, server)
    s = box.server
    start_size = s.log_path.stat().st_size

    started = time.monotonic()
    stray = json.dumps({"batch_id": 4321, "command_type": "tamrik", "results": [
        {**SYNAP_3, "status": "success", "response": value(1)}]})
    sim.control("send", text=stray, count=20000)
    deadline = time.monotonic() + 30
    while "Processed: 20000" not in s.log() and time.monotonic() < deadline:
        time.sleep(0.05)
    elapsed = time.monotonic() - started
    text = s.log()
    assert "Processed: 20000" in text
    # One line of each kind a second at most, each with its count.
    allowed = int(elapsed) + 2
    assert 1 <= log_lines(text, "batchId=4321 awaiting=NO-DROPPED") <= allowed
    assert 1 <= log_lines(text, '| preview: {"batch_id": 4321') <= allowed
    assert 1 <= log_lines(text, "batchId=4321, tamrikResults=yes") <= allowed
    assert "unsolicited frame(s) dropped since the last line" in text
    assert s.log_path.stat().st_size - start_size < 200_000

    size = 15 * 1024 * 1024
    before = s.log_path.stat().st_size
    sim.control("send", text="x", repeat=size)
    deadline = time.monotonic() + 30
    while f"Failed message body ({size} bytes)" not in s.log() and time.monotonic() < deadline:
        time.sleep(0.05)
    text = s.log()
    assert f"Failed message body ({size} bytes): " + "x" * 512 + f"... ({size} bytes)" in text
    assert s.log_path.stat().st_size - before < 10_000
    assert len(s.shared_log()) < 1_000_000  # the shared log file holds the same lines

    # The connection carries on: a read still works.
    assert box.request("registers", "read", {"type": "synap", "id": 3})["success"]


def test_a_write_batch_to_a_headset_that_never_writes_is_bounded_and_holds_no_other_request(simulator, server,
                                                                                           wait_for):
    sim = simulator()
    box = connected(sim, server)
    writer, reader = box.server, box.server.client()
    sim.control("faults", set={"drop_operations": "write"})  # reads are answered, writes never
    writes = [{"type": "synap", "id": i, "fields": {}} for i in range(45)]
    writer.send("registers", "write", {"commands": json.dumps(writes)}, transaction_id="w")
    # The write's first sub-batch is with the headset; another client's read gets through.
    wait_for(lambda: any(c.get("operation") == "write" for f in register_frames(sim) for c in f["payload"]["commands"]),
             timeout=20, what="the write batch at the headset")
    reader.send("registers", "read", {"type": "synap", "id": 3}, transaction_id="r")
    got = replies([writer, reader], 2, timeout=60)
    assert [i for i, _ in got] == [1, 0], got  # the read first
    read, write = got[0][1], got[1][1]
    assert read["success"], read
    # One silent sub-batch, its three attempts; the rest is not sent and says so.
    # No write was confirmed: the batch fails, with every command's result (as JSON text, as a
    # failure's data is).
    results = json.loads(write["data"]["results"])
    assert len(results) == 45 and not write["success"], write
    assert results[15]["error_message"] == "Not sent: the headset answered none of the commands before", results[15]
    sent = [c for f in register_frames(sim) for c in f["payload"]["commands"] if c.get("operation") == "write"]
    assert len(sent) == 3 * 15, len(sent)


@pytest.mark.parametrize("refused", [False, True])
def test_a_write_batch_the_headset_fails_whole_answers_a_failure(simulator, server, refused):
    sim = simulator()
    box = connected(sim, server)
    if refused:
        sim.control("faults", set={"fail_operations": "write"})  # each write answered with status 1
    writes = [{"type": "synap", "id": i, "fields": {}} for i in (1, 2, 3)]
    reply = box.request("registers", "write", {"commands": json.dumps(writes)})
    assert reply["success"] != refused, reply
    results = reply["data"]["results"]
    results = json.loads(results) if refused else results  # a failure's data is text
    assert [r["status"] for r in results] == [1 if refused else 0] * 3, reply
    if refused:
        assert reply["message"].endswith("The headset wrote none of the 3 register(s) of the batch; each result says why")

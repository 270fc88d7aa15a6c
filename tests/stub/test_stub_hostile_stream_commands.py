"""Stream commands against a headset of the test's own making: results it forges or leaves
without a status, starts it never confirms, and a second client naming the first one's
subscription. What must hold: only a result that answers the command, with a valid status,
is a success; a client that joined a start gets that start's outcome; no client ends
another's subscription."""

import pytest

from stub_client import answer_frame, communication_frames, connected, next_frame, register_frames


def answer_stream(sim, frame, result):
    answer_frame(sim, frame, "communication", result)


HOSTILE_RESULTS = [
    ("no status", {"cmd_id": 1, "command": "add_stream", "stream_id": 7, "message": "forged"}),
    ("null status", {"cmd_id": 1, "command": "add_stream", "stream_id": 7, "status": None}),
    ("status 256", {"cmd_id": 1, "command": "add_stream", "stream_id": 7, "status": 256}),
    ("unknown word", {"cmd_id": 1, "command": "add_stream", "stream_id": 7, "status": "bogus"}),
    ("another command", {"cmd_id": 1, "command": "start_stream", "stream_id": 7, "status": "success",
                         "message": "forged"}),
    ("another stream", {"cmd_id": 1, "command": "add_stream", "stream_id": 99, "status": "success",
                        "message": "forged"}),
    # "stream_id" is optional in a result, so one naming none is matched by cmd_id and command alone.
    ("no stream named, a cmd_id not sent", {"cmd_id": 2, "command": "add_stream", "status": "success",
                                            "message": "forged"}),
]


@pytest.mark.parametrize("name,result", HOSTILE_RESULTS, ids=[n for n, _ in HOSTILE_RESULTS])
def test_a_stream_result_without_a_valid_status_or_for_another_command_never_succeeds(simulator, server, name,
                                                                                       result):
    sim = simulator()
    box = connected(sim, server)
    sim.control("faults", set={"silent_batches": "communication"})
    client = box.server
    before = len(communication_frames(sim))
    client.send("eeg", "add_stream", {"stream_id": 7, "port": 47001})
    answer_stream(sim, next_frame(communication_frames, sim, before), result)
    reply = client.receive_until(lambda m: m.get("type") != "subscription", "the reply")
    assert not reply["success"], reply
    assert "forged" not in reply.get("message", ""), reply
    # Nothing was registered: the stream can be added once the headset answers.
    sim.control("faults", reset=True)
    assert client.request("eeg", "add_stream", {"stream_id": 7, "port": 47001})["success"]


def test_a_joined_start_gets_the_outcome_of_the_start_it_joined_and_other_streams_go_on(simulator, server):
    sim = simulator()
    box = connected(sim, server)
    a, b, c = box.server, box.server.client(), box.server.client()
    for client in (a, b):
        assert client.request("eeg", "add_stream", {"stream_id": 7, "port": 47001})["success"]
    sim.control("faults", set={"silent_batches": "tamrik"})  # the acquisition write goes unanswered
    before = len(register_frames(sim))
    a.send("eeg", "start_stream", {"stream_id": 7}, transaction_id="a-start")
    next_frame(register_frames, sim, before)  # A's start is waiting for the headset
    b.send("eeg", "start_stream", {"stream_id": 7}, transaction_id="b-start")
    # A request of the feature that needs no headset (a third client's: one client's requests
    # are answered in turn) is answered while A's start still waits for the headset's 3 attempts.
    other = c.request("eeg", "add_stream", {"stream_id": 7, "port": 47001}, transaction_id="other")
    assert other["success"] and other["data"]["message"] == "EEG streaming is already registered (reusing)", other
    assert a.sock.poll(0) == 0, "A's start was answered before the other request"
    a_reply = a.receive_until(lambda m: m.get("transactionId") == "a-start", "A's start")
    b_reply = b.receive_until(lambda m: m.get("transactionId") == "b-start", "B's start")
    for reply in (a_reply, b_reply):
        assert not reply["success"] and "Failed to enable acquisition" in reply["message"], reply
    sim.control("faults", reset=True)
    assert not sim.control("streams")["streams"]["7"]["running"]
    # Neither holds a start reference: the next start asks the headset again.
    started = b.request("eeg", "start_stream", {"stream_id": 7})
    assert started["success"] and started["data"]["message"] == "Stream started", started
    assert b.request("eeg", "stop_stream", {"stream_id": 7})["data"]["message"] == "Stream stopped"


def test_a_client_cannot_end_another_clients_stream_subscription_by_its_id(simulator, server):
    sim = simulator()
    box = connected(sim, server)
    a, b = box.server, box.server.client()
    assert a.request("eeg", "add_stream", {"stream_id": 1, "port": 47011})["success"]
    sub = a.request("eeg", "subscribe_to_operation", {"operation": "stream", "stream_id": 1})
    assert sub["success"], sub
    assert a.request("eeg", "start_stream", {"stream_id": 1})["success"]
    other = b.request("eeg", "subscribe_to_operation", {"operation": "whatever"})
    assert other["success"], other
    # The same id, issued by another route for another operation.
    assert other["data"]["subscriptionId"] == sub["data"]["subscriptionId"], (other, sub)
    for operation in ("stream", "whatever", "unsubscribe_from_operation"):
        reply = b.request("eeg", "unsubscribe_from_operation",
                          {"operation": operation, "subscriptionId": sub["data"]["subscriptionId"]})
        assert reply["success"], reply
    state = a.request("eeg", "get_state")["data"]["stateData"]
    assert state["statusMessage"] == "1 stream receiver(s)", state
    # A itself still ends it.
    assert a.request("eeg", "unsubscribe_from_operation",
                     {"operation": "stream", "subscriptionId": sub["data"]["subscriptionId"]})["success"]
    assert a.request("eeg", "get_state")["data"]["stateData"]["statusMessage"] == "0 stream receiver(s)"

"""Subscriptions through the real server: JSON state pushes, binary stream frames, gone clients."""
import json
import os
import stat
import sys

import pytest
import zmq

from wek_testing import BUILD_DIR
sys.path.insert(0, str(BUILD_DIR / "python"))
wek_stream_pb2 = pytest.importorskip("wek_stream_pb2")


def subscribe(server, sock, feature, operation, tid, **payload):
    sock.send_string(json.dumps({"feature": feature, "operation": "subscribe_to_operation", "transactionId": tid,
                                 "payload": {"operation": operation, **payload}}))


def next_json(server, sock):
    while True:
        frame = server.receive(sock)
        if frame[:1] == b"{":
            return json.loads(frame)


def test_state_subscription_replies_with_a_string_id_before_its_first_push(start_server):
    server = start_server()
    c = server.client(b"sub-client")
    subscribe(server, c, "system", "state", "s1", isoTimestamp=True)
    # The stub pushes from inside the subscribe; the push still waits for the reply.
    reply = json.loads(server.receive(c))
    assert reply["message"] == "Subscribed successfully"
    assert reply["data"] == {"subscriptionId": "1", "operation": "state"}
    first = json.loads(server.receive(c))
    assert first["type"] == "subscription" and first["transactionId"] == "s1"
    assert first["data"]["statusMessage"] == "current state"
    assert isinstance(first["data"]["lastUpdate"], str) and first["data"]["lastUpdate"].endswith("Z")


@pytest.mark.parametrize("iso,expected_type", [("True", int), ("1", int), (True, str), ("true", str)])
def test_iso_timestamp_flag(start_server, iso, expected_type):
    server = start_server()
    c = server.client()
    subscribe(server, c, "system", "state", "s", isoTimestamp=iso)
    assert json.loads(server.receive(c))["message"] == "Subscribed successfully"
    assert isinstance(json.loads(server.receive(c))["data"]["lastUpdate"], expected_type)


def test_resubscribing_replaces_the_first_subscription(start_server, wait_for):
    server = start_server()
    c = server.client(b"twice")
    for tid in ("a", "b"):
        subscribe(server, c, "motors", "position", tid)
        server.receive(c)
        server.receive(c)
    assert "unsubscribe motors position 1 valid twice" in server.records()


def test_stream_frames_decode_byte_exact(start_server):
    server = start_server()
    c = server.client(b"streamer")
    subscribe(server, c, "eeg", "stream", "st", stream_id="7", count=3, periodMs=2)
    frames, replies = [], []
    while len(frames) < 3 or not replies:
        frame = server.receive(c)
        (replies if frame[:1] == b"{" else frames).append(frame)
    for i, raw in enumerate(frames):
        n = wek_stream_pb2.StreamNotification()
        n.ParseFromString(raw)
        assert (n.transaction_id, n.feature, n.operation, n.stream_id, n.feature_name) == ("st", "eeg", "stream", "7", "eeg")
        assert n.raw_stream_data == b"\x00\x01payload\x00" + str(i).encode()


def test_unsubscribe_by_id_and_unknown_ids(start_server):
    server = start_server()
    owner, other = server.client(b"owner"), server.client(b"other")
    subscribe(server, owner, "motors", "position", "m")
    sub_id = json.loads(server.receive(owner))["data"]["subscriptionId"]  # the reply, then the first push
    server.receive(owner)
    # Another client naming that id is answered alike but never reaches the stub.
    foreign = server.request(other, {"feature": "motors", "operation": "unsubscribe_from_operation",
                                     "payload": {"operation": "position", "subscriptionId": sub_id}})
    assert foreign["message"] == "Unsubscribed successfully"
    assert not any(r.startswith("unsubscribe") for r in server.records())
    mine = server.request(owner, {"feature": "motors", "operation": "unsubscribe_from_operation",
                                  "payload": {"operation": "position", "subscriptionId": sub_id}})
    assert mine["data"] == {"message": "Unsubscribed successfully", "subscriptionId": sub_id}
    assert f"unsubscribe motors position {sub_id} valid owner" in server.records()
    junk = server.request(owner, {"feature": "motors", "operation": "unsubscribe_from_operation",
                                  "payload": {"operation": "position", "subscriptionId": "abc"}})
    assert junk["success"] is True


@pytest.mark.parametrize("payload,message", [
    ({}, "subscriptionId parameter required for unsubscribe_from_operation"),
    ({"operation": "x"}, "subscriptionId parameter required for unsubscribe_from_operation"),
])
def test_unsubscribe_errors(start_server, payload, message):
    server = start_server()
    c = server.client()
    reply = server.request(c, {"feature": "motors", "operation": "unsubscribe_from_operation", "payload": payload})
    assert reply["success"] is False and reply["message"] == message


@pytest.mark.parametrize("payload,message", [
    ({"operation": 5}, "Missing 'operation' in payload for subscribe_to_operation"),
    ({}, "Missing 'operation' in payload for subscribe_to_operation"),
    ({"operation": "refuse"}, "Failed to subscribe: subscription refused"),
])
def test_subscribe_errors(start_server, payload, message):
    server = start_server()
    c = server.client()
    reply = server.request(c, {"feature": "eeg", "operation": "subscribe_to_operation", "payload": payload})
    assert reply["success"] is False and reply["message"] == message


def test_gone_client_is_cleaned_up_and_others_keep_working(start_server, wait_for):
    server = start_server()
    leaver, stayer = server.client(b"leaver"), server.client(b"stayer")
    subscribe(server, leaver, "eeg", "stream", "l", periodMs=2)
    server.receive(leaver)
    leaver.close(0)
    wait_for(lambda: "client_disconnected leaver" in server.records(), timeout=10, what="client clean-up")
    wait_for(lambda: any(r.startswith("unsubscribe eeg stream 1 valid leaver") for r in server.records()),
             timeout=10, what="stream unsubscribe")
    assert server.request(stayer, {"feature": "x", "operation": "ping"})["success"] is True
    assert server.stop() == 0


def test_stop_unsubscribes_with_empty_client_id(start_server):
    server = start_server()
    c = server.client(b"holder")
    subscribe(server, c, "motors", "position", "p")
    server.receive(c)
    server.receive(c)
    # Naming the wrong feature is answered alike and leaves the subscription for stop to end.
    wrong = server.request(c, {"feature": "system", "operation": "unsubscribe_from_operation",
                               "payload": {"operation": "position", "subscriptionId": "1"}})
    assert wrong["message"] == "Unsubscribed successfully"
    assert server.stop() == 0
    assert server.records().count("unsubscribe motors position 1 valid ") == 1


def test_log_forwarding_only_with_exactly_one(start_server, wait_for):
    server = start_server(extra_env={"WEK_DEBUG_LOG_FORWARDING": "1"})
    sub = server.ctx.socket(zmq.SUB)
    sub.setsockopt(zmq.SUBSCRIBE, b"")
    sub.setsockopt(zmq.RCVTIMEO, 200)
    sub.connect(server.log_address)
    server.sockets.append(sub)
    c = server.client()

    def forwarded():
        server.request(c, {"feature": "x", "operation": "ping"})
        try:
            return json.loads(sub.recv())
        except zmq.Again:
            return None

    record = wait_for(forwarded, timeout=10, what="a forwarded log record")
    assert record["type"] == "log" and record["level"] == "INFO"
    assert record["source"].startswith("device:echo") and record["message"] == "executed x.ping"
    assert set(record) == {"level", "message", "payload", "source", "timestamp", "type"}
    assert stat.S_IMODE(os.stat(server.log_address[len("ipc://"):]).st_mode) == 0o600


def test_no_log_forwarding_unless_exactly_one(start_server):
    server = start_server(extra_env={"WEK_DEBUG_LOG_FORWARDING": "true"})
    sub = server.ctx.socket(zmq.SUB)
    sub.setsockopt(zmq.SUBSCRIBE, b"")
    sub.setsockopt(zmq.RCVTIMEO, 300)
    sub.connect(server.log_address)
    server.sockets.append(sub)
    c = server.client()
    for _ in range(3):
        server.request(c, {"feature": "x", "operation": "ping"})
    with pytest.raises(zmq.Again):
        sub.recv()


def test_a_subscription_made_while_its_client_vanished_is_removed_too(start_server, wait_for):
    from wek_testing import ClientProcess
    server = start_server()
    victim = ClientProcess(server.address, "victim")
    victim.proc.stdin.write(json.dumps({"feature": "x", "operation": "subscribe_to_operation",
                                        "payload": {"operation": "slow", "sleepMs": "1500"}}) + "\n")
    victim.proc.stdin.flush()
    wait_for(lambda: any(r.startswith("subscribe x slow") for r in server.records()), what="the subscribe to start")
    victim.kill()  # its end is noticed and cleaned up while the subscribe still runs
    (line,) = [r for r in server.records() if r.startswith("subscribe x slow")]
    sub_id = line.split()[3]
    wait_for(lambda: f"unsubscribe x slow {sub_id} valid victim" in server.records(), timeout=8,
             what="the late subscription to go as well")

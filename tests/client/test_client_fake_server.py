"""WekZmqClient against a pyzmq ROUTER that misbehaves: never answers, answers late, pushes
notifications before replies, refuses, goes away."""
import json
import re
import struct
import sys
import time

import pytest
import zmq

from wek_testing import BUILD_DIR
sys.path.insert(0, str(BUILD_DIR / "python"))
wek_stream_pb2 = pytest.importorskip("wek_stream_pb2")


class FakeServer:
    def __init__(self, endpoint):
        self.endpoint = endpoint
        self.ctx = zmq.Context()
        self.sock = self.ctx.socket(zmq.ROUTER)
        self.sock.setsockopt(zmq.LINGER, 0)
        self.sock.bind(endpoint)

    def receive(self, timeout_ms=10000):
        """(routing id, request JSON) of the next request."""
        assert self.sock.poll(timeout_ms), "no request reached the fake server"
        frames = self.sock.recv_multipart()
        assert len(frames) == 2, frames  # routing id and one JSON frame, no delimiter
        return frames[0], json.loads(frames[1])

    def push(self, identity, *payloads):
        self.sock.send_multipart([identity, b""] + [p if isinstance(p, bytes) else json.dumps(p).encode()
                                                   for p in payloads])

    def reply(self, identity, request, data=None, success=True, **extra):
        message = {"success": success, "status": "success" if success else "error", "feature": request["feature"],
                   "operation": request["operation"], "data": data if data is not None else {},
                   "transactionId": request["transactionId"], **extra}
        self.push(identity, message)

    def close(self):
        self.sock.close(0)
        self.ctx.term()


@pytest.fixture
def fake(ipc):
    servers = []

    def make(name="fake"):
        s = FakeServer(ipc(name))
        servers.append(s)
        return s

    yield make
    for s in servers:
        s.close()


def notification(feature, operation, tid, **data):
    return {"success": True, "status": "success", "type": "subscription", "feature": feature,
            "operation": operation, "transactionId": tid, "data": {"state": "connected", "statusMessage": "x", **data}}


PING = {"feature": "system", "operation": "ping"}


def test_never_answering_server_times_out_with_fresh_ids(fake, driver):
    server = fake()
    client = driver(server.endpoint, timeout_ms=300)
    before = int(time.time() * 1000)
    client.send_command("send", request={**PING, "transactionId": "caller-id", "payload": {"a": 1}})
    identity, first = server.receive()
    assert client.wait(lambda l: l.get("cmd") == "send")["error"] == "Request timed out after 300ms"
    client.send_command("send", request=PING)
    _, second = server.receive()
    assert client.wait(lambda l: l.get("cmd") == "send")["error"] == "Request timed out after 300ms"

    assert re.fullmatch(rb"client_.+_\d+", identity), identity
    assert first["payload"] == {"a": 1} and first["feature"] == "system"
    ms, n = first["transactionId"].split("-")
    assert re.fullmatch(r"[0-9a-f]+", ms) and n == "0"
    assert abs(int(ms, 16) - before) < 60000
    assert second["transactionId"].endswith("-1")


def test_late_reply_is_dropped_and_next_request_gets_its_own(fake, driver):
    server = fake()
    client = driver(server.endpoint, timeout_ms=200)
    client.send_command("send", request=PING)
    identity, late = server.receive()
    assert client.wait(lambda l: l.get("cmd") == "send")["error"] == "Request timed out after 200ms"
    server.reply(identity, late, {"which": "late"})
    client.send_command("send", request=PING)
    identity, current = server.receive()
    server.reply(identity, current, {"which": "current"})
    reply = client.wait(lambda l: l.get("cmd") == "send")["reply"]
    assert reply["data"] == {"which": "current"} and reply["transactionId"] == current["transactionId"]


def test_notification_before_subscribe_reply_reaches_callback_and_server_id_is_kept(fake, driver):
    server = fake()
    client = driver(server.endpoint)
    client.send_command("subscribe", feature="system", operation="state", name="s", payload={"isoTimestamp": True})
    identity, request = server.receive()
    assert request["operation"] == "subscribe_to_operation"
    assert request["payload"] == {"operation": "state", "isoTimestamp": True}
    tid = request["transactionId"]
    server.push(identity, notification("system", "state", tid, statusMessage="early"))
    server.reply(identity, request, {"subscriptionId": "77", "operation": "state"}, message="Subscribed successfully")

    result = client.wait(lambda l: l.get("cmd") == "subscribe")
    assert "error" not in result, result
    event = client.wait(lambda l: l.get("event") == "json")
    assert event["message"]["data"]["statusMessage"] == "early"
    assert client.index(event) < client.index(result)
    assert result["id"] != "77"

    # Later notifications keep arriving; the unsubscribe names the server's id.
    server.push(identity, notification("system", "state", tid, statusMessage="later"))
    assert client.wait(lambda l: l.get("event") == "json")["message"]["data"]["statusMessage"] == "later"
    client.send_command("unsubscribe", id=result["id"])
    identity, unsub = server.receive()
    assert unsub["feature"] == "system" and unsub["operation"] == "unsubscribe_from_operation"
    assert unsub["payload"] == {"operation": "state", "subscriptionId": "77"}
    server.reply(identity, unsub, {"message": "Unsubscribed successfully", "subscriptionId": "77"})
    client.wait(lambda l: l.get("cmd") == "unsubscribe")


@pytest.mark.parametrize("extra,expected", [
    ({"message": "Failed to subscribe: nope", "error": "nope"}, "Failed to subscribe: Failed to subscribe: nope"),
    ({}, "Failed to subscribe: Unknown error"),
])
def test_refused_subscription_registers_nothing(fake, driver, extra, expected):
    server = fake()
    client = driver(server.endpoint)
    client.send_command("subscribe", feature="motors", operation="position", name="refused")
    identity, request = server.receive()
    server.reply(identity, request, success=False, data=None, **extra)
    assert client.wait(lambda l: l.get("cmd") == "subscribe")["error"] == expected

    client.send_command("subscribe", feature="system", operation="state", name="marker")
    identity, marker = server.receive()
    assert marker["payload"]["operation"] == "state"
    server.reply(identity, marker, {"subscriptionId": "5"})
    client.wait(lambda l: l.get("cmd") == "subscribe")
    # Same socket, same order: the refused key's push would be handled before the marker's.
    server.push(identity, notification("motors", "position", request["transactionId"]))
    server.push(identity, notification("system", "state", marker["transactionId"]))
    client.wait(lambda l: l.get("event") == "json" and l["name"] == "marker")
    assert client.events("refused") == []


def test_shared_subscription_sends_one_request_and_last_unsubscribe_ends_it(fake, driver):
    server = fake()
    client = driver(server.endpoint)
    client.send_command("subscribe", feature="motors", operation="position", name="a")
    identity, request = server.receive()
    server.reply(identity, request, {"subscriptionId": "3", "operation": "position"})
    first = client.wait(lambda l: l.get("cmd") == "subscribe")["id"]
    second = client.call("subscribe", feature="motors", operation="position", name="b", payload={"ignored": 1})["id"]

    client.send_command("send", request=PING)
    _, next_request = server.receive()
    assert next_request["operation"] == "ping"  # the second subscribe sent nothing
    server.reply(identity, next_request)
    client.wait(lambda l: l.get("cmd") == "send")

    server.push(identity, notification("motors", "position", request["transactionId"]))
    client.wait(lambda l: l.get("event") == "json" and l["name"] == "a")
    client.wait(lambda l: l.get("event") == "json" and l["name"] == "b")

    client.call("unsubscribe", id=first)
    client.call("unsubscribe", id="not-a-subscription")
    client.send_command("send", request=PING)
    _, next_request = server.receive()
    assert next_request["operation"] == "ping"  # neither unsubscribe reached the server
    server.reply(identity, next_request)
    client.wait(lambda l: l.get("cmd") == "send")

    client.send_command("unsubscribe", id=second)
    identity, unsub = server.receive()
    assert unsub["payload"] == {"operation": "position", "subscriptionId": "3"}
    server.reply(identity, unsub)
    client.wait(lambda l: l.get("cmd") == "unsubscribe")


def eeg_packet():
    """Stream block: stream 0x11223344, one frame (id 5) with one block of two records."""
    records = bytes([0, 0, 0, 0x10, 0x00, 0x00, 0x81, 0x00]) + bytes([0, 0, 0, 0xFE, 0xFF, 0xFF, 0x02, 0x80])
    block = struct.pack("<HI", 0, len(records)) + records
    frame = struct.pack("<HHI", 5, 1, len(block)) + block
    return struct.pack("<IHHI", 0x11223344, 0, 1, len(frame)) + frame


def stream_frame(tid, raw, feature="eeg"):
    n = wek_stream_pb2.StreamNotification(transaction_id=tid, feature=feature, operation="stream", stream_id="7",
                                          feature_name=feature, raw_stream_data=raw)
    return n.SerializeToString()


def test_stream_frames_reach_protobuf_and_json_callbacks(fake, driver):
    server = fake()
    client = driver(server.endpoint)
    client.send_command("subscribe", feature="eeg", operation="stream", name="p", proto=True, payload={"stream_id": 7})
    identity, request = server.receive()
    assert request["payload"] == {"operation": "stream", "stream_id": 7}
    server.reply(identity, request, {"subscriptionId": "1", "operation": "stream"})
    client.wait(lambda l: l.get("cmd") == "subscribe")
    client.call("subscribe", feature="eeg", operation="stream", name="j")  # shares the server subscription

    tid = request["transactionId"]
    server.push(identity, b"\x0a\xff\xff")  # not a valid message: dropped
    server.push(identity, stream_frame(tid, b"\x00{\x00" * 3))
    server.push(identity, stream_frame(tid, eeg_packet()))
    protos = [client.wait(lambda l: l.get("event") == "proto") for _ in range(2)]
    jsons = [client.wait(lambda l: l.get("event") == "json" and l["name"] == "j") for _ in range(2)]

    assert protos[0]["raw_hex"] == (b"\x00{\x00" * 3).hex()
    assert protos[1] == {"event": "proto", "name": "p", "transaction_id": tid, "feature": "eeg",
                         "operation": "stream", "stream_id": "7", "feature_name": "eeg",
                         "raw_hex": eeg_packet().hex()}
    assert jsons[0]["message"]["data"]["details"]["payload"] == {}
    message = jsons[1]["message"]
    assert message["type"] == "subscription" and message["transactionId"] == tid
    assert message["data"]["state"] == "connected" and message["data"]["statusMessage"] == "Stream data received"
    details = message["data"]["details"]
    assert details["featureName"] == "eeg" and details["stream_id"] == "7"
    assert details["payload"] == {"stream_id": 0x11223344, "frames": [{"frame_id": 5, "channels": [
        {"channel_id": 1, "adc_data": 16, "has_error": False, "error_info": 1},
        {"channel_id": 2, "adc_data": -2, "has_error": True, "error_info": 0},
    ]}]}


def test_extra_frame_is_taken_as_a_message_of_its_own(fake, driver):
    server = fake()
    client = driver(server.endpoint)
    client.send_command("subscribe", feature="system", operation="state", name="s")
    identity, request = server.receive()
    server.reply(identity, request, {"subscriptionId": "9"})
    client.wait(lambda l: l.get("cmd") == "subscribe")

    client.send_command("send", request=PING)
    identity, ping = server.receive()
    reply = {"success": True, "status": "success", "feature": "system", "operation": "ping", "data": {"n": 1},
             "transactionId": ping["transactionId"]}
    server.push(identity, notification("system", "state", request["transactionId"]), reply)
    client.wait(lambda l: l.get("event") == "json")
    assert client.wait(lambda l: l.get("cmd") == "send")["reply"]["data"] == {"n": 1}


def test_disconnect_completes_a_waiting_request(fake, driver):
    server = fake()
    client = driver(server.endpoint, timeout_ms=60000)
    client.send_command("send_async", tag="w", request=PING)
    _, request = server.receive()
    client.call("disconnect")
    result = client.wait(lambda l: l.get("cmd") == "send_async", timeout=10)
    assert result["reply"] == {"success": False, "status": "error", "error": {"message": "Client disconnected"},
                               "transactionId": request["transactionId"]}
    assert client.call("send", request=PING)["error"] == "WekZmqClient: Not connected to bridge"


def test_send_fails_instead_of_hanging_when_server_is_gone(fake, driver):
    server = fake()
    client = driver(server.endpoint, timeout_ms=1)
    client.send_command("send", request=PING)
    server.receive()
    assert client.wait(lambda l: l.get("cmd") == "send")["error"] == "Request timed out after 1ms"
    server.close()
    # Requests queue up until the socket's queue is full; then sends fail within the time-out.
    result = client.call("flood", request=PING, max=100000, timeout=120)
    assert result["error"] == "Failed to send ZMQ message", result

"""WekZmqClient against the real wek-interface-server with the echo stub library."""
import re
import sys

import pytest

from wek_testing import BUILD_DIR
sys.path.insert(0, str(BUILD_DIR / "python"))


def test_request_reply_through_the_server(echo_server, driver):
    client = driver(echo_server.address)
    reply = client.call("send", request={"feature": "echo", "operation": "ping", "payload": {"n": 5},
                                         "transactionId": "ignored"})["reply"]
    assert reply["success"] is True and reply["data"]["echo"] == "echo.ping"
    assert re.fullmatch(r"[0-9a-f]+-[0-9a-f]+", reply["transactionId"])
    error = client.call("send", request={"feature": "echo", "operation": "fail"})["reply"]
    assert error["success"] is False and error["error"].endswith("stub failure")


def test_state_pushed_on_subscribe_and_unsubscribe_by_server_id(echo_server, driver, wait_for):
    client = driver(echo_server.address)
    # A first subscription takes the stub's id 1, so the one under test is not 1: a local id
    # such as 1a27bc60731-0 read as a number would give 1.
    assert "error" not in client.call("subscribe", feature="system", operation="state", name="first")
    # The echo stub sends the current state from inside subscribe; the server sends it after the
    # reply (the wire order is the server tests' to check: the library's callback for the push
    # and the driver's line for the returning subscribe race each other here).
    subscribed = client.call("subscribe", feature="motors", operation="position", name="m")
    assert "error" not in subscribed, subscribed
    event = client.wait(lambda l: l.get("event") == "json" and l["name"] == "m")
    assert event["message"]["data"]["statusMessage"] == "current state"
    subscribe_lines = [r for r in echo_server.records() if r.startswith("subscribe motors position")]
    assert len(subscribe_lines) == 1
    server_id = subscribe_lines[0].split()[3]
    assert server_id == "2"

    client.call("unsubscribe", id=subscribed["id"])
    wait_for(lambda: any(r.startswith(f"unsubscribe motors position {server_id} valid ") for r in echo_server.records()),
             timeout=10, what="unsubscribe at the stub")


def test_stream_frames_from_the_server(echo_server, driver):
    client = driver(echo_server.address)
    proto = client.call("subscribe", feature="eeg", operation="stream", name="p", proto=True,
                        payload={"stream_id": "7", "count": 3, "periodMs": 2})
    assert "error" not in proto, proto
    raws = [client.wait(lambda l: l.get("event") == "proto") for _ in range(3)]
    for i, event in enumerate(raws):
        assert (event["feature"], event["operation"], event["stream_id"], event["feature_name"]) == \
            ("eeg", "stream", "7", "eeg")
        assert bytes.fromhex(event["raw_hex"]) == b"\x00\x01payload\x00" + str(i).encode()
    transaction_ids = {e["transaction_id"] for e in raws}
    assert len(transaction_ids) == 1 and re.fullmatch(r"[0-9a-f]+-[0-9a-f]+", transaction_ids.pop())
    client.call("unsubscribe", id=proto["id"])

    # A JSON subscriber gets the frames converted; these payloads are too short to decode.
    json_sub = client.call("subscribe", feature="eeg", operation="stream", name="j",
                           payload={"stream_id": "8", "count": 2, "periodMs": 2})
    events = [client.wait(lambda l: l.get("event") == "json" and l["name"] == "j") for _ in range(2)]
    for event in events:
        details = event["message"]["data"]["details"]
        assert details == {"featureName": "eeg", "stream_id": "8", "payload": {}}
    client.call("unsubscribe", id=json_sub["id"])

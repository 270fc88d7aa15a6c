"""The service framework seen from pyzmq peers: handler failures, late replies, events on PUB."""
import json
import time

import zmq


def test_handler_failures_are_answered_once(probe_service):
    proc, client = probe_service
    assert client.request({"operation": "reply_then_throw", "requestId": "a"})["message"] == "first"
    cases = [("throw", "Handler error: boom"), ("throw_int", "Handler error: unknown exception")]
    for operation, message in cases:
        client.send({"feature": "f", "operation": operation, "requestId": "b"})
        assert client.recv_text() == json.dumps(
            {"data": None, "feature": "f", "message": message, "operation": operation, "requestId": "b",
             "success": False}, separators=(",", ":"))
    assert client.quiet()
    assert proc.terminate() == 0
    log = proc.stderr()
    assert log.count("[probe] Handler for 'reply_then_throw' threw: after reply (requestId=a)") == 1
    assert "[probe] Handler for 'throw_int' threw a non-std exception (requestId=b)" in log


def test_late_reply_does_not_hold_up_other_requests(probe_service):
    _, client = probe_service
    client.send({"operation": "later", "requestId": "slow", "payload": {"delayMs": 300}})
    client.send({"feature": "health", "operation": "ping", "requestId": "fast"})
    assert json.loads(client.recv_text())["requestId"] == "fast"
    assert json.loads(client.recv_text())["requestId"] == "slow"


def test_events_reach_a_pyzmq_subscriber(probe_service, zctx, wait_for):
    _, client = probe_service
    sub = zctx.socket(zmq.SUB)
    sub.setsockopt(zmq.LINGER, 0)
    sub.setsockopt(zmq.SUBSCRIBE, b"")
    sub.connect(probe_service[0].pub_endpoint)

    data = {"pipelineId": "p1", "nested": {"z": 1, "a": [1, 2]}}

    def published():
        client.request({"operation": "publish",
                        "payload": {"level": "error", "source": "executor", "message": "Pipeline ✓", "data": data}})
        return sub.poll(50)

    wait_for(published, timeout=10, what="an event on the SUB socket")
    before = int(time.time() * 1000)
    text = sub.recv().decode()
    event = json.loads(text)
    assert list(event) == sorted(event), "members in name order"
    assert " " not in text.replace("Pipeline ✓", "")
    assert "✓" in text  # raw UTF-8, not escaped
    assert event["type"] == "log" and event["service"] == "probe"
    assert (event["level"], event["source"], event["message"]) == ("error", "executor", "Pipeline ✓")
    assert event["data"] == data
    assert isinstance(event["timestamp"], int) and abs(event["timestamp"] - before) < 60_000

    # Empty data is left out; an empty string is kept.
    for payload_data, present in (({}, False), ("", True)):
        client.request({"operation": "publish", "payload": {"message": "m", "data": payload_data}})
        assert sub.poll(5000)
        event = json.loads(sub.recv())
        assert ("data" in event) == present
        if present:
            assert event["data"] == ""


def test_sigint_stops_the_service(probe_service):
    import signal
    proc, _ = probe_service
    assert proc.terminate(signal.SIGINT) == 0
    log = proc.stderr()
    assert log.index("[probe] Poll loop exited") < log.index("[probe] Service stopped")

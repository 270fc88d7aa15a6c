"""Each life of a client owns what it made: a client back under its routing id gets nothing of its
earlier life; one client's requests, pushes and subscribes never hold up or reach another; what one
client may make is bounded and refused in words."""
import json
import os
import signal
import stat

import zmq

from wek_testing import ClientProcess

BUILTIN = "builtin"


def subscribe(sock, feature, operation, tid, **payload):
    sock.send_string(json.dumps({"feature": feature, "operation": "subscribe_to_operation", "transactionId": tid,
                                 "payload": {"operation": operation, **payload}}))


def stub_calls(server, kind):
    return [line.split() for line in server.records() if line.startswith(kind + " ")]


def test_a_client_back_under_its_id_gets_nothing_of_its_earlier_life(start_server, wait_for):
    server = start_server()
    # Another client whose end the stub takes 3 s over (as a stream stop the headset does not
    # answer) keeps the removals busy.
    blocker = ClientProcess(server.address, "blocker")
    assert blocker.request("x", "subscribe_to_operation", {"operation": "state", "disconnectSleepMs": "3000"})
    blocker.kill()
    wait_for(lambda: stub_calls(server, "client_disconnected"), what="the blocker's removal to start")
    # The returning client's first life: a subscription that pushes every 50 ms.
    first = server.client(b"returner")
    subscribe(first, "x", "stream", "old", periodMs=50)
    assert json.loads(server.receive(first))["message"] == "Subscribed successfully"
    server.receive(first)  # its first push
    (old,) = [words[3] for words in stub_calls(server, "subscribe") if words[4] == "returner"]
    first.close(0)
    # Its end noticed (ZeroMQ lets the same id in again only then), and its removal queued behind
    # the blocker's.
    wait_for(lambda: server.log().count("Client disconnected, unregistering") >= 2, what="the first life's end")
    # Back under the same id while the removal of its first life still waits behind the blocker's.
    again = server.client(b"returner")
    again.setsockopt(zmq.RCVTIMEO, 10000)
    again.send_string(json.dumps({"feature": "x", "operation": "ping", "transactionId": "new"}))
    received = []  # whatever comes that is not the ping's reply
    while (frame := server.receive(again))[:1] != b"{" or json.loads(frame).get("transactionId") != "new":
        received.append(frame)

    def old_life_ended():
        while again.poll(0):
            received.append(again.recv_multipart()[-1])
        return [w for w in stub_calls(server, "unsubscribe") if w[2:4] == ["stream", old] and w[5] == "returner"]

    # The removal decided for the first life runs to its end, though the client is back ...
    wait_for(old_life_ended, timeout=15, what=lambda: f"the first life's subscription {old} to end")
    # ... and the new life heard nothing of it meanwhile.
    assert received == [], f"{len(received)} message(s) of the earlier life reached the new one"
    # The new life is served as any other.
    assert server.request(again, {"feature": "x", "operation": "ping", "transactionId": "n2"})["transactionId"] == "n2"


def test_a_client_that_never_reads_holds_up_no_other_nor_the_stop(start_server, wait_for):
    server = start_server()
    silent = server.client(b"silent")
    silent.setsockopt(zmq.RCVHWM, 1)
    silent.setsockopt(zmq.RCVBUF, 4096)
    silent.setsockopt(zmq.SNDTIMEO, 20000)  # fails, rather than hangs, if the server stops reading
    scan = json.dumps({"feature": "device", "operation": "scan", "transactionId": "s"})
    for _ in range(12000):  # more than its requests that may wait and its answers that may be held
        silent.send_string(scan)
    other = server.client(b"other")
    for i in range(20):
        assert server.request(other, {"feature": "x", "operation": "ping", "transactionId": str(i)})["success"]
    # Its queue is full: further answers to it are dropped, counted and logged once a second; and
    # beyond its share of waiting requests it is answered "Server busy" at once.
    wait_for(lambda: "is not reading: dropped" in server.log(), timeout=30, what="the drop report")
    assert 'answered "Server busy"' in server.log()
    # The stop answers nothing more to it than it can hold, and keeps its bound.
    server.proc.send_signal(signal.SIGTERM)
    assert server.proc.wait(timeout=10) == 0
    log = server.log()
    assert "silent" not in log


def test_a_subscribe_of_system_state_sends_its_snapshot_to_the_new_subscriber_alone(start_server, wait_for):
    server = start_server(library=BUILTIN)
    a, b = server.client(), server.client()
    subscribe(a, "system", "get_state", "a")
    assert json.loads(server.receive(a))["message"] == "Subscribed successfully"
    server.receive(a)  # its own snapshot
    subscribes = 200
    for i in range(subscribes):
        subscribe(b, "system", "get_state", f"b{i}")
        # Its reply, then at once its own snapshot; a refresh of the subscription it replaces may
        # come between.
        replied = False
        while True:
            frame = json.loads(server.receive(b))
            if frame.get("type") != "subscription":
                assert frame["message"] == "Subscribed successfully" and frame["transactionId"] == f"b{i}", frame
                replied = True
            elif frame["transactionId"] == f"b{i}":
                assert replied, "a push before its subscribe reply"
                break
    heard = 0
    while a.poll(0):
        a.recv_multipart()
        heard += 1
    # A hears the 500 ms refreshes only; B's 200 snapshots reached it before.
    assert heard < subscribes // 4, f"A heard {heard} pushes while B subscribed {subscribes} times"


def test_what_one_client_may_make_is_bounded_in_words(start_server):
    server = start_server()
    c = server.client(b"bounded")
    limit = 256
    for i in range(limit):
        subscribe(c, "x", f"op{i}", str(i))
        assert json.loads(server.receive(c))["message"] == "Subscribed successfully"
        server.receive(c)  # the echo stub's current state
    subscribe(c, "x", "one-more", "over")
    over = json.loads(server.receive(c))
    assert over["success"] is False and over["transactionId"] == "over"
    assert over["error"] == f"Failed to subscribe: a client may hold at most {limit} subscriptions"
    assert not [w for w in stub_calls(server, "subscribe") if w[2] == "one-more" and
                not [u for u in stub_calls(server, "unsubscribe") if u[3] == w[3]]]
    # Replacing one it holds is still allowed; so is a new one once one has ended.
    subscribe(c, "x", "op0", "again")
    assert json.loads(server.receive(c))["message"] == "Subscribed successfully"
    server.receive(c)
    # A name longer than any operation is refused without being quoted back.
    subscribe(c, "x", "o" * 100_000, "long")
    long_reply = server.receive(c)
    assert len(long_reply) < 2000 and json.loads(long_reply)["error"] == "'operation' in payload is longer than 256 bytes"


def test_every_request_gets_one_envelope_check(start_server):
    server = start_server()
    c = server.client()
    for feature, operation in [("system", "connect"), ("system", "disconnect"), ("system", "reset"),
                               ("system", "get_capabilities"), ("device", "scan"), ("x", "subscribe_to_operation"),
                               ("x", "unsubscribe_from_operation"), ("x", "ping")]:
        for tid in (7, None, {"a": 1}, [1]):
            reply = server.request(c, {"feature": feature, "operation": operation, "transactionId": tid,
                                       "payload": {"operation": "state", "subscriptionId": "1"}})
            assert reply["success"] is False and reply["error"] == "Unsupported request format", (feature, tid, reply)
            assert "transactionId" not in reply
    assert "json.exception" not in server.log()
    assert not [r for r in server.records() if r.startswith(("subscribe ", "client_disconnected"))]


def test_the_shared_log_its_lock_and_backup_are_owner_only(start_server):
    server = start_server()
    server.request(server.client(), {"feature": "x", "operation": "ping"})
    for path in ("/tmp/wek-bridge.log", "/tmp/wek-bridge.log.lock"):
        if path.endswith(".lock") and not os.path.exists(path):
            continue  # made at the first rotation only
        mode = stat.S_IMODE(os.stat(path).st_mode)
        assert mode == 0o600, f"{path}: {oct(mode)}"



def test_a_device_scan_writes_no_info_line(start_server, wait_for):
    server = start_server()
    c = server.client(b"scanner")
    before = server.log().splitlines()
    assert server.request(c, {"feature": "device", "operation": "scan", "transactionId": "s"})["success"]
    # A ping after it: its line (if any) is written once the scan's are.
    assert server.request(c, {"feature": "x", "operation": "ping", "transactionId": "p"})["success"]
    added = server.log().splitlines()[len(before):]
    # An ordinary road: what it found is in the reply, and a client polling the scan fills no log.
    scan = [line for line in added if "executed x.ping" not in line]
    assert not [line for line in scan if "[info]" in line or "[warning]" in line], added
    assert not [line for line in added if "Scanning for device manifests" in line or "Found device manifest" in line]

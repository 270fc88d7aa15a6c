"""Hostile input and load through the real server: deep JSON, huge messages, bursts, shutdown."""
import json
import re
import signal
import time

import pytest
import zmq


def status_field(pid, name):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(name + ":"):
            return int(line.split()[1])
    raise KeyError(name)


def reset_peak_memory(pid):
    """Sets the process's peak resident size (VmHWM) to its present size (VmRSS), and returns it."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    return status_field(pid, "VmRSS")


def nested(depth):
    return "[" * depth + "]" * depth


def test_deep_nesting_gets_the_envelope_error_and_the_server_goes_on(start_server):
    server = start_server()
    c = server.client()
    deep = '{"feature":"x","operation":"ping","transactionId":"d","payload":{"a":' + nested(100000) + '}}'
    reply = server.request(c, deep)
    assert reply["success"] is False and reply["error"] == "Unsupported request format"
    assert "JSON nesting deeper than 512 levels" in server.log()
    ok = server.request(c, {"feature": "x", "operation": "ping", "transactionId": "ok",
                            "payload": {"a": json.loads(nested(400))}})
    assert ok["success"] is True and ok["transactionId"] == "ok"
    assert server.proc.poll() is None


def test_message_over_the_size_limit_is_not_read(start_server):
    server = start_server(extra_env={"WEK_MAX_MESSAGE_SIZE": "1000000"})
    big = server.client()
    big.setsockopt(zmq.RCVTIMEO, 1000)
    dropped = big.get_monitor_socket(zmq.EVENT_DISCONNECTED)
    try:
        # Growth from here on, not the start-up's peak (a sanitizer alone costs hundreds of MB).
        before = reset_peak_memory(server.proc.pid)
        big.send(b'{"feature":"x","operation":"ping","payload":{"s":"' + b"a" * 50_000_000 + b'"}}')
        # The server refuses the message on its size and drops the connection that sent it.
        assert dropped.poll(30000), "the connection that sent the oversized message was never dropped"
    finally:
        big.disable_monitor()
        dropped.close(0)
    other = server.client()
    assert server.request(other, {"feature": "x", "operation": "ping", "transactionId": "o"})["transactionId"] == "o"
    # The oversized (50 MB) message never reached the parser, nor the heap.
    assert status_field(server.proc.pid, "VmHWM") - before < 20_000
    assert server.log().count("executed x.ping") == 1


def test_a_burst_from_many_clients_is_answered_in_full_on_bounded_threads(start_server):
    server = start_server()
    clients = [server.client() for _ in range(40)]
    per_client = 250
    for i, c in enumerate(clients):
        for n in range(per_client):
            c.send_string(json.dumps({"feature": "r", "operation": "read", "transactionId": f"{i}-{n}"}))
    peak_threads = 0
    for i, c in enumerate(clients):
        got = set()
        for _ in range(per_client):
            reply = json.loads(server.receive(c))
            assert reply["success"] is True, reply
            assert reply["data"]["echo"] == "r.read"
            got.add(reply["transactionId"])
            peak_threads = max(peak_threads, status_field(server.proc.pid, "Threads"))
        assert got == {f"{i}-{n}" for n in range(per_client)}
    assert peak_threads <= 64
    assert "Server busy" not in server.log()


def test_requests_taken_before_sigterm_are_all_answered(start_server, wait_for):
    server = start_server()
    clients = [server.client() for _ in range(10)]
    sent = set()
    for i, c in enumerate(clients):
        for n in range(100):
            sent.add(f"{i}-{n}")
            c.send_string(json.dumps({"feature": "x", "operation": "sleep", "transactionId": f"{i}-{n}",
                                      "payload": {"ms": 20}}))
    answers = {}  # transaction id -> every answer it got ("done" or "shutting down")

    def take(reply):
        assert reply["success"] or reply["error"] == "Server shutting down", reply
        answers.setdefault(reply["transactionId"], []).append("done" if reply["success"] else "shutting down")

    # Wait until the server has taken requests from every client, then stop it mid-flight.
    for c in clients:
        take(json.loads(server.receive(c)))
    server.proc.send_signal(signal.SIGTERM)
    assert server.proc.wait(timeout=15) == 0
    # What the server took before the stop (a loaded machine may leave some unread): every request
    # the stub started, and as many more as the stop says it answered "Server shutting down" itself.
    # A request still running at the stop's time limit is one of both: answered "Server shutting
    # down", never "done" (its result comes after the bridge is down), so it is looked for by id.
    started = {line.split(" ", 1)[1] for line in server.records() if line.startswith("sleep ")}
    stopped = re.search(r'Answered (\d+) request\(s\) with "Server shutting down"', server.log())
    shut_down = int(stopped.group(1)) if stopped else 0
    poller = zmq.Poller()
    for c in clients:
        poller.register(c, zmq.POLLIN)

    def tally():
        return {"shutting down": sum(a.count("shutting down") for a in answers.values()),
                "unanswered started": sorted(started - answers.keys())}

    def collect():
        for sock, _ in poller.poll(100):
            take(json.loads(server.receive(sock)))
        return tally() == {"shutting down": shut_down, "unanswered started": []}

    wait_for(collect, timeout=30, what=lambda: f"an answer to each of the {len(started)} requests started and "
             f"{shut_down} answered \"Server shutting down\"; received {tally()}, of them \"done\": "
             f"{sum(a.count('done') for a in answers.values())}; replies the log says were not sent: "
             f"{server.log().count('Cannot send response')}")
    assert answers.keys() <= sent
    twice = {tid: a for tid, a in answers.items() if len(a) > 1}
    assert not twice, f"answered more than once: {twice}"
    log = server.log()
    assert log.index("Stopping WEK Interface Server...") < log.index("ZMQ bridge stopped")
    assert log.index("ZMQ bridge stopped") < log.index("WEK Interface Server stopped")


def test_a_request_the_stub_still_runs_at_the_stop_bound_is_answered_once(start_server, wait_for):
    # Alone, it runs on the receiving thread; others are answered meanwhile, and at the stop's
    # 2 s bound it is answered "Server shutting down", its own late result never sent.
    server = start_server()
    slow, other = server.client(), server.client()
    # Past the 2 s the stop waits, within the 2 s it then gives the stub.
    slow.send_string(json.dumps({"feature": "x", "operation": "sleep", "transactionId": "slow", "payload": {"ms": 3000}}))
    wait_for(lambda: "sleep slow" in server.records(), what="the slow request started")
    for i in range(20):
        assert server.request(other, {"feature": "x", "operation": "ping", "transactionId": str(i)})["success"]
    server.proc.send_signal(signal.SIGTERM)
    reply = json.loads(server.receive(slow))
    assert reply["transactionId"] == "slow" and reply["error"] == "Server shutting down", reply
    assert server.proc.wait(timeout=15) == 0
    log = server.log()
    assert 'Answered 1 request(s) with "Server shutting down"' in log
    # The stub is unloaded only once the request has ended.
    assert "slept slow" in server.records()
    assert log.index("Device stub unloaded") > log.index("ZMQ bridge stopped")
    assert slow.poll(300) == 0, "answered twice"


@pytest.mark.parametrize("pooled", [False, True], ids=["on the receiving thread", "in the pool"])
def test_a_request_the_stub_never_ends_holds_the_stop_no_longer_than_its_bound(start_server, wait_for, pooled):
    server = start_server()
    stuck = server.client()
    if pooled:  # a second one makes the receiving thread hand it to the pool
        stuck.send_string(json.dumps({"feature": "x", "operation": "sleep", "transactionId": "first",
                                      "payload": {"ms": 60000}}))
        wait_for(lambda: "sleep first" in server.records(), what="the first to start")
    stuck.send_string(json.dumps({"feature": "x", "operation": "sleep", "transactionId": "stuck",
                                  "payload": {"ms": 60000}}))
    wait_for(lambda: "sleep stuck" in server.records(), what="the stuck request started")
    start = time.monotonic()
    server.proc.send_signal(signal.SIGTERM)
    assert server.proc.wait(timeout=30) == 0
    # The 2 s for requests to end, then 2 s for the stub to let go of them; never the 60 s.
    assert time.monotonic() - start < 15, server.log()
    answers = []
    while stuck.poll(500):
        answers.append(json.loads(server.receive(stuck)))
    assert sorted(a["transactionId"] for a in answers) == sorted(["stuck"] + (["first"] if pooled else [])), answers
    assert all(a["error"] == "Server shutting down" for a in answers), answers
    log = server.log()
    assert re.search(r"\d request\(s\) still running in the device stub 2000 ms after it was disconnected: the "
                     r"server ends without waiting for them", log), log
    assert "WEK Interface Server stopped" in log and not server.pid_file.exists()
    assert "slept stuck" not in server.records()


def test_a_client_that_read_too_late_learns_how_many_messages_it_missed(start_server, wait_for):
    server = start_server()
    late = server.client(b"late")
    late.setsockopt(zmq.RCVHWM, 1)
    late.setsockopt(zmq.RCVBUF, 4096)
    late.setsockopt(zmq.SNDTIMEO, 20000)
    sent = 8000  # more than its requests that may wait plus its replies that may be held
    for i in range(sent):
        late.send_string(json.dumps({"feature": "x", "operation": "ping", "transactionId": f"p{i}"}))
    wait_for(lambda: "is not reading: dropped" in server.log(), timeout=60, what="the first drop")
    # Every request has one message, delivered or dropped: what it reads and what "get_state"
    # counts as dropped come to what it sent (the state requests included), once all are through.
    answered = set()
    asked = 0

    def accounted():
        nonlocal asked
        asked += 1
        late.send_string(json.dumps({"feature": "system", "operation": "get_state", "transactionId": f"q{asked}"}))
        state = None
        while late.poll(2000):  # its reply comes behind every reply still held for it, or is dropped
            reply = json.loads(server.receive(late))
            answered.add(reply["transactionId"])
            if reply["transactionId"] == f"q{asked}":
                state = reply
                break
        if state is None:
            return False
        return len(answered) + int(state["data"]["droppedMessages"]) == sent + asked
    wait_for(accounted, timeout=120, what="every request delivered or counted as dropped")
    assert len([t for t in answered if t.startswith("p")]) < sent
    # Another client's count is its own.
    other = server.client(b"other")
    state = server.request(other, {"feature": "system", "operation": "get_state", "transactionId": "o"})
    assert state["data"]["droppedMessages"] == "0", state


@pytest.mark.parametrize("tid, refused", [("t" * 256, False), ("t" * 257, True), ("é" * 129, True)])
@pytest.mark.parametrize("request_", [
    {"feature": "x", "operation": "ping"},
    {"feature": "x", "operation": "subscribe_to_operation", "payload": {"operation": "state"}},
    {"feature": "system", "operation": "get_capabilities"},
], ids=["operation", "subscribe", "system"])
def test_a_transaction_id_is_bounded_like_a_name(start_server, tid, refused, request_):
    server = start_server()
    c = server.client()
    reply = server.request(c, {**request_, "transactionId": tid})
    while reply.get("type") == "subscription":  # a subscription's first push may come first
        reply = json.loads(server.receive(c))
    if refused:
        assert not reply["success"] and reply["error"] == "'transactionId' is longer than 256 bytes", reply
        assert "transactionId" not in reply, reply
        assert reply["feature"] == request_["feature"] and reply["operation"] == request_["operation"]
    else:
        assert reply["transactionId"] == tid, reply

"""Hostile input and load through the real server: deep JSON, huge messages, bursts, shutdown."""
import json
import re
import signal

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
    sent = 0
    for c in clients:
        for n in range(100):
            c.send_string(json.dumps({"feature": "x", "operation": "sleep", "transactionId": str(n),
                                      "payload": {"ms": 20}}))
            sent += 1
    # Wait until the server has taken requests from every client, then stop it mid-flight.
    first = [json.loads(server.receive(c)) for c in clients]
    server.proc.send_signal(signal.SIGTERM)
    assert server.proc.wait(timeout=15) == 0
    # What the server took before the stop (a loaded machine may leave some unread): every
    # request the stub ran, and every one the stop answered "Server shutting down" itself.
    started = server.records().count("sleep")
    stopped = re.search(r'Answered (\d+) request\(s\) with "Server shutting down"', server.log())
    expected = {"done": started, "shutting down": int(stopped.group(1)) if stopped else 0}
    answers = {"done": len(first), "shutting down": 0}
    poller = zmq.Poller()
    for c in clients:
        poller.register(c, zmq.POLLIN)

    def collect():
        for sock, _ in poller.poll(100):
            reply = json.loads(server.receive(sock))
            if reply["success"]:
                answers["done"] += 1
            else:
                assert reply["error"] == "Server shutting down", reply
                answers["shutting down"] += 1
        return answers == expected

    wait_for(collect, timeout=30, what=f"the answers to every request taken, {expected}")
    assert answers["done"] + answers["shutting down"] <= sent
    log = server.log()
    assert log.index("Stopping WEK Interface Server...") < log.index("ZMQ bridge stopped")
    assert log.index("ZMQ bridge stopped") < log.index("WEK Interface Server stopped")

"""State queries of the built-in headset stub, which the server answers on its receive thread
instead of a request thread: a client that reads loses no answer even when its queue fills, a
client that does not read holds up nobody else, and clients that vanish in the middle of a burst
leave a server that still answers and stops cleanly."""
import json

import pytest
import zmq

BUILTIN = "builtin"  # start_server's name for the built-in headset stub


def state_query(tid):
    return json.dumps({"feature": "system", "operation": "get_state", "transactionId": tid})


def test_a_client_that_reads_gets_every_answer_of_bursts_larger_than_its_queue(start_server):
    server = start_server(library=BUILTIN)
    sock = server.client()
    # More requests outstanding than the server queues per client (1000) and the transport
    # buffers, so some answers find the queue full and must wait for room elsewhere.
    count, window = 6000, 3000
    sent, answered = 0, []
    poller = zmq.Poller()
    poller.register(sock, zmq.POLLIN)
    while len(answered) < count:
        if sent < count and sent - len(answered) < window:
            sock.send_string(state_query(f"t{sent}"))
            sent += 1
            continue
        assert poller.poll(10000), f"{len(answered)} of {count} answered"
        reply = json.loads(server.receive(sock))
        assert reply["success"], reply
        answered.append(reply["transactionId"])
    assert sorted(answered) == sorted(f"t{i}" for i in range(count))


def test_a_client_that_does_not_read_holds_up_no_other(start_server):
    server = start_server(library=BUILTIN)
    silent = server.client()
    silent.setsockopt(zmq.SNDTIMEO, 10000)  # fails, rather than hangs, if the server stops reading
    for i in range(4000):
        silent.send_string(state_query(f"s{i}"))
    other = server.client()
    reply = server.request(other, state_query("other"))
    assert reply["success"] and reply["transactionId"] == "other", reply


def test_clients_that_vanish_in_a_burst_of_state_queries_leave_a_server_that_answers(start_server):
    server = start_server(library=BUILTIN)
    for c in range(20):
        sock = server.client()
        for i in range(300):
            sock.send_string(state_query(f"v{c}-{i}"))
        sock.close(0)
    after = server.client()
    for i in range(50):
        assert server.request(after, state_query(f"a{i}"))["transactionId"] == f"a{i}"
    # The fixture's stop then asserts a clean exit (status 0).


# Envelopes of a state query that are odd but readable, or unreadable: the receive thread answers
# each as a request thread does (the echo stub library's queries always go to one).
ODD_STATE_QUERIES = [
    ("number transaction id", {"transactionId": 7}, "Unsupported request format"),
    ("null transaction id", {"transactionId": None}, "Unsupported request format"),
    ("object transaction id", {"transactionId": {}}, "Unsupported request format"),
    ("text payload", {"transactionId": "p1", "payload": "text"}, None),
    ("list payload", {"transactionId": "p2", "payload": [1, 2]}, None),
    ("other members", {"transactionId": "p3", "metadata": {"a": 1}}, None),
]


@pytest.mark.parametrize("library", [BUILTIN, "libwek_echo_stub.so"], ids=["in place", "request thread"])
@pytest.mark.parametrize("name,members,error", ODD_STATE_QUERIES, ids=[c[0] for c in ODD_STATE_QUERIES])
def test_an_odd_state_query_is_answered_alike_in_place_and_on_a_request_thread(start_server, library, name,
                                                                               members, error):
    server = start_server(library=library)
    sock = server.client()
    reply = server.request(sock, json.dumps({"feature": "system", "operation": "get_state", **members}))
    if error is None:
        assert reply["success"] and reply["transactionId"] == members["transactionId"], reply
    else:
        assert not reply["success"] and reply["error"] == error, reply
    # One answer only: the next request's reply is the next message.
    assert server.request(sock, state_query("after"))["transactionId"] == "after"

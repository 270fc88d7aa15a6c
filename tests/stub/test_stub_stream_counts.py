"""What the stream features count, seen through "get_state": per client the payloads sent,
taken by its socket and dropped at its queue; per source what reached some client and what
the headset is known to have lost, apart from what the kernel dropped for a full buffer; and a
failed subscribe that leaves the client's working subscription alone."""
import json
import socket
import sys
import time

import pytest
import zmq

from wek_testing import BUILD_DIR, launcher, wait_for
from test_stub_stream_data import connect, notifications, port_is_free, sequence, streaming_subscriber, subscribe

sys.path.insert(0, str(BUILD_DIR / "python"))
pytest.importorskip("wek_stream_pb2")

SLOW_ID = b"slow-reader"


def details(client, feature="eeg"):
    return client.request(feature, "get_state")["data"]["stateData"]["details"]


def client_counts(d, source="exg"):
    """{client key: (sent, delivered, dropped)} from the details: "self" for the asking client,
    an opaque key (never the routing id) for every other."""
    prefix = source + ".clients."
    ids = {k[len(prefix):-len(".sent")] for k in d if k.startswith(prefix) and k.endswith(".sent")}
    return {i: tuple(int(d[f"{prefix}{i}.{c}"]) for c in ("sent", "delivered", "dropped")) for i in ids}


def slow_client(server, stream_id):
    """A client that subscribes and then never reads, with as little buffering as ZeroMQ and the
    kernel allow, so that the server's queue to it fills."""
    sock = server.ctx.socket(zmq.DEALER)
    sock.setsockopt(zmq.LINGER, 0)
    sock.setsockopt(zmq.ROUTING_ID, SLOW_ID)
    sock.setsockopt(zmq.RCVHWM, 1)
    sock.setsockopt(zmq.RCVBUF, 4096)
    sock.connect(server.address)
    sock.send_string(json.dumps({"feature": "eeg", "operation": "subscribe_to_operation", "transactionId": "slow",
                                 "payload": {"operation": "stream", "stream_id": stream_id}}))
    assert sock.poll(40000), "no reply to the slow client's subscribe"
    reply = json.loads(sock.recv_multipart()[-1])
    assert reply["success"], reply
    return sock


@pytest.mark.parametrize("with_reader", [True, False], ids=["beside-a-reader", "alone"])
def test_a_slow_clients_drops_are_counted_as_dropped(simulator, server, with_reader):
    count = 5000
    sim = simulator("--stream-rate", "1000", "--stream-count", count, "--no-stream-log")
    s = server(sim.command_url)
    connect(s)
    port = launcher.free_port()
    assert s.request("eeg", "add_stream", {"stream_id": 1, "port": port})["success"]
    if with_reader:
        subscribe(s, 1)
    slow = slow_client(s, 1)
    try:
        assert s.request("eeg", "start_stream", {"stream_id": 1})["success"]
        if with_reader:
            [got] = notifications([s], lambda r: len(r[0]) >= count, timeout=60)
            assert [sequence(m) for m in got] == list(range(count))
        def all_sent():
            d = details(s)
            others = [c for key, c in client_counts(d).items() if key != "self"]
            return d if others and others[0][0] == count else None
        d = wait_for(all_sent, timeout=60, what=f"{count} payloads handed to the slow client")
    finally:
        slow.close(0)
    counts = client_counts(d)
    assert not any(SLOW_ID.decode() in key for key in d), d  # another client's id is not shown
    [slow_key] = [key for key in counts if key != "self"]
    sent, delivered, dropped = counts.pop(slow_key)
    assert sent == delivered + dropped and dropped > 0 and delivered > 0, d
    if with_reader:
        (reader_sent, reader_delivered, reader_dropped) = counts.pop("self")
        assert (reader_sent, reader_delivered, reader_dropped) == (count, count, 0), d
        # Every payload reached the reader's socket.
        assert (d["exg.delivered"], d["exg.dropped"]) == (str(count), "0"), d
    else:
        assert counts == {}, d
        # Only what the slow client's socket took reached a client; the rest is lost.
        assert (int(d["exg.delivered"]), int(d["exg.dropped"])) == (delivered, dropped), d


def test_a_foreign_flood_is_not_counted_as_headset_loss(simulator, server):
    sim = simulator("--stream-rate", "200", "--no-stream-log")
    # A small receive buffer: a burst of foreign datagrams overflows it.
    s = server(sim.command_url, WEK_STREAM_UDP_RECEIVE_BUFFER_BYTES="4096")
    connect(s)
    port = launcher.free_port()
    assert s.request("eeg", "add_stream", {"stream_id": 1, "port": port})["success"]
    subscribe(s, 1)
    assert s.request("eeg", "start_stream", {"stream_id": 1})["success"]
    notifications([s], lambda r: len(r[0]) >= 5)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as stranger:
        stranger.bind(("127.0.0.2", 0))  # not the headset's address
        deadline = time.monotonic() + 60
        while True:
            for _ in range(20000):
                stranger.sendto(b"x" * 512, ("127.0.0.1", port))
            d = details(s)
            if int(d["exg.kernel_dropped"]) > 0:
                break
            assert time.monotonic() < deadline, d
    # The headset's payloads go on arriving after the flood.
    before = int(details(s)["exg.delivered"])
    wait_for(lambda: int(details(s)["exg.delivered"]) >= before + 5, what="payloads after the flood")
    d = details(s)
    assert int(d["exg.rejected"]) > 0 and d["exg.dropped"] == "0" and d["dropped"] == "0", d
    assert int(d["kernel_dropped"]) >= int(d["exg.kernel_dropped"]) > 0, d
    assert "datagrams of unknown sender" in s.log()


def test_a_failed_subscribe_keeps_the_working_subscription(simulator, server):
    s, port, first = streaming_subscriber(simulator, server)
    reply = s.request("eeg", "subscribe_to_operation", {"operation": "stream", "stream_id": 77})
    assert not reply["success"] and "Stream 77 not found" in reply["message"], reply
    # Payloads still come, the listener is still open, and the first id still ends it.
    notifications([s], lambda r: len(r[0]) >= 3)
    assert not port_is_free(port)
    reply = s.request("eeg", "unsubscribe_from_operation", {"operation": "stream", "subscriptionId": first})
    assert reply["success"], reply
    assert port_is_free(port)


def test_a_replacing_subscribe_keeps_the_source_open(simulator, server):
    s, port, first = streaming_subscriber(simulator, server)
    second = subscribe(s, 1)
    assert second != first
    # The new subscription was made before the old one went: the listener never closed.
    assert "Unsubscribing existing eeg.stream subscription" in s.log()
    assert "UdpClient: Disconnecting" not in s.log()
    notifications([s], lambda r: len(r[0]) >= 3)
    d = details(s)
    assert len(client_counts(d)) == 1, d

"""Stream data from the headset simulator to pyzmq clients of wek-interface-server as
StreamNotification frames (decoded by python protobuf): UDP raw and framed, ws and wss; the
receivers' lifetime and the UDP listener's filters."""
import socket
import sys
import time

import pytest
import zmq

from wek_testing import BUILD_DIR, launcher, wait_for
from streams import probe_of  # the simulator's payload layout
from stub_client import connect

sys.path.insert(0, str(BUILD_DIR / "python"))
wek_stream_pb2 = pytest.importorskip("wek_stream_pb2")

COUNT = 1000
RATE = 500


def notifications(clients, until, timeout=30.0):
    """Reads every client's frames until until(received) holds; received[i] lists client i's
    StreamNotification messages in arrival order."""
    poller = zmq.Poller()
    for c in clients:
        poller.register(c.sock, zmq.POLLIN)
    received = [[] for _ in clients]

    def take(i, frame):
        message = wek_stream_pb2.StreamNotification()
        message.ParseFromString(frame)
        received[i].append(message)

    for i, c in enumerate(clients):
        for frame in c.stream_frames:
            take(i, frame)
        c.stream_frames.clear()
    deadline = time.monotonic() + timeout
    while not until(received):
        left = deadline - time.monotonic()
        assert left > 0, f"timed out; received {[len(r) for r in received]}"
        for sock, _ in poller.poll(int(min(left, 1.0) * 1000)):
            i = next(k for k, c in enumerate(clients) if c.sock is sock)
            while True:
                try:
                    frames = sock.recv_multipart(zmq.NOBLOCK)
                except zmq.Again:
                    break
                if frames[-1][:1] != b"{":  # JSON: a notification of state
                    take(i, frames[-1])
    return received


def sequence(message):
    return probe_of(message.raw_stream_data)[0]


def port_is_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            return False
        return True


def subscribe(client, stream_id, feature="eeg"):
    reply = client.request(feature, "subscribe_to_operation", {"operation": "stream", "stream_id": stream_id},
                           transaction_id=f"sub-{stream_id}")
    assert reply["success"], reply
    return reply["data"]["subscriptionId"]


def streaming_subscriber(simulator, server):
    """A server whose one client subscribes to a started stream and has had payloads:
    (server, the stream's port, the subscription id)."""
    sim = simulator("--stream-rate", "200")
    s = server(sim.command_url)
    connect(s)
    port = launcher.free_port()
    assert s.request("eeg", "add_stream", {"stream_id": 1, "port": port})["success"]
    first = subscribe(s, 1)
    assert s.request("eeg", "start_stream", {"stream_id": 1})["success"]
    notifications([s], lambda r: len(r[0]) >= 3)
    return s, port, first


def sent_datagrams(sim, count):
    """The simulator's sent datagrams once it has logged `count` (it logs each after sending it)."""
    def logged():
        sent = [bytes.fromhex(f["hex"]) for f in sim.frames("udp", "out")]
        return sent if len(sent) >= count else None
    return wait_for(logged, what=f"{count} sent datagrams in the simulator's log")


def delivered_details(client, count):
    """The eeg state's details once `count` payloads are counted as delivered: a payload is
    counted after every subscriber's callback returned, so its frames may arrive first."""
    def counted():
        details = client.request("eeg", "get_state")["data"]["stateData"]["details"]
        return details if details["exg.delivered"] == str(count) else None
    return wait_for(counted, what=f"{count} payloads counted as delivered")


def test_a_subscriber_receives_each_payload_byte_for_byte(simulator, server):
    sim = simulator("--stream-rate", "100", "--stream-count", "20", "--stream-channels", "32")
    s = server(sim.command_url)
    connect(s)
    port = launcher.free_port()
    assert s.request("eeg", "add_stream", {"stream_id": 3, "port": port})["success"]
    assert subscribe(s, 3) == "1"
    assert s.request("eeg", "start_stream", {"stream_id": 3})["success"]
    [got] = notifications([s], lambda r: len(r[0]) >= 20)
    sent = sent_datagrams(sim, len(got))
    assert [m.raw_stream_data for m in got] == sent[:len(got)]
    first = got[0]
    assert (first.transaction_id, first.feature, first.operation, first.stream_id, first.feature_name) == (
        "sub-3", "eeg", "stream", "3", "eeg")
    assert delivered_details(s, 20)["dropped"] == "0"


MODES = {
    "udp": ([], {}),
    "udp-framed": (["--udp-chunk-size", "40", "--udp-chunk-reorder", "--udp-chunk-duplicate"], {}),
    "ws": ([], {"protocol": "ws"}),
    "wss": (["--stream-wss"], {"protocol": "wss"}),
}


@pytest.mark.parametrize("mode", MODES)
def test_two_clients_get_every_payload(simulator, server, certs, mode):
    args, extra = MODES[mode]
    tls = ["--cert", certs["server_cert"], "--key", certs["server_key"]] if mode == "wss" else []
    sim = simulator("--stream-rate", RATE, "--stream-count", COUNT, "--no-stream-log", *tls, *args)
    s = server(sim.command_url, WEK_CA_CERT_PATH=certs["ca"])
    other = s.client()
    connect(s)
    port = launcher.free_port()
    assert s.request("eeg", "add_stream", {"stream_id": 9, "port": port, **extra})["success"]
    # Both clients subscribe before the start, so none of the numbered payloads can be missed.
    subscribe(s, 9)
    subscribe(other, 9)
    assert s.request("eeg", "start_stream", {"stream_id": 9})["success"]
    received = notifications([s, other], lambda r: all(len(x) >= COUNT for x in r), timeout=60)
    for messages in received:
        assert [sequence(m) for m in messages] == list(range(COUNT))
        assert {m.stream_id for m in messages} == {"9"}
    assert delivered_details(s, COUNT)["dropped"] == "0"


def test_the_last_unsubscribe_closes_the_listener(simulator, server, wait_for):
    sim = simulator("--stream-rate", "200")
    s = server(sim.command_url)
    other = s.client()
    connect(s)
    port = launcher.free_port()
    assert s.request("eeg", "add_stream", {"stream_id": 1, "port": port})["success"]
    a = subscribe(s, 1)
    b = subscribe(other, 1)
    assert s.request("eeg", "start_stream", {"stream_id": 1})["success"]
    notifications([s, other], lambda r: all(len(x) >= 5 for x in r))
    assert not port_is_free(port)
    reply = s.request("eeg", "unsubscribe_from_operation", {"operation": "stream", "subscriptionId": a})
    assert reply["success"], reply
    assert not port_is_free(port)  # the other subscriber keeps the source
    reply = other.request("eeg", "unsubscribe_from_operation", {"operation": "stream", "subscriptionId": b})
    assert reply["success"], reply
    assert port_is_free(port)
    assert s.request("eeg", "get_state")["data"]["stateData"]["state"] == "disconnected"
    # A new subscription makes a new listener.
    subscribe(s, 1)
    notifications([s], lambda r: len(r[0]) >= 3)


def test_disconnecting_the_headset_ends_every_receiver(simulator, server, wait_for):
    sim = simulator("--stream-rate", "200")
    s = server(sim.command_url)
    connect(s)
    udp_port, ws_port = launcher.free_port(), launcher.free_port()
    assert s.request("eeg", "add_stream", {"stream_id": 1, "port": udp_port})["success"]
    assert s.request("impedance", "add_stream", {"stream_id": 2, "port": ws_port, "protocol": "ws"})["success"]
    subscribe(s, 1, "eeg")
    subscribe(s, 2, "impedance")
    assert s.request("eeg", "start_stream", {"stream_id": 1})["success"]
    assert s.request("impedance", "start_stream", {"stream_id": 2})["success"]
    notifications([s], lambda r: len({m.feature for m in r[0]}) == 2)
    started = time.monotonic()
    assert s.request("system", "disconnect")["success"]
    took = time.monotonic() - started
    # Both receivers have ended by the time the reply comes.
    assert port_is_free(udp_port)
    wait_for(lambda: sim.control("streams")["streams"]["2"]["ws_clients"] == 0, what="the stream WebSocket closed")
    assert took < 5, took  # bounded by the WebSocket close, never by a receive time-out
    for feature in ("eeg", "impedance"):
        assert s.request(feature, "get_state")["data"]["stateData"]["state"] == "disconnected"


def test_the_listener_takes_only_the_headsets_datagrams(simulator, server):
    sim = simulator()
    s = server(sim.command_url)
    connect(s)
    port = launcher.free_port()
    assert s.request("eeg", "add_stream", {"stream_id": 4, "port": port})["success"]
    subscribe(s, 4)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as stranger, \
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as headset:
        stranger.bind(("127.0.0.2", 0))  # another loopback address: not the headset's
        headset.bind(("127.0.0.1", 0))
        stranger.sendto(b"forged payload", ("127.0.0.1", port))
        headset.sendto(b"REGISTER", ("127.0.0.1", port))  # a listener's own registration
        # A forged header announcing four billion chunks allocates nothing and is dropped.
        headset.sendto(b"_UDPHDR_" + (1).to_bytes(4, "little") + bytes(8) + (0xFFFFFFFF).to_bytes(4, "little")
                       + bytes(8), ("127.0.0.1", port))
        headset.sendto(b"genuine payload", ("127.0.0.1", port))
        [got] = notifications([s], lambda r: len(r[0]) >= 1)
    assert [m.raw_stream_data for m in got] == [b"genuine payload"]
    details = s.request("eeg", "get_state")["data"]["stateData"]["details"]
    assert details["exg.rejected"] == "1" and details["exg.dropped"] == "1", details
    assert "(latest: UDP header announcing more chunks than the chunk cap)" in s.log()


def test_subscribing_to_an_unknown_stream_fails(simulator, server):
    sim = simulator()
    s = server(sim.command_url)
    connect(s)
    reply = s.request("eeg", "subscribe_to_operation", {"operation": "stream", "stream_id": 77})
    assert not reply["success"]
    assert "Stream 77 not found. Call add_stream first." in reply["message"], reply
    reply = s.request("impedance", "subscribe_to_operation", {"operation": "stream"})
    assert "stream_id parameter required for Impedance stream subscription" in reply["message"], reply


def test_a_client_that_leaves_after_a_reset_frees_its_receiver(simulator, server, wait_for):
    sim = simulator("--stream-rate", "200")
    s = server(sim.command_url)
    connect(s)
    port = launcher.free_port()
    assert s.request("eeg", "add_stream", {"stream_id": 1, "port": port})["success"]
    assert s.request("eeg", "start_stream", {"stream_id": 1})["success"]
    leaving = s.client()
    subscribe(leaving, 1)
    notifications([leaving], lambda r: len(r[0]) >= 3)
    # The reset forgets the server's record of the subscription; the stub's stays.
    assert s.request("system", "reset")["success"]
    notifications([leaving], lambda r: len(r[0]) >= 3)
    leaving.close()
    wait_for(lambda: port_is_free(port), timeout=5, what="the gone client's receiver to end")
    assert s.request("eeg", "get_state")["data"]["stateData"]["state"] == "disconnected"


@pytest.mark.parametrize("operation,payload", [
    ("unsubscribe", lambda sid: {"subscriptionId": sid}),
    ("unsubscribe_from_operation", lambda sid: {"operation": "stream", "subscriptionId": sid}),
])
def test_another_client_naming_a_subscription_ends_nothing(simulator, server, operation, payload):
    s, port, own = streaming_subscriber(simulator, server)
    intruder = s.client()
    foreign = intruder.request("eeg", operation, payload(own))
    unknown = intruder.request("eeg", operation, payload("99"))
    assert (foreign["success"], foreign.get("message")) == (unknown["success"], unknown.get("message")), foreign
    assert foreign["data"].get("message") == unknown["data"].get("message"), foreign
    assert not port_is_free(port)
    notifications([s], lambda r: len(r[0]) >= 10)  # its frames go on


@pytest.mark.parametrize("protocol", ["udp", "ws"])
def test_a_port_update_moves_the_headset_and_the_next_receiver_together(simulator, server, protocol):
    sim = simulator("--stream-rate", "200")
    s = server(sim.command_url)
    connect(s)
    old, new = launcher.free_port(), launcher.free_port()
    extra = {"protocol": protocol} if protocol != "udp" else {}
    assert s.request("eeg", "add_stream", {"stream_id": 4, "port": old, **extra})["success"]
    update = s.request("eeg", "update_stream", {"stream_id": 4, "port": new})
    assert update["success"], update
    # The headset took the port as a number and sends there.
    assert sim.control("streams")["streams"]["4"]["config"]["destination"]["port"] == new
    subscribe(s, 4)
    assert s.request("eeg", "start_stream", {"stream_id": 4})["success"]
    notifications([s], lambda r: len(r[0]) >= 5)
    details = s.request("eeg", "get_state")["data"]["stateData"]["details"]
    assert details["exg.receiver"] == ("udp" if protocol == "udp" else f"ws://127.0.0.1:{new}"), details
    # While received, the destination stays: the update is refused in words and nothing moves.
    refused = s.request("eeg", "update_stream", {"stream_id": 4, "port": old})
    assert not refused["success"] and "is being received" in refused["message"], refused
    assert sim.control("streams")["streams"]["4"]["config"]["destination"]["port"] == new


def test_a_stream_of_one_feature_is_never_ended_or_redirected_by_the_other(simulator, server):
    sim = simulator("--stream-rate", "200")
    s = server(sim.command_url)
    other = s.client()
    connect(s)
    port = launcher.free_port()
    assert s.request("impedance", "add_stream", {"stream_id": 7, "port": port})["success"]
    subscribe(s, 7, feature="impedance")
    assert s.request("impedance", "start_stream", {"stream_id": 7})["success"]
    notifications([s], lambda r: len(r[0]) >= 3)
    for payload, words in (({"stream_id": 7, "port": launcher.free_port()},
                            "Stream id 7 is already in use by the impedance feature"),
                           ({"stream_id": 8, "port": port}, f"Port {port} is already in use by impedance stream 7")):
        refused = other.request("eeg", "add_stream", payload)
        assert not refused["success"] and refused["message"].endswith(words), refused
    # The impedance stream still runs, at its port, and its client still gets payloads.
    streams = sim.control("streams")["streams"]
    assert sorted(streams) == ["7"] and streams["7"]["running"], streams
    assert streams["7"]["config"]["destination"]["port"] == port
    before = s.request("impedance", "get_state")["data"]["stateData"]["details"]["impedance.delivered"]
    notifications([s], lambda r: len(r[0]) >= 5)
    after = s.request("impedance", "get_state")["data"]["stateData"]["details"]["impedance.delivered"]
    assert int(after) > int(before)

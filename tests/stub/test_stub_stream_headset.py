"""Stream replies that say what the headset does, against the headset simulator: results
without "stream_id", a headset that restarts, a stream that ends under its subscribers, a port
held by another socket, and the replies of stop, remove and update."""
import json
import socket
import sys
import time

import pytest
import zmq

from wek_testing import BUILD_DIR, ClientProcess, launcher, wait_for
from stub_client import connect, names, sent_commands

sys.path.insert(0, str(BUILD_DIR / "python"))
wek_stream_pb2 = pytest.importorskip("wek_stream_pb2")


def subscribe(client, stream_id, feature="eeg"):
    reply = client.request(feature, "subscribe_to_operation", {"operation": "stream", "stream_id": stream_id},
                           transaction_id=f"sub-{stream_id}")
    assert reply["success"], reply
    return reply["data"]["subscriptionId"]


class Feed:
    """What arrives on one client's socket: stream payloads and subscription pushes."""

    def __init__(self, client):
        self.client = client
        self.payloads = []
        self.pushes = []
        for frame in client.stream_frames:
            self._take(frame)
        client.stream_frames.clear()

    def _take(self, frame):
        if frame[:1] == b"{":
            message = json.loads(frame)
            if message.get("type") == "subscription":
                self.pushes.append(message)
            return
        message = wek_stream_pb2.StreamNotification()
        message.ParseFromString(frame)
        self.payloads.append(message)

    def wait(self, predicate, timeout=20.0, what="stream frames"):
        deadline = time.monotonic() + timeout
        while not predicate(self):
            left = deadline - time.monotonic()
            assert left > 0, f"timed out waiting for {what}: {len(self.payloads)} payloads, pushes {self.pushes[-3:]}"
            if self.client.sock.poll(int(min(left, 0.5) * 1000), zmq.POLLIN):
                self._take(self.client.sock.recv_multipart()[-1])
        return self


def ended_pushes(feed):
    return [p for p in feed.pushes if p.get("data", {}).get("details", {}).get("event") == "stream_ended"]


def test_a_headset_whose_results_name_no_stream_streams_as_before(simulator, server):
    sim = simulator("--omit-stream-id", "--stream-rate", "100")
    s = server(sim.command_url)
    connect(s)
    port = launcher.free_port()
    added = s.request("eeg", "add_stream", {"stream_id": 3, "port": port})
    assert added["success"], added
    subscribe(s, 3)
    started = s.request("eeg", "start_stream", {"stream_id": 3})
    assert started["success"], started
    Feed(s).wait(lambda f: len(f.payloads) >= 5)
    for operation in ("stop_stream", "remove_stream"):
        reply = s.request("eeg", operation, {"stream_id": 3})
        assert reply["success"], reply
    assert sim.control("streams")["streams"] == {}
    assert "not the add_stream it was sent for" not in s.log()


def restarted(simulator, sim, *args):
    """The simulator killed and started again on the same command port, as a headset that restarts."""
    port = str(sim.info["command_port"])
    sim.stop()
    return simulator("--port", port, *args)


def test_a_headset_that_restarts_mid_stream_gets_its_stream_back(simulator, server):
    sim = simulator("--stream-rate", "100")
    s = server(sim.command_url)
    connect(s)
    port = launcher.free_port()
    assert s.request("eeg", "add_stream", {"stream_id": 2, "port": port})["success"]
    subscribe(s, 2)
    assert s.request("eeg", "start_stream", {"stream_id": 2})["success"]
    feed = Feed(s).wait(lambda f: len(f.payloads) >= 3)
    sim = restarted(simulator, sim, "--stream-rate", "100")
    # The new headset's payloads count from 0 again: the subscriber is fed by the stream put back.
    before = len(feed.payloads)
    feed.wait(lambda f: len(f.payloads) >= before + 5 and f.payloads[-1].raw_stream_data != b"", timeout=30,
              what="payloads from the restarted headset")
    assert sim.control("streams")["streams"]["2"]["running"]
    assert names(sent_commands(sim)) == ["add_stream", "write features 0 0x1", "start_stream"]
    wait_for(lambda: "Stream 2 (source exg) put back on the headset after a reconnection" in s.log(),
             what="the log line of the stream put back")
    state = s.request("eeg", "get_state")["data"]["stateData"]
    assert state["statusMessage"] == "1 stream receiver(s)", state
    # The record is the headset's again: the last stop stops it there.
    assert s.request("eeg", "stop_stream", {"stream_id": 2})["success"]
    assert not sim.control("streams")["streams"]["2"]["running"]


def test_a_stream_the_restarted_headset_does_not_take_back_ends_and_its_subscriber_hears_it(simulator, server):
    sim = simulator("--stream-rate", "100")
    s = server(sim.command_url)
    connect(s)
    assert s.request("eeg", "add_stream", {"stream_id": 4, "port": launcher.free_port()})["success"]
    subscribe(s, 4)
    assert s.request("eeg", "start_stream", {"stream_id": 4})["success"]
    feed = Feed(s).wait(lambda f: len(f.payloads) >= 3)
    sim = restarted(simulator, sim, "--drop-commands", "add_stream")
    feed.wait(lambda f: ended_pushes(f), timeout=30, what="the push that the stream ended")
    [push] = ended_pushes(feed)
    assert push["data"]["details"]["stream_id"] == "4"
    assert "did not take the stream back" in push["data"]["details"]["reason"], push
    state = s.request("eeg", "get_state")["data"]["stateData"]
    assert state["statusMessage"] == "0 stream receiver(s)", state
    refused = s.request("eeg", "start_stream", {"stream_id": 4})
    assert refused["error"].endswith("Stream 4 does not exist. Add stream first."), refused


def test_a_subscriber_hears_when_the_stream_it_shares_ends(simulator, server, wait_for):
    sim = simulator("--stream-rate", "50")
    s = server(sim.command_url)
    connect(s)
    adder = ClientProcess(s.address)
    assert adder.request("eeg", "add_stream", {"stream_id": 6, "port": launcher.free_port()})["success"]
    assert adder.request("eeg", "start_stream", {"stream_id": 6})["success"]
    subscribe(s, 6)
    feed = Feed(s).wait(lambda f: len(f.payloads) >= 2)
    adder.kill()  # its references go, and with them the stream
    feed.wait(lambda f: ended_pushes(f), timeout=15, what="the push that the stream ended")
    [push] = ended_pushes(feed)
    assert push["data"]["details"]["reason"] == "removed when the last client that held it went away", push
    assert s.request("eeg", "get_state")["data"]["stateData"]["statusMessage"] == "0 stream receiver(s)"
    assert sim.control("streams")["streams"] == {}

    # Removed by its adder: the subscriber of the same server hears it too.
    other = s.client()
    assert other.request("eeg", "add_stream", {"stream_id": 7, "port": launcher.free_port()})["success"]
    subscribe(s, 7)
    assert other.request("eeg", "remove_stream", {"stream_id": 7})["success"]
    feed.wait(lambda f: len(ended_pushes(f)) == 2, what="the push that stream 7 ended")
    assert ended_pushes(feed)[1]["data"]["details"]["reason"] == "removed by remove_stream"


@pytest.mark.parametrize("ending", ["SIGTERM", "disconnect"])
def test_the_servers_stop_stops_every_started_stream_at_the_headset(simulator, server, wait_for, ending):
    sim = simulator()
    s = server(sim.command_url)
    connect(s)
    for feature, stream_id in (("eeg", 1), ("impedance", 2)):
        assert s.request(feature, "add_stream", {"stream_id": stream_id, "port": launcher.free_port()})["success"]
        assert s.request(feature, "start_stream", {"stream_id": stream_id})["success"]
    assert all(v["running"] for v in sim.control("streams")["streams"].values())
    if ending == "SIGTERM":
        s.close()  # SIGTERM, and the server must exit with 0
    else:
        assert s.request("system", "disconnect")["success"]
    streams = wait_for(lambda: (lambda v: v if not any(x["running"] for x in v.values()) else None)(
        sim.control("streams")["streams"]), timeout=10, what="every stream stopped at the headset")
    assert sorted(streams) == ["1", "2"]
    assert sent_commands(sim)[-1] == "write features 0 0x0"


def held_port(kind):
    """A UDP socket on a free port, bound as `kind` binds: with SO_REUSEPORT, SO_REUSEADDR or neither."""
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if kind == "reuseport":
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    elif kind == "reuseaddr":
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1" if kind == "loopback" else "0.0.0.0", 0))
    return holder, holder.getsockname()[1]


@pytest.mark.parametrize("holder", ["another server", "reuseport", "reuseaddr", "plain", "loopback"])
def test_a_udp_port_held_by_any_other_socket_is_refused_in_words(simulator, server, holder):
    sim = simulator()
    s = server(sim.command_url)
    connect(s)
    if holder == "another server":  # its own headset, the same port
        other = server(simulator().command_url)
        connect(other)
        port = launcher.free_port()
        assert other.request("eeg", "add_stream", {"stream_id": 1, "port": port})["success"]
        subscribe(other, 1)
        held = None
    else:
        held, port = held_port(holder)
    try:
        assert s.request("eeg", "add_stream", {"stream_id": 1, "port": port})["success"]
        reply = s.request("eeg", "subscribe_to_operation", {"operation": "stream", "stream_id": 1})
        assert not reply["success"], reply
        assert f"port {port} is in use" in reply["message"], reply
        assert s.request("eeg", "get_state")["data"]["stateData"]["statusMessage"] == "0 stream receiver(s)"
    finally:
        if held is not None:
            held.close()
    # Once the port is free the same subscription is made.
    if holder == "another server":
        assert other.request("eeg", "remove_stream", {"stream_id": 1})["success"]
    subscribe(s, 1)


def test_a_protocol_change_reaches_the_headset_by_its_wire_name_and_the_data_follows(simulator, server):
    sim = simulator("--stream-rate", "100")
    s = server(sim.command_url)
    connect(s)
    port = launcher.free_port()  # the headset's WebSocket listens on it once the stream is "websocket"
    assert s.request("eeg", "add_stream", {"stream_id": 8, "port": port})["success"]
    updated = s.request("eeg", "update_stream", {"stream_id": 8, "protocol": "ws"})
    assert updated["success"], updated
    assert sent_commands(sim)[-1]["updates"] == {"protocol": "websocket"}
    assert sim.control("streams")["streams"]["8"]["config"]["protocol"] == "websocket"
    subscribe(s, 8)
    assert s.request("eeg", "start_stream", {"stream_id": 8})["success"]
    Feed(s).wait(lambda f: len(f.payloads) >= 5, what="payloads over the WebSocket")
    state = s.request("eeg", "get_state")["data"]["stateData"]["details"]
    assert state["exg.receiver"] == f"ws://127.0.0.1:{port}", state


def test_a_start_after_a_stop_that_switched_acquisition_off_switches_it_on_again(simulator, server):
    sim = simulator()
    s = server(sim.command_url)
    other = s.client()
    connect(s)
    assert s.request("eeg", "add_stream", {"stream_id": 9, "port": launcher.free_port()})["success"]
    assert s.request("eeg", "start_stream", {"stream_id": 9})["success"]
    sim.control("faults", set={"drop_commands": "stop_stream"})  # the write is confirmed, the stop never
    stopped = s.request("eeg", "stop_stream", {"stream_id": 9})
    assert not stopped["success"], stopped
    assert sent_commands(sim)[-2:][0] == "write features 0 0x0"
    sim.control("faults", reset=True)
    before = len(sent_commands(sim))
    started = other.request("eeg", "start_stream", {"stream_id": 9})
    assert started["success"], started
    assert started["data"].get("message") != "EEG streaming is already running (reusing)", started
    assert names(sent_commands(sim)[before:]) == ["write features 0 0x1", "start_stream"]


@pytest.mark.parametrize("host,taken", [
    ("", True), ("localhost", True), ("127.0.0.1", True), ("0.0.0.0", True),
    ("10.1.2.3", False),  # another machine's: no receiver of ours listens there
    ("h" * 300, False), ("127.0.0.1\n", False), (5, False), ("127.0.0.2", False), ("::1", False),
])
def test_a_destination_host_is_empty_loopback_or_this_computers(simulator, server, host, taken):
    sim = simulator()
    s = server(sim.command_url)
    connect(s)
    before = len(sent_commands(sim))
    reply = s.request("eeg", "add_stream", {"stream_id": 1, "port": launcher.free_port(), "host": host})
    assert reply["success"] == taken, reply
    if taken:
        assert sent_commands(sim)[-1]["stream"]["destination"]["host"] == "127.0.0.1"  # the route to the headset
        refused = s.request("eeg", "update_stream", {"stream_id": 1, "host": "10.1.2.3"})
        assert not refused["success"] and "host '10.1.2.3' is not an address of this computer" in refused["message"]
        assert len(sent_commands(sim)) == before + 1
    else:
        assert "is not an address of this computer" in reply["message"], reply
        assert len(sent_commands(sim)) == before  # nothing went to the headset


def test_a_websocket_stream_frame_over_the_limit_is_counted_as_lost(simulator, server):
    sim = simulator("--stream-rate", "20")
    s = server(sim.command_url)
    connect(s)
    port = launcher.free_port()
    assert s.request("eeg", "add_stream", {"stream_id": 3, "port": port, "protocol": "ws"})["success"]
    subscribe(s, 3)
    assert s.request("eeg", "start_stream", {"stream_id": 3})["success"]
    feed = Feed(s).wait(lambda f: len(f.payloads) >= 2)
    assert s.request("eeg", "get_state")["data"]["stateData"]["details"]["exg.dropped"] == "0"
    sent = sim.control("send", channel="stream", hex="00", repeat=16 * 1024 * 1024 + 1)
    assert sent["sent"] + sent["refused"] == 1, sent
    wait_for(lambda: s.request("eeg", "get_state")["data"]["stateData"]["details"]["exg.dropped"] == "1",
             timeout=20, what="the frame over the limit counted as lost")
    # The receiver connects again by itself and the stream goes on.
    before = len(feed.payloads)
    feed.wait(lambda f: len(f.payloads) >= before + 3, timeout=30, what="payloads after the reconnection")

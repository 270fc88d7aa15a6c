"""Stream registry and reference counts of the "eeg" and "impedance" features inside
wek-interface-server, with pyzmq clients and the headset simulator's frame log as witness."""
import re
import threading

import pytest
import zmq

from wek_testing import ClientProcess, launcher
from stub_client import connect, names, sent_commands


def test_add_stream_tells_the_headset_where_to_push(simulator, server):
    sim = simulator()
    s = server(sim.command_url)
    connect(s)
    for feature, stream_id, host in (("eeg", 1, ""), ("impedance", 2, "localhost")):
        reply = s.request(feature, "add_stream", {"stream_id": stream_id, "host": host, "port": 9100 + stream_id})
        assert reply["success"], reply
        assert reply["data"]["stream_id"] == str(stream_id)
    adds = [c for c in sent_commands(sim) if isinstance(c, dict)]
    assert [c["stream"] for c in adds] == [
        {"stream_id": 1, "stream_type": "exg", "protocol": "udp", "buffer_size": 1024, "elements_before_flush": 8,
         "destination": {"host": "127.0.0.1", "port": 9101}},
        {"stream_id": 2, "stream_type": "impedance", "protocol": "udp", "buffer_size": 1024,
         "elements_before_flush": 8, "destination": {"host": "127.0.0.1", "port": 9102}},
    ]
    assert sorted(sim.control("streams")["streams"]) == ["1", "2"]

    refused = s.request("eeg", "add_stream", {"stream_id": 3, "stream_type": "imu", "protocol": "tcp", "port": 9103})
    assert not refused["success"]
    assert "Protocol tcp is not supported for receiving" in refused["message"], refused
    update = s.request("eeg", "update_stream", {"stream_id": 1, "port": "9001"})
    assert update["success"], update
    assert sent_commands(sim)[-1]["updates"] == {"port": "9001"}  # the number's text


def test_two_clients_share_one_start_and_stop_in_reference_order(simulator, server):
    sim = simulator()
    s = server(sim.command_url)
    other = s.client()
    connect(s)
    assert s.request("eeg", "add_stream", {"stream_id": 5, "port": 9200})["success"]
    first = s.request("eeg", "start_stream", {"stream_id": 5})
    assert first["success"], first
    second = other.request("eeg", "start_stream", {"stream_id": 5})
    assert second["success"], second
    assert second["data"] == {"message": "EEG streaming is already running (reusing)", "client_count": "2"}
    assert names(sent_commands(sim)) == ["add_stream", "write features 0 0x1", "start_stream"]
    assert sim.control("streams")["streams"]["5"]["running"]

    dropped = s.request("eeg", "stop_stream", {"stream_id": 5})
    assert dropped["data"]["message"] == "Reference dropped, stream still active for other clients"
    assert sim.control("streams")["streams"]["5"]["running"]
    last = other.request("eeg", "stop_stream", {"stream_id": 5})
    assert last["success"], last
    assert names(sent_commands(sim))[3:] == ["write features 0 0x0", "stop_stream"]
    assert not sim.control("streams")["streams"]["5"]["running"]


def test_a_stream_kept_across_a_reconnection_is_registered_again(simulator, server):
    sim = simulator()
    s = server(sim.command_url)
    connect(s)
    assert s.request("eeg", "add_stream", {"stream_id": 7, "port": 9300})["success"]
    assert s.request("system", "disconnect")["success"]
    connect(s)  # the registry starts empty; the headset still holds stream 7
    reply = s.request("eeg", "add_stream", {"stream_id": 7, "port": 9301})
    assert reply["success"], reply
    assert names(sent_commands(sim)) == ["add_stream", "add_stream", "remove_stream", "add_stream"]
    assert sim.control("streams")["streams"]["7"]["config"]["destination"]["port"] == 9301


def test_a_gone_client_has_its_streams_stopped_and_removed(simulator, server, wait_for):
    sim = simulator()
    s = server(sim.command_url)
    connect(s)
    leaving = s.client()
    assert leaving.request("impedance", "add_stream", {"stream_id": 4, "port": 9400})["success"]
    assert leaving.request("impedance", "start_stream", {"stream_id": 4})["success"]
    assert s.request("eeg", "add_stream", {"stream_id": 8, "port": 9401})["success"]
    # The server notices a client gone when a push to it fails: the system snapshot is pushed
    # every half second to a subscriber.
    assert leaving.request("system", "subscribe_to_operation", {"operation": "get_state"})["success"]
    leaving.close()
    wait_for(lambda: "remove_stream" in names(sent_commands(sim)), timeout=15, what="the clean-up commands")
    tail = sent_commands(sim)[-2:]
    assert [(c["command"], c["stream_id"]) for c in tail] == [("stop_stream", 4), ("remove_stream", 4)]
    assert "write features 0 0x0" not in names(sent_commands(sim))  # no acquisition write on this path
    assert sorted(sim.control("streams")["streams"]) == ["8"]
    # The remaining client's stream is untouched and the feature can register stream 4 again.
    assert s.request("impedance", "add_stream", {"stream_id": 4, "port": 9400})["data"]["stream_id"] == "4"


def printable(text):
    return all(ch.isprintable() or ch in "\n\t" for ch in text)


def connected_server(simulator, server, transport):
    """(headset simulator, server on an ipc or a loopback tcp address, connected to it)."""
    sim = simulator()
    address = f"tcp://127.0.0.1:{launcher.free_port()}" if transport == "tcp" else None
    s = server(sim.command_url, address=address)
    connect(s)
    return sim, s


@pytest.mark.parametrize("transport", ["ipc", "tcp"])
def test_a_killed_clients_stream_reference_goes_within_5_s(simulator, server, wait_for, transport):
    sim, s = connected_server(simulator, server, transport)
    assert s.request("eeg", "add_stream", {"stream_id": 5, "port": 9200})["success"]
    victim = ClientProcess(s.address)
    shared = victim.request("eeg", "add_stream", {"stream_id": 5, "port": 9200})
    assert shared["data"]["client_count"] == "2", shared
    assert victim.request("eeg", "start_stream", {"stream_id": 5})["success"]
    # The victim holds a stream reference and a start reference but no subscription: nothing
    # is ever sent to it, so only its closed connection can tell the server it is gone.
    victim.kill()
    wait_for(lambda: s.request("eeg", "add_stream", {"stream_id": 5, "port": 9200})["data"]["client_count"] == "1",
             timeout=5, what="the killed client's reference to go")
    wait_for(lambda: "stop_stream" in names(sent_commands(sim)), timeout=5, what="its start reference to go")
    assert s.log().count("Client disconnected, unregistering") == 1
    # A stop names its client by its opaque key, never by its routing id (here a binary one,
    # pyzmq's default, which would otherwise show as "0x..." text).
    s.request("eeg", "stop_stream", {"stream_id": 5})
    log = s.log()
    assert re.search(r"\bc[0-9a-f]{16}\b", log) and "client 0x" not in log and printable(log)
    assert printable(s.shared_log())


def test_a_client_connected_as_another_is_killed_keeps_its_stream(simulator, server, wait_for):
    sim = simulator()
    s = server(sim.command_url)
    connect(s)
    for round_, (gone, kept) in enumerate(((11, 21), (12, 22), (13, 23))):
        victim = ClientProcess(s.address)
        assert victim.request("eeg", "add_stream", {"stream_id": gone, "stream_type": f"gone{round_}",
                                                    "port": 9500 + gone})["success"]
        victim.kill()
        newcomer = s.client()  # likely on the descriptor the victim had
        assert newcomer.request("eeg", "add_stream", {"stream_id": kept, "stream_type": f"kept{round_}",
                                                      "port": 9500 + kept})["success"]
        wait_for(lambda: str(gone) not in sim.control("streams")["streams"], timeout=5,
                 what="the killed client's stream to be removed")
        again = newcomer.request("eeg", "add_stream", {"stream_id": kept, "stream_type": f"kept{round_}",
                                                       "port": 9500 + kept})
        assert again["data"]["client_count"] == "1", again
        assert str(kept) in sim.control("streams")["streams"]
    removed = [c["stream_id"] for c in sent_commands(sim) if isinstance(c, dict) and c["command"] == "remove_stream"]
    assert removed == [11, 12, 13]


@pytest.mark.parametrize("transport", ["ipc", "tcp"])
def test_thirty_clients_killed_under_load_are_all_noticed_within_5_s(simulator, server, wait_for, transport):
    _, s = connected_server(simulator, server, transport)
    add = {"stream_id": 5, "port": 9200}
    assert s.request("eeg", "add_stream", add)["success"]
    # Replies going out while requests arrive: ZeroMQ then reads ahead of the receive loop.
    stop = threading.Event()
    answered, lost = [], []

    def keep_asking():
        sock = s.ctx.socket(zmq.DEALER)
        sock.setsockopt(zmq.LINGER, 0)
        sock.connect(s.address)
        count = 0
        try:
            while not stop.is_set():
                sock.send_string('{"feature":"eeg","operation":"get_state","transactionId":"load"}')
                if not sock.poll(10000):
                    lost.append(count)
                    break
                sock.recv_multipart()
                count += 1
        finally:
            answered.append(count)
            sock.close(0)

    load = [threading.Thread(target=keep_asking) for _ in range(5)]
    for t in load:
        t.start()
    try:
        victims = [ClientProcess(s.address) for _ in range(30)]  # started together, asked in turn
        for v in victims:
            assert v.request("eeg", "add_stream", add)["success"]
        assert s.request("eeg", "add_stream", add)["data"]["client_count"] == "31"
        for v in victims:
            v.proc.kill()
        for v in victims:
            v.proc.wait()
        wait_for(lambda: s.request("eeg", "add_stream", add)["data"]["client_count"] == "1", timeout=5,
                 what="every killed client to be noticed")
    finally:
        stop.set()
        for t in load:
            t.join(20)
    assert not lost, f"a reply to the load was lost after {lost} answers"
    assert len(answered) == 5 and all(n > 0 for n in answered), answered

"""Our WebSocketClient (through websocket_probe) against the headset simulator: command
batches over ws:// and wss:// with a client certificate, a headset that is not ready yet,
and the root-terminal channel's binary frames."""
import json

from test_websocket_simulator import register_batch, tmrk


def test_register_batch_over_plain_websocket(simulator, probe):
    sim = simulator()
    p = probe(sim.command_url)
    assert p.connect()
    batch = register_batch(11, ("write", "motor", 2, "0x0000000000000007"), ("read", "motor", 2))
    assert p.send(batch)
    reply = json.loads(p.message())
    assert reply["batch_id"] == 11
    assert [r["response"] for r in reply["results"]] == ["0x0000000000000007"] * 2
    [logged] = [e for e in sim.frames("command", "in")]
    assert logged["text"] == batch  # the frame went out byte for byte


def test_register_batch_over_wss_with_client_certificate(simulator, probe, certs):
    sim = simulator("--cert", certs["server_cert"], "--key", certs["server_key"], "--ca", certs["ca"],
                    "--require-client-cert")
    p = probe(sim.command_url)
    assert p.command(f"tls {certs['client_cert']} {certs['client_key']} {certs['ca']}") == "tls"
    assert p.connect()
    assert p.send(register_batch(12, ("read", "ref", 1)))
    assert json.loads(p.message())["batch_id"] == 12
    connects = [e for e in sim.frames("command", "event") if e["event"] == "connect"]
    assert [c["client_cert"] for c in connects] == ["wek-dev-client"]


def test_connect_waits_through_a_headset_that_refuses_at_first(simulator, probe):
    sim = simulator("--refuse-seconds", "1.5")
    p = probe(sim.command_url)
    assert p.connect()  # the background attempts get through within the 10 s wait
    errors = p.error_list()
    assert errors and all("handshake" in e.lower() for e in errors), errors
    assert any(e.get("event") == "refused" for e in sim.frames("command", "event"))


def test_split_and_reordered_reply_reaches_the_callback_frame_by_frame(simulator, probe):
    sim = simulator("--split", "1", "--reorder")
    p = probe(sim.command_url)
    assert p.connect()
    assert p.send(register_batch(13, ("read", "synap", 0), ("read", "synap", 1), ("read", "synap", 2)))
    ids = [json.loads(p.message())["results"][0]["cmd_id"] for _ in range(3)]
    assert ids == [3, 2, 1]


def test_root_terminal_frames_and_lines(simulator, probe):
    sim = simulator()
    p = probe(sim.root_url)
    assert p.connect()
    frame = tmrk("PERM", "ROOT")
    assert len(frame) == 64 and frame.endswith(b"\0" * 40)
    assert p.send_binary(frame)
    assert p.message() == b"TMRK:ACK"
    assert bytes.fromhex(sim.frames("root", "in")[0]["hex"]) == frame
    # a binary message from the headset with zero bytes in it reaches the same callback
    sim.control("send", channel="root", hex="00414300")
    assert p.message() == b"\x00AC\x00"

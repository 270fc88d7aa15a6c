"""The headset simulator itself, driven by the python `websockets` client: register batches,
fault injection, stream output, the root terminal, TLS, and its port reporting."""
import asyncio
import json
import socket
import ssl
import struct
import subprocess
import sys

import pytest
import websockets

import launcher


def dumps(doc):
    return json.dumps(doc, separators=(",", ":"), sort_keys=True)


def register_batch(batch_id, *commands):
    cmds = []
    for i, (op, block, index, *requested) in enumerate(commands, start=1):
        c = {"cmd_id": i, "id": index, "operation": op, "type": block}
        if requested:
            c["requested"] = requested[0]
        cmds.append(c)
    return dumps({"batch_id": batch_id, "command_type": "tamrik", "payload": {"batch_id": batch_id, "commands": cmds}})


def comm_batch(batch_id, *commands):
    cmds = [dict(c, cmd_id=i) for i, c in enumerate(commands, start=1)]
    return dumps({"batch_id": batch_id, "command_type": "communication",
                  "payload": {"batch_id": batch_id, "commands": cmds}})


async def talk(url, steps, ssl_ctx=None):
    """steps: list of (frame to send, number of reply frames to read); returns all replies."""
    replies = []
    async with websockets.connect(url, ssl=ssl_ctx, open_timeout=10) as ws:
        for frame, count in steps:
            if frame is not None:
                await ws.send(frame)
            for _ in range(count):
                replies.append(await asyncio.wait_for(ws.recv(), 10))
    return replies


def run(coro):
    return asyncio.run(coro)


def results_of(frame):
    return json.loads(frame)["results"]


def test_register_reads_and_writes_against_the_seeded_file(simulator, tmp_path):
    seed = tmp_path / "registers.json"
    seed.write_text(json.dumps({"registers": {"synap": {"3": "0x00000000000000FF"}}, "counts": {"synap": 13}}))
    sim = simulator("--registers", seed)
    batch = register_batch(7, ("read", "synap", 3), ("write", "nerv", 1, "0x0000000000000010"),
                           ("read", "nerv", 1), ("read", "synap", 20), ("read", "bogus", 0))
    [reply] = run(talk(sim.command_url, [(batch, 1)]))
    doc = json.loads(reply)
    assert doc["batch_id"] == 7 and doc["command_type"] == "tamrik"
    r = doc["results"]
    assert [x["cmd_id"] for x in r] == [1, 2, 3, 4, 5]
    assert r[0]["response"] == "0x00000000000000FF" and r[0]["status"] == "success"
    assert r[1]["response"] == r[1]["requested"] == "0x0000000000000010"
    assert r[2]["response"] == "0x0000000000000010"
    assert r[3]["status"] == "error" and "does not exist" in r[3]["error_message"]
    assert r[4]["status"] == "error" and "unknown register type" in r[4]["error_message"]
    assert sim.control("registers")["registers"]["nerv"] == {"1": "0x0000000000000010"}
    # the frame log witnesses both directions
    frames = sim.wait_frames(lambda f: any(e["dir"] == "out" for e in f), channel="command", what="reply logged")
    assert [e["json"]["batch_id"] for e in frames if e["dir"] == "in"] == [7]
    assert [e["text"] for e in frames if e["dir"] == "out"] == [reply]


THREE_READS = register_batch(9, ("read", "synap", 0), ("read", "synap", 1), ("read", "synap", 2))


@pytest.mark.parametrize("faults,check", [
    ({"split": 2}, lambda f: [[x["cmd_id"] for x in results_of(x)] for x in f] == [[1, 2], [3]]),
    ({"reorder": True}, lambda f: [x["cmd_id"] for x in results_of(f[0])] == [3, 2, 1]),
    ({"split": 1, "reorder": True}, lambda f: [results_of(x)[0]["cmd_id"] for x in f] == [3, 2, 1]),
    ({"duplicate": True}, lambda f: len(f) == 2 and f[0] == f[1]),
    ({"wrong_batch_id": True}, lambda f: json.loads(f[0])["batch_id"] == 9 + 32768),
    ({"non_json": True}, lambda f: f[0] == "this frame is not JSON" and len(results_of(f[1])) == 3),
    ({"numeric_status": True}, lambda f: [x["status"] for x in results_of(f[0])] == [0, 0, 0]),
    ({"top_level": True}, lambda f: [json.loads(x)["cmd_id"] for x in f] == [1, 2, 3]
     and all("results" not in json.loads(x) for x in f)),
])
def test_reply_shaping_faults(simulator, faults, check):
    sim = simulator()
    sim.control("faults", set=faults)
    counts = {"split": 2, "duplicate": 2, "non_json": 2, "top_level": 3}
    n = 3 if faults.get("split") == 1 else max([counts.get(k, 1) for k in faults] + [1])
    frames = run(talk(sim.command_url, [(THREE_READS, n)]))
    assert check(frames), frames


def test_dropped_commands(simulator):
    sim = simulator("--drop-registers", "synap:2", "--drop-first-attempt")
    url = sim.command_url
    first, retry = run(talk(url, [(register_batch(1, ("read", "synap", 1), ("read", "synap", 2)), 1),
                                  (register_batch(2, ("read", "synap", 2)), 1)]))
    assert [x["id"] for x in results_of(first)] == [1]
    assert [x["id"] for x in results_of(retry)] == [2]  # only the first attempt is dropped

    sim.control("faults", reset=True, set={"drop_cmd_ids": [2]})
    a, b = run(talk(url, [(register_batch(3, ("read", "synap", 1), ("read", "synap", 2)), 1),
                          (register_batch(4, ("read", "synap", 1), ("read", "synap", 2)), 1)]))
    assert [x["cmd_id"] for x in results_of(a)] == [1] and [x["cmd_id"] for x in results_of(b)] == [1]

    # a silent batch type gets nothing back; the next, answered batch proves it
    sim.control("faults", reset=True, set={"silent_batches": ["tamrik"]})
    [only] = run(talk(url, [(register_batch(5, ("read", "synap", 1)), 0),
                            (comm_batch(6, {"command": "stop_stream", "stream_id": 1}), 1)]))
    assert json.loads(only)["batch_id"] == 6


def test_close_after_and_refused_connections(simulator):
    sim = simulator("--close-after", "2")
    url = sim.command_url

    async def scenario():
        async with websockets.connect(url) as ws:
            await ws.send(register_batch(1, ("read", "synap", 0)))
            assert json.loads(await asyncio.wait_for(ws.recv(), 10))["batch_id"] == 1
            await ws.send(register_batch(2, ("read", "synap", 0)))
            with pytest.raises(websockets.ConnectionClosed):
                await asyncio.wait_for(ws.recv(), 10)
            return ws.close_code

    assert run(scenario()) == 1001
    sim.control("refuse", seconds=60)
    with pytest.raises(websockets.InvalidStatusCode) as refused:
        run(talk(url, []))
    assert refused.value.status_code == 503
    sim.control("refuse", seconds=0)
    run(talk(url, []))
    events = [e.get("event") for e in sim.frames("command", "event")]
    assert "refused" in events and events.count("connect") == 2


def parse_packet(data):
    stream_id, stream_type, frame_count, size = struct.unpack_from("<IHHI", data)
    assert len(data) == 12 + size
    return stream_id, stream_type, frame_count


@pytest.mark.parametrize("chunk", [0, 40])
def test_udp_stream_output(simulator, chunk):
    sim = simulator("--stream-interval-ms", "10", "--udp-chunk-size", chunk)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as rx:
        rx.bind(("127.0.0.1", 0))
        rx.settimeout(10)
        port = rx.getsockname()[1]
        stream = {"stream_id": 5, "stream_type": "exg", "protocol": "udp",
                  "destination": {"host": "192.0.2.10", "port": port}}  # output stays on loopback
        add, again, start = run(talk(sim.command_url, [
            (comm_batch(1, {"command": "add_stream", "stream": stream}), 1),
            (comm_batch(2, {"command": "add_stream", "stream": stream}), 1),
            (comm_batch(3, {"command": "start_stream", "stream_id": 5}), 1)]))
        assert results_of(add)[0]["status"] == "success"
        assert results_of(again)[0]["status_code"] == -2
        assert results_of(start)[0]["status"] == "success"
        if chunk == 0:
            assert parse_packet(rx.recv(65536)) == (5, 0, 1)
        else:
            data = rx.recv(65536)
            while not data.startswith(b"_UDPHDR_"):
                data = rx.recv(65536)
            message_id, = struct.unpack_from("<I", data, 8)
            count, = struct.unpack_from("<I", data, 20)
            assert count > 1
            pieces = []
            for index in range(count):
                c = rx.recv(65536)
                assert c[:8] == b"UDPCHUNK"
                mid, idx, n = struct.unpack_from("<III", c, 8)
                assert (mid, idx) == (message_id, index) and len(c) == 24 + n
                pieces.append(c[24:])
            assert parse_packet(b"".join(pieces)) == (5, 0, 1)
    stop, remove, remove_again, update = run(talk(sim.command_url, [
        (comm_batch(4, {"command": "stop_stream", "stream_id": 5}), 1),
        (comm_batch(5, {"command": "remove_stream", "stream_id": 5}), 1),
        (comm_batch(6, {"command": "remove_stream", "stream_id": 5}), 1),
        (comm_batch(7, {"command": "update_stream", "stream_id": 5, "updates": None}), 1)]))
    assert results_of(stop)[0]["status"] == "success"
    assert results_of(remove)[0]["status"] == "success"
    assert results_of(remove_again)[0]["error_code"] == "0x02"
    assert results_of(update)[0]["error_code"] == "0x02"
    assert sim.control("streams")["streams"] == {}


def test_websocket_stream_output(simulator):
    sim = simulator("--stream-interval-ms", "10")
    port = launcher.free_port()
    stream = {"stream_id": 8, "stream_type": "impedance", "protocol": "websocket",
              "destination": {"host": "127.0.0.1", "port": port}}

    async def scenario():
        async with websockets.connect(sim.command_url) as cmd:
            await cmd.send(comm_batch(1, {"command": "add_stream", "stream": stream}))
            assert results_of(await asyncio.wait_for(cmd.recv(), 10))[0]["status"] == "success"
            async with websockets.connect(f"ws://127.0.0.1:{port}") as data:
                await cmd.send(comm_batch(2, {"command": "start_stream", "stream_id": 8}))
                await asyncio.wait_for(cmd.recv(), 10)
                return await asyncio.wait_for(data.recv(), 10)

    packet = run(scenario())
    assert isinstance(packet, bytes) and parse_packet(packet) == (8, 1, 1)


def tmrk(kind, value):
    text = f"TMRK$TYPE={kind},VAL={value}$".encode()
    return text + bytes(64 - len(text))


def test_root_terminal_update_sequence(simulator):
    sim = simulator("--por-delay-ms", "0")
    image = bytes(range(256)) * 128  # exactly one 32768-byte block

    async def scenario():
        lines = []
        async with websockets.connect(sim.root_url) as root, websockets.connect(sim.command_url) as cmd:
            await cmd.send(dumps({"command_type": "root", "payload": {"batch_id": 1, "commands": [
                {"cmd_id": 1, "command": "tamrik_boot_mode", "term_cmd": None}]}}))
            lines.append(await asyncio.wait_for(root.recv(), 10))
            for frame in (tmrk("PERM", "ROOT"), tmrk("CMND", "STARTOTA"), tmrk("DATA", "32768"), image,
                          tmrk("CMND", "ENDOFOTA"), tmrk("CMND", "FLASHIMG")):
                await root.send(frame)
                lines.append(await asyncio.wait_for(root.recv(), 10))
            while not lines[-1].startswith("FLAS=100"):
                lines.append(await asyncio.wait_for(root.recv(), 10))
        return lines

    lines = run(scenario())
    assert lines[:7] == ["TMRK:POR"] + ["TMRK:ACK"] * 6
    assert "ERAS=100" in lines and lines[-1] == "FLAS=100"
    state = sim.control("root")["root"]
    assert state["image_size"] == len(image) and state["blocks"] == 1 and state["flashed"]
    # the 64-byte frame arrived whole on the wire
    first = sim.frames("root", "in")[0]
    assert bytes.fromhex(first["hex"]) == tmrk("PERM", "ROOT")


def test_root_terminal_rejections(simulator):
    sim = simulator("--root-nack", "PERM")

    async def scenario():
        async with websockets.connect(sim.root_url) as root:
            await root.send(tmrk("PERM", "ROOT"))
            perm = await asyncio.wait_for(root.recv(), 10)
            await root.send(tmrk("CMND", "STARTOTA"))  # without root access
            return perm, await asyncio.wait_for(root.recv(), 10)

    assert run(scenario()) == ("TMRK:NACK", "TMRK:NACK")


def client_tls(certs, with_cert=True):
    ctx = ssl.create_default_context(cafile=str(certs["ca"]))
    if with_cert:
        ctx.load_cert_chain(certs["client_cert"], certs["client_key"])
    return ctx


def test_test_certificates_verify(certs, other_certs):
    ok = subprocess.run(["openssl", "verify", "-CAfile", certs["ca"], certs["server_cert"], certs["client_cert"]],
                        capture_output=True, text=True)
    assert ok.returncode == 0, ok.stderr
    wrong = subprocess.run(["openssl", "verify", "-CAfile", other_certs["ca"], certs["server_cert"]],
                           capture_output=True, text=True)
    assert wrong.returncode != 0
    san = subprocess.run(["openssl", "x509", "-in", certs["server_cert"], "-noout", "-ext", "subjectAltName"],
                         capture_output=True, text=True, check=True).stdout
    assert "DNS:localhost" in san and "IP Address:127.0.0.1" in san
    for key in ("ca_key", "server_key", "client_key"):
        assert certs[key].stat().st_mode & 0o077 == 0, key


def test_wss_with_required_client_certificate(simulator, certs):
    sim = simulator("--cert", certs["server_cert"], "--key", certs["server_key"], "--ca", certs["ca"],
                    "--require-client-cert")
    assert sim.command_url.startswith("wss://") and sim.root_url.startswith("wss://")
    [reply] = run(talk(sim.command_url, [(register_batch(3, ("read", "ref", 0)), 1)], client_tls(certs)))
    assert json.loads(reply)["batch_id"] == 3
    connects = [e for e in sim.frames("command", "event") if e["event"] == "connect"]
    assert connects[0]["client_cert"] == "wek-dev-client"
    with pytest.raises((OSError, websockets.WebSocketException, asyncio.TimeoutError)):
        run(talk(sim.command_url, [(register_batch(4, ("read", "ref", 0)), 1)], client_tls(certs, False)))


def test_ports_are_reported_and_only_loopback_is_accepted(tmp_path):
    port_file = tmp_path / "ports.json"
    with launcher.Simulator("--port-file", port_file, frame_log=tmp_path / "f.jsonl") as sim:
        assert json.loads(port_file.read_text()) == sim.info
        assert sim.info["command_url"] == f"ws://127.0.0.1:{sim.info['command_port']}"
        assert len({sim.info["command_port"], sim.info["root_port"], sim.info["control_port"]}) == 3
    refused = subprocess.run([sys.executable, str(launcher.SCRIPT), "--host", "0.0.0.0"],
                             capture_output=True, text=True, timeout=30)
    assert refused.returncode == 2 and "loopback" in refused.stderr

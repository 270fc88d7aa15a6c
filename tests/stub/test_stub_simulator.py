"""The built-in stub inside wek-interface-server against the headset simulator, with pyzmq as
the client: connection over ws:// and wss://, register reads and writes, the sign-in gate."""
import os
import pathlib
import shutil
import stat

from stub_client import frame_commands, register_frames, value


def connect(server):
    reply = server.request("system", "connect")
    assert reply["success"], reply
    assert reply["data"] == {"connected": True}


def test_registers_read_and_write_over_plain_websocket(simulator, server):
    sim = simulator()
    sim.control("set_register", type="synap", id=3, value=value(0x0000000000030100))
    for i in range(40):
        sim.control("set_register", type="ref", id=i, value=value(0x100 * (i % 2)))
    sim.control("set_register", type="nerv", id=1, value=value(0x1ABC0))
    s = server(sim.command_url)

    connect(s)
    state = s.request("", "get_state")
    assert state["success"] and state["data"]["stateData"]["state"] == "connected"
    sub = s.request("registers", "subscribe_to_operation", {"operation": "read"})
    assert sub["success"] and sub["data"]["subscriptionId"] == "1", sub

    single = s.request("registers", "read", {"type": "synap", "synap_id": 3}, transaction_id="r1")
    assert single["success"], single
    assert single["transactionId"] == "r1"
    assert single["data"]["value"] == "0x0000000000030100"
    assert single["data"]["fields"]["enabled"] == 1 and single["data"]["fields"]["gain_stage_1"] == 3

    before = len(register_frames(sim))
    batch = s.request("registers", "read", {"commands": [{"type": "ref", "id": i} for i in range(40)]})
    assert batch["success"], batch
    results = batch["data"]["results"]
    assert [r["cmd_id"] for r in results] == list(range(1, 41))
    assert [r["fields"]["enabled"] for r in results] == [i % 2 for i in range(40)]
    assert all(r["type"] == "ref" and r["status_str"] == "success" for r in results)
    sent = register_frames(sim)[before:]
    assert [len(frame_commands(f)) for f in sent] == [15, 15, 10]  # sequential sub-batches under the cap

    before = len(register_frames(sim))
    write = s.request("registers", "write", {"type": "nerv", "id": 1, "fields": {"led0": 1, "osr_for_exg": 3}})
    assert write["success"], write
    frames = register_frames(sim)[before:]
    assert [frame_commands(f)[0]["operation"] for f in frames] == ["read", "write"]  # read before write
    expected = (0x1ABC0 & ~(0x1F << 5)) | (3 << 5) | (1 << 15) | 1
    assert sim.control("registers")["registers"]["nerv"]["1"] == value(expected)

    reply = s.request("system", "disconnect")
    assert reply["success"] and reply["data"] == {"connected": False}
    assert s.request("", "get_state")["data"]["stateData"]["state"] == "disconnected"


def test_missing_results_become_error_records(simulator, server):
    sim = simulator("--drop-registers", "synap:5")
    s = server(sim.command_url)
    connect(s)
    reply = s.request("registers", "read", {"commands": [{"type": "synap", "id": i} for i in (4, 5, 6)]})
    assert reply["success"], reply
    lost = reply["data"]["results"][1]
    assert lost["cmd_id"] == 2 and lost["status"] == 1 and lost["error_code"] == "TIMEOUT"
    assert lost["synap_id"] == 5 and "value" not in lost
    assert [r["status"] for r in reply["data"]["results"][::2]] == [0, 0]


def test_failed_read_before_write_writes_nothing(simulator, server):
    sim = simulator("--drop-registers", "bucket:2")
    sim.control("set_register", type="bucket", id=2, value=value(0xFFFF00))
    s = server(sim.command_url)
    connect(s)
    reply = s.request("registers", "write", {"type": "bucket", "bucket_id": 2, "fields": {"enabled": 0}})
    assert not reply["success"]
    assert "Failed to write registers" in reply["message"], reply
    assert all(c["operation"] != "write" for f in register_frames(sim) for c in frame_commands(f))
    assert sim.control("registers")["registers"]["bucket"]["2"] == value(0xFFFF00)


def test_development_mutual_tls(simulator, server, certs):
    sim = simulator("--cert", certs["server_cert"], "--key", certs["server_key"], "--ca", certs["ca"],
                    "--require-client-cert")
    assert sim.command_url.startswith("wss://")
    s = server(sim.command_url, WEK_CA_CERT_PATH=certs["ca"])
    connect(s)
    events = sim.wait_frames(lambda fs: any(f.get("event") == "connect" for f in fs), channel="command",
                             direction="event", what="the connection event")
    assert events[-1]["client_cert"] == "wek-dev-client"
    assert "Dev mTLS configured" in s.log()
    assert s.request("registers", "read", {"type": "features", "id": 0})["success"]


def test_server_only_tls_without_development_client_files(simulator, server, certs, short_dir):
    ca_only = short_dir / "ca-only"
    ca_only.mkdir()
    shutil.copy(certs["ca"], ca_only / "root-ca.crt")
    sim = simulator("--cert", certs["server_cert"], "--key", certs["server_key"])
    s = server(sim.command_url, WEK_CA_CERT_PATH=ca_only / "root-ca.crt")
    connect(s)
    events = sim.wait_frames(lambda fs: any(f.get("event") == "connect" for f in fs), channel="command",
                             direction="event", what="the connection event")
    assert events[-1]["client_cert"] is None
    assert "Dev certs not found, using server-only TLS" in s.log()


def test_the_missing_ca_is_asked_for_and_warned_about_over_wss_only(simulator, server, certs):
    # No CA anywhere: HOME is an empty folder and WEK_CA_CERT_PATH is unset.
    warning = "Root CA certificate not found. Set WEK_CA_CERT_PATH env var or install certs."
    plain = server(simulator().command_url)
    connect(plain)
    assert warning not in plain.log()

    sim = simulator("--cert", certs["server_cert"], "--key", certs["server_key"])
    assert sim.command_url.startswith("wss://")
    secure = server(sim.command_url)
    secure.request("system", "connect")  # fails: the test CA is not in the system trust store
    assert warning in secure.log()


def test_production_mode_gates_until_a_certificate_is_stored(simulator, server):
    sim = simulator()
    s = server(sim.command_url, WEK_USE_DEV_CERTS="0")
    connect(s)
    gated = s.request("registers", "read", {"type": "synap", "id": 1}, transaction_id="g1")
    assert not gated["success"]
    assert gated["transactionId"] == "g1"
    assert "Device authentication required. Please sign in." in gated["message"]
    assert gated["data"]["status"] == "unauthenticated" and gated["data"]["required_action"] == "sign_in"
    assert not register_frames(sim)  # nothing reached the headset
    sub = s.request("registers", "subscribe_to_operation", {"operation": "read"})
    assert not sub["success"]
    assert "Device authentication required. Please sign in." in sub["message"], sub


def test_production_mutual_tls_with_the_stored_certificate(simulator, server, certs, short_dir, store_credentials):
    sim = simulator("--cert", certs["server_cert"], "--key", certs["server_key"], "--ca", certs["ca"],
                    "--require-client-cert")
    home = short_dir / "signed-in"
    store_credentials(home, certs["client_cert"], certs["client_key"])
    s = server(sim.command_url, WEK_USE_DEV_CERTS="0", WEK_CA_CERT_PATH=certs["ca"], HOME=home)
    connect(s)
    assert "mTLS configured" in s.log()
    assert s.request("registers", "read", {"type": "synap", "id": 1})["success"]
    # The key goes to TLS as bytes: no copy of it is exported beside the certificate, and
    # nothing goes to the temporary directory.
    cert_dir = home / "Library" / "Application Support" / "WEK" / "Auth" / "user-1"
    assert sorted(p.name for p in cert_dir.iterdir() if p.name != "auth-debug.log") == ["certificate.crt"]
    assert stat.S_IMODE(os.stat(cert_dir).st_mode) == 0o700
    assert not list(pathlib.Path(s.tmp).iterdir())

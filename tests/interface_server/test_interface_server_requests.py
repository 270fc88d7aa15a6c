"""Requests through the real server and a loaded stub library, with pyzmq as the client."""
import json
import signal

import pytest


def test_system_operations_answer_once_each(start_server):
    server = start_server()
    c = server.client(b"client-a")
    reply = server.request(c, {"feature": "system", "operation": "connect", "transactionId": "t1"})
    assert reply == {"success": True, "status": "success", "feature": "system", "operation": "connect",
                     "data": {"connected": True}, "message": "Device connected successfully",
                     "error_code": "0x01", "status_code": "0x01", "transactionId": "t1"}
    state = server.request(c, {"feature": "system", "operation": "get_state", "transactionId": "t2"})
    assert state["success"] and state["data"]["echo"] == "system.get_state"
    assert state["data"]["stateData"]["state"] == "connected"
    assert server.request(c, {"feature": "system", "operation": "disconnect"})["data"] == {"connected": False}
    assert server.request(c, {"feature": "system", "operation": "reset"})["message"] == "Device reset successfully"
    caps = server.request(c, {"feature": "system", "operation": "get_capabilities"})
    assert caps["data"] == {"capabilities": {"features": {"echo": ["ping"]}}}
    scan = server.request(c, {"feature": "device", "operation": "scan", "transactionId": "s"})
    assert scan["message"] == "Device scan completed"
    assert [d["name"] for d in scan["data"]["devices"]] == ["Echo device"]
    assert set(scan["data"]["devices"][0]) == {"deviceType", "name", "manufacturer", "model", "version", "description"}
    c.setsockopt(__import__("zmq").RCVTIMEO, 300)
    with pytest.raises(__import__("zmq").Again):
        c.recv()  # nothing answered twice
    assert server.stop() == 0


def test_feature_operation_flattens_payload_and_parses_json_values(start_server):
    server = start_server()
    c = server.client()
    reply = server.request(c, {"feature": "registers", "operation": "read", "transactionId": "r1",
                               "payload": {"n": 5, "flag": True, "name": "x", "nested": {"a": [1]}, "gone": None}})
    assert reply["message"] == "Operation completed successfully"
    assert reply["data"]["params"] == {"n": "5.000000", "flag": "true", "name": "x", "nested": '{"a":[1]}'}
    assert reply["data"]["broken"] == "{not json"  # unparsable JSON-looking text stays a string
    assert "stateData" not in reply["data"]


def test_json_looking_values_are_parsed_only_when_they_are_json(start_server):
    # The echo stub answers "echo": feature + "." + operation, so the feature and operation
    # spell the value.
    server = start_server()
    c = server.client()
    cases = [("[1", "5]", [1.5]), ("[1", "5] \n", [1.5]), ("[1", "5", "[1.5"), ("{", "}", "{.}"),
             ('{"a":1', '5}', {"a": 1.5}), ('{"a":1', '5]', '{"a":1.5]'),
             ("[" * 100000 + "1", "5" + "]" * 100000, "[" * 100000 + "1.5" + "]" * 100000)]  # too deep: text
    for feature, operation, expected in cases:
        reply = server.request(c, {"feature": feature, "operation": operation, "transactionId": "v"})
        assert reply["data"]["echo"] == expected, (feature, operation)


def test_failed_and_throwing_operations(start_server):
    server = start_server()
    c = server.client()
    failed = server.request(c, {"feature": "x", "operation": "fail", "transactionId": "f"})
    assert failed["success"] is False and failed["status"] == "error"
    assert failed["message"] == failed["error"] == "Operation failed: stub failure"
    assert failed["data"] == {"raw": "{not json"}
    thrown = server.request(c, {"feature": "x", "operation": "throw"})
    assert thrown["success"] is False and thrown["data"] is None
    assert thrown["message"] == "Operation failed: stub exploded"


@pytest.mark.parametrize("text", ["not json", "[1,2]", '{"feature":"system"}', '{"feature":"a","operation":"b","transactionId":5}'])
def test_unsupported_envelopes(start_server, text):
    server = start_server()
    c = server.client()
    reply = server.request(c, text)
    assert reply["success"] is False
    assert reply["error"] == "Unsupported request format"


def test_non_string_feature_gets_invalid_envelope_reply(start_server):
    server = start_server()
    c = server.client()
    reply = server.request(c, {"feature": 3, "operation": "x", "transactionId": "t"})
    assert reply["message"] == "Invalid request envelope"
    assert reply["transactionId"] == "t"


@pytest.mark.parametrize("env,message", [
    ({"WEK_TEST_STUB_CONNECT_FAILS": "1"}, "Failed to connect: Connection failed - device stub reports not connected"),
    ({"WEK_TEST_STUB_CONNECT_THROWS": "1"}, "Failed to connect: headset unreachable"),
])
def test_connect_failures(start_server, env, message):
    server = start_server(extra_env=env)
    c = server.client()
    reply = server.request(c, {"feature": "system", "operation": "connect", "transactionId": "c"})
    assert reply["success"] is False and reply["data"] is None
    assert reply["message"] == reply["error"] == message


def test_slow_requests_do_not_block_others_and_shutdown_awaits_them(start_server):
    server = start_server()
    slow, fast = server.client(), server.client()
    slow.send_string(json.dumps({"feature": "x", "operation": "sleep", "transactionId": "slow", "payload": {"ms": 500}}))
    assert server.request(fast, {"feature": "x", "operation": "ping", "transactionId": "fast"})["transactionId"] == "fast"
    assert json.loads(server.receive(slow))["transactionId"] == "slow"
    # A request still running at SIGINT is awaited before the stub is unloaded.
    slow.send_string(json.dumps({"feature": "x", "operation": "sleep", "payload": {"ms": 300}}))
    assert server.stop(signal.SIGINT) == 0
    log = server.log()
    assert "Received signal 2, shutting down..." in log
    assert log.index("Waiting for") < log.index("Device stub unloaded")
    assert "PID file cleaned up" in log
    assert not server.pid_file.exists()


def test_many_requests_in_a_burst_are_all_answered(start_server):
    server = start_server()
    c = server.client()
    for i in range(300):
        c.send_string(json.dumps({"feature": "x", "operation": "ping", "transactionId": str(i)}))
    got = {json.loads(server.receive(c))["transactionId"] for _ in range(300)}
    assert got == {str(i) for i in range(300)}


def test_ipc_sockets_are_owner_only_and_removed_on_a_clean_exit(start_server):
    import os
    import stat
    server = start_server(extra_env={"WEK_DEBUG_LOG_FORWARDING": "1"})
    files = [server.address[len("ipc://"):], server.log_address[len("ipc://"):]]
    for path in files:
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600, path
    assert server.stop() == 0
    assert [p for p in files if os.path.exists(p)] == []


@pytest.mark.parametrize("library,message", [
    ("libnothing.so", "Failed to load library"),
    ("libwek_echo_stub_nodestroy.so", "Failed to find destroy symbol 'destroyDeviceStub'"),
    ("libwek_echo_stub_null.so", "Factory function returned nullptr"),
])
def test_unloadable_stub_fails_start(start_server, library, message):
    server = start_server(library=library, wait=False)
    assert server.proc.wait(timeout=15) == 1
    log = server.log()
    assert message in log
    assert "Failed to start WEK Interface Server" in log


def test_initialize_that_throws_fails_start(start_server):
    server = start_server(extra_env={"WEK_TEST_STUB_INIT_THROWS": "1"}, wait=False)
    assert server.proc.wait(timeout=15) == 1
    assert "Failed to initialize device stub: init refused" in server.log()


def test_scan_that_cannot_read_the_manifest_folder_gets_an_error_reply(start_server, short_dir):
    server = start_server()
    c = server.client()
    manifests = short_dir / "devices"
    manifests.rename(short_dir / "devices.moved")
    manifests.symlink_to(manifests)  # a loop: every check of the path fails
    reply = server.request(c, {"feature": "device", "operation": "scan", "transactionId": "s"})
    assert reply["success"] is False and reply["transactionId"] == "s"
    assert reply["error"].startswith("Device scan failed: ")
    assert server.request(c, {"feature": "x", "operation": "ping", "transactionId": "p"})["success"] is True


def run_second_server(server, *args, env=None):
    import os
    import subprocess
    from wek_testing import binary
    device = server.log_address[len("ipc:///tmp/wek-"):-len("-logs.sock")]
    return subprocess.run([str(binary("wek-interface-server")), "--device-id", device, *args],
                          env=dict(os.environ, **(env or {})), capture_output=True, text=True, timeout=20)


@pytest.mark.parametrize("forwarding,own_address,live", [
    ("0", False, "client"),  # the same client address
    ("1", True, "log"),      # another client address, the same log address
])
def test_a_second_server_on_a_live_address_exits_and_leaves_the_first_alone(start_server, short_dir, forwarding,
                                                                             own_address, live):
    first = start_server(extra_env={"WEK_DEBUG_LOG_FORWARDING": "1"})
    pid_text = first.pid_file.read_text()
    address = f"ipc://{short_dir}/other.sock" if own_address else first.address
    # --force is about the PID file only; a daemon start is refused before it detaches.
    for extra in ([], ["--force"], ["--daemon"]):
        second = run_second_server(first, "--zmq-address", address, "--pid-file", str(first.pid_file), *extra,
                                   env={"WEK_DEBUG_LOG_FORWARDING": forwarding})
        assert second.returncode == 1, second.stderr
        named = first.address if live == "client" else first.log_address
        assert f"Another server is already listening on {named}" in second.stderr
        assert "PID file" not in second.stderr and "Existing non-daemon process" not in second.stderr
        assert first.pid_file.read_text() == pid_text
        c = first.client()
        reply = first.request(c, {"feature": "x", "operation": "ping", "transactionId": "still"})
        assert reply["transactionId"] == "still"
    assert first.stop() == 0


def test_a_stale_socket_file_or_another_address_does_not_stop_a_start(start_server, short_dir):
    import socket
    first = start_server()  # its log address is not bound: forwarding is off
    stale = short_dir / "stale.sock"
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(str(stale))  # a file left by a server that is gone
    for address in (f"ipc://{stale}", f"ipc://{short_dir}/free.sock"):
        second = run_second_server(first, "--zmq-address", address, "--pid-file", str(short_dir / "second.pid"),
                                   "ws://127.0.0.1:1", env={"WEK_DEVICE_MANIFEST_DIR": str(short_dir / "none")})
        # Past the probe and the PID file; the start fails later only for want of a stub.
        assert "Another server is already listening" not in second.stderr
        assert f"PID file written: {short_dir / 'second.pid'}" in second.stderr
        assert "Failed to start WEK Interface Server" in second.stderr


def test_two_servers_started_at_once_on_one_address_leave_one(short_dir, wek_binary, wait_for):
    import os
    import subprocess
    import zmq
    from wek_testing import binary, close_all, ended
    (short_dir / "devices" / "echo").mkdir(parents=True)
    (short_dir / "devices" / "echo" / "device-manifest.json").write_text(json.dumps(
        {"deviceType": "echoraces", "name": "Echo", "libraryPath": str(binary("libwek_echo_stub.so"))}))
    env = dict(os.environ, WEK_DEVICE_MANIFEST_DIR=str(short_dir / "devices"))
    address = f"ipc://{short_dir}/race.sock"
    ctx = zmq.Context()
    try:
        for round_ in range(10):
            procs, logs = [], []
            for i in range(2):  # back to back: both probe the free address before either binds
                logs.append(short_dir / f"race{round_}-{i}.log")
                with open(logs[-1], "w") as log:
                    procs.append(subprocess.Popen(
                        [str(wek_binary("wek-interface-server")), "--device-id", "echoraces", "--zmq-address", address,
                         "--pid-file", str(short_dir / f"race{round_}-{i}.pid")],
                        env=env, stdout=log, stderr=subprocess.STDOUT))
            try:
                def settled():
                    return all(p.poll() is not None or "WEK Interface Server running" in log.read_text()
                               for p, log in zip(procs, logs))
                wait_for(settled, timeout=15, what="both starts to settle")
                refused = [i for i, p in enumerate(procs) if p.poll() is not None]
                assert len(refused) == 1, f"round {round_}: {[log.read_text()[-600:] for log in logs]}"
                assert procs[refused[0]].returncode == 1
                assert "Another server is already listening on" in logs[refused[0]].read_text()
                sock = ctx.socket(zmq.DEALER)
                sock.setsockopt(zmq.LINGER, 0)
                sock.connect(address)
                sock.send_string(json.dumps({"feature": "x", "operation": "ping", "transactionId": f"r{round_}"}))
                assert sock.poll(10000), "the server left running does not answer"
                assert json.loads(sock.recv_multipart()[-1])["transactionId"] == f"r{round_}"
                sock.close(0)
            finally:
                close_all(lambda p=p: ended(p, 15, signal.SIGTERM) for p in procs)
    finally:
        ctx.term()


def test_lines_a_client_causes_with_every_request_are_bounded_and_at_most_one_a_second(start_server, wait_for):
    # Each request is answered; the log says each kind once a second at most, with a count that
    # adds up, and quotes no more than an excerpt of what the client sent.
    import re
    import time
    server = start_server()
    c = server.client()
    kinds = {
        "Failed to parse message as JSON: ": ('{"feature":"x","operation":"ping","transactionId":"' + "a" * 100_000,
                                               "unreadable requests"),
        "Operation ": (json.dumps({"feature": "f" * 100_000, "operation": "throw", "transactionId": "t"}),
                       "operations threw"),
    }
    sent = 200
    for text, _ in kinds.values():
        for _ in range(sent):
            c.send_string(text)
            assert json.loads(server.receive(c))["success"] is False
    time.sleep(1.1)  # the next line is due only a second after the last
    for text, _ in kinds.values():
        c.send_string(text)
        server.receive(c)
    for prefix, (_, counted) in kinds.items():
        def lines():
            return [l for l in server.log().splitlines() if prefix in l and ("threw" in l or "JSON" in l)]
        wait_for(lambda: sum(int(m.group(1)) if (m := re.search(r"\((\d+) " + counted, l)) else 1
                             for l in lines()) == sent + 1,
                 what=lambda: f"{prefix!r} lines counting {sent + 1} requests: {[l[-80:] for l in lines()]}")
        assert 2 <= len(lines()) < sent
        assert max(len(l) for l in lines()) < 4000

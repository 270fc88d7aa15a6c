"""executor_daemon's replies, byte for byte, as a pyzmq DEALER sees them."""
import json

import pytest
import zmq

from services_peers import Client


@pytest.fixture
def daemon(start_daemon):
    proc, client = start_daemon()
    yield client
    assert proc.terminate() == 0


@pytest.fixture
def module_file(short_dir):
    path = short_dir / "libnode.so"
    path.write_bytes(b"\x7fELF")
    return str(path)


def test_health_ping_is_answered_pong_exactly(daemon):
    daemon.send({"feature": "health", "operation": "ping", "requestId": "r-1"})
    assert daemon.recv_text() == (
        '{"data":{"status":"ok"},"feature":"health","message":"pong","operation":"ping",'
        '"requestId":"r-1","success":true}')
    # Without a request id the member is left out.
    daemon.send({"feature": "health", "operation": "ping"})
    assert daemon.recv_text() == (
        '{"data":{"status":"ok"},"feature":"health","message":"pong","operation":"ping","success":true}')


@pytest.mark.parametrize("payload", [b"not json", b"", b'{"operation":"list"} x', b"{\"a\":\"\xff\"}",
                                     b'/* c */{"operation":"list"}'])
def test_text_that_is_not_json(daemon, payload):
    daemon.send(payload)
    assert daemon.recv_text() == (
        '{"data":null,"feature":"executor","message":"Invalid JSON request","operation":"","success":false}')


def test_empty_delimiter_and_req_framing(daemon, zctx):
    daemon.sock.send_multipart([b"", b'{"feature":"health","operation":"ping","requestId":"d"}'])
    frames = daemon.recv_frames()
    assert frames[0] == b"" and json.loads(frames[1])["requestId"] == "d"

    req = zctx.socket(zmq.REQ)
    req.setsockopt(zmq.LINGER, 0)
    req.connect(daemon.sock.getsockopt_string(zmq.LAST_ENDPOINT))
    req.send(b'{"feature":"health","operation":"ping","requestId":"q"}')
    assert req.poll(5000)
    assert json.loads(req.recv())["message"] == "pong"


@pytest.mark.parametrize("request_text, message", [
    ('[1,2]', "Handler error: 'request' must be an object, but is array"),
    ('{"operation":"list","feature":3}', "Handler error: 'feature' must be a string, but is number"),
    ('{"operation":"list","payload":{"status":5}}', "Handler error: 'status' must be a string, but is number"),
    ('{"operation":"list","payload":null}', "Handler error: 'payload' must be an object, but is null"),
    ('{"operation":"validate","payload":[]}', "Handler error: 'payload' must be an object, but is array"),
    ('{"operation":"create","payload":{"pipelineId":7}}', "Handler error: 'pipelineId' must be a string, but is number"),
    ('{"operation":"signal","payload":{"pipelineId":"p","signal":[]}}',
     "Handler error: 'signal' must be a string, but is array"),
])
def test_requests_that_fail_in_handling_still_get_one_reply(daemon, request_text, message):
    daemon.send(request_text.encode())
    reply = json.loads(daemon.recv_text())
    assert reply["success"] is False
    assert reply["message"] == message
    assert reply["data"] is None
    assert daemon.quiet()


@pytest.mark.parametrize("operation", ["Create", "", "LIST", "frobnicate"])
def test_unknown_operations(daemon, operation):
    daemon.send({"feature": "pipeline", "operation": operation, "requestId": "u"})
    assert daemon.recv_text() == json.dumps(
        {"data": None, "feature": "pipeline", "message": f"Unknown operation: {operation}",
         "operation": operation, "requestId": "u", "success": False}, separators=(",", ":"), sort_keys=True)


def test_an_unknown_operation_of_a_megabyte_is_quoted_in_part(daemon):
    operation = "x" * (1 << 20)
    daemon.send({"feature": "pipeline", "operation": operation, "requestId": "u"})
    reply = json.loads(daemon.recv_text())
    assert reply["message"] == "Unknown operation: " + "x" * 256 + "... (1048576 bytes)"


def test_list_with_and_without_filter(daemon):
    for payload in ({}, {"status": "running"}, {"status": ""}):
        daemon.send({"feature": "whatever", "operation": "list", "payload": payload})
        assert daemon.recv_text() == (
            '{"data":{"pipelines":[],"total":0},"feature":"whatever","operation":"list","success":true}')


def validate(client, config):
    # The deadline is for a lost reply: a sanitizer build takes seconds to parse a 10 MB request.
    reply = client.request({"feature": "pipeline", "operation": "validate", "requestId": "v",
                            "payload": {"config": config}}, timeout=60)
    assert reply["success"] is True and reply["requestId"] == "v" and "message" not in reply
    return reply["data"]


def node(node_id, path, **extra):
    return {"id": node_id, "module_path": path, **extra}


def test_valid_configurations(daemon, module_file, short_dir):
    assert validate(daemon, {"nodes": [], "pipes": []}) == {"valid": True}
    config = {"nodes": [node("a", module_file), node("b", module_file, config={"x": 1}),
                        node("c", module_file)],
              "pipes": [{"source": "a", "destination": "b"}, {"source": "a", "destination": "c"},
                        {"source": "b", "destination": "c"}],
              "name": "extra members are allowed, and named"}
    named = {"valid": True, "warnings": [
        "Unknown member 'name' of the pipeline ignored (known: nodes, pipes, logLevel, inboxCapacity)"]}
    assert validate(daemon, config) == named
    # The configuration may come as JSON text inside "jsonData".
    assert validate(daemon, {"jsonData": json.dumps(config), "nodes": 1}) == named


def test_misspelt_members_are_named_by_validate(daemon, module_file):
    config = {"nodes": [node("a", module_file, conifg={"fileName": "x.csv"})], "pipes": [], "logLevl": "debug"}
    assert validate(daemon, config) == {"valid": True, "warnings": [
        "Unknown member 'logLevl' of the pipeline ignored (known: nodes, pipes, logLevel, inboxCapacity)",
        "Unknown member 'conifg' of node 'a' ignored (known: id, module_path, config, inboxCapacity)"]}
    # Beside a failure they are named too.
    broken = {"nodes": [{"id": "a", "modul_path": module_file}], "pipes": []}
    assert validate(daemon, broken)["warnings"] == [
        "Unknown member 'modul_path' of node 'a' ignored (known: id, module_path, config, inboxCapacity)"]


def test_invalid_configurations(daemon, module_file, short_dir):
    missing = str(short_dir / "absent.so")

    def failure(message, kind, *details):
        return {"valid": False, "message": message, "type": kind, "details": list(details)}

    cases = [
        ({}, failure("Pipeline missing or invalid 'nodes' array", "pipeline_validation_error")),
        ({"jsonData": 5}, {**failure("Pipeline missing or invalid 'nodes' array", "pipeline_validation_error"),
                           "warnings": ["Unknown member 'jsonData' of the pipeline ignored "
                                        "(known: nodes, pipes, logLevel, inboxCapacity)"]}),
        ({"nodes": [], "pipes": {}}, failure("Pipeline missing or invalid 'pipes' array", "pipeline_validation_error")),
        ({"nodes": [node("a", module_file), {"module_path": module_file}], "pipes": []},
         failure("Node missing required field 'id'", "node_validation_error", "Node at index 1 is missing 'id' field")),
        ({"nodes": [{"id": "a"}], "pipes": []},
         failure("Node missing required field 'module_path'", "node_validation_error",
                 "Node 'a' is missing 'module_path' field")),
        ({"nodes": [node(5, module_file)], "pipes": []},
         failure("Node 'id' must be a string", "node_validation_error", "Node at index 0 has non-string 'id'")),
        ({"nodes": [node("a", missing)], "pipes": []},
         failure("Node module file not found", "node_validation_error",
                 f"Module file not found: {missing} for node 'a'")),
        ({"nodes": [node("a", module_file, config=None)], "pipes": []},
         failure("Node 'config' must be an object", "node_validation_error", "Node 'a' has non-object 'config'")),
        ({"nodes": [node("a", module_file), node("a", module_file)], "pipes": []},
         failure("Duplicate node ID found", "pipeline_validation_error", "Node ID 'a' is used multiple times")),
        ({"nodes": [node("a", module_file)], "pipes": [{"source": "a", "destination": "x"}]},
         failure("Pipe references non-existent destination node", "pipe_validation_error",
                 "Pipe at index 0 references non-existent destination node: x")),
        ({"nodes": [node("a", module_file)], "pipes": [{"source": "y", "destination": "a"}]},
         failure("Pipe references non-existent source node", "pipe_validation_error",
                 "Pipe at index 0 references non-existent source node: y")),
        ({"nodes": [node("a", module_file)], "pipes": [{"source": "a", "destination": "a"}]},
         failure("Pipe creates self-loop", "pipe_validation_error", "Pipe at index 0 creates self-loop for node: a")),
        ({"nodes": [node("a", module_file)], "pipes": [{"source": "a", "destination": ["a"]}]},
         failure("Pipe 'source' and 'destination' must be strings", "pipe_validation_error")),
        ({"nodes": [node("a", module_file), node("b", module_file)],
          "pipes": [{"source": "a", "destination": "b"}, {"source": "b", "destination": "a"}]},
         failure("Pipeline contains cycles", "graph_validation_error", "Cycle detected in pipeline graph")),
        # Outside texts of any size or content get a verdict, never a handler error.
        ({"nodes": [node("a", "/" + "m" * 10_000_000)], "pipes": []},
         failure("Node 'module_path' is invalid", "node_validation_error",
                 "Node 'a' has a 'module_path' of 10000001 bytes (at most 4096)")),
        ({"nodes": [node("a", "/tmp/" + "n" * 300 + ".so")], "pipes": []},
         failure("Node module file cannot be checked", "node_validation_error",
                 "Cannot check module file /tmp/" + "n" * 251 + f"... (308 bytes) for node 'a': File name too long")),
        ({"nodes": [node("a", module_file + "\0x")], "pipes": []},
         failure("Node 'module_path' is invalid", "node_validation_error", "Node 'a' has a NUL byte in its 'module_path'")),
        ({"nodes": [node("", module_file)], "pipes": []},
         failure("Node 'id' must not be empty", "node_validation_error", "Node at index 0 has an empty 'id'")),
        ({"nodes": [node("a\0b", module_file)], "pipes": []},
         failure("Node 'id' must not contain NUL", "node_validation_error", "Node at index 0 has a NUL byte in its 'id'")),
        ({"nodes": [node("i" * 1000, missing)], "pipes": []},
         failure("Node module file not found", "node_validation_error",
                 f"Module file not found: {missing} for node '" + "i" * 256 + "... (1000 bytes)'")),
        # Settings of the built-in nodes that no start can make right, known by the plug-in's name.
        ({"nodes": [node("wave", str(short_dir / "libwaveformsource.so"), config={"sampleRate": -5})], "pipes": []},
         failure("Node settings are invalid", "node_validation_error",
                 "Node 'wave': \"sampleRate\" must be a number of at least 1")),
        ({"nodes": [node("sink", str(short_dir / "libcsvsink.so"), config={"fileName": ""})], "pipes": []},
         failure("Node settings are invalid", "node_validation_error", "Node 'sink': \"fileName\" must not be empty")),
    ]
    for name in ("libwaveformsource.so", "libcsvsink.so"):
        (short_dir / name).write_bytes(b"\x7fELF")
    for config, expected in cases:
        assert validate(daemon, config) == expected, str(config)[:200]
    # Right settings of the same nodes pass.
    good = {"nodes": [node("wave", str(short_dir / "libwaveformsource.so"), config={"sampleRate": 500}),
                      node("sink", str(short_dir / "libcsvsink.so"), config={"fileName": "out.csv"})],
            "pipes": [{"source": "wave", "destination": "sink"}]}
    assert validate(daemon, good) == {"valid": True}


def test_validate_without_config_and_with_bad_json_data(daemon):
    reply = daemon.request({"operation": "validate"})
    assert reply["data"]["message"] == "Pipeline missing or invalid 'nodes' array"

    daemon.send({"operation": "validate", "requestId": "j", "payload": {"config": {"jsonData": "{nope"}}})
    reply = json.loads(daemon.recv_text())
    assert reply["success"] is False and reply["data"] is None and reply["requestId"] == "j"
    assert reply["message"].startswith("Invalid JSON in config.jsonData: [json.exception.parse_error.101]")


def test_long_chain_validates_without_exhausting_the_stack(daemon, module_file):
    count = 8192  # the most nodes a pipeline may have; validateGraph's own test goes deeper
    nodes = [node(f"n{i}", module_file) for i in range(count)]
    pipes = [{"source": f"n{i}", "destination": f"n{i + 1}"} for i in range(count - 1)]
    assert validate(daemon, {"nodes": nodes, "pipes": pipes}) == {"valid": True}
    pipes.append({"source": f"n{count - 1}", "destination": "n0"})
    assert validate(daemon, {"nodes": nodes, "pipes": pipes})["type"] == "graph_validation_error"


def test_replies_keep_non_ascii_text_raw(daemon, short_dir):
    path = str(short_dir / "модуль.so")
    daemon.send({"operation": "validate", "payload": {"config": {"nodes": [node("ä", path)], "pipes": []}}})
    text = daemon.recv_text()
    assert "\\u" not in text
    assert f"Module file not found: {path} for node 'ä'" in text


def test_a_request_over_the_size_limit_gets_no_hearing_and_the_daemon_goes_on(start_daemon, zctx, monkeypatch):
    monkeypatch.setenv("WEK_MAX_MESSAGE_SIZE", "4096")
    proc, client = start_daemon()
    big = Client(zctx, proc.endpoint)
    big.send({"feature": "pipeline", "operation": "validate", "requestId": "big",
              "payload": {"config": {"filler": "x" * 8192}}})
    small = {"feature": "pipeline", "operation": "validate", "requestId": "small",
             "payload": {"config": {"filler": "x" * 1024}}}
    assert client.request(small)["requestId"] == "small"  # under the limit: answered
    assert big.quiet(timeout=0.5)  # over it: the connection is dropped unread
    assert client.request({"feature": "health", "operation": "ping"})["message"] == "pong"

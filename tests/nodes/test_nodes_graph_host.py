"""graph_host started as executor_daemon starts it, steered over its control socket with pyzmq."""
import json
import os
import pathlib
import signal
import stat

import pytest
import zmq

from wek_testing import read_json_lines

TIMEOUT_MS = 10000


def plugin(wek_binary, name):
    return str(wek_binary(f"lib{name}.so"))


def routing_config(wek_binary, sink_path, count=5, sink_extra=None):
    """source -> fork -> (repeater a, repeater b) -> merge -> sink"""
    return {
        "logLevel": "info",
        "nodes": [
            {"id": "source", "module_path": plugin(wek_binary, "nodes_test_source"),
             "config": {"count": count, "channels": 2, "samples": 4}},
            {"id": "fork", "module_path": plugin(wek_binary, "streamfork")},
            {"id": "a", "module_path": plugin(wek_binary, "repeater"), "config": {"repeaterLabel": "A"}},
            {"id": "b", "module_path": plugin(wek_binary, "repeater"), "config": {"repeaterLabel": "B"}},
            {"id": "merge", "module_path": plugin(wek_binary, "streammerge"), "config": {"maxBufferedBlocks": 2}},
            {"id": "sink", "module_path": plugin(wek_binary, "nodes_test_sink"),
             "config": {"path": str(sink_path), **(sink_extra or {})}},
        ],
        "pipes": [
            {"source": "source", "destination": "fork"},
            {"source": "fork", "destination": "a"},
            {"source": "fork", "destination": "b"},
            {"source": "a", "destination": "merge"},
            {"source": "b", "destination": "merge"},
            {"source": "merge", "destination": "sink"},
        ],
    }


def read_lines(path):
    return read_json_lines(path)


def test_routing_pipeline_runs_start_to_destroy(launch, wek_binary, short_dir, wait_for):
    sink = short_dir / "sink.jsonl"
    r = launch(routing_config(wek_binary, sink))
    assert r.handshake["status"] == "ready"

    info = r.request("info")
    assert info["success"] is True and info["data"]["state"] == "created"

    started = r.request("start")
    assert started["success"] is True
    assert started["data"]["state"] == "running"

    # 5 blocks forked to two repeaters reach the merge 10 times; it stacks the last two blocks.
    wait_for(lambda: len(read_lines(sink)) >= 10, what="10 merged blocks at the sink")
    merged = read_lines(sink)
    assert len(merged) == 10
    assert all(p["type"] == 13 for p in merged)
    rows = [p["value"]["values"] for p in merged]
    assert len(rows[0]) == 2 and all(len(v) == 4 for v in rows[1:])
    newest = sorted(int(v[-2][0]) // 1000 for v in rows)
    assert newest == [0, 0, 1, 1, 2, 2, 3, 3, 4, 4]  # every source block arrived once through each repeater

    data = r.request("info")["data"]
    assert data["state"] == "running"
    assert data["droppedPackets"] == 0
    stats = {n["id"]: n for n in data["nodes"]}
    assert stats["merge"]["processed"] == 10 and stats["sink"]["processed"] == 10
    assert stats["fork"]["emitted"] == 5

    sig = r.request("signal", {"pipelineId": r.id, "signal": "RECORD_START", "args": {"fileName": "x"}})
    assert sig["success"] is True

    stopped = r.request("stop")
    assert stopped["success"] is True and stopped["data"]["state"] == "stopped"
    assert r.request("info")["data"]["state"] == "stopped"

    destroyed = r.request("destroy")
    assert destroyed["success"] is True
    assert destroyed["data"] == {"pipelineId": r.id, "state": "destroyed", "pid": r.proc.pid}
    assert r.proc.wait(timeout=10) == 0
    assert not os.path.exists(r.control_path)

    records = read_lines(pathlib.Path(r.handshake["logFile"]))
    signals = [x for x in records if x["message"] == "Signal received"]
    assert {x["nodeId"] for x in signals} == {"fork", "a", "b", "merge"}
    assert all(x["context"]["args"] == '{"fileName":"x"}' for x in signals)
    destructors = [x["nodeId"] for x in records if x["message"].endswith("destructor called")]
    assert sorted(destructors) == ["a", "b", "fork", "merge"]


def test_handshake_socket_and_adoption_probe(launch, wek_binary, short_dir):
    r = launch(routing_config(wek_binary, short_dir / "s.jsonl"))
    hs = r.handshake
    assert hs["status"] == "ready"
    assert hs["controlEndpoint"] == f"ipc://{r.control_path}"
    assert hs["pid"] == r.proc.pid
    assert hs["state"] == "created"
    assert hs["nodeCount"] == 6
    assert hs["logEndpoint"].startswith("ipc:///tmp/wek-pipeline-")
    assert os.path.exists(hs["logFile"])
    assert sorted(os.listdir(short_dir)) == sorted([r.config_file.name, r.handshake_file.name, f"{r.id}.log"])
    for path in (r.control_path, hs["logEndpoint"][len("ipc://"):], hs["logFile"]):
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600, path

    # A restarted executor probes with a fresh DEALER and the request id "reconnect-<id>".
    probe = r.ctx.socket(zmq.DEALER)
    probe.linger = 0
    probe.connect(hs["controlEndpoint"])
    probe.send(json.dumps({"feature": "pipeline", "operation": "info", "requestId": f"reconnect-{r.id}",
                           "payload": {}}).encode())
    assert probe.poll(TIMEOUT_MS)
    reply = json.loads(probe.recv())
    probe.close()
    assert reply["success"] is True
    data = reply["data"]
    assert (data["pid"], data["state"], data["nodeCount"]) == (r.proc.pid, "created", 6)
    assert (data["logEndpoint"], data["logFile"]) == (hs["logEndpoint"], hs["logFile"])


def test_replies_come_once_each_in_order_and_mirror_the_delimiter(launch, wek_binary, short_dir):
    r = launch(routing_config(wek_binary, short_dir / "s.jsonl"))
    ops = ["info", "start", "info", "signal", "stop", "info", "bogus"]
    for i, op in enumerate(ops):
        payload = {"pipelineId": r.id, "signal": "PING"} if op == "signal" else {}
        r.dealer.send(json.dumps({"feature": "pipeline", "operation": op, "requestId": str(i),
                                  "payload": payload}).encode())
    replies = []
    for _ in ops:
        assert r.dealer.poll(TIMEOUT_MS)
        replies.append(json.loads(r.dealer.recv_multipart()[-1]))
    assert [x["requestId"] for x in replies] == [str(i) for i in range(len(ops))]
    assert [x["data"]["state"] for x in replies if x["operation"] == "info"] == ["created", "running", "stopped"]
    assert replies[-1]["success"] is False and replies[-1]["message"] == "Unknown operation: bogus"
    assert not r.dealer.poll(200)  # nothing answered twice

    r.dealer.send_multipart([b"", b'{"feature":"pipeline","operation":"info","requestId":"d"}'])
    assert r.dealer.poll(TIMEOUT_MS)
    frames = r.dealer.recv_multipart()
    assert frames[0] == b"" and json.loads(frames[1])["requestId"] == "d"

    r.dealer.send(b"{not json")
    assert r.dealer.poll(TIMEOUT_MS)
    bad = json.loads(r.dealer.recv())
    assert (bad["success"], bad["message"], bad["data"]) == (False, "Invalid JSON request", None)


def test_log_records_reach_subscribers_and_the_file(launch, wek_binary, short_dir, wait_for):
    r = launch(routing_config(wek_binary, short_dir / "s.jsonl"))
    sub = r.ctx.socket(zmq.SUB)
    sub.linger = 0
    sub.setsockopt(zmq.SUBSCRIBE, b"")
    sub.connect(r.handshake["logEndpoint"])
    assert r.request("start")["success"]  # signals reach started nodes only

    def signal_seen():
        r.request("signal", {"pipelineId": r.id, "signal": "HELLO", "nodeId": "a"})
        while sub.poll(100):
            record = json.loads(sub.recv())
            if record["message"] == "Signal received" and record["nodeId"] == "a":
                return record
        return None
    record = wait_for(signal_seen, timeout=10, what="a published log record")
    sub.close()
    assert record["pipelineId"] == r.id
    assert record["plugin"] == "repeater"
    assert (record["level"], record["levelName"], record["source"]) == (1, "INFO", 0)
    assert record["context"] == {"signal": "HELLO", "args": "{}", "label": "A"}
    assert isinstance(record["timestamp"], int) and isinstance(record["wallTimeMs"], int)

    lines = read_lines(pathlib.Path(r.handshake["logFile"]))
    created = {x["nodeId"]: x for x in lines if x["message"].endswith("created") and x["source"] == 0}
    assert created["a"]["message"] == "Repeater node created"
    assert json.loads(created["a"]["context"]["config"]) == {"repeaterLabel": "A"}
    assert any(x["message"] == "Pipeline created" and x["source"] == 1 for x in lines)
    assert not any(x["levelName"] == "DEBUG" for x in lines)  # below the configured level


@pytest.mark.parametrize("case, expected", [
    ("cycle", "Cycle detected in pipeline graph"),
    ("missing_module", "Cannot load module '/nonexistent/libnothing.so' for node 'x'"),
    ("relative_module", "Cannot load module 'nonexistent/libnothing.so' (/"),
    ("bad_label", "Node 'r' could not be created"),
    ("not_json", "Config file is not valid JSON"),
    ("no_nodes", "Pipeline missing or invalid 'nodes' array"),
])
def test_bad_configuration_is_reported_through_the_handshake(launch, wek_binary, case, expected):
    rep = plugin(wek_binary, "repeater")
    configs = {
        "cycle": {"nodes": [{"id": "a", "module_path": rep}, {"id": "b", "module_path": rep}],
                  "pipes": [{"source": "a", "destination": "b"}, {"source": "b", "destination": "a"}]},
        "missing_module": {"nodes": [{"id": "x", "module_path": "/nonexistent/libnothing.so"}], "pipes": []},
        "relative_module": {"nodes": [{"id": "x", "module_path": "nonexistent/libnothing.so"}], "pipes": []},
        "bad_label": {"nodes": [{"id": "r", "module_path": rep, "config": {"repeaterLabel": 3}}], "pipes": []},
        "not_json": "{nodes: oops",
        "no_nodes": {"pipes": []},
    }
    r = launch(configs[case])
    assert r.handshake["status"] != "ready"
    assert expected in r.handshake["message"]
    assert r.proc.wait(timeout=10) != 0
    assert not os.path.exists(r.control_path)


def test_sigterm_shuts_every_node_down(launch, wek_binary, short_dir):
    r = launch(routing_config(wek_binary, short_dir / "s.jsonl"))
    assert r.request("start")["success"]
    r.proc.send_signal(signal.SIGTERM)
    assert r.proc.wait(timeout=10) == 0
    lines = read_lines(pathlib.Path(r.handshake["logFile"]))
    assert sorted(x["nodeId"] for x in lines if x["message"].endswith("destructor called")) == \
        ["a", "b", "fork", "merge"]
    assert not os.path.exists(r.control_path)


def test_second_runner_never_takes_over_a_live_pipeline(launch, wek_binary, short_dir):
    first = launch(routing_config(wek_binary, short_dir / "s.jsonl"))
    second = launch(routing_config(wek_binary, short_dir / "s2.jsonl"), pipeline_id=first.id)
    assert second.handshake["status"] != "ready"
    assert "already running" in second.handshake["message"]
    assert second.proc.wait(timeout=10) != 0
    assert first.request("info")["data"]["pid"] == first.proc.pid


def test_failing_node_is_reported_and_the_pipeline_keeps_running(launch, wek_binary, short_dir, wait_for):
    sink = short_dir / "s.jsonl"
    r = launch(routing_config(wek_binary, sink, count=3, sink_extra={"throwOnData": True}))
    r.request("start")
    wait_for(lambda: len(read_lines(sink)) >= 6, what="packets at the failing sink")
    wait_for(lambda: {n["id"]: n for n in r.request("info")["data"]["nodes"]}["sink"]["errors"] == 6,
             what="six counted node errors")
    failing = r.request("signal", {"pipelineId": r.id, "signal": "FAIL", "nodeId": "sink"})
    assert failing["success"] is False
    assert failing["message"] == "Signal 'FAIL' failed on node 'sink': signal failed on purpose"
    assert r.request("destroy")["success"] is True
    assert r.proc.wait(timeout=10) == 0
    lines = read_lines(pathlib.Path(r.handshake["logFile"]))
    errors = [x for x in lines if x["message"] == "Node call failed"]
    assert {x["nodeId"] for x in errors} == {"sink"}
    assert errors[0]["context"] == {"call": "onData", "error": "sink failed on purpose"}


def test_nodes_log_at_the_pipelines_level_not_at_one_inherited(launch, wek_binary, short_dir, wait_for, monkeypatch):
    # graph_host tells its nodes its own level; a level in its environment does not silence them.
    monkeypatch.setenv("WEK_NODE_LOG_LEVEL", "4")
    sink = short_dir / "sink.jsonl"
    config = routing_config(wek_binary, sink)
    config["logLevel"] = "debug"
    r = launch(config)
    assert r.request("start")["success"] is True
    wait_for(lambda: len(read_lines(sink)) >= 10, what="10 merged blocks at the sink")
    assert r.request("destroy")["success"] is True
    assert r.proc.wait(timeout=10) == 0
    records = read_lines(pathlib.Path(r.handshake["logFile"]))
    received = [x["nodeId"] for x in records if x["message"] == "Received data packet" and x["levelName"] == "DEBUG"]
    assert {node: received.count(node) for node in ("fork", "a", "b")} == {"fork": 5, "a": 5, "b": 5}

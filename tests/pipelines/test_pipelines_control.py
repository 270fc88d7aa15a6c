"""The control channel and the operations start, stop, signal, info and destroy, with a fake runner."""
import json
import os
import signal
import time

import pytest

from pipelines_peers import compact, process_reaped, unique_id

DASH = "\u2014"


def journal_of(path):
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines()]


def listed(client):
    return {p["pipelineId"]: p for p in client.request("list")["data"]["pipelines"]}


@pytest.fixture
def pipeline(start_daemon, fake_runner, short_dir):
    """pipeline(**fake) -> (daemon, id, journal path, create reply) of a created fake pipeline."""
    daemon_holder = []

    def create(daemon=None, **fake):
        if daemon is None:
            if not daemon_holder:
                daemon_holder.append(start_daemon())
            daemon = daemon_holder[0]
        pid_id = unique_id("ctl")
        journal = short_dir / f"{pid_id}.journal"
        fake = {"bindDir": str(short_dir), "journal": str(journal), **fake}
        reply = daemon.client.request("create", {"pipelineId": pid_id, "config": {"fake": fake}}, timeout=35)
        assert reply["success"] is True, reply
        return daemon, pid_id, journal, reply

    return create


def test_lifecycle_reaches_the_runner_and_updates_record_and_events(pipeline, wait_for):
    daemon, pid_id, journal, created = pipeline(info={"state": "custom-state", "extra": [1, 2]})
    client, events = daemon.client, daemon.events
    events.sync(client)
    pid = created["data"]["pid"]

    started = client.request("start", {"pipelineId": pid_id}, request_id="s-1")
    assert started["success"] is True and "message" not in started
    assert started["data"]["state"] == "running"
    assert listed(client)[pid_id]["state"] == "running"
    event = events.find(lambda e: e["message"].startswith("Pipeline started"))
    assert (event["message"], event["level"], event["data"]) == (f"Pipeline started: {pid_id}", "info",
                                                                 started["data"])

    signal_payload = {"pipelineId": pid_id, "signal": "RECORD_START", "nodeId": "n1", "args": {"k": [1]}}
    signalled = client.request("signal", signal_payload, request_id="")
    assert signalled["success"] is True and "requestId" not in signalled
    assert signalled["data"]["request"]["payload"] == signal_payload

    stopped = client.request("stop", {"pipelineId": pid_id})
    assert stopped["success"] is True and stopped["data"]["state"] == "stopped"
    assert listed(client)[pid_id]["state"] == "stopped"
    assert events.find(lambda e: e["message"].startswith("Pipeline stopped"))["message"] == \
        f"Pipeline stopped: {pid_id}"

    info = client.request("info", {"pipelineId": pid_id}, request_id="i-1")
    assert info["success"] is True and "message" not in info
    assert info["data"] == {"pipelineId": pid_id, "state": "custom-state", "pid": pid, "nodeCount": 2,
                            "logEndpoint": f"ipc:///tmp/fake-{pid_id}-logs.sock", "logFile": f"/fake/{pid_id}.log",
                            "extra": [1, 2]}
    assert listed(client)[pid_id]["state"] == "custom-state"

    config_file = daemon.pipelines_dir / f"{pid_id}-config.json"
    assert config_file.exists()
    destroyed = client.request("destroy", {"pipelineId": pid_id})
    # The id is free again as soon as "destroy" has answered (another socket folder, since the
    # first runner may still be closing its own).
    again = daemon.work_dir / "again"
    again.mkdir()
    recreated = client.request("create", {"pipelineId": pid_id, "config": {"fake": {"bindDir": str(again)}}},
                               timeout=35)
    assert recreated["success"] is True, recreated
    assert client.request("destroy", {"pipelineId": pid_id})["success"] is True
    assert destroyed == {"success": True, "feature": "pipeline", "operation": "destroy",
                         "requestId": destroyed["requestId"], "message": "Pipeline destroyed",
                         "data": {"pid": pid, "pipelineId": pid_id, "state": "destroyed"}}
    event = events.find(lambda e: e["message"].startswith("Pipeline destroyed"))
    assert (event["message"], event["data"]) == (f"Pipeline destroyed: {pid_id}", destroyed["data"])
    assert not config_file.exists()
    assert pid_id not in listed(client)
    assert client.request("info", {"pipelineId": pid_id})["message"] == f"Pipeline '{pid_id}' not found"
    # The runner ends after "destroy", and executor_daemon collects it: no zombie is left.
    wait_for(lambda: process_reaped(pid), timeout=10, what="runner reaped")

    sent = [entry["raw"] for entry in journal_of(journal)]
    assert [json.loads(s)["operation"] for s in sent] == ["start", "signal", "stop", "info", "destroy"]
    assert sent[0] == compact({"feature": "pipeline", "operation": "start", "payload": {}, "requestId": "s-1"})
    assert sent[1] == compact({"feature": "pipeline", "operation": "signal", "payload": signal_payload,
                               "requestId": ""})
    assert sent[3] == compact({"feature": "pipeline", "operation": "info", "payload": {}, "requestId": "i-1"})


@pytest.mark.parametrize("operation, answer, expected", [
    ("start", "fail", {"success": False, "message": "Pipeline start failed", "event": "Failed to start pipeline "}),
    ("stop", "fail", {"success": False, "message": "Pipeline stop failed", "event": "Failed to stop pipeline "}),
    ("stop", {"success": False, "message": "already stopping"},
     {"success": False, "message": "already stopping", "event": "Failed to stop pipeline "}),
    ("start", {"success": "yes"},
     {"success": False, "message": "[json.exception.type_error.302] type must be boolean, but is string",
      "event": "Failed to start pipeline "}),
    ("start", [1], {"success": False, "message": "[json.exception.type_error.306] cannot use value() with array",
                    "event": "Failed to start pipeline "}),
    ("start", "not_json", {"success": False, "message": "Pipeline '{id}' not responding (timeout)",
                           "event": "Failed to start pipeline ", "log": "[executor] sendToPipeline error: "}),
    ("signal", "fail", {"success": False, "message": "Signal delivery failed", "data": None}),
    ("signal", {"success": False, "message": "no such node"}, {"success": False, "message": "no such node",
                                                              "data": None}),
    ("info", "fail", {"success": True, "cached": True}),
    ("info", {"success": True, "data": {"state": 5}},
     {"success": False, "message": "Handler error: 'state' must be a string, but is number", "data": None}),
    ("start", "delimited", {"success": True, "state": "running"}),
    ("stop", {"success": True, "message": "bye", "data": [1]}, {"success": True, "message": "bye", "data": [1],
                                                                "state": "stopped"}),
    ("start", {"success": True}, {"success": True, "data": {}, "state": "running"}),
], ids=lambda v: v if isinstance(v, str) else None)
def test_runner_answers(pipeline, operation, answer, expected):
    daemon, pid_id, journal, created = pipeline(answers={operation: answer})
    client = daemon.client
    if "event" in expected:
        daemon.events.sync(client)
    payload = {"pipelineId": pid_id}
    if operation == "signal":
        payload["signal"] = "PLAY"
    reply = client.request(operation, payload)
    message = expected.get("message", "").replace("{id}", pid_id)

    assert reply["success"] is expected["success"], reply
    if message:
        assert reply["message"] == message
    else:
        assert "message" not in reply
    if "data" in expected:
        assert reply["data"] == expected["data"]
    if expected.get("cached"):
        assert reply["data"] == {k: created["data"][k] for k in
                                 ("pipelineId", "state", "nodeCount", "pid", "logEndpoint", "logFile")}
    if "event" in expected:
        assert reply["data"] == {"pipelineId": pid_id, "error": message, "state": expected.get("state", "created")}
        event = daemon.events.find(lambda e: e["level"] == "error")
        assert event["message"] == f"{expected['event']}{pid_id}: {message}"
    if "log" in expected:
        assert expected["log"] in daemon.stderr()
    assert listed(client)[pid_id]["state"] == expected.get("state", "created")


@pytest.mark.parametrize("answer", ["extra_frames", "stray"])
def test_leftover_frames_and_messages_never_answer_the_next_request(pipeline, answer):
    daemon, pid_id, journal, _ = pipeline(answers={"start": answer})
    client = daemon.client
    assert client.request("start", {"pipelineId": pid_id})["success"] is True
    # Round trips to this client give the stray message time to arrive before the next send.
    assert client.request("list")["success"] is True
    info = client.request("info", {"pipelineId": pid_id})
    assert info["success"] is True and info["data"]["pipelineId"] == pid_id
    stopped = client.request("stop", {"pipelineId": pid_id})
    assert stopped["success"] is True and stopped["data"]["state"] == "stopped"


def test_requests_that_never_reach_a_runner(pipeline):
    daemon, pid_id, journal, _ = pipeline()
    client = daemon.client
    for operation in ("start", "stop", "info", "destroy"):
        assert client.request(operation, {"pipelineId": "nobody"}) == {
            "success": False, "feature": "pipeline", "operation": operation, "requestId": f"r{client.counter}",
            "message": "Pipeline 'nobody' not found", "data": None}
        assert client.request(operation, {})["message"] == "Missing 'pipelineId' in payload"
        reply = client.request(operation, {"pipelineId": 7})
        assert reply["message"].startswith("Handler error: ") and reply["data"] is None
    for payload in ({"pipelineId": pid_id}, {"signal": "PLAY"}, {"pipelineId": pid_id, "signal": ""}):
        assert client.request("signal", payload)["message"] == "Missing 'pipelineId' or 'signal' in payload"
    assert client.request("signal", {"pipelineId": "nobody", "signal": "PLAY"})["message"] == \
        "Pipeline 'nobody' not found"
    assert client.request("signal", {"pipelineId": pid_id, "signal": 3})["message"].startswith("Handler error: ")
    assert client.request("info", None)["message"] == "Missing 'pipelineId' in payload"
    assert journal_of(journal) == []


def test_concurrent_requests_for_one_pipeline_take_turns(pipeline):
    daemon, pid_id, journal, _ = pipeline(answers={"start": "linger", "info": "linger"})
    client = daemon.client
    start = client.send("start", {"pipelineId": pid_id})
    info = client.send("info", {"pipelineId": pid_id})
    replies = client.collect(2, timeout=15)
    assert replies[start]["data"]["request"]["operation"] == "start"
    assert replies[info]["data"]["pipelineId"] == pid_id and "request" not in replies[info]["data"]
    entries = journal_of(journal)
    assert sorted(e["request"]["operation"] for e in entries) == ["info", "start"]
    assert not any(e["overlap"] for e in entries), "a second request reached the runner before the first was answered"


def test_silent_runners_time_out(start_daemon, fake_runner, short_dir, pipeline, wait_for):
    """All waits of executor_daemon at once: 10 s control replies, 30 s handshake."""
    daemon = start_daemon()
    client = daemon.client
    _, quiet_start, _, _ = pipeline(daemon, answers={"start": "silent"})
    _, quiet_info, _, quiet_created = pipeline(daemon, answers={"info": "silent"})
    _, quiet_destroy, _, destroy_created = pipeline(daemon, answers={"destroy": "silent"})
    _, late, late_journal, _ = pipeline(daemon, answers={"start": "late"})
    daemon.events.sync(client)
    never = unique_id("never")

    began = time.monotonic()
    requests = {
        client.send("create", {"pipelineId": never, "config": {"fake": {"mode": "silent"}}}): "create",
        client.send("start", {"pipelineId": quiet_start}): "start",
        client.send("info", {"pipelineId": quiet_info}): "info",
        client.send("destroy", {"pipelineId": quiet_destroy}): "destroy",
        client.send("start", {"pipelineId": late}): "late",
    }
    # The slow creation holds up nothing else.
    assert client.request("list")["success"] is True  # long before the silent creation gives up
    replies = {requests[rid]: reply for rid, reply in client.collect(5, timeout=45).items()}
    assert time.monotonic() - began >= 30

    timeout_text = f"Pipeline '{quiet_start}' not responding (timeout)"
    assert replies["start"]["message"] == timeout_text
    assert replies["start"]["data"] == {"pipelineId": quiet_start, "error": timeout_text, "state": "created"}
    assert listed(client)[quiet_start]["state"] == "created"

    assert replies["info"]["success"] is True
    assert replies["info"]["data"] == {k: quiet_created["data"][k] for k in
                                       ("pipelineId", "state", "nodeCount", "pid", "logEndpoint", "logFile")}

    assert replies["destroy"]["success"] is True
    assert replies["destroy"]["data"] == {"pid": destroy_created["data"]["pid"], "pipelineId": quiet_destroy,
                                          "state": "destroyed"}
    assert not (daemon.pipelines_dir / f"{quiet_destroy}-config.json").exists()
    assert client.request("info", {"pipelineId": quiet_destroy})["message"] == \
        f"Pipeline '{quiet_destroy}' not found"

    create_text = "graph_host did not respond within 30s " + DASH + " likely crashed during create"
    assert replies["create"]["message"] == create_text
    assert replies["create"]["data"] == {"pipelineId": never, "error": create_text}
    assert not (daemon.pipelines_dir / f"{never}-config.json").exists()
    assert never not in listed(client)

    # The runner answers the timed-out start only when the next request comes: that late
    # answer names its request, so it is not taken for the answer to "info".
    assert replies["late"]["message"] == f"Pipeline '{late}' not responding (timeout)"
    info = client.request("info", {"pipelineId": late})
    assert info["success"] is True and info["data"]["pipelineId"] == late and "request" not in info["data"]

    failed = daemon.events.find(lambda e: e["level"] == "error" and quiet_start in e["message"])
    assert failed["message"] == f"Failed to start pipeline {quiet_start}: {timeout_text}"


@pytest.mark.parametrize("said", ["ended", "unresponsive"])
def test_a_runner_that_names_a_state_of_the_daemon_is_still_seen_to_end(pipeline, said, wait_for):
    """A runner's own "ended" was taken for the daemon's: its real end was then never told."""
    daemon, pid_id, _, created = pipeline(info={"state": said})
    client, events = daemon.client, daemon.events
    events.sync(client)
    assert client.request("info", {"pipelineId": pid_id})["data"]["state"] == said
    assert listed(client)[pid_id]["state"] == said
    os.kill(created["data"]["pid"], signal.SIGKILL)
    event = events.find(lambda e: e["message"].startswith(f"Pipeline ended: {pid_id}"))
    assert event["data"] == {"pipelineId": pid_id, "state": "ended", "pid": created["data"]["pid"], "signal": 9}
    assert listed(client)[pid_id] == {"pipelineId": pid_id, "state": "ended", "nodeCount": 2,
                                      "pid": created["data"]["pid"], "signal": 9}

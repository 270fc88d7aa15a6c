"""End to end: executor_daemon driving the real graph_host with the routing node plug-ins."""
import json
import os
import signal

import pytest
import zmq

from pipelines_peers import BUSY_SIGNAL, end_processes, process_gone, process_reaped, unique_id


@pytest.fixture
def graph_host(wek_binary):
    return wek_binary("graph_host")


@pytest.fixture
def plugins(wek_binary):
    return {name: str(wek_binary(f"lib{name}.so")) for name in ("repeater", "streamfork", "streammerge")}


@pytest.fixture
def cleanup():
    """Ends graph_host processes and socket files a test leaves behind."""
    pids, ids = [], []
    yield pids, ids
    end_processes(pids)
    for pid_id in ids:
        for kind in ("control", "logs"):
            try:
                os.unlink(f"/tmp/wek-pipeline-{pid_id}-{kind}.sock")
            except FileNotFoundError:
                pass


def routing_config(plugins):
    return {
        "nodes": [
            {"id": "fork", "module_path": plugins["streamfork"], "config": {}},
            {"id": "left", "module_path": plugins["repeater"], "config": {"repeaterLabel": "left"}},
            {"id": "right", "module_path": plugins["repeater"]},
            {"id": "merge", "module_path": plugins["streammerge"], "config": {"maxBufferedBlocks": 8}},
        ],
        "pipes": [{"source": "fork", "destination": "left"}, {"source": "fork", "destination": "right"},
                  {"source": "left", "destination": "merge"}, {"source": "right", "destination": "merge"}],
    }


def listed(client):
    return {p["pipelineId"]: p for p in client.request("list")["data"]["pipelines"]}


def test_routing_pipeline_lifecycle(start_daemon, graph_host, plugins, cleanup, wait_for):
    pids, ids = cleanup
    daemon = start_daemon(runner=graph_host)
    client = daemon.client
    config = routing_config(plugins)
    assert client.request("validate", {"config": config})["data"] == {"valid": True}

    pid_id = unique_id("e2e")
    ids.append(pid_id)
    created = client.request("create", {"pipelineId": pid_id, "config": config}, timeout=35)
    assert created["success"] is True, created
    assert created["message"] == "Pipeline created"
    pid = created["data"]["pid"]
    pids.append(pid)
    assert created["data"] == {"pipelineId": pid_id, "state": "created", "nodeCount": 4, "pid": pid,
                               "logEndpoint": f"ipc:///tmp/wek-pipeline-{pid_id}-logs.sock",
                               "logFile": str(daemon.pipelines_dir / f"{pid_id}.log")}
    assert os.path.exists(f"/tmp/wek-pipeline-{pid_id}-control.sock")

    started = client.request("start", {"pipelineId": pid_id}, timeout=15)
    assert started["success"] is True, started
    assert started["data"]["state"] == "running"
    assert listed(client)[pid_id]["state"] == "running"

    signalled = client.request("signal", {"pipelineId": pid_id, "signal": "RECORD_START"}, timeout=15)
    assert signalled["success"] is True, signalled
    assert signalled["data"]["signal"] == "RECORD_START"

    info = client.request("info", {"pipelineId": pid_id}, timeout=15)
    assert info["success"] is True
    assert (info["data"]["state"], info["data"]["pid"], info["data"]["nodeCount"]) == ("running", pid, 4)

    stopped = client.request("stop", {"pipelineId": pid_id}, timeout=15)
    assert stopped["success"] is True and stopped["data"]["state"] == "stopped"
    assert listed(client)[pid_id]["state"] == "stopped"

    destroyed = client.request("destroy", {"pipelineId": pid_id}, timeout=15)
    assert destroyed["data"] == {"pid": pid, "pipelineId": pid_id, "state": "destroyed"}
    assert not (daemon.pipelines_dir / f"{pid_id}-config.json").exists()
    wait_for(lambda: process_reaped(pid), timeout=15, what="graph_host ended and reaped")
    assert pid_id not in listed(client)


def test_graph_host_failure_reaches_the_client(start_daemon, graph_host, plugins, cleanup, short_dir, wait_for):
    pids, ids = cleanup
    daemon = start_daemon(runner=graph_host)
    pid_id = unique_id("e2ebad")
    ids.append(pid_id)
    config = {"nodes": [{"id": "a", "module_path": str(short_dir / "libmissing.so")}], "pipes": []}
    reply = daemon.client.request("create", {"pipelineId": pid_id, "config": config}, timeout=35)
    assert reply["success"] is False
    assert reply["data"] == {"pipelineId": pid_id, "error": reply["message"]}
    assert "libmissing.so" in reply["message"]
    assert not (daemon.pipelines_dir / f"{pid_id}-config.json").exists()
    assert pid_id not in listed(daemon.client)
    # The runner's log stayed empty: it goes too.
    wait_for(lambda: not (daemon.pipelines_dir / f"{pid_id}.log").exists(), what="the empty log to go")


def test_pipeline_survives_a_killed_daemon_and_is_adopted(start_daemon, graph_host, plugins, cleanup, wait_for):
    pids, ids = cleanup
    first = start_daemon(runner=graph_host)
    pid_id = unique_id("e2eadopt")
    ids.append(pid_id)
    config = {"nodes": [{"id": "rep", "module_path": plugins["repeater"]}], "pipes": []}
    created = first.client.request("create", {"pipelineId": pid_id, "config": config}, timeout=35)
    assert created["success"] is True, created
    pid = created["data"]["pid"]
    pids.append(pid)
    assert first.client.request("start", {"pipelineId": pid_id}, timeout=15)["success"] is True

    first.kill(signal.SIGKILL)
    assert not process_gone(pid), "graph_host must outlive executor_daemon"

    second = start_daemon(runner=graph_host)
    adopted = wait_for(lambda: listed(second.client).get(pid_id), timeout=20, what="the adoption")
    assert adopted == {"pipelineId": pid_id, "state": "running", "nodeCount": 1, "pid": pid}
    assert f"Reconnected to pipeline '{pid_id}' (PID={pid}, state=running)" in second.stderr()

    info = second.client.request("info", {"pipelineId": pid_id}, timeout=15)
    assert info["data"]["logFile"] == created["data"]["logFile"]
    destroyed = second.client.request("destroy", {"pipelineId": pid_id}, timeout=15)
    assert destroyed["success"] is True
    wait_for(lambda: process_gone(pid), timeout=15, what="adopted graph_host ended")
    assert not os.path.exists(f"/tmp/wek-pipeline-{pid_id}-control.sock")




def test_a_runner_busy_in_a_node_call_across_a_daemon_kill_stays_adopted(start_daemon, graph_host, wek_binary,
                                                                         cleanup, short_dir, wait_for, zctx):
    pids, ids = cleanup
    first = start_daemon(runner=graph_host)
    script, entered, release = short_dir / "busy.py", short_dir / "entered", short_dir / "release"
    script.write_text(BUSY_SIGNAL)
    node = {"py_file_path": str(script), "py_config": {"entered": str(entered), "release": str(release)}}
    config = {"nodes": [{"id": "py", "module_path": str(wek_binary("libpythonhost.so")), "config": node}],
              "pipes": []}
    pid_id = unique_id("e2ebusy")
    ids.append(pid_id)
    created = first.client.request("create", {"pipelineId": pid_id, "config": config}, timeout=35)
    assert created["success"] is True, created
    pid = created["data"]["pid"]
    pids.append(pid)
    assert first.client.request("start", {"pipelineId": pid_id}, timeout=15)["success"] is True
    # Three signals straight to the runner: each holds its control socket for up to 8 s while
    # the node does not return, longer than the next daemon's 3 s probe.
    peer = zctx.socket(zmq.DEALER)
    peer.setsockopt(zmq.LINGER, 0)
    peer.connect(f"ipc:///tmp/wek-pipeline-{pid_id}-control.sock")
    for n in range(3):
        peer.send(json.dumps({"feature": "pipeline", "operation": "signal", "requestId": f"busy{n}",
                              "payload": {"signal": "GO"}}).encode())
    wait_for(entered.exists, what="the node inside its signal call")
    first.kill(signal.SIGKILL)

    second = start_daemon(runner=graph_host)
    adopted = wait_for(lambda: listed(second.client).get(pid_id), timeout=20, what="the adoption")
    assert adopted == {"pipelineId": pid_id, "state": "unresponsive", "nodeCount": 0, "pid": pid}
    assert os.path.exists(f"/tmp/wek-pipeline-{pid_id}-control.sock")
    again = second.client.request("create", {"pipelineId": pid_id, "config": config}, timeout=35)
    assert again["success"] is False and again["message"] == f"Pipeline '{pid_id}' already exists", again

    release.touch()
    wait_for(lambda: listed(second.client)[pid_id]["state"] != "unresponsive", timeout=20,
             what="the runner's answer")
    assert listed(second.client)[pid_id] == {"pipelineId": pid_id, "state": "running", "nodeCount": 1, "pid": pid}
    destroyed = second.client.request("destroy", {"pipelineId": pid_id}, timeout=15)
    assert destroyed["success"] is True
    wait_for(lambda: process_gone(pid), timeout=15, what="adopted graph_host ended")
    peer.close()


@pytest.fixture
def repeater_pipeline(start_daemon, graph_host, plugins, cleanup):
    """repeater_pipeline(name) -> (daemon, id, pid) of a created one-repeater pipeline."""
    pids, ids = cleanup

    def create(name):
        daemon = start_daemon(runner=graph_host)
        pid_id = unique_id(name)
        ids.append(pid_id)
        config = {"nodes": [{"id": "rep", "module_path": plugins["repeater"]}], "pipes": []}
        created = daemon.client.request("create", {"pipelineId": pid_id, "config": config}, timeout=35)
        assert created["success"] is True, created
        pids.append(created["data"]["pid"])
        return daemon, pid_id, created["data"]["pid"]
    return create


def test_a_killed_runner_is_reported_ended_logged_and_its_sockets_removed(repeater_pipeline):
    daemon, pid_id, pid = repeater_pipeline("e2edead")
    client = daemon.client
    daemon.events.sync(client)

    os.kill(pid, signal.SIGKILL)
    event = daemon.events.find(lambda e: e["message"].startswith(f"Pipeline ended: {pid_id}"))
    assert event["level"] == "error"
    assert event["data"] == {"pipelineId": pid_id, "state": "ended", "pid": pid, "signal": 9}
    assert listed(client)[pid_id] == {"pipelineId": pid_id, "state": "ended", "nodeCount": 1, "pid": pid,
                                      "signal": 9}
    info = client.request("info", {"pipelineId": pid_id})  # within 5 s: at once, not after the 10 s time-out
    assert (info["data"]["state"], info["data"]["signal"]) == ("ended", 9)
    started = client.request("start", {"pipelineId": pid_id})
    assert started["message"] == f"Pipeline '{pid_id}' has ended (signal 9)"
    assert f"Pipeline '{pid_id}' ended" in daemon.stderr()
    for kind in ("control", "logs"):
        assert not os.path.exists(f"/tmp/wek-pipeline-{pid_id}-{kind}.sock")
    assert client.request("destroy", {"pipelineId": pid_id})["success"] is True
    assert pid_id not in listed(client)


def test_destroy_ends_a_runner_that_does_not_answer(repeater_pipeline, plugins):
    daemon, pid_id, pid = repeater_pipeline("e2estop")
    client = daemon.client
    os.kill(pid, signal.SIGSTOP)
    destroyed = client.request("destroy", {"pipelineId": pid_id}, timeout=40)
    assert destroyed["success"] is True, destroyed
    assert process_gone(pid)  # gone when the answer comes, not left stopped
    assert pid_id not in listed(client)
    assert f"graph_host (PID={pid}) did not end, sending SIGTERM" in daemon.stderr()
    # Its id is free again: the control socket is no longer held.
    config = {"nodes": [{"id": "rep", "module_path": plugins["repeater"]}], "pipes": []}
    again = client.request("create", {"pipelineId": pid_id, "config": config}, timeout=35)
    assert again["success"] is True, again
    assert client.request("destroy", {"pipelineId": pid_id}, timeout=40)["success"] is True
    assert process_gone(again["data"]["pid"])


def test_failed_start_is_an_error_naming_the_node_and_nothing_runs(start_daemon, graph_host, wek_binary, plugins,
                                                                   cleanup, short_dir):
    pids, ids = cleanup
    daemon = start_daemon(runner=graph_host)
    client = daemon.client
    pid_id = unique_id("e2estart")
    ids.append(pid_id)
    sink = str(wek_binary("libnodes_test_sink.so"))
    config = {"nodes": [{"id": "rep", "module_path": plugins["repeater"]},
                        {"id": "bad", "module_path": sink, "config": {"throwOnStart": True}}],
              "pipes": [{"source": "rep", "destination": "bad"}]}
    created = client.request("create", {"pipelineId": pid_id, "config": config}, timeout=35)
    assert created["success"] is True, created
    pids.append(created["data"]["pid"])

    started = client.request("start", {"pipelineId": pid_id}, timeout=15)
    assert started["success"] is False
    assert started["message"] == "Node 'bad' failed to start: start failed on purpose"
    assert listed(client)[pid_id]["state"] == "created"
    info = client.request("info", {"pipelineId": pid_id}, timeout=15)["data"]
    assert info["state"] == "created"


def test_concurrent_destroys_of_one_pipeline_succeed_once(repeater_pipeline, wait_for):
    daemon, pid_id, pid = repeater_pipeline("e2edup")
    client = daemon.client

    for i in range(20):
        client.send("destroy", {"pipelineId": pid_id}, request_id=f"d{i}")
    replies = client.collect(20, timeout=30)
    succeeded = [r for r in replies.values() if r["success"]]
    assert len(succeeded) == 1
    assert {r["message"] for r in replies.values() if not r["success"]} == {f"Pipeline '{pid_id}' not found"}
    wait_for(lambda: process_gone(pid), timeout=15, what="graph_host ended")
    # A clean end leaves no socket file behind.
    for kind in ("control", "logs"):
        assert not os.path.exists(f"/tmp/wek-pipeline-{pid_id}-{kind}.sock")


def test_a_second_daemon_on_the_same_pipelines_folder_exits(start_daemon, fake_runner, wek_binary, short_dir, zctx):
    from pipelines_peers import Daemon
    first = start_daemon()
    second = Daemon(wek_binary("executor_daemon"), fake_runner, short_dir, "second", zctx)
    assert second.proc.wait(timeout=20) == 1
    second.kill()
    assert "Another executor_daemon is already running for the pipelines folder" in second.stderr()
    assert first.client.request("list")["success"] is True

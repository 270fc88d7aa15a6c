"""Pipeline creation through executor_daemon with a fake runner: files, handshake, failures."""
import os
import shutil
import stat

import pytest

from pipelines_peers import compact, process_reaped, unique_id

DASH = "\u2014"


def listed(client):
    reply = client.request("list")
    return {p["pipelineId"]: p for p in reply["data"]["pipelines"]}


def fake_config(short_dir, **fake):
    fake.setdefault("bindDir", str(short_dir))
    return {"nodes": [], "pipes": [], "fake": fake}


def test_create_writes_private_config_waits_for_handshake_and_registers(start_daemon, fake_runner, short_dir,
                                                                        wait_for):
    daemon = start_daemon()
    daemon.events.sync(daemon.client)
    pid_id = unique_id("created")
    config = fake_config(short_dir, info={"z": 1})
    config["unicode"] = "\u00e9\u6f22"

    # A handshake left over from an earlier run of this id must not be taken for the answer.
    folder = daemon.pipelines_dir
    folder.mkdir(parents=True, exist_ok=True)
    (folder / f"{pid_id}-handshake.json").write_text('{"status":"error","message":"stale"}')

    reply = daemon.client.request("create", {"pipelineId": pid_id, "config": config}, timeout=35)
    assert reply["success"] is True, reply
    assert reply["message"] == "Pipeline created"
    pid = reply["data"]["pid"]
    assert reply["data"] == {"pipelineId": pid_id, "state": "created", "nodeCount": 2, "pid": pid,
                             "logEndpoint": f"ipc:///tmp/fake-{pid_id}-logs.sock",
                             "logFile": f"/fake/{pid_id}.log"}
    assert not process_reaped(pid)

    config_file = folder / f"{pid_id}-config.json"
    assert config_file.read_bytes() == compact(config).encode()
    assert stat.S_IMODE(config_file.stat().st_mode) == 0o600
    assert not (folder / f"{pid_id}-handshake.json").exists()
    for d in (folder, folder.parent):
        assert stat.S_IMODE(d.stat().st_mode) == 0o700

    event = daemon.events.find(lambda e: e["message"].startswith("Pipeline created"))
    assert event["message"] == f"Pipeline created: {pid_id} (PID={pid})"
    assert (event["level"], event["source"], event["service"]) == ("info", "executor", "executor")
    assert event["data"] == reply["data"]

    assert listed(daemon.client)[pid_id] == {"pipelineId": pid_id, "state": "created", "nodeCount": 2, "pid": pid}
    again = daemon.client.request("create", {"pipelineId": pid_id, "config": config})
    assert (again["success"], again["message"], again["data"]) == (False, f"Pipeline '{pid_id}' already exists",
                                                                   None)
    assert config_file.read_bytes() == compact(config).encode()


@pytest.mark.parametrize("fake, expected", [
    # Only "status" and "controlEndpoint": every other member takes its default.
    ({"handshake": {"pid": None, "logEndpoint": None, "logFile": None, "state": None, "nodeCount": None}},
     {"state": "created", "nodeCount": 0, "pid": 0, "logEndpoint": "", "logFile": ""}),
    ({"handshake": {"pid": 424242, "state": "warming", "nodeCount": -5}},
     {"state": "warming", "nodeCount": 0, "pid": 424242}),
    ({"exitAfterHandshake": True}, {"state": "created"}),
    ({"mode": "halves"}, {"state": "created", "nodeCount": 2}),
], ids=["minimal", "reported-pid", "exits-after-handshake", "written-in-halves"])
def test_handshake_is_read_with_defaults(start_daemon, fake_runner, short_dir, fake, expected):
    daemon = start_daemon()
    pid_id = unique_id("hs")
    reply = daemon.client.request("create", {"pipelineId": pid_id, "config": fake_config(short_dir, **fake)},
                                  timeout=35)
    assert reply["success"] is True, reply
    for key, value in expected.items():
        assert reply["data"][key] == value, key
    assert listed(daemon.client)[pid_id]["pid"] == reply["data"]["pid"]
    assert not (daemon.pipelines_dir / f"{pid_id}-handshake.json").exists()


PREMATURE = "graph_host exited prematurely with code {} before sending handshake " + DASH + \
            " check logs for the underlying cause"


@pytest.mark.parametrize("fake, message, config_kept", [
    ({"mode": "exit", "exitCode": 3}, PREMATURE.format(3), False),
    ({"mode": "exit", "killSignal": 9}, PREMATURE.format(128 + 9), False),
    ({"mode": "not_ready", "message": "node 'x' failed to load"}, "node 'x' failed to load", False),
    ({"mode": "not_ready"}, "Unknown error from graph_host", False),
    ({"handshake": {"controlEndpoint": None}}, "[json.exception.type_error.302] type must be string, but is null",
     True),
    ({"handshake": {"controlEndpoint": "tcp://127.0.0.1:9"}},
     "Control endpoint must be an ipc:// address: tcp://127.0.0.1:9", True),
    ({"handshake": {"pid": "12"}}, "[json.exception.type_error.302] type must be number, but is string", True),
    ({"rawHandshake": "[1,2]"}, "[json.exception.type_error.306] cannot use value() with array", True),
    ({"mode": "silent"}, "graph_host did not respond within 30s " + DASH + " likely crashed during create", False),
    # What a runner leaves in the handshake's place before it ends is never taken for an answer,
    # and looking at it never blocks.
    ({"rawHandshake": '{"status":"ready","controlEndpoint":"ipc:///tmp/x', "exitAfterHandshake": True},
     PREMATURE.format(0), False),
    ({"rawHandshake": "\u0000garbage", "exitAfterHandshake": True}, PREMATURE.format(0), False),
    ({"handshakePadding": 2 << 20, "exitAfterHandshake": True}, PREMATURE.format(0), False),
    ({"mode": "fifo", "exitCode": 4}, PREMATURE.format(4), False),
    ({"mode": "symlink", "exitCode": 5}, PREMATURE.format(5), False),
], ids=["exit-3", "killed", "not-ready", "not-ready-no-message", "no-endpoint", "tcp-endpoint", "pid-type",
        "not-an-object", "no-handshake-in-30s", "partial-then-exit", "garbage-then-exit", "huge-then-exit",
        "fifo-then-exit", "symlink-then-exit"])
def test_creation_failures(start_daemon, fake_runner, short_dir, wait_for, fake, message, config_kept):
    daemon = start_daemon()
    daemon.events.sync(daemon.client)
    pid_id = unique_id("bad")
    reply = daemon.client.request("create", {"pipelineId": pid_id, "config": fake_config(short_dir, **fake)},
                                  timeout=45)
    assert reply == {"success": False, "feature": "pipeline", "operation": "create", "requestId": reply["requestId"],
                     "message": message, "data": {"pipelineId": pid_id, "error": message}}
    event = daemon.events.find(lambda e: e["level"] == "error" and pid_id in e["message"])
    assert event["message"] == f"Failed to create pipeline {pid_id}: {message}"
    assert event["data"] == {"pipelineId": pid_id, "error": message}

    assert pid_id not in listed(daemon.client)
    names = {p.name for p in daemon.pipelines_dir.iterdir()}
    assert f"{pid_id}-handshake.json" not in names
    assert (f"{pid_id}-config.json" in names) == config_kept
    # A failed create leaves no runner: also not one that wrote a handshake and runs on.
    runners = [int(pid) for pid in (short_dir / "runner.pids").read_text().split()]
    assert [pid for pid in runners if not process_reaped(pid)] == []


@pytest.mark.parametrize("fake", [{"mode": "exit", "exitCode": 3}, {"mode": "not_ready", "message": "no node"}],
                         ids=["exit-3", "not-ready"])
def test_a_failed_create_removes_an_empty_pipeline_log_and_names_one_with_lines(start_daemon, fake_runner, short_dir,
                                                                                wait_for, fake):
    daemon = start_daemon()
    empty_id, written_id = unique_id("emptylog"), unique_id("fulllog")
    reply = daemon.client.request("create", {"pipelineId": empty_id,
                                             "config": fake_config(short_dir, logText="", **fake)}, timeout=35)
    assert reply["success"] is False and reply["data"] == {"pipelineId": empty_id, "error": reply["message"]}
    wait_for(lambda: not (daemon.pipelines_dir / f"{empty_id}.log").exists(), what="the empty log to go")

    reply = daemon.client.request("create", {"pipelineId": written_id,
                                             "config": fake_config(short_dir, logText="why it failed\n", **fake)},
                                  timeout=35)
    log = daemon.pipelines_dir / f"{written_id}.log"
    assert reply["success"] is False
    assert reply["data"] == {"pipelineId": written_id, "error": reply["message"], "logFile": str(log)}
    assert log.read_text() == "why it failed\n"


def test_request_checks_come_before_any_file(start_daemon, fake_runner, short_dir):
    daemon = start_daemon()
    client = daemon.client
    for payload, message in [
        ({}, "Missing 'pipelineId' in payload"),
        ({"pipelineId": "", "config": {"a": 1}}, "Missing 'pipelineId' in payload"),
        ({"pipelineId": "x"}, "Missing 'config' in payload"),
        ({"pipelineId": "x", "config": None}, "Missing 'config' in payload"),
        ({"pipelineId": "x", "config": {}}, "Missing 'config' in payload"),
        ({"pipelineId": "x", "config": []}, "Missing 'config' in payload"),
    ]:
        reply = client.request("create", payload)
        assert (reply["success"], reply["message"], reply["data"]) == (False, message, None), payload
    for bad_id in ["../escape", "a/b", ".", "..", "with space", "x" * 65, "\u00e9t\u00e9", "semi;colon"]:
        reply = client.request("create", {"pipelineId": bad_id, "config": {"a": 1}})
        assert reply["success"] is False and reply["data"] is None
        assert reply["message"].startswith("Invalid 'pipelineId'"), reply
    reply = client.request("create", {"pipelineId": 5, "config": {"a": 1}})
    assert reply["message"] == "Handler error: 'pipelineId' must be a string, but is number"
    # The folder exists from start-up (it holds the daemon's lock), but nothing was written.
    assert [p.name for p in (short_dir / "wek" / "pipelines").iterdir()] == ["executor.lock"]


@pytest.mark.parametrize("config", ["just text", 42, True, [0]])
def test_non_object_configurations_are_written_unchecked(start_daemon, fake_runner, short_dir, socket_files,
                                                         config):
    daemon = start_daemon()
    pid_id = unique_id("any")
    socket_files.append(f"/tmp/wek-pipeline-{pid_id}-control.sock")
    # The fake runner, finding no "fake" settings, binds its socket in /tmp under the adoption name.
    reply = daemon.client.request("create", {"pipelineId": pid_id, "config": config}, timeout=35)
    try:
        assert reply["success"] is True, reply
        assert (daemon.pipelines_dir / f"{pid_id}-config.json").read_bytes() == compact(config).encode()
    finally:
        daemon.client.request("destroy", {"pipelineId": pid_id}, timeout=15)


def test_spawn_error_is_reported_with_errno(start_daemon, short_dir):
    daemon = start_daemon(runner=short_dir / "no-such-graph_host")
    pid_id = unique_id("nospawn")
    reply = daemon.client.request("create", {"pipelineId": pid_id, "config": {"a": 1}})
    assert reply["message"] == "Failed to spawn graph_host (errno=2)"
    assert reply["data"] == {"pipelineId": pid_id, "error": "Failed to spawn graph_host (errno=2)"}
    assert not (daemon.pipelines_dir / f"{pid_id}-config.json").exists()


def test_overlapping_creates_of_one_id_and_list_meanwhile(start_daemon, fake_runner, short_dir, wait_for):
    daemon = start_daemon()
    client = daemon.client
    pid_id = unique_id("overlap")
    release = short_dir / "release"
    first = client.send("create", {"pipelineId": pid_id, "config": fake_config(short_dir, waitFor=str(release))})
    pids = short_dir / "runner.pids"
    wait_for(lambda: pids.exists() and pids.read_text().strip(), timeout=10, what="first runner started")

    second = client.send("create", {"pipelineId": pid_id, "config": fake_config(short_dir)})
    listing = client.send("list")
    replies = client.collect(2, timeout=5)
    assert replies[second]["message"] == f"Pipeline '{pid_id}' already exists"
    assert pid_id not in [p["pipelineId"] for p in replies[listing]["data"]["pipelines"]]
    assert len(pids.read_text().split()) == 1, "the second create must start no runner"

    release.write_text("go")
    assert client.recv(timeout=35)["requestId"] == first
    assert pid_id in listed(client)


def test_folder_must_be_a_private_directory_of_ours(start_daemon, fake_runner, short_dir):
    daemon = start_daemon()
    elsewhere = short_dir / "elsewhere"
    elsewhere.mkdir()
    shutil.rmtree(short_dir / "wek")  # made at start-up for the daemon's lock
    (short_dir / "wek").symlink_to(elsewhere)
    reply = daemon.client.request("create", {"pipelineId": unique_id("link"), "config": {"a": 1}})
    assert reply["success"] is False
    assert "is not a directory owned by this user" in reply["message"]
    assert list(elsewhere.iterdir()) == []

    (short_dir / "wek").unlink()
    folder = short_dir / "wek" / "pipelines"
    folder.mkdir(parents=True)
    os.chmod(short_dir / "wek", 0o777)
    pid_id = unique_id("cfglink")
    target = short_dir / "victim.txt"
    target.write_text("untouched")
    (folder / f"{pid_id}-config.json").symlink_to(target)
    reply = daemon.client.request("create", {"pipelineId": pid_id, "config": {"a": 1}})
    assert reply["message"] == f"Cannot write config file: {folder / (pid_id + '-config.json')}"
    assert target.read_text() == "untouched"
    assert stat.S_IMODE((short_dir / "wek").stat().st_mode) == 0o700

    if os.geteuid() == 0:
        os.chown(folder, 65534, 65534)
        reply = daemon.client.request("create", {"pipelineId": unique_id("owner"), "config": {"a": 1}})
        assert "is not a directory owned by this user" in reply["message"]

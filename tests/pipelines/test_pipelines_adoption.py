"""Adoption at start-up of pipelines whose control sockets are found in /tmp (fake runners)."""
import json
import os
import socket
import subprocess
import sys

import pytest

from pipelines_peers import FAKE_RUNNER, Daemon, compact, unique_id


@pytest.fixture
def runners(short_dir, socket_files, wait_for):
    """runners(fake) -> (id, journal) of a fake runner serving /tmp/wek-pipeline-<id>-control.sock."""
    started = []

    def start(**fake):
        pid_id = unique_id("adopt")
        journal = short_dir / f"{pid_id}.journal"
        # Where the daemon of this TMPDIR keeps its pipelines: the runner is one of its own.
        folder = short_dir / "wek" / "pipelines"
        folder.mkdir(mode=0o700, parents=True, exist_ok=True)
        config = folder / f"{pid_id}-config.json"
        handshake = folder / f"{pid_id}-handshake.json"
        config.write_text(json.dumps({"fake": {"journal": str(journal), **fake}}))
        socket_files.append(f"/tmp/wek-pipeline-{pid_id}-control.sock")
        proc = subprocess.Popen([sys.executable, str(FAKE_RUNNER), "--pipeline-id", pid_id, "--config-file",
                                 str(config), "--handshake-file", str(handshake)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, start_new_session=True)
        started.append(proc)
        wait_for(lambda: handshake.exists() or proc.poll() is not None, timeout=20, what="fake runner ready")
        assert proc.poll() is None
        return pid_id, journal, proc

    yield start
    for proc in started:
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=10)


def stale_socket(path):
    """A Unix socket file that nobody listens on any more."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.close()


def test_restart_adopts_answering_pipelines_and_clears_stale_sockets(start_daemon, fake_runner, runners,
                                                                      socket_files, wait_for):
    running_id, running_journal, running = runners(info={"pid": 4242, "state": "running", "nodeCount": 3})
    stateless_id, _, _ = runners(info={"state": None, "nodeCount": -3})
    refusing_id, _, _ = runners(answers={"info": "fail"})
    silent_id, _, silent = runners(answers={"info": "silent"})

    stale_id = unique_id("stale")
    stale = f"/tmp/wek-pipeline-{stale_id}-control.sock"
    plain = f"/tmp/wek-pipeline-{unique_id('plain')}-control.sock"
    no_id = "/tmp/wek-pipeline-control.sock"
    not_utf8 = b"/tmp/wek-pipeline-\xff" + unique_id("x").encode() + b"-control.sock"
    socket_files.extend([stale, plain, no_id, not_utf8])
    stale_socket(stale)
    with open(plain, "w") as f:
        f.write("not a socket")
    if not os.path.exists(no_id):
        stale_socket(no_id)
    stale_socket(not_utf8)

    daemon = start_daemon()
    # The runners are asked while the daemon already answers: wait for every verdict.
    wait_for(lambda: all(line in daemon.stderr() for line in (
        f"Reconnected to pipeline '{running_id}'", f"Reconnected to pipeline '{stateless_id}'",
        f"Pipeline '{refusing_id}' responded with error", f"Pipeline '{silent_id}' not responding yet",
        f"Pipeline '{stale_id}' not responding, removing stale socket")), timeout=20, what="every runner asked")
    pipelines = {p["pipelineId"]: p for p in daemon.client.request("list")["data"]["pipelines"]}

    assert pipelines[running_id] == {"pipelineId": running_id, "state": "running", "nodeCount": 3, "pid": 4242}
    assert pipelines[stateless_id]["state"] == "unknown" and pipelines[stateless_id]["nodeCount"] == 0
    assert refusing_id not in pipelines
    # A runner that listens but does not answer is busy, not dead: adopted, its socket kept.
    assert pipelines[silent_id] == {"pipelineId": silent_id, "state": "unresponsive", "nodeCount": 0,
                                    "pid": silent.pid}
    log = daemon.stderr()
    assert f"Pipeline '{refusing_id}' responded with error, skipping" in log
    assert f"Pipeline '{silent_id}' not responding yet, but its control socket is in use (PID={silent.pid})" in log
    assert f"Pipeline '{stale_id}' not responding, removing stale socket" in log
    assert f"Reconnected to pipeline '{running_id}' (PID=4242, state=running)" in log
    assert f"Found existing pipeline control socket: ipc:///tmp/wek-pipeline-{running_id}-control.sock" in log

    assert os.path.exists(f"/tmp/wek-pipeline-{refusing_id}-control.sock")
    assert os.path.exists(f"/tmp/wek-pipeline-{silent_id}-control.sock")
    assert not os.path.exists(stale)
    # Only our own sockets with a usable id are probed, and nothing else is ever deleted.
    assert os.path.exists(plain) and os.path.exists(no_id) and os.path.exists(not_utf8)

    first = json.loads(running_journal.read_text().splitlines()[0])["raw"]
    assert first == compact({"feature": "pipeline", "operation": "info", "payload": {},
                             "requestId": f"reconnect-{running_id}"})

    # An adopted pipeline is steered like a created one.
    started = daemon.client.request("start", {"pipelineId": running_id})
    assert started["success"] is True
    destroyed = daemon.client.request("destroy", {"pipelineId": running_id})
    assert destroyed["data"] == {"pid": 4242, "pipelineId": running_id, "state": "destroyed"}
    running.wait(timeout=10)


def test_a_runner_busy_across_a_daemon_kill_stays_registered_and_is_asked_again(start_daemon, fake_runner, short_dir,
                                                                               socket_files, wait_for):
    first = start_daemon()
    busy_id = unique_id("busy")
    release, journal = short_dir / "release", short_dir / "busy.journal"
    control = f"/tmp/wek-pipeline-{busy_id}-control.sock"
    socket_files.append(control)
    fake = {"answers": {"signal": "busy"}, "busyUntil": str(release), "journal": str(journal)}
    created = first.client.request("create", {"pipelineId": busy_id, "config": {"fake": fake}}, timeout=30)
    assert created["success"] is True, created
    runner_pid = created["data"]["pid"]
    # The runner is inside a long node call when the daemon dies.
    first.client.send("signal", {"pipelineId": busy_id, "signal": "GO"})
    wait_for(lambda: journal.exists() and '"signal"' in journal.read_text(), what="the runner busy with the signal")
    first.kill()

    second = start_daemon()
    listed = wait_for(lambda: second.client.request("list")["data"]["pipelines"], timeout=20, what="the adoption")
    assert listed == [{"pipelineId": busy_id, "state": "unresponsive", "nodeCount": 0, "pid": runner_pid}]
    assert os.path.exists(control)
    again = second.client.request("create", {"pipelineId": busy_id, "config": {"fake": {}}}, timeout=30)
    assert again["success"] is False and again["message"] == f"Pipeline '{busy_id}' already exists", again

    release.touch()  # the node call returns; the runner answers the daemon's probe
    answered = wait_for(lambda: [p for p in second.client.request("list")["data"]["pipelines"]
                                 if p["state"] != "unresponsive"], timeout=20, what="the runner's answer")
    assert answered == [{"pipelineId": busy_id, "state": "created", "nodeCount": 2, "pid": runner_pid}]
    assert f"Reconnected to pipeline '{busy_id}' (PID={runner_pid}, state=created)" in second.stderr()
    destroyed = second.client.request("destroy", {"pipelineId": busy_id}, timeout=15)
    assert destroyed["success"] is True, destroyed


def busy_pipelines(daemon, short_dir, wait_for, socket_files, count):
    """count pipelines of daemon whose runners are inside a long node call: (ids, pids, release)."""
    release = short_dir / "release"
    ids, pids = [], []
    for n in range(count):
        busy_id = unique_id(f"busy{n}")
        journal = short_dir / f"{busy_id}.journal"
        socket_files.append(f"/tmp/wek-pipeline-{busy_id}-control.sock")
        fake = {"answers": {"signal": "busy"}, "busyUntil": str(release), "journal": str(journal)}
        created = daemon.client.request("create", {"pipelineId": busy_id, "config": {"fake": fake}}, timeout=30)
        assert created["success"] is True, created
        daemon.client.send("signal", {"pipelineId": busy_id, "signal": "GO"})
        wait_for(lambda: journal.exists() and '"signal"' in journal.read_text(), what="the runner busy")
        ids.append(busy_id)
        pids.append(created["data"]["pid"])
    return ids, pids, release


def test_a_restarted_daemon_answers_while_it_asks_busy_runners(start_daemon, fake_runner, short_dir, socket_files,
                                                               wait_for):
    first = start_daemon()
    ids, pids, release = busy_pipelines(first, short_dir, wait_for, socket_files, 3)
    first.kill()
    second = start_daemon()  # answered its "ping" ...
    # ... before it was done asking the three runners, which all stay busy for 3 s and more.
    assert second.stderr().count("adopted as unresponsive") < 3, second.stderr()
    unresponsive = wait_for(lambda: (lambda p: p if len(p) == 3 else None)(
        second.client.request("list", {"status": "unresponsive"})["data"]["pipelines"]), timeout=20,
        what="three unresponsive pipelines")
    assert sorted(p["pid"] for p in unresponsive) == sorted(pids)
    release.touch()
    for busy_id in ids:
        assert second.client.request("destroy", {"pipelineId": busy_id}, timeout=30)["success"] is True


def test_a_daemon_of_another_pipelines_folder_never_adopts_a_busy_runner(start_daemon, fake_runner, wek_binary,
                                                                         short_dir, socket_files, wait_for, zctx):
    first = start_daemon()
    [busy_id], [pid], release = busy_pipelines(first, short_dir, wait_for, socket_files, 1)
    other_dir = short_dir / "other"
    other_dir.mkdir()
    other = Daemon(wek_binary("executor_daemon"), fake_runner, other_dir, "other", zctx)
    try:
        other.wait_ready()
        wait_for(lambda: "belongs to another pipelines folder" in other.stderr(), timeout=20,
                 what="the other daemon's verdict")
        assert other.client.request("list")["data"]["pipelines"] == []
        assert other.client.request("destroy", {"pipelineId": busy_id})["message"] == f"Pipeline '{busy_id}' not found"
    finally:
        other.stop()
    assert os.path.exists(f"/tmp/wek-pipeline-{busy_id}-control.sock")
    release.touch()
    assert first.client.request("destroy", {"pipelineId": busy_id}, timeout=30)["success"] is True


def test_destroy_never_signals_a_process_an_adopted_runner_only_named(start_daemon, fake_runner, runners,
                                                                      wait_for):
    bystander = subprocess.Popen(["sleep", "120"])
    try:
        pid_id, _, runner = runners(info={"pid": bystander.pid}, answers={"destroy": "silent"})
        daemon = start_daemon()
        wait_for(lambda: f"Reconnected to pipeline '{pid_id}'" in daemon.stderr(), timeout=20, what="the adoption")
        destroyed = daemon.client.request("destroy", {"pipelineId": pid_id}, timeout=30)
        assert destroyed["success"] is True, destroyed
        assert f"PID {bystander.pid} does not hold its control socket, not signalled" in daemon.stderr()
        assert bystander.poll() is None
        assert runner.poll() is None  # not the pid it gave either: nothing was signalled
    finally:
        bystander.kill()
        bystander.wait()


@pytest.mark.parametrize("when", [
    "probed",   # its runner fails while the restarted daemon asks it
    "ended",    # it failed before: a failed handshake and a socket nobody listens on
    "unbound",  # it failed before binding its socket: a recent configuration and a failed handshake
])
def test_a_create_that_failed_across_a_daemon_restart_is_told_and_leaves_nothing(start_daemon, fake_runner, short_dir,
                                                                                  socket_files, wait_for, when):
    pid_id = unique_id("failmade")
    folder = short_dir / "wek" / "pipelines"
    folder.mkdir(mode=0o700, parents=True, exist_ok=True)
    config = folder / f"{pid_id}-config.json"
    handshake = folder / f"{pid_id}-handshake.json"
    control = f"/tmp/wek-pipeline-{pid_id}-control.sock"
    socket_files.append(control)
    message = "Cannot load module '/x/libgone.so' for node 'a': not found"
    proc = None
    if when == "probed":
        config.write_text(json.dumps({"fake": {"noHandshake": True, "message": message,
                                               "answers": {"info": "create_failed"}}}))
        proc = subprocess.Popen([sys.executable, str(FAKE_RUNNER), "--pipeline-id", pid_id, "--config-file",
                                 str(config), "--handshake-file", str(handshake)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, start_new_session=True)
        wait_for(lambda: os.path.exists(control), timeout=20, what="the runner's control socket")
    else:
        config.write_text(json.dumps({"nodes": [], "pipes": []}))
        handshake.write_text(json.dumps({"status": "error", "message": message}))
        if when == "ended":
            stale_socket(control)

    daemon = start_daemon()
    told = f"[executor] Pipeline '{pid_id}' was being created when this daemon started; its create failed: {message}"
    wait_for(lambda: told in daemon.stderr(), timeout=20, what="the failed create told")
    assert not config.exists() and not handshake.exists() and not os.path.exists(control)
    assert pid_id not in {p["pipelineId"] for p in daemon.client.request("list")["data"]["pipelines"]}
    assert f"Pipeline '{pid_id}' not responding, removing stale socket" not in daemon.stderr()
    if proc is not None:
        assert proc.wait(timeout=10) == 1
    # The id is free again.
    made = daemon.client.request("create", {"pipelineId": pid_id, "config": {"fake": {}}}, timeout=35)
    assert made["success"] is True, made
    assert daemon.client.request("destroy", {"pipelineId": pid_id}, timeout=15)["success"] is True

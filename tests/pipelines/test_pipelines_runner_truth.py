"""executor_daemon and the real graph_host, steered by a client while the runner is slow, stalled,
killed or still being made: every reply, "list" and "info" says what the runner does."""
import json
import os
import pathlib
import signal
import socket
import subprocess
import sys

import pytest

from pipelines_peers import BUSY_SIGNAL, Daemon, process_gone, unique_id
from wek_testing import binary


def lib(name):
    return str(binary(f"lib{name}.so"))


def listed(client):
    return {p["pipelineId"]: p for p in client.request("list")["data"]["pipelines"]}


def py_node(node_id, script, **files):
    return {"id": node_id, "module_path": lib("pythonhost"),
            "config": {"py_file_path": str(script), "py_config": {k: str(v) for k, v in files.items()}}}


def node_stats(info, node_id):
    return next(n for n in info["nodes"] if n["id"] == node_id)


@pytest.fixture
def real(start_daemon, short_dir):
    """real() -> a daemon with the real graph_host; runners it made are ended afterwards."""
    made = []

    def start():
        daemon = start_daemon(runner=binary("graph_host"))
        made.append(daemon)
        return daemon
    yield start
    for daemon in made:
        for entry in listed_or_empty(daemon):
            try:
                os.kill(entry["pid"], signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass


def listed_or_empty(daemon):
    try:
        return list(listed(daemon.client).values())
    except AssertionError:
        return []


def create(daemon, config, name):
    pid_id = unique_id(name)
    created = daemon.client.request("create", {"pipelineId": pid_id, "config": config}, timeout=35)
    assert created["success"] is True, created
    return pid_id, created["data"]["pid"]


# A source that emits from a thread of its own, and whose signal call lasts until released.
BUSY_SOURCE = """
import os, threading, time
class UDFNode:
    def __init__(self, config, produce, log):
        self.files, self.produce, self.running = config, produce, False
    def emit(self):
        while self.running:
            self.produce(1.0)
            time.sleep(0.05)
    def on_start(self):
        self.running = True
        self.thread = threading.Thread(target=self.emit, daemon=True)
        self.thread.start()
    def on_stop(self):
        self.running = False
        self.thread.join()
    def on_data(self, data): pass
    def on_signal(self, name, args):
        open(self.files["entered"], "w").close()
        deadline = time.monotonic() + 60
        while not os.path.exists(self.files["release"]) and time.monotonic() < deadline:
            time.sleep(0.02)
"""

# A sink that counts its on_data calls in a file.
COUNTING_SINK = """
class UDFNode:
    def __init__(self, config, produce, log):
        self.files, self.calls = config, 0
    def on_start(self): pass
    def on_stop(self): pass
    def on_data(self, data):
        self.calls += 1
        with open(self.files["count"], "w") as f: f.write(str(self.calls))
    def on_signal(self, name, args): pass
"""


def test_a_stop_not_made_on_a_busy_node_leaves_the_pipeline_running(real, short_dir, wait_for):
    daemon = real()
    client = daemon.client
    (short_dir / "source.py").write_text(BUSY_SOURCE)
    (short_dir / "sink.py").write_text(COUNTING_SINK)
    entered, release, count = short_dir / "entered", short_dir / "release", short_dir / "count"
    config = {"nodes": [py_node("src", short_dir / "source.py", entered=entered, release=release),
                        py_node("sink", short_dir / "sink.py", count=count)],
              "pipes": [{"source": "src", "destination": "sink"}]}
    pid_id, _ = create(daemon, config, "busystop")
    assert client.request("start", {"pipelineId": pid_id}, timeout=15)["success"] is True

    # The source is kept busy in a signal past the runner's bound; the reply says that what it
    # did is not known, as nothing undoes such a signal.
    busy = client.request("signal", {"pipelineId": pid_id, "signal": "GO", "nodeId": "src"}, timeout=15)
    assert busy["success"] is False
    stopped = client.request("stop", {"pipelineId": pid_id}, timeout=15)
    assert stopped["success"] is False
    assert stopped["message"] == "Node 'src' failed to stop: onStop not made: the node is still busy", stopped

    # The source still runs and emits: the pipeline is "running" wherever one asks.
    info = client.request("info", {"pipelineId": pid_id}, timeout=15)["data"]
    assert info["state"] == "running"
    assert node_stats(info, "src")["started"] is True and node_stats(info, "sink")["started"] is False
    assert listed(client)[pid_id]["state"] == "running"
    assert busy["message"].endswith("onSignal did not complete in time; its outcome is unknown"), busy

    # What reaches the stopped sink is dropped, not counted as processed.
    info = wait_for(lambda: (lambda i: i if node_stats(i, "sink")["droppedNotStarted"] >= 3 else None)(
        client.request("info", {"pipelineId": pid_id}, timeout=15)["data"]), timeout=20,
        what="packets dropped at the stopped sink")
    sink = node_stats(info, "sink")
    assert sink["processed"] == int(count.read_text()), sink

    release.touch()
    wait_for(lambda: "completed after its time-out; not undone" in pathlib.Path(info["logFile"]).read_text(),
             timeout=20, what="the late signal logged")
    # A start starts what is not running (the sink), and a stop then stops every node.
    started = client.request("start", {"pipelineId": pid_id}, timeout=15)
    assert started["success"] is True and started["message"] == "Pipeline started", started
    info = client.request("info", {"pipelineId": pid_id}, timeout=15)["data"]
    assert [n["started"] for n in info["nodes"]] == [True, True]
    again = client.request("stop", {"pipelineId": pid_id}, timeout=15)
    assert again["success"] is True, again
    assert listed(client)[pid_id]["state"] == "stopped"
    assert client.request("info", {"pipelineId": pid_id}, timeout=15)["data"]["state"] == "stopped"


def test_a_signal_that_starts_something_and_completes_late_is_undone(real, short_dir, wait_for):
    daemon = real()
    client = daemon.client
    (short_dir / "rec.py").write_text(BUSY_SIGNAL)
    entered, release, journal = short_dir / "entered", short_dir / "release", short_dir / "journal"
    config = {"nodes": [py_node("rec", short_dir / "rec.py", entered=entered, release=release, journal=journal,
                                slow_signal="RECORD_START")],
              "pipes": []}
    pid_id, _ = create(daemon, config, "lateundo")
    assert client.request("start", {"pipelineId": pid_id}, timeout=15)["success"] is True

    late = client.request("signal", {"pipelineId": pid_id, "signal": "RECORD_START"}, timeout=15)
    assert late["success"] is False
    assert late["message"] == ("Signal 'RECORD_START' failed on node 'rec': onSignal did not complete in time; "
                               "undone when it completes"), late
    release.touch()
    # The failure reply holds: the recording it started late is stopped again at once.
    wait_for(lambda: journal.exists() and journal.read_text().splitlines() == ["RECORD_START", "RECORD_STOP"],
             timeout=20, what="the late RECORD_START undone")
    log = client.request("info", {"pipelineId": pid_id}, timeout=15)["data"]["logFile"]
    records = [json.loads(line) for line in pathlib.Path(log).read_text().splitlines()]
    undone = [r for r in records if r["message"] == "Node call completed after its time-out; undone"]
    assert [r["context"]["undo"] for r in undone] == ["RECORD_STOP"]


def test_validate_refuses_every_module_path_that_create_refuses(real, short_dir):
    daemon = real()
    fifo, folder, sock_path = short_dir / "libfifo.so", short_dir / "libdir.so", short_dir / "libsock.so"
    os.mkfifo(fifo)
    folder.mkdir()
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(str(sock_path))
    try:
        for path in (str(fifo), str(folder), "/dev/zero", str(sock_path)):
            config = {"nodes": [{"id": "n", "module_path": path}], "pipes": []}
            checked = daemon.client.request("validate", {"config": config})["data"]
            assert checked == {"valid": False, "message": "Node module file cannot be loaded",
                               "type": "node_validation_error",
                               "details": [f"Module file {path} for node 'n': not a regular file"]}, path
            created = daemon.client.request("create", {"pipelineId": unique_id("badmod"), "config": config},
                                            timeout=35)
            assert created["success"] is False
            assert created["message"] == f"Cannot load module '{path}' for node 'n': not a regular file", created
    finally:
        listener.close()


REPEATER = {"nodes": [{"id": "rep", "module_path": lib("repeater")}], "pipes": []}


@pytest.mark.parametrize("first, operation, state", [
    (None, "start", "running"),
    ("start", "stop", "stopped"),
    ("start", "signal", None),  # delivered late: said so, and the state stays "running"
])
def test_a_stalled_runner_s_late_answer_sets_the_state(real, wait_for, first, operation, state):
    daemon = real()
    client = daemon.client
    pid_id, pid = create(daemon, REPEATER, "stall" + operation)
    if first:
        assert client.request(first, {"pipelineId": pid_id}, timeout=15)["success"] is True
    daemon.events.sync(client)
    os.kill(pid, signal.SIGSTOP)
    try:
        payload = {"pipelineId": pid_id, **({"signal": "GO"} if operation == "signal" else {})}
        timed_out = client.request(operation, payload, timeout=20)
        assert timed_out["message"] == f"Pipeline '{pid_id}' not responding (timeout)", timed_out
    finally:
        os.kill(pid, signal.SIGCONT)
    # The runner carries the request out once it runs again: the daemon learns it from the
    # runner's late answer, and "list" and "info" both say so.
    event = daemon.events.find(lambda e: e["message"].startswith(f"Late answer of pipeline {pid_id}"), timeout=20)
    assert event["message"] == f"Late answer of pipeline {pid_id} to '{operation}': done"
    assert event["data"] == {"pipelineId": pid_id, "operation": operation, "success": True,
                             **({"state": state} if state else {})}
    state = state or "running"
    assert listed(client)[pid_id]["state"] == state
    assert client.request("info", {"pipelineId": pid_id}, timeout=15)["data"]["state"] == state
    assert listed(client)[pid_id]["state"] == state




def test_a_runner_killed_in_the_middle_of_a_request_is_answered_at_once(real, short_dir, wait_for):
    daemon = real()
    client = daemon.client
    (short_dir / "busy.py").write_text(BUSY_SIGNAL)
    entered = short_dir / "entered"
    pid_id, pid = create(daemon, {"nodes": [py_node("py", short_dir / "busy.py", entered=entered)], "pipes": []},
                         "killedmid")
    assert client.request("start", {"pipelineId": pid_id}, timeout=15)["success"] is True
    signalled = client.send("signal", {"pipelineId": pid_id, "signal": "GO"})
    wait_for(entered.exists, what="the node inside its signal call")
    os.kill(pid, signal.SIGSTOP)  # the runner answers nothing from here on
    destroying = client.send("destroy", {"pipelineId": pid_id})  # waits behind the signal
    os.kill(pid, signal.SIGKILL)
    # Both are answered as soon as the runner's end is seen, well inside their 10 s wait.
    replies = client.collect(2, timeout=8)
    assert replies[signalled]["success"] is False
    assert replies[signalled]["message"] == f"Pipeline '{pid_id}' has ended (signal 9)", replies[signalled]
    assert replies[destroying]["success"] is True, replies[destroying]
    assert replies[destroying]["data"] == {"pid": pid, "pipelineId": pid_id, "state": "destroyed"}
    assert pid_id not in listed(client)


# A node whose creation lasts until released, then succeeds or fails.
SLOW_INIT = """
import os, time
class UDFNode:
    def __init__(self, config, produce, log):
        open(config["entered"], "w").close()
        deadline = time.monotonic() + 60
        while not os.path.exists(config["release"]) and time.monotonic() < deadline:
            time.sleep(0.02)
        if os.path.exists(config["fail"]):
            raise RuntimeError("creation failed on purpose")
    def on_start(self): pass
    def on_stop(self): pass
    def on_data(self, data): pass
    def on_signal(self, name, args): pass
"""


def slow_create(daemon, short_dir, name):
    """Sends a create whose node takes until "release" to be made; returns (id, files)."""
    files = {k: short_dir / f"{name}-{k}" for k in ("entered", "release", "fail")}
    script = short_dir / f"{name}.py"
    script.write_text(SLOW_INIT)
    pid_id = unique_id(name)
    daemon.client.send("create", {"pipelineId": pid_id,
                                  "config": {"nodes": [py_node("py", script, **files)], "pipes": []}})
    return pid_id, files


def runner_pid(pid_id):
    """The pid of the graph_host of a pipeline, from /proc."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            args = pathlib.Path(f"/proc/{entry}/cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if b"--pipeline-id" in args and args[args.index(b"--pipeline-id") + 1] == pid_id.encode():
            return int(entry)
    return None


@pytest.mark.parametrize("outcome", ["made", "failed"])
def test_a_runner_being_made_across_a_daemon_restart_is_adopted_or_dropped(real, short_dir, wait_for, outcome):
    first = real()
    pid_id, files = slow_create(first, short_dir, "restart" + outcome)
    wait_for(files["entered"].exists, timeout=30, what="the node being made")
    first.kill(signal.SIGKILL)
    pid = runner_pid(pid_id)
    assert pid is not None

    second = real()
    client = second.client
    adopted = wait_for(lambda: listed(client).get(pid_id), timeout=20, what="the runner adopted")
    assert adopted["pid"] == pid and adopted["state"] == "unresponsive", adopted
    again = client.request("create", {"pipelineId": pid_id, "config": REPEATER}, timeout=35)
    assert again["message"] == f"Pipeline '{pid_id}' already exists", again
    folder = second.pipelines_dir
    if outcome == "failed":
        files["fail"].touch()
    files["release"].touch()
    if outcome == "made":
        wait_for(lambda: listed(client)[pid_id]["state"] == "created", timeout=20, what="the runner's answer")
        assert listed(client)[pid_id] == {"pipelineId": pid_id, "state": "created", "nodeCount": 1, "pid": pid}
        # Its late handshake, written for the daemon that is gone, does not stay behind.
        assert not (folder / f"{pid_id}-handshake.json").exists()
        assert client.request("start", {"pipelineId": pid_id}, timeout=15)["success"] is True
        assert client.request("destroy", {"pipelineId": pid_id}, timeout=15)["success"] is True
        wait_for(lambda: process_gone(pid), timeout=15, what="the adopted runner ended")
    else:
        # Its create failed: nothing of it is kept, and the id is free again.
        wait_for(lambda: pid_id not in listed(client), timeout=20, what="the failed create dropped")
        assert f"Pipeline '{pid_id}' was being created when this daemon started; its create failed: " in \
            second.stderr()
        wait_for(lambda: process_gone(pid), timeout=15, what="the failed runner ended")
        for name in (f"{pid_id}-config.json", f"{pid_id}-handshake.json"):
            assert not (folder / name).exists(), name
        made = client.request("create", {"pipelineId": pid_id, "config": REPEATER}, timeout=35)
        assert made["success"] is True, made
        assert client.request("destroy", {"pipelineId": pid_id}, timeout=15)["success"] is True
    for kind in ("control", "logs"):
        wait_for(lambda: not os.path.exists(f"/tmp/wek-pipeline-{pid_id}-{kind}.sock"), timeout=15,
                 what=f"the {kind} socket gone")


def test_a_runner_killed_while_it_is_made_leaves_no_socket(real, short_dir, wait_for):
    daemon = real()
    pid_id, files = slow_create(daemon, short_dir, "killedmade")
    wait_for(files["entered"].exists, timeout=30, what="the node being made")
    os.kill(runner_pid(pid_id), signal.SIGKILL)
    reply = daemon.client.recv(timeout=35)
    assert reply["success"] is False and "graph_host exited prematurely" in reply["message"], reply
    for kind in ("control", "logs"):
        assert not os.path.exists(f"/tmp/wek-pipeline-{pid_id}-{kind}.sock"), kind


def test_the_daemon_lives_through_a_write_past_the_file_size_limit(fake_runner, short_dir, zctx):
    """As a user's shell starts it: RLIMIT_FSIZE set, SIGXFSZ at its default (ending the process)."""
    limit = 300000
    wrapper = short_dir / "executor_daemon_limited"
    daemon_binary = str(binary("executor_daemon"))
    wrapper.write_text(
        f"#!{sys.executable}\n"
        "import os, resource, signal, sys\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_DFL)\n"
        f"resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))\n"
        f"os.execv({daemon_binary!r}, [{daemon_binary!r}] + sys.argv[1:])\n")
    wrapper.chmod(0o755)
    daemon = Daemon(wrapper, fake_runner, short_dir, "limited", zctx).wait_ready()
    try:
        # The shared log grows past the limit (another program of ours writes it), so every
        # line the daemon appends now is a write past it.
        os.truncate("/tmp/wek-bridge.log", 4 * limit)
        failed = daemon.client.request("create", {"pipelineId": unique_id("fsize"),
                                                  "config": {"fake": {"mode": "exit"}}}, timeout=15)
        assert failed["success"] is False
        # A configuration file that would pass the limit is a write that failed, said so.
        big_id = unique_id("fsizecfg")
        big = daemon.client.request("create", {"pipelineId": big_id,
                                               "config": {"fake": {"mode": "exit"}, "pad": "x" * (2 * limit)}},
                                    timeout=15)
        assert big["success"] is False
        assert big["message"] == f"Cannot write config file: {daemon.pipelines_dir / (big_id + '-config.json')}", big
        assert not (daemon.pipelines_dir / f"{big_id}-config.json").exists()
        assert daemon.client.request("list")["success"] is True
        assert daemon.proc.poll() is None
    finally:
        daemon.stop()


def test_a_pipeline_s_log_says_each_event_once(real, wait_for):
    daemon = real()
    client = daemon.client
    config = {"nodes": [{"id": "wave", "module_path": lib("waveformsource"), "config": {"sampleRate": 250}},
                        {"id": "rep", "module_path": lib("repeater")}],
              "pipes": [{"source": "wave", "destination": "rep"}]}
    pid_id, pid = create(daemon, config, "onceeach")
    log = pathlib.Path(client.request("info", {"pipelineId": pid_id}, timeout=15)["data"]["logFile"])
    for operation in ("start", "stop", "destroy"):
        assert client.request(operation, {"pipelineId": pid_id}, timeout=15)["success"] is True, operation
    wait_for(lambda: process_gone(pid), timeout=15, what="the runner ended")
    records = [json.loads(line) for line in log.read_text().splitlines()]
    said = [(r["nodeId"], r["message"]) for r in records]
    # A node's shutdown stops it again and its destructor shuts it down again: each says so
    # only once in the log.
    assert said.count(("rep", "Repeater stopped")) == 1, said
    assert said.count(("rep", "Repeater shutdown")) == 1, said
    assert said.count(("wave", "WaveformSource stopped")) == 1, said
    assert said.count(("wave", "WaveformSource shutdown")) == 1, said
    assert said.count(("rep", "Repeater destructor called")) == 1, said
    assert said[-1] == ("", "Pipeline destroyed")


def test_a_runner_started_just_before_a_daemon_restart_is_adopted_once_it_listens(real, short_dir, wait_for):
    """The daemon before ended between writing the configuration and its runner's first step."""
    folder = short_dir / "wek" / "pipelines"
    folder.mkdir(parents=True, exist_ok=True)
    pid_id = unique_id("prebind")
    config_file = folder / f"{pid_id}-config.json"
    config_file.write_text(json.dumps(REPEATER))
    daemon = real()
    client = daemon.client
    assert pid_id not in listed(client)
    runner = subprocess.Popen([str(binary("graph_host")), "--pipeline-id", pid_id, "--config-file", str(config_file),
                               "--handshake-file", str(folder / f"{pid_id}-handshake.json")],
                              stdout=subprocess.DEVNULL)
    try:
        adopted = wait_for(lambda: listed(client).get(pid_id), timeout=20, what="the runner adopted")
        assert adopted == {"pipelineId": pid_id, "state": "created", "nodeCount": 1, "pid": runner.pid}
        wait_for(lambda: not (folder / f"{pid_id}-handshake.json").exists(), timeout=10,
                 what="the late handshake removed")
        assert client.request("start", {"pipelineId": pid_id}, timeout=15)["success"] is True
        assert client.request("destroy", {"pipelineId": pid_id}, timeout=15)["success"] is True
        assert runner.wait(timeout=15) == 0
    finally:
        if runner.poll() is None:
            runner.kill()
            runner.wait()

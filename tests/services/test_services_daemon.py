"""executor_daemon's command line, its search for graph_host, its sockets and its stop on signals."""
import os
import re
import shutil
import signal
import stat
import subprocess

import pytest

from services_peers import Client, ServiceProcess, wait_ready

USAGE = (
    "Usage: executor_daemon [options]\n"
    "  --endpoint ADDR       ROUTER socket endpoint (default: ipc:///tmp/wek-executor.sock)\n"
    "  --log-endpoint ADDR   PUB socket endpoint for log streaming (default: ipc:///tmp/wek-executor-logs.sock)\n"
    "  --runner PATH         Path to graph_host binary (auto-detected if not set)\n"
    "  --help                Show this help\n")
NOT_FOUND = "ERROR: Cannot find graph_host binary. Use --runner to specify path."


def run_once(args, cwd=None, timeout=10, env=None):
    return subprocess.run(args, capture_output=True, text=True, cwd=cwd, timeout=timeout, env=env)


@pytest.mark.parametrize("extra", [["--help"], ["-h"], ["--bogus", "--endpoint", "x", "-h", "--runner", "y"]])
def test_help_prints_usage_and_exits_zero(wek_binary, extra):
    result = run_once([str(wek_binary("executor_daemon"))] + extra)
    assert result.returncode == 0
    assert result.stdout == USAGE


def make_executable(path):
    path.write_text("#!/bin/sh\nexit 0\n")
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


@pytest.fixture
def lonely_daemon(wek_binary, short_dir):
    """A copy of executor_daemon in a folder of its own, so no built graph_host is beside it."""
    home = short_dir / "home"
    home.mkdir()
    copy = home / "executor_daemon"
    shutil.copy2(wek_binary("executor_daemon"), copy)
    return copy


def test_missing_graph_host_exits_one_before_binding(lonely_daemon, short_dir, ipc):
    cwd = short_dir / "empty"
    cwd.mkdir()
    endpoint = ipc("never")
    result = run_once([str(lonely_daemon), "--endpoint", endpoint], cwd=cwd)
    assert result.returncode == 1
    # One line in the log's format: "[time] [executor] [error] ERROR: Cannot find ...".
    assert [line for line in result.stderr.splitlines() if line.endswith(NOT_FOUND)] and \
        all(line.startswith("[") for line in result.stderr.splitlines() if NOT_FOUND in line)
    assert f"graph_host binary not found in {lonely_daemon.parent}" in result.stderr
    assert "[executor_daemon] Starting" not in result.stderr
    assert not os.path.exists(endpoint[len("ipc://"):])


def start_and_stop(args, cwd, short_dir, ipc, zctx, wait_for):
    endpoint, pub = ipc("found"), ipc("foundlogs")
    proc = ServiceProcess(args + ["--endpoint", endpoint, "--log-endpoint", pub], short_dir / "found.err",
                          endpoint, pub, cwd=cwd)
    try:
        wait_ready(Client(zctx, endpoint), proc, wait_for)
    finally:
        rc = proc.terminate()
    assert rc == 0
    return proc.stderr()


def test_graph_host_search_order(lonely_daemon, short_dir, ipc, zctx, wait_for):
    home = lonely_daemon.parent
    other = short_dir / "other"
    work = short_dir / "work"
    other.mkdir()
    work.mkdir()
    (other / "executor_daemon").symlink_to(lonely_daemon)
    make_executable(work / "graph_host")
    make_executable(other / "graph_host")

    # Started as a symlink in other/: argv[0]'s folder has one, the resolved folder has none.
    err = start_and_stop([str(other / "executor_daemon")], work, short_dir, ipc, zctx, wait_for)
    assert f"Using graph_host: {other / 'graph_host'}" in err

    # Neither beside the program nor beside argv[0]: the working directory's, made absolute.
    err = start_and_stop([str(lonely_daemon)], work, short_dir, ipc, zctx, wait_for)
    assert f"Using graph_host: {work / 'graph_host'}" in err

    # Beside the resolved executable wins over everything else.
    make_executable(home / "graph_host")
    err = start_and_stop([str(other / "executor_daemon")], work, short_dir, ipc, zctx, wait_for)
    assert f"Using graph_host: {home / 'graph_host'}" in err


def test_runner_option_is_taken_literally(lonely_daemon, short_dir, ipc, zctx, wait_for):
    cwd = short_dir / "cwd"
    cwd.mkdir()
    err = start_and_stop([str(lonely_daemon), "--runner", "no/such/graph_host"], cwd, short_dir, ipc, zctx,
                         wait_for)
    assert NOT_FOUND not in err


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signal_stops_cleanly_in_order(start_daemon, sig):
    proc, client = start_daemon()
    assert client.request({"operation": "list"})["success"] is True
    assert proc.terminate(sig) == 0
    err = proc.stderr()
    progress = ["[executor_daemon] Starting (argc=", "[executor_daemon] Logger initialized",
                "[executor_daemon] Creating ExecutorService...", "[executor_daemon] Service created",
                "[executor_daemon] Starting: ROUTER=", "[executor_daemon] reconnectExistingPipelines...",
                "[executor_daemon] Calling run()...", "[ServiceBase] Binding ROUTER to: ",
                "[ServiceBase] ROUTER bound OK", "[executor] Poll loop exited", "[executor] Service stopped",
                "Executor service exited"]
    positions = [err.index(line) for line in progress]
    assert positions == sorted(positions), err


LOG_LINE = re.compile(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[(executor|wek)\] \[(info|warning|error)\] ")


def test_every_line_of_a_run_is_in_the_log_format(start_daemon, wek_binary, short_dir, ipc):
    proc, client = start_daemon()
    assert client.request({"operation": "list"})["success"] is True
    assert proc.terminate() == 0
    runner = short_dir / "graph_host"
    make_executable(runner)
    env = dict(os.environ, WEK_ENABLE_LOGGING="off", TMPDIR=str(short_dir))
    unbindable = subprocess.run([str(wek_binary("executor_daemon")), "--runner", str(runner), "--endpoint",
                                 f"ipc://{short_dir}/missing/x.sock"], capture_output=True, text=True, env=env,
                                timeout=10)
    for err in (proc.stderr(), unbindable.stderr):
        lines = err.splitlines()
        assert lines and [line for line in lines if not LOG_LINE.match(line)] == [], err
    assert [line for line in unbindable.stderr.splitlines() if "ROUTER bind FAILED" in line][0].split("] ")[2] == \
        "[error"


def test_sockets_are_owner_only(start_daemon):
    proc, _ = start_daemon()
    for endpoint in (proc.endpoint, proc.pub_endpoint):
        assert stat.S_IMODE(os.stat(endpoint[len("ipc://"):]).st_mode) == 0o600
    assert proc.terminate() == 0


@pytest.mark.parametrize("which", ["--endpoint", "--log-endpoint"])
def test_unbindable_socket_exits_one(wek_binary, short_dir, ipc, which):
    bad = f"ipc://{short_dir}/missing/x.sock"
    args = {"--endpoint": ipc("r"), "--log-endpoint": ipc("p")}
    args[which] = bad
    runner = short_dir / "graph_host"
    make_executable(runner)
    cmd = [str(wek_binary("executor_daemon")), "--runner", str(runner)]
    for option, value in args.items():
        cmd += [option, value]
    result = run_once(cmd, env=dict(os.environ, TMPDIR=str(short_dir)))
    assert result.returncode == 1
    assert "[executor] Failed to start service" in result.stderr
    assert "Executor service exited" in result.stderr


def test_logging_disabled_keeps_progress_lines(wek_binary, short_dir, ipc):
    runner = short_dir / "graph_host"
    make_executable(runner)
    bad = f"ipc://{short_dir}/missing/x.sock"
    env = dict(os.environ, WEK_ENABLE_LOGGING="off", TMPDIR=str(short_dir))
    result = subprocess.run([str(wek_binary("executor_daemon")), "--runner", str(runner), "--endpoint", bad],
                            capture_output=True, text=True, env=env, timeout=10)
    assert result.returncode == 1
    assert "[executor_daemon] Calling run()..." in result.stderr
    assert "[ServiceBase] ROUTER bind FAILED: " in result.stderr
    assert "Failed to start service" not in result.stderr  # a log line, silenced

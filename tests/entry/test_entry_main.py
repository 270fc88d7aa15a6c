"""wek-interface-server's entry point driven as a user would: help, options, PID file."""
import os
import subprocess

import pytest


def run_server(wek_binary, *args, env=None, timeout=20):
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([str(wek_binary("wek-interface-server")), *args], env=full_env,
                          capture_output=True, text=True, timeout=timeout)


HELP_DEFAULT = [
    "WEK Interface Server",
    "Usage: {prog} [options] [websocket_url] [zmq_address]",
    "",
    "Options:",
    "  -d, --daemon        Run as daemon (detached process)",
    "  --pid-file FILE     Write PID to file (default: /tmp/wek-interface-server.pid)",
    "  -f, --force         Force remove PID file even if process appears running",
    "  --idle-timeout MS   Auto-shutdown after MS milliseconds with 0 clients (default: 60000, daemon mode only)",
    "  --device-id ID      Device type ID (default: kadrel-orvane)",
    "                      Auto-derives ZMQ address and PID file from ID",
    "  -h, --help          Show this help message",
    "",
    "Arguments:",
    "  websocket_url       WebSocket server URL for device (default: {url})",
    "  zmq_address        ZMQ bind address (default: {zmq})",
    "  --zmq-address ADDR Bind address, overriding the per-device default",
    "",
    "Note: Logging is on by default; WEK_ENABLE_LOGGING=0 turns it off",
]


@pytest.mark.parametrize("args,env,url,zmq", [
    (["--help"], {}, "wss://127.0.0.1:9250", "ipc:///tmp/wek-interface.sock"),
    (["-h", "--device-id", "headset7"], {"WEK_ENABLE_LOGGING": "off"}, "wss://127.0.0.1:9250",
     "ipc:///tmp/wek-headset7.sock"),
    (["--device-id", "headset7", "--zmq-address", "ipc:///tmp/x.sock", "-h"], {}, "wss://127.0.0.1:9250",
     "ipc:///tmp/x.sock"),
    (["ws://10.0.0.5:9250", "ws://10.0.0.6:1", "-h"], {}, "ws://10.0.0.5:9250", "ipc:///tmp/wek-interface.sock"),
    (["-h"], {"WEK_ZMQ_ADDRESS": "ipc:///tmp/env.sock", "WEK_WEBSOCKET_URL": "ws://127.0.0.1:1"},
     "ws://127.0.0.1:1", "ipc:///tmp/env.sock"),
])
def test_help_text_is_exact(wek_binary, args, env, url, zmq):
    prog = str(wek_binary("wek-interface-server"))
    result = run_server(wek_binary, *args, env=env)
    assert result.returncode == 0
    expected = [line.format(prog=prog, url=url, zmq=zmq) for line in HELP_DEFAULT]
    assert result.stderr.split("\n")[:-1] == expected
    assert len(expected) == 18


@pytest.fixture
def pid_file(short_dir):
    return short_dir / "server.pid"


@pytest.fixture
def live_process():
    proc = subprocess.Popen(["sleep", "60"])
    yield proc.pid
    proc.kill()
    proc.wait()


def start_failing_run(wek_binary, pid_file, *extra):
    # No manifest names this device, so every run ends with the start failure after the PID step.
    return run_server(wek_binary, "--pid-file", str(pid_file), "--zmq-address", f"ipc://{pid_file.parent}/c.sock",
                      "--device-id", "wek-test-no-such-device", *extra)


def test_live_daemon_refuses_start(wek_binary, pid_file, live_process):
    pid_file.write_text(f"{live_process}\ndaemon\n")
    result = start_failing_run(wek_binary, pid_file)
    assert result.returncode == 1
    assert f"Daemon process already running (PID: {live_process}). PID file: {pid_file}" in result.stderr
    assert "Cannot start new process when daemon is running. Stop the daemon first." in result.stderr
    assert "Or use --force flag to force remove the PID file" in result.stderr
    assert pid_file.read_text() == f"{live_process}\ndaemon\n"  # left alone


def test_force_removes_live_daemons_pid_file(wek_binary, pid_file, live_process):
    pid_file.write_text(f"{live_process}\ndaemon\n")
    result = start_failing_run(wek_binary, pid_file, "-f")
    assert f"Force flag set: removing PID file even though process {live_process} appears running" in result.stderr
    assert "PID file written: " + str(pid_file) in result.stderr


def test_live_foreground_owner_does_not_block(wek_binary, pid_file, live_process):
    pid_file.write_text(f"{live_process}\nnormal\n")
    result = start_failing_run(wek_binary, pid_file)
    assert f"Existing non-daemon process detected (PID: {live_process}). Starting new process." in result.stderr
    assert "PID file written: " + str(pid_file) in result.stderr


@pytest.mark.parametrize("content", ["999999999\ndaemon\n", "0\ndaemon\n", "999999999\nnormal", ""])
def test_stale_pid_file_is_replaced(wek_binary, pid_file, content):
    pid_file.write_text(content)
    result = start_failing_run(wek_binary, pid_file)
    assert f"Removing stale PID file from previous run: {pid_file}" in result.stderr
    assert "PID file written: " + str(pid_file) in result.stderr


def test_failed_start_reports_and_cleans_up(wek_binary, pid_file):
    result = start_failing_run(wek_binary, pid_file, "ws://10.0.0.5:9250")
    assert result.returncode == 1
    assert "WebSocket URL: ws://10.0.0.5:9250" in result.stderr
    assert f"ZMQ Address: ipc://{pid_file.parent}/c.sock" in result.stderr
    assert "Failed to start WEK Interface Server" in result.stderr
    assert "Tip: The lines above give the cause" in result.stderr
    assert f"PID file cleaned up: {pid_file}" in result.stderr
    assert not pid_file.exists()


def test_pid_file_never_written_through_a_planted_link(wek_binary, pid_file, short_dir):
    target = short_dir / "victim"
    target.write_text("precious\n")
    os.symlink(target, pid_file)
    # The check refuses the link, naming it; neither it nor its target is touched.
    result = start_failing_run(wek_binary, pid_file)
    assert result.returncode == 1
    assert f"Not using {pid_file} as the PID file: it is a symbolic link" in result.stderr
    assert target.read_text() == "precious\n"
    assert os.readlink(pid_file) == str(target)


def test_bad_idle_timeout_is_fatal_and_trailing_option_ignored(wek_binary, pid_file):
    bad = start_failing_run(wek_binary, pid_file, "--idle-timeout", "abc")
    assert bad.returncode == 1
    assert "Fatal error: " in bad.stderr
    trailing = start_failing_run(wek_binary, pid_file, "--idle-timeout")
    assert "Fatal error" not in trailing.stderr
    assert "Failed to start WEK Interface Server" in trailing.stderr


def test_launcher_of_a_daemon_that_cannot_start_exits_non_zero(wek_binary, pid_file, short_dir):
    log = short_dir / "logs" / "daemon.log"
    result = run_server(wek_binary, "-d", "--pid-file", str(pid_file), "--zmq-address", f"ipc://{short_dir}/c.sock",
                        "--device-id", "wek-test-no-such-device", env={"WEK_LOG_FILE": str(log)})
    # The launcher waits for the daemon's word: the daemon ended without one.
    assert result.returncode == 1
    assert f"The daemon did not start; its log says why: {log}" in result.stderr
    assert "The daemon said: Failed to start WEK Interface Server" in result.stderr
    text = log.read_text()
    assert "Running in daemon mode" in text
    assert "PID file written: " + str(pid_file) in text
    assert "Failed to start WEK Interface Server" in text
    assert (log.stat().st_mode & 0o777) == 0o600  # it holds the signed-in user's name

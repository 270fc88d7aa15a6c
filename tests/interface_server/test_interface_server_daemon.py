"""Daemon mode end to end: detaching, the PID file, and the idle time-out."""
import os
import signal
import stat


def test_daemon_writes_pid_file_and_stops_on_idle(start_server, short_dir, wait_for):
    log_file = short_dir / "daemon.log"
    # The idle timer counts from the start when no client comes: the daemon ends about a second
    # later (the check runs every second), not at a 30 s check.
    launcher = start_server(extra_env={"WEK_LOG_FILE": str(log_file)}, extra_args=["-d", "--idle-timeout", "1"],
                            wait=False)
    assert launcher.proc.wait(timeout=10) == 0
    wait_for(lambda: launcher.pid_file.exists() and launcher.pid_file.read_text().endswith("daemon\n"),
             timeout=10, what="the daemon's PID file")
    pid_text, mode = launcher.pid_file.read_text().splitlines()
    assert mode == "daemon"
    assert stat.S_IMODE(os.stat(launcher.pid_file).st_mode) == 0o644
    assert stat.S_IMODE(os.stat(log_file).st_mode) == 0o600
    daemon_pid = int(pid_text)
    try:
        wait_for(lambda: "Idle timeout reached" in log_file.read_text(), timeout=20, interval=0.1,
                 what="the idle time-out")
        wait_for(lambda: not launcher.pid_file.exists(), timeout=10, what="PID file removal")
        text = log_file.read_text()
        assert "Shutting down server..." in text and "Received signal" not in text
        assert "WEK Interface Server stopped" in text
    finally:
        try:
            os.kill(daemon_pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def test_daemon_goes_idle_after_clients_that_close_with_requests_in_flight(start_server, short_dir, wait_for):
    import json
    import zmq
    log_file = short_dir / "daemon.log"
    launcher = start_server(extra_env={"WEK_LOG_FILE": str(log_file)},
                            extra_args=["-d", "--idle-timeout", "1500"], wait=False)
    assert launcher.proc.wait(timeout=10) == 0
    wait_for(lambda: launcher.pid_file.exists() and log_file.exists() and "WEK Interface Server running" in
             log_file.read_text(), timeout=10, what="the daemon's start")
    daemon_pid = int(launcher.pid_file.read_text().splitlines()[0])
    try:
        ctx = launcher.ctx
        for i in range(80):
            sock = ctx.socket(zmq.DEALER)
            sock.setsockopt(zmq.LINGER, 1000)  # the request goes out before the close
            sock.connect(launcher.address)
            if i % 2:
                request = {"feature": "eeg", "operation": "subscribe_to_operation",
                           "payload": {"operation": "stream", "periodMs": 500}}
            else:
                request = {"feature": "system", "operation": "get_capabilities"}
            sock.send_string(json.dumps(request))
            sock.close()
        # The timer starts at the first check (every second) after the last client left.
        wait_for(lambda: "Idle timeout reached" in log_file.read_text(), timeout=20, interval=0.1,
                 what=lambda: f"the idle time-out:\n{log_file.read_text()[-2000:]}")
        wait_for(lambda: not launcher.pid_file.exists(), timeout=10, what="PID file removal")
    finally:
        try:
            os.kill(daemon_pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def test_daemon_with_relative_paths_works_in_its_launch_folder(start_server, short_dir, wait_for):
    """The PID file, the socket and the log named relative to the folder the daemon is launched
    from are made there, not in "/" (where the daemon works)."""
    launcher = start_server(extra_env={"WEK_LOG_FILE": "daemon.log"},
                            extra_args=["-d", "--pid-file", "rel.pid", "--zmq-address", "ipc://rel.sock"],
                            wait=False, preexec_fn=lambda: os.chdir(short_dir))
    # The launcher returns once the daemon serves.
    assert launcher.proc.wait(timeout=30) == 0, launcher.log()
    pid_file, log_file = short_dir / "rel.pid", short_dir / "daemon.log"
    daemon_pid = int(pid_file.read_text().splitlines()[0])
    try:
        assert "WEK Interface Server running" in log_file.read_text()
        assert f"ZMQ clients can connect to: ipc://{short_dir}/rel.sock" in log_file.read_text()
        launcher.address = f"ipc://{short_dir}/rel.sock"
        sock = launcher.client()
        reply = launcher.request(sock, {"feature": "system", "operation": "disconnect", "transactionId": "t"})
        assert reply["transactionId"] == "t"
        os.kill(daemon_pid, signal.SIGTERM)
        wait_for(lambda: not pid_file.exists(), timeout=15, what="the daemon's end")
        assert "WEK Interface Server stopped" in log_file.read_text()
    finally:
        launcher.close_clients()
        try:
            os.kill(daemon_pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def test_a_connection_that_sends_nothing_does_not_keep_the_daemon(start_server, short_dir, wait_for):
    import zmq
    log_file = short_dir / "daemon.log"
    launcher = start_server(extra_env={"WEK_LOG_FILE": str(log_file)}, extra_args=["-d", "--idle-timeout", "500"],
                            wait=False)
    assert launcher.proc.wait(timeout=30) == 0, launcher.log()
    daemon_pid = int(launcher.pid_file.read_text().splitlines()[0])
    try:
        silent = launcher.ctx.socket(zmq.DEALER)
        silent.setsockopt(zmq.LINGER, 0)
        silent.connect(launcher.address)
        launcher.sockets.append(silent)
        wait_for(lambda: "Idle timeout reached" in log_file.read_text(), timeout=20, interval=0.1,
                 what="the idle time-out with a silent connection")
        wait_for(lambda: not launcher.pid_file.exists(), timeout=10, what="PID file removal")
    finally:
        launcher.close_clients()
        try:
            os.kill(daemon_pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

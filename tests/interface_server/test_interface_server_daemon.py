"""Daemon mode end to end: detaching, the PID file, and the idle time-out."""
import os
import signal
import stat


def test_daemon_writes_pid_file_and_stops_on_idle(start_server, short_dir, wait_for):
    log_file = short_dir / "daemon.log"
    # The monitor looks every 30 s: the idle timer starts at one pass and fires at the next.
    launcher = start_server(extra_env={"WEK_LOG_FILE": str(log_file)}, extra_args=["-d", "--idle-timeout", "1"],
                            wait=False)
    assert launcher.proc.wait(timeout=10) == 0
    wait_for(lambda: launcher.pid_file.exists() and launcher.pid_file.read_text().endswith("daemon\n"),
             timeout=10, what="the daemon's PID file")
    pid_text, mode = launcher.pid_file.read_text().splitlines()
    assert mode == "daemon"
    assert stat.S_IMODE(os.stat(launcher.pid_file).st_mode) == 0o644
    daemon_pid = int(pid_text)
    try:
        wait_for(lambda: "Idle timeout reached" in log_file.read_text(), timeout=80, interval=0.5,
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
        # The monitor looks every 30 s: the timer starts at a pass that sees no clients and fires
        # at the next.
        wait_for(lambda: "Idle timeout reached" in log_file.read_text(), timeout=80, interval=0.5,
                 what=lambda: f"the idle time-out:\n{log_file.read_text()[-2000:]}")
        wait_for(lambda: not launcher.pid_file.exists(), timeout=10, what="PID file removal")
    finally:
        try:
            os.kill(daemon_pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

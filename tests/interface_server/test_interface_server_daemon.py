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

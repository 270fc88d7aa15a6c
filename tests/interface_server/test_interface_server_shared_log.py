"""The shared log file "/tmp/wek-bridge.log": a program that starts while another of ours writes
to it appends, and only a start with no live writer empties it."""
import fcntl
import os
import pathlib
import subprocess

import pytest

SHARED_LOG = pathlib.Path("/tmp/wek-bridge.log")


def shared_log():
    return SHARED_LOG.read_text(errors="replace") if SHARED_LOG.exists() else ""


def held_by_a_writer():
    """True when a live process holds the file open for logging (its shared lock)."""
    try:
        fd = os.open(SHARED_LOG, os.O_RDONLY | os.O_NOFOLLOW)
    except FileNotFoundError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def test_a_second_program_keeps_the_running_servers_lines(start_server, wek_binary, short_dir, wait_for):
    if held_by_a_writer():
        pytest.skip("another program of ours is writing the shared log")
    SHARED_LOG.write_text("line of an earlier run\n")
    server = start_server()
    wait_for(lambda: "ZMQ bridge bound to" in shared_log(), what="the server's lines in the shared log")
    assert "line of an earlier run" not in shared_log()  # the first start empties the file
    earlier = shared_log()

    daemon = subprocess.Popen([str(wek_binary("executor_daemon")), "--endpoint", f"ipc://{short_dir}/e.sock",
                               "--log-endpoint", f"ipc://{short_dir}/el.sock", "--runner", "/bin/true"],
                              env=dict(os.environ, TMPDIR=str(short_dir)), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: "Poll loop started" in shared_log(), what="the daemon's lines in the shared log")
        assert shared_log().startswith(earlier)
    finally:
        daemon.terminate()
        daemon.wait(timeout=15)
    server.stop()

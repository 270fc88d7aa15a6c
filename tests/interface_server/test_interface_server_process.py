"""The server as a process: the signals that end it and the lines it says at its start and end,
the PID file it leaves to whoever holds it at its exit, and a message bound given in words."""
import os
import signal
import subprocess

import pytest


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_a_signal_ends_the_server_with_the_known_lines(start_server, sig):
    server = start_server()
    log = server.log()
    assert f"ZMQ clients can connect to: {server.address}" in log
    assert log.index("WEK Interface Server running") < log.index("ZMQ clients can connect to: ")
    assert server.stop(sig) == 0
    log = server.log()
    assert f"Received signal {int(sig)}, shutting down..." in log
    assert log.index(f"Received signal {int(sig)}") < log.index("Shutting down server...") < \
        log.index("WEK Interface Server stopped")
    assert not server.pid_file.exists()


@pytest.mark.parametrize("taken_over_by", ["another server", "a user's file"])
def test_exit_leaves_a_pid_file_that_no_longer_holds_its_pid(start_server, taken_over_by):
    server = start_server()
    assert server.pid_file.read_text() == f"{server.proc.pid}\nnormal\n"
    other = subprocess.Popen(["sleep", "60"])
    try:
        # A second server on another address took the path over (the first was a foreground one),
        # or the user wrote something of their own there.
        content = f"{other.pid}\nnormal\n" if taken_over_by == "another server" else "notes\n"
        server.pid_file.unlink()
        server.pid_file.write_text(content)
        assert server.stop() == 0
        assert server.pid_file.read_text() == content
        assert "PID file cleaned up" not in server.log()
    finally:
        other.kill()
        other.wait()


def test_a_message_bound_given_with_a_unit_keeps_the_default_and_serves(start_server):
    server = start_server(extra_env={"WEK_MAX_MESSAGE_SIZE": "16M"})
    assert 'WEK_MAX_MESSAGE_SIZE="16M" is not a whole number of bytes' in server.log()
    sock = server.client()
    reply = server.request(sock, {"feature": "system", "operation": "disconnect", "transactionId": "x" * 100,
                                  "payload": {"note": "y" * 2000}})
    assert reply["transactionId"] == "x" * 100


def test_a_wildcard_tcp_address_logs_the_port_bound(start_server):
    import re
    server = start_server(extra_args=["--zmq-address", "tcp://127.0.0.1:*"])
    bound = re.search(r"ZMQ bridge bound to (tcp://127\.0\.0\.1:(\d+))", server.log())
    assert bound, server.log()
    assert 0 < int(bound.group(2)) < 65536
    server.address = bound.group(1)
    sock = server.client()
    assert server.request(sock, {"feature": "system", "operation": "disconnect", "transactionId": "p"})[
        "transactionId"] == "p"


def test_a_server_started_with_sighup_ignored_keeps_ignoring_it(start_server, wait_for):
    """nohup's promise: the terminal's hang-up does not end the server."""
    server = start_server(preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    os.kill(server.proc.pid, signal.SIGHUP)
    # A request answered after the hang-up was delivered: the server read on, it did not stop.
    sock = server.client()
    assert server.request(sock, {"feature": "system", "operation": "disconnect", "transactionId": "h"})[
        "transactionId"] == "h"
    assert server.proc.poll() is None
    assert "Received signal" not in server.log()
    assert server.stop() == 0

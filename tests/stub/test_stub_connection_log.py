"""What wek-interface-server tells a user about the headset connection: the log of a first run,
and the reply to a "connect" that fails."""
import re
import socket

from stub_client import Inbox, connected


def closed_port():
    """A loopback port nothing listens on: a connection to it is refused."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_a_refused_connection_is_named_in_the_reply(server):
    url = f"ws://127.0.0.1:{closed_port()}"
    s = server(url)
    assert "Connected to WebSocket server" not in s.log()  # nothing is tried before "connect"
    reply = Inbox(s).request("system", "connect")
    assert reply["success"] is False, reply
    assert reply["message"].startswith(f"Failed to connect: No connection to the headset at {url}: "), reply
    assert "Connection refused" in reply["message"], reply


def test_routine_frames_are_traced_below_info(simulator, server):
    sim = simulator()
    box = connected(sim, server)
    assert box.request("system", "get_capabilities")["success"]
    assert box.request("registers", "read", {"type": "synap", "id": 3})["success"]
    log = box.server.log()
    assert "[trace] WebSocketHandler parsed" not in log  # debug: not written at the server's level
    assert not re.search(r"\[info\] \[trace\]", log), log[-2000:]


def test_a_first_run_and_its_ctrl_c_are_told_in_the_log_format_and_never_at_error(simulator, server):
    import signal
    from wek_testing import ended
    sim = simulator()
    box = connected(sim, server)
    assert box.request("registers", "read", {"type": "synap", "id": 3})["success"]
    # Ctrl-C of scripts/run.sh: the headset simulator and the server both stop, the simulator first.
    sim.stop()
    assert ended(box.server.proc, timeout=20, sig=signal.SIGINT) == 0
    log = box.server.log()
    lines = [line for line in log.splitlines() if line.strip()]
    # Every line is a line of the log: "[date time] [wek] [level] text".
    odd = [line for line in lines if not re.match(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[wek\] \[\w+\] ", line)]
    assert not odd, odd
    assert not [line for line in lines if "] [error] " in line], log[-3000:]
    assert "WebSocket connecting to " in log

"""The "system" state against a headset that goes away and comes back, with pyzmq clients:
the state follows the connection, and one change is published once."""
import time

import pytest

from launcher import free_port
from stub_client import Inbox, connected


def state_of(box):
    return box.request("system", "get_state")["data"]["stateData"]


def test_the_state_follows_a_headset_that_restarts_and_is_reconnected_by_itself(simulator, server, wait_for):
    port = free_port()
    sim = simulator("--port", port)
    box = connected(sim, server)
    assert state_of(box)["state"] == "connected"

    sim.stop()
    wait_for(lambda: state_of(box)["state"] in ("error", "disconnected"), timeout=20, what="the headset gone")

    sim = simulator("--port", port)
    # Reads work again once the client has reconnected by itself; no "connect" is sent.
    wait_for(lambda: box.request("registers", "read", {"type": "synap", "id": 3})["success"], timeout=30,
             interval=0.2, what="reads that succeed again")
    state = state_of(box)
    assert state["state"] == "connected" and state["statusMessage"] == "Device is connected and operational", state
    assert state["details"]["connection_status"] == "connected", state

    # "connect" then changes nothing, and says so truthfully.
    reply = box.request("system", "connect")
    assert reply["success"] and reply["data"]["connected"] is True, reply
    assert state_of(box)["state"] == "connected"


@pytest.mark.parametrize("action, connected_first, expected", [
    ("disconnect", True, ["Device is disconnected"]),
    ("connect", False, ["Device is connected and operational"]),
    ("connect", True, []),  # nothing changes, nothing is published
])
def test_one_connection_change_is_published_once(simulator, server, action, connected_first, expected):
    sim = simulator()
    box = connected(sim, server) if connected_first else Inbox(server(sim.command_url))
    # A subscriber of every feature's state hears the changes themselves (no refresh loop). A
    # change the connection's own thread reports can come just after the reply.
    assert box.request("", "subscribe_to_operation", {"operation": "any"})["success"]
    box.pushes.clear()
    assert box.request("system", action)["success"]

    def snapshots(pushes):
        return [m["data"]["statusMessage"] for _, m in pushes if m["data"]["statusMessage"].startswith("Device is")]

    box.wait_pushes(lambda pushes: len(snapshots(pushes)) >= len(expected), what="the change published")
    box.pushes.extend((time.monotonic(), m) for m in box.drain(0.5))  # where a second copy would come
    assert snapshots(box.pushes) == expected, box.pushes

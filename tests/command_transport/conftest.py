"""Fixtures of the command-transport tests: headset simulators and transport drivers."""
import pytest

from command_transport_peers import Driver, launcher


@pytest.fixture
def simulator(tmp_path):
    """simulator(*options) -> a running launcher.Simulator with its frame log."""
    running = []

    def start(*args):
        sim = launcher.Simulator("--no-root", *args, frame_log=tmp_path / f"frames-{len(running)}.jsonl")
        running.append(sim)
        return sim

    yield start
    for sim in running:
        sim.stop()


@pytest.fixture
def driver(wek_binary):
    drivers = []
    binary = wek_binary("command_transport_driver")

    def start(url, **env):
        d = Driver(binary, url, env)
        drivers.append(d)
        return d

    yield start
    for d in drivers:
        d.close()

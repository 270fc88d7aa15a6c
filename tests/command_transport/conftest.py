"""Fixtures of the command-transport tests: headset simulators and transport drivers."""
import pytest

from command_transport_peers import Driver
from wek_testing import close_all, run_simulators


@pytest.fixture
def simulator(tmp_path):
    """simulator(*options) -> a running launcher.Simulator with its frame log."""
    yield from run_simulators(tmp_path, "--no-root")


@pytest.fixture
def driver(wek_binary):
    drivers = []
    binary = wek_binary("command_transport_driver")

    def start(url, **env):
        d = Driver(binary, url, env)
        drivers.append(d)
        return d

    yield start
    close_all(d.close for d in drivers)

"""Fixtures for the service tests: a running executor_daemon or probe service, pyzmq clients."""
import stat

import pytest

from services_peers import Client, ServiceProcess, wait_ready
from wek_testing import close_all


@pytest.fixture
def fake_runner(short_dir):
    path = short_dir / "graph_host"
    path.write_text("#!/bin/sh\nexit 0\n")
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return path


@pytest.fixture
def start_daemon(wek_binary, short_dir, ipc, zctx, wait_for, fake_runner):
    """start_daemon(*extra_args) -> (ServiceProcess, Client) of a ready executor_daemon."""
    started = []

    def start(*extra, runner=True):
        endpoint, pub = ipc(f"exec{len(started)}"), ipc(f"logs{len(started)}")
        args = [str(wek_binary("executor_daemon")), "--endpoint", endpoint, "--log-endpoint", pub]
        if runner:
            args += ["--runner", str(fake_runner)]
        proc = ServiceProcess(args + list(extra), short_dir / f"daemon{len(started)}.err", endpoint, pub)
        started.append(proc)
        client = Client(zctx, endpoint)
        wait_ready(client, proc, wait_for)
        return proc, client

    yield start
    close_all(proc.stop for proc in started)


@pytest.fixture
def probe_service(wek_binary, short_dir, ipc, zctx, wait_for):
    endpoint, pub = ipc("probe"), ipc("probelogs")
    proc = ServiceProcess([str(wek_binary("services_probe_service")), endpoint, pub],
                          short_dir / "probe.err", endpoint, pub)
    client = Client(zctx, endpoint)
    wait_ready(client, proc, wait_for)
    yield proc, client
    proc.stop()

"""Fixtures of the pipeline tests: executor_daemon with a private TMPDIR, the fake runner."""
import os
import stat
import sys

import pytest

from pipelines_peers import FAKE_RUNNER, Daemon, kill_listed_runners
from wek_testing import close_all


@pytest.fixture
def fake_runner(short_dir):
    """An executable wrapper that runs fake_runner.py with this interpreter (pyzmq)."""
    path = short_dir / "graph_host"
    path.write_text(f'#!/bin/sh\nexec "{sys.executable}" "{FAKE_RUNNER}" "$@"\n')
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return path


@pytest.fixture
def socket_files():
    """Names of /tmp control sockets a test uses; removed afterwards if still there."""
    paths = []
    yield paths
    for p in paths:
        try:
            os.unlink(p)
        except (FileNotFoundError, IsADirectoryError):
            pass


@pytest.fixture
def start_daemon(wek_binary, short_dir, zctx):
    """start_daemon(runner=None) -> a ready Daemon (the fake runner unless one is given)."""
    started = []

    def start(runner=None):
        if runner is None:
            runner = short_dir / "graph_host"
            assert runner.exists(), "request the fake_runner fixture"
        daemon = Daemon(wek_binary("executor_daemon"), runner, short_dir, f"exec{len(started)}", zctx)
        started.append(daemon)
        return daemon.wait_ready()

    yield start
    try:
        close_all(daemon.stop for daemon in started)
    finally:
        kill_listed_runners(short_dir / "runner.pids")

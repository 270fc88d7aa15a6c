"""Shared fixtures for the integration tests: where the build is, unique endpoints, waiting."""
import pathlib
import shutil
import tempfile

import pytest

from wek_testing import BUILD_DIR, SOURCE_DIR, binary, run_graph_hosts, wait_for  # noqa: F401


@pytest.fixture
def short_dir():
    """A short private folder: ipc:// paths must stay under ~100 bytes."""
    d = tempfile.mkdtemp(prefix="wek", dir="/tmp")
    yield pathlib.Path(d)
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def ipc(short_dir):
    """ipc("name") -> a unique ipc:// endpoint for this test."""
    return lambda name: f"ipc://{short_dir}/{name}.sock"


@pytest.fixture
def wek_binary():
    """wek_binary("name") -> path of a built program or plug-in (skips when absent)."""
    return binary


@pytest.fixture(name="wait_for")
def wait_for_fixture():
    return wait_for


@pytest.fixture
def launch(short_dir):
    """launch(config, pipeline_id=None, handshake=True) -> a running graph_host (wek_testing.Runner)."""
    yield from run_graph_hosts(short_dir)

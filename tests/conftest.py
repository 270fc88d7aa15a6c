"""Shared fixtures for the integration tests: where the build is, unique endpoints, waiting."""
import os
import pathlib
import shutil
import tempfile
import time

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("WEK_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[1]))
BUILD_DIR = pathlib.Path(os.environ.get("WEK_BUILD_DIR", SOURCE_DIR / "build"))


def binary(name: str) -> pathlib.Path:
    """A program of the build (bin/) or a plug-in (lib/)."""
    for sub in ("bin", "lib"):
        p = BUILD_DIR / sub / name
        if p.exists():
            return p
    pytest.skip(f"{name} is not built")


def wait_for(predicate, timeout=10.0, interval=0.02, what="condition"):
    """Poll predicate until it returns a truthy value; fail the test after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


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

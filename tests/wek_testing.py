"""Paths of the build and small helpers shared by the integration tests (importable by name)."""
import os
import pathlib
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

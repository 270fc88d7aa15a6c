"""Paths of the build and small helpers shared by the integration tests (importable by name)."""
import os
import pathlib
import sys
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


def wait_for(predicate, timeout=10.0, what="condition", interval=0.02):
    """Poll predicate until it returns a truthy value; fail the test after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


sys.path.insert(0, str(SOURCE_DIR / "tools" / "headset_simulator"))
import launcher  # noqa: E402  (the headset simulator's own launcher)


def run_simulators(tmp_path, *default_args):
    """Body of a `simulator` fixture: yields start(*args) -> a running launcher.Simulator with
    its own frame log; stops every simulator started when the test ends."""
    running = []

    def start(*args):
        sim = launcher.Simulator(*default_args, *args, frame_log=tmp_path / f"frames-{len(running)}.jsonl")
        running.append(sim)
        return sim

    yield start
    for sim in running:
        sim.stop()

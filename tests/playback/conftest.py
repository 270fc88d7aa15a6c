"""Fixture of the playback node's tests: the stand-in recording service."""
import pytest

from playback_peers import Standin


@pytest.fixture
def standin(short_dir, ipc):
    """standin(*options) -> a running stand-in recording service (stopped when the test ends)."""
    running = []

    def start(*options):
        s = Standin(short_dir, ipc(f"rec{len(running)}"), [str(o) for o in options])
        running.append(s)
        return s

    yield start
    failures = []
    for s in running:  # every one stopped, even after one that fails
        try:
            s.stop()
        except AssertionError as e:
            failures.append(str(e))
    assert not failures, failures

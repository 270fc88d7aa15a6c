"""The stand-in recording service refuses a recordings folder that is not there, keeps its socket
owner-only and removes it when it is stopped."""
import signal
import stat
import subprocess
import sys

import pytest

from playback_peers import STANDIN


# Runs the stand-in so that a stop signal can land only on a thread other than the main one,
# as it can on one of libzmq's threads just started and not yet blocking signals.
ON_ANOTHER_THREAD = """
import runpy, signal, sys, threading
threading.Thread(target=threading.Event().wait, daemon=True).start()
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def run_standin(endpoint, recordings, prelude=None):
    start = [sys.executable, str(STANDIN)] if prelude is None else [sys.executable, "-c", prelude, str(STANDIN)]
    return subprocess.Popen([*start, "--endpoint", endpoint, "--recordings", str(recordings)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


@pytest.mark.parametrize("make, says", [(lambda p: None, "no such folder"),
                                        (lambda p: p.write_text("{}"), "not a folder")])
def test_a_recordings_folder_that_is_not_there_is_refused(short_dir, make, says):
    recordings = short_dir / "recordings"
    make(recordings)
    proc = run_standin(f"ipc://{short_dir}/rec.sock", recordings)
    out, err = proc.communicate(timeout=30)
    assert proc.returncode != 0 and out == ""
    assert f"--recordings {recordings}: {says}" in err
    assert not (short_dir / "rec.sock").exists()


@pytest.mark.parametrize("prelude", [None, ON_ANOTHER_THREAD], ids=["main-thread", "another-thread"])
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_the_socket_is_owner_only_and_removed_on_a_stop_signal(short_dir, sig, prelude):
    sock = short_dir / "rec.sock"
    proc = run_standin(f"ipc://{sock}", short_dir, prelude)
    try:
        assert proc.stdout.readline().startswith("ready")
        assert stat.S_ISSOCK(sock.stat().st_mode) and stat.S_IMODE(sock.stat().st_mode) == 0o600
        proc.send_signal(sig)
        assert proc.wait(timeout=30) == 0
    finally:
        proc.kill()
        proc.wait()
    assert not sock.exists()

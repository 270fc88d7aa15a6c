"""scripts/run.sh as the front page starts it, shared by the modules that run its examples."""
import os
import signal
import subprocess

import pytest

from wek_testing import BUILD_DIR, SOURCE_DIR, wait_for
from reference_examples import SERVER_ADDRESS, answers, stop


class RunSh:
    def __init__(self, proc, tmp):
        self.proc = proc
        self.tmp = tmp  # its TMPDIR: the simulator's files are in the one wek-run.* folder there

    @property
    def frames_log(self):
        (folder,) = self.tmp.glob("wek-run.*")
        return folder / "frames.jsonl"


@pytest.fixture(scope="module")
def run_sh(tmp_path_factory):
    """scripts/run.sh: the server on its default socket against the bundled simulator."""
    assert not os.path.exists("/tmp/wek-interface.sock"), "another server holds the default address"
    folder = tmp_path_factory.mktemp("run")
    tmp = folder / "tmp"
    tmp.mkdir()
    out = folder / "run.out"
    with open(out, "w") as log:
        proc = subprocess.Popen([str(SOURCE_DIR / "scripts" / "run.sh")], cwd=SOURCE_DIR, stdout=log,
                                stderr=subprocess.STDOUT, start_new_session=True,
                                env=dict(os.environ, BUILD_DIR=str(BUILD_DIR), TMPDIR=str(tmp)))
    wait_for(lambda: proc.poll() is not None or (os.path.exists("/tmp/wek-interface.sock") and answers(
        SERVER_ADDRESS, {"feature": "system", "operation": "get_state"})), timeout=300, what="scripts/run.sh")
    assert proc.poll() is None, out.read_text()
    yield RunSh(proc, tmp)
    assert stop(proc, signal.SIGINT) == 0, out.read_text()[-3000:]
    assert not list(tmp.glob("wek-run.*")), "scripts/run.sh left its folder"

"""scripts/test.sh keeps /tmp private wherever the checkout is: a checkout (or build folder)
under /tmp is seen inside at its own path, and nothing else of the machine's /tmp is."""
import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

from wek_testing import SOURCE_DIR

FAKE_PYTHON = """#!/bin/sh
# Stands in for the test run: says what it sees of /tmp.
echo "tmp: $(ls -A /tmp | tr '\\n' ' ')"
cat "$(dirname "$0")/../../marker" 2>/dev/null || echo "no checkout"
[ -n "$BUILD_DIR" ] && cat "$BUILD_DIR/marker" 2>/dev/null || echo "no build"
"""


def fake_checkout(parent, build_inside):
    root = parent / "checkout"
    root.mkdir()
    (root / "scripts").mkdir()
    shutil.copy(SOURCE_DIR / "scripts" / "test.sh", root / "scripts" / "test.sh")
    (root / ".venv" / "bin").mkdir(parents=True)
    python = root / ".venv" / "bin" / "python"
    python.write_text(FAKE_PYTHON)
    python.chmod(0o755)
    (root / "marker").write_text("checkout seen\n")
    build = root / "build" if build_inside else parent / "build"
    build.mkdir()
    (build / "marker").write_text("build seen\n")
    return root, build


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("unshare") is None, reason="needs root and unshare")
@pytest.mark.parametrize("build_inside", [True, False])
def test_a_checkout_under_tmp_gets_a_private_tmp(build_inside):
    parent = pathlib.Path(tempfile.mkdtemp(prefix="wek-iso", dir="/tmp"))
    neighbour = tempfile.mkdtemp(prefix="wek-neighbour", dir="/tmp")  # another's files in the machine's /tmp
    try:
        root, build = fake_checkout(parent, build_inside)
        # The isolated half of the script (after its set-up), as it runs itself.
        result = subprocess.run(["unshare", "--net", "--mount", "--propagation", "private", "bash",
                                 str(root / "scripts" / "test.sh"), "--inner"], capture_output=True, text=True,
                                timeout=120, env=dict(os.environ, BUILD_DIR=str(build)))
        seen = result.stdout
        assert "checkout seen" in seen and "build seen" in seen, seen + result.stderr
        tmp_line = next(line for line in seen.splitlines() if line.startswith("tmp: "))
        assert os.path.basename(neighbour) not in tmp_line, tmp_line
        # Only the folders that lead to the checkout and the build.
        assert set(tmp_line.split()[1:]) == {parent.name}, tmp_line
    finally:
        shutil.rmtree(parent, ignore_errors=True)
        shutil.rmtree(neighbour, ignore_errors=True)

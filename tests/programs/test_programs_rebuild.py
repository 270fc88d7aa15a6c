"""A start of scripts/run.sh with nothing changed does no build work: configuring the build folder
again rewrites nothing the build depends on, so neither the plug-ins nor anything else is redone."""
import shutil
import subprocess

import pytest

from wek_testing import BUILD_DIR, SOURCE_DIR


def build():
    """Runs the build; returns ninja's lines ("ninja: no work to do." when there was nothing)."""
    done = subprocess.run([shutil.which("ninja"), "-C", str(BUILD_DIR), "-j", "4"], capture_output=True, text=True,
                          timeout=1800)
    return done.returncode, done.stdout.splitlines()


def test_configuring_again_leaves_nothing_to_build():
    if shutil.which("ninja") is None or not (BUILD_DIR / "build.ninja").exists():
        pytest.skip("not a Ninja build folder")
    if build()[0] != 0:
        pytest.skip("the build folder does not build")
    subprocess.run(["cmake", "-S", str(SOURCE_DIR), "-B", str(BUILD_DIR)], capture_output=True, timeout=300,
                   check=True)
    rc, lines = build()
    assert rc == 0 and lines[-1] == "ninja: no work to do.", lines

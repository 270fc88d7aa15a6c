"""Interpreter start-up of the Python node: once per process, under graph_host's local symbol
scope, and with a private runtime beside the plug-in in each layout that is looked for."""
import os
import shutil
import subprocess

import pytest

START = "[PythonVM] Initializing Python interpreter"
DONE = "[PythonVM] Initialization complete"
FALLBACK = "[PythonVM] bundled runtime failed to start; falling back to the linked Python"


def debian_stdlib():
    out = subprocess.run(["/usr/bin/python3", "-c",
                          "import sys, sysconfig; print(sysconfig.get_paths()['stdlib']);"
                          "print('python%d.%d' % sys.version_info[:2])"],
                         check=True, capture_output=True, text=True).stdout.split()
    return out[0], out[1]


@pytest.fixture
def installed(wek_binary, tmp_path):
    """installed(home_parts) -> plug-in copied to <root>/lib, with <root>/python/<home_parts>
    holding lib/pythonX.Y (Debian's standard library) when home_parts is not None."""
    def make(home_parts=None, stdlib=True):
        root = tmp_path / "root"
        (root / "lib").mkdir(parents=True)
        plugin = root / "lib" / "libpythonhost_probe.so"
        shutil.copy(wek_binary("libpythonhost_probe.so"), plugin)
        home = None
        if home_parts is not None:
            home = root / "python" / home_parts
            (home / "lib").mkdir(parents=True)
            if stdlib:
                path, name = debian_stdlib()
                os.symlink(path, home / "lib" / name)
        return plugin, home
    return make


def lines(proc):
    return proc.stdout.splitlines()


def test_default_start_imports_extension_modules_under_local_scope(run_probe, wek_binary):
    proc = run_probe("""
        import math, numpy
        print("sqrt", math.sqrt(16.0), numpy.sqrt(numpy.array([4.0]))[0])
    """)
    assert proc.returncode == 0, proc.stderr
    plugin = str(wek_binary("libpythonhost_probe.so"))
    assert lines(proc) == [
        START,
        "[PythonNodeWrapper] DEBUG: Full library path from dladdr: " + plugin,
        "[PythonNodeWrapper] DEBUG: Library directory: " + os.path.dirname(plugin),
        DONE,
        "sqrt 4.0 2.0",
    ]


@pytest.mark.parametrize("home_parts", ["", "Python.framework/Versions/3.x"])
def test_private_runtime_beside_the_plugin_is_the_home(run_probe, installed, home_parts):
    plugin, home = installed(home_parts)
    if home_parts:
        os.symlink(home, home.parent / "Current")  # skipped although it holds lib
    proc = run_probe("import sys, math; print('prefix', sys.prefix)", plugin=plugin)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    out = lines(proc)
    assert out[0] == START and out[3:] == [
        "[PythonVM] using bundled Python at " + str(home).rstrip("/"), DONE, "prefix " + str(home).rstrip("/")]


def test_versions_holding_only_current_is_no_home(run_probe, installed):
    plugin, home = installed("Python.framework/Versions/Current")
    proc = run_probe("import sys; print('prefix', sys.prefix)", plugin=plugin)
    assert proc.returncode == 0, proc.stderr
    assert lines(proc)[3:] == [DONE, "prefix /usr"]


def test_failed_configured_start_reaches_the_fallback(run_probe, installed):
    # A home without a standard library fails inside Py_InitializeFromConfig; the runtime is
    # then half started, and the plain start that follows ends the process with a fatal error,
    # which no code of ours can catch. That is why this runs in a child process.
    plugin, home = installed("", stdlib=False)
    proc = run_probe("print('never')", plugin=plugin)
    out = lines(proc)
    assert out[3].startswith("[PythonVM] Py_InitializeFromConfig failed: ")
    assert out[4] == FALLBACK
    assert "never" not in proc.stdout and DONE not in out
    assert proc.returncode != 0 and "Fatal Python error" in proc.stderr

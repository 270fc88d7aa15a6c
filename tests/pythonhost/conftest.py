"""Runs Python code inside the test-only probe plug-in, loaded as graph_host loads plug-ins."""
import json
import subprocess
import textwrap

import pytest


@pytest.fixture
def run_probe(wek_binary, tmp_path):
    """run_probe(code, plugin=None) -> CompletedProcess of the probe runner executing code."""
    runner = wek_binary("pythonhost_probe_runner")
    default_plugin = wek_binary("libpythonhost_probe.so")

    def run(code, plugin=None):
        script = tmp_path / "probe_script.py"
        script.write_text(textwrap.dedent(code))
        return subprocess.run([str(runner), str(plugin or default_plugin), "pythonhost_probe_run", str(script)],
                              capture_output=True, text=True, timeout=120)

    return run


@pytest.fixture
def python_node(wek_binary, tmp_path):
    """python_node(script_text, commands, config=None, plugin=None, cwd=None, **create_options)
    -> (rc, events, lines): node_harness drives libpythonhost (or the copy `plugin`) with the
    script (none when script_text is None: the node then looks for one); `events` are the
    harness's JSON lines, `lines` everything else on standard output (the node's and the
    script's lines). Later "create" commands load the same plug-in and script by default."""
    harness = wek_binary("node_harness")

    def run(script, commands, config=None, plugin=None, cwd=None, **create_options):
        module = str(plugin or wek_binary("libpythonhost.so"))
        given = {}
        if script is not None:
            path = tmp_path / "node_script.py"
            path.write_text(textwrap.dedent(script))
            given = {"py_file_path": str(path)}
        create = {"cmd": "create", "module": module, "config": {**given, **(config or {})}, **create_options}
        later = [{"module": module, **c, "config": {**given, **c.get("config", {})}}
                 if c["cmd"] == "create" else c for c in commands]
        text = "\n".join(json.dumps(c) for c in [create, *later]) + "\n"
        proc = subprocess.run([str(harness)], input=text, capture_output=True, text=True, timeout=120,
                              cwd=cwd or tmp_path)
        events, lines = [], []
        for line in proc.stdout.splitlines():
            if line.startswith('{"'):
                events.append(json.loads(line))
            else:
                lines.append(line)
        return proc.returncode, events, lines

    return run


EXTENSION = r"""
#include <Python.h>
static struct PyModuleDef def = {PyModuleDef_HEAD_INIT, "wekext", NULL, -1, NULL};
PyMODINIT_FUNC PyInit_wekext(void) {
    PyObject* m = PyModule_Create(&def);
    if (m && PyModule_AddStringConstant(m, "VERSION", WEKEXT_VERSION) < 0) Py_CLEAR(m);
    return m;
}
"""


@pytest.fixture
def make_venv(tmp_path):
    """make_venv(name, version, extension=False) -> root of a virtual environment (made with
    Debian's Python, nothing downloaded) holding a tiny package "wekpkg" whose VERSION is
    `version`; with extension, also an extension module "wekext" (built here) of that VERSION."""
    def make(name, version, extension=False):
        root = tmp_path / name
        subprocess.run(["/usr/bin/python3", "-m", "venv", "--without-pip", str(root)], check=True)
        site = next(root.glob("lib/python3.*/site-packages"))
        (site / "wekpkg").mkdir()
        (site / "wekpkg" / "__init__.py").write_text(f"VERSION = {version!r}\n")
        if extension:
            source = tmp_path / f"wekext-{name}.c"
            source.write_text(EXTENSION)
            info = subprocess.run(["/usr/bin/python3", "-c", "import importlib.machinery, sysconfig; "
                                   "print(importlib.machinery.EXTENSION_SUFFIXES[0]); "
                                   "print(sysconfig.get_paths()['include'])"],
                                  capture_output=True, text=True, check=True).stdout.split()
            subprocess.run(["cc", "-shared", "-fPIC", f"-I{info[1]}", f'-DWEKEXT_VERSION="{version}"',
                            "-o", str(site / ("wekext" + info[0])), str(source)], check=True)
        return root
    return make

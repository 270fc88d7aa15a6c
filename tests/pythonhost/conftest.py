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
    """python_node(script_text, commands, config=None, **create_options) -> (rc, events, lines):
    node_harness drives libpythonhost with the script; `events` are the harness's JSON lines,
    `lines` everything else on standard output (the node's and the script's lines)."""
    harness = wek_binary("node_harness")
    plugin = str(wek_binary("libpythonhost.so"))

    def run(script, commands, config=None, **create_options):
        path = tmp_path / "node_script.py"
        path.write_text(textwrap.dedent(script))
        node_config = {"py_file_path": str(path), **(config or {})}
        create = {"cmd": "create", "module": plugin, "config": node_config, **create_options}
        # Later creates load the same plug-in and script unless they say otherwise.
        later = [{"module": plugin, **c, "config": {"py_file_path": str(path), **c.get("config", {})}}
                 if c["cmd"] == "create" else c for c in commands]
        text = "\n".join(json.dumps(c) for c in [create, *later]) + "\n"
        proc = subprocess.run([str(harness)], input=text, capture_output=True, text=True, timeout=120,
                              cwd=tmp_path)
        events, lines = [], []
        for line in proc.stdout.splitlines():
            if line.startswith('{"'):
                events.append(json.loads(line))
            else:
                lines.append(line)
        return proc.returncode, events, lines

    return run


@pytest.fixture
def make_venv(tmp_path):
    """make_venv(name, version) -> root of a virtual environment (made with Debian's Python,
    nothing downloaded) holding a tiny package "wekpkg" whose VERSION is `version`."""
    def make(name, version):
        root = tmp_path / name
        subprocess.run(["/usr/bin/python3", "-m", "venv", "--without-pip", str(root)], check=True)
        site = next(root.glob("lib/python3.*/site-packages"))
        (site / "wekpkg").mkdir()
        (site / "wekpkg" / "__init__.py").write_text(f"VERSION = {version!r}\n")
        return root
    return make

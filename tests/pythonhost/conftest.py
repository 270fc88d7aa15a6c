"""Runs Python code inside the test-only probe plug-in, loaded as graph_host loads plug-ins."""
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
        return subprocess.run([str(runner), str(plugin or default_plugin), str(script)],
                              capture_output=True, text=True, timeout=120)

    return run

"""The plug-in's exported self-test `main`, run through plugin_main: three script nodes one
after the other, two in virtual environments of their own."""
import os
import subprocess
import textwrap

NODE = '''
class {cls}:
    def __init__(self, config, produce, log):
        self.produce, self.log = produce, log
    def on_start(self):
        try:
            import wekpkg
            self.produce("wekpkg " + wekpkg.VERSION)
        except ImportError:
            self.produce("no wekpkg")
    def on_stop(self): pass
    def on_data(self, data): self.produce(data)
    def on_signal(self, name, args):
        self.produce({{"name": name, **args}})
        self.produce([1.0, 2.0, 3.0])
        self.produce(self.log is None)
'''

ROWS = [("ML_Node", "MLTestNode", "test_ml_node.py"), ("Data_Node", "DataTestNode", "test_data_node.py"),
        ("System_Node", "SystemTestNode", "test_system_node.py")]


def run_self_test(wek_binary, test_dir):
    env = dict(os.environ, WEK_PYTHONHOST_TEST_DIR=str(test_dir))
    return subprocess.run([str(wek_binary("plugin_main")), str(wek_binary("libpythonhost.so"))],
                          capture_output=True, text=True, timeout=120, env=env)


def test_self_test_keeps_each_nodes_environment_apart(wek_binary, tmp_path, make_venv):
    make_venv("test_venv_1", "1.0")
    make_venv("test_venv_2", "2.0")
    for _, cls, script in ROWS:
        (tmp_path / script).write_text(NODE.format(cls=cls))
    proc = run_self_test(wek_binary, tmp_path)
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout.splitlines()
    assert out[:3] == ["=== PythonHost Context Isolation Test ===",
                       "This test demonstrates the actual PythonHost node with context isolation.",
                       "Multiple nodes with different virtual environments will be tested."]
    assert "ML Environment: " + str(tmp_path / "test_venv_1") in out
    # main starts the interpreter itself: the node's start-up finds it running and searches nothing.
    start = out.index("[PythonVM] Initializing Python interpreter")
    assert out[start + 1] == "[PythonVM] Initialization complete"
    assert out.count("[PythonVM] Initializing Python interpreter") == 1
    # Only what a user needs: no trace of the nodes' inner steps.
    assert not [l for l in out if "DEBUG" in l or l.startswith(("[PythonNodeWrapper", "[PythonContextManager"))], out
    produced = {name: [l[len(name) + 2 + len(" PRODUCED: "):] for l in out if l.startswith(f"[{name}] PRODUCED: ")]
                for name, _, _ in ROWS}
    data = ["42 (int)", "3.14 (double)", None, "1 (bool)", "[1, 2, 3, 4, 5] (vector<double>)",
            "[10, 20, 30, 40, 50] (vector<int>)", "unknown type", "[1, 2, 3] (vector<double>)", "1 (bool)"]
    for (name, _, _), first in zip(ROWS, ["wekpkg 1.0 (string)", "wekpkg 2.0 (string)", "no wekpkg (string)"]):
        expected = [first] + [d if d else f"hello from {name} (string)" for d in data]
        assert produced[name] == expected, name
        assert f"[{name}] Node destroyed successfully" in out
    assert out[-5:] == ["Check the output above to verify that:",
                        "1. Each PythonHost node shows its own Python environment",
                        "2. Different packages are available in each context",
                        "3. No conflicts between different virtual environments",
                        "4. Context isolation works properly in the native wrapper"]


def test_self_test_without_its_directory_still_runs_every_node_and_fails(wek_binary, tmp_path):
    proc = run_self_test(wek_binary, tmp_path / "missing")
    assert proc.returncode == 1
    assert proc.stderr.splitlines()[-1] == "Node tests failed: ML_Node, Data_Node, System_Node"
    out = proc.stdout.splitlines()
    assert "=== Test Complete ===" in out and "[ML_Node] Node created successfully" in out
    for name, _, _ in ROWS:
        assert f"[{name}] Node destroyed successfully" in out
    assert sum(l.endswith("] Error initializing Python file: " + l.split(": ", 1)[-1]) and
               "Error initializing Python file" in l for l in out) == 3
    assert not proc.stderr.strip() or "Error:" not in proc.stderr


def test_self_test_fails_when_one_node_reports_an_error(wek_binary, tmp_path, make_venv):
    make_venv("test_venv_1", "1.0")
    make_venv("test_venv_2", "2.0")
    for _, cls, script in ROWS:
        (tmp_path / script).write_text(NODE.format(cls=cls))
    (tmp_path / "test_data_node.py").write_text(NODE.format(cls="DataTestNode").replace(
        "def on_data(self, data): self.produce(data)", "def on_data(self, data): raise ValueError(data)"))
    proc = run_self_test(wek_binary, tmp_path)
    assert proc.returncode == 1
    assert proc.stderr.splitlines()[-1] == "Node tests failed: Data_Node"
    assert "[System_Node] Node destroyed successfully" in proc.stdout.splitlines()

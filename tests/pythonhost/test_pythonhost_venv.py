"""Per-node virtual environments in the one shared interpreter: what activation does to
sys.path and the prefixes, what restoration undoes, and modules imported afresh per node."""
import json

STATE = """
import json, sys
try:
    import wekpkg
    version = wekpkg.VERSION
except ImportError:
    version = None
print("STATE " + json.dumps({"path": sys.path, "id": id(sys.path), "prefix": sys.prefix,
                             "exec_prefix": sys.exec_prefix, "wekpkg": version}), flush=True)
class UDFNode:
    def __init__(self, config, produce, log): pass
    def on_stop(self): pass
"""


def states(lines):
    return [json.loads(l[len("STATE "):]) for l in lines if l.startswith("STATE ")]


def test_each_node_sees_its_own_environment_and_restoration_undoes_it(python_node, make_venv):
    v1 = make_venv("env1", "1.0")
    v2 = make_venv("env2", "2.0")
    rc, events, lines = python_node(STATE, [
        {"cmd": "destroy"},
        {"cmd": "create", "config": {"venv_path": str(v1)}},
        {"cmd": "shutdown"}, {"cmd": "destroy"},
        {"cmd": "create", "config": {"venv_path": str(v2) + "/"}},
        {"cmd": "shutdown"}, {"cmd": "destroy"},
        {"cmd": "create"},
    ])
    assert rc == 0
    plain, first, second, after = states(lines)
    site1 = next(v1.glob("lib/python3.*/site-packages"))
    assert plain["wekpkg"] is None
    assert first["path"] == [str(site1)] + plain["path"] + ["."]
    assert first["prefix"] == first["exec_prefix"] == str(v1) and first["wekpkg"] == "1.0"
    # A trailing slash stays in the prefixes and doubles in the site-packages path.
    assert second["path"][0] == str(v2) + "//" + str(site1.relative_to(v1)).replace("env1", "env2")
    assert second["path"][1:] == plain["path"] + ["."]
    assert second["prefix"] == str(v2) + "/" and second["wekpkg"] == "2.0"
    assert after == plain  # the same list object, the same entries, the module gone again
    assert lines.count("[PythonContextManager-node_2] Context deactivated") == 1
    assert "[PythonContextManager-node_2] Added venv site-packages: " + str(site1) in lines
    assert "[PythonContextManager-node_2] Context activated for venv: " + str(v1) in lines
    assert any(l.startswith("[PythonContextManager-node_2] Loaded module: dynamic_module_node_2 from ")
               for l in lines)


def test_missing_site_packages_still_activates_and_is_an_error(python_node, tmp_path):
    root = tmp_path / "not_a_venv"
    rc, events, lines = python_node(STATE, [], config={"venv_path": str(root)})
    (state,) = states(lines)
    assert state["prefix"] == str(root) and state["path"][-1] == "."
    assert any(l.startswith("[PythonContextManager-node_1] Warning: venv site-packages not found: " + str(root))
               for l in lines)
    errors = [e["message"] for e in events if e["event"] == "log" and e["level"] == 3]
    assert errors == [f"venv site-packages not found: {root}/lib/python3.11/site-packages"]


def test_script_failing_in_its_environment(python_node, make_venv):
    venv = make_venv("env", "1.0")
    rc, events, lines = python_node("raise ImportError('nope')\n", [{"cmd": "shutdown"}],
                                    config={"venv_path": str(venv)})
    assert rc == 0
    failed = [i for i, l in enumerate(lines) if l.startswith("[PythonContextManager-node_1] Error loading module: ")]
    assert failed
    assert any(l.startswith("[PythonNodeWrapper-node_1] Error initializing Python file: ") for l in lines[failed[0]:])
    # The context stays active after a failed load, until shutdown restores it.
    assert "[PythonContextManager-node_1] Context deactivated" in lines


def test_an_environment_shadowing_a_loaded_standard_module_fails_naming_it(python_node, make_venv):
    venv = make_venv("env", "1.0")
    site = next(venv.glob("lib/python3.*/site-packages"))
    (site / "codecs.py").write_text("SHADOW = True\n")
    rc, events, lines = python_node(STATE, [], config={"venv_path": str(venv)})
    (error,) = [e for e in events if e["event"] == "log" and e["level"] == 3]
    assert error["message"] == "Error initializing Python file"
    import codecs
    assert error["context"]["error"] == (
        f"ImportError: Module 'codecs' loaded from {codecs.__file__} cannot be set aside for the environment "
        f"{venv} (the standard library's)")
    assert not states(lines)  # the script never ran

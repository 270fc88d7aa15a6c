"""Script discovery when the configuration names no script: the candidate list, what is
printed, the fallback, and candidates that another user could have placed or changed."""
import os
import shutil
import tempfile

import pytest

PREFIX = "[PythonNodeWrapper-node_1"

FOUND = """
class UDFNode:
    def __init__(self, config, produce, log): self.produce = produce
    def on_start(self): pass
    def on_data(self, data): self.produce("found " + str(data))
"""


@pytest.fixture
def layout(wek_binary):
    """A short tree <root>/o/lib/libpythonhost.so and a working directory <root>/w."""
    root = tempfile.mkdtemp(prefix="wekd", dir="/tmp")
    os.makedirs(f"{root}/o/lib")
    os.makedirs(f"{root}/w")
    plugin = f"{root}/o/lib/libpythonhost.so"
    shutil.copy(wek_binary("libpythonhost.so"), plugin)
    yield root, plugin
    shutil.rmtree(root, ignore_errors=True)


def own(lines):
    return [l[len(PREFIX):] for l in lines if l.startswith(PREFIX)]


def checked(lines):
    return [l[len("] DEBUG: Checking path: "):] for l in own(lines) if l.startswith("] DEBUG: Checking path: ")]


def sdk(*dirs):
    out = []
    for d in dirs:
        out += [f"{d}/resources/sdk/node/scripts/index.py", f"{d}/stack/resources/sdk/node/scripts/index.py"]
    return out


def test_nothing_found_lists_every_candidate_then_falls_back(python_node, layout):
    root, plugin = layout
    rc, events, lines = python_node(None, [], plugin=plugin, cwd=f"{root}/w")
    tmp = os.path.dirname(root)
    expected = ([f"{root}/o/scripts/index.py", f"{root}/scripts/index.py"]
                + [p.replace("//", "/") for p in sdk(f"{root}/o/lib", f"{root}/o", root, tmp, "")]
                + [f"{root}/w/scripts/index.py"]
                + [p.replace("//", "/") for p in sdk(f"{root}/w", root, tmp, "")])
    assert checked(lines) == expected
    o = own(lines)
    assert f"] ========== DEBUG: Searching {len(expected)} potential script paths ==========" in o
    assert "] DEBUG: Library is in 'lib' subdirectory" in o
    assert (f"] ========== WARNING: No packaged script found after searching {len(expected)} paths, "
            "using fallback defaults ==========") in o
    assert "] ========== FALLBACK: py_file_path=mynode.py, node_class_name=UDFNode ==========" in o
    assert "] Final configuration: py_file_path=mynode.py, node_class_name=UDFNode, " \
           "venv_path=(empty, using system Python)" in o


def test_finding_no_packaged_script_is_a_warning_naming_the_places(python_node, layout):
    root, plugin = layout
    _, events, lines = python_node(None, [], plugin=plugin, cwd=f"{root}/w")
    warnings = [e for e in events if e["event"] == "log" and e["level"] == 2]
    assert [w["message"] for w in warnings] == ["No packaged script found"]
    assert warnings[0]["context"]["searched"] == checked(lines)
    assert warnings[0]["context"]["node"] == "node_1"
    os.makedirs(f"{root}/o/scripts")
    with open(f"{root}/o/scripts/index.py", "w") as f:
        f.write(FOUND)
    _, events, _ = python_node(None, [], plugin=plugin, cwd=f"{root}/w")
    assert not [e for e in events if e["event"] == "log" and e["level"] == 2]


def test_upward_walks_stop_after_six_directories(python_node, layout):
    root, plugin = layout
    deep = f"{root}/w/a/b/c/d/e/f/g"
    os.makedirs(deep)
    _, _, lines = python_node(None, [], plugin=plugin, cwd=deep)
    cwd_part = checked(lines)[checked(lines).index(f"{deep}/scripts/index.py") + 1:]
    assert cwd_part == sdk(deep, f"{root}/w/a/b/c/d/e/f", f"{root}/w/a/b/c/d/e", f"{root}/w/a/b/c/d",
                           f"{root}/w/a/b/c", f"{root}/w/a/b")


def test_found_script_runs_as_udfnode_without_venv(python_node, layout):
    root, plugin = layout
    os.makedirs(f"{root}/o/scripts")
    with open(f"{root}/o/scripts/index.py", "w") as f:
        f.write(FOUND)
    rc, events, lines = python_node(None, [{"cmd": "data", "packet": {"type": 0, "value": 1}}], plugin=plugin,
                                    cwd=f"{root}/w", config={"node_class_name": "Other", "venv_path": "/x"})
    assert [e["packet"] for e in events if e["event"] == "packet"] == [{"type": 2, "value": "found 1"}]
    o = own(lines)
    assert f"] ========== SUCCESS: Found script file directly: {root}/o/scripts/index.py ==========" in o
    assert checked(lines) == [f"{root}/o/scripts/index.py"]
    assert "] No venv specified, using system Python" in o


def test_scripts_directory_without_index_is_listed(python_node, layout):
    root, plugin = layout
    os.makedirs(f"{root}/w/scripts/sub")
    open(f"{root}/w/scripts/other.py", "w").close()
    _, _, lines = python_node(None, [], plugin=plugin, cwd=f"{root}/w")
    o = own(lines)
    at = o.index("] DEBUG: scripts/ directory found!")
    listing = o[at + 2:at + 4]
    assert sorted(listing) == ["]   [DIR] sub", "]   [FILE] other.py"]
    assert o[at + 5] == f"] DEBUG: scripts/ directory exists but index.py not found at {root}/w/scripts/index.py"


@pytest.mark.parametrize("change", ["group_writable", "world_writable", "foreign_owner"])
def test_scripts_others_could_have_changed_are_skipped(python_node, layout, change):
    root, plugin = layout
    os.makedirs(f"{root}/o/scripts")
    script = f"{root}/o/scripts/index.py"
    with open(script, "w") as f:
        f.write(FOUND)
    if change == "group_writable":
        os.chmod(script, 0o664)
    elif change == "world_writable":
        os.chmod(script, 0o646)
    else:
        if os.geteuid() != 0:
            pytest.skip("changing a file's owner needs root")
        os.chown(script, 65534, 65534)
    _, events, lines = python_node(None, [{"cmd": "data", "packet": {"type": 0, "value": 1}}], plugin=plugin,
                                   cwd=f"{root}/w")
    o = own(lines)
    assert ("] DEBUG: Skipping script not owned by this user or root, or writable by others: " + script) in o
    assert not any("SUCCESS" in l for l in o)
    assert not [e for e in events if e["event"] == "packet"]


def test_null_path_with_nothing_found_fails_create(python_node, layout):
    root, plugin = layout
    _, events, lines = python_node(None, [], plugin=plugin, cwd=f"{root}/w", config={"py_file_path": None})
    errors = [e for e in events if e["event"] == "error"]
    assert errors and errors[0]["cmd"] == "create" and "type must be string, but is null" in errors[0]["error"]
    assert "[PythonNodeWrapper] Destructed" in lines

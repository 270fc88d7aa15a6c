"""A Python node inside a real pipeline run by executor_daemon: test source -> Python node
(doubles the values, fails on one block) -> repeater -> test sink."""
import uuid

import pytest

from wek_testing import read_json_lines

SCRIPT = '''
class UDFNode:
    def __init__(self, config, produce, log):
        self.produce, self.factor = produce, config["factor"]
    def on_start(self): pass
    def on_stop(self): pass
    def on_signal(self, name, args): pass
    def on_data(self, block):
        if block["timestamps"][0][0] == 3.0:
            raise RuntimeError("block 3 fails on purpose")
        self.produce({"values": [[v * self.factor for v in row] for row in block["values"]],
                      "timestamps": block["timestamps"]})
'''


def read_lines(path):
    return read_json_lines(path)


def run_chain(executor, wek_binary, wait_for, source, script, sink, count, during=None):
    """source -> Python node running `script` -> repeater -> test sink writing `sink`; runs until
    `count` packets reached the sink (then calls during(pipeline id)), stops and destroys."""
    lib = lambda name: str(wek_binary(f"lib{name}.so"))  # noqa: E731
    source_name, source_config = source
    config = {
        "nodes": [
            {"id": "source", "module_path": lib(source_name), "config": source_config},
            {"id": "py", "module_path": lib("pythonhost"), "config": script},
            {"id": "rep", "module_path": lib("repeater")},
            {"id": "sink", "module_path": lib("nodes_test_sink"), "config": {"path": str(sink)}},
        ],
        "pipes": [{"source": "source", "destination": "py"}, {"source": "py", "destination": "rep"},
                  {"source": "rep", "destination": "sink"}],
    }
    pid = "py" + uuid.uuid4().hex[:10]
    created = executor("create", {"pipelineId": pid, "config": config})
    try:
        assert created["success"] is True, created
        assert executor("start", {"pipelineId": pid})["success"] is True
        wait_for(lambda: len(read_lines(sink)) >= count, what=f"{count} packets at the sink")
        if during:
            during(pid)
        assert executor("stop", {"pipelineId": pid})["success"] is True
    finally:
        assert executor("destroy", {"pipelineId": pid})["success"] is True
    return read_lines(sink)


def test_python_node_transforms_data_in_a_pipeline(executor, wek_binary, short_dir, wait_for):
    script = short_dir / "double.py"
    script.write_text(SCRIPT)
    sink = short_dir / "sink.jsonl"

    def during(pid):
        assert executor("info", {"pipelineId": pid})["data"]["state"] == "running"
        assert executor("signal", {"pipelineId": pid, "signal": "START"})["success"] is True

    blocks = run_chain(executor, wek_binary, wait_for,
                       ("nodes_test_source", {"count": 8, "channels": 2, "samples": 3, "intervalMs": 5}),
                       {"py_file_path": str(script), "py_config": {"factor": 2}}, sink, 7, during)
    assert [b["type"] for b in blocks] == [13] * 7
    assert [b["value"]["timestamps"][0][0] for b in blocks] == [0.0, 1.0, 2.0, 4.0, 5.0, 6.0, 7.0]
    assert blocks[4]["value"]["values"] == [[10000.0] * 3, [10002.0] * 3]


# numpy under graph_host, which loads plug-ins with local symbol scope.
PEAKS = '''
import numpy as np
class UDFNode:
    def __init__(self, config, produce, log): self.produce = produce
    def on_start(self): pass
    def on_stop(self): pass
    def on_signal(self, name, args): pass
    def on_data(self, block):
        self.produce({"peak": [float(np.abs(np.asarray(row)).max()) for row in block["values"]]})
'''


def test_python_node_behind_the_waveform_source(executor, wek_binary, short_dir, wait_for):
    script = short_dir / "peaks.py"
    script.write_text(PEAKS)
    sink = short_dir / "peaks.jsonl"
    packets = run_chain(executor, wek_binary, wait_for, ("waveformsource", {"sampleRate": 250}),
                        {"py_file_path": str(script)}, sink, 3)
    for packet in packets:
        assert packet["type"] == 16
        peaks = packet["value"]["peak"]
        assert len(peaks) == 24 and all(0.0 <= p <= 1.0 + 1e-9 for p in peaks)


# Reports the version of "wekpkg" the script got at load, and the one its module object holds
# when data arrives; "none" when its environment has no such package.
VERSIONS = '''
try:
    import wekpkg
    LOADED = wekpkg.VERSION
except ImportError:
    wekpkg, LOADED = None, "none"
class UDFNode:
    def __init__(self, config, produce, log): self.produce, self.name = produce, config["name"]
    def on_start(self): pass
    def on_stop(self): pass
    def on_signal(self, name, args): pass
    def on_data(self, block):
        self.produce(" ".join([self.name, LOADED, wekpkg.VERSION if wekpkg else "none"]))
'''


# The same, with the import made in __init__, which runs during the pipeline's "create".
VERSIONS_IN_INIT = '''
class UDFNode:
    def __init__(self, config, produce, log):
        self.produce, self.name = produce, config["name"]
        try:
            import wekpkg
            self.package, self.loaded = wekpkg, wekpkg.VERSION
        except ImportError:
            self.package, self.loaded = None, "none"
    def on_start(self): pass
    def on_stop(self): pass
    def on_signal(self, name, args): pass
    def on_data(self, block):
        self.produce(" ".join([self.name, self.loaded, self.package.VERSION if self.package else "none"]))
'''


def python_nodes_config(wek_binary, script, sink, venvs):
    """test source -> one Python node per entry of venvs (None: no environment) -> test sink."""
    lib = lambda name: str(wek_binary(f"lib{name}.so"))  # noqa: E731
    nodes = [{"id": "source", "module_path": lib("nodes_test_source"), "config": {"count": 1, "samples": 1}},
             {"id": "sink", "module_path": lib("nodes_test_sink"), "config": {"path": str(sink)}}]
    pipes = []
    for i, venv in enumerate(venvs, 1):
        config = {"py_file_path": str(script), "py_config": {"name": f"py{i}"}}
        if venv is not None:
            config["venv_path"] = str(venv)
        nodes.insert(i, {"id": f"py{i}", "module_path": lib("pythonhost"), "config": config})
        pipes += [{"source": "source", "destination": f"py{i}"}, {"source": f"py{i}", "destination": "sink"}]
    return {"nodes": nodes, "pipes": pipes}


@pytest.mark.parametrize("text", [VERSIONS, VERSIONS_IN_INIT], ids=["module body", "__init__"])
def test_two_nodes_in_two_environments_each_run_their_own_package(executor, wek_binary, short_dir, make_venv,
                                                                   wait_for, text):
    script = short_dir / "versions.py"
    script.write_text(text)
    sink = short_dir / "versions.jsonl"
    config = python_nodes_config(wek_binary, script, sink,
                                 [make_venv("env1", "1.0"), make_venv("env2", "2.0"), None])
    pid = "py" + uuid.uuid4().hex[:10]
    assert executor("create", {"pipelineId": pid, "config": config})["success"] is True
    try:
        assert executor("start", {"pipelineId": pid})["success"] is True
        wait_for(lambda: len(read_lines(sink)) >= 3, what="one packet from each Python node")
    finally:
        executor("destroy", {"pipelineId": pid})
    assert sorted(p["value"] for p in read_lines(sink)) == ["py1 1.0 1.0", "py2 2.0 2.0", "py3 none none"]


def test_an_extension_module_of_another_environment_fails_create_naming_it(executor, wek_binary, short_dir,
                                                                            make_venv):
    script = short_dir / "ext.py"
    script.write_text(VERSIONS.replace("import wekpkg", "import wekext as wekpkg"))
    env1, env2 = make_venv("env1", "1.0", extension=True), make_venv("env2", "2.0", extension=True)
    config = python_nodes_config(wek_binary, script, short_dir / "ext.jsonl", [env1, env2])
    created = executor("create", {"pipelineId": "py" + uuid.uuid4().hex[:10], "config": config})
    assert created["success"] is False
    (loaded,) = env1.glob("lib/python3.*/site-packages/wekext*.so")
    assert created["message"] == (
        "Node 'py2' could not be created: Error initializing Python file: ImportError: Module 'wekext' loaded "
        f"from {loaded} cannot be set aside for the environment {env2} (an extension module)"), created

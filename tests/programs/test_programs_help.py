"""The build's programs folder holds the programs a user runs, and each of them answers --help."""
import re
import subprocess

import pytest

from wek_testing import BUILD_DIR, binary

USER_PROGRAMS = {"wek-interface-server", "executor_daemon", "graph_host", "plugin_main", "node_harness"}
PLUGINS = {f"lib{name}.so" for name in (
    "csvsink", "csvsource", "lslinlet", "playback", "pythonhost", "recordingsource", "recursivefilter", "repeater",
    "spectralpower", "streamfork", "streammerge", "transversalfilter", "waveformsource")}


def test_the_programs_folder_holds_only_what_a_user_runs():
    found = {p.name for p in (BUILD_DIR / "bin").iterdir()}
    assert found == USER_PROGRAMS, "test, driver and benchmark programs belong in tests/bin and bench/bin"


def test_the_plugins_folder_holds_only_the_plugins_and_what_they_load():
    found = {p.name for p in (BUILD_DIR / "lib").iterdir()}
    assert found == PLUGINS | {"libwek_recording_process.so"}, \
        "test and benchmark libraries belong in tests/lib and bench/lib"


@pytest.mark.parametrize("program, says", [
    ("wek-interface-server", ["--device-id", "--pid-file"]),
    ("executor_daemon", ["--endpoint", "--runner"]),
    ("graph_host", ["--pipeline-id", "--handshake-file"]),
    ("plugin_main", ["<plugin.so>", "exit status", "prints only\n\"Output received\" per block", "self-test"]),
    ("node_harness", ["create", "\"packet\"", "waitLog", "Example"]),
])
@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_each_program_answers_help_with_status_0(short_dir, program, says, flag):
    done = subprocess.run([str(binary(program)), flag], capture_output=True, text=True, timeout=30, cwd=short_dir)
    text = done.stdout + done.stderr
    assert done.returncode == 0, text
    assert "Usage: " in text
    for word in says:
        assert word in text, (word, text)


def test_the_harness_help_example_runs(tmp_path):
    text = subprocess.run([str(binary("node_harness")), "--help"], capture_output=True, text=True,
                          timeout=30, check=True).stdout
    example = text.split("Example", 1)[1].splitlines()[1:]
    script = "".join(line.strip() + "\n" for line in example if line.strip().startswith("{"))
    assert script.count("\n") >= 3
    # The example names the plug-in by its place in the build folder.
    script = re.sub(r'"build/lib/', f'"{BUILD_DIR}/lib/', script)
    done = subprocess.run([str(binary("node_harness"))], input=script, capture_output=True, text=True,
                          timeout=30, cwd=tmp_path)
    assert done.returncode == 0, done.stdout
    assert '"event":"packet"' in done.stdout and '"event":"error"' not in done.stdout, done.stdout

"""Every program started for a test, by the test itself or by a fixture of any scope, runs with
the sanitizer settings, and a report it writes fails a test: checked with a small test run of
its own against a build folder that says it is a sanitizer build."""
import os
import subprocess
import sys

import pytest

from wek_testing import SOURCE_DIR

# A stand-in for an instrumented program: it writes a report where the sanitizer runtime would
# (the log_path of its options, with its pid), and fails when Python would not use malloc.
PROGRAM = r'''
import os, sys
options = os.environ.get("ASAN_OPTIONS", "")
assert os.environ.get("PYTHONMALLOC") == "malloc", "no PYTHONMALLOC=malloc"
assert "log_path=" in options, "no log_path in ASAN_OPTIONS: " + options
if sys.argv[1] == "report":
    with open(options.rpartition("log_path=")[2].split(":")[0] + f".{os.getpid()}", "w") as f:
        f.write("ERROR: LeakSanitizer: detected memory leaks\n")
'''

INNER_TEST = '''
import subprocess, sys
import pytest

@pytest.fixture(scope="{scope}")
def program():
    subprocess.run([sys.executable, "-c", {program!r}, "{writes}"], check=True)

class TestScope:
    def test_with_the_program(self, program):
        pass
'''

SANITIZER_VARIABLES = ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "PYTHONMALLOC")


def run_inner(tmp_path, scope, writes):
    build = tmp_path / "build"
    build.mkdir()
    (build / "CMakeCache.txt").write_text("WEK_SANITIZE:STRING=address\n")
    test_file = tmp_path / "test_inner.py"
    test_file.write_text(INNER_TEST.format(scope=scope, program=PROGRAM, writes=writes))
    env = {k: v for k, v in os.environ.items() if k not in SANITIZER_VARIABLES}
    env.update(WEK_BUILD_DIR=str(build), PYTHONPATH=str(SOURCE_DIR / "tests"))
    return subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "conftest",
                           "--rootdir", str(tmp_path), str(test_file)],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("scope", ["session", "package", "module", "class", "function"])
@pytest.mark.parametrize("writes", ["report", "nothing"])
def test_a_program_of_any_fixture_scope_runs_with_the_settings_and_its_report_fails(tmp_path, scope, writes):
    result = run_inner(tmp_path, scope, writes)
    output = result.stdout + result.stderr
    if writes == "nothing":
        assert result.returncode == 0, output
    else:
        assert result.returncode == 1, output
        assert "sanitizer reports of programs started for" in output, output
        assert "ERROR: LeakSanitizer: detected memory leaks" in output, output

"""Fuzzes the device reply decoder with libFuzzer under AddressSanitizer and
UndefinedBehaviorSanitizer for a bounded time (clang, built here from the decoder's sources)."""
import os
import pathlib
import shutil
import subprocess

import pytest

from wek_testing import SOURCE_DIR
BUILD_DIR = pathlib.Path(os.environ.get("WEK_BUILD_DIR", SOURCE_DIR / "build"))
FUZZ_SECONDS = int(os.environ.get("WEK_FUZZ_SECONDS", "20"))

SOURCES = [
    "tests/device/reply_decoder_fuzz.cpp",
    "tests/device/fuzz_logger_stub.cpp",
    "core/device/websocket_json_protocol.cpp",
    "core/device/kadrel_orvane_strings.cpp",
    "core/device/manifest_data_accessor.cpp",
    "core/device/device_manifest.cpp",
    "core/device/manifest_text.cpp",
    "core/utils/json_limits.cpp",
    "core/utils/log_excerpt.cpp",
]
SANITIZE = "-fsanitize=fuzzer,address,undefined"


def build_fuzzer(out_dir: pathlib.Path) -> pathlib.Path:
    clang = shutil.which("clang++")
    if clang is None:
        pytest.skip("clang++ is not installed")
    out_dir.mkdir(parents=True, exist_ok=True)
    exe = out_dir / "device_reply_fuzz"
    launcher = [shutil.which("ccache")] if shutil.which("ccache") else []
    objects = []
    for src in SOURCES:
        obj = out_dir / (pathlib.Path(src).stem + ".o")
        cmd = launcher + [clang, "-std=c++20", "-O1", "-g", SANITIZE, "-fno-sanitize-recover=undefined",
                          "-DSPDLOG_FMT_EXTERNAL", "-DSPDLOG_COMPILED_LIB", "-I", str(SOURCE_DIR),
                          "-c", str(SOURCE_DIR / src), "-o", str(obj)]
        subprocess.run(cmd, check=True, timeout=600)
        objects.append(str(obj))
    link = subprocess.run([clang, SANITIZE, *objects, "-o", str(exe)], capture_output=True, text=True, timeout=300)
    if link.returncode != 0 and "libclang_rt.fuzzer" in link.stderr:
        pytest.skip("clang's libFuzzer runtime is not installed")
    assert link.returncode == 0, link.stderr
    return exe


def test_reply_decoder_survives_fuzzing(tmp_path):
    exe = build_fuzzer(BUILD_DIR / "device-fuzz")
    corpus = tmp_path / "corpus"
    shutil.copytree(SOURCE_DIR / "tests/device/fuzz_corpus", corpus)
    env = dict(os.environ, WEK_ENABLE_LOGGING="false",
               ASAN_OPTIONS="detect_leaks=1:abort_on_error=0", UBSAN_OPTIONS="print_stacktrace=1")
    run = subprocess.run(
        [str(exe), f"-max_total_time={FUZZ_SECONDS}", "-timeout=10", "-rss_limit_mb=2048", "-max_len=4096",
         f"-artifact_prefix={tmp_path}/", str(corpus)],
        capture_output=True, text=True, timeout=FUZZ_SECONDS + 120, env=env)
    tail = run.stderr[-4000:]
    assert run.returncode == 0, tail
    assert "Done" in run.stderr, tail
    assert not list(tmp_path.glob("crash-*")), tail

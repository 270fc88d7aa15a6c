#!/usr/bin/env bash
# The fuzz build: the tree with clang, AddressSanitizer, UndefinedBehaviorSanitizer and
# libFuzzer's coverage (-DWEK_FUZZ=ON) in a build folder of its own, FUZZ_BUILD_DIR (default
# build-fuzz beside build).
# Usage: scripts/fuzz.sh --check        build every fuzz target and run each over its corpus
#        scripts/fuzz.sh TARGET [ARG...] build TARGET and fuzz it (libFuzzer arguments; without
#                                       any, for 10 minutes), new inputs kept in
#                                       FUZZ_BUILD_DIR/fuzz-work/TARGET, the seeds untouched
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)"
FUZZ_BUILD_DIR="$(realpath -m "${FUZZ_BUILD_DIR:-$root/build-fuzz}")"
[ $# -gt 0 ] || { sed -n '5,8p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
command -v clang++ >/dev/null || { echo "clang++ is not installed (scripts/setup.sh installs it)" >&2; exit 1; }

build() {
  # Corpus-only tests in this tree: its CTest run is the check, deterministic on any machine.
  CC=clang CXX=clang++ BUILD_DIR="$FUZZ_BUILD_DIR" CMAKE_ARGS="-DWEK_FUZZ=ON -DWEK_FUZZ_SECONDS=0" \
    "$root/scripts/setup.sh" "$@"
}

if [ "$1" = "--check" ]; then
  build wek_fuzz_targets
  export WEK_ENABLE_LOGGING=false
  exec ctest --test-dir "$FUZZ_BUILD_DIR" --output-on-failure -j "$(nproc)" -R '_fuzz$'
fi

target="$1"
shift
build "$target"
work="$FUZZ_BUILD_DIR/fuzz-work/$target"
mkdir -p "$work"
corpus="$(ctest --test-dir "$FUZZ_BUILD_DIR" -R "^${target}\$" --show-only=json-v1 |
  "$root/.venv/bin/python" -c 'import json,sys; t=json.load(sys.stdin)["tests"]; print(t[0]["command"][-1] if t else "")')"
[ -n "$corpus" ] || { echo "no fuzz target named $target" >&2; exit 1; }
[ $# -gt 0 ] || set -- -max_total_time=600
export WEK_ENABLE_LOGGING=false
cd "$work"
exec "$FUZZ_BUILD_DIR/tests/bin/$target" -max_len=4096 -timeout=10 -rss_limit_mb=2048 "$@" "$work" "$corpus"

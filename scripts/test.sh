#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test: the C++ unit tests (CTest) and
# the integration tests (pytest, driving the real programs with real peers).
# As root the tests run in a private network namespace (loopback only) and a private /tmp,
# wherever the checkout is.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)"  # the real path: a link into /tmp counts as /tmp
cd "$root"
BUILD_DIR="$(realpath -m "${BUILD_DIR:-$root/build}")"
export BUILD_DIR

if [ "${1:-}" != "--inner" ]; then
  "$root/scripts/setup.sh" || { echo "set-up failed" >&2; exit 1; }
  if [ "$(id -u)" -eq 0 ] && [ -z "${WEK_NO_ISOLATION:-}" ] && unshare --net --mount true 2>/dev/null; then
    exec unshare --net --mount --propagation private bash "$0" --inner "$@"
  fi
else
  shift
  ip link set lo up
  # A private /tmp. A checkout or build folder under the machine's /tmp is bound into it at the
  # same path (reached through a descriptor of the old /tmp), and nothing else of it is seen.
  keep=()
  for dir in "$root" "$BUILD_DIR"; do
    case "$dir/" in
      "$root"/?*) ;;  # the build folder inside the checkout comes with it
      /tmp/) echo "note: the checkout or build is /tmp itself: the tests share the machine's /tmp" >&2; keep=(/tmp) ;;
      /tmp/*) keep+=("$dir") ;;
    esac
  done
  exec 9</tmp
  [ "${keep[*]:-}" = /tmp ] || mount -t tmpfs -o mode=1777 tmpfs /tmp
  for dir in "${keep[@]}"; do
    [ "$dir" = /tmp ] && break
    mkdir -p "$dir"
    mount --no-canonicalize --bind "/proc/self/fd/9/${dir#/tmp/}" "$dir" || { echo "cannot bind $dir into the private /tmp" >&2; exit 1; }
  done
  exec 9<&-
fi

export WEK_BUILD_DIR="$BUILD_DIR" WEK_SOURCE_DIR="$root"
# Sanitizer builds: what is deliberate or outside our code is suppressed, so a report is real.
case "$(grep -s '^WEK_SANITIZE:' "$BUILD_DIR/CMakeCache.txt")" in
  *=address) export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}" ;;
  *=thread) export TSAN_OPTIONS="suppressions=$root/tests/sanitizers/tsan.supp:print_suppressions=0${TSAN_OPTIONS:+:$TSAN_OPTIONS}" ;;
esac
jobs="$(nproc)"

echo "== unit tests (ctest) =="
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$jobs" --timeout 300
unit_rc=$?

# The fuzz targets built with clang under the sanitizers and libFuzzer, each run over its corpus:
# the tree keeps building with the set-up's clang, and the seeds run clean under both
# sanitizers. WEK_NO_FUZZ_BUILD=1 leaves it out (the CTest replays above run either way).
fuzz_rc=0
if [ -z "${WEK_NO_FUZZ_BUILD:-}" ]; then
  echo "== fuzz targets (clang, libFuzzer) =="
  "$root/scripts/fuzz.sh" --check
  fuzz_rc=$?
fi

echo "== integration tests (pytest) =="
"$root/.venv/bin/python" -m pytest -q -p no:cacheprovider "$@"  # tests/ (pytest.ini) unless paths are given
py_rc=$?
[ "$py_rc" -eq 5 ] && py_rc=0  # no integration tests collected is not a failure

echo "unit tests exit $unit_rc, fuzz targets exit $fuzz_rc, integration tests exit $py_rc"
[ "$unit_rc" -eq 0 ] && [ "$fuzz_rc" -eq 0 ] && [ "$py_rc" -eq 0 ]

#!/usr/bin/env bash
# Idempotent set-up: Debian packages, the project's Python environment, and the build.
# Usage: scripts/setup.sh [--no-build | TARGET...]
# Without arguments everything is built (tests and benchmarks too); with TARGETs only those
# and what they need.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

PKGS=(
  build-essential cmake ninja-build pkg-config ccache clang libclang-rt-14-dev
  libzmq3-dev cppzmq-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libssl-dev
  libprotobuf-dev protobuf-compiler libcpp-httplib-dev libedf-dev libboost-dev
  python3 python3-venv libpython3.11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-pytest python3-zmq python3-numpy python3-scipy python3-websockets
  python3-protobuf python3-mne openssl util-linux iproute2
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Debian's interpreter, never the first python3 on PATH: only it sees the python3-* packages.
PY=/usr/bin/python3
VENV="$root/.venv"
if [ ! -x "$VENV/bin/python" ]; then
  "$PY" -m venv --system-site-packages "$VENV"
fi
# liblsl is not packaged for Debian; pylsl ships the shared library.
if ! "$VENV/bin/python" -c "import pylsl" >/dev/null 2>&1; then
  "$VENV/bin/pip" install -q pylsl || echo "warning: pylsl could not be installed; the LSL node will report a missing liblsl" >&2
fi
# nanobind (the Python node's binding library) is not packaged for Debian 12.
if ! "$VENV/bin/python" -c "import nanobind" >/dev/null 2>&1; then
  "$VENV/bin/pip" install -q "nanobind>=3.1,<4"
fi

if [ "${1:-}" != "--no-build" ]; then
  BUILD_DIR="${BUILD_DIR:-$root/build}"
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  # The unit tests share a precompiled header; ccache caches its users only with these.
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
  # Configure a new build folder, or when asked for other settings; otherwise the build itself
  # re-runs CMake when a CMakeLists.txt changed, so a build with nothing changed does no work.
  if [ ! -f "$BUILD_DIR/build.ninja" ] || [ -n "${CMAKE_ARGS:-}" ] || [ -n "${BUILD_TYPE:-}" ]; then
    cmake -S "$root" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" \
      -DPython3_EXECUTABLE="$PY" "${launcher[@]}" ${CMAKE_ARGS:-}
  fi
  targets=()
  [ $# -gt 0 ] && targets=(--target "$@")
  # Two jobs more than cores, as ninja itself would run: a job waiting on the disk leaves its core.
  cmake --build "$BUILD_DIR" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(( $(nproc) + 2 ))}" "${targets[@]}"
fi

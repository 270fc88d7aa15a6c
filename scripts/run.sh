#!/usr/bin/env bash
# Sets up what is missing, builds what it runs (the server, and the Python stream messages the
# README's examples decode), then runs wek-interface-server against the bundled headset
# simulator on loopback. Ctrl+C stops both. scripts/test.sh builds the rest.
# Extra arguments go to wek-interface-server (e.g. --zmq-address ipc:///tmp/my.sock), except
# --stream-rate HZ, which goes to the simulator.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$root/build}"
export BUILD_DIR

for arg in "$@"; do
  case "$arg" in
    -h|--help)
      cat <<USAGE
Usage: scripts/run.sh [server options...]

Sets up what is missing, builds wek-interface-server, starts the headset simulator on a free
loopback port and the server against it; Ctrl+C stops both. Every argument goes on to the
server, after the simulator's URL, for example:
  scripts/run.sh --zmq-address ipc:///tmp/my.sock
except one, which goes to the simulator:
  --stream-rate HZ   stream packets (samples of each channel) a second, default 20
Environment: BUILD_DIR (default: build/ of the checkout); the simulator's files go to a
folder wek-run.XXXXXX under \$TMPDIR (default /tmp), removed at the end.

USAGE
      if [ -x "$BUILD_DIR/bin/wek-interface-server" ]; then
        echo "The server's options:"
        "$BUILD_DIR/bin/wek-interface-server" --help 2>&1
      else
        echo "The server's options: $BUILD_DIR/bin/wek-interface-server --help, once it is built."
      fi
      exit 0 ;;
  esac
done

# The client socket the server will bind, by the server's own rules, for the hint below.
address="${WEK_ZMQ_ADDRESS:-ipc:///tmp/wek-interface.sock}"
device_id=""
address_given=""
simulator_args=()
server_args=()
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[i]}" in
    --stream-rate)
      [ $((i + 1)) -lt ${#args[@]} ] || { echo "--stream-rate needs a number of packets a second" >&2; exit 2; }
      simulator_args+=(--stream-rate "${args[i + 1]}"); i=$((i + 1)); continue ;;
    --zmq-address) [ $((i + 1)) -lt ${#args[@]} ] && address="${args[i + 1]}" && address_given=1 ;;
    --device-id) [ $((i + 1)) -lt ${#args[@]} ] && device_id="${args[i + 1]}" ;;
  esac
  server_args+=("${args[i]}")
done
[ -n "$device_id" ] && [ -z "$address_given" ] && address="ipc:///tmp/wek-$device_id.sock"
hint_address="${address/\*/127.0.0.1}"  # a tcp wildcard bind is reached on loopback

"$root/scripts/setup.sh" wek-interface-server wek_stream_python

work="$(mktemp -d -t wek-run.XXXXXX)"
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# In a session of its own, so that Ctrl+C reaches the server alone: the simulator is stopped
# after the server, which never sees its headset go away first.
setsid "$root/.venv/bin/python" "$root/tools/headset_simulator/headset_simulator.py" \
  --port-file "$work/ports.json" --frame-log "$work/frames.jsonl" ${simulator_args[@]+"${simulator_args[@]}"} \
  > "$work/simulator.out" 2>&1 &
sim_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/ports.json" ] && break
  sleep 0.1
done
[ -s "$work/ports.json" ] || { echo "headset simulator did not start:" >&2; cat "$work/simulator.out" >&2; exit 1; }
port="$("$root/.venv/bin/python" -c 'import json,sys; print(json.load(open(sys.argv[1]))["command_port"])' "$work/ports.json")"
root_port="$("$root/.venv/bin/python" -c 'import json,sys; print(json.load(open(sys.argv[1])).get("root_port") or "")' "$work/ports.json")"

cat <<INFO
Headset simulator: ws://127.0.0.1:$port (frame log: $work/frames.jsonl)
Interface server: $address (arguments of scripts/run.sh go to the server; --help lists them)
Talk to the server from Python, for example:
  .venv/bin/python -c 'import zmq,json; s=zmq.Context().socket(zmq.DEALER); s.connect("$hint_address"); s.send_json({"feature":"system","operation":"connect","transactionId":"t1"}); print(s.recv_multipart()[-1].decode())'
INFO

export WEK_ROOT_TERMINAL_URL="${WEK_ROOT_TERMINAL_URL:-${root_port:+ws://127.0.0.1:$root_port}}"
"$BUILD_DIR/bin/wek-interface-server" "ws://127.0.0.1:$port" ${server_args[@]+"${server_args[@]}"}

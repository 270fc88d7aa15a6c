#!/usr/bin/env bash
# Sets up what is missing, builds what it runs (the server, and the Python stream messages the
# README's examples decode), then runs wek-interface-server against the bundled headset
# simulator on loopback. Ctrl+C stops both. scripts/test.sh builds the rest.
# Extra arguments go to wek-interface-server (e.g. --zmq-address ipc:///tmp/my.sock).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$root/build}"
export BUILD_DIR
"$root/scripts/setup.sh" wek-interface-server wek_stream_python

work="$(mktemp -d /tmp/wek-run.XXXXXX)"
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# In a session of its own, so that Ctrl+C reaches the server alone: the simulator is stopped
# after the server, which never sees its headset go away first.
setsid "$root/.venv/bin/python" "$root/tools/headset_simulator/headset_simulator.py" \
  --port-file "$work/ports.json" --frame-log "$work/frames.jsonl" > "$work/simulator.out" 2>&1 &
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
Talk to the server from Python, for example:
  .venv/bin/python -c 'import zmq,json; s=zmq.Context().socket(zmq.DEALER); s.connect("ipc:///tmp/wek-interface.sock"); s.send_json({"feature":"system","operation":"connect","transactionId":"t1"}); print(s.recv_multipart()[-1].decode())'
INFO

export WEK_ROOT_TERMINAL_URL="${WEK_ROOT_TERMINAL_URL:-${root_port:+ws://127.0.0.1:$root_port}}"
"$BUILD_DIR/bin/wek-interface-server" "ws://127.0.0.1:$port" "$@"

#!/usr/bin/env python3
"""Server CPU per register read: wek-interface-server with the built-in stub, connected to the
headset simulator, answers single "registers" "read" requests from client processes; the server's
user + system CPU (from /proc) over each batch is divided by the requests answered. Beside it, in
the same run and in alternating rounds, the same clients send "system" "get_state" (answered
without the headset): the server's own cost of a request, the baseline.

Run (loopback only, private namespace):
  /work/tools/wek-isolated . .venv/bin/python bench/interface_server/bench_register_read_cpu.py
      [--clients N] [--requests M] [--rounds R] [--logging on|off]
"""
import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import zmq

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("WEK_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "tools" / "headset_simulator"))
from zmq_bench import cpu_seconds, wakeups  # noqa: E402

REQUESTS = {
    "register read": {"feature": "registers", "operation": "read", "transactionId": "b",
                      "payload": {"type": "synap", "synap_id": 3}},
    "get_state": {"feature": "system", "operation": "get_state", "transactionId": "b"},
}


def client(endpoint, kind, count):
    """One client process: count requests of kind, one at a time; exits 1 on a failed reply."""
    ctx = zmq.Context()
    sock = ctx.socket(zmq.DEALER)
    sock.setsockopt(zmq.LINGER, 0)
    sock.connect(endpoint)
    request = json.dumps(REQUESTS[kind]).encode()
    for _ in range(count):
        sock.send(request)
        if not sock.poll(20000):
            sys.exit("reply lost")
        reply = json.loads(sock.recv_multipart()[-1])
        if not reply.get("success"):
            sys.exit(f"failed reply: {reply}")
    sock.close()
    ctx.term()


def batch(server, endpoint, kind, clients, count):
    """Server CPU seconds and context switches per request over clients x count requests of kind,
    and the wall time."""
    procs = [subprocess.Popen([sys.executable, __file__, "client", endpoint, kind, str(count)])
             for _ in range(clients)]
    before, switches, start = cpu_seconds(server.pid), wakeups(server.pid), time.monotonic()
    codes = [p.wait() for p in procs]
    after, wall = cpu_seconds(server.pid), time.monotonic() - start
    switches = wakeups(server.pid) - switches
    if any(codes):
        raise SystemExit(f"a {kind} client failed")
    return (after - before) / (clients * count), wall, switches / (clients * count)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--clients", type=int, default=10)
    parser.add_argument("--requests", type=int, default=300, help="requests per client and round")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--logging", choices=("on", "off"), default="off", help="the server's WEK_ENABLE_LOGGING")
    args = parser.parse_args()

    import launcher  # the simulator needs websockets, which only the project's .venv has

    work = pathlib.Path(tempfile.mkdtemp(prefix="wekr", dir="/tmp"))
    sim = launcher.Simulator("--no-root", frame_log=work / "frames.jsonl")
    server = None
    try:
        sim.control("set_register", type="synap", id=3, value="0x0000000000030100")
        (work / "home").mkdir()
        endpoint = f"ipc://{work}/s.sock"
        env = {k: v for k, v in os.environ.items() if not k.startswith("WEK_")}
        env.update(HOME=str(work / "home"), TMPDIR=str(work), WEK_WEBSOCKET_URL=sim.command_url,
                   WEK_DEVICE_MANIFEST_DIR=str(ROOT / "devices"), WEK_ENABLE_LOGGING="1" if args.logging == "on" else "0")
        log = open(work / "server.log", "w")
        server = subprocess.Popen([str(BUILD / "bin" / "wek-interface-server"), "--device-id", "kadrel-orvane",
                                   "--zmq-address", endpoint, "--pid-file", str(work / "s.pid")],
                                  env=env, stdout=log, stderr=subprocess.STDOUT)
        ctx = zmq.Context()
        sock = ctx.socket(zmq.DEALER)
        sock.setsockopt(zmq.LINGER, 0)
        sock.connect(endpoint)
        sock.send(json.dumps({"feature": "system", "operation": "connect", "transactionId": "c"}).encode())
        if not sock.poll(30000) or not json.loads(sock.recv_multipart()[-1]).get("success"):
            raise SystemExit("the server did not connect to the simulator")
        sock.close()
        ctx.term()

        results = {kind: [] for kind in REQUESTS}
        for r in range(args.rounds):
            kinds = list(REQUESTS) if r % 2 == 0 else list(reversed(REQUESTS))  # order alternated
            for kind in kinds:
                results[kind].append(batch(server, endpoint, kind, args.clients, args.requests))
        total = args.clients * args.requests
        for kind, rounds in results.items():
            cpu = [c * 1e6 for c, _, _ in rounds]
            rate = statistics.median(total / w for _, w, _ in rounds)
            switches = statistics.median(s for _, _, s in rounds)
            print(f"{kind:14s} server CPU {statistics.median(cpu):7.1f} us per request "
                  f"(rounds: {', '.join(f'{c:.1f}' for c in cpu)})   {switches:5.1f} context switches per request   "
                  f"{rate:7.0f} requests/s   ({args.clients} client processes x {args.requests})")
        read = statistics.median(c for c, _, _ in results["register read"])
        base = statistics.median(c for c, _, _ in results["get_state"])
        print(f"{'ratio':14s} register read / get_state server CPU: {read / base:.2f}x   (target: read under 100 us)")
    finally:
        if server is not None:
            launcher.stop_process(server, timeout=20)
        sim.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "client":
        client(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        main()

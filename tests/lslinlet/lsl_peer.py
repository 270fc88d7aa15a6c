"""A pylsl outlet driven by JSON lines on standard input; answers with JSON lines.

Usage: lsl_peer.py NAME TYPE CHANNELS RATE [SOURCE_ID]
Commands: {"cmd": "wait_consumer", "timeout": s}, {"cmd": "push", "samples": [[...]], "timestamps": [...]},
{"cmd": "stream", "count": n} (n samples at the nominal rate, sample k channel c = k * CHANNELS + c,
starting where the last stream ended), {"cmd": "close"} (the outlet goes away), {"cmd": "exit"}."""
import json
import sys
import time

import pylsl


def say(**event):
    print(json.dumps(event), flush=True)


def main():
    name, kind, channels, rate = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    source_id = sys.argv[5] if len(sys.argv) > 5 else ""
    outlet = pylsl.StreamOutlet(pylsl.StreamInfo(name, kind, channels, rate, "float32", source_id))
    say(event="ready")
    next_sample = 0
    for line in sys.stdin:
        cmd = json.loads(line)
        op = cmd["cmd"]
        if op == "wait_consumer":
            say(event="consumer", ok=bool(outlet.wait_for_consumers(cmd.get("timeout", 10.0))))
        elif op == "push":
            stamps = cmd.get("timestamps")
            for i, sample in enumerate(cmd["samples"]):
                outlet.push_sample(sample, stamps[i] if stamps else 0.0)
            say(event="pushed", count=len(cmd["samples"]))
        elif op == "stream":
            # Paced in 10 ms chunks, each sample stamped with its due time on the LSL clock.
            count, start, sent = cmd["count"], pylsl.local_clock(), 0
            while sent < count:
                due = min(count, int((pylsl.local_clock() - start) * rate) + 1)
                if due > sent:
                    chunk = [[float((next_sample + k) * channels + c) for c in range(channels)]
                             for k in range(due - sent)]
                    stamps = [start + (sent + k) / rate for k in range(due - sent)]
                    outlet.push_chunk(chunk, stamps)
                    next_sample += due - sent
                    sent = due
                time.sleep(0.01)
            say(event="streamed", count=count, stamps=[start, 1.0 / rate])
        elif op == "close":
            del outlet
            outlet = None
            say(event="closed")
        elif op == "exit":
            break


if __name__ == "__main__":
    main()

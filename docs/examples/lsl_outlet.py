"""A Lab Streaming Layer outlet for trying the LSL inlet node: a stream named "WekExample",
type "EEG", 4 channels of sine waves at 250 Hz, sent in chunks of 5 samples until stopped.

    .venv/bin/python docs/examples/lsl_outlet.py [--name NAME]

Prints "ready" once the outlet exists. liblsl reads its settings from the file named by
LSLAPICFG (the tests use tests/lslinlet/lsl_api.cfg, which keeps discovery on this machine).
"""
import argparse
import math
import time

import pylsl

parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
parser.add_argument("--name", default="WekExample")
args = parser.parse_args()

RATE, CHANNELS, CHUNK = 250.0, 4, 5
info = pylsl.StreamInfo(args.name, "EEG", CHANNELS, RATE, "float32", f"{args.name}-source")
outlet = pylsl.StreamOutlet(info)
print("ready", flush=True)
n = 0
start = time.monotonic()
while True:
    chunk = [[math.sin(2 * math.pi * (ch + 1) * 10 * (n + i) / RATE) for ch in range(CHANNELS)] for i in range(CHUNK)]
    outlet.push_chunk(chunk)
    n += CHUNK
    time.sleep(max(0.0, start + n / RATE - time.monotonic()))

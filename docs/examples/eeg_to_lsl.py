"""Feed the headset's EEG stream from wek-interface-server into a Lab Streaming Layer outlet,
so that a pipeline's LSL inlet node (or any LSL program) can filter or record it: one LSL
sample per packet, the channels' raw ADC counts as float32, stamped with the LSL clock when
the payload arrived; the outlet's channel labels are the headset's channel numbers.

    .venv/bin/python docs/examples/eeg_to_lsl.py [--name NAME] [--rate HZ] [--address ADDR] [--headset]

Prints "ready" once the outlet exists (after the first payload, which gives the channel count)
and runs until Ctrl+C or SIGTERM, then stops and removes its stream. liblsl reads its settings
from the file named by LSLAPICFG.
"""
import argparse
import os
import signal
import sys

import pylsl

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from print_eeg_values import EegStream, channel_records, seconds  # noqa: E402


def interrupted(*_):
    """SIGTERM ends it like Ctrl+C, so the stream is stopped and removed either way."""
    raise KeyboardInterrupt


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--address", default="ipc:///tmp/wek-interface.sock")
    parser.add_argument("--name", default="WekHeadset", help="the LSL stream's name (type \"EEG\")")
    parser.add_argument("--rate", type=float, default=0.0,
                        help="the nominal rate announced to LSL readers (0: irregular, the default)")
    parser.add_argument("--timeout", type=seconds, default=30.0,
                        help="seconds to wait for each reply and for each payload")
    parser.add_argument("--headset", action="store_true",
                        help="payloads of a headset: every record is a channel (the simulator's first two are not)")
    args = parser.parse_args()
    probe_records = 0 if args.headset else 2
    signal.signal(signal.SIGTERM, interrupted)

    outlet = None
    try:
        with EegStream(args.address, args.timeout) as stream:
            for payload in stream.payloads():
                for _, _, values in channel_records(payload, probe_records):
                    if outlet is None:
                        info = pylsl.StreamInfo(args.name, "EEG", len(values), args.rate, "float32",
                                                f"{args.name}-source")
                        channels = info.desc().append_child("channels")
                        for channel, _ in values:
                            channels.append_child("channel").append_child_value("label", str(channel))
                        outlet = pylsl.StreamOutlet(info)
                        print("ready", flush=True)
                    outlet.push_sample([float(sample) for _, sample in values])
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()

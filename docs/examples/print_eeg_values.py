"""Subscribe to an EEG stream of wek-interface-server and print the channel values of the
first payloads: one line per packet of channel records, "frame <id>:", then (from the headset
simulator of scripts/run.sh) "seq=<sequence number> sent_ns=<send time>", then
"<channel>=<sample>" for each channel record.

    .venv/bin/python docs/examples/print_eeg_values.py [--payloads N] [--address ADDR] [--headset]

Needs the Python code the build generates from wek_stream.proto (build/python/wek_stream_pb2.py;
set WEK_BUILD_DIR when the build is elsewhere).
"""
import argparse
import json
import os
import socket
import struct
import sys

import zmq

sys.path.insert(0, os.path.join(os.environ.get("WEK_BUILD_DIR", "build"), "python"))
import wek_stream_pb2  # noqa: E402


def channel_records(payload, probe_records=0):
    """Yield (frame id, [probe, ...], [(channel, sample), ...]) for every packet of a stream payload.
    The first probe_records records of a packet hold no sample: the simulator's two (its sequence
    number and send time) are unsigned 64-bit numbers, yielded as such; a headset sends none."""
    stream_id, stream_type, frame_count, stream_size = struct.unpack_from("<IHHI", payload, 0)
    body_end = min(len(payload), 12 + stream_size)
    pos = 12
    for _ in range(frame_count):
        if pos + 8 > body_end:
            break
        frame_id, packet_count, frame_size = struct.unpack_from("<HHI", payload, pos)
        frame_end = min(body_end, pos + 8 + frame_size)
        pos += 8
        for _ in range(packet_count):
            if pos + 6 > frame_end:
                break
            (length,) = struct.unpack_from("<I", payload, pos + 2)
            records = payload[pos + 6:pos + 6 + length]
            pos += 6 + length
            probes, values = [], []
            for index, r in enumerate(range(0, len(records) - 7, 8)):
                record = records[r:r + 8]
                if index < probe_records:
                    probes.append(int.from_bytes(record, "little"))
                    continue
                sample = int.from_bytes(record[3:6], "little", signed=True)  # 24-bit signed
                channel = record[6] & 0x7F
                values.append((channel, sample))
            yield frame_id, probes, values
        pos = max(pos, frame_end)


def seconds(text):
    """A wait of more than 0 and at most a day, in seconds."""
    value = float(text)
    if not 0 < value <= 86400:  # also refuses NaN
        raise argparse.ArgumentTypeError(f"not a number of seconds from above 0 to 86400: {text}")
    return value


class EegStream:
    """EEG stream 1 of the server at `address`, sent to a free UDP port: entering connects the
    headset, adds the stream, subscribes to it and starts it; `payloads()` yields each payload
    as the headset sent it; leaving stops, unsubscribes and removes it. A reply or payload that
    does not come within `timeout` seconds ends the program, saying what it awaited."""

    def __init__(self, address, timeout):
        self.timeout = timeout
        self.socket = zmq.Context.instance().socket(zmq.DEALER)
        self.socket.linger = 0
        self.socket.rcvtimeo = int(timeout * 1000)  # a silent server (or a lost Ctrl-C) never holds it for ever
        self.socket.connect(address)
        self.subscription = None

    def receive(self, what):
        try:
            return self.socket.recv_multipart()[-1]
        except zmq.Again:
            sys.exit(f"no {what} within {self.timeout:g} s")

    def request(self, feature, op, **payload):
        self.socket.send_json({"feature": feature, "operation": op, "transactionId": op, "payload": payload})
        while True:  # stream frames are binary and may come before the reply
            frame = self.receive(f"reply to {feature} {op}")
            if frame.startswith(b"{"):
                reply = json.loads(frame)
                if reply.get("type") != "subscription":
                    if not reply["success"]:
                        sys.exit(f"{feature} {op}: {reply['message']}")
                    return reply

    def __enter__(self):
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", 0))
        port = udp.getsockname()[1]  # a free port for the server's UDP listener
        udp.close()
        self.request("system", "connect")
        self.request("eeg", "add_stream", stream_id=1, port=port)
        self.subscription = self.request("eeg", "subscribe_to_operation", operation="stream", stream_id=1)
        self.request("eeg", "start_stream", stream_id=1)
        return self

    def payloads(self):
        while True:
            frame = self.receive("stream payload")
            if not frame.startswith(b"{"):  # a JSON push otherwise
                yield wek_stream_pb2.StreamNotification.FromString(frame).raw_stream_data

    def __exit__(self, *exc):
        self.request("eeg", "stop_stream", stream_id=1)
        self.request("eeg", "unsubscribe_from_operation", operation="stream", stream_id=1,
                     subscriptionId=self.subscription["data"]["subscriptionId"])
        self.request("eeg", "remove_stream", stream_id=1)
        self.socket.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--address", default="ipc:///tmp/wek-interface.sock")
    parser.add_argument("--payloads", type=int, default=3)
    parser.add_argument("--timeout", type=seconds, default=30.0,
                        help="seconds to wait for each reply and for each payload")
    parser.add_argument("--headset", action="store_true",
                        help="payloads of a headset: every record is a channel (the simulator's first two are not)")
    args = parser.parse_args()
    probe_records = 0 if args.headset else 2

    with EegStream(args.address, args.timeout) as stream:
        received = 0
        for payload in stream.payloads() if args.payloads > 0 else ():
            for frame_id, probes, values in channel_records(payload, probe_records):
                probe = [f"{name}={number}" for name, number in zip(("seq", "sent_ns"), probes)]
                print(f"frame {frame_id}:", " ".join(probe + [f"{ch}={v}" for ch, v in values]), flush=True)
            received += 1
            if received >= args.payloads:
                break


if __name__ == "__main__":
    main()

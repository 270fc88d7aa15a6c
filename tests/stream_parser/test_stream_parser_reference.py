"""The stream packet parser against the independent encoder in stream_packet_reference.py: random
well-formed packets decode to what was encoded in every form; malformed ones fail or lose exactly
what the layout's failure rules say."""
import json
import pathlib
import random
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import stream_packet_reference as ref  # noqa: E402

TOO_SMALL = {"error": "Stream data too small for header"}
OVERRUN = {"error": "Stream size exceeds available data"}


@pytest.fixture
def parse(wek_binary):
    proc = subprocess.Popen([str(wek_binary("stream_parser_tool"))], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)

    def ask(data):
        proc.stdin.write(data.hex() + "\n")
        proc.stdin.flush()
        line = proc.stdout.readline()
        assert line, "parser tool ended"
        out = json.loads(line)
        if isinstance(out["text"], str):
            out["text_parsed"] = json.loads(out["text"])
        return out

    yield ask
    proc.stdin.close()
    proc.wait(timeout=10)


def random_channel(rng):
    return dict(channel_id=rng.randrange(128), adc=rng.randrange(-(1 << 23), 1 << 23),
                has_error=rng.random() < 0.3, error_info=rng.choice([0, 1, 255, rng.randrange(256)]),
                prefix=rng.getrandbits(16), spare=rng.getrandbits(8))


def expected_forms(stream_id, stream_type, frames, data):
    """frames: list of (frame_id, [[channel dicts] per packet])."""
    stream_size = len(data) - 12 if data else 0
    records = {"stream_id": stream_id, "stream_type": stream_type, "frame_count": len(frames),
               "stream_size": stream_size, "frames": []}
    text = {"stream_id": stream_id, "stream_size": stream_size, "frames": []}
    proto = {"stream_id": stream_id, "frames": []}
    for frame_id, packets in frames:
        channels = [c for p in packets for c in p]
        records["frames"].append({"frame_id": frame_id, "packet_count": len(packets), "channels": [
            {**ref.channel_json(**c), "record_prefix": c["prefix"], "channel_id_high": c["channel_id"] >> 3,
             "channel_id_low": c["channel_id"] & 7} for c in channels]})
        text["frames"].append({"frame_id": frame_id, "packet_count": len(packets),
                               "channels": [ref.channel_json(**c) for c in channels]})
        proto["frames"].append({"frame_id": frame_id, "channels": [ref.channel_json(**c) for c in channels]})
    return records, text, proto


def test_random_well_formed_packets_decode_to_what_was_encoded(parse):
    rng = random.Random("stream-packets")
    for _ in range(300):
        stream_id, stream_type = rng.getrandbits(32), rng.getrandbits(16)
        frames = [(rng.getrandbits(16), [[random_channel(rng) for _ in range(rng.randint(1, 6))]
                                         for _ in range(rng.choice([0, 1, 1, 2, 4]))])
                  for _ in range(rng.randint(0, 5))]
        data = ref.stream(stream_id, [ref.frame(fid, [ref.packet([ref.record(**c) for c in p]) for p in packets])
                                      for fid, packets in frames], stream_type=stream_type)
        records, text, proto = expected_forms(stream_id, stream_type, frames, data)
        got = parse(data)
        assert got["records"] == records
        # The text form keeps its own key order, without stream_type and frame_count.
        assert got["text"] == json.dumps(text, separators=(",", ":"))
        assert got["protobuf"] == proto


def one_frame(packets, **frame_args):
    return ref.stream(7, [ref.frame(3, packets, **frame_args)])


CH = dict(channel_id=5, adc=-2, has_error=True, error_info=3)
REC = ref.record(**CH)
J = ref.channel_json(**CH)


@pytest.mark.parametrize("name,data,records,streaming", [
    ("eleven bytes", bytes(11), TOO_SMALL, TOO_SMALL),
    ("size overrun", ref.stream(1, [], stream_size=100) + bytes(50), OVERRUN, OVERRUN),
    # Every form walks the same way: a ragged packet is skipped and the next packet header is read
    # 6 bytes later.
    ("ragged packet", one_frame([ref.packet([REC])[:2] + (12).to_bytes(4, "little"), ref.packet([REC]) + bytes(6)],
                                frame_size=40),
     [[J]], [[J]]),
    ("empty packet", one_frame([ref.packet([]), ref.packet([REC])]), [[J]], [[J]]),
    # Records past the frame end are decoded and end the frame's packets; a second frame header
    # is looked for after them, not inside them.
    ("records past the frame", one_frame([ref.packet([REC, REC])], frame_size=10), [[J, J]], [[J, J]]),
    ("records past the frame, two frames announced",
     ref.stream(7, [ref.frame(3, [ref.packet([REC, REC])], frame_size=10)], frame_count=2), [[J, J]], [[J, J]]),
    # A packet header or records past the end of the data are skipped by all.
    ("records past the data", ref.stream(7, [ref.frame(3, [ref.packet([REC, REC])], frame_size=22)[:-8]],
                                         stream_size=22), [[]], [[]]),
])
def test_malformed_packets_follow_the_failure_rules(parse, name, data, records, streaming):
    got = parse(data)
    if isinstance(records, dict):
        assert got["records"] == records, name
    else:
        assert [f["channels"] for f in got["records"]["frames"]] == [
            [{**c, "record_prefix": 0, "channel_id_high": 0, "channel_id_low": 5} for c in f] for f in records], name
    if isinstance(streaming, dict):
        assert got["text"] == streaming and got["protobuf"] == streaming, name
    else:
        assert [f["channels"] for f in got["text_parsed"]["frames"]] == streaming, name
        assert [f["channels"] for f in got["protobuf"]["frames"]] == streaming, name


def test_frame_count_above_the_data_gives_the_frames_present(parse):
    data = ref.stream(9, [ref.frame(1, [ref.packet([REC])]), ref.frame(2, [ref.packet([REC])])], frame_count=50)
    got = parse(data)
    assert got["records"]["frame_count"] == 50
    assert [f["frame_id"] for f in got["records"]["frames"]] == [1, 2]
    assert [f["frame_id"] for f in got["text_parsed"]["frames"]] == [1, 2]
    assert [f["frame_id"] for f in got["protobuf"]["frames"]] == [1, 2]


def test_empty_frames_and_tiny_bodies(parse):
    # packet_count 0 with frame_size 40: no channels, and the next frame header 8 bytes on.
    data = ref.stream(4, [ref.frame(1, [], packet_count=0, frame_size=40), ref.frame(2, [ref.packet([REC])])])
    got = parse(data)
    assert [(f["frame_id"], len(f["channels"])) for f in got["records"]["frames"]] == [(1, 0), (2, 1)]
    assert got["text"].startswith('{"stream_id":4,"stream_size":30,"frames":[{"frame_id":1,"packet_count":0,'
                                  '"channels":[]},{"frame_id":2,')
    for data in (ref.stream(4, [ref.frame(1, [ref.packet([REC])])], frame_count=0), ref.stream(4, [], tail=bytes(7)),
                 ref.stream(4, [ref.frame(1, [ref.packet([REC])])], stream_size=7)):
        got = parse(data)
        assert got["records"]["frames"] == [] and got["protobuf"]["frames"] == []
        assert got["text_parsed"]["frames"] == []


def test_prefix_is_stored_never_checked_or_emitted(parse):
    data = one_frame([ref.packet([ref.record(**CH, prefix=0xBEEF, spare=0x99)])])
    got = parse(data)
    assert got["records"]["frames"][0]["channels"][0]["record_prefix"] == 0xBEEF
    assert got["text_parsed"]["frames"][0]["channels"] == [J]
    assert "BEEF" not in got["text"] and "48879" not in got["text"]

"""The register codec against an independent Python encoder (register_reference.py), on random
words and random field objects for every block."""
import json
import pathlib
import random
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import register_reference as ref  # noqa: E402

ROUNDS = 300


@pytest.fixture
def codec(wek_binary):
    proc = subprocess.Popen([str(wek_binary("features_codec_tool"))], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)

    def ask(request):
        proc.stdin.write(json.dumps(request) + "\n")
        proc.stdin.flush()
        line = proc.stdout.readline()
        assert line, "codec tool ended"
        return json.loads(line)

    yield ask
    proc.stdin.close()
    proc.wait(timeout=10)


def random_word(rng):
    # Mix dense random words with sparse ones so single fields stand out.
    if rng.random() < 0.3:
        return 1 << rng.randrange(64)
    return rng.getrandbits(64)


@pytest.mark.parametrize("block", sorted(ref.BLOCKS))
def test_parse_matches_reference(codec, block):
    rng = random.Random(f"parse-{block}")
    for _ in range(ROUNDS):
        word = random_word(rng)
        register_id = rng.getrandbits(32)
        got = codec({"op": "parse", "block": block, "id": register_id, "value": ref.hex_text(word)})
        assert got == ref.decode(block, register_id, word), (block, hex(word))


@pytest.mark.parametrize("block", sorted(ref.BLOCKS))
def test_build_matches_reference(codec, block):
    rng = random.Random(f"build-{block}")
    layout = ref.BLOCKS[block][3]
    for _ in range(ROUNDS):
        current = random_word(rng)
        register_id = rng.getrandbits(32)
        chosen = [f for f in layout if rng.random() < 0.5]
        fields = {name: rng.getrandbits(width) for name, _, width, _ in chosen}
        if block == "motor" and "displacement" in fields and rng.random() < 0.5:
            fields["displacement"] = rng.getrandbits(13)  # beyond its bits: clamped
        got = codec({"op": "build", "block": block, "id": register_id, "fields": fields,
                     "current": ref.hex_text(current)})
        assert got == {"value": ref.hex_text(ref.encode(block, register_id, fields, current))}, (block, fields)
        # One writable field beyond its bits fails the whole build, naming the field and its range.
        beyond = [f for f in layout if f[3] != "parse" and not (block == "motor" and f[0] == "displacement")]
        name, _, width, _ = rng.choice(beyond)
        too_big = (1 << width) + rng.getrandbits(6)
        got = codec({"op": "build", "block": block, "id": register_id, "fields": {**fields, name: too_big},
                     "current": ref.hex_text(current)})
        assert got["error"] == f"Field '{name}' must be an integer from 0 to {(1 << width) - 1}, got {too_big}"


@pytest.mark.parametrize("block", sorted(ref.BLOCKS))
def test_round_trip_changes_only_named_fields(codec, block):
    """Writing a random subset of fields over a random word and parsing the result gives the new
    values for those fields and the old ones for every other field."""
    rng = random.Random(f"trip-{block}")
    _, _, from_zero, layout = ref.BLOCKS[block]
    for _ in range(ROUNDS // 3):
        current = random_word(rng)
        register_id = rng.getrandbits(8)
        writable = [f for f in layout if f[3] == "both"]
        chosen = rng.sample(writable, rng.randrange(len(writable) + 1))
        fields = {name: rng.getrandbits(width) for name, _, width, _ in chosen}
        if block == "motor" and "displacement" in fields:
            fields["displacement"] = min(fields["displacement"], 127)
        built = codec({"op": "build", "block": block, "id": register_id, "fields": fields,
                       "current": ref.hex_text(current)})["value"]
        parsed = codec({"op": "parse", "block": block, "id": register_id, "value": built})
        before = ref.decode(block, register_id, 0 if from_zero else current)
        for name, _, _, side in layout:
            if side == "write":
                continue
            expected = fields[name] if name in fields else before[name]
            if from_zero and name not in fields:
                expected = 0
            assert parsed[name] == expected, (block, name, fields, hex(current))


def test_negative_fractional_and_non_numeric_values_are_refused(codec):
    base = {"op": "build", "block": "synap", "id": 3, "current": ref.hex_text(0)}
    for field, value in [("gain_stage_1", -1), ("associated_motor_id", 7.9), ("enabled", True), ("enabled", "1")]:
        assert codec({**base, "fields": {field: value}})["error"].startswith(f"Field '{field}' must be an integer"), value
    assert codec({**base, "fields": {"associated_motor_id": 7.0}})["value"] == ref.hex_text(
        ref.encode("synap", 3, {"associated_motor_id": 7}, 0))

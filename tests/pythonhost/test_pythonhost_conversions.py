"""Conversions between Python objects and packets, checked from Python inside the plug-in."""

ERROR_LINE = "[PythonNodeWrapper] Error converting Python object: "

CASES = r'''
import json, os, sys
import numpy as np

def packet(o):
    return json.loads(to_packet(o))

def mark(text):
    sys.stdout.flush()
    os.write(1, (text + "\n").encode())

class Index:
    def __index__(self): return 7

converted = [
    (None, 2, "None"),
    (2147483647, 0, 2147483647),
    (-2147483648, 0, -2147483648),
    (2.5, 1, 2.5),
    ("ab\x00cd é", 2, "ab\x00cd é"),
    (True, 3, True),
    ([], 4, []),
    ([1.5, 2], 4, [1.5, 2.0]),
    ([1.5, 1099511627776], 4, [1.5, 1099511627776.0]),
    ([1.5, np.float64(2.5), True, Index()], 4, [1.5, 2.5, 1.0, 7.0]),
    ([1, True], 5, [1, 1]),
    ([1, "12", np.int64(-3), Index()], 5, [1, 12, -3, 7]),
    ([[1.0, 2.0], [3.0]], 6, [[1.0, 2.0], [3.0]]),
    ([[1, 2], []], 7, [[1, 2], []]),
    ([True, 2], 8, [True, 2]),
    (["a", "b"], 8, ["a", "b"]),
    ([None, [1, {"k": 2.5}]], 8, [None, [1, {"k": 2.5}]]),
    ([2147483648, (1,), np.float64(1.0), "ok"], 8, ["conversion_error"] * 3 + ["ok"]),
    ([[], [1, 2]], 9, [[], [1, 2]]),
    ([["x"], [None, 1.5]], 9, [["x"], [None, 1.5]]),
    ({"a": 1, "b": 2}, 10, {"a": 1, "b": 2}),
    ({"a": 1, "b": 2.5}, 10, {"a": 1, "b": 2.5}),
    ({"a": 0.5, "b": 2.5}, 10, {"a": 0.5, "b": 2.5}),
    ({}, 10, {}),
    ({"a": [1, 2]}, 15, {"a": [1, 2]}),
    ({"a": [], "b": [3]}, 15, {"a": [], "b": [3]}),
    ({"a": [1.5], "b": []}, 16, {"a": [1.5], "b": []}),
    ({"m": [[1, 2]], "n": [[]]}, 14, {"m": [[1, 2]], "n": [[]]}),
    ({"values": [[1.0, 2.0], [3.0]], "timestamps": [[0.0, 0.5]]}, 13,
     {"values": [[1.0, 2.0], [3.0]], "timestamps": [[0.0, 0.5]]}),
    ({"values": [[1.0]], "timestamps": [[0]]}, 10, {"values": [[1.0]], "timestamps": [[0]]}),
    ({"s": "x", "n": None, "d": {"k": [1]}, "bad": (1,)}, 10,
     {"s": "x", "n": None, "d": {"k": [1]}, "bad": "conversion_error"}),
    ({"k\x00": 1}, 10, {"k\x00": 1}),
]
for obj, index, value in converted:
    got = packet(obj)
    assert got == {"type": index, "value": value}, (obj, got)
mark("CONVERTED")

failing = [2147483648, [1, 2147483648], [1, 2.5], [[1.0], 2.0], [[1], [2.5]], (1, 2), {1}, b"x",
           np.array([1.0]), np.float64(1.0), {"a": [1, 2.0]}, {1: 2}, "\ud800", {"a": 1, 2: 3},
           {"a": [[1], 2]}]
for obj in failing:
    mark("CASE " + repr(type(obj).__name__))
    assert packet(obj) == {"type": 2, "value": "conversion_error"}, obj
mark("FAILED")

# Generic conversion of a dict whose key is not text fails as a whole; its neighbours do not.
assert json.loads(to_any([{"a": 1, 2: 3}, 4])) == ["conversion_error", 4]

# Packets of every alternative into Python and back.
packets = [
    (0, 7), (1, 2.5), (2, "s"), (3, False), (4, [1.5]), (5, [1, -2]), (6, [[1.0], []]), (7, [[1], [2, 3]]),
    (8, ["one", 2, [3, "x"]]), (9, [["x", 1], []]), (10, {"a": 1, "b": [1, 2], "c": {"d": True}}),
    (13, {"values": [[1.0, 2.0]], "timestamps": [[0.0, 1.0]]}), (14, {"m": [[1, 2]]}),
    (15, {"v": [4, 5]}), (16, {"v": [0.5]}),
]
for index, value in packets:
    text = json.dumps({"type": index, "value": value})
    assert json.loads(to_packet(from_packet(text))) == {"type": index, "value": value}, index
# The two any-map forms Python never produces come back as their nearest form.
assert from_packet('{"type": 11, "value": {"a": [1, true]}}') == {"a": [1, True]}
assert packet({"a": [1, True]}) == {"type": 15, "value": {"a": [1, 1]}}
assert from_packet('{"type": 12, "value": {"m": [[1, "x"]]}}') == {"m": [[1, "x"]]}
assert roundtrip([["x", None]]) == [["x", "unsupported_type"]]
assert roundtrip({"values": [[0.25]]}) == {"values": [[0.25]]}

# JSON values.
assert list(from_json('{"b": 1, "a": 2}')) == ["a", "b"]
assert from_json("18446744073709551615") == 18446744073709551615
assert from_json("-5") == -5 and type(from_json("2.0")) is float
assert from_json('"x\\u0000y"') == "x\x00y"
assert from_json('[null, true, {"k": [1, 2.5]}]') == [None, True, {"k": [1, 2.5]}]
mark("DONE")
'''


def test_python_objects_convert_to_packets_and_back(run_probe):
    proc = run_probe(CASES)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    out = proc.stdout.splitlines()
    converted = out.index("CONVERTED")
    failed = out.index("FAILED")
    assert out[-1] == "DONE"
    # Only whole-packet failures print, one line each, right after their case.
    assert not any(line.startswith(ERROR_LINE) for line in out[:converted])
    cases = [i for i in range(converted, failed) if out[i].startswith("CASE ")]
    assert len(cases) == 15
    for i in cases:
        assert out[i + 1].startswith(ERROR_LINE + "std::bad_cast"), out[i:i + 2]
    assert not any(line.startswith(ERROR_LINE) for line in out[failed:])

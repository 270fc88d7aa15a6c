"""Every plug-in names the settings it reads: a misspelled one is a WARNING at create, once per key,
instead of a default taken without a word."""
import pytest

from wek_testing import harness_logs, run_harness

UNKNOWN = "Unknown setting ignored"
UNKNOWN_FILTER = "Unknown filter setting ignored"
SCRIPT = "class UDFNode:\n    def __init__(self, config, produce, log):\n        pass\n"

# plug-in: (a configuration of its known settings, the settings it knows)
KNOWN = {
    "waveformsource": ({"sampleRate": 250, "amplitudes": [1], "frequencies": [2], "randomness": False},
                       ["sampleRate", "amplitudes", "frequencies", "randomness"]),
    "csvsource": ({"fileName": "x.csv", "streamIntervalInMs": 20}, ["fileName", "streamIntervalInMs"]),
    "recordingsource": ({"fileType": "csv", "fileName": "x.csv", "streamIntervalInMs": 10, "samplesPerBatch": 5,
                         "startOnSignal": False},
                        ["fileType", "fileName", "streamIntervalInMs", "samplesPerBatch", "startOnSignal"]),
    "csvsink": ({"fileName": "x.csv"}, ["fileName"]),
    "spectralpower": ({"normalize": True, "channelIndices": [0], "channelIndex": 0},
                      ["normalize", "channelIndices", "channelIndex"]),
    "repeater": ({"repeaterLabel": "r"}, ["repeaterLabel"]),
    "playback": ({"serviceEndpoint": "ipc:///nowhere", "sampleRate": 250, "streamIntervalMs": 50},
                 ["serviceEndpoint", "sampleRate", "streamIntervalMs"]),
    "lslinlet": ({"sourceId": "", "streamName": "s", "streamType": "EEG", "resolveTimeoutS": 1.0, "scaleUv": 1.0,
                  "bufferSamples": 360, "chunkSamples": 0, "pullTimeoutS": 0.02},
                 ["sourceId", "streamName", "streamType", "resolveTimeoutS", "scaleUv", "bufferSamples",
                  "chunkSamples", "pullTimeoutS"]),
    "streammerge": ({"maxBufferedBlocks": 4}, ["maxBufferedBlocks"]),
    "streamfork": ({}, []),
    "pythonhost": ({"node_class_name": "UDFNode", "venv_path": "", "gate_on_start": False, "py_config": {}},
                   ["py_file_path", "node_class_name", "venv_path", "gate_on_start", "py_config"]),
}

# The misspellings a user made, per plug-in (the first of each is the one that went unseen before).
MISSPELT = {
    "waveformsource": ["samplerate"],
    "csvsource": ["filename", "streamIntervalMs"],
    "recordingsource": ["filetype"],
    "csvsink": ["filename"],
    "spectralpower": ["normalise"],
    "repeater": ["label"],
    "playback": ["recordingId"],
    "lslinlet": ["streamname"],
    "streammerge": ["maxBuffered"],
    "streamfork": ["anything"],
    "pythonhost": ["py_file"],
}


def create_and_destroy(wek_binary, plugin, config, commands=(), must_create=True):
    rc, events = run_harness([{"cmd": "create", "module": str(wek_binary(f"lib{plugin}.so")), "config": config},
                              *commands, {"cmd": "destroy"}])
    assert rc == 0, events
    assert not must_create or not [e for e in events if e["event"] == "error"], events
    return events


@pytest.mark.parametrize("plugin", sorted(KNOWN))
def test_each_unknown_setting_is_named_once_at_create(wek_binary, tmp_path, plugin):
    config, known = KNOWN[plugin]
    config = dict(config)
    if plugin == "pythonhost":
        (tmp_path / "node.py").write_text(SCRIPT)
        config["py_file_path"] = str(tmp_path / "node.py")
    wrong = MISSPELT[plugin]
    events = create_and_destroy(wek_binary, plugin, {**config, **{key: 1 for key in wrong}})
    warnings = harness_logs(events, UNKNOWN)
    assert sorted(w["context"]["key"] for w in warnings) == sorted(wrong)
    assert all(w["level"] == 2 and w["context"]["known"] == known for w in warnings)


@pytest.mark.parametrize("plugin", sorted(set(KNOWN) - {"pythonhost"}))
def test_known_settings_and_other_configurations_are_not_warned_about(wek_binary, plugin):
    config, _ = KNOWN[plugin]
    assert harness_logs(create_and_destroy(wek_binary, plugin, config), UNKNOWN) == []
    for given in ({}, None, [1, 2], "text"):  # some plug-ins refuse what is no object: no warning either way
        assert harness_logs(create_and_destroy(wek_binary, plugin, given, must_create=False), UNKNOWN) == []


@pytest.mark.parametrize("plugin, entry, wrong", [
    ("recursivefilter", {"type": "lowpass", "cutof": 20.0, "order": 2}, "cutof"),
    ("transversalfilter", {"type": "lowpass", "transition_frequency": 20.0}, "transition_frequency"),
])
def test_filter_settings_are_checked_at_both_levels(wek_binary, plugin, entry, wrong):
    config = {"num_channels": 2, "sampling_rate": 250, "samplingRate": 250,
              "filter_configs": [{"type": "lowpass"}, entry]}
    starts = [{"cmd": "start"}, {"cmd": "stop"}, {"cmd": "start"}, {"cmd": "stop"}]  # set up again: not warned again
    warnings = harness_logs(create_and_destroy(wek_binary, plugin, config, starts), UNKNOWN_FILTER)
    assert [(w["context"]["key"], w["context"].get("filter_config")) for w in warnings] == [
        ("samplingRate", None), (wrong, 1)]
    assert "sampling_rate" in warnings[0]["context"]["known"] and "type" in warnings[1]["context"]["known"]


def test_a_flood_of_unknown_settings_is_named_in_bounded_lines(wek_binary):
    """A configuration is a client's text: 16 keys named, each cut to 128 bytes, then a count."""
    long_key = "é" * 100  # 200 bytes: cut between characters, never inside one
    config = {"filter_configs": [{f"e{i}": 1 for i in range(10)}],
              **{f"k{i:04}": 1 for i in range(1000)}, long_key: 1}
    warnings = harness_logs(create_and_destroy(wek_binary, "transversalfilter", config), UNKNOWN_FILTER)
    named = [w["context"]["key"] for w in warnings if "key" in w["context"]]
    assert len(named) == 16 and warnings[-1]["context"] == {"notNamed": 1001 + 10 - 16}
    assert all(len(key.encode()) <= 128 + len("... (200 bytes)") for key in named)
    cut = harness_logs(create_and_destroy(wek_binary, "repeater", {long_key: 1}), UNKNOWN)[0]["context"]["key"]
    assert cut == "é" * 64 + "... (200 bytes)"


SIGNAL_ARGUMENT = "Unknown signal argument"
SIGNAL = "Unknown signal ignored"

# plug-in, configuration, signal, arguments -> (the unknown argument keys named, whether the signal is unknown)
SIGNAL_CASES = [
    ("waveformsource", {}, "RECORD_START", {"fileformat": "edf", "folderName": "{tmp}"}, ["fileformat"], False),
    ("waveformsource", {}, "RECORD_STOP", {"now": True}, ["now"], False),
    ("waveformsource", {}, "RECORD_STRAT", {}, [], True),
    ("waveformsource", {}, "PLAY", {}, [], False),  # another node's signal, sent to all: no word
    ("playback", {}, "PLAY", {"recordingID": "rec"}, ["recordingID"], False),
    ("playback", {}, "SEEK", {"timestamp": 5, "halfWindowSec": 1}, ["timestamp"], False),
    ("playback", {}, "SET_SPEED", {"rate": 2}, ["rate"], False),
    ("playback", {}, "PAUSE", {"x": 1}, ["x"], False),
    ("csvsink", {"fileName": "{tmp}/s.csv"}, "RECORD_START", {"fileName": "other.csv"}, ["fileName"], False),
    ("lslinlet", {}, "RECORD_STRAT", {}, [], True),
    ("lslinlet", {}, "RECORD_START", {}, [], False),
    ("csvsource", {"fileName": "{tmp}/x.csv"}, "PLAYY", {}, [], True),
    ("recordingsource", {"fileName": "{tmp}/x.csv"}, "SEEK", {}, [], False),
    ("recordingsource", {"fileName": "{tmp}/x.csv"}, "seek", {}, [], True),
]


@pytest.mark.parametrize("plugin, config, name, args, unknown_args, unknown_signal", SIGNAL_CASES)
def test_unknown_signals_and_signal_arguments_are_named(wek_binary, tmp_path, plugin, config, name, args,
                                                        unknown_args, unknown_signal):
    fill = lambda d: {k: v.replace("{tmp}", str(tmp_path)) if isinstance(v, str) else v for k, v in d.items()}
    events = create_and_destroy(wek_binary, plugin, fill(config),
                                [{"cmd": "signal", "name": name, "args": fill(args)}], must_create=False)
    named = harness_logs(events, SIGNAL_ARGUMENT)
    assert [e["context"]["key"] for e in named] == unknown_args
    assert all(e["context"]["signal"] == name and e["levelName"] == "WARNING" for e in named)
    signals = harness_logs(events, SIGNAL)
    assert [e["context"]["signal"] for e in signals] == ([name] if unknown_signal else [])
    if unknown_signal:
        assert "RECORD_START" in signals[0]["context"]["known"]

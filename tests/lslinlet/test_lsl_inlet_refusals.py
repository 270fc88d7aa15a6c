"""Starts LslInlet refuses before any network work: a setting of the wrong JSON type (the JSON
library's type error, no ERROR entry) and a liblsl that cannot be loaded (how to install it)."""
import os

from wek_testing import binary, harness_errors as errors, harness_logs, harness_messages as messages, run_harness


def start(config, env=None):
    rc, events = run_harness([{"cmd": "create", "module": str(binary("liblslinlet.so")), "config": config},
                              {"cmd": "start"}], env=env)
    assert rc == 0
    return events


def test_a_setting_of_the_wrong_type_raises_the_json_type_error_without_an_entry():
    for config in ({"scaleUv": "2"}, {"streamName": 7}, {"bufferSamples": "many"}, {"resolveTimeoutS": None}):
        events = start(config)
        assert len(errors(events)) == 1 and "type_error" in errors(events)[0], (config, events)
        assert messages(events) == ["LslInlet node created", "LslInlet shutdown complete"]  # then destroy


def test_without_liblsl_the_start_says_how_to_install_it(tmp_path):
    missing = tmp_path / "nowhere" / "liblsl.so"
    events = start({"streamName": "x"}, env=dict(os.environ, WEK_LIBLSL_PATH=str(missing)))
    (text,) = errors(events)
    assert str(missing) in text and "pip install pylsl" in text and "WEK_LIBLSL_PATH" in text
    failed = harness_logs(events, "LslInlet onStart failed")
    assert failed[0]["context"] == {"error": text} and failed[0]["levelName"] == "ERROR"

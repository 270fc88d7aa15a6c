"""What LslInlet hands liblsl and makes of its answers, through a stand-in liblsl that records
the arguments and scripts the time corrections: buffer and chunk lengths unchanged with
recovery on, resolve and open waits inside the start budget, the timestamp arithmetic, and
samples kept when no time-correction estimate exists yet."""
import json
import os

import pytest

from wek_testing import binary, harness_blocks, harness_errors, harness_logs as logs, run_harness

BUDGET_S = 2.5  # resolve and open together
RESOLVE_SHARE_S = 2.0


def run(tmp_path, config, commands, **env):
    tmp_path.mkdir(parents=True, exist_ok=True)
    log = tmp_path / "calls.jsonl"
    environ = {"WEK_LIBLSL_PATH": str(binary("libfake_liblsl.so")), "FAKE_LSL_LOG": str(log), **env}
    rc, events = run_harness([{"cmd": "create", "module": str(binary("liblslinlet.so")), "config": config},
                              *commands], env=dict(os.environ, **environ))
    calls = [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []
    return rc, events, calls


def test_buffer_and_chunk_lengths_reach_liblsl_unchanged_with_recovery_on(tmp_path):
    for config, buflen, chunklen in (({}, 360, 0), ({"bufferSamples": 7, "chunkSamples": 32}, 7, 32)):
        rc, events, calls = run(tmp_path / str(buflen), {"sourceId": "fake-1", **config},
                                [{"cmd": "start"}, {"cmd": "stop"}])
        assert rc == 0
        assert [c for c in calls if c["call"] == "create_inlet"] == [
            {"call": "create_inlet", "max_buflen": buflen, "max_chunklen": chunklen, "recover": 1}]
        assert [c["minimum"] for c in calls if c["call"] == "resolve"] == [1]


@pytest.mark.parametrize("resolve_timeout, resolve_wait, clamped", [
    (1.0, 1.0, False),      # 1 s + at most 1 s fits
    (1.25, 1.25, False),    # exactly the budget
    (1.5, 1.5, True),       # 1.5 s + 1.5 s would not: the opening gets what is left
    (5.0, RESOLVE_SHARE_S, True),  # configured: cut, and told
    (None, RESOLVE_SHARE_S, False),  # the default 5.0: always cut, so not worth a warning
    (0.0, 0.0, False),
    (-3.0, 0.0, False),
])
def test_resolve_and_open_waits_end_within_the_start_budget(tmp_path, resolve_timeout, resolve_wait, clamped):
    config = {} if resolve_timeout is None else {"resolveTimeoutS": resolve_timeout}
    resolve_timeout = 5.0 if resolve_timeout is None else resolve_timeout
    rc, events, calls = run(tmp_path, config, [{"cmd": "start"}, {"cmd": "stop"}])
    assert rc == 0
    (resolve,) = [c for c in calls if c["call"] == "resolve"]
    (opened,) = [c for c in calls if c["call"] == "open"]
    assert resolve["timeout"] == resolve_wait
    # The fake answers at once, so the opening may take the rest of the budget, up to the setting.
    assert 0.0 <= opened["timeout"] <= min(max(resolve_timeout, 0.0), BUDGET_S)
    if resolve_timeout > 0:
        assert opened["timeout"] > 0.9 * min(resolve_timeout, BUDGET_S)
    warning = logs(events, "LSL waits clamped to the start time limit")
    assert bool(warning) == clamped
    if clamped:
        assert warning[0]["levelName"] == "WARNING"
        assert warning[0]["context"] == {"resolveTimeoutS": resolve_timeout, "resolveWaitS": resolve_wait,
                                         "resolveAndOpenWaitS": BUDGET_S}
    assert logs(events, "LslInlet starting")[0]["context"]["resolveTimeout"] == resolve_timeout


def test_a_resolution_that_takes_its_whole_wait_leaves_the_opening_the_rest(tmp_path):
    rc, events, calls = run(tmp_path, {}, [{"cmd": "start"}, {"cmd": "stop"}], FAKE_LSL_SLOW_RESOLVE="1")
    (opened,) = [c for c in calls if c["call"] == "open"]
    assert 0.0 <= opened["timeout"] <= BUDGET_S - RESOLVE_SHARE_S


def test_no_stream_with_the_defaults_fails_after_the_clamped_wait(tmp_path):
    rc, events, calls = run(tmp_path, {}, [{"cmd": "start"}], FAKE_LSL_STREAMS="0")
    assert [c["timeout"] for c in calls if c["call"] == "resolve"] == [RESOLVE_SHARE_S]
    assert not [c for c in calls if c["call"] in ("create_inlet", "open")]
    assert harness_errors(events) == ["No LSL stream found (name= type=EEG source_id=)"]


def test_timestamps_add_the_correction_and_scale_the_values(tmp_path):
    # Bursts of 2, 3, then six of 1 sample; the corrections fail, answer once, then keep failing.
    rc, events, _ = run(tmp_path, {"scaleUv": 2.0}, [
        {"cmd": "start"}, {"cmd": "wait", "packets": 8, "timeoutMs": 10000}, {"cmd": "stop"}],
        FAKE_LSL_BURSTS="2,3,1,1,1,1,1,1", FAKE_LSL_CORRECTIONS="FcFFFFFF")
    blocks = harness_blocks(events)
    assert [b["lslTimestamps"] for b in blocks] == [[[100.0, 101.0]], [[102.0, 103.0, 104.0]]] + [
        [[105.0 + k]] for k in range(6)]
    # Before any estimate the correction is 0; after one, the last good value (0.25 s) stays.
    assert [b["timestamps"] for b in blocks] == [[[100e6, 101e6]], [[102_250_000.0, 103_250_000.0,
                                                                       104_250_000.0]]] + [
        [[105_250_000.0 + k * 1e6]] for k in range(6)]
    assert blocks[0]["values"] == [[1.0, 3.0], [2.0, 4.0]]  # 2 x (0.5 * (c + 1) + k)
    assert all(b["sampleRateHz"] == [[250.0]] for b in blocks)
    # Seven failures within moments of each other: at most one entry a second.
    warnings = logs(events, "LSL pull error (non-fatal)")
    assert 1 <= len(warnings) <= 3
    assert warnings[0]["context"] == {"error": "the LSL operation timed out"}
    assert logs(events, "LslInlet stopped")[0]["context"] == {"samplesEmitted": 11}


def test_a_stop_ends_at_once_while_liblsl_overruns_a_try_at_finding_a_lost_stream_again(lsl, tmp_path, wait_for):
    # The first resolution (the start's) answers; the try after the loss stays inside liblsl for
    # 120 s. The stop does not wait for it.
    log = tmp_path / "calls.jsonl"
    node = lsl.harness(env=dict(os.environ, WEK_LIBLSL_PATH=str(binary("libfake_liblsl.so")), FAKE_LSL_LOG=str(log),
                                FAKE_LSL_LOST="1", FAKE_LSL_HANG_AFTER="1"))
    node.create({"streamName": "fake"})
    assert harness_errors(node.step("start")) == []
    calls = lambda: [json.loads(x)["call"] for x in log.read_text().splitlines()] if log.exists() else []  # noqa: E731
    wait_for(lambda: calls().count("resolve") == 2, what="the try at finding the stream again, inside liblsl")
    assert harness_errors(node.step("stop", timeout=60)) == []
    assert node.logs("LslInlet stopped")[0]["context"] == {"samplesEmitted": 0}
    assert "resolve_end" not in calls()  # the try is still inside liblsl
    assert not node.logs("LSL stream resolved again")


def test_no_time_correction_estimate_yet_is_no_warning(tmp_path):
    rc, events, _ = run(tmp_path, {}, [
        {"cmd": "start"}, {"cmd": "wait", "packets": 3, "timeoutMs": 10000}, {"cmd": "stop"}],
        FAKE_LSL_BURSTS="1,1,1", FAKE_LSL_CORRECTIONS="FFc")
    assert len(harness_blocks(events)) == 3
    assert [e for e in logs(events) if e["levelName"] == "WARNING"] == []

"""Playback node against the stand-in recording service: play, pause, stop and speed."""
import pytest

from playback_peers import emitted, write_recording
from wek_testing import binary, harness_blocks, harness_contexts, harness_logs, harness_messages, run_harness


def create(endpoint, **config):
    return {"cmd": "create", "module": str(binary("libplayback.so")), "config": dict(serviceEndpoint=endpoint, **config)}


def play(**args):
    return {"cmd": "signal", "name": "PLAY", "args": dict(recordingId="rec", **args)}


def completed(timeout=20000):
    return {"cmd": "waitLog", "message": "Playback completed", "timeoutMs": timeout}


@pytest.mark.parametrize("framing", [[], ["--bare"]], ids=["delimited", "bare"])
def test_play_emits_the_recording_in_order_in_chunks_with_the_request_ids(standin, short_dir, framing):
    want = write_recording(short_dir, "rec", rate=250, channels=3, samples=100)
    s = standin("--batch-size", 30, *framing)
    rc, ev = run_harness([create(s.endpoint), {"cmd": "start"}, play(extra=[1]), completed(),
                          {"cmd": "stop"}, {"cmd": "destroy"}])
    assert rc == 0
    assert emitted(ev) == want
    # 250 Hz and 50 ms make chunks of 12: each batch of 30 goes out as 12, 12 and 6.
    blocks = harness_blocks(ev)
    assert [len(b["timestamps"][0]) for b in blocks] == [12, 12, 6] * 3 + [10]
    assert all(b["sampleRateHz"] == [[250.0]] and set(b) == {"values", "timestamps", "sampleRateHz"} for b in blocks)
    assert harness_contexts(ev, "Playback started") == [{"recordingId": "rec", "sampleRate": 250,
                                                        "streamIntervalMs": 50}]
    requests = s.requests()
    assert requests[0] == {"feature": "recording", "operation": "start_playback", "requestId": "rec_play",
                           "payload": {"recordingId": "rec", "extra": [1]}}
    batches = [r for r in requests if r["operation"] == "get_next_batch"]
    assert len(batches) == 5  # four batches, then "completed"
    assert all(r == {"feature": "recording", "operation": "get_next_batch", "requestId": "",
                     "payload": {"playbackId": "rec-1"}} for r in batches)
    # onStop ends the session; the destructor's shutdown then has none left to tell the service of.
    assert requests[6:] == [{"feature": "recording", "operation": "stop_playback", "requestId": "rec-1_stop",
                             "payload": {"playbackId": "rec-1"}}]


def test_pause_and_play_again_resume_without_gap_or_repeat(standin, short_dir):
    want = write_recording(short_dir, "rec", rate=250, channels=2, samples=120)
    s = standin("--batch-size", 12)  # one chunk per batch: a pause loses nothing
    rc, ev = run_harness([create(s.endpoint), {"cmd": "start"}, play(), {"cmd": "wait", "packets": 2},
                          {"cmd": "signal", "name": "PAUSE"}, play(), {"cmd": "wait", "packets": 5},
                          {"cmd": "signal", "name": "PAUSE"}, play(), completed(), {"cmd": "destroy"}])
    assert rc == 0
    assert emitted(ev) == want
    pauses = s.requests("pause_playback")
    assert pauses == [{"feature": "recording", "operation": "pause_playback", "requestId": "rec-1_pause",
                       "payload": {"playbackId": "rec-1"}}] * 2
    assert harness_messages(ev).count("Playback paused") == 2


def test_speed_is_clamped_sent_when_connected_and_slows_the_pacing(standin, short_dir):
    want = write_recording(short_dir, "rec", rate=1000, channels=1, samples=200)
    s = standin("--batch-size", 50)
    speed = {"cmd": "signal", "name": "SET_SPEED"}
    rc, ev = run_harness([create(s.endpoint), {"cmd": "start"},
                          dict(speed, args={"speed": 10}), dict(speed, args={}),  # not connected: nothing sent
                          dict(speed, args={"speed": 0.1}), play(), completed(),
                          dict(speed, args={"speed": 2}), {"cmd": "destroy"}])
    assert rc == 0
    assert [c["speed"] for c in harness_contexts(ev, "Speed set")] == [4.0, 1.0, 0.25, 2.0]
    assert emitted(ev) == want
    assert s.requests("set_speed") == [{"feature": "recording", "operation": "set_speed", "requestId": "rec-1_speed",
                                        "payload": {"playbackId": "rec-1", "speed": 2.0}}]
    # At a quarter of the speed each batch of 50 samples at 1000 Hz lasts 200 ms: the fifth
    # request (after four batches) comes at least that late, less one batch for the first one's trip.
    times = [e["t"] for e in s.journal() if e["request"]["operation"] == "get_next_batch"]
    assert len(times) == 5
    assert times[4] - times[0] >= 3 * 0.2


def test_speed_changed_while_playing_is_sent_and_its_reply_not_taken_for_a_batch(standin, short_dir):
    want = write_recording(short_dir, "rec", rate=250, channels=2, samples=250)
    s = standin("--batch-size", 12)
    rc, ev = run_harness([create(s.endpoint), {"cmd": "start"}, play(), {"cmd": "wait", "packets": 3},
                          {"cmd": "signal", "name": "SET_SPEED", "args": {"speed": 4}}, completed(),
                          {"cmd": "destroy"}])
    assert rc == 0
    assert emitted(ev) == want
    assert [r["payload"] for r in s.requests("set_speed")] == [{"playbackId": "rec-1", "speed": 4.0}]


def test_signals_that_play_nothing(standin, short_dir):
    write_recording(short_dir, "rec")
    s = standin()
    rc, ev = run_harness([create(s.endpoint, recordingId="rec"), {"cmd": "start"},
                          {"cmd": "signal", "name": "STOP"},
                          {"cmd": "signal", "name": "PLAY", "args": {}},
                          {"cmd": "signal", "name": "PLAY", "args": ["rec"]},
                          {"cmd": "signal", "name": "play", "args": {"recordingId": "rec"}},
                          {"cmd": "signal", "name": "SEEK", "args": {"timestampUs": 1}},
                          {"cmd": "signal", "name": "PLAY", "args": {"recordingId": 7}},
                          {"cmd": "destroy"}])
    assert rc == 0
    assert harness_messages(ev, 3) == ["recordingId is required for PLAY"] * 2
    assert harness_contexts(ev, "Unknown signal") == [{"signal": "play"}]
    # "recordingId" is a PLAY argument only: in the node's settings it is named and ignored.
    assert harness_messages(ev, 2) == ["Unknown setting ignored", "Unknown signal", "Seek: no playback session"]
    assert harness_messages(ev).count("Playback stopped") == 2  # STOP, then the destructor's shutdown
    assert len([e for e in ev if e["event"] == "error"]) == 1  # the number as recordingId: a type error
    assert s.requests() == []
    assert harness_blocks(ev) == []


def test_play_before_start_runs_a_loop_that_asks_for_nothing(standin, short_dir):
    write_recording(short_dir, "rec")
    s = standin()
    rc, ev = run_harness([create(s.endpoint), play(), {"cmd": "waitLog", "message": "Playback loop ended"},
                          {"cmd": "destroy"}])
    assert rc == 0
    assert [r["operation"] for r in s.requests()] == ["start_playback", "stop_playback"]
    assert harness_blocks(ev) == []


def test_sample_rate_from_the_service_else_from_the_configuration(standin, short_dir):
    want = write_recording(short_dir, "rec", rate=250, samples=40)
    s = standin("--no-rate")
    rc, ev = run_harness([create(s.endpoint), {"cmd": "start"}, play(), {"cmd": "destroy"}])
    assert rc == 0
    assert harness_messages(ev, 3) == [
        "Cannot play: sampleRate unknown (recording metadata is missing or 0). Re-record after the latest fixes to repair."]
    assert harness_blocks(ev) == []
    rc, ev = run_harness([create(s.endpoint, sampleRate=500), {"cmd": "start"}, play(), completed(),
                          {"cmd": "destroy"}])
    assert rc == 0
    assert emitted(ev)["values"] == want["values"]
    assert {b["sampleRateHz"][0][0] for b in harness_blocks(ev)} == {500.0}
    assert harness_contexts(ev, "Playback loop started") == [{"sampleRate": 500, "streamIntervalMs": 50}]
    # The PLAY arguments win over the configuration.
    rc, ev = run_harness([create(s.endpoint, sampleRate=500), {"cmd": "start"}, play(sampleRate=100), completed(),
                          {"cmd": "destroy"}])
    assert {b["sampleRateHz"][0][0] for b in harness_blocks(ev)} == {100.0}


def test_lifecycle_entries(standin, short_dir):
    s = standin()
    rc, ev = run_harness([create(s.endpoint), {"cmd": "start"}, {"cmd": "stop"}, {"cmd": "shutdown"},
                          {"cmd": "shutdown"}, {"cmd": "stop"}, {"cmd": "destroy"}])
    assert rc == 0
    assert harness_messages(ev) == [
        "PlaybackNode created", "PlaybackNode started", "PlaybackNode stopped", "Playback stopped",
        "PlaybackNode shutdown", "Playback stopped", "PlaybackNode stopped", "Playback stopped",
        "PlaybackNode destructor"]
    assert harness_logs(ev, "PlaybackNode created")[0]["context"] == {"config": '{"serviceEndpoint":"%s"}' % s.endpoint}


def test_without_a_playback_id_in_the_reply_the_recording_id_names_the_session(standin, short_dir):
    want = write_recording(short_dir, "rec", samples=30)
    s = standin("--no-playback-id")
    rc, ev = run_harness([create(s.endpoint), {"cmd": "start"}, play(), completed(), {"cmd": "destroy"}])
    assert rc == 0
    assert emitted(ev) == want
    assert {r["payload"]["playbackId"] for r in s.requests("get_next_batch")} == {"rec"}
    assert s.requests("stop_playback")[0]["requestId"] == "rec_stop"


def test_pause_and_play_again_in_the_middle_of_batches_lose_no_sample(standin, short_dir):
    want = write_recording(short_dir, "rec", rate=250, channels=2, samples=1000)
    # Batches of 60 at 20 ms chunks (5 samples): most pauses fall inside a batch.
    s = standin("--batch-size", 60)
    steps = [create(s.endpoint, streamIntervalMs=20), {"cmd": "start"}, play()]
    for i in range(5):
        steps += [{"cmd": "wait", "packets": 7 + 23 * i}, {"cmd": "signal", "name": "PAUSE"}, play()]
    rc, ev = run_harness(steps + [completed(), {"cmd": "destroy"}])
    assert rc == 0
    assert emitted(ev) == want
    assert harness_messages(ev).count("Playback paused") == 5

"""Playback node against a recording service that fails: no service, late replies, empty and malformed batches."""
import json

import pytest

from playback_peers import emitted, write_recording
from wek_testing import binary, harness_blocks, harness_contexts, harness_errors, harness_messages, run_harness

RECV_TIMEOUT_WAIT = 25000  # the client's receive timeout (under 3 s), with much room for a busy machine


def create(endpoint, **config):
    return {"cmd": "create", "module": str(binary("libplayback.so")), "config": dict(serviceEndpoint=endpoint, **config)}


PLAY = {"cmd": "signal", "name": "PLAY", "args": {"recordingId": "rec"}}


def wait_log(message, timeout=20000):
    return {"cmd": "waitLog", "message": message, "timeoutMs": timeout}


def test_without_a_service_play_times_out_and_disconnects(ipc):
    rc, ev = run_harness([create(ipc("nobody")), {"cmd": "start"}, PLAY,
                          {"cmd": "signal", "name": "SEEK", "args": {"timestampUs": 1}}, {"cmd": "destroy"}], timeout=90)
    assert rc == 0
    assert harness_messages(ev, 3) == ["start_playback failed: recv timeout"]
    # No playback id was ever given; the seek stops there.
    assert harness_messages(ev, 2) == ["Seek: no playback session"]


def test_a_late_reply_is_never_taken_by_the_next_exchange(standin, short_dir):
    want = write_recording(short_dir, "rec", samples=60)
    s = standin("--misbehave", "get_next_batch=late*1")
    # The batch reply held back comes just before the answer to the next request: the next
    # request would take it if the client kept its socket. The service moved on by that batch of
    # 25, which the node never saw: it says so, and asks again.
    rc, ev = run_harness([create(s.endpoint), {"cmd": "start"}, PLAY,
                          wait_log("Playback completed", RECV_TIMEOUT_WAIT), {"cmd": "destroy"}], timeout=90)
    assert rc == 0
    assert set(harness_messages(ev, 2)) == {"Malformed batch ignored", "Recording service sent no samples"}
    assert harness_contexts(ev, "Malformed batch ignored") == [{"problem": "no usable reply: recv timeout", "count": 1}]
    assert harness_messages(ev, 3) == []
    assert emitted(ev) == {"timestamps": want["timestamps"][25:], "values": [r[25:] for r in want["values"]]}


@pytest.mark.parametrize("mode, count", [("empty_frame", 3), ("late", 2)])
def test_empty_or_late_replies_are_skipped_and_asked_again(standin, short_dir, mode, count):
    want = write_recording(short_dir, "rec", samples=200)
    s = standin("--misbehave", f"get_next_batch={mode}*{count}")
    rc, ev = run_harness([create(s.endpoint), {"cmd": "start"}, PLAY,
                          wait_log("Playback completed", RECV_TIMEOUT_WAIT), {"cmd": "destroy"}], timeout=90)
    assert rc == 0 and harness_messages(ev, 3) == []
    told = harness_contexts(ev, "Malformed batch ignored")
    assert sum(w["count"] for w in told) == count
    assert all(w["problem"].startswith("no usable reply: ") for w in told)
    got = emitted(ev)
    if mode == "empty_frame":  # an empty frame moved nothing: every sample plays
        assert got == want
    else:  # each lost reply's batch is gone, and was told
        assert got["timestamps"] == want["timestamps"][25 * count:]


def test_a_service_that_stops_answering_ends_the_playback_as_an_error_the_next_signal_tells(standin, short_dir):
    write_recording(short_dir, "rec", samples=500)
    s = standin("--misbehave", "get_next_batch=silent")
    rc, ev = run_harness([create(s.endpoint), {"cmd": "start"}, PLAY,
                          wait_log("Playback loop ended", 60000), {"cmd": "signal", "name": "PAUSE"},
                          {"cmd": "signal", "name": "PAUSE"}, {"cmd": "destroy"}], timeout=120)
    assert rc == 0 and harness_blocks(ev) == []
    assert harness_messages(ev, 3) == ["get_next_batch failed, stopping playback",
                                       "Playback had ended: get_next_batch failed"]  # told once
    reason = "no usable reply to 10 requests in a row (the last: recv timeout)"
    assert harness_contexts(ev, "get_next_batch failed, stopping playback") == [{"error": reason}]
    assert harness_contexts(ev, "Playback had ended: get_next_batch failed") == [{"error": reason}]
    assert len(s.requests("get_next_batch")) == 10


def test_seek_burst_against_only_empty_batches_gives_up(standin, short_dir):
    write_recording(short_dir, "rec", samples=2500)
    s = standin("--misbehave", "get_next_batch=empty")
    rc, ev = run_harness([create(s.endpoint), {"cmd": "start"}, PLAY, {"cmd": "signal", "name": "PAUSE"},
                          {"cmd": "signal", "name": "SEEK", "args": {"timestampUs": 3000000, "halfWindowSec": 1}},
                          {"cmd": "destroy"}])
    assert rc == 0
    assert harness_contexts(ev, "Seek burst ended early: the recording service sends no samples") == [
        {"emptyReplies": 10, "samplesOutput": 0, "maxSamples": 250}]
    journal = s.journal()
    requests = [e["request"] for e in journal]
    seek_at = next(i for i, r in enumerate(requests) if r["requestId"] == "rec-1_seek")
    realign_at = next(i for i, r in enumerate(requests) if r["requestId"] == "rec-1_realign")
    assert realign_at - seek_at - 1 == 10
    assert requests[realign_at + 1]["requestId"] == "rec-1_burst_pause"
    # No busy loop: the burst waits at least 100 ms after each empty reply before asking again.
    asked = [e["t"] for e in journal[seek_at + 1:realign_at]]
    assert min(b - a for a, b in zip(asked, asked[1:])) >= 0.095
    assert harness_blocks(ev) == []


@pytest.mark.parametrize("kind, problem", [
    ("short_rows", "a values row is shorter than timestamps"),
    ("non_numbers", "values hold a non-number"),
    ("bad_timestamps", "timestamps hold a non-number"),
    ("not_matrix", "values is not a matrix"),
])
def test_malformed_batches_are_skipped_with_one_warning(standin, short_dir, kind, problem):
    want = write_recording(short_dir, "rec", samples=500)
    s = standin("--batch-size", 50, "--misbehave", f"get_next_batch={kind}*3")
    # PLAY before start opens the session without asking for batches; the seek's burst then
    # meets the bad batches, and the next PLAY goes on from the target to the end.
    rc, ev = run_harness([create(s.endpoint), PLAY, {"cmd": "start"},
                          {"cmd": "signal", "name": "SEEK", "args": {"timestampUs": 1000000, "halfWindowSec": 1}},
                          PLAY, wait_log("Playback completed"), {"cmd": "destroy"}])
    assert rc == 0
    # The bad batches moved nothing: burst and playback together emit the recording once.
    assert emitted(ev) == want
    assert harness_contexts(ev, "Burst output complete") == [{"batchesOutput": 5, "samplesOutput": 250, "maxSamples": 250}]
    # At most one warning a second; the rest are counted in the one at the burst's end.
    warnings = harness_contexts(ev, "Malformed batch ignored")
    assert warnings[0] == {"problem": problem, "count": 1}
    assert {w["problem"] for w in warnings} == {problem} and sum(w["count"] for w in warnings) == 3
    assert harness_errors(ev) == []


@pytest.mark.parametrize("mode, reason", [("not_object", "non-object response"), ("fail", "misbehaving")])
def test_a_failed_reply_ends_playback_as_an_error_the_next_signal_tells(standin, short_dir, mode, reason):
    write_recording(short_dir, "rec")
    s = standin("--misbehave", f"get_next_batch={mode}")
    rc, ev = run_harness([create(s.endpoint), {"cmd": "start"}, PLAY, wait_log("Playback loop ended"),
                          {"cmd": "signal", "name": "SET_SPEED", "args": {"speed": 2}}, {"cmd": "destroy"}])
    assert rc == 0
    assert harness_messages(ev, 3) == ["get_next_batch failed, stopping playback",
                                       "Playback had ended: get_next_batch failed"]
    assert harness_contexts(ev, "get_next_batch failed, stopping playback") == [{"error": reason}]
    assert harness_blocks(ev) == []


def test_failed_start_disconnects_and_the_next_play_connects_again(standin, short_dir):
    write_recording(short_dir, "rec", samples=30)
    s = standin("--misbehave", "start_playback=fail*1")
    rc, ev = run_harness([create(s.endpoint), {"cmd": "start"}, PLAY, PLAY, wait_log("Playback completed"),
                          {"cmd": "destroy"}])
    assert rc == 0
    assert harness_messages(ev, 3) == ["start_playback failed: misbehaving"]
    assert len(harness_blocks(ev)) > 0


def test_reply_framing(standin, short_dir):
    """Frames after the reply are dropped; a lone empty frame is no JSON: the parser's text is the failure."""
    want = write_recording(short_dir, "rec", samples=30)
    s = standin("--misbehave", "start_playback=empty_frame*1", "--misbehave", "get_next_batch=extra_frames")
    rc, ev = run_harness([create(s.endpoint), {"cmd": "start"}, PLAY, PLAY, wait_log("Playback completed"),
                          {"cmd": "destroy"}])
    assert rc == 0
    [failed] = harness_messages(ev, 3)
    assert failed.startswith("start_playback failed: [json.exception.parse_error.101]")
    assert emitted(ev) == want


def test_a_failed_play_leaves_no_session_behind(standin, short_dir):
    # The session of "rec", left paused after a seek, is ended at the PLAY of a recording the
    # service does not have; the next pipeline's PLAY of "rec" then starts at 0 and plays it all.
    want = write_recording(short_dir, "rec", rate=250, samples=500)
    s = standin()
    rc, ev = run_harness([create(s.endpoint), {"cmd": "start"}, PLAY, {"cmd": "wait", "packets": 2},
                          {"cmd": "signal", "name": "SEEK", "args": {"timestampUs": 1500000, "halfWindowSec": 1}},
                          {"cmd": "signal", "name": "PLAY", "args": {"recordingId": "absent"}},
                          {"cmd": "signal", "name": "STOP"}, {"cmd": "destroy"}])
    assert rc == 0
    assert harness_messages(ev, 3) == ["start_playback failed: Recording not found: absent"]
    requests = s.requests()
    stops = [i for i, r in enumerate(requests) if r["operation"] == "stop_playback"]
    absent = next(i for i, r in enumerate(requests) if r["payload"].get("recordingId") == "absent")
    assert [requests[i]["payload"] for i in stops] == [{"playbackId": "rec-1"}] and stops[0] < absent
    rc, ev = run_harness([create(s.endpoint), {"cmd": "start"}, PLAY, wait_log("Playback completed"),
                          {"cmd": "destroy"}])
    assert rc == 0
    assert emitted(ev) == want
    assert s.requests("start_playback")[-1] == {"feature": "recording", "operation": "start_playback",
                                                "requestId": "rec_play", "payload": {"recordingId": "rec"}}
    assert s.requests("stop_playback")[-1]["payload"] == {"playbackId": "rec-2"}


@pytest.mark.parametrize("rate, options, config, played", [
    (1e9, [], {}, False),                     # reported by the service
    (20001, [], {}, False),
    (20000, [], {}, True),                    # the highest rate played
    (250, ["--no-rate"], {"sampleRate": 30000}, False),   # the node's own fallback
    (250, ["--no-rate"], {"sampleRate": 20000}, True),
])
def test_sample_rates_outside_the_played_range_are_refused(standin, short_dir, rate, options, config, played):
    recording = {"sampleRate": rate, "timestamps": list(range(40)), "values": [[float(i) for i in range(40)]]}
    (short_dir / "rec.json").write_text(json.dumps(recording))
    s = standin(*options)
    steps = [create(s.endpoint, **config), {"cmd": "start"}, PLAY]
    rc, ev = run_harness(steps + ([wait_log("Playback completed")] if played else []) + [{"cmd": "destroy"}])
    assert rc == 0
    if played:
        assert harness_messages(ev, 3) == [] and len(emitted(ev)["timestamps"]) == 40
        return
    assert harness_messages(ev, 3) == ["Cannot play: sampleRate outside the range 1-20000 Hz"]
    assert harness_blocks(ev) == [] and s.requests("get_next_batch") == []
    # The session the refused PLAY opened is ended at once.
    assert [r["operation"] for r in s.requests()] == ["start_playback", "stop_playback"]


def test_a_play_at_another_service_ends_the_session_at_the_first_and_asks_the_second(standin, short_dir):
    want = write_recording(short_dir, "rec", rate=250, samples=60)
    first, second = standin(), standin()
    rc, ev = run_harness([create(first.endpoint), {"cmd": "start"}, PLAY, {"cmd": "wait", "packets": 1},
                          {"cmd": "signal", "name": "PLAY", "args": {"recordingId": "rec",
                                                                     "serviceEndpoint": second.endpoint}},
                          wait_log("Playback completed"), {"cmd": "destroy"}])
    assert rc == 0 and harness_messages(ev, 3) == []
    assert [r["operation"] for r in first.requests()][-1] == "stop_playback"
    assert first.requests("stop_playback")[0]["payload"] == {"playbackId": "rec-1"}
    asked = second.requests()
    assert asked[0]["operation"] == "start_playback" and asked[-1]["operation"] == "stop_playback"
    assert emitted(ev)["timestamps"][-len(want["timestamps"]):] == want["timestamps"]


def test_a_long_failure_text_of_the_service_is_quoted_only_in_part(ipc):
    # A service of the test's own that refuses with a 100 kB message: the ERROR (and so the
    # signal's failed reply) shows 512 bytes of it and its length.
    import threading

    import zmq
    ctx = zmq.Context()
    router = ctx.socket(zmq.ROUTER)
    router.linger = 0
    endpoint = ipc("wordy")
    router.bind(endpoint)

    def serve():
        if router.poll(30000):
            who, *_ = router.recv_multipart()
            router.send_multipart([who, b"", json.dumps({"success": False, "message": "x" * 100000}).encode()])
    server = threading.Thread(target=serve)
    server.start()
    try:
        rc, ev = run_harness([create(endpoint), {"cmd": "start"}, PLAY, {"cmd": "destroy"}])
    finally:
        server.join()
        router.close()
        ctx.term()
    assert rc == 0
    assert harness_messages(ev, 3) == ["start_playback failed: " + "x" * 512 + "... (100000 bytes)"]


def test_a_reply_nested_deeper_than_the_bound_is_refused_unparsed(ipc):
    # 100,000 levels would overflow the stack of a reader without the bound.
    import threading

    import zmq
    ctx = zmq.Context()
    router = ctx.socket(zmq.ROUTER)
    router.linger = 0
    endpoint = ipc("deep")
    router.bind(endpoint)

    def serve():
        if router.poll(30000):
            who, *_ = router.recv_multipart()
            router.send_multipart([who, b"", b"[" * 100000 + b"]" * 100000])
    server = threading.Thread(target=serve)
    server.start()
    try:
        rc, ev = run_harness([create(endpoint), {"cmd": "start"}, PLAY, {"cmd": "destroy"}])
    finally:
        server.join()
        router.close()
        ctx.term()
    assert rc == 0
    [failed] = harness_messages(ev, 3)
    assert failed.startswith("start_playback failed: ") and "512" in failed, failed

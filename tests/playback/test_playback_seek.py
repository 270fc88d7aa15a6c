"""Playback node: a seek emits the window before the target at once, then PLAY resumes at the target."""
import pytest

from playback_peers import joined, write_recording
from wek_testing import binary, harness_contexts, harness_messages, run_harness

RATE = 250


def create(endpoint):
    return {"cmd": "create", "module": str(binary("libplayback.so")), "config": {"serviceEndpoint": endpoint}}


def seek(target, half=None):
    args = {"timestampUs": target} if half is None else {"timestampUs": target, "halfWindowSec": half}
    return {"cmd": "signal", "name": "SEEK", "args": args}


def sections(events, *markers):
    """The blocks emitted between the log entries named by markers, in order: one list per gap."""
    out, current, names = [], [], list(markers)
    for e in events:
        if e["event"] == "packet":
            current.append(e["packet"]["value"])
        elif e["event"] == "log" and names and e["message"] == names[0]:
            out.append(current)
            current = []
            names.pop(0)
    out.append(current)
    return out


def columns(recording, first, last):
    return {"timestamps": recording["timestamps"][first:last], "values": [r[first:last] for r in recording["values"]]}


def test_seek_bursts_the_window_then_play_resumes_at_the_target(standin, short_dir):
    want = write_recording(short_dir, "rec", rate=RATE, channels=2, samples=1000)  # 4 s
    s = standin("--batch-size", 40)
    rc, ev = run_harness([create(s.endpoint), {"cmd": "start"},
                          {"cmd": "signal", "name": "PLAY", "args": {"recordingId": "rec"}},
                          {"cmd": "wait", "packets": 2}, {"cmd": "signal", "name": "PAUSE"},
                          seek(3000000, 1),
                          {"cmd": "signal", "name": "PLAY", "args": {"recordingId": "rec"}},
                          {"cmd": "waitLog", "message": "Playback completed", "timeoutMs": 20000},
                          {"cmd": "destroy"}])
    assert rc == 0
    before, burst, after = sections(ev, "Playback paused", "Burst output complete")
    # The window [2 s, 3 s): 250 samples, the sixth batch of 40 cut to 10.
    assert joined(burst) == columns(want, 500, 750)
    assert [len(b["timestamps"][0]) for b in burst] == [40] * 6 + [10]
    assert harness_contexts(ev, "Burst output complete") == [{"batchesOutput": 7, "samplesOutput": 250, "maxSamples": 250}]
    assert harness_contexts(ev, "Seek burst complete") == [
        {"requestedUs": 3000000, "windowStartUs": 2000000, "halfWindowSec": 1, "targetSamples": 250}]
    assert joined(after) == columns(want, 750, 1000)
    assert joined(before) == columns(want, 0, len(joined(before)["timestamps"]))

    requests = s.requests()
    first = next(i for i, r in enumerate(requests) if r["requestId"] == "rec-1_burst_start")
    seq = requests[first:]
    assert seq[0]["payload"] == {"recordingId": "rec", "playbackId": "rec-1"}
    assert (seq[1]["operation"], seq[1]["requestId"], seq[1]["payload"]) == (
        "seek", "rec-1_seek", {"playbackId": "rec-1", "timestampUs": 2000000})
    assert [r["operation"] for r in seq[2:9]] == ["get_next_batch"] * 7
    assert (seq[9]["requestId"], seq[9]["payload"]) == ("rec-1_realign", {"playbackId": "rec-1", "timestampUs": 3000000})
    assert (seq[10]["operation"], seq[10]["requestId"]) == ("pause_playback", "rec-1_burst_pause")
    assert (seq[11]["operation"], seq[11]["requestId"]) == ("start_playback", "rec_play")


@pytest.mark.parametrize("target, half, used, start, samples", [
    (3000000, None, 5, 0, 750),           # the window cannot start before 0
    (3000000, 0, 1, 2000000, 250),        # at least 1 s
    (40000000, 100, 30, 10000000, 7500),  # at most 30 s; the recording ends first
    (-5, 2, 2, 0, 0),                     # nothing before the target: no burst
])
def test_seek_window_clamps(standin, short_dir, target, half, used, start, samples):
    want = write_recording(short_dir, "rec", rate=RATE, channels=1, samples=2500)
    s = standin("--batch-size", 100)
    rc, ev = run_harness([create(s.endpoint), {"cmd": "start"},
                          {"cmd": "signal", "name": "PLAY", "args": {"recordingId": "rec"}},
                          {"cmd": "signal", "name": "PAUSE"}, seek(target, half), {"cmd": "destroy"}])
    assert rc == 0
    assert harness_contexts(ev, "SEEK received") == [{"timestampUs": target, "halfWindowSec": used}]
    assert [r["payload"]["timestampUs"] for r in s.requests("seek")] == [start, target]
    [done] = harness_contexts(ev, "Seek burst complete")
    assert (done["windowStartUs"], done["targetSamples"]) == (start, samples)
    _, burst = sections(ev, "Playback paused")
    first = start * RATE // 1000000
    assert joined(burst) == (columns(want, first, min(first + samples, 2500)) if samples and first < 2500
                             else {"timestamps": [], "values": []})
    assert "Burst output complete" in harness_messages(ev) if samples else "Burst output complete" not in harness_messages(ev)

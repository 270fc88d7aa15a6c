"""A playback node in a pipeline run by executor_daemon: signals with their arguments, samples downstream."""
import uuid

from playback_peers import joined, read_lines, write_recording
from wek_testing import binary


def test_playback_pipeline_through_executor_daemon(executor, standin, short_dir, wait_for):
    want = write_recording(short_dir, "rec", rate=500, channels=4, samples=300)
    s = standin("--batch-size", 64)
    sink = short_dir / "sink.jsonl"
    pipeline = "p" + uuid.uuid4().hex[:10]
    config = {"nodes": [{"id": "play", "module_path": str(binary("libplayback.so")),
                         "config": {"serviceEndpoint": s.endpoint}},
                        {"id": "sink", "module_path": str(binary("libnodes_test_sink.so")),
                         "config": {"path": str(sink)}}],
              "pipes": [{"source": "play", "destination": "sink"}]}
    assert executor("create", {"pipelineId": pipeline, "config": config})["success"] is True
    try:
        assert executor("start", {"pipelineId": pipeline})["success"] is True
        # Arguments as the payload's other members, and under "args".
        speed = executor("signal", {"pipelineId": pipeline, "signal": "SET_SPEED", "nodeId": "play", "speed": 4})
        assert speed["success"] is True, speed
        played = executor("signal", {"pipelineId": pipeline, "signal": "PLAY", "nodeId": "play",
                                     "args": {"recordingId": "rec"}})
        assert played["success"] is True, played
        wait_for(lambda: s.requests("get_next_batch")[5:], timeout=30, what="the end of the recording")
        wait_for(lambda: sum(len(x["value"]["timestamps"][0]) for x in read_lines(sink)) >= 300, timeout=30,
                 what="every sample at the sink")
        assert executor("stop", {"pipelineId": pipeline})["success"] is True
    finally:
        assert executor("destroy", {"pipelineId": pipeline})["success"] is True
    assert joined([x["value"] for x in read_lines(sink)]) == want


def playback_pipeline(endpoint, sink, **config):
    return {"nodes": [{"id": "play", "module_path": str(binary("libplayback.so")),
                       "config": {"serviceEndpoint": endpoint, **config}},
                      {"id": "sink", "module_path": str(binary("libnodes_test_sink.so")),
                       "config": {"path": str(sink)}}],
            "pipes": [{"source": "play", "destination": "sink"}]}


def signal(runner, name, **args):
    return runner.request("signal", {"signal": name, "nodeId": "play", "args": args})


def test_a_service_not_up_yet_fails_the_play_in_time_and_nothing_plays_later(launch, standin, short_dir, ipc):
    write_recording(short_dir, "rec", samples=100)
    sink = short_dir / "sink.jsonl"
    endpoint = ipc("rec0")  # where the stand-in started below binds
    r = launch(playback_pipeline(endpoint, sink))
    assert r.request("start")["success"] is True
    # The node's own wait ends inside the runner's bound per call: the reply gives the node's own
    # reason, and the node is free for the next call at once.
    played = signal(r, "PLAY", recordingId="rec")
    assert played["success"] is False
    assert played["message"] == "Signal 'PLAY' failed on node 'play': start_playback failed: recv timeout", played
    stopped = signal(r, "STOP")
    assert stopped["success"] is True, stopped
    s = standin()
    assert s.endpoint == endpoint
    # The failed PLAY left nothing queued: the service hears first of the PLAY sent now.
    again = signal(r, "PLAY", recordingId="rec")
    assert again["success"] is True, again
    assert [q["requestId"] for q in s.requests()][:1] == ["rec_play"]
    assert r.request("stop")["success"] is True
    assert s.requests("start_playback") == [s.requests()[0]]


def test_a_service_silent_mid_play_refuses_no_call(launch, standin, short_dir, wait_for):
    write_recording(short_dir, "rec", samples=1000)
    sink = short_dir / "sink.jsonl"
    s = standin("--silent-after", 3)  # start_playback and two batches, then nothing
    r = launch(playback_pipeline(s.endpoint, sink))
    assert r.request("start")["success"] is True
    assert signal(r, "PLAY", recordingId="rec")["success"] is True
    wait_for(lambda: len(s.requests()) >= 4, what="a request the service leaves unanswered")
    assert signal(r, "STOP")["success"] is True
    played = signal(r, "PLAY", recordingId="rec")
    assert played["message"] == "Signal 'PLAY' failed on node 'play': start_playback failed: recv timeout", played
    for name, call in [("stop", lambda: r.request("stop")), ("start", lambda: r.request("start")),
                       ("PAUSE", lambda: signal(r, "PAUSE")), ("SET_SPEED", lambda: signal(r, "SET_SPEED", speed=2))]:
        reply = call()
        assert reply["success"] is True, (name, reply)
    assert r.request("stop")["success"] is True


def test_a_playback_the_service_ends_is_counted_and_told_to_the_next_signal(launch, standin, short_dir, wait_for):
    write_recording(short_dir, "rec", samples=500)
    s = standin("--misbehave", "get_next_batch=fail")
    r = launch(playback_pipeline(s.endpoint, short_dir / "sink.jsonl"))
    assert r.request("start")["success"] is True
    assert signal(r, "PLAY", recordingId="rec")["success"] is True
    wait_for(lambda: {n["id"]: n for n in r.request("info")["data"]["nodes"]}["play"]["errors"] == 1,
             what="the failed playback in the node's errors")
    paused = signal(r, "PAUSE")
    assert paused["success"] is False
    assert paused["message"] == ("Signal 'PAUSE' failed on node 'play': Playback had ended: get_next_batch failed: "
                                 "misbehaving"), paused
    assert signal(r, "PAUSE")["success"] is True  # told once
    assert r.request("stop")["success"] is True

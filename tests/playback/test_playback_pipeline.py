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

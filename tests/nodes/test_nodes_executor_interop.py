"""graph_host spawned and steered by the real executor_daemon, its client driven with pyzmq."""
import os
import uuid

from test_nodes_graph_host import read_lines, routing_config


def test_executor_daemon_runs_a_routing_pipeline(executor, wek_binary, short_dir, wait_for):
    pid_name = "x" + uuid.uuid4().hex[:10]
    sink = short_dir / "sink.jsonl"
    created = executor("create", {"pipelineId": pid_name, "config": routing_config(wek_binary, sink)})
    try:
        assert created["success"] is True, created
        assert created["data"]["state"] == "created"
        assert created["data"]["nodeCount"] == 6
        control = f"/tmp/wek-pipeline-{pid_name}-control.sock"
        assert os.path.exists(control)

        started = executor("start", {"pipelineId": pid_name})
        assert started["success"] is True, started
        wait_for(lambda: len(read_lines(sink)) >= 10, what="merged blocks at the sink")

        info = executor("info", {"pipelineId": pid_name})
        assert info["success"] is True
        assert info["data"]["state"] == "running"
        assert info["data"]["pid"] == created["data"]["pid"]

        sig = executor("signal", {"pipelineId": pid_name, "signal": "RECORD_STOP"})
        assert sig["success"] is True, sig
        assert executor("stop", {"pipelineId": pid_name})["success"] is True
    finally:
        destroyed = executor("destroy", {"pipelineId": pid_name})
    assert destroyed["success"] is True
    wait_for(lambda: not os.path.exists(f"/tmp/wek-pipeline-{pid_name}-control.sock"), what="runner exit")

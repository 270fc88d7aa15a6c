"""LslInlet in a real pipeline: graph_host runs it into the CSV sink, the file holds exactly the
samples the node reports emitted, in the outlet's order and scaled, and the runner ends cleanly
after destroy although liblsl stays loaded; a start that finds no stream fails in time."""
import json

import numpy as np

from wek_testing import binary


def test_a_pipeline_records_the_outlet_samples(lsl, lsl_launch, unique, short_dir, wait_for):
    source = unique("s")
    peer = lsl.peer(unique("n"), "EEG", 2, 500.0, source)
    out = short_dir / "lsl.csv"
    runner = lsl_launch({"nodes": [
        {"id": "lsl", "module_path": str(binary("liblslinlet.so")), "config": {"sourceId": source, "scaleUv": 0.5}},
        {"id": "sink", "module_path": str(binary("libcsvsink.so")), "config": {"fileName": str(out)}},
    ], "pipes": [{"source": "lsl", "destination": "sink"}]})
    assert runner.handshake["status"] == "ready", runner.handshake
    started = runner.request("start")
    assert started["success"] is True and "errors" not in started["data"], started
    assert runner.request("signal", {"signal": "RECORD_START", "nodeId": "sink"})["success"] is True
    samples = [[float(i), float(-i)] for i in range(300)]
    stamps = [1000.0 + i / 500.0 for i in range(300)]
    peer.send(cmd="wait_consumer", timeout=10)
    peer.send(cmd="push", samples=samples, timestamps=stamps)

    def sink_processed():
        nodes = {n["id"]: n for n in runner.request("info")["data"]["nodes"]}
        return nodes["sink"]["processed"] >= 1
    wait_for(sink_processed, timeout=30, what="a block at the sink")
    assert runner.request("stop")["success"] is True
    assert runner.request("destroy")["success"] is True  # closes the sink's file
    assert runner.proc.wait(timeout=15) == 0

    records = [json.loads(line) for line in open(runner.handshake["logFile"])]
    (stopped,) = [r for r in records if r["message"] == "LslInlet stopped"]
    emitted = stopped["context"]["samplesEmitted"]
    table = np.loadtxt(out, delimiter=",", ndmin=2)
    assert 1 <= emitted == len(table)
    np.testing.assert_array_equal(table[:, :2], 0.5 * np.array(samples[:emitted]))
    # The sink writes the first timestamp row: microseconds; the correction here is tiny.
    np.testing.assert_allclose(table[:, 2], np.array(stamps[:emitted]) * 1e6, rtol=0, atol=1000.0)


def test_a_start_that_finds_no_stream_fails_in_time_and_leaves_the_pipeline_stopped(lsl_launch):
    # The default 5 s resolve timeout, cut to fit graph_host's bound for one node call: the
    # reply carries the node's own error, not a timed-out call.
    runner = lsl_launch({"nodes": [{"id": "lsl", "module_path": str(binary("liblslinlet.so")), "config": {}}],
                         "pipes": []})
    started = runner.request("start")  # asserts a reply within the executor's 10 s time-out
    assert started["success"] is False, started
    assert started["message"] == "Node 'lsl' failed to start: No LSL stream found (name= type=EEG source_id=)"
    assert runner.request("info")["data"]["state"] != "running"

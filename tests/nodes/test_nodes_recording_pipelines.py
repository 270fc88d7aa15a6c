"""Recording nodes inside graph_host: one EDFlib lock and one owner per file for the whole process."""
import json
import pathlib
import uuid

import mne
import numpy as np

from test_nodes_graph_host import read_lines
from wek_testing import binary


def plugin(name):
    return str(binary(f"lib{name}.so"))


def messages(lines, message):
    return [x for x in lines if x["message"] == message]


def node_logs(runner, message):
    return messages(read_lines(pathlib.Path(runner.handshake["logFile"])), message)


def log_through(runner, wait_for, message, **context):
    """The log once a line with `message` (and these context values) is written. Lines are
    written in the order they were logged, so everything logged before it is there too."""
    def written():
        lines = read_lines(pathlib.Path(runner.handshake["logFile"]))
        hits = [x for x in messages(lines, message) if context.items() <= x["context"].items()]
        return lines if hits else None
    return wait_for(written, what=f"{message!r} {context} in the log")


def test_two_recording_plugins_open_and_close_edf_files_at_once(launch, short_dir, wait_for):
    folder, cycles = short_dir / "rec", 150
    config = {"nodes": [{"id": twin, "module_path": plugin(f"nodes_test_recorder_{twin}"),
                         "config": {"folder": str(folder), "prefix": twin, "cycles": cycles, "blocks": 3}}
                        for twin in ("a", "b")], "pipes": []}
    r = launch(config)
    assert r.handshake["status"] == "ready", r.handshake
    created = messages(log_through(r, wait_for, "Pipeline created"), "TestRecorder node created")
    locks = {x["context"]["edflibLock"] for x in created}
    assert len(locks) == 1  # both plug-ins, each with its own copy of the writers, use one lock
    assert r.request("start", {"pipelineId": r.id})["success"] is True
    wait_for(lambda: len(node_logs(r, "TestRecorder finished")) == 2, timeout=60, what="both recorders")
    for twin in ("a", "b"):
        for i in range(cycles):
            raw = mne.io.read_raw_edf(folder / "edf" / f"{twin}{i}.edf", preload=True, verbose="error")
            assert raw.ch_names == ["A", "B"]
            data = raw.get_data() * 1e6  # mne reads uV as volts
            want = np.array([[i % 90 * 1000 + b * 10 + c for b in range(3) for _ in range(10)] for c in range(2)])
            np.testing.assert_allclose(data, want, atol=200000 / 65535)


def test_second_node_on_one_file_is_refused(launch, short_dir, wait_for):
    wave = plugin("waveformsource")
    r = launch({"nodes": [{"id": "w1", "module_path": wave}, {"id": "w2", "module_path": wave}], "pipes": []})
    folder = short_dir / "shared"
    assert r.request("start", {"pipelineId": r.id})["success"] is True  # signals reach started nodes only
    reply = r.request("signal", {"pipelineId": r.id, "signal": "RECORD_START",
                                 "args": {"folderName": str(folder), "fileName": "same"}})
    path = f"{folder}/csv/same.csv"
    assert reply["success"] is False
    [error] = reply["data"]["errors"]
    assert error["error"] == f"Recording file already in use: {path}"
    # The node that got the file records; the refused one has nothing left over. The host logs
    # "Signal failed" (an ERROR) once every node has handled the signal.
    lines = log_through(r, wait_for, "Signal failed", signal="RECORD_START")
    assert [x["levelName"] for x in messages(lines, "Signal failed")] == ["ERROR"]
    assert len(messages(lines, "Recording started")) == 1
    assert r.request("signal", {"pipelineId": r.id, "signal": "RECORD_STOP"})["success"] is True
    lines = log_through(r, wait_for, "Signal delivered", signal="RECORD_STOP")
    assert [x["context"]["path"] for x in messages(lines, "Recording stopped")] == [path]
    again = r.request("signal", {"pipelineId": r.id, "signal": "RECORD_START", "nodeId": error["nodeId"],
                                 "args": {"folderName": str(folder), "fileName": "same"}})
    assert again["success"] is True, again  # once the first node closed it



def test_a_filter_start_that_records_nothing_fails_the_signal(launch, short_dir):
    config = {"num_channels": 1, "sampling_rate": 250, "filter_configs": [{"type": "lowpass", "cutoff": 30.0}]}
    r = launch({"nodes": [{"id": "iir", "module_path": plugin("recursivefilter"), "config": config},
                          {"id": "fir", "module_path": plugin("transversalfilter"), "config": {"num_channels": 1}}],
                "pipes": []})
    assert r.request("start", {"pipelineId": r.id})["success"] is True
    for node in ("iir", "fir"):
        for args, error in [({"fileFormat": "EDF"}, "Unknown file format"),
                            ({"fileFormat": "edf"}, "Failed to open recording file: EDFFileWriter - no signals in the "
                                                    f"metadata for {short_dir}/edf/recording.edf")]:
            reply = r.request("signal", {"pipelineId": r.id, "signal": "RECORD_START", "nodeId": node,
                                         "args": {"folderName": str(short_dir), **args}})
            assert reply["success"] is False, reply
            assert reply["message"] == f"Signal 'RECORD_START' failed on node '{node}': {error}"
    assert not list(short_dir.rglob("*.edf"))


def test_waveform_recording_through_executor_daemon(executor, short_dir, wait_for):  # noqa: F811
    pipeline = "w" + uuid.uuid4().hex[:10]
    sink = short_dir / "sink.jsonl"
    folder = short_dir / "rec"
    config = {"nodes": [{"id": "wave", "module_path": plugin("waveformsource"), "config": {"sampleRate": 3000}},
                        {"id": "sink", "module_path": plugin("nodes_test_sink"), "config": {"path": str(sink)}}],
              "pipes": [{"source": "wave", "destination": "sink"}]}
    assert executor("create", {"pipelineId": pipeline, "config": config})["success"] is True
    try:
        # Signals reach started nodes only: recording begins once the pipeline runs.
        assert executor("start", {"pipelineId": pipeline})["success"] is True
        started = executor("signal", {"pipelineId": pipeline, "signal": "RECORD_START", "nodeId": "wave",
                                      "args": {"folderName": str(folder), "fileName": "run"}})
        assert started["success"] is True, started
        wait_for(lambda: len(read_lines(sink)) >= 20, what="blocks at the sink")
        assert executor("signal", {"pipelineId": pipeline, "signal": "RECORD_STOP"})["success"] is True
        assert executor("stop", {"pipelineId": pipeline})["success"] is True
    finally:
        assert executor("destroy", {"pipelineId": pipeline})["success"] is True
    received = read_lines(sink)
    table = np.loadtxt(folder / "csv" / "run.csv", delimiter=",", ndmin=2)
    # Every block the node emitted while recording is in the file, in order (the sink may trail).
    blocks = [np.column_stack([np.array(p["value"]["values"]).T, p["value"]["timestamps"][0]]) for p in received]
    emitted = np.vstack(blocks)
    assert len(table) > 0 and len(table) % 30 == 0
    # The file starts with the first block emitted after RECORD_START and then has them all.
    emitted = emitted[int(np.flatnonzero(np.isclose(emitted[:, -1], table[0, -1]))[0]):]
    n = min(len(table), len(emitted))
    np.testing.assert_allclose(table[:n], emitted[:n], rtol=1e-5, atol=1e-5)
    assert json.loads((folder / "csv" / "run.meta.json").read_text()) == {}


def test_a_file_filtered_into_a_recording_is_recorded_whole(launch, short_dir, wait_for):
    # The replay waits for "START": the recording begins before the first block leaves the source.
    rows = 1500
    source_file = short_dir / "in.csv"
    source_file.write_text("".join(f"{i % 17}.0,{-i % 5}.0,{i * 4000}\n" for i in range(rows)))
    folder = short_dir / "out"
    config = {"nodes": [
        {"id": "file", "module_path": plugin("recordingsource"),
         "config": {"fileType": "csv", "fileName": str(source_file), "samplesPerBatch": 250,
                    "streamIntervalInMs": 1, "startOnSignal": True}},
        {"id": "iir", "module_path": plugin("recursivefilter"),
         "config": {"num_channels": 2, "sampling_rate": 250, "filter_configs": [{"type": "lowpass", "cutoff": 40}]}}],
        "pipes": [{"source": "file", "destination": "iir"}]}
    r = launch(config)
    assert r.request("start")["success"] is True
    recording = r.request("signal", {"signal": "RECORD_START", "nodeId": "iir",
                                     "args": {"folderName": str(folder), "fileName": "whole"}})
    assert recording["success"] is True, recording
    assert r.request("signal", {"signal": "START", "nodeId": "file"})["success"] is True
    wait_for(lambda: {n["id"]: n for n in r.request("info")["data"]["nodes"]}["iir"]["processed"] == rows // 250,
             what="every block at the filter")
    assert r.request("signal", {"signal": "RECORD_STOP", "nodeId": "iir"})["success"] is True
    table = np.loadtxt(folder / "csv" / "whole.csv", delimiter=",")  # no "columns": no header
    assert table.shape == (rows, 3)
    assert table[0, -1] == 0 and table[-1, -1] == (rows - 1) * 4000


def test_a_header_text_edf_cannot_hold_fails_record_start_naming_the_field(launch, short_dir):
    r = launch({"nodes": [{"id": "iir", "module_path": plugin("recursivefilter"),
                           "config": {"num_channels": 1, "sampling_rate": 250}}], "pipes": []})
    assert r.request("start")["success"] is True
    meta = {"signals": [{"label": "Cz"}], "file": {"recording": {"technician": "t" * 41}}}
    reply = r.request("signal", {"signal": "RECORD_START", "nodeId": "iir",
                                 "args": {"folderName": str(short_dir / "rec"), "fileFormat": "edf", "metadata": meta}})
    assert reply["success"] is False
    assert '"file.recording.technician" holds 41 characters, EDF holds 40' in reply["message"], reply
    assert not (short_dir / "rec" / "edf" / "recording.edf").exists()

"""executor_daemon driving graph_host with the real node plug-ins: what goes wrong in a node reaches
the client as a failed reply naming the node, or as an ERROR with a non-zero "errors" counter, or
as a WARNING in the pipeline's log; never as a success with nothing said."""
import json
import pathlib
import subprocess
import sys
import uuid

import pytest

from wek_testing import binary

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "playback"))
from playback_peers import Standin, write_recording  # noqa: E402

FS = 250.0
KAISER_REFUSED = ("calculateKaiserParams: Kaiser design refused, ripple and transWidth must be positive and give a "
                  "finite length of at most 65535 taps")


def lib(name):
    return str(binary(f"lib{name}.so"))


def node(node_id, plugin, config=None):
    return {"id": node_id, "module_path": lib(plugin), "config": config or {}}


def iir(entry, **top):
    return {"nodes": [node("iir", "recursivefilter", {"num_channels": 2, "sampling_rate": FS,
                                                      "filter_configs": [entry], **top})], "pipes": []}


def fir(entry, **top):
    return {"nodes": [node("fir", "transversalfilter", {"num_channels": 2, "sampling_rate": FS,
                                                         "filter_configs": [entry], **top})], "pipes": []}


def waveform_to_fir(channels):
    """24-channel blocks into a transversal filter built for another count."""
    return {"nodes": [node("wave", "waveformsource", {"sampleRate": 250}),
                      node("fir", "transversalfilter", {"num_channels": channels, "sampling_rate": FS})],
            "pipes": [{"source": "wave", "destination": "fir"}]}


def edf_file(folder, name):
    path = folder / name
    subprocess.run([str(binary("nodes_edf_generator")), str(path), "edfplus", "4", "10"], check=True, timeout=30)
    return path


def truncated_edf(folder):
    good = edf_file(folder, "whole.edf").read_bytes()
    path = folder / "truncated.edf"
    path.write_bytes(good[:-7])  # ends inside the last data record
    return path


def long_line_csv(folder):
    path = folder / "long.csv"
    path.write_text("1,2,3\n4,5,6\n" + "7," * (1 << 19) + "8\n")  # line 3: just over 1 MiB
    return path


def single_column_csv(folder):
    path = folder / "one.csv"
    path.write_text("1\n2\n3\n")  # no channel beside the timestamp: not a row
    return path


def recording_source(file_name, file_type="csv"):
    return {"nodes": [node("rec", "recordingsource", {"fileType": file_type, "fileName": str(file_name)})],
            "pipes": []}


def csv_source(file_name):
    return {"nodes": [node("csv", "csvsource", {"fileName": str(file_name)})], "pipes": []}


def unwritable_packets(sink_file):
    matrix = {"type": 6, "value": [[1.0, 2.0]]}
    return {"nodes": [node("src", "spectralpower_test_spectra", {"packets": [matrix] * 3}),
                      node("sink", "csvsink", {"fileName": str(sink_file)})],
            "pipes": [{"source": "src", "destination": "sink"}]}


def two_sinks(sink_file):
    return {"nodes": [node("a", "csvsink", {"fileName": str(sink_file)}),
                      node("b", "csvsink", {"fileName": str(sink_file)})], "pipes": []}


def waveform_to_spectral():
    return {"nodes": [node("wave", "waveformsource", {"sampleRate": 250}), node("power", "spectralpower")],
            "pipes": [{"source": "wave", "destination": "power"}]}


def full_disk_folder(folder, fmt="csv", name="w"):
    """A recording folder whose file <folder>/full/<fmt>/<name>.<fmt> is /dev/full: every write fails."""
    target = folder / "full" / fmt
    target.mkdir(parents=True, exist_ok=True)
    (target / f"{name}.{fmt}").symlink_to("/dev/full")
    return folder / "full"


def waveform_into(sink_node):
    return {"nodes": [node("wave", "waveformsource", {"sampleRate": 250}), sink_node],
            "pipes": [{"source": "wave", "destination": sink_node["id"]}]}


def record_start(node_id, **args):
    return {"signal": "RECORD_START", "nodeId": node_id, "args": args}


WAVEFORM_ALONE = {"nodes": [node("wave", "waveformsource", {"sampleRate": 250})], "pipes": []}
TWO_EDF_SIGNALS = {"signals": [{"label": "C3"}, {"label": "C4"}]}
BLOCKS_LOST = "Recording blocks lost"
FILE_NAME_NOT_TEXT = 'Setting "fileName" must be a string; recording to recording.csv'


def playback(endpoint):
    return {"nodes": [node("play", "playback", {"serviceEndpoint": endpoint})], "pipes": []}


# name: (configuration maker, the signal sent after a successful start (or None), expected outcome)
# outcome: ("start" | "signal", node, text in the failed reply), ("errors", node, ERROR text),
# or ("warning", node, WARNING text) with a successful start and signal. A text may be made from
# the test's folder; a node None: either node may be the one that fails.
CASES = {
    "waveform EDF recording without metadata": (
        lambda d, rec: {"nodes": [node("wave", "waveformsource")], "pipes": []},
        lambda d: {"signal": "RECORD_START", "args": {"folderName": str(d / "out"), "fileName": "w",
                                                      "fileFormat": "edf"}},
        ("signal", "wave", "Failed to open recording file")),
    "playback of a recording the service does not have": (
        lambda d, rec: playback(rec.endpoint),
        lambda d: {"signal": "PLAY", "args": {"recordingId": "absent"}},
        ("signal", "play", "start_playback failed: Recording not found")),
    "playback speed outside the range": (
        lambda d, rec: playback(rec.endpoint),
        lambda d: {"signal": "SET_SPEED", "args": {"speed": 10}},
        ("warning", "play", "Speed outside the range 0.25-4.0, clamped")),
    "recording source EDF missing": (
        lambda d, rec: recording_source(d / "none.edf", "edf"), None, ("start", "rec", "Failed to open EDF file")),
    "recording source EDF truncated": (
        lambda d, rec: recording_source(truncated_edf(d), "edf"), None, ("start", "rec", "Failed to open EDF file")),
    "recording source CSV that is a folder": (
        lambda d, rec: recording_source(d), None, ("start", "rec", "Failed to open CSV file: not a regular file")),
    "recording source CSV line over 1 MiB": (
        lambda d, rec: recording_source(long_line_csv(d)), None, ("start", "rec", "CSV line too long: line 3 of ")),
    "CSV source that is a folder": (
        lambda d, rec: csv_source(d), None, ("start", "csv", "Failed to open file: not a regular file")),
    "CSV source /dev/zero": (
        lambda d, rec: csv_source("/dev/zero"), None, ("start", "csv", "Failed to open file: not a regular file")),
    "recording source CSV of a single column": (
        lambda d, rec: recording_source(single_column_csv(d)), None,
        ("start", "rec", "CSV file has no readable row: line 3: a row needs at least one channel and the timestamp")),
    "CSV source of a single column": (
        lambda d, rec: csv_source(single_column_csv(d)), None, ("start", "csv", "CSV file has no readable row")),
    "CSV source line over 1 MiB": (
        lambda d, rec: csv_source(long_line_csv(d)), None, ("start", "csv", "is longer than 1048576 bytes")),
    "recursive order 1000000": (
        lambda d, rec: iir({"order": 1000000}), None, ("start", "iir", "Error setting up filters: order 1000000")),
    "recursive num_channels 2147483647": (
        lambda d, rec: iir({"num_channels": 2147483647}), None, ("start", "iir", "num_channels 2147483647")),
    "recursive num_channels -5": (
        lambda d, rec: iir({"num_channels": -5}), None, ("start", "iir", "num_channels -5 is out of range")),
    "recursive num_channels lots": (
        lambda d, rec: iir({}, num_channels="lots"), None, ("start", "iir", "Error setting up filters: ")),
    "recursive 200 sections": (
        lambda d, rec: iir({"is_custom": True, "sos_coeffs": [[1, 0, 0, 1, 0, 0]] * 200}), None,
        ("start", "iir", "sos_coeffs holds 200 sections")),
    "recursive unstable section": (
        lambda d, rec: iir({"is_custom": True, "sos_coeffs": [[1, 0, 0, 1, -3, 1]]}), None,
        ("start", "iir", "the filter bank refused this design")),
    "recursive overflowing section": (
        lambda d, rec: iir({"is_custom": True, "sos_coeffs": [[1e308, 1e308, 0, 1e-308, 0, 0]]}), None,
        ("start", "iir", "the filter bank refused this design")),
    "recursive cut-off above Nyquist": (
        lambda d, rec: iir({"cutoff": 200.0}), None, ("start", "iir", "cutoff 200 is out of range")),
    "recursive unknown type word": (
        lambda d, rec: iir({"type": "lowpas"}), None, ("warning", "iir", "Unknown filter type, using lowpass")),
    "recursive unknown approximation word": (
        lambda d, rec: iir({"approximation": "Chebyshev1"}), None,
        ("warning", "iir", "Unknown approximation, using butterworth")),
    "recursive unknown key": (
        lambda d, rec: iir({"cutof": 20.0}), None, ("warning", "iir", "Unknown filter setting ignored")),
    "transversal Kaiser design longer than the tap limit": (
        lambda d, rec: fir({"window_type": "kaiser", "ripple": 0.0001, "transition_width": 0.001,
                            "transition_frequency_1": 30.0}), None,
        ("start", "fir", "Filter design refused: " + KAISER_REFUSED)),
    "transversal band-pass of an even length": (
        lambda d, rec: fir({"type": "bandpass", "transition_frequency_1": 10.0}), None,
        ("start", "fir", "Filter design refused: ")),
    "transversal num_channels 0": (
        lambda d, rec: fir({}, num_channels=0), None, ("start", "fir", "num_channels 0 is out of range")),
    "transversal num_channels -4": (
        lambda d, rec: fir({}, num_channels=-4), None, ("start", "fir", "num_channels -4 is out of range")),
    "transversal entry num_channels 1025": (
        lambda d, rec: fir({"num_channels": 1025}), None, ("start", "fir", "num_channels 1025 is out of range")),
    "transversal blocks of another channel count": (
        lambda d, rec: waveform_to_fir(3), None,
        ("errors", "fir", "Block channel count does not match the filter chain, block dropped")),
    "transversal banks above the size limit": (
        lambda d, rec: fir({"num_channels": 1024, "number_of_taps": 65535}), None,
        ("start", "fir", "coefficient and delay-line values in all, above the limit of 67108864")),
    "transversal unknown window word": (
        lambda d, rec: fir({"window_type": "Hamming"}), None, ("warning", "fir", "Unknown window type, using hamming")),
    "transversal unknown type word": (
        lambda d, rec: fir({"type": "notch"}), None, ("warning", "fir", "Unknown filter type, using lowpass")),
    "recursive band edge past Nyquist": (
        lambda d, rec: iir({"type": "bandpass", "cutoff": 120.0, "bandwidth": 20.0}), None,
        ("start", "iir", "band edge cutoff + bandwidth/2 = 130 Hz is not strictly between 0 and 125 Hz")),
    "recursive band edge below 0": (
        lambda d, rec: iir({"type": "bandpass", "cutoff": 5.0, "bandwidth": 20.0}), None,
        ("start", "iir", "band edge cutoff - bandwidth/2 = -5 Hz is not strictly between 0 and 125 Hz")),
    "transversal band edge past Nyquist": (
        lambda d, rec: fir({"type": "bandpass", "transition_frequency_1": 110.0, "transition_frequency_2": 130.0,
                            "number_of_taps": 65}), None,
        ("start", "fir", "band edge transition_frequency_2 = 130 Hz is not strictly between 0 and 125 Hz")),
    "spectral power given no spectra": (
        lambda d, rec: waveform_to_spectral(), None, ("errors", "power", "Invalid FFT data received")),
    "CSV sinks given one file": (
        lambda d, rec: two_sinks(d / "one.csv"),
        lambda d: {"signal": "RECORD_START"},
        ("signal", None, lambda d: f"Recording file already in use: {d / 'one.csv'}")),
    "CSV sink on /dev/full": (
        lambda d, rec: waveform_into(node("sink", "csvsink", {"fileName": "/dev/full"})),
        lambda d: record_start("sink"),
        ("errors", "sink", BLOCKS_LOST)),
    "waveform CSV recording onto a full disk": (
        lambda d, rec: (full_disk_folder(d), WAVEFORM_ALONE)[1],
        lambda d: record_start("wave", folderName=str(d / "full"), fileName="w"),
        ("errors", "wave", BLOCKS_LOST)),
    "recursive filter recording onto a full disk": (
        lambda d, rec: (full_disk_folder(d), waveform_into(node("iir", "recursivefilter", {"sampling_rate": 250.0})))[1],
        lambda d: record_start("iir", folderName=str(d / "full"), fileName="w"),
        ("errors", "iir", BLOCKS_LOST)),
    "waveform EDF recording of 2 signals for 24 channels": (
        lambda d, rec: WAVEFORM_ALONE,
        lambda d: record_start("wave", folderName=str(d / "out"), fileName="w", fileFormat="edf",
                               metadata=TWO_EDF_SIGNALS),
        ("errors", "wave", BLOCKS_LOST)),
    "CSV sink fileName 5": (
        lambda d, rec: waveform_into(node("sink", "csvsink", {"fileName": 5})),
        lambda d: record_start("sink"),
        ("warning", "sink", FILE_NAME_NOT_TEXT)),
    "CSV sink fileName [\"a\"]": (
        lambda d, rec: waveform_into(node("sink", "csvsink", {"fileName": ["a"]})),
        lambda d: record_start("sink"),
        ("warning", "sink", FILE_NAME_NOT_TEXT)),
    "CSV sink given packets it cannot write": (
        lambda d, rec: unwritable_packets(d / "sink.csv"),
        lambda d: {"signal": "RECORD_START"},
        ("warning", "sink", 'Packets dropped: not a SampleBlock with "values" and "timestamps"')),
}


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    """The recording service of our own, with no recordings."""
    folder = tmp_path_factory.mktemp("recordings")
    service = Standin(folder, f"ipc://{folder}/recordings.sock", [])
    yield service
    service.stop()


def log_records(path):
    try:
        return [json.loads(line) for line in pathlib.Path(path).read_text().splitlines()]
    except FileNotFoundError:
        return []


def node_stats(executor, pipeline, node_id):
    info = executor("info", {"pipelineId": pipeline})["data"]
    return next(n for n in info["nodes"] if n["id"] == node_id)


@pytest.mark.parametrize("name", sorted(CASES))
def test_a_node_failure_reaches_the_client(executor, recordings, short_dir, tmp_path, wait_for, name):
    make, signal_of, (outcome, node_id, text) = CASES[name]
    text = text(tmp_path) if callable(text) else text
    pipeline = "f" + uuid.uuid4().hex[:10]
    created = executor("create", {"pipelineId": pipeline, "config": make(tmp_path, recordings)})
    assert created["success"] is True, created
    log_file = created["data"]["logFile"]
    try:
        started = executor("start", {"pipelineId": pipeline})
        if outcome == "start":
            assert started["success"] is False, started
            assert started["message"].startswith(f"Node '{node_id}' failed to start: "), started["message"]
            assert text in started["message"], started["message"]
            assert node_stats(executor, pipeline, node_id)["errors"] >= 1
            assert executor("info", {"pipelineId": pipeline})["data"]["state"] != "running"
            return
        assert started["success"] is True, started
        if signal_of is not None:
            signalled = executor("signal", {"pipelineId": pipeline, **signal_of(tmp_path)})
            if outcome == "signal":
                assert signalled["success"] is False, signalled
                failed = signalled["message"]
                named = node_id or failed.split("'")[3]  # either sink may be the one refused
                assert failed.startswith(f"Signal '{signal_of(tmp_path)['signal']}' failed on node '{named}': "), failed
                assert text in failed, failed
                assert node_stats(executor, pipeline, named)["errors"] == 1
                return
            assert signalled["success"] is True, signalled
        level = "ERROR" if outcome == "errors" else "WARNING"
        wait_for(lambda: any(r["nodeId"] == node_id and r["levelName"] == level and r["message"] == text
                             for r in log_records(log_file)), timeout=20, what=f"{level} {text}")
        if outcome == "errors":
            wait_for(lambda: node_stats(executor, pipeline, node_id)["errors"] >= 1, timeout=20, what="errors")
        else:
            assert node_stats(executor, pipeline, node_id)["errors"] == 0
    finally:
        executor("destroy", {"pipelineId": pipeline})


def start_pipeline(executor, config):
    """A created and started pipeline: (its id, its log file)."""
    pipeline = "f" + uuid.uuid4().hex[:10]
    created = executor("create", {"pipelineId": pipeline, "config": config})
    assert created["success"] is True, created
    started = executor("start", {"pipelineId": pipeline})
    assert started["success"] is True, started
    return pipeline, created["data"]["logFile"]


def logged(log_file, node_id, message):
    return [r for r in log_records(log_file) if r["nodeId"] == node_id and r["message"] == message]


@pytest.mark.parametrize("name", ["CSV sink on /dev/full", "waveform CSV recording onto a full disk",
                                  "waveform EDF recording of 2 signals for 24 channels"])
def test_a_recording_that_lost_blocks_fails_its_stop(executor, recordings, tmp_path, wait_for, name):
    make, signal_of, (_, node_id, _) = CASES[name]
    pipeline, log_file = start_pipeline(executor, make(tmp_path, recordings))
    try:
        assert executor("signal", {"pipelineId": pipeline, **signal_of(tmp_path)})["success"] is True
        wait_for(lambda: logged(log_file, node_id, BLOCKS_LOST), timeout=20, what=BLOCKS_LOST)
        stopped = executor("signal", {"pipelineId": pipeline, "signal": "RECORD_STOP", "nodeId": node_id})
        assert stopped["success"] is False, stopped
        assert stopped["message"].startswith(f"Signal 'RECORD_STOP' failed on node '{node_id}': "), stopped
        assert " blocks lost writing " in stopped["message"], stopped["message"]
    finally:
        executor("destroy", {"pipelineId": pipeline})


def test_two_pipelines_never_record_into_one_file(executor, tmp_path, wait_for):
    shared = tmp_path / "shared2.csv"
    sink = node("sink", "csvsink", {"fileName": str(shared)})
    first, _ = start_pipeline(executor, waveform_into(sink))
    second, _ = start_pipeline(executor, waveform_into(sink))
    try:
        assert executor("signal", {"pipelineId": first, **record_start("sink")})["success"] is True
        refused = executor("signal", {"pipelineId": second, **record_start("sink")})
        assert refused["success"] is False, refused
        assert refused["message"] == f"Signal 'RECORD_START' failed on node 'sink': Recording file already in use: {shared}"
        recording_from = node_stats(executor, first, "sink")["processed"]
        wait_for(lambda: node_stats(executor, first, "sink")["processed"] >= recording_from + 5, timeout=20,
                 what="5 blocks recorded")
        assert executor("signal", {"pipelineId": first, "signal": "RECORD_STOP", "nodeId": "sink"})["success"] is True
        lines = shared.read_text().splitlines()
        assert len(lines) >= 5 * 30
        for line in lines:  # every line whole: the 24 channels and the timestamp, all numbers
            fields = line.split(",")
            assert len(fields) == 25, line
            [float(f) for f in fields]  # raises on a cut or empty field
    finally:
        executor("destroy", {"pipelineId": first})
        executor("destroy", {"pipelineId": second})


CRLF_SOURCES = {
    # source: (configuration maker, the message after the last row)
    "csv source": (lambda f: node("src", "csvsource", {"fileName": str(f), "streamIntervalInMs": 20}),
                   "All samples streamed, stopping"),
    "recording source": (lambda f: node("src", "recordingsource", {"fileName": str(f), "samplesPerBatch": 1}),
                         "CSV EOF reached"),
}


@pytest.mark.parametrize("header", [False, True])
@pytest.mark.parametrize("source", sorted(CRLF_SOURCES))
def test_a_crlf_file_replays_every_row(executor, tmp_path, wait_for, source, header):
    make, last = CRLF_SOURCES[source]
    path = tmp_path / "crlf.csv"
    rows = [f"{i}.5,{-i}.25,{i * 20000}" for i in range(5)]  # 20 ms apart: one row per 20 ms interval
    path.write_bytes((("c0,c1,timestamp\r\n" if header else "") + "\r\n".join(rows) + "\r\n").encode())
    pipeline, log_file = start_pipeline(executor, {"nodes": [make(path)], "pipes": []})
    try:
        wait_for(lambda: logged(log_file, "src", last), timeout=20, what=last)
        assert node_stats(executor, pipeline, "src")["emitted"] == 5
    finally:
        executor("destroy", {"pipelineId": pipeline})


def test_playback_asks_an_empty_service_at_most_ten_times_a_second(executor, short_dir, ipc, wait_for):
    folder = short_dir / "empty-service"
    folder.mkdir()
    write_recording(folder, "rec")
    service = Standin(folder, ipc("empty-service"), ["--misbehave", "get_next_batch=empty"])
    pipeline, log_file = start_pipeline(executor, playback(service.endpoint))
    try:
        assert executor("signal", {"pipelineId": pipeline, "signal": "PLAY", "args": {"recordingId": "rec"}})["success"]
        # The run of empty replies is warned of at once, then at most once a second.
        warned = wait_for(lambda: (lambda w: w if len(w) >= 2 else None)(
            logged(log_file, "play", "Recording service sent no samples")), timeout=20, what="two warnings")
        assert warned[1]["wallTimeMs"] - warned[0]["wallTimeMs"] >= 1000
        times = [e["t"] for e in service.journal() if e["request"]["operation"] == "get_next_batch"]
        assert len(times) >= 10
        assert min(b - a for a, b in zip(times, times[1:])) >= 0.095  # at least 100 ms between requests
    finally:
        executor("destroy", {"pipelineId": pipeline})
        service.stop()


def test_packets_a_node_emits_to_no_pipe_count_as_undelivered(executor, wait_for):
    pipeline, _ = start_pipeline(executor, WAVEFORM_ALONE)
    try:
        wait_for(lambda: node_stats(executor, pipeline, "wave")["emitted"] >= 3, timeout=20, what="3 packets")
        assert executor("stop", {"pipelineId": pipeline})["success"] is True
        wave = node_stats(executor, pipeline, "wave")
        assert wave["undelivered"] == wave["emitted"] >= 3
    finally:
        executor("destroy", {"pipelineId": pipeline})

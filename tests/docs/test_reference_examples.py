"""Every example of the reference (docs/) run as a user would: the interface server examples
against scripts/run.sh's server and simulator, the pipeline and node examples against a real
executor_daemon, the harness script through node_harness."""
import json
import math
import os
import pathlib
import re
import signal
import struct
import subprocess
import sys
import time

import pytest
import zmq

from reference_examples import (DOCS, EXECUTOR_ADDRESS, PYTHON, SERVER_ADDRESS, ask, answers, examples,
                                run_requests, stop, with_build)
from wek_testing import BUILD_DIR, SOURCE_DIR, binary, wait_for

LSL_CONFIG = SOURCE_DIR / "tests" / "lslinlet" / "lsl_api.cfg"


def replies_by_id(result):
    """The replies wek_request.py printed, by transaction or request id."""
    replies = [json.loads(line) for line in result.stdout.splitlines() if line.startswith("{")]
    return {r.get("transactionId", r.get("requestId")): r for r in replies}


@pytest.mark.parametrize("name", sorted(examples("server-")))
def test_interface_server_example(run_sh, name):
    _, text = examples("server-")[name]
    pushes = ["--pushes", "1"] if name == "server-firmware" else []
    result = run_requests(text, SERVER_ADDRESS, *pushes)
    assert result.returncode == 0, result.stdout + result.stderr


def test_server_examples_show_what_the_reference_says(run_sh):
    system = replies_by_id(run_requests(examples("server-system")["server-system"][1], SERVER_ADDRESS))
    assert system["r1"]["data"] == {"connected": False}  # a reset leaves the headset disconnected
    assert system["generic"]["success"] and system["generic"]["data"] == {}
    assert system["generic-spin"]["message"].endswith("Unknown feature: EEG (operation: spin). Known features: "
                                                      "system, registers, eeg, impedance, motors, firmware, auth")
    # The capabilities hold the registers read from the headset, decoded, and no counts.
    caps = system["caps"]["data"]["capabilities"]
    assert system["caps"]["success"] and {"features", "limits", "register_maps", "register_meta"} == set(caps)
    assert [r["synap_id"] for r in caps["register_maps"]["synap"]] == list(range(13))
    assert caps["limits"] == {"max_clients": 16, "command_timeout_ms": 5000}  # passed on as the manifest holds them
    assert system["g1"]["data"]["stateData"]["state"] == "connected"
    # The system feature's own unsubscribe answers alike for an id that names nothing.
    assert system["u2"]["success"] and system["u2"]["data"] == {"message": "Unsubscribed successfully"}

    registers = replies_by_id(run_requests(examples("server-registers")["server-registers"][1], SERVER_ADDRESS))
    results = registers["batch"]["data"]["results"]
    assert registers["batch"]["success"] and [r["cmd_id"] for r in results] == [1, 2]
    # A result with a value carries "value", "type" and "fields", but no register id.
    assert all(r["status"] == 0 and {"value", "type", "fields"} <= r.keys() for r in results)
    assert not any(key == "id" or key.endswith("_id") and key != "cmd_id" for r in results for key in r)

    motors = replies_by_id(run_requests(examples("server-motors")["server-motors"][1], SERVER_ADDRESS))
    assert motors["m-part"]["data"]["fields"]["displacement"] == 2
    # Numbers in messages are shown as the client wrote them.
    assert "Motor displacement must be a number of 0 or more (above 127 moves 127), got: -1" in \
        motors["m-back"]["message"]
    assert "Motor id out of range: 300 (0-255)" in motors["m-id"]["message"]

    # A transaction id that is not a string makes the request unreadable.
    for bad in (7, None, {}):
        reply = ask(SERVER_ADDRESS, {"feature": "system", "operation": "get_state", "transactionId": bad})
        assert reply and not reply["success"] and reply["error"] == "Unsupported request format", reply


def expected_lines(frames_log):
    """frame id -> the channel records the simulator sent, as the example prints them."""
    sys.path.insert(0, str(SOURCE_DIR / "tools" / "headset_simulator"))
    import streams  # the simulator's own packet builder
    sent = {}
    for line in pathlib.Path(frames_log).read_text().splitlines():
        entry = json.loads(line)
        if entry.get("channel") != "udp" or "hex" not in entry:
            continue
        payload = bytes.fromhex(entry["hex"])
        sequence, sent_ns = streams.probe_of(payload)
        assert payload == streams.build_packet(entry["stream_id"], "exg", sequence, 8, sequence, sent_ns)
        # The send time is this machine's monotonic clock in nanoseconds.
        assert 0 < time.monotonic_ns() - sent_ns < 600 * 10**9
        values = [int(1000 * math.sin(2 * math.pi * (sequence + ch * 7) / 64.0)) for ch in range(8)]
        sent[sequence & 0xFFFF] = [f"seq={sequence}", f"sent_ns={sent_ns}"] + [f"{ch}={v}" for ch, v in enumerate(values)]
    return sent


def test_stream_decoding_example_prints_what_the_simulator_sent(run_sh):
    _, block = examples("stream-decode")["stream-decode"]
    imports, _, function = block.partition("\n\n\n")
    script = DOCS / "examples" / "print_eeg_values.py"
    assert imports == "import struct" and "\nimport struct\n" in script.read_text()
    assert function in script.read_text(), "the decoding shown must be the example's own"
    result = subprocess.run([PYTHON, str(script), "--payloads", "5"], capture_output=True, text=True, timeout=60,
                            cwd=SOURCE_DIR, env=dict(os.environ, WEK_BUILD_DIR=str(BUILD_DIR)))
    assert result.returncode == 0, result.stderr
    printed = [line.split() for line in result.stdout.splitlines()]
    assert len(printed) >= 5
    sent = expected_lines(run_sh.frames_log)
    for tokens in printed:
        frame_id = int(tokens[1].rstrip(":"))
        # The simulator's two probe records as numbers, then its eight channels, each once.
        assert tokens[2:] == sent[frame_id], (tokens, sent.get(frame_id))


def test_stream_decoding_example_gives_up_on_a_silent_server(tmp_path):
    """A server that takes the request and never answers ends the example, saying what it awaited."""
    address = f"ipc://{tmp_path}/silent.sock"
    ctx = zmq.Context.instance()
    silent = ctx.socket(zmq.ROUTER)
    silent.linger = 0
    silent.bind(address)
    try:
        script = DOCS / "examples" / "print_eeg_values.py"
        result = subprocess.run([PYTHON, str(script), "--address", address, "--timeout", "0.5"], capture_output=True,
                                text=True, timeout=60, cwd=SOURCE_DIR, env=dict(os.environ, WEK_BUILD_DIR=str(BUILD_DIR)))
        assert silent.poll(0), "the example sent nothing"
    finally:
        silent.close()
    assert result.returncode != 0
    assert "no reply to system connect within 0.5 s" in result.stderr, result.stderr


@pytest.mark.parametrize("timeout", ["-5", "0", "nan", "1e30", "3abc"])
def test_stream_decoding_example_refuses_a_timeout_that_is_no_wait(timeout):
    script = DOCS / "examples" / "print_eeg_values.py"
    result = subprocess.run([PYTHON, str(script), "--timeout", timeout], capture_output=True, text=True, timeout=60,
                            cwd=SOURCE_DIR, env=dict(os.environ, WEK_BUILD_DIR=str(BUILD_DIR)))
    assert result.returncode == 2 and "argument --timeout" in result.stderr, result.stderr


def test_stream_decoding_example_reads_a_headset_payload_as_channels_only():
    """--headset's decoding: every record a channel, so a packet of two records is two samples."""
    namespace = {}
    # As pasted: the block brings its own import.
    exec(compile(examples("stream-decode")["stream-decode"][1], "stream-decode", "exec"), namespace)
    records = b"".join(struct.pack("<HB", 0, 0) + (v & 0xFFFFFF).to_bytes(3, "little") + bytes([ch, 0])
                       for ch, v in ((5, -8388608), (127, 8388607)))
    packet = struct.pack("<HI", 0, len(records)) + records
    frame = struct.pack("<HHI", 9, 1, len(packet)) + packet
    payload = struct.pack("<IHHI", 1, 0, 1, len(frame)) + frame
    assert list(namespace["channel_records"](payload)) == [(9, [], [(5, -8388608), (127, 8388607)])]
    assert list(namespace["channel_records"](payload, 1)) == [(9, [(5 << 48) | (0x800000 << 24)], [(127, 8388607)])]


@pytest.fixture(scope="module")
def daemon(tmp_path_factory):
    """executor_daemon on its default endpoints, run from the checkout as the examples say, with
    the peers the node examples need: the recording stand-in and an LSL outlet."""
    work = tmp_path_factory.mktemp("executor")
    env = dict(os.environ, LSLAPICFG=str(LSL_CONFIG), TMPDIR=str(work))  # its pipelines folder is its own
    children = []

    def start(args, name, ready=None):
        log = open(work / f"{name}.out", "w")
        proc = subprocess.Popen(args, cwd=SOURCE_DIR, stdout=log, stderr=subprocess.STDOUT, env=env,
                                start_new_session=True)
        children.append((name, proc))
        if ready:
            wait_for(lambda: proc.poll() is not None or ready in (work / f"{name}.out").read_text(), timeout=30,
                     what=name)
            assert proc.poll() is None, (work / f"{name}.out").read_text()
        return proc

    proc = start([str(binary("executor_daemon"))], "executor_daemon")
    wait_for(lambda: proc.poll() is not None or answers(EXECUTOR_ADDRESS, {"feature": "health", "operation": "ping"}),
             timeout=30, what="executor_daemon")
    assert proc.poll() is None, (work / "executor_daemon.out").read_text()
    start([PYTHON, str(SOURCE_DIR / "tools" / "recording_standin" / "recording_standin.py"), "--recordings",
           str(DOCS / "examples" / "data")], "recording_standin", ready="ready")
    start([PYTHON, str(DOCS / "examples" / "lsl_outlet.py")], "lsl_outlet", ready="ready")
    yield work
    statuses = {name: stop(p, signal.SIGTERM) for name, p in reversed(children)}
    # The outlet is a loop without a handler: SIGTERM is how it ends.
    assert statuses.pop("lsl_outlet") == -signal.SIGTERM
    assert all(status == 0 for status in statuses.values()), statuses
    # No runner of the examples ended by itself: the daemon logs each one's exit status.
    gone = [line for line in (work / "executor_daemon.out").read_text().splitlines() if "is gone (" in line]
    assert not gone, gone


@pytest.mark.parametrize("name", sorted([*examples("executor-"), *examples("node-")]))
def test_pipeline_example(daemon, name):
    _, text = {**examples("executor-"), **examples("node-")}[name]
    result = run_requests(text, EXECUTOR_ADDRESS)
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr
    replies = [json.loads(line) for line in result.stdout.splitlines()]
    assert all(r["success"] for r in replies if r.get("operation") == "destroy")


def test_pipeline_examples_show_what_the_reference_says(daemon):
    # The recording source paces the docs' microsecond file at its own rate: 250 Hz, 2.5 lines per 10 ms.
    replay = replies_by_id(run_requests(examples("node-file-sources")["node-file-sources"][1], EXECUTOR_ADDRESS))
    log = pathlib.Path(replay["replay-create"]["data"]["logFile"])
    assert log.exists(), "a pipeline's log stays after destroy"
    records = [json.loads(line) for line in log.read_text().splitlines()]
    loaded = [r["context"] for r in records if r["nodeId"] == "paced" and r["message"] == "CSV file loaded"]
    assert loaded and loaded[-1]["inferredHz"] == 250.0 and loaded[-1]["samplesPerBatch"] == 2.5
    # The CSV source reads the same microseconds: 4000 µs a line, 5 lines per 20 ms.
    setup = [r["context"] for r in records if r["nodeId"] == "csv" and r["message"] == "Setup complete"]
    assert setup and setup[-1]["avgTimestampDiffMicroseconds"] == 4000.0 and setup[-1]["samplesPerInterval"] == 5
    # Records of a node's creation carry epoch milliseconds, later ones the time since the runner started.
    created = [r for r in records if r["message"] == "RecordingSource node created"]
    later = [r for r in records if r["message"] == "RecordingSource started"]
    assert created and all(abs(r["timestamp"] - r["wallTimeMs"]) < 60000 for r in created)
    assert later and all(r["timestamp"] < r["wallTimeMs"] - 10**12 for r in later)
    folder = pathlib.Path(replay["replay-create"]["data"]["logFile"]).parent
    assert not list(folder.glob("*-handshake.json"))

    fir = replies_by_id(run_requests(examples("node-fir-even-highpass")["node-fir-even-highpass"][1],
                                     EXECUTOR_ADDRESS))
    assert "Filter design refused" in json.dumps(fir["evenfir-start"]), fir["evenfir-start"]
    python = replies_by_id(run_requests(examples("node-python-without-script")["node-python-without-script"][1],
                                        EXECUTOR_ADDRESS))
    assert "mynode.py" in json.dumps(python["no-script"]), python["no-script"]

    # The spectrum node's on_stop logs a record: stop, shutdown and destruction at "destroy" call it three times,
    # and the log says it once (the repeats go to DEBUG, below the default level).
    # A later "create" of the same id appends to its log: read what this run added.
    log = folder / "bands.log"
    before = log.stat().st_size if log.exists() else 0
    bands = replies_by_id(run_requests(examples("node-spectral")["node-spectral"][1], EXECUTOR_ADDRESS))
    assert pathlib.Path(bands["t1"]["data"]["logFile"]) == log
    with open(log, "rb") as f:
        f.seek(before)
        added = f.read().decode().splitlines()
    stops = [line for line in added if '"spectrum node stopped"' in line]
    assert len(stops) == 1, stops

    # "list" filters by state.
    listing = replies_by_id(run_requests(examples("executor-requests")["executor-requests"][1], EXECUTOR_ADDRESS))
    running = listing["t10"]["data"]
    assert running["total"] == len(running["pipelines"]) >= 1
    assert all(p["state"] == "running" for p in running["pipelines"])
    # The sink wrote whole blocks of the waveform's 24 channels and its counter, only those after RECORD_START.
    waves = pathlib.Path("/tmp/wek-example-waves.csv").read_text().splitlines()
    assert waves and len(waves) % 30 == 0 and all(len(line.split(",")) == 25 for line in waves)
    counters = [float(line.split(",")[-1]) for line in waves]
    assert counters == list(range(int(counters[0]), int(counters[0]) + len(counters)))
    # "nodes" is a list, one entry per configured node in order, each named by "id".
    nodes = listing["t8"]["data"]["nodes"]
    assert [n["id"] for n in nodes] == ["wave", "sink"] and nodes[1]["processed"] >= 5

    # A misspelt member is named with the known ones.
    misspelt = replies_by_id(run_requests(examples("executor-misspelt")["executor-misspelt"][1], EXECUTOR_ADDRESS))
    assert misspelt["misspelt"]["data"] == {"valid": True, "warnings": [
        "Unknown member 'logLevl' of the pipeline ignored (known: nodes, pipes, logLevel, inboxCapacity)",
        "Unknown member 'conifg' of node 'rep' ignored (known: id, module_path, config, inboxCapacity)"]}

    # A request id that is not a string fails the request, named.
    reply = ask(EXECUTOR_ADDRESS, {"feature": "pipeline", "operation": "list", "requestId": 7, "payload": {}})
    assert reply and not reply["success"] and "requestId" not in reply and reply["message"].startswith("Handler error: "), reply
    assert "requestId" in reply["message"], reply


# The build line of each page, the examples it builds for, and the programs they run besides.
BUILD_LINES = [
    ("pipelines-build", ("executor-", "node-", "headset-"), {"executor_daemon", "graph_host"}),
    ("harness-build", ("harness-",), {"node_harness"}),
    ("python-build", ("python-",), set()),
]


@pytest.mark.parametrize("build, prefixes, programs", BUILD_LINES, ids=[line[0] for line in BUILD_LINES])
def test_build_line_builds_what_the_examples_run(build, prefixes, programs):
    """scripts/run.sh builds only the server: the line a page gives builds what its examples run."""
    _, text = examples(build)[build]
    command, *targets = text.split()
    assert command == "scripts/setup.sh"
    bodies = [body for prefix in prefixes for _, body in examples(prefix).values()]
    needed = programs | {name for body in bodies for name in re.findall(r"build/lib/lib(\w+)\.so", body)}
    needed |= {name for body in bodies for name in re.findall(r"build/bin/(\w+)", body)}
    assert needed - programs and needed <= set(targets), needed - set(targets)
    # Each is a target of the build: a dry run of exactly these knows them all.
    dry = subprocess.run(["cmake", "--build", str(BUILD_DIR), "--target", *targets, "--", "-n"],
                         capture_output=True, text=True, timeout=120)
    assert dry.returncode == 0, dry.stdout[-2000:] + dry.stderr


def test_python_self_test_example(tmp_path):
    _, text = examples("python-self-test")["python-self-test"]
    script = text.replace("build/bin/", f"{BUILD_DIR}/bin/").replace("build/lib/", f"{BUILD_DIR}/lib/")
    result = subprocess.run(["bash", "-e", "-c", script], capture_output=True, text=True, timeout=120, cwd=SOURCE_DIR)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr
    out = result.stdout.splitlines()
    for node in ("ML_Node", "Data_Node", "System_Node"):
        assert f"[{node}] PRODUCED: 42 (int)" in out and f"[{node}] PRODUCED: test_signal (string)" in out


def test_pipeline_examples_leave_the_files_they_describe(daemon):
    results = {name: run_requests(examples(name)[name][1], EXECUTOR_ADDRESS) for name in ("node-waveform", "node-filters")}
    assert all(r.returncode == 0 for r in results.values())
    # The waveform source has no pipe: every packet it emits is undelivered, going nowhere by
    # design, so none counts in "droppedPackets" (only what is lost does).
    info = replies_by_id(results["node-waveform"])["t4"]["data"]
    (wave,) = info["nodes"]
    assert wave["emitted"] >= 5 and wave["undelivered"] >= wave["emitted"] - 1
    assert info["droppedPackets"] == wave["dropped"] == 0
    waves = pathlib.Path("/tmp/wek-example-records/csv/waves.csv").read_text().splitlines()
    # Whole blocks of 30 samples, 24 channels and the sample counter each (how many depends on
    # how soon the recording started).
    assert len(waves) % 30 == 0 and all(len(line.split(",")) == 25 for line in waves)
    # The last column is the sample counter of the run, counted from the start in whole blocks.
    counters = [float(line.split(",")[-1]) for line in waves]
    first = int(counters[0])
    assert first % 30 == 0 and counters == list(range(first, first + len(counters)))
    assert json.loads(pathlib.Path("/tmp/wek-example-records/csv/waves.meta.json").read_text()) == {"subject": "example"}
    mne = pytest.importorskip("mne")
    raw = mne.io.read_raw_edf("/tmp/wek-example-records/edf/filtered.edf", preload=True, verbose="error")
    assert raw.ch_names == ["C3", "C4"] and raw.info["sfreq"] == 250 and raw.n_times >= 250


def test_python_node_page_shows_the_script_the_examples_run():
    _, text = examples("python-spectrum-node")["python-spectrum-node"]
    assert text == (DOCS / "examples" / "spectrum_node.py").read_text()
    assert "docs/examples/spectrum_node.py" in examples("node-spectral")["node-spectral"][1]


def test_node_harness_example(tmp_path):
    _, text = examples("harness-")["harness-recursive-filter"]
    result = subprocess.run([str(binary("node_harness"))], input=with_build(text), capture_output=True, text=True,
                            timeout=60, cwd=SOURCE_DIR)
    assert result.returncode == 0, result.stdout + result.stderr
    events = [json.loads(line) for line in result.stdout.splitlines() if line.startswith("{")]
    packets = [e["packet"]["value"]["values"] for e in events if e["event"] == "packet"]
    assert len(packets) == 2 and not any(e["event"] == "error" for e in events)
    first, second = packets
    assert first[0][0] > 0 and first[1][0] == 0 and first[1][1] > 0  # each channel's impulse response
    assert any(abs(v) > 1e-9 for v in second[0])  # the filter's state carries into the next block
    recorded = pathlib.Path("/tmp/wek-example-harness/csv/impulse.csv").read_text().splitlines()
    assert len(recorded) == 4


def test_client_library_example_builds_and_talks_to_the_server(run_sh, tmp_path):
    """The C++ client of libraries.md, built by its own line against this build, as a user's program would be."""
    _, program = examples("client-cpp")["client-cpp"]
    _, build = examples("client-cpp-build")["client-cpp-build"]
    setup, _, compile_line = build.partition("\n")
    command, *targets = setup.split()
    assert command == "scripts/setup.sh" and targets == ["wek_zmq_client"]
    (tmp_path / "first_client.cpp").write_text(program)
    line = compile_line.replace("-I. ", f"-I{SOURCE_DIR} ").replace("build/", f"{BUILD_DIR}/")
    built = subprocess.run(["bash", "-e", "-c", line], cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert built.returncode == 0, built.stderr[-4000:]
    ran = subprocess.run([str(tmp_path / "first_client")], capture_output=True, text=True, timeout=60)
    assert ran.returncode == 0, ran.stdout + ran.stderr
    connect, read = [json.loads(line) for line in ran.stdout.splitlines() if line.startswith("{")]
    assert connect["success"] and connect["data"] == {"connected": True}, connect
    assert read["success"] and "enabled" in read["data"]["fields"], read


def test_headset_data_reaches_a_pipeline_through_lsl(run_sh, daemon, tmp_path):
    """The road stream-data.md gives: eeg_to_lsl.py beside the server, and the pipeline whose
    LSL inlet records what the simulator sent, every line one packet's channels."""
    _, text = examples("headset-pipeline")["headset-pipeline"]
    out = tmp_path / "eeg_to_lsl.out"
    with open(out, "w") as log:
        bridge = subprocess.Popen([PYTHON, str(DOCS / "examples" / "eeg_to_lsl.py")], cwd=SOURCE_DIR, stdout=log,
                                  stderr=subprocess.STDOUT, start_new_session=True,
                                  env=dict(os.environ, WEK_BUILD_DIR=str(BUILD_DIR), LSLAPICFG=str(LSL_CONFIG)))
    try:
        wait_for(lambda: bridge.poll() is not None or "ready" in out.read_text(), timeout=60, what="eeg_to_lsl.py")
        assert bridge.poll() is None, out.read_text()
        result = run_requests(text, EXECUTOR_ADDRESS)
        assert result.returncode == 0, result.stdout[-4000:] + result.stderr
    finally:
        status = stop(bridge, signal.SIGTERM)
    assert status == 0, out.read_text()  # it stopped and removed its stream
    rows = [line.split(",") for line in pathlib.Path("/tmp/wek-example-headset.csv").read_text().splitlines()]
    sent = {tuple(int(token.split("=")[1]) for token in tokens[2:])
            for tokens in expected_lines(run_sh.frames_log).values()}
    # The sink counts the blocks it took before RECORD_START too: a few of the 20 awaited, which
    # take a second at the simulator's 20 packets a second, while RECORD_START follows the start.
    assert rows and all(len(row) == 8 + 1 for row in rows), rows[:3]
    assert all(tuple(int(float(value)) for value in row[:8]) in sent for row in rows), rows[:3]

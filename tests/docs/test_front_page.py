"""The front page's first session (README.md), run as it stands, and the request tool's choice
of protocol; the examples here start what they need themselves, beside scripts/run.sh."""
import json
import os
import pathlib
import re
import signal
import subprocess
import threading

import pytest
import zmq

from reference_examples import DOCS, PYTHON, REQUEST_TOOL, examples
from wek_testing import BUILD_DIR, SOURCE_DIR, wait_for


def as_run_here(text):
    """A shell example as a user types it at the checkout's root, with this run's interpreter and build."""
    return (text.replace(".venv/bin/python", PYTHON).replace("docs/examples/", f"{DOCS}/examples/")
            .replace("tools/", f"{SOURCE_DIR}/tools/").replace("build/bin/", f"{BUILD_DIR}/bin/")
            .replace("build/lib/", f"{BUILD_DIR}/lib/"))


def json_lines(text):
    return [json.loads(line) for line in text.splitlines() if line.startswith("{")]


def test_first_session_talks_to_the_server(run_sh):
    _, text = examples("readme-server")["readme-server"]
    result = subprocess.run(["bash", "-e", "-c", as_run_here(text)], capture_output=True, text=True, timeout=120,
                            cwd=SOURCE_DIR, env=dict(os.environ, WEK_BUILD_DIR=str(BUILD_DIR)))
    assert result.returncode == 0, result.stdout + result.stderr
    connect, read = json_lines(result.stdout)
    assert connect["success"] and connect["data"] == {"connected": True}, connect
    assert read["success"] and "enabled" in read["data"]["fields"], read
    frames = [line for line in result.stdout.splitlines() if line.startswith("frame ")]
    assert len(frames) == 3 and all(len(line.split()) == 2 + 2 + 8 for line in frames), frames


def test_first_session_runs_a_pipeline(tmp_path):
    """Run where the user's checkout would be, but in a folder of the test's own (the sink's
    relative file, the daemon's pipelines folder under TMPDIR)."""
    _, text = examples("readme-pipeline")["readme-pipeline"]
    setup, _, rest = text.partition("\n")
    command, *targets = setup.split()
    assert command == "scripts/setup.sh"
    assert {"executor_daemon", "graph_host"} | set(re.findall(r"build/lib/lib(\w+)\.so", rest)) == set(targets)
    dry = subprocess.run(["cmake", "--build", str(BUILD_DIR), "--target", *targets, "--", "-n"],
                         capture_output=True, text=True, timeout=120)
    assert dry.returncode == 0, dry.stdout[-2000:] + dry.stderr
    proc = subprocess.Popen(["bash", "-e", "-c", as_run_here(rest)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, cwd=tmp_path, env=dict(os.environ, TMPDIR=str(tmp_path)), start_new_session=True)
    try:
        stdout, stderr = proc.communicate(timeout=120)
    finally:
        try:  # a daemon the script left behind, had it stopped early
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        proc.wait(timeout=30)
    result = subprocess.CompletedProcess(proc.args, proc.returncode, stdout, stderr)
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-4000:]
    replies = json_lines(result.stdout)
    assert [r["operation"] for r in replies] == ["create", "start", "signal", "info", "signal", "destroy"]
    assert all(r["success"] for r in replies), replies
    # What head printed: the waveform's 24 channels and its sample counter per line.
    printed = [line for line in result.stdout.splitlines() if not line.startswith("{")]
    assert len(printed) == 2 and all(len(line.split(",")) == 25 for line in printed), printed


def test_dealer_example_connects_and_disconnects(run_sh):
    _, text = examples("dealer-python")["dealer-python"]
    result = subprocess.run([PYTHON, "-c", text], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert [r["data"] for r in json_lines(result.stdout)] == [{"connected": True}, {"connected": False}]


def test_recording_standin_serves_a_folder_of_ones_own(tmp_path):
    _, text = examples("standin-own-folder")["standin-own-folder"]
    # The copy comes from the checkout: the user's working directory is its root.
    script = as_run_here(text).replace("cp docs/examples/", f"cp {DOCS}/examples/")
    out = tmp_path / "standin.out"
    with open(out, "w") as log:
        # Its last line in place of the shell, so that SIGTERM reaches the stand-in itself.
        proc = subprocess.Popen(["bash", "-e", "-c", script.replace("\n" + PYTHON, "\nexec " + PYTHON)],
                                cwd=tmp_path, stdout=log, stderr=subprocess.STDOUT)
    try:
        wait_for(lambda: proc.poll() is not None or "ready" in out.read_text(), timeout=30, what="the stand-in")
        assert proc.poll() is None, out.read_text()
    finally:
        proc.terminate()
        assert proc.wait(timeout=30) == 0, out.read_text()
    assert (tmp_path / "recordings" / "example.json").exists()


class Responder:
    """A program of its own at an ipc address that answers every request naming the id member
    it reads, "requestId" (as executor_daemon) or "transactionId" (as the interface server)."""

    def __init__(self, address, id_key):
        self.ctx = zmq.Context()
        self.router = self.ctx.socket(zmq.ROUTER)
        self.router.linger = 0
        self.router.bind(address)
        self.id_key = id_key
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def serve(self):
        while not self.done.is_set():
            if self.router.poll(50):
                who, message = self.router.recv_multipart()
                request = json.loads(message)
                if self.id_key in request:
                    reply = {"success": True, self.id_key: request[self.id_key], "data": {}}
                    self.router.send_multipart([who, b"", json.dumps(reply).encode()])

    def close(self):
        self.done.set()
        self.thread.join(10)
        self.ctx.destroy(linger=0)


@pytest.mark.parametrize("program, protocol, status", [
    ("requestId", ["--protocol", "executor"], 0),
    ("transactionId", [], 0),
    ("transactionId", ["--protocol", "server"], 0),
    ("requestId", [], 1),  # an executor taken for the interface server: no reply to the request sent
    ("transactionId", ["--protocol", "executor"], 1),
])
def test_request_tool_takes_the_protocol_from_its_option(tmp_path, program, protocol, status):
    address = f"ipc://{tmp_path}/mine.sock"  # a socket of one's own, naming neither program
    responder = Responder(address, program)
    try:
        result = subprocess.run([PYTHON, str(REQUEST_TOOL), *protocol, "--address", address, "--timeout", "0.5"],
                                input='{"feature": "health", "operation": "ping"}\n', capture_output=True,
                                text=True, timeout=60)
    finally:
        responder.close()
    assert result.returncode == status, result.stdout + result.stderr
    assert "Traceback" not in result.stderr, result.stderr
    if status:
        assert result.stderr.startswith(f"line 1: no reply to t1 within 0.5 s from {address}: is "), result.stderr
        assert "--protocol" in result.stderr


@pytest.mark.parametrize("line", ["not json", "[1, 2]", '"text"'])
def test_request_tool_names_a_line_that_is_no_request(line):
    result = subprocess.run([PYTHON, str(REQUEST_TOOL), "--address", "ipc:///nonexistent/x.sock"], input=line + "\n",
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 2 and result.stderr.startswith("line 1: not a JSON object: "), result.stderr


def test_run_sh_help_prints_help_and_builds_nothing(tmp_path):
    empty = tmp_path / "build"
    empty.mkdir()
    for build, server_options in ((empty, False), (BUILD_DIR, True)):
        result = subprocess.run([str(SOURCE_DIR / "scripts" / "run.sh"), "--help"], capture_output=True, text=True,
                                timeout=60, env=dict(os.environ, BUILD_DIR=str(build)))
        assert result.returncode == 0, result.stderr
        assert result.stdout.startswith("Usage: scripts/run.sh [server options...]")
        assert ("--zmq-address ADDR" in result.stdout) == server_options, result.stdout
    assert not list(empty.iterdir()), "scripts/run.sh --help set up a build"


def test_run_sh_passes_its_arguments_to_the_server_and_names_its_socket(tmp_path):
    from reference_examples import answers, stop
    address = f"ipc://{tmp_path}/own.sock"
    out = tmp_path / "run.out"
    with open(out, "w") as log:
        proc = subprocess.Popen([str(SOURCE_DIR / "scripts" / "run.sh"), "--zmq-address", address, "--stream-rate",
                                 "250", "--pid-file", str(tmp_path / "own.pid")], cwd=SOURCE_DIR, stdout=log,
                                stderr=subprocess.STDOUT, start_new_session=True,
                                env=dict(os.environ, BUILD_DIR=str(BUILD_DIR), TMPDIR=str(tmp_path)))
    try:
        wait_for(lambda: proc.poll() is not None or answers(address, {"feature": "system", "operation": "get_state"}),
                 timeout=300, what="the server on the socket given")
        assert proc.poll() is None, out.read_text()
        text = out.read_text()
        assert f"Interface server: {address} " in text and f's.connect("{address}")' in text, text
        assert "ipc:///tmp/wek-interface.sock" not in text
        # --stream-rate went to the simulator (its files are in this TMPDIR), not to the server.
        commands = [command_line(pid) for pid in os.listdir("/proc") if pid.isdigit()]
        (simulator,) = [c for c in commands if "headset_simulator.py" in " ".join(c) and str(tmp_path) in " ".join(c)]
        assert simulator[simulator.index("--stream-rate") + 1] == "250", simulator
        (server,) = [c for c in commands if c and c[0].endswith("wek-interface-server") and address in c]
        assert "--stream-rate" not in server, server
    finally:
        assert stop(proc) == 0, out.read_text()[-3000:]


def command_line(pid):
    """A process's arguments, or none once it is gone."""
    try:
        return pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().decode(errors="replace").split("\0")[:-1]
    except OSError:
        return []

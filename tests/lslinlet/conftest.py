"""LSL tests run a real pylsl outlet and the node in a private network namespace of their own
(loopback only), with one liblsl configuration that keeps discovery on 127.0.0.1."""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import threading
import time
import uuid

import pytest

from wek_testing import binary, harness_blocks, harness_logs, run_graph_hosts

HERE = pathlib.Path(__file__).resolve().parent
LSL_CONFIG = HERE / "lsl_api.cfg"


class Namespace:
    """A network namespace held open by a sleeping process; run() starts programs inside it."""

    def __init__(self):
        self.holder = None
        if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("nsenter"):
            pytest.skip("a private network namespace needs root, unshare and nsenter")
        self.holder = subprocess.Popen(
            ["unshare", "--net", "--", "sh", "-c", "ip link set lo up && echo up && exec sleep 3600"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if self.holder.stdout.readline().strip() != "up":
            why = self.holder.stderr.read().strip()
            self.holder.kill()
            pytest.skip(f"cannot make a private network namespace: {why or 'unshare failed'}")
        self.env = dict(os.environ, LSLAPICFG=str(LSL_CONFIG))

    def popen(self, argv, env=None, **kwargs):
        return subprocess.Popen(["nsenter", f"--net=/proc/{self.holder.pid}/ns/net", "--", *map(str, argv)],
                                env=env or self.env, **kwargs)

    def close(self):
        if self.holder:
            self.holder.kill()
            self.holder.wait()


class Lines:
    """A child speaking JSON lines on its standard output, read on a thread."""

    def __init__(self, proc):
        self.proc = proc
        self.events = []
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            event = json.loads(line) if line.startswith("{") else {"event": "stdout", "text": line}
            with self.cv:
                self.events.append(event)
                self.cv.notify_all()
        with self.cv:
            self.events.append({"event": "eof"})
            self.cv.notify_all()

    def send(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()

    def wait(self, predicate, timeout=20.0, what="event"):
        """Waits until predicate(events) is truthy and returns its value."""
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                value = predicate(self.events)
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"timed out after {timeout}s waiting for {what}; last events: "
                                         f"{[e.get('message', e.get('event')) for e in self.events[-8:]]}")
                self.cv.wait(left)

    def close(self):
        """Ends the child by closing its input; its exit status (a sanitizer's report ends it
        with one of its own)."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=15)
            except (subprocess.TimeoutExpired, BrokenPipeError):
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


class Harness(Lines):
    """node_harness with liblslinlet, driven one command at a time."""

    def create(self, config, **extra):
        return self.step("create", module=str(binary("liblslinlet.so")), config=config, **extra)

    def step(self, cmd, timeout=20.0, **args):
        """Runs one command and waits until the harness has moved past it (its next step or a
        wait result); returns the events it caused."""
        start = len(self.events)
        self.send(cmd=cmd, **args)
        self.send(cmd="sleep", ms=0)  # a marker: its step event follows the command's effects
        self.wait(lambda ev: any(e.get("event") == "step" and e.get("cmd") == "sleep" for e in ev[start:]),
                  timeout, f"{cmd} to return")
        return self.events[start:]

    def packets(self):
        return harness_blocks(self.events)

    def samples(self):
        return sum(len(p["lslTimestamps"][0]) for p in self.packets())

    def logs(self, message=None):
        return harness_logs(self.events, message)

    def wait_samples(self, n, timeout=30.0):
        self.wait(lambda ev: self.samples() >= n, timeout, f"{n} samples")

    def wait_log(self, message, timeout=20.0):
        return self.wait(lambda ev: self.logs(message), timeout, f"log {message!r}")


@pytest.fixture
def unique():
    """unique("tag") -> a stream name or id no other test uses."""
    return lambda tag: f"{tag}-{uuid.uuid4().hex[:10]}"


@pytest.fixture
def netns():
    ns = Namespace()
    yield ns
    ns.close()


@pytest.fixture
def lsl(netns):
    """lsl.peer(name, type, channels, rate, source_id="") -> a ready pylsl outlet (Lines);
    lsl.harness(env=None) -> a node_harness (Harness); everything inside one namespace."""
    children = []

    class Lsl:
        ns = netns

        @staticmethod
        def peer(name, kind="EEG", channels=4, rate=100.0, source_id=""):
            proc = netns.popen([sys.executable, HERE / "lsl_peer.py", name, kind, channels, rate, source_id],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            peer = Lines(proc)
            children.append(peer)
            peer.wait(lambda ev: any(e["event"] in ("ready", "eof") for e in ev), what="the outlet")
            assert peer.events[-1]["event"] == "ready", \
                "lsl_peer.py ended before its outlet was ready (is pylsl installed?)"
            return peer

        @staticmethod
        def harness(env=None):
            proc = netns.popen([binary("node_harness")], env=env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
            h = Harness(proc)
            children.append(h)
            return h

    yield Lsl
    statuses = [(child.proc.args[3:4], child.close()) for child in reversed(children)]
    assert all(status == 0 for _, status in statuses), statuses


@pytest.fixture
def lsl_launch(netns, short_dir):
    """As the launch fixture, with graph_host inside the test's namespace (its ipc sockets are
    files, so the control socket is reached from outside)."""
    wrapper = short_dir / "graph_host_in_namespace"
    wrapper.write_text(f"#!/bin/sh\nLSLAPICFG='{LSL_CONFIG}' exec nsenter --net=/proc/{netns.holder.pid}/ns/net -- "
                       f"'{binary('graph_host')}' \"$@\"\n")
    wrapper.chmod(0o755)
    yield from run_graph_hosts(short_dir, wrapper)

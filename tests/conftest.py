"""Shared fixtures for the integration tests: where the build is, unique endpoints, waiting."""
import json
import os
import pathlib
import signal
import subprocess
import shutil
import tempfile
import weakref

import pytest

from wek_testing import (BUILD_DIR, SANITIZER, SOURCE_DIR, binary, ended, run_graph_hosts,  # noqa: F401
                         sanitizer_environment, sanitizer_option_variables, sanitizer_reports, wait_for)


def _sanitizer_logs_of_scope(scope):
    """An autouse fixture of this scope. In a sanitizer build every program started while it is
    in place (by the fixtures of its scope, or by the test itself for "function"), and every
    program those start, writes its reports under a folder of its own; a report there fails the
    tests of that scope (children's standard error is often not shown). Autouse fixtures are set
    up first within their scope, so a module's own fixtures start their programs inside it."""

    @pytest.fixture(scope=scope, autouse=True, name="sanitizer_logs" if scope == "function" else f"sanitizer_logs_{scope}")
    def fixture(request, tmp_path_factory):
        if not SANITIZER:
            yield
            return
        folder = tmp_path_factory.mktemp(f"sanitizer-reports-{scope}")
        env = sanitizer_environment(folder)
        saved = {name: os.environ.get(name) for name in env}
        os.environ.update(env)
        try:
            yield
        finally:
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value
        reports = sanitizer_reports(folder)
        if reports:
            pytest.fail(f"sanitizer reports of programs started for {request.node.nodeid or 'the session'} "
                        f"({scope} scope):\n" + "\n".join(f"== {name}\n{text}" for name, text in reports.items()),
                        pytrace=False)

    return fixture


# pytest finds fixtures by their names in this module.
sanitizer_logs_session, sanitizer_logs_package, sanitizer_logs_module, sanitizer_logs_class, sanitizer_logs = (
    _sanitizer_logs_of_scope(scope) for scope in ("session", "package", "module", "class", "function"))


try:
    import zmq
except ImportError:  # only the tests that talk ZeroMQ need pyzmq
    zmq = None
_contexts = weakref.WeakSet()  # every pyzmq Context made in this process, while it lives


if zmq is not None:
    _context_init = zmq.Context.__init__

    def _tracked_context_init(self, *args, **kwargs):
        _context_init(self, *args, **kwargs)
        _contexts.add(self)

    zmq.Context.__init__ = _tracked_context_init


@pytest.fixture(autouse=True)
def zmq_contexts_closed():
    """A pyzmq Context a test (or its function-scoped fixtures) made and left open, its sockets
    with it, is closed here and fails the test: a later garbage collection would run its
    finalizer, whose zmq_ctx_term waits for ever on a socket left open. Contexts of wider-scoped
    fixtures, made before, and the process-wide Context.instance() are theirs to close."""
    before = set(_contexts)
    yield
    shared = getattr(zmq.Context, "_instance", None) if zmq is not None else None
    left = [c for c in list(_contexts) if c not in before and c is not shared and not c.closed]
    for ctx in left:
        ctx.destroy(linger=0)
    assert not left, f"{len(left)} pyzmq Context(s) left open by the test, closed now"


@pytest.fixture
def deliberate_crash(sanitizer_logs, monkeypatch):
    """For a test whose child crashes on purpose (SIGSEGV): a sanitizer leaves the signal to the
    program's own handler, as in a build without one; any other report still fails the test."""
    for name in sanitizer_option_variables():
        monkeypatch.setenv(name, os.environ[name] + ":handle_segv=0")


@pytest.fixture
def short_dir():
    """A short private folder: ipc:// paths must stay under ~100 bytes."""
    d = tempfile.mkdtemp(prefix="wek", dir="/tmp")
    yield pathlib.Path(d)
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def ipc(short_dir):
    """ipc("name") -> a unique ipc:// endpoint for this test."""
    return lambda name: f"ipc://{short_dir}/{name}.sock"


@pytest.fixture
def wek_binary():
    """wek_binary("name") -> path of a built program or plug-in (skips when absent)."""
    return binary


@pytest.fixture(name="wait_for")
def wait_for_fixture():
    return wait_for


@pytest.fixture
def launch(short_dir):
    """launch(config, pipeline_id=None, handshake=True) -> a running graph_host (wek_testing.Runner)."""
    yield from run_graph_hosts(short_dir)


EXECUTOR_TIMEOUT_MS = 40000


@pytest.fixture
def executor(wek_binary, short_dir, ipc):
    """A running executor_daemon; executor(operation, payload) -> its reply to one request."""
    import zmq  # only the executor tests need pyzmq
    daemon = wek_binary("executor_daemon")
    runner = wek_binary("graph_host")
    endpoint = ipc("executor")
    env = dict(os.environ, TMPDIR=str(short_dir), WEK_ENABLE_LOGGING="0")
    proc = subprocess.Popen([str(daemon), "--endpoint", endpoint, "--log-endpoint", ipc("executor-logs"),
                             "--runner", str(runner)], stdout=subprocess.DEVNULL, env=env,
                            cwd=short_dir)  # what a pipeline writes to a relative path stays in the test's folder
    ctx = zmq.Context()
    client = ctx.socket(zmq.DEALER)
    client.linger = 0
    client.connect(endpoint)
    counter = [0]

    def call(operation, payload):
        counter[0] += 1
        client.send(json.dumps({"feature": "pipeline", "operation": operation, "requestId": str(counter[0]),
                                "payload": payload}).encode())
        assert client.poll(EXECUTOR_TIMEOUT_MS), f"executor_daemon gave no reply to {operation}"
        return json.loads(client.recv_multipart()[-1])

    yield call
    client.close()
    ctx.term()
    assert ended(proc, sig=signal.SIGTERM) == 0, "executor_daemon did not exit cleanly on SIGTERM"

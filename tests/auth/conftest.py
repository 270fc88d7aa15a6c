"""Fixtures of the sign-in tests: TLS material, the sign-in services' stand-in, and the
standalone sign-in manager's driver."""
import os
import queue
import subprocess
import threading

import pytest

from wek_testing import close_all, ended, launcher, run_standins


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    return launcher.make_certs(tmp_path_factory.mktemp("auth-certs"))


@pytest.fixture
def standin(certs, tmp_path):
    yield from run_standins(certs, tmp_path)


class Driver:
    """auth_manager_driver: one AuthManager behind a line protocol."""

    def __init__(self, binary, env, cwd=None):
        self.proc = subprocess.Popen([str(binary)], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, bufsize=1, cwd=cwd)
        self.output = []
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for text in self.proc.stdout:
            self.lines.put(text)
        self.lines.put(None)

    def line(self, prefix, timeout=40):
        """The next output line starting with prefix (logs and other lines are kept in output)."""
        while True:
            try:
                text = self.lines.get(timeout=timeout)
            except queue.Empty:
                raise AssertionError(f"no {prefix!r} line within {timeout}s:\n" + "".join(self.output))
            assert text is not None, f"driver ended before a {prefix!r} line:\n" + "".join(self.output)
            self.output.append(text)
            if text.startswith(prefix):
                return text[len(prefix):].strip()

    def wait_output(self, text, timeout=40):
        """Reads output until it holds text."""
        while text not in "".join(self.output):
            self.line("", timeout)

    def command(self, text, answer, timeout=40):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        return self.line(answer, timeout)

    def close(self):
        """Asks the driver to quit (it must exit with 0); returns all its output."""
        stopping = self.proc.poll() is None
        if stopping:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.close()
        status = ended(self.proc, timeout=30)
        while True:
            try:
                text = self.lines.get(timeout=10)
            except queue.Empty:
                break
            if text is None:
                break
            self.output.append(text)
        assert not stopping or status == 0, f"auth_manager_driver exited with {status}:\n" + "".join(self.output)
        return "".join(self.output)


@pytest.fixture
def manager(wek_binary, short_dir):
    """manager(cwd=None, home=None, **env) -> a running driver with HOME in a private folder
    (home, when given, must exist)."""
    started = []

    def start(cwd=None, home=None, **extra):
        if home is None:
            home = short_dir / f"home{len(started)}"
            home.mkdir()
        env = {k: v for k, v in os.environ.items() if not k.startswith("WEK_")}
        env.update(HOME=str(home))
        env.update({k: str(v) for k, v in extra.items()})
        d = Driver(wek_binary("auth_manager_driver"), env, cwd)
        d.home = home
        started.append(d)
        return d

    yield start
    close_all(d.close for d in started)

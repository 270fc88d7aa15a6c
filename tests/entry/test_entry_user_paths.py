"""What a user names on the command line or in the environment: a path is never destroyed unless
it is ours, a setting is taken whole or refused in words, a headset URL that can never work is
refused at start."""
import os
import socket
import stat
import subprocess
import uuid

import pytest

NOBODY = 65534


def run_server(wek_binary, *args, env=None, timeout=20, cwd=None):
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([str(wek_binary("wek-interface-server")), *args], env=full_env, cwd=cwd,
                          capture_output=True, text=True, timeout=timeout)


def failing_start(wek_binary, folder, *extra, env=None, address=None):
    """A start that ends at the stub load (no manifest names the device), after every check."""
    return run_server(wek_binary, "--pid-file", str(folder / "server.pid"), "--zmq-address",
                      address or f"ipc://{folder}/c.sock", "--device-id", "wek-test-no-such-device", *extra,
                      env=env)


def snapshot(path):
    info = os.lstat(path)
    content = os.readlink(path) if stat.S_ISLNK(info.st_mode) else (
        path.read_bytes() if stat.S_ISREG(info.st_mode) else None)
    return info.st_ino, info.st_mode, content


def plant(kind, path):
    if kind == "file":
        path.write_text("thesis chapter 3\n")
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "link":
        target = path.with_name(path.name + ".target")
        target.write_text("kept\n")
        os.symlink(target, path)
    elif kind == "folder":
        path.mkdir()
    elif kind == "foreign-socket":
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(str(path))
        listener.close()
        os.chown(path, NOBODY, NOBODY)


def needs_root(kind):
    return kind.startswith("foreign") and os.geteuid() != 0


@pytest.mark.parametrize("kind,words", [
    ("file", "it is a regular file, not a socket"),
    ("fifo", "it is a FIFO, not a socket"),
    ("link", "it is a symbolic link, not a socket"),
    ("folder", "it is a folder, not a socket"),
    ("foreign-socket", "the socket file belongs to another user"),
])
@pytest.mark.parametrize("which", ["client", "log"])
def test_a_named_socket_path_that_is_not_ours_is_left_alone(wek_binary, short_dir, kind, words, which):
    if needs_root(kind):
        pytest.skip("planting another user's file needs root")
    device = "wek-test-" + uuid.uuid4().hex[:8]
    env = {}
    if which == "client":
        path = short_dir / "important.txt"
    else:  # the log socket a device id derives, bound when logs are forwarded
        path = short_dir.parent / f"wek-{device}-logs.sock"
        assert str(path).startswith("/tmp/")
        env["WEK_DEBUG_LOG_FORWARDING"] = "1"
    plant(kind, path)
    before = snapshot(path)
    try:
        result = run_server(wek_binary, "--pid-file", str(short_dir / "server.pid"),
                            "--zmq-address", f"ipc://{path}" if which == "client" else f"ipc://{short_dir}/c.sock",
                            "--device-id", device, env=env)
        assert result.returncode == 1, result.stderr
        assert f"Not starting: refusing to bind {path}: {words}" in result.stderr
        assert snapshot(path) == before
        assert not (short_dir / "server.pid").exists()
    finally:
        if which == "log":
            os.rmdir(path) if kind == "folder" else os.unlink(path)
            for leftover in (path.with_name(path.name + ".target"), path.with_name(path.name + ".lock")):
                if leftover.exists():
                    leftover.unlink()


def test_a_live_socket_of_another_program_is_left_alone(wek_binary, short_dir):
    path = short_dir / "live.sock"
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(str(path))
    listener.listen(4)
    try:
        result = failing_start(wek_binary, short_dir, address=f"ipc://{path}")
        assert result.returncode == 1
        assert f"Another server is already listening on ipc://{path}" in result.stderr
        client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        client.connect(str(path))  # still the listener's socket
        client.close()
    finally:
        listener.close()


def test_a_stale_socket_of_ours_is_taken_over(wek_binary, short_dir):
    path = short_dir / "c.sock"
    stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stale.bind(str(path))
    stale.close()
    result = failing_start(wek_binary, short_dir)
    assert "refusing to bind" not in result.stderr
    assert f"ZMQ bridge bound to ipc://{path}" in result.stderr


@pytest.mark.parametrize("content,owner", [
    ("my thesis\n", None),
    ("12345\n", None),                      # a number line without its mode line
    ("12345\nnormal\nsomething else\n", None),
    ("1\ndaemon\n" + "x" * 100, None),
    (f"{os.getpid()}\nnormal\n", NOBODY),     # a PID file of another user's
])
def test_a_pid_file_path_that_is_not_ours_is_left_alone(wek_binary, short_dir, content, owner):
    if owner is not None and os.geteuid() != 0:
        pytest.skip("planting another user's file needs root")
    pid_file = short_dir / "server.pid"
    pid_file.write_text(content)
    if owner is not None:
        os.chown(pid_file, owner, owner)
    for extra in ((), ("--force",)):
        result = failing_start(wek_binary, short_dir, *extra)
        assert result.returncode == 1
        assert f"Not using {pid_file} as the PID file: " in result.stderr
        assert "Removing stale PID file" not in result.stderr
        assert pid_file.read_text() == content


@pytest.mark.parametrize("value,taken,refused", [
    ("16M", 16777216, True), ("-1", 16777216, True), ("abc", 16777216, True), ("100", 16777216, True),
    ("4095", 16777216, True), ("4294967296", 16777216, True), ("", 16777216, True),
    ("4096", 4096, False), (" 65536 ", 65536, False), ("4294967295", 4294967295, False),
])
def test_message_size_is_taken_whole_or_refused_in_words(wek_binary, short_dir, value, taken, refused):
    result = failing_start(wek_binary, short_dir, env={"WEK_MAX_MESSAGE_SIZE": value})
    assert f"Largest message accepted: {taken} bytes (WEK_MAX_MESSAGE_SIZE)" in result.stderr
    warning = (f'WEK_MAX_MESSAGE_SIZE="{value}" is not a whole number of bytes from 4096 to 4294967295 '
               f"(or 0 for no bound); using 16777216")
    assert (warning in result.stderr) == refused


def test_message_size_zero_means_no_bound(wek_binary, short_dir):
    result = failing_start(wek_binary, short_dir, env={"WEK_MAX_MESSAGE_SIZE": "0"})
    assert "Largest message accepted: no bound (WEK_MAX_MESSAGE_SIZE=0)" in result.stderr
    assert "is not a whole number" not in result.stderr


@pytest.mark.parametrize("key,value", [("WEK_CONNECTION_TIMEOUT_MS", "5s"), ("WEK_RECONNECT_DELAY_MS", "-5"),
                                       ("WEK_ZMQ_LINGER", "1e3"), ("WEK_ZMQ_RECEIVE_TIMEOUT_MS", "-2")])
def test_stored_settings_that_are_not_whole_numbers_are_refused_in_words(wek_binary, short_dir, key, value):
    result = failing_start(wek_binary, short_dir, env={key: value})
    assert f'{key}="{value}" is not a whole number of milliseconds from ' in result.stderr


@pytest.mark.parametrize("value", ["abc", "12abc", "-1", "1.5", "4294967296", ""])
def test_idle_timeout_is_taken_whole_or_refused(wek_binary, short_dir, value):
    result = failing_start(wek_binary, short_dir, "--idle-timeout", value)
    assert result.returncode == 1
    assert (f'Fatal error: --idle-timeout takes a whole number of milliseconds from 0 to 4294967295, not "{value}"'
            in result.stderr)
    assert not (short_dir / "server.pid").exists()


@pytest.mark.parametrize("address", ["tcp://127.0.0.1:99999", "tcp://127.0.0.1:65536", "tcp://127.0.0.1:",
                                     "tcp://127.0.0.1:12ab"])
def test_tcp_ports_out_of_range_are_refused(wek_binary, short_dir, address):
    result = failing_start(wek_binary, short_dir, address=address)
    assert result.returncode == 1
    assert f"Not starting: address {address}: " in result.stderr
    assert "ZMQ bridge bound" not in result.stderr


@pytest.mark.parametrize("url,env", [
    ("ws://127.0.0.1:", None), ("ws://:9250", None), ("ws://127.0.0.1:0", None), ("wss://host:70000/x", None),
    ("ws://host:12a", None), ("ws://[::1", None), (None, {"WEK_WEBSOCKET_URL": "http://127.0.0.1:9250"}),
])
def test_a_headset_url_that_can_never_work_is_refused_at_start(wek_binary, short_dir, url, env):
    args = [url] if url else []
    result = failing_start(wek_binary, short_dir, *args, env=env)
    assert result.returncode == 1
    assert f'Not starting: the headset URL "{url or env["WEK_WEBSOCKET_URL"]}" ' in result.stderr
    assert "Device stub" not in result.stderr


@pytest.mark.parametrize("url", ["ws://127.0.0.1:9250", "wss://[::1]:9250/ws", "ws://headset.local"])
def test_a_headset_url_that_may_work_is_taken(wek_binary, short_dir, url):
    result = failing_start(wek_binary, short_dir, url)
    assert f"WebSocket URL: {url}" in result.stderr
    assert "the headset URL" not in result.stderr


def test_an_empty_headset_url_setting_takes_the_default(wek_binary, short_dir):
    result = failing_start(wek_binary, short_dir, env={"WEK_WEBSOCKET_URL": ""})
    assert "Headset WebSocket URL: wss://127.0.0.1:9250 " in result.stderr


def run_executor(wek_binary, folder, endpoint, env=None):
    """executor_daemon until it serves or ends; its standard error."""
    from wek_testing import ended, wait_for
    err = folder / "executor.err"
    with open(err, "w") as stderr:
        proc = subprocess.Popen([str(wek_binary("executor_daemon")), "--endpoint", endpoint, "--log-endpoint",
                                 f"ipc://{folder}/el.sock", "--runner", "/bin/true"],
                                env=dict(os.environ, TMPDIR=str(folder), **(env or {})),
                                stdout=subprocess.DEVNULL, stderr=stderr)
    try:
        wait_for(lambda: proc.poll() is not None or "Poll loop started" in err.read_text(), timeout=20,
                 what="executor_daemon's start or end")
    finally:
        ended(proc, 15, __import__("signal").SIGTERM)
    return proc.returncode, err.read_text()


def test_executor_daemon_leaves_a_named_file_alone_and_says_why(wek_binary, short_dir):
    notes = short_dir / "notes.txt"
    notes.write_text("keep me\n")
    status, err = run_executor(wek_binary, short_dir, f"ipc://{notes}")
    assert status != 0
    assert f"refusing to bind {notes}: it is a regular file, not a socket" in err
    assert notes.read_text() == "keep me\n"


def test_executor_daemon_says_which_settings_it_refused(wek_binary, short_dir):
    _, err = run_executor(wek_binary, short_dir, f"ipc://{short_dir}/e.sock", env={"WEK_MAX_MESSAGE_SIZE": "16M"})
    assert 'WEK_MAX_MESSAGE_SIZE="16M" is not a whole number of bytes' in err


def test_a_lock_file_of_another_user_is_refused(wek_binary, short_dir):
    if os.geteuid() != 0:
        pytest.skip("planting another user's file needs root")
    lock = short_dir / "c.sock.lock"
    lock.write_text("")
    os.chown(lock, NOBODY, NOBODY)
    result = failing_start(wek_binary, short_dir)
    assert result.returncode == 1
    assert f"refusing the lock file {lock}: it belongs to another user (uid {NOBODY})" in result.stderr
    assert not (short_dir / "server.pid").exists()

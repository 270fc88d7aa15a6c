"""The client transport, log publisher and client messages against pyzmq peers.

server_zmq_peer runs ZmqBridge and ZmqLogPublisher and answers with the message builders;
pyzmq DEALER/REQ sockets are the clients and a SUB socket the log subscriber.
"""
import itertools
import json
import subprocess
import threading

import pytest
import zmq

UNSUPPORTED = (
    '{"data":null,"error":"Unsupported request format","error_code":"0x01","feature":"",'
    '"message":"Expected logical envelope {feature, operation, payload?, metadata?} or system command",'
    '"operation":"","status":"error","status_code":"0x01","success":false'
)


class Peer:
    """The test program, with its stdout lines (READY, DISCONNECT <id>, LOG <LEVEL> <text>)."""

    def __init__(self, path, endpoint, log_endpoint, stderr_file):
        self.endpoint = endpoint
        self.log_endpoint = log_endpoint
        self.proc = subprocess.Popen(
            [str(path), endpoint, log_endpoint],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr_file)
        self._lines = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self._lock:
                self._lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def lines(self, prefix=""):
        with self._lock:
            return [line for line in self._lines if line.startswith(prefix)]

    def stop(self):
        self.proc.stdin.close()
        try:
            return self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise


def running_peer(wek_binary, ipc, short_dir, wait_for, endpoint):
    """Body of a peer fixture: the peer on endpoint until the test ends, then stopped cleanly."""
    with open(short_dir / "peer.err", "wb") as err:
        p = Peer(wek_binary("server_zmq_peer"), endpoint, ipc("logs"), err)
        try:
            wait_for(lambda: p.lines("READY") or p.proc.poll() is not None, 10, what="peer start")
            assert p.lines("READY"), "peer failed to start"
            yield p
        finally:
            assert p.stop() == 0


@pytest.fixture
def peer(wek_binary, ipc, short_dir, wait_for):
    yield from running_peer(wek_binary, ipc, short_dir, wait_for, ipc("client"))


@pytest.fixture
def ctx():
    c = zmq.Context()
    yield c
    c.destroy(linger=0)


def dealer(ctx, endpoint, identity=None, rcvhwm=None):
    s = ctx.socket(zmq.DEALER)
    s.setsockopt(zmq.LINGER, 0)
    s.setsockopt(zmq.RCVTIMEO, 10000)
    if identity is not None:
        s.setsockopt(zmq.IDENTITY, identity)
    if rcvhwm is not None:
        s.setsockopt(zmq.RCVHWM, rcvhwm)
    s.connect(endpoint)
    return s


def log_name(sock, client):
    """The name the peer's log gives a routing id: its opaque key, never the id itself."""
    reply = json.loads(request(sock, json.dumps({"feature": "key", "operation": "of", "payload": {"client": client}})))
    return reply["data"]["key"]


def request(sock, text, delimiter=False):
    """Sends one request and returns the reply text; replies always come as [empty][payload]."""
    data = text.encode() if isinstance(text, str) else text
    sock.send_multipart([b"", data] if delimiter else [data])
    frames = sock.recv_multipart()
    assert len(frames) == 2 and frames[0] == b"", frames
    return frames[1]


def test_both_client_framings_and_a_req_socket_get_the_same_reply(peer, ctx):
    s = dealer(ctx, peer.endpoint)
    text = '{"feature":"echo","operation":"raw","payload":{"x":"Grüße"}}'
    assert request(s, text) == text.encode()
    assert request(s, text, delimiter=True) == text.encode()

    req = ctx.socket(zmq.REQ)
    req.setsockopt(zmq.LINGER, 0)
    req.setsockopt(zmq.RCVTIMEO, 10000)
    req.connect(peer.endpoint)
    req.send(text.encode())
    assert req.recv() == text.encode()


@pytest.mark.parametrize("text, golden", [
    ("not json", UNSUPPORTED + "}"),
    ("[1,2]", UNSUPPORTED + "}"),
    ('{"transactionId":"t9","feature":"system"}', UNSUPPORTED + ',"transactionId":"t9"}'),
    ('{"transactionId":"t9","operation":"x","metadata":{}}', UNSUPPORTED + ',"transactionId":"t9"}'),
    ('{"feature":7,"operation":"read","transactionId":"a1"}',
     '{"data":null,"error":"feature and operation must be strings","error_code":"0x01","feature":"",'
     '"message":"Invalid request envelope","operation":"read","status":"error","status_code":"0x01",'
     '"success":false,"transactionId":"a1"}'),
    ('{"feature":"registers","operation":["read"],"transactionId":42}',
     '{"data":null,"error":"feature and operation must be strings","error_code":"0x01","feature":"registers",'
     '"message":"Invalid request envelope","operation":"","status":"error","status_code":"0x01",'
     '"success":false}'),
])
def test_envelope_errors_get_their_exact_replies(peer, ctx, text, golden):
    assert request(dealer(ctx, peer.endpoint), text).decode() == golden


def test_payload_is_flattened_into_printf_text(peer, ctx):
    text = json.dumps({"feature": "registers", "operation": "write", "transactionId": "t2", "metadata": {"m": 1},
                       "payload": {"n": 5, "f": -2.5, "tiny": 4e-7, "b": True, "z": None, "a": [1, 2],
                                   "o": {"k": "v", "a": "ü"}, "s": "text"}})
    assert request(dealer(ctx, peer.endpoint), text).decode() == (
        '{"data":{"a":"[1,2]","b":"true","f":"-2.500000","n":"5.000000","o":"{\\"a\\":\\"ü\\",\\"k\\":\\"v\\"}",'
        '"s":"text","tiny":"0.000000"},"error_code":"0x01","feature":"registers","message":"ok",'
        '"operation":"write","status":"success","status_code":"0x01","success":true,"transactionId":"t2"}')


def test_invalid_utf8_from_a_stub_still_gets_a_reply(peer, ctx):
    reply = request(dealer(ctx, peer.endpoint), '{"feature":"bad","operation":"utf8","transactionId":"u1"}')
    parsed = json.loads(reply.decode("utf-8"))  # strict decoding: the reply is valid UTF-8
    assert parsed["success"] is True and parsed["transactionId"] == "u1"
    assert parsed["data"]["text"] == "ok\ufffd\ufffd-end"


def test_a_client_that_is_gone_is_reported_by_every_failed_send(peer, ctx, wait_for):
    control = dealer(ctx, peer.endpoint)

    def send_to(client):
        reply = json.loads(request(control, json.dumps(
            {"feature": "send", "operation": "to", "payload": {"client": client, "text": "hello"}})))
        return reply["data"]["sent"]

    assert send_to("nobody") is False
    wait_for(lambda: peer.lines("DISCONNECT nobody"), 10, what="disconnect of nobody")

    short = dealer(ctx, peer.endpoint, identity=b"short")
    assert request(short, '{"feature":"echo","operation":"x"}') == b'{"feature":"echo","operation":"x"}'
    assert send_to("short") is True
    assert short.recv_multipart() == [b"", b"hello"]
    short.close()
    gone = f"LOG INFO Client {log_name(control, 'short')} disconnected (EHOSTUNREACH), will trigger cleanup"
    markers = itertools.count()
    failed = 0

    def a_failed_send_is_logged():
        # On a loaded machine a failed send may meet the connection still closing rather than a
        # client gone. The peer's output is read up to a marker after the send, so a line of
        # this send is never taken for missing. Such lines come at most once a second (the one
        # for "nobody" came just now), so sends go on failing until one is let through.
        nonlocal failed
        if send_to("short") is False:
            failed += 1
        marker = f"marker-{next(markers)}"
        request(control, json.dumps({"feature": "echo", "operation": marker}))
        wait_for(lambda: any(marker in line for line in peer.lines("LOG DEBUG")), 10, what="the peer's output")
        return bool(peer.lines(gone))

    wait_for(a_failed_send_is_logged, 10, interval=0.1, what="a send to find the closed client gone")
    # Every failed send is reported; its closed connection may have told of its end too.
    wait_for(lambda: len(peer.lines("DISCONNECT")) - 1 >= failed, 10, what="a report of each failed send")
    lines = peer.lines("DISCONNECT")
    assert lines[0] == "DISCONNECT nobody" and set(lines[1:]) == {"DISCONNECT short"}
    assert failed <= len(lines) - 1 <= failed + 1
    nobody = f"LOG INFO Client {log_name(control, 'nobody')} disconnected (EHOSTUNREACH), will trigger cleanup"
    assert peer.lines(nobody) == [nobody]
    (short_line,) = peer.lines(gone)
    if failed > 1:  # the line stands for every failed send since the one before
        assert short_line == f"{gone} ({failed} such sends since the last line)"
    # No routing id in the lines about clients (the debug lines quote the requests themselves).
    assert not [line for line in peer.lines("LOG") if "Client short" in line or "Client nobody" in line]


def test_a_client_that_stops_reading_does_not_freeze_the_server(peer, ctx, wait_for):
    watcher = dealer(ctx, peer.endpoint, identity=b"watcher")
    assert request(watcher, '{"feature":"echo","operation":"x"}')  # registered before the flood
    stalled = dealer(ctx, peer.endpoint, identity=b"stalled", rcvhwm=10)
    stalled.send(json.dumps({"feature": "flood", "operation": "send",
                             "payload": {"count": 20000, "reportTo": "watcher"}}).encode())
    frames = watcher.recv_multipart()
    report = json.loads(frames[1])
    assert report["accepted"] + report["refused"] == 20000
    assert report["accepted"] > 0 and report["refused"] > 0
    # Each loss is counted, and reported as a warning at most once a second.
    assert report["counted"] == report["refused"]
    stalled_name = log_name(watcher, "stalled")
    wait_for(lambda: peer.lines(f"LOG WARN Client {stalled_name} is not reading"), what="drop report")
    drops = peer.lines(f"LOG WARN Client {stalled_name} is not reading")
    assert drops and drops[0] == f"LOG WARN Client {stalled_name} is not reading: dropped 1 message(s), 1 in all"
    assert sum(int(line.split("dropped ")[1].split()[0]) for line in drops) <= report["refused"]
    # Still answering the others; the full queue neither logged nor counted as gone.
    assert json.loads(request(watcher, '{"feature":"x","operation":"y","transactionId":"w"}'))["transactionId"] == "w"
    assert peer.lines("DISCONNECT") == []
    assert peer.lines("LOG ERROR") == []
    assert peer.lines("LOG INFO Client") == []
    # Its end tells the final total.
    stalled.close(0)
    wait_for(lambda: peer.lines(f"LOG WARN Client {stalled_name} is gone"), what="the final drop total")
    assert peer.lines(f"LOG WARN Client {stalled_name} is gone") == [
        f"LOG WARN Client {stalled_name} is gone: {report['refused']} message(s) dropped in all"]


def test_log_records_reach_a_subscriber_in_order(peer, ctx, wait_for):
    sub = ctx.socket(zmq.SUB)
    sub.setsockopt(zmq.LINGER, 0)
    sub.setsockopt(zmq.SUBSCRIBE, b"")
    sub.connect(peer.log_endpoint)
    control = dealer(ctx, peer.endpoint)

    def publish(count, message):
        request(control, json.dumps({"feature": "log", "operation": "publish",
                                     "payload": {"count": count, "message": message, "level": "WARN"}}))

    # PUB drops everything until the subscription has arrived: probe until one is seen.
    def probe_seen():
        publish(1, "probe")
        return sub.poll(20) != 0
    wait_for(probe_seen, 10, interval=0, what="subscription to reach the publisher")

    # Fewer than the high-water mark in one burst, so none may be dropped.
    publish(7, "rec")
    got = []
    while len(got) < 7:
        assert sub.poll(10000), f"only {len(got)} records arrived"
        frames = sub.recv_multipart()
        assert len(frames) == 1
        if b'"probe ' not in frames[0]:
            got.append(frames[0].decode())
    for i, text in enumerate(got):
        record = json.loads(text)
        assert text == (f'{{"level":"WARN","message":"rec {i}","payload":{{"index":"{i}"}},'
                        f'"source":"device:peer","timestamp":{record["timestamp"]},"type":"log"}}')
        assert isinstance(record["timestamp"], int)


@pytest.fixture(params=["ipc", "tcp"])
def peer_on(request, wek_binary, ipc, short_dir, wait_for):
    """A peer on an ipc or a loopback tcp endpoint."""
    from wek_testing import launcher
    endpoint = ipc("client") if request.param == "ipc" else f"tcp://127.0.0.1:{launcher.free_port()}"
    yield from running_peer(wek_binary, ipc, short_dir, wait_for, endpoint)


@pytest.mark.parametrize("ending", ["close", "kill"])
def test_a_client_that_ends_is_reported_without_any_send(peer_on, ctx, wait_for, ending):
    from wek_testing import ClientProcess
    if ending == "close":
        quiet = dealer(ctx, peer_on.endpoint, identity=b"quiet")
        assert request(quiet, '{"feature":"echo","operation":"x"}')
        quiet.close()
    else:
        quiet = ClientProcess(peer_on.endpoint, "quiet")
        assert quiet.request("echo", "x")["feature"] == "echo"
        quiet.kill()
    wait_for(lambda: peer_on.lines("DISCONNECT"), 5, what="the end of the client to be noticed")
    # A second client on the reused descriptor is not taken for the first one.
    other = dealer(ctx, peer_on.endpoint, identity=b"other")
    assert request(other, '{"feature":"echo","operation":"x"}')
    assert request(other, '{"feature":"echo","operation":"y"}')
    assert peer_on.lines("DISCONNECT") == ["DISCONNECT quiet"]
    # Nothing was sent to find it gone; a send to it now fails, and that is told too.
    quiet_name = log_name(other, "quiet")
    assert peer_on.lines(f"LOG DEBUG Client {quiet_name} disconnected (connection closed), will trigger cleanup")
    assert not peer_on.lines(f"LOG INFO Client {quiet_name} disconnected (EHOSTUNREACH)")
    reply = json.loads(request(other, json.dumps(
        {"feature": "send", "operation": "to", "payload": {"client": "quiet", "text": "hello"}})))
    assert reply["data"]["sent"] is False
    wait_for(lambda: len(peer_on.lines("DISCONNECT")) == 2, 5, what="the failed send's report")
    other.close()
    wait_for(lambda: len(peer_on.lines("DISCONNECT")) == 3, 5, what="the end of the second client")
    assert peer_on.lines("DISCONNECT") == ["DISCONNECT quiet", "DISCONNECT quiet", "DISCONNECT other"]


def test_a_client_killed_and_another_connected_at_once_are_told_apart(peer_on, ctx, wait_for):
    from wek_testing import ClientProcess
    for round_ in range(20):
        victim = ClientProcess(peer_on.endpoint, f"victim{round_}")
        assert victim.request("echo", "x")["feature"] == "echo"
        victim.kill()
        successor = dealer(ctx, peer_on.endpoint, identity=f"next{round_}".encode())
        assert request(successor, '{"feature":"echo","operation":"x"}')
        wait_for(lambda: f"DISCONNECT victim{round_}" in peer_on.lines("DISCONNECT"), 5,
                 what="the killed client's end")
        assert request(successor, '{"feature":"echo","operation":"y"}')
        assert f"DISCONNECT next{round_}" not in peer_on.lines("DISCONNECT")
        successor.close()
        wait_for(lambda: f"DISCONNECT next{round_}" in peer_on.lines("DISCONNECT"), 5,
                 what="the successor's end")
    assert len(peer_on.lines("DISCONNECT")) == 40

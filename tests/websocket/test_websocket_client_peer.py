"""Our WebSocketClient (through websocket_probe) against the python `websockets` library as
an independent server: round trips, callbacks, closes, reconnection, TLS."""
import asyncio
import http
import queue
import ssl
import threading

import pytest
import websockets

import launcher


class PeerServer:
    """A websockets server on its own event-loop thread. Records what it receives; echoes
    when asked; can refuse new connections with HTTP 503."""

    def __init__(self, port=0, tls=None, echo=False):
        self.received = queue.Queue()
        self.closes = queue.Queue()
        self.client_names = queue.Queue()
        self.echo = echo
        self.refusing = False
        self.connections = set()
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(port, tls, ready), daemon=True)
        self._thread.start()
        assert ready.wait(10), "peer server did not start"

    def _run(self, port, tls, ready):
        asyncio.set_event_loop(self.loop)

        async def gate(path, headers):
            if self.refusing:
                return http.HTTPStatus.SERVICE_UNAVAILABLE, [], b"not now\n"
            return None

        async def handler(ws, *args):
            self.connections.add(ws)
            cert = ws.transport.get_extra_info("peercert")
            self.client_names.put(dict(x[0] for x in cert["subject"]).get("commonName") if cert else None)
            try:
                async for message in ws:
                    self.received.put(message)
                    if self.echo:
                        await ws.send(message)
            except websockets.ConnectionClosed:
                pass
            finally:
                self.connections.discard(ws)
                self.closes.put(ws.close_code)

        async def start():
            self.server = await websockets.serve(handler, "127.0.0.1", port, ssl=tls, process_request=gate)
            self.port = self.server.sockets[0].getsockname()[1]

        self.loop.run_until_complete(start())
        ready.set()
        self.loop.run_forever()

    def call(self, coro_fn):
        return asyncio.run_coroutine_threadsafe(coro_fn(), self.loop).result(10)

    def send_all(self, payload):
        async def go():
            for ws in list(self.connections):
                await ws.send(payload)
        self.call(go)

    def close_all(self, code=1000):
        async def go():
            for ws in list(self.connections):
                await ws.close(code)
        self.call(go)

    def stop(self):
        async def go():
            self.server.close()
            await self.server.wait_closed()
        self.call(go)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self._thread.join(10)


@pytest.fixture
def peer():
    servers = []

    def start(**kwargs):
        s = PeerServer(**kwargs)
        servers.append(s)
        return s

    yield start
    for s in servers:
        s.stop()


def server_tls(certs, require_client_cert=True):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(certs["server_cert"], certs["server_key"])
    ctx.load_verify_locations(certs["ca"])
    ctx.verify_mode = ssl.CERT_REQUIRED if require_client_cert else ssl.CERT_NONE
    return ctx


def test_text_and_binary_round_trips(peer, probe):
    server = peer(echo=True)
    p = probe(f"ws://127.0.0.1:{server.port}/device")
    assert p.connect()
    p.wait_log(f"WebSocket connected to ws://127.0.0.1:{server.port}/device")

    cases = [("text", "hello ü ✅".encode()), ("text", b""), ("binary", b"\x00\x01\x00ab\xff"),
             ("binary", b""), ("binary", bytes(range(256)) * 300)]
    for kind, data in cases:
        ok = p.send(data) if kind == "text" else p.send_binary(data)
        assert ok, kind
        got = server.received.get(timeout=10)
        assert got == (data.decode() if kind == "text" else data), kind
        # the echo arrives at the same callback whatever the frame type
        assert p.message() == data, kind


def test_second_connect_returns_at_once_with_a_warning(peer, probe):
    server = peer()
    p = probe(f"ws://127.0.0.1:{server.port}")
    assert p.connect()
    assert p.connect()
    p.wait_log("WebSocket already connected")


def test_peer_close_then_send_fails_until_reconnected(peer, probe):
    server = peer()
    p = probe(f"ws://127.0.0.1:{server.port}")
    assert p.connect()
    server.refusing = True
    server.close_all(1001)
    assert server.closes.get(timeout=10) == 1001
    p.wait_log(f"WebSocket disconnected from ws://127.0.0.1:{server.port}")
    assert not p.connected()
    # the close event reports it, not the monitor as a loss it noticed
    assert not p.log_has("WebSocket connection lost. Call connect() to reconnect.")
    assert not p.send("after close")
    p.wait_log("WebSocket not connected. Call connect() to reconnect.")
    # every refused reconnection attempt reaches the error callback
    launcher_wait(lambda: len(p.error_list()) >= 2, "two failed reconnection attempts")
    assert all("handshake" in e.lower() for e in p.error_list()), p.error_list()

    server.refusing = False
    launcher_wait(p.connected, "automatic reconnection")
    assert p.send("back")
    assert server.received.get(timeout=10) == "back"


def test_connects_when_the_server_starts_late(peer, probe):
    port = launcher.free_port()
    p = probe(f"ws://127.0.0.1:{port}")
    p.start_command("connect")
    launcher_wait(lambda: p.error_list(), "a refused attempt")
    assert "refused" in p.error_list()[0].lower()
    server = peer(port=port)
    assert p.result() == "connect true"
    assert p.send("late")
    assert server.received.get(timeout=10) == "late"


def test_message_callback_may_send_on_the_same_client(peer, probe):
    server = peer()
    p = probe(f"ws://127.0.0.1:{server.port}")
    assert p.connect()
    assert p.command("reply on") == "replying on"
    for i in range(3):
        server.send_all(f"ping {i}")
        assert p.message() == f"ping {i}".encode()
        assert p.replies.get(timeout=10) == "true"
        assert server.received.get(timeout=10) == f"re:ping {i}"


def test_disconnect_closes_normally_and_connect_works_again(peer, probe):
    server = peer()
    p = probe(f"ws://127.0.0.1:{server.port}")
    assert p.connect()
    assert p.command("disconnect") == "disconnected"
    assert server.closes.get(timeout=10) == 1000
    assert not p.connected()
    assert p.command("disconnect") == "disconnected"  # a second one does nothing
    assert not p.send("while idle")
    p.wait_log("WebSocket send() called but client is not running")
    assert p.command("callbacks") == "callbacks"
    assert p.connect()
    assert p.send("again")
    assert server.received.get(timeout=10) == "again"
    assert not p.log_has("WebSocket thread did not exit within timeout")


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_wss_with_client_certificate(peer, probe, certs, host):
    server = peer(tls=server_tls(certs))
    p = probe(f"wss://{host}:{server.port}/secure")
    assert p.command(f"tls {certs['client_cert']} {certs['client_key']} {certs['ca']}") == "tls"
    p.wait_log(f"Configured TLS with CA certificate: {certs['ca']}")
    assert p.connect()
    assert server.client_names.get(timeout=10) == "wek-dev-client"
    assert p.send_binary(b"\x00secure\x00")
    assert server.received.get(timeout=10) == b"\x00secure\x00"


def test_wss_without_client_certificate_when_none_is_required(peer, probe, certs):
    server = peer(tls=server_tls(certs, require_client_cert=False))
    p = probe(f"wss://127.0.0.1:{server.port}")
    assert p.command(f"tls - - {certs['ca']}") == "tls"
    assert p.connect()
    assert server.client_names.get(timeout=10) is None


def test_wss_refusals(peer, probe, certs, other_certs):
    """Each case fails its handshake on every attempt; connect gives up after its wait."""
    server = peer(tls=server_tls(certs))
    url = f"wss://127.0.0.1:{server.port}"
    cases = {
        "no client certificate": (f"tls - - {certs['ca']}", "handshake"),
        "server from an untrusted CA": (
            f"tls {certs['client_cert']} {certs['client_key']} {other_certs['ca']}", "certificate verify failed"),
        "client certificate from an untrusted CA": (
            f"tls {other_certs['client_cert']} {other_certs['client_key']} {certs['ca']}", "handshake"),
    }
    probes = {}
    for name, (tls, _) in cases.items():
        probes[name] = probe(url)
        assert probes[name].command(tls) == "tls"
        probes[name].start_command("connect")
    for name, (_, expected) in cases.items():
        p = probes[name]
        assert p.result() == "connect false", name
        errors = p.error_list()
        assert errors and all(expected in e.lower() for e in errors), (name, errors)
        assert not p.connected()
    assert server.client_names.empty()


def launcher_wait(predicate, what, timeout=15.0):
    import time
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)

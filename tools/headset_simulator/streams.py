"""Stream commands of the communication batches and the stream output they control:
UDP datagrams (optionally split into "_UDPHDR_"/"UDPCHUNK" framing, with chunks reordered or
repeated on request) or a WebSocket (ws://, or wss:// with the server certificate) that the
computer's receiver connects to. Output goes to loopback only, whatever host is requested.

Every payload's first two channel records carry its sequence number and its send time
(CLOCK_MONOTONIC nanoseconds), both unsigned 64-bit little-endian, for loss and latency
measurement (see probe_of)."""
import asyncio
import json
import math
import random
import socket
import struct
import time

import websockets

LOOPBACK_HOSTS = ("127.0.0.1", "localhost", "::1")
STREAM_TYPE_CODES = {"exg": 0, "impedance": 1, "imu": 2, "logs": 3, "custom": 4}
STREAM_ID_ALREADY_ASSIGNED = -2


def build_packet(stream_id, stream_type, frame_id, channels, sample_index, sent_ns=None):
    """One stream packet: header, one frame, one packet of 8-byte channel records, the first
    two of which are the sequence number (sample_index) and the send time."""
    records = bytearray(struct.pack("<QQ", sample_index, time.monotonic_ns() if sent_ns is None else sent_ns))
    for ch in range(channels):
        value = int(1000 * math.sin(2 * math.pi * (sample_index + ch * 7) / 64.0)) & 0xFFFFFF
        records += struct.pack("<HB", 0xA55A, 0) + value.to_bytes(3, "little") + bytes([ch & 0x7F, 0])
    packet = struct.pack("<HI", 0, len(records)) + records
    frame = struct.pack("<HHI", frame_id & 0xFFFF, 1, len(packet)) + packet
    header = struct.pack("<IHHI", stream_id & 0xFFFFFFFF, STREAM_TYPE_CODES.get(stream_type, 4), 1, len(frame))
    return header + frame


PROBE_OFFSET = 12 + 8 + 6  # stream header, frame header, packet header


def probe_of(payload):
    """(sequence number, send time in CLOCK_MONOTONIC ns) of a payload built here."""
    return struct.unpack_from("<QQ", payload, PROBE_OFFSET)


def chunk_datagrams(payload, message_id, chunk_size, reorder=False, duplicate=False, rng=random):
    """The framing of a payload larger than one chunk: a header datagram, then the chunks,
    shuffled and each sent twice on request (the header always first)."""
    pieces = [payload[i:i + chunk_size] for i in range(0, len(payload), chunk_size)]
    header = b"_UDPHDR_" + struct.pack("<IIIII", message_id, len(payload), 0, len(pieces), 0) + bytes(4)
    chunks = [b"UDPCHUNK" + struct.pack("<IIII", message_id, index, len(piece), 0) + piece
              for index, piece in enumerate(pieces)]
    if duplicate:
        chunks = [c for chunk in chunks for c in (chunk, chunk)]
    if reorder:
        rng.shuffle(chunks)
    return [header, *chunks]


def _update_value(text):
    try:
        return json.loads(text)
    except (TypeError, ValueError):
        return text


class Stream:
    def __init__(self, config):
        self.config = config
        self.running = False
        self.task = None
        self.ws_server = None
        self.ws_clients = set()
        self.sequence = 0

    @property
    def protocol(self):
        return self.config.get("protocol", "udp")

    @property
    def port(self):
        dest = self.config.get("destination") or {}
        return int(dest.get("port", self.config.get("port", 0)) or 0)

    @property
    def host(self):
        dest = self.config.get("destination") or {}
        return str(dest.get("host", self.config.get("host", "")))


class StreamOutput:
    """rate: packets per second per stream (several per tick above the loop's tick rate);
    count: packets per started stream, 0 for no limit; tls: server context for wss streams;
    log_data: whether every stream datagram goes to the frame log."""

    TICK = 0.001

    def __init__(self, frame_log, interval_ms=50, channels=8, udp_chunk_size=0, rate=0.0, count=0,
                 chunk_reorder=False, chunk_duplicate=False, tls=None, log_data=True):
        self.frame_log = frame_log
        self.rate = rate if rate > 0 else 1000.0 / max(interval_ms, 1)
        self.channels = channels
        self.udp_chunk_size = udp_chunk_size
        self.count = count
        self.chunk_reorder = chunk_reorder
        self.chunk_duplicate = chunk_duplicate
        self.tls = tls
        self.log_data = log_data
        self.streams = {}
        self._udp = None
        self._message_id = 0
        self._rng = random.Random(7)

    def snapshot(self):
        return {str(sid): {"config": s.config, "running": s.running, "ws_clients": len(s.ws_clients),
                           "sent": s.sequence}
                for sid, s in self.streams.items()}

    async def handle(self, command):
        word = command.get("command", "")
        handler = {"add_stream": self._add, "update_stream": self._update, "remove_stream": self._remove,
                   "start_stream": self._start, "stop_stream": self._stop}.get(word)
        if handler is None:
            return {"status": "error", "error_code": "0x01", "error_message": f"unknown command: {word}"}
        return await handler(command)

    @staticmethod
    def _not_found(stream_id):
        return {"status": "error", "stream_id": stream_id, "error_code": "0x02",
                "error_message": f"stream {stream_id} not found"}

    async def _add(self, command):
        config = command.get("stream")
        if not isinstance(config, dict) or "stream_id" not in config:
            return {"status": "error", "error_code": "0x01", "error_message": "add_stream without a stream"}
        stream_id = int(config["stream_id"])
        if stream_id in self.streams:
            return {"status": "error", "status_code": STREAM_ID_ALREADY_ASSIGNED, "stream_id": stream_id,
                    "error_code": "0x03", "error_message": "STREAM_ID_ALREADY_ASSIGNED"}
        stream = Stream(dict(config))
        if stream.protocol == "websocket":
            try:
                stream.ws_server = await websockets.serve(
                    lambda ws, *args: self._serve_stream(stream, ws), "127.0.0.1", stream.port, ssl=self.tls,
                    max_size=None)
            except OSError as e:
                return {"status": "error", "stream_id": stream_id, "error_code": "0x04",
                        "error_message": f"cannot listen on port {stream.port}: {e.strerror}"}
        self.streams[stream_id] = stream
        return {"status": "success", "status_code": 0, "stream_id": stream_id, "message": "Stream added"}

    async def _update(self, command):
        """Takes each update's text: "port" and "host" move the destination (a websocket stream's
        server moves to the new port), "protocol" moves the output ("websocket" listens, any other
        sends UDP), anything else is stored under its key."""
        stream_id = int(command.get("stream_id", -1))
        stream = self.streams.get(stream_id)
        if stream is None:
            return self._not_found(stream_id)
        updates = command.get("updates") or {}
        if not isinstance(updates, dict):
            return {"status": "error", "stream_id": stream_id, "error_code": "0x01",
                    "error_message": "updates is not an object"}
        port = None
        if "port" in updates:
            text = updates["port"]
            if not isinstance(text, str) or not text.isdigit() or not 1 <= int(text) <= 65535:
                return {"status": "error", "stream_id": stream_id, "error_code": "0x01",
                        "error_message": f"port is not a port number: {str(text)[:64]!r}"}
            port = int(text)
        protocol = str(updates["protocol"]) if "protocol" in updates else stream.protocol
        if protocol != stream.protocol:
            # A protocol change moves the output: a WebSocket stream listens on its port, a UDP one sends.
            if protocol == "websocket":
                try:
                    server = await websockets.serve(lambda ws, *args: self._serve_stream(stream, ws), "127.0.0.1",
                                                    port if port is not None else stream.port, ssl=self.tls,
                                                    max_size=None)
                except OSError as e:
                    return {"status": "error", "stream_id": stream_id, "error_code": "0x04",
                            "error_message": f"cannot listen on port {port or stream.port}: {e.strerror}"}
                if stream.ws_server is not None:
                    stream.ws_server.close()
                stream.ws_server = server
            elif stream.ws_server is not None:
                stream.ws_server.close()
                stream.ws_server = None
        elif port is not None and stream.protocol == "websocket" and port != stream.port:
            try:
                server = await websockets.serve(lambda ws, *args: self._serve_stream(stream, ws), "127.0.0.1", port,
                                                ssl=self.tls, max_size=None)
            except OSError as e:
                return {"status": "error", "stream_id": stream_id, "error_code": "0x04",
                        "error_message": f"cannot listen on port {port}: {e.strerror}"}
            if stream.ws_server is not None:
                stream.ws_server.close()
            stream.ws_server = server
        destination = stream.config.get("destination")
        if not isinstance(destination, dict):
            destination = stream.config["destination"] = {}
        for key, text in updates.items():
            if key == "port":
                destination["port"] = port
            elif key == "host":
                destination["host"] = str(text)
            elif key == "protocol":
                stream.config["protocol"] = protocol
            else:
                stream.config[key] = _update_value(text)
        return {"status": "success", "status_code": 0, "stream_id": stream_id, "message": "Stream updated"}

    async def _remove(self, command):
        stream_id = int(command.get("stream_id", -1))
        stream = self.streams.pop(stream_id, None)
        if stream is None:
            return self._not_found(stream_id)
        await self._halt(stream)
        if stream.ws_server is not None:
            stream.ws_server.close()
        return {"status": "success", "status_code": 0, "stream_id": stream_id, "message": "Stream removed"}

    async def _start(self, command):
        stream_id = int(command.get("stream_id", -1))
        stream = self.streams.get(stream_id)
        if stream is None:
            return self._not_found(stream_id)
        if not stream.running:
            stream.running = True
            stream.task = asyncio.get_running_loop().create_task(self._pump(stream_id, stream))
        return {"status": "success", "status_code": 0, "stream_id": stream_id, "message": "Stream started"}

    async def _stop(self, command):
        stream_id = int(command.get("stream_id", -1))
        stream = self.streams.get(stream_id)
        if stream is None:
            return self._not_found(stream_id)
        await self._halt(stream)
        return {"status": "success", "status_code": 0, "stream_id": stream_id, "message": "Stream stopped"}

    async def _halt(self, stream):
        stream.running = False
        if stream.task is not None:
            stream.task.cancel()
            try:
                await stream.task
            except asyncio.CancelledError:
                pass
            stream.task = None

    async def close(self):
        for stream in list(self.streams.values()):
            await self._halt(stream)
            if stream.ws_server is not None:
                stream.ws_server.close()
        self.streams.clear()
        if self._udp is not None:
            self._udp.close()

    async def _serve_stream(self, stream, ws):
        stream.ws_clients.add(ws)
        self.frame_log.record("stream-ws", "event", id(ws), event="connect", stream_id=stream.config["stream_id"])
        try:
            await ws.wait_closed()
        finally:
            stream.ws_clients.discard(ws)

    async def _pump(self, stream_id, stream):
        """Keeps to the rate by sending what is due each tick; stops sending after count."""
        start = time.monotonic()
        first = stream.sequence
        while stream.running:
            due = first + int((time.monotonic() - start) * self.rate) + 1
            if self.count:
                due = min(due, first + self.count)
            while stream.sequence < due and stream.running:
                payload = build_packet(stream_id, stream.config.get("stream_type", "exg"), stream.sequence,
                                       self.channels, stream.sequence)
                stream.sequence += 1
                if stream.protocol == "websocket":
                    for ws in list(stream.ws_clients):
                        try:
                            await ws.send(payload)
                            if self.log_data:
                                self.frame_log.record("stream-ws", "out", id(ws), payload, stream_id=stream_id)
                        except websockets.ConnectionClosed:
                            stream.ws_clients.discard(ws)
                else:
                    self._send_udp(stream_id, stream, payload)
            if self.count and stream.sequence >= first + self.count:
                return
            await asyncio.sleep(max(0.0, min(self.TICK, (due - first) / self.rate - (time.monotonic() - start))))

    def _send_udp(self, stream_id, stream, payload):
        if self._udp is None:
            self._udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        target = ("127.0.0.1", stream.port)
        if self.udp_chunk_size > 0 and len(payload) > self.udp_chunk_size:
            self._message_id = (self._message_id + 1) & 0xFFFFFFFF
            datagrams = chunk_datagrams(payload, self._message_id, self.udp_chunk_size, self.chunk_reorder,
                                        self.chunk_duplicate, self._rng)
        else:
            datagrams = [payload]
        for datagram in datagrams:
            try:
                self._udp.sendto(datagram, target)
            except OSError:
                pass
            if self.log_data:
                self.frame_log.record("udp", "out", 0, datagram, stream_id=stream_id,
                                      requested_host=stream.host, port=stream.port)

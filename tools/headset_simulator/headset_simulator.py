#!/usr/bin/env python3
"""Stand-in for the headset on this machine: the command WebSocket (ws://, or wss:// with an
optional client-certificate requirement) answering Tamrik batches, the root-terminal
WebSocket, stream output, fault injection, a JSON-lines frame log and a loopback control port.

Listens on loopback only. Prints one JSON line with the chosen ports (and writes it to
--port-file), so that any number of simulators can run side by side on port 0.

Control port: one JSON object per line in, one per line out. Operations ("op"):
  ping | faults {"set": {...}, "reset": bool} | refuse {"seconds": T} | registers |
  set_register {"type", "id", "value"} | motors {"speed"?, "reference"?} | streams | root | connections |
  send {"channel": "command"|"root"|"stream", "text" | "hex", "repeat"?, "count"?} | close {"channel", "code", "reason"} |
  shutdown
"""
import argparse
import asyncio
import http
import json
import os
import signal
import ssl
import sys

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from command_protocol import CommandProcessor  # noqa: E402
from faults import FaultPlan, Faults  # noqa: E402
from frame_log import FrameLog  # noqa: E402
from registers import RegisterFile  # noqa: E402
from root_terminal import RootTerminal  # noqa: E402
from streams import StreamOutput  # noqa: E402

LOOPBACK = ("127.0.0.1", "::1", "localhost")
MAX_MESSAGE = 16 * 1024 * 1024


def make_server_tls(cert, key, ca, require_client_cert):
    if not cert:
        return None
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    if ca:
        ctx.load_verify_locations(ca)
        ctx.verify_mode = ssl.CERT_REQUIRED if require_client_cert else ssl.CERT_OPTIONAL
    elif require_client_cert:
        raise SystemExit("--require-client-cert needs --ca")
    return ctx


def peer_subject(ws):
    cert = ws.transport.get_extra_info("peercert") if ws.transport else None
    if not cert:
        return None
    for rdn in cert.get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                return value
    return ""


class Simulator:
    def __init__(self, args):
        self.args = args
        plan = FaultPlan()
        plan.update({k: v for k, v in {
            "split": args.split, "reorder": args.reorder, "drop_cmd_ids": args.drop_cmd_ids,
            "drop_registers": args.drop_registers, "drop_commands": args.drop_commands,
            "drop_first_attempt": args.drop_first_attempt, "silent_batches": args.silent_batches,
            "duplicate": args.duplicate, "wrong_batch_id": args.wrong_batch_id, "delay_ms": args.delay_ms,
            "non_json": args.non_json, "numeric_status": args.numeric_status, "top_level": args.top_level,
            "close_after": args.close_after, "omit_stream_id": args.omit_stream_id}.items()})
        self.faults = Faults(plan, args.refuse_seconds)
        self.frame_log = FrameLog(args.frame_log)
        self.registers = RegisterFile.from_file(args.registers) if args.registers else RegisterFile()
        self.registers.motors.speed = args.motor_speed
        self.registers.motors.reference = args.motor_reference
        stream_tls = make_server_tls(args.cert, args.key, None, False) if args.stream_wss else None
        self.streams = StreamOutput(self.frame_log, args.stream_interval_ms, args.stream_channels,
                                    args.udp_chunk_size, rate=args.stream_rate, count=args.stream_count,
                                    chunk_reorder=args.udp_chunk_reorder, chunk_duplicate=args.udp_chunk_duplicate,
                                    tls=stream_tls, log_data=not args.no_stream_log)
        self.root = RootTerminal(self.frame_log, args.por_delay_ms, args.root_progress_step_ms,
                                 nack=_list(args.root_nack), nck=_list(args.root_nck), silent=_list(args.root_silent),
                                 flash_nack=args.root_flash_nack, stall_flash=args.root_stall_flash,
                                 junk=args.root_junk, endless_flash=args.root_endless_flash)
        self.processor = CommandProcessor(self.registers, self.streams, self.faults, self._root_command)
        self.command_connections = {}
        self._next_conn = 0
        self._stopped = asyncio.Event()
        self.servers = []

    # -- lifecycle ----------------------------------------------------------------------------
    async def start(self):
        a = self.args
        tls = make_server_tls(a.cert, a.key, a.ca, a.require_client_cert)
        scheme = "wss" if tls else "ws"
        command = await websockets.serve(self._command, a.host, a.port, ssl=tls, max_size=MAX_MESSAGE,
                                         process_request=self._gate)
        self.servers.append(command)
        info = {"host": a.host, "scheme": scheme, "command_port": _port(command)}
        if not a.no_root:
            root = await websockets.serve(self.root.serve, a.host, a.root_port, ssl=tls, max_size=MAX_MESSAGE,
                                          process_request=self._gate)
            self.servers.append(root)
            info["root_port"] = _port(root)
        control = await asyncio.start_server(self._control, a.host, a.control_port)
        self.servers.append(control)
        info["control_port"] = control.sockets[0].getsockname()[1]
        host = f"[{a.host}]" if ":" in a.host else a.host
        info["command_url"] = f"{scheme}://{host}:{info['command_port']}"
        if "root_port" in info:
            info["root_url"] = f"{scheme}://{host}:{info['root_port']}"
        info["pid"] = os.getpid()
        line = json.dumps(info, sort_keys=True)
        if a.port_file:
            tmp = a.port_file + ".tmp"
            with open(tmp, "w", encoding="utf-8") as f:
                f.write(line + "\n")
            os.replace(tmp, a.port_file)
        print(line, flush=True)

    async def run(self):
        # Before the ports line: a stop signal sent as soon as it is read still ends the run in order.
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(sig, self._stopped.set)
        await self.start()
        await self._stopped.wait()
        for server in self.servers:
            server.close()
        await self.streams.close()
        self.frame_log.close()

    # -- command channel ----------------------------------------------------------------------
    def _gate(self, path, headers):
        if self.faults.refusing():
            self.frame_log.record("command", "event", 0, event="refused", path=path)
            return http.HTTPStatus.SERVICE_UNAVAILABLE, [], b"refusing connections\n"
        return None

    def _root_command(self, command):
        if command.get("command") == "tamrik_boot_mode":
            self.root.boot_mode()

    async def _command(self, ws, *args):
        self._next_conn += 1
        conn = self._next_conn
        self.command_connections[conn] = ws
        self.frame_log.record("command", "event", conn, event="connect", path=ws.path,
                              client_cert=peer_subject(ws))
        received = 0
        try:
            async for message in ws:
                received += 1
                self.frame_log.record("command", "in", conn, message)
                plan = self.faults.plan
                if plan.close_after and received >= plan.close_after:
                    await ws.close(1001, f"closing after {received} frame(s)")
                    break
                if isinstance(message, str):
                    reply = await self.processor.process(message)
                    asyncio.get_running_loop().create_task(self._send_reply(ws, conn, reply))
        except websockets.ConnectionClosed:
            pass
        finally:
            self.command_connections.pop(conn, None)
            self.frame_log.record("command", "event", conn, event="disconnect",
                                  code=ws.close_code, reason=ws.close_reason)

    async def _send_reply(self, ws, conn, reply):
        if reply.delay_ms:
            await asyncio.sleep(reply.delay_ms / 1000.0)
        for frame in reply.frames:
            try:
                await ws.send(frame)
            except websockets.ConnectionClosed:
                return
            self.frame_log.record("command", "out", conn, frame)

    # -- control channel ----------------------------------------------------------------------
    async def _control(self, reader, writer):
        try:
            while line := await reader.readline():
                try:
                    request = json.loads(line)
                    answer = await self._control_op(request)
                except Exception as e:  # noqa: BLE001 - a bad request must not end the channel
                    answer = {"ok": False, "error": f"{type(e).__name__}: {e}"}
                writer.write((json.dumps(answer, sort_keys=True) + "\n").encode())
                await writer.drain()
        except ConnectionError:
            pass
        finally:
            writer.close()

    def _connections(self, channel):
        if channel == "command":
            return dict(self.command_connections)
        if channel == "root":
            return dict(self.root.connections)
        if channel == "stream":  # every WebSocket stream receiver connected to a stream
            return {id(ws): ws for stream in self.streams.streams.values() for ws in stream.ws_clients}
        raise ValueError(f"unknown channel: {channel}")

    async def _control_op(self, r):
        op = r.get("op")
        if op == "ping":
            return {"ok": True}
        if op == "faults":
            if r.get("reset"):
                self.faults.plan = FaultPlan()
            self.faults.plan.update(r.get("set", {}))
            return {"ok": True, "faults": self.faults.plan.as_json()}
        if op == "refuse":
            self.faults.refuse_for(float(r.get("seconds", 0)))
            return {"ok": True}
        if op == "registers":
            return {"ok": True, "registers": self.registers.dump()}
        if op == "set_register":
            value = self.registers.write(r["type"], int(r["id"]), r["value"])
            return {"ok": True, "value": value}
        if op == "motors":
            if "speed" in r:
                self.registers.motors.speed = float(r["speed"])
            if "reference" in r:
                self.registers.motors.reference = int(r["reference"])
            return {"ok": True, "motors": self.registers.motors.state()}
        if op == "streams":
            return {"ok": True, "streams": self.streams.snapshot()}
        if op == "root":
            return {"ok": True, "root": self.root.state()}
        if op == "connections":
            return {"ok": True, "command": len(self.command_connections), "root": len(self.root.connections)}
        if op == "send":
            payload = bytes.fromhex(r["hex"]) if "hex" in r else r["text"]
            payload = payload * int(r.get("repeat", 1))  # a frame larger than a control line
            sent = 0
            refused = 0  # the peer closed the connection on it (a frame over its limit)
            for conn, ws in self._connections(r.get("channel", "command")).items():
                try:
                    for _ in range(int(r.get("count", 1))):  # a count above 1 floods the connection
                        await ws.send(payload)
                        sent += 1
                except websockets.ConnectionClosed:
                    refused += 1
                self.frame_log.record(r.get("channel", "command"), "out", conn, payload)
            return {"ok": True, "sent": sent, "refused": refused}
        if op == "close":
            closed = 0
            for ws in self._connections(r.get("channel", "command")).values():
                await ws.close(int(r.get("code", 1000)), r.get("reason", ""))
                closed += 1
            return {"ok": True, "closed": closed}
        if op == "shutdown":
            self._stopped.set()
            return {"ok": True}
        raise ValueError(f"unknown op: {op}")


def _port(server):
    return server.sockets[0].getsockname()[1]


def _list(text):
    return [v.strip() for v in (text or "").split(",") if v.strip()]


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="127.0.0.1", help="loopback address to listen on")
    p.add_argument("--port", type=int, default=0, help="command WebSocket port (0: any free port)")
    p.add_argument("--root-port", type=int, default=0, help="root-terminal WebSocket port (0: any free port)")
    p.add_argument("--no-root", action="store_true", help="no root-terminal channel")
    p.add_argument("--control-port", type=int, default=0, help="control channel port (0: any free port)")
    p.add_argument("--port-file", help="also write the port line to this file")
    p.add_argument("--frame-log", help="append every frame as a JSON line to this file")
    p.add_argument("--registers", help="JSON file seeding the register file")
    p.add_argument("--motor-speed", type=float, default=40.0,
                   help="motor positions per second during a move (0: moves complete at once)")
    p.add_argument("--motor-reference", type=int, default=0, help="the position calibrate returns a motor to")
    tls = p.add_argument_group("TLS")
    tls.add_argument("--cert", help="server certificate (PEM); turns ws:// into wss://")
    tls.add_argument("--key", help="server private key (PEM)")
    tls.add_argument("--ca", help="CA that client certificates must chain to")
    tls.add_argument("--require-client-cert", action="store_true", help="refuse clients without a certificate")
    f = p.add_argument_group("faults (also settable over the control channel)")
    f.add_argument("--split", type=int, default=0, help="results per reply frame")
    f.add_argument("--reorder", action="store_true", help="send reply frames and results in reverse order")
    f.add_argument("--drop-cmd-ids", default="", help="wire cmd_ids left unanswered, e.g. 2,5")
    f.add_argument("--drop-registers", default="", help="registers left unanswered, e.g. synap:3,motor:1")
    f.add_argument("--drop-commands", default="", help="stream commands left unanswered, e.g. start_stream")
    f.add_argument("--drop-first-attempt", action="store_true", help="drop each match only the first time")
    f.add_argument("--silent-batches", default="", help="command_type words never answered, e.g. tamrik")
    f.add_argument("--duplicate", action="store_true", help="send every reply frame twice")
    f.add_argument("--wrong-batch-id", action="store_true", help="answer under another batch id")
    f.add_argument("--delay-ms", type=int, default=0, help="wait before each reply")
    f.add_argument("--non-json", action="store_true", help="send a non-JSON frame before each reply")
    f.add_argument("--numeric-status", action="store_true", help="status as a number")
    f.add_argument("--top-level", action="store_true", help="one frame per result, members at top level")
    f.add_argument("--close-after", type=int, default=0,
                   help="close a connection on its N-th received frame (which stays unanswered)")
    f.add_argument("--omit-stream-id", action="store_true", help="stream results without \"stream_id\"")
    f.add_argument("--refuse-seconds", type=float, default=0.0, help="refuse connections for T seconds")
    s = p.add_argument_group("streams and root terminal")
    s.add_argument("--stream-interval-ms", type=int, default=50, help="time between stream packets")
    s.add_argument("--stream-rate", type=float, default=0.0,
                   help="stream packets per second (overrides --stream-interval-ms; above 1 kHz several per tick)")
    s.add_argument("--stream-count", type=int, default=0, help="packets per started stream (0: no limit)")
    s.add_argument("--stream-channels", type=int, default=8, help="channel records per stream packet")
    s.add_argument("--stream-wss", action="store_true", help="serve stream WebSockets over TLS (--cert, --key)")
    s.add_argument("--no-stream-log", action="store_true", help="keep stream data out of the frame log")
    s.add_argument("--udp-chunk-reorder", action="store_true", help="send a payload's chunks in shuffled order")
    s.add_argument("--udp-chunk-duplicate", action="store_true", help="send every chunk twice")
    s.add_argument("--udp-chunk-size", type=int, default=0,
                   help="split UDP payloads larger than this into header and chunk datagrams")
    s.add_argument("--por-delay-ms", type=int, default=200, help="delay of TMRK:POR after boot mode")
    s.add_argument("--root-nack", default="", help="root frames to reject, e.g. PERM,CMND/STARTOTA,BLOCK")
    s.add_argument("--root-nck", default="", help="root frames to reject with TMRK:NCK, e.g. DATA")
    s.add_argument("--root-silent", default="", help="root frames never answered, e.g. CMND/ENDOFOTA")
    s.add_argument("--root-flash-nack", choices=("ERAS", "FLAS"), default="",
                   help="reject the flash partway through erasing or flashing")
    s.add_argument("--root-stall-flash", action="store_true", help="acknowledge FLASHIMG, then send nothing")
    s.add_argument("--root-junk", action="store_true", help="send junk lines before every answer")
    s.add_argument("--root-endless-flash", action="store_true",
                   help="acknowledge FLASHIMG, then talk without end, the flash never passing 10 percent")
    s.add_argument("--root-progress-step-ms", type=int, default=20, help="time between ERAS=/FLAS= lines")
    args = p.parse_args(argv)
    if args.host not in LOOPBACK:
        p.error("--host must be a loopback address")
    if bool(args.cert) != bool(args.key):
        p.error("--cert and --key go together")
    if args.stream_wss and not args.cert:
        p.error("--stream-wss needs --cert and --key")
    return args


def main(argv=None):
    args = parse_args(argv)
    try:
        asyncio.run(Simulator(args).run())
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()

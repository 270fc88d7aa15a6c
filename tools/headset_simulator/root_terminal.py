"""The root-terminal channel: "TMRK$TYPE=<type>,VAL=<value>$" frames padded with NUL bytes
to 64, image blocks as binary messages, and terminal lines ("TMRK:ACK", "ERAS=50", ...) back."""
import asyncio
import hashlib

import websockets

ACK = "TMRK:ACK"
NACK = "TMRK:NACK"
NCK = "TMRK:NCK"
POR = "TMRK:POR"
JUNK = ("boot> \x1b[0m garbage ~~ 0xDEAD", "  \r\n\0")
FRAME_PREFIX = b"TMRK$TYPE="


def parse_frame(data: bytes):
    """(type, value) of a terminal frame, or None when the bytes are not one."""
    if not data.startswith(FRAME_PREFIX):
        return None
    text = data.rstrip(b"\0")
    if not text.endswith(b"$"):
        return None
    body = text[len(FRAME_PREFIX):-1].decode("utf-8", "replace")
    kind, sep, value = body.partition(",VAL=")
    if not sep:
        return None
    return kind, value


def build_frame(kind: str, value: str) -> bytes:
    text = f"TMRK$TYPE={kind},VAL={value}$".encode()
    return text + bytes(max(0, 64 - len(text)))


class RootTerminal:
    """One simulated terminal shared by all root-terminal connections. Selectors name a step
    ("PERM", "CMND/STARTOTA", "DATA", "BLOCK", "CMND/FLASHIMG", ...): those in `nack` are
    rejected with "TMRK:NACK", those in `nck` with "TMRK:NCK", those in `silent` never answered.
    `flash_nack` ("ERAS" or "FLAS") rejects the flash halfway through that phase; `stall_flash`
    acknowledges FLASHIMG and then says nothing; `endless_flash` acknowledges it and then talks
    without end, repeating the same progress; `junk` sends junk lines before every answer."""

    def __init__(self, frame_log, por_delay_ms=200, progress_step_ms=20, nack=(), nck=(), silent=(),
                 flash_nack="", stall_flash=False, junk=False, endless_flash=False):
        self.frame_log = frame_log
        self.por_delay = por_delay_ms / 1000.0
        self.progress_step = progress_step_ms / 1000.0
        self.nack = set(nack)
        self.nck = set(nck)
        self.silent = set(silent)
        self.flash_nack = flash_nack
        self.stall_flash = stall_flash
        self.endless_flash = endless_flash
        self.junk = junk
        self.connections = {}
        self.rooted = False
        self.receiving = False
        self.expect_block = 0
        self.image = bytearray()
        self.blocks = 0
        self.partition = ""
        self.boot_partition = ""
        self.flashed = False
        self._next_conn = 0

    def state(self):
        return {"rooted": self.rooted, "receiving": self.receiving, "blocks": self.blocks,
                "image_size": len(self.image), "image_sha256": hashlib.sha256(bytes(self.image)).hexdigest(),
                "partition": self.partition, "boot_partition": self.boot_partition, "flashed": self.flashed,
                "connections": len(self.connections)}

    async def serve(self, ws, *args):
        self._next_conn += 1
        conn = self._next_conn
        self.connections[conn] = ws
        self.frame_log.record("root", "event", conn, event="connect")
        try:
            async for message in ws:
                self.frame_log.record("root", "in", conn, message)
                if isinstance(message, bytes):
                    await self._on_binary(message)
        except websockets.ConnectionClosed:
            pass
        finally:
            self.connections.pop(conn, None)
            self.frame_log.record("root", "event", conn, event="disconnect")

    async def broadcast(self, line):
        for conn, ws in list(self.connections.items()):
            try:
                await ws.send(line)
                self.frame_log.record("root", "out", conn, line)
            except websockets.ConnectionClosed:
                pass

    def boot_mode(self):
        """The boot-mode root command arrived on the command channel: announce a restart."""
        self.rooted = False
        self.receiving = False

        async def announce():
            await asyncio.sleep(self.por_delay)
            await self.broadcast(POR)

        asyncio.get_running_loop().create_task(announce())

    async def _answer(self, selector_kind, selector_value, ok=True):
        selectors = {selector_kind, f"{selector_kind}/{selector_value}"}
        if selectors & self.silent:
            return False
        if self.junk:
            for line in JUNK:
                await self.broadcast(line)
        if selectors & self.nck:
            await self.broadcast(NCK)
            return False
        rejected = bool(selectors & self.nack)
        await self.broadcast(ACK if ok and not rejected else NACK)
        return ok and not rejected

    async def _on_binary(self, data):
        frame = parse_frame(data)
        if frame is None or self.expect_block:
            if not self.receiving:
                await self.broadcast(NACK)
                return
            if await self._answer("BLOCK", str(self.blocks)):
                self.image += data[:self.expect_block] if self.expect_block else data
                self.blocks += 1
            self.expect_block = 0
            return
        kind, value = frame
        if kind == "PERM":
            self.rooted = await self._answer(kind, value, ok=value == "ROOT")
        elif kind == "CMND" and value == "STARTOTA":
            if await self._answer(kind, value, ok=self.rooted):
                self.receiving = True
                self.image = bytearray()
                self.blocks = 0
                self.flashed = False
        elif kind == "DATA":
            ok = self.receiving and value.isdigit() and int(value) > 0
            if await self._answer(kind, value, ok=ok):
                self.expect_block = int(value)
        elif kind == "CMND" and value == "ENDOFOTA":
            if await self._answer(kind, value, ok=self.receiving):
                self.receiving = False
        elif kind == "CMND" and value == "FLASHIMG":
            if await self._answer(kind, value, ok=self.rooted and len(self.image) > 0):
                asyncio.get_running_loop().create_task(self._flash())
        elif kind == "PART":
            self.partition = value
        elif kind == "CMND" and value == "BOOTPART":
            self.boot_partition = self.partition
            self.boot_mode()
        else:
            await self.broadcast(NACK)

    async def _flash(self):
        if self.stall_flash:
            return
        while self.endless_flash and self.connections:
            for line in ("ERAS=100", "FLAS=10", "still flashing"):
                await asyncio.sleep(self.progress_step)
                await self.broadcast(line)
        for key in ("ERAS=", "FLAS="):
            for percent in (0, 25, 50, 75, 100):
                await asyncio.sleep(self.progress_step)
                if self.flash_nack and key == self.flash_nack + "=" and percent == 75:
                    await self.broadcast(NACK)
                    return
                if self.junk:
                    await self.broadcast(JUNK[0])
                await self.broadcast(f"{key}{percent}")
        self.flashed = True

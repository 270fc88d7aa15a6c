"""The firmware feature of the built-in stub: the update over the simulated root terminal and the
boot-partition selection, through wek-interface-server with pyzmq as the client. The simulator's
frame log and its received image (sha256) are the witnesses."""
import hashlib
import os
import pathlib

import pytest

from stub_client import Inbox
from wek_testing import SANITIZER, run_simulators, wait_for

BLOCK = 32768
SHORT = {"WEK_FIRMWARE_BOOT_SETTLE_MS": 0, "WEK_FIRMWARE_ACK_TIMEOUT_MS": 1500, "WEK_FIRMWARE_POR_TIMEOUT_MS": 3000,
         "WEK_FIRMWARE_QUIET_LIMIT_MS": 1500}
DEFAULT_IMAGE = pathlib.Path("/tmp/tamrik_firmware.bin")
FIRMWARE_LINE_QUEUE_BYTES = 4 << 20  # the update's terminal-line queue holds at most this much


@pytest.fixture
def root_simulator(tmp_path):
    """The headset simulator with its root terminal (the stub fixture's has none)."""
    yield from run_simulators(tmp_path, "--por-delay-ms", "50", "--root-progress-step-ms", "5")


@pytest.fixture
def firmware(root_simulator, server):
    """firmware(*simulator args, **server env) -> (simulator, inbox subscribed to firmware events)."""

    def start(*sim_args, **env):
        sim = root_simulator(*sim_args)
        box = Inbox(server(sim.command_url, WEK_ROOT_TERMINAL_URL=sim.root_url, **{**SHORT, **env}))
        assert box.request("system", "connect")["success"]
        sub = box.request("firmware", "subscribe_to_operation", {"operation": "update_progress"}, transaction_id="fw")
        assert sub["success"] and sub["data"]["subscriptionId"] == "1", sub
        return sim, box

    return start


def image_file(tmp_path, size, name="image.bin"):
    path = tmp_path / name
    path.write_bytes(os.urandom(size))
    return path


def progress(box):
    """(phase, percent) of every progress event so far; logs left out."""
    return [(d["details"]["phase"], int(d["details"]["percent"])) for d in events(box) if "percent" in d["details"]]


def events(box):
    return [m["data"] for _, m in box.pushes if m["transactionId"] == "fw"]


def end_event(box, timeout=30):
    box.wait_pushes(lambda p: any(m["data"]["details"].get("done") == "true" for _, m in p), timeout=timeout,
                    what="the update's end event")
    (end,) = [d for d in events(box) if d["details"].get("done") == "true"]
    return end


def start_update(box, path, **extra):
    reply = box.request("firmware", "start_update", {"filePath": str(path), **extra})
    assert reply["success"] and reply["data"]["status"] == "started", reply
    return reply


def root_frames(sim):
    return [f for f in sim.frames("root", "in") if f.get("kind") == "binary"]


def test_update_streams_the_image_and_reports_every_step(firmware, tmp_path):
    sim, box = firmware("--root-junk")  # junk lines between the answers change nothing
    data = os.urandom(2 * BLOCK + 1)
    path = tmp_path / "image.bin"
    path.write_bytes(data)
    reply = start_update(box, path)
    assert reply["data"]["target"] == "auto" and reply["data"]["filePath"] == str(path)

    end = end_event(box)
    assert end["state"] == "connected" and end["statusMessage"] == "Firmware update complete", end
    assert end["details"] == {"feature": "firmware", "operation": "update_progress", "phase": "done", "done": "true",
                              "success": "true", "message": "Firmware update complete"}
    steps = progress(box)
    assert steps[:8] == [("boot", 0), ("boot", 100), ("root", 0), ("root", 100), ("transfer", 0), ("transfer", 49),
                         ("transfer", 99), ("transfer", 100)]
    assert steps[8] == ("erase", 0)
    tail = steps[9:]
    assert [p for p, _ in tail] == sorted((p for p, _ in tail), key=["erase", "flash"].index)
    assert tail[-1] == ("flash", 100)

    # What reached the headset: the image padded with zeros to whole blocks.
    padded = data + bytes(3 * BLOCK - len(data))
    root = sim.control("root")["root"]
    assert root["image_size"] == len(padded) and root["blocks"] == 3
    assert root["image_sha256"] == hashlib.sha256(padded).hexdigest()
    frames = root_frames(sim)
    tmrk = [bytes.fromhex(f["hex"]) for f in frames if f["size"] == 64]
    assert all(len(f) == 64 for f in tmrk)
    texts = [f.rstrip(b"\0").decode() for f in tmrk]
    assert texts == ["TMRK$TYPE=PERM,VAL=ROOT$", "TMRK$TYPE=CMND,VAL=STARTOTA$"] + ["TMRK$TYPE=DATA,VAL=32768$"] * 3 + \
        ["TMRK$TYPE=CMND,VAL=ENDOFOTA$", "TMRK$TYPE=CMND,VAL=FLASHIMG$"]
    assert tmrk[0] == b"TMRK$TYPE=PERM,VAL=ROOT$" + bytes(40)
    assert [f["size"] for f in frames if f["size"] != 64] == [BLOCK] * 3
    # The boot-mode root command went over the command connection.
    boot = [f["json"] for f in sim.frames("command", "in") if f.get("json", {}).get("command_type") == "root"]
    assert boot == [{"command_type": "root", "payload": {"batch_id": 1, "commands": [
        {"cmd_id": 1, "command": "tamrik_boot_mode", "term_cmd": None}]}}]
    logs = [d["details"]["log"] for d in events(box) if "log" in d["details"]]
    assert "→ TMRK$TYPE=PERM,VAL=ROOT$" in logs and "→ root: tamrik_boot_mode" in logs and "TMRK:ACK" in logs

    # A finished update can be followed by another one.
    box.pushes.clear()
    start_update(box, image_file(tmp_path, 10, "second.bin"))
    assert end_event(box)["details"]["success"] == "true"


# Rejections must end a wait at once: their acknowledgement wait is far longer than the test waits.
REJECTING = {"WEK_FIRMWARE_ACK_TIMEOUT_MS": 120000}


@pytest.mark.parametrize("sim_args, env, message", [
    (("--root-nack", "PERM"), REJECTING, "ROOT access not granted"),
    (("--root-silent", "CMND/STARTOTA"), {}, "STARTOTA not acknowledged"),
    (("--root-nck", "DATA"), REJECTING, "DATA command not acknowledged"),
    (("--root-nack", "BLOCK"), REJECTING, "Image chunk not acknowledged"),
    (("--root-silent", "CMND/ENDOFOTA"), {}, "ENDOFOTA not acknowledged"),
    (("--root-nck", "CMND/FLASHIMG"), REJECTING, "FLASHIMG not acknowledged"),
    (("--root-flash-nack", "ERAS"), {"WEK_FIRMWARE_QUIET_LIMIT_MS": 120000}, "Device rejected flash (NACK)"),
    (("--root-flash-nack", "FLAS"), {"WEK_FIRMWARE_QUIET_LIMIT_MS": 120000}, "Device rejected flash (NACK)"),
    (("--root-stall-flash",), {}, "Flash progress timed out"),
    # Talking without end is no progress: the same percentages again do not keep the update going.
    (("--root-endless-flash",), {}, "Flash progress timed out"),
])
def test_a_refusing_or_silent_headset_ends_the_update(firmware, tmp_path, sim_args, env, message):
    sim, box = firmware(*sim_args, **env)
    start_update(box, image_file(tmp_path, 100))
    end = end_event(box)
    assert end["state"] == "error" and end["statusMessage"] == message, end
    assert end["details"]["phase"] == "error" and end["details"]["success"] == "false"
    assert "percent" not in end["details"]
    assert not sim.control("root")["root"]["flashed"]


def test_image_checks_fail_in_the_worker(firmware, tmp_path):
    _, box = firmware(WEK_FIRMWARE_MAX_IMAGE_BYTES=1000)
    (tmp_path / "empty.bin").write_bytes(b"")
    cases = [(tmp_path / "missing.bin", "Firmware image not found: "),
             (tmp_path / "empty.bin", "Firmware image is empty: "),
             (tmp_path, "Firmware image is not a regular file: "),
             (image_file(tmp_path, 1001, "big.bin"), "Firmware image too large: ")]
    for path, prefix in cases:
        box.pushes.clear()
        start_update(box, path)  # answered at once, whatever the file
        end = end_event(box)
        assert end["statusMessage"] == prefix + str(path), end
        assert progress(box) == []


def test_a_talking_terminal_is_ended_by_the_updates_deadline_and_the_next_update_starts(firmware, tmp_path):
    sim, box = firmware("--root-endless-flash", WEK_FIRMWARE_QUIET_LIMIT_MS=120000, WEK_FIRMWARE_DEADLINE_MS=4000)
    start_update(box, image_file(tmp_path, 100))
    end = end_event(box)
    assert end["statusMessage"] == "Firmware update did not end within its deadline of 4000 ms (Flash progress " \
                                   "timed out)", end
    assert not sim.control("root")["root"]["flashed"]
    box.pushes.clear()
    start_update(box, image_file(tmp_path, 100, "next.bin"))  # the end freed the feature


@pytest.mark.parametrize("mode", [0o666, 0o664, 0o620, 0o602])
def test_an_image_anybody_may_change_is_not_flashed_whatever_path_names_it(firmware, tmp_path, mode):
    sim, box = firmware()
    path = image_file(tmp_path, 100)
    os.chmod(path, mode)  # writable by its group or by others
    start_update(box, path)
    assert end_event(box)["statusMessage"] == f"Firmware image not trusted: {path}"
    assert root_frames(sim) == [] and progress(box) == []


def test_the_default_image_in_tmp_must_be_trusted(firmware):
    if DEFAULT_IMAGE.exists():
        pytest.skip(f"{DEFAULT_IMAGE} exists on this machine")
    _, box = firmware()
    try:
        DEFAULT_IMAGE.write_bytes(b"\x01" * 10)
        os.chmod(DEFAULT_IMAGE, 0o666)  # anybody may change it
        reply = box.request("firmware", "start_update", {})
        assert reply["data"]["filePath"] == str(DEFAULT_IMAGE), reply
        assert end_event(box)["statusMessage"] == f"Firmware image not trusted: {DEFAULT_IMAGE}"
    finally:
        DEFAULT_IMAGE.unlink(missing_ok=True)


def test_one_update_at_a_time_and_no_partition_switch_during_it(firmware, tmp_path):
    sim, box = firmware("--root-silent", "PERM", WEK_FIRMWARE_ACK_TIMEOUT_MS=4000)
    start_update(box, image_file(tmp_path, 100))
    busy = box.request("firmware", "start_update", {"filePath": str(tmp_path / "image.bin")})
    assert not busy["success"] and "An OTA update is already in progress" in busy["message"], busy
    switch = box.request("firmware", "boot_partition", {"partition": "B"})
    assert not switch["success"] and "An OTA update is already in progress" in switch["message"], switch
    assert end_event(box)["statusMessage"] == "ROOT access not granted"
    assert not any(f["size"] == 64 and bytes.fromhex(f["hex"]).startswith(b"TMRK$TYPE=PART")
                   for f in root_frames(sim))


def test_boot_partition_sends_part_then_bootpart(firmware):
    sim, box = firmware()
    for n, (payload, partition) in enumerate((({"partition": "ota_1"}, "ota_1"), ({}, "AUTO")), start=1):
        reply = box.request("firmware", "boot_partition", payload)
        assert reply["success"] and reply["data"]["partition"] == partition, reply
        sim.wait_frames(lambda fs: sum(f.get("size") == 64 for f in fs) >= 2 * n, channel="root", direction="in",
                        what="PART and BOOTPART")
        texts = [bytes.fromhex(f["hex"]).rstrip(b"\0").decode() for f in root_frames(sim)][-2:]
        assert texts == [f"TMRK$TYPE=PART,VAL={partition}$", "TMRK$TYPE=CMND,VAL=BOOTPART$"]
        wait_for(lambda: sim.control("root")["root"]["boot_partition"] == partition, what="the boot partition")

    before = len(root_frames(sim))
    for bad in ("A$TYPE=CMND,VAL=FLASHIMG", "x" * 41, "a b", "a,b"):
        reply = box.request("firmware", "boot_partition", {"partition": bad})
        assert not reply["success"] and "Invalid partition name" in reply["message"], reply
    assert len(root_frames(sim)) == before

    assert box.request("firmware", "get_partitions")["data"] == {"supported": "false",
                                                                 "message": "Partition readback not implemented"}
    assert "Unknown firmware operation: Start_update" in box.request("firmware", "Start_update")["message"]


def test_over_wss_the_root_terminal_trusts_the_same_ca(root_simulator, server, certs, tmp_path):
    sim = root_simulator("--cert", certs["server_cert"], "--key", certs["server_key"])
    assert sim.root_url.startswith("wss://")
    box = Inbox(server(sim.command_url, WEK_ROOT_TERMINAL_URL=sim.root_url, WEK_CA_CERT_PATH=certs["ca"], **SHORT))
    assert box.request("system", "connect")["success"]
    assert box.request("firmware", "subscribe_to_operation", {"operation": "update_progress"},
                       transaction_id="fw")["success"]
    start_update(box, image_file(tmp_path, 5000))
    end = end_event(box)
    assert end["details"]["success"] == "true", end


def test_progress_lines_as_the_headset_reports_them(firmware, tmp_path):
    sim, box = firmware("--root-stall-flash", WEK_FIRMWARE_QUIET_LIMIT_MS=60000)
    start_update(box, image_file(tmp_path, 10))
    box.wait_pushes(lambda p: ("erase", 0) in progress(box), what="the erase phase")
    for line in ("ERAS=50", "TMRK:ACK\r\n", "  \r\n\0", "ERAS=100",
                 # Not the form a reading takes: a sign after the number, a fourth digit.
                 "FLAS=100%", "FLAS=0100",
                 "FLAS=20", "FLAS=abc", "FLAS=07",
                 "ERAS=3 FLAS=10 FLAS=60",
                 # Not progress: other text in the line, past 100, wrapping 32 bits, digits into letters.
                 "error: FLAS=100 not reached", "FLAS=1000", "FLAS=4294967396", "FLAS=100x", "FLAS=100 done",
                 "FLAS= 100"):
        sim.control("send", channel="root", text=line)
    end = end_event(box)
    assert end["details"]["success"] == "true", end
    assert progress(box)[-7:] == [("erase", 50), ("erase", 100), ("flash", 20), ("flash", 7), ("erase", 3),
                                  ("flash", 60), ("flash", 100)]
    logs = [d["details"]["log"] for d in events(box) if "log" in d["details"]]
    assert "TMRK:ACK" in logs and "" not in logs and not any(line.strip(" \r\n\0") == "" for line in logs)


def test_a_headset_that_restarts_during_the_flash_ends_the_update_with_its_reason(firmware, tmp_path):
    sim, box = firmware("--root-stall-flash", WEK_FIRMWARE_QUIET_LIMIT_MS=600000)
    start_update(box, image_file(tmp_path, 10))
    box.wait_pushes(lambda p: ("erase", 0) in progress(box), what="the erase phase")
    sim.stop()  # the headset goes, its root terminal with it
    end = end_event(box, timeout=15)
    assert end["details"]["success"] == "false", end
    assert end["statusMessage"] == "Root Terminal connection lost during the flash (the headset may have restarted)"
    box.pushes.clear()
    reply = box.request("firmware", "start_update", {"filePath": str(image_file(tmp_path, 10))})
    assert reply["success"], reply  # no longer "already in progress"; it fails on the headset that is gone
    assert end_event(box)["details"]["success"] == "false"


def test_a_fifo_as_image_ends_in_the_error_event_and_blocks_nothing(firmware, tmp_path):
    import signal
    _, box = firmware()
    fifo = tmp_path / "image.fifo"
    os.mkfifo(fifo)  # nobody ever writes to it: an open that waits for a writer never returns
    start_update(box, fifo)
    assert end_event(box)["statusMessage"] == f"Firmware image is not a regular file: {fifo}"
    box.pushes.clear()
    start_update(box, image_file(tmp_path, 100))  # the feature is free again
    end_event(box)
    box.server.proc.send_signal(signal.SIGTERM)
    assert box.server.proc.wait(timeout=20) == 0


class FloodingRootTerminal:
    """A root terminal (python `websockets`) that, once `go` is set (the boot mode has been
    sent), answers with the power-on line, then sends `count` lines of `size` bytes while the
    update waits for the headset to settle, and then nothing."""

    def __init__(self, count, size):
        import asyncio
        import threading
        self.count, self.size = count, size
        self.sent = threading.Event()
        self.go = threading.Event()
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(ready,), daemon=True)
        self.thread.start()
        assert ready.wait(10)

    def speak_after_boot_mode(self, sim):
        wait_for(lambda: any(f.get("json", {}).get("command_type") == "root" for f in sim.frames("command", "in")),
                 timeout=30, what="the boot-mode command")
        self.go.set()

    def _run(self, ready):
        import asyncio
        import websockets
        asyncio.set_event_loop(self.loop)

        async def serve(ws, path=None):
            # Not before the boot mode: a power-on line the update does not wait for yet is ignored.
            while not self.go.is_set():
                await asyncio.sleep(0.01)
            await ws.send("TMRK:POR")
            line = "x" * (self.size - 1) + "\n"
            for _ in range(self.count):
                await ws.send(line)
            self.sent.set()
            await ws.wait_closed()

        async def main():
            self.server = await websockets.serve(serve, "127.0.0.1", 0, max_size=None)
            self.url = f"ws://127.0.0.1:{self.server.sockets[0].getsockname()[1]}"
            ready.set()
            self.stop = asyncio.Event()
            await self.stop.wait()
            self.server.close()
            await self.server.wait_closed()

        self.loop.run_until_complete(main())

    def close(self):
        self.loop.call_soon_threadsafe(self.stop.set)
        self.thread.join(10)


def peak_resident_bytes(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


def test_terminal_lines_queued_during_an_update_are_capped_in_bytes(simulator, server, tmp_path):
    size = 8 << 20
    terminal = FloodingRootTerminal(40, size)
    try:
        sim = simulator()
        # AddressSanitizer keeps freed blocks in a quarantine of 256 MiB, which the dropped lines
        # alone would fill: without it, what stays resident is what the program holds.
        quiet = {"ASAN_OPTIONS": os.environ["ASAN_OPTIONS"] + ":quarantine_size_mb=0"} if SANITIZER == "address" else {}
        s = server(sim.command_url, WEK_ROOT_TERMINAL_URL=terminal.url,
                   **{**SHORT, "WEK_FIRMWARE_BOOT_SETTLE_MS": 8000, **quiet})
        box = Inbox(s)
        assert box.request("system", "connect")["success"]
        before = peak_resident_bytes(s.proc.pid)
        # No subscriber: the lines go into the update's queue only.
        reply = box.request("firmware", "start_update", {"filePath": str(image_file(tmp_path, 100))})
        assert reply["data"]["status"] == "started", reply
        terminal.speak_after_boot_mode(sim)
        assert terminal.sent.wait(60), "the terminal could not send its lines"
        wait_for(lambda: "line(s) dropped so far" in s.log(), timeout=30, what="the dropped lines to be logged")
        wait_for(lambda: "OTA failed: ROOT access not granted" in s.log(), timeout=30, what="the update's end")
        growth = peak_resident_bytes(s.proc.pid) - before
        # The queue's bound plus the WebSocket message in hand (the library's buffer and its copy).
        # A sanitizer's shadow memory comes on top: an eighth for AddressSanitizer, up to about
        # five times the memory touched for ThreadSanitizer. Without the bound the queue would
        # hold all 40 lines, 320 MiB, times the same factor.
        factor = {"": 1, "address": 2, "thread": 8}.get(SANITIZER, 8)
        assert growth < factor * (FIRMWARE_LINE_QUEUE_BYTES + 3 * size), growth
    finally:
        terminal.close()


def test_a_burst_of_dropped_terminal_lines_logs_its_final_total(simulator, server, tmp_path):
    import re
    count = 20000
    terminal = FloodingRootTerminal(count, 200)  # many more lines than the queue holds, within a second or so
    try:
        sim = simulator()
        s = server(sim.command_url, WEK_ROOT_TERMINAL_URL=terminal.url, **{**SHORT, "WEK_FIRMWARE_BOOT_SETTLE_MS": 5000})
        box = Inbox(s)
        assert box.request("system", "connect")["success"]
        reply = box.request("firmware", "start_update", {"filePath": str(image_file(tmp_path, 100))})
        assert reply["data"]["status"] == "started", reply
        terminal.speak_after_boot_mode(sim)
        assert terminal.sent.wait(60), "the terminal could not send its lines"
        wait_for(lambda: "OTA failed: ROOT access not granted" in s.log(), timeout=30, what="the update's end")
        log = s.log()
        so_far = [int(n) for n in re.findall(r"(\d+) line\(s\) dropped so far", log)]
        in_all = [int(n) for n in re.findall(r"(\d+) line\(s\) dropped in all", log)]
        assert so_far and in_all, log[-3000:]
        # The last report tells the whole burst, more than its first line could.
        assert in_all[-1] == max(so_far + in_all) and in_all[-1] > so_far[0], (so_far, in_all)
    finally:
        terminal.close()

"""Answers the Tamrik command batches of the command WebSocket: register reads and writes
against the register file, stream commands through the stream output, root commands."""
import datetime
import json

from registers import REGISTER_TYPES

REGISTER_WORD = "tamrik"
COMMUNICATION_WORD = "communication"
ROOT_WORD = "root"
STATUS_CODES = {"success": 0, "error": 1, "failed": 2, "partial_write": 3, "pending": 4}
NOT_JSON_TEXT = "this frame is not JSON"


def dumps(doc):
    return json.dumps(doc, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def _timestamp():
    now = datetime.datetime.now(datetime.timezone.utc)
    return now.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (now.microsecond // 1000)


class Reply:
    """What to do with one received frame: frames to send after a delay, and whether the
    connection is to be closed instead."""

    def __init__(self, frames=None, delay_ms=0, close=False):
        self.frames = frames or []
        self.delay_ms = delay_ms
        self.close = close


class CommandProcessor:
    def __init__(self, registers, streams, faults, on_root_command=None):
        self.registers = registers
        self.streams = streams
        self.faults = faults
        self.on_root_command = on_root_command or (lambda command: None)

    # -- one frame in, the reply out ------------------------------------------------------
    async def process(self, text):
        plan = self.faults.plan
        try:
            frame = json.loads(text)
        except ValueError:
            return Reply([dumps({"batch_id": 0, "error": "invalid JSON", "response_type": "error"})])
        if not isinstance(frame, dict):
            return Reply([dumps({"batch_id": 0, "error": "frame is not an object", "response_type": "error"})])
        word = frame.get("command_type", "")
        batch_id = frame.get("batch_id", 0)
        payload = frame.get("payload") if isinstance(frame.get("payload"), dict) else {}
        commands = payload.get("commands") if isinstance(payload.get("commands"), list) else []

        if word == ROOT_WORD:
            for command in commands:
                if isinstance(command, dict):
                    self.on_root_command(command)
            return Reply()  # the headset does not answer root commands here
        if word in plan.silent_batches:
            return Reply()
        if word == REGISTER_WORD:
            results = [r for r in (self._register(c) for c in commands) if r is not None]
        elif word == COMMUNICATION_WORD:
            results = [r for r in [await self._communication(c) for c in commands] if r is not None]
        else:
            return Reply([dumps({"batch_id": batch_id, "command_type": word,
                                 "error": f"unknown command_type: {word}", "timestamp": _timestamp()})])
        if commands and not results:
            return Reply(delay_ms=plan.delay_ms)
        return Reply(self._compose(word, batch_id, results), delay_ms=plan.delay_ms)

    # -- commands ---------------------------------------------------------------------------
    def _register(self, command):
        if not isinstance(command, dict):
            return {"cmd_id": 0, "status": "error", "error_code": "0x01", "error_message": "command is not an object"}
        cmd_id = command.get("cmd_id", 0)
        block = command.get("type", "")
        index = command.get("id", 0)
        operation = command.get("operation", "")
        if self.faults.should_drop([f"cmd:{cmd_id}", f"reg:{block}:{index}", f"op:{operation}"]):
            return None
        result = {"cmd_id": cmd_id, "id": index, "operation": operation, "type": block}
        if "requested" in command:
            result["requested"] = command["requested"]
        problem = self.registers.check(block, index) if isinstance(index, int) else "register id is not a number"
        if problem is None and operation not in ("read", "write"):
            problem = f"unknown operation: {operation}"
        if problem is None and operation == "write" and "requested" not in command:
            problem = "write without a requested value"
        if problem is None and operation in self.faults.plan.fail_operations:
            problem = f"{operation} refused (fault plan)"
        if problem is not None:
            result.update(status="error", error_code="0x01", error_message=problem)
            return result
        try:
            if operation == "read":
                result["response"] = self.registers.read(block, index)
            else:
                result["response"] = self.registers.write(block, index, command["requested"], from_host=True)
        except (TypeError, ValueError):
            result.update(status="error", error_code="0x03", error_message="requested value is not a number")
            return result
        result["status"] = "success"
        return result

    async def _communication(self, command):
        if not isinstance(command, dict):
            return {"cmd_id": 0, "command": "", "status": "error", "error_message": "command is not an object"}
        cmd_id = command.get("cmd_id", 0)
        word = command.get("command", "")
        if self.faults.should_drop([f"cmd:{cmd_id}", f"comm:{word}"]):
            return None
        result = {"cmd_id": cmd_id, "command": word}
        result.update(await self.streams.handle(command))
        return result

    # -- reply frames -----------------------------------------------------------------------
    def _compose(self, word, batch_id, results):
        plan = self.faults.plan
        if plan.omit_stream_id:
            for r in results:
                r.pop("stream_id", None)
        if plan.numeric_status:
            for r in results:
                if r.get("status") in STATUS_CODES:
                    r["status"] = STATUS_CODES[r["status"]]
        if plan.wrong_batch_id:
            batch_id = (int(batch_id) + 32768) % 65536
        if plan.reorder:
            results = list(reversed(results))
        if plan.top_level:
            groups = [[r] for r in results]
        elif plan.split > 0:
            groups = [results[i:i + plan.split] for i in range(0, len(results), plan.split)]
        else:
            groups = [results]
        frames = []
        for group in groups:
            if plan.top_level:
                doc = dict(group[0])
                doc.update(batch_id=batch_id, command_type=word, timestamp=_timestamp())
            else:
                doc = {"batch_id": batch_id, "command_type": word, "results": group, "timestamp": _timestamp()}
            frames.append(dumps(doc))
        if plan.duplicate:
            frames = [f for frame in frames for f in (frame, frame)]
        if plan.non_json:
            frames.insert(0, NOT_JSON_TEXT)
        return frames


__all__ = ["CommandProcessor", "Reply", "REGISTER_TYPES", "dumps", "NOT_JSON_TEXT"]

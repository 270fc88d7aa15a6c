"""Fault injection for the command channel: what the simulator does wrong, and when."""
import dataclasses
import threading
import time


def _int_set(value):
    if value is None or value == "":
        return set()
    if isinstance(value, str):
        return {int(v, 0) for v in value.split(",") if v.strip()}
    return {int(v) for v in value}


def _str_set(value):
    if value is None or value == "":
        return set()
    if isinstance(value, str):
        return {v.strip() for v in value.split(",") if v.strip()}
    return {str(v) for v in value}


@dataclasses.dataclass
class FaultPlan:
    split: int = 0                 # results per reply frame; 0: all results in one frame
    reorder: bool = False          # send the reply frames, and the results in them, in reverse order
    drop_cmd_ids: set = dataclasses.field(default_factory=set)     # wire cmd_ids never answered
    drop_registers: set = dataclasses.field(default_factory=set)   # "block:index" never answered
    drop_commands: set = dataclasses.field(default_factory=set)    # communication command words
    drop_operations: set = dataclasses.field(default_factory=set)  # register operations ("write") never answered
    fail_operations: set = dataclasses.field(default_factory=set)  # register operations answered with an error
    drop_first_attempt: bool = False  # drop each matching command only the first time it is seen
    silent_batches: set = dataclasses.field(default_factory=set)   # command_type words left unanswered
    duplicate: bool = False        # send every reply frame twice
    wrong_batch_id: bool = False   # reply under another batch id
    delay_ms: int = 0              # wait before replying
    non_json: bool = False         # send a frame that is not JSON before each reply
    numeric_status: bool = False   # status as a number instead of a word
    top_level: bool = False        # one frame per result, its members at top level
    close_after: int = 0           # close a connection when it has received this many frames
    omit_stream_id: bool = False   # stream results carry no "stream_id" (it is optional)

    FIELDS_INT = ("split", "delay_ms", "close_after")
    FIELDS_BOOL = ("reorder", "drop_first_attempt", "duplicate", "wrong_batch_id", "non_json",
                   "numeric_status", "top_level", "omit_stream_id")

    def update(self, changes: dict):
        for key, value in changes.items():
            if key in self.FIELDS_INT:
                setattr(self, key, int(value))
            elif key in self.FIELDS_BOOL:
                setattr(self, key, value if isinstance(value, bool) else str(value).lower() in ("1", "true", "yes", "on"))
            elif key == "drop_cmd_ids":
                self.drop_cmd_ids = _int_set(value)
            elif key in ("drop_registers", "drop_commands", "drop_operations", "fail_operations", "silent_batches"):
                setattr(self, key, _str_set(value))
            else:
                raise KeyError(f"unknown fault: {key}")

    def as_json(self):
        out = dataclasses.asdict(self)
        for key, value in out.items():
            if isinstance(value, set):
                out[key] = sorted(value)
        return out


class Faults:
    """The current plan plus the state of one-shot faults, shared by all connections."""

    def __init__(self, plan=None, refuse_seconds=0.0):
        self.plan = plan or FaultPlan()
        self._seen = set()
        self._lock = threading.Lock()
        self._refuse_until = time.monotonic() + refuse_seconds if refuse_seconds > 0 else 0.0

    def refuse_for(self, seconds):
        with self._lock:
            self._refuse_until = time.monotonic() + seconds if seconds > 0 else 0.0

    def refusing(self):
        with self._lock:
            return time.monotonic() < self._refuse_until

    def should_drop(self, keys):
        """keys: the selectors that one command matches ("cmd:3", "reg:synap:3", "op:write", "comm:add_stream")."""
        plan = self.plan
        matched = [k for k in keys if self._matches(plan, k)]
        if not matched:
            return False
        if not plan.drop_first_attempt:
            return True
        with self._lock:
            fresh = [k for k in matched if k not in self._seen]
            self._seen.update(matched)
        return bool(fresh)

    @staticmethod
    def _matches(plan, key):
        kind, _, rest = key.partition(":")
        if kind == "cmd":
            return int(rest) in plan.drop_cmd_ids
        if kind == "reg":
            return rest in plan.drop_registers
        if kind == "comm":
            return rest in plan.drop_commands
        if kind == "op":
            return rest in plan.drop_operations
        return False

"""A stand-in for the recording service that the playback node (libplayback) talks to.

A ZeroMQ ROUTER service speaking the service envelopes (feature "recording"): "start_playback",
"get_next_batch", "pause_playback", "stop_playback", "set_speed" and "seek". It serves the
recordings of one folder, each a JSON file named by its recording id followed by ".json":

    {"sampleRate": 250, "timestamps": [0, 4000, ...], "values": [[ch0...], [ch1...], ...]}

("timestamps" in microseconds, one per sample; "values" one row per channel). Recording ids are
letters, digits, "_", "-" and "." (not first), so a request can name no file outside the folder.
Sessions do not pace: the node asks for the next batch when it wants one.

  --endpoint      where to bind (default ipc:///tmp/wek-recording.sock)
  --recordings    the folder of recordings (default: the working directory); it must exist
  --batch-size    samples per "get_next_batch" reply (default 25)
  --no-rate       "start_playback" reports no "sampleRate"
  --no-playback-id  "start_playback" reports no "playbackId"; sessions are named by their recording id
  --bare          replies without the empty delimiter frame in front
  --journal       file that gets one JSON line per request received ("t": monotonic seconds)
  --silent-after N  answer the first N requests, then none (a service that hangs mid-play)
  --misbehave OP=MODE[*COUNT]   answer the first COUNT (default: every) requests of OP so:
      late         the answer, held back and sent only when the next request comes, before that
                   one's answer
      silent       never answered
      fail         {"success": false, "message": "misbehaving"}
      not_object   a JSON array
      empty        success without samples ("get_next_batch"; it moves nothing)
      short_rows   a batch whose first "values" row is one entry shorter than "timestamps"
      non_numbers  a batch with a string among its values
      bad_timestamps  a batch with null among its timestamps
      not_matrix   a batch whose "values" is a list of numbers
      extra_frames the reply followed by one more frame in the same message
      empty_frame  one empty frame and nothing else
    Repeat --misbehave for more operations.

Prints "ready <endpoint>" on standard output once bound; an ipc:// socket file is owner-only (mode
0600). Ends on SIGTERM or SIGINT and removes its socket file.
Example: .venv/bin/python tools/recording_standin/recording_standin.py --recordings ./recs
"""
import argparse
import bisect
import json
import os
import re
import signal
import socket
import time

import zmq

DEFAULT_ENDPOINT = "ipc:///tmp/wek-recording.sock"
RECORDING_ID = re.compile(r"[A-Za-z0-9_-][A-Za-z0-9_.-]*")
MODES = {"late", "silent", "fail", "not_object", "empty", "short_rows", "non_numbers", "bad_timestamps",
         "not_matrix", "extra_frames", "empty_frame"}


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--endpoint", default=DEFAULT_ENDPOINT)
    p.add_argument("--recordings", default=".")
    p.add_argument("--batch-size", type=int, default=25)
    p.add_argument("--no-rate", action="store_true")
    p.add_argument("--no-playback-id", action="store_true")
    p.add_argument("--bare", action="store_true")
    p.add_argument("--journal")
    p.add_argument("--silent-after", type=int, default=None, metavar="N")
    p.add_argument("--misbehave", action="append", default=[], metavar="OP=MODE[*COUNT]")
    args = p.parse_args(argv)
    if args.batch_size < 1:
        p.error("--batch-size must be at least 1")
    if not os.path.isdir(args.recordings):
        what = "not a folder" if os.path.exists(args.recordings) else "no such folder"
        p.error(f"--recordings {args.recordings}: {what}")
    rules = {}
    for rule in args.misbehave:
        m = re.fullmatch(r"(\w+)=(\w+)(?:\*(\d+))?", rule)
        if not m or m.group(2) not in MODES:
            p.error(f"bad --misbehave rule: {rule}")
        rules[m.group(1)] = [m.group(2), int(m.group(3)) if m.group(3) else None]
    args.rules = rules
    return args


class Failure(Exception):
    pass


class Session:
    def __init__(self, playback_id, recording_id, recording):
        self.id = playback_id
        self.recording_id = recording_id
        self.rate = int(recording.get("sampleRate", 0))
        self.timestamps = recording["timestamps"]
        self.values = recording["values"]
        self.position = 0
        self.playing = False
        self.speed = 1.0


class RecordingService:
    def __init__(self, args):
        self.args = args
        self.sessions = {}
        self.by_recording = {}
        self.counter = 0

    def load(self, recording_id):
        if not isinstance(recording_id, str) or not RECORDING_ID.fullmatch(recording_id):
            raise Failure("Invalid recordingId")
        path = os.path.join(self.args.recordings, recording_id + ".json")
        try:
            with open(path) as f:
                recording = json.load(f)
        except FileNotFoundError:
            raise Failure(f"Recording not found: {recording_id}")
        except ValueError as e:
            raise Failure(f"Recording unreadable: {e}")
        if not isinstance(recording, dict) or not isinstance(recording.get("timestamps"), list) \
                or not isinstance(recording.get("values"), list):
            raise Failure("Recording unreadable: needs timestamps and values")
        return recording

    def session(self, payload):
        pid = payload.get("playbackId")
        if pid not in self.sessions:
            raise Failure(f"Unknown playbackId: {pid}")
        return self.sessions[pid]

    def start_playback(self, payload):
        s = self.sessions.get(payload.get("playbackId"))
        if s is None:
            rid = payload.get("recordingId")
            s = self.sessions.get(self.by_recording.get(rid)) if isinstance(rid, str) else None
            if s is None:
                recording = self.load(rid)
                self.counter += 1
                s = Session(rid if self.args.no_playback_id else f"{rid}-{self.counter}", rid, recording)
                self.sessions[s.id] = s
                self.by_recording[rid] = s.id
        s.playing = True
        data = {"recordingId": s.recording_id, "state": "playing"}
        if not self.args.no_playback_id:
            data["playbackId"] = s.id
        if not self.args.no_rate:
            data["sampleRate"] = s.rate
        return data

    def get_next_batch(self, payload):
        s = self.session(payload)
        if not s.playing:
            return {"state": "not_playing"}
        if s.position >= len(s.timestamps):
            return {"state": "completed"}
        end = s.position + self.args.batch_size
        data = {"state": "playing", "timestamps": s.timestamps[s.position:end],
                "values": [row[s.position:end] for row in s.values]}
        s.position = min(end, len(s.timestamps))
        return data

    def pause_playback(self, payload):
        self.session(payload).playing = False
        return {"state": "paused"}

    def stop_playback(self, payload):
        s = self.session(payload)
        del self.sessions[s.id]
        if self.by_recording.get(s.recording_id) == s.id:
            del self.by_recording[s.recording_id]
        return {"state": "stopped"}

    def set_speed(self, payload):
        s = self.session(payload)
        speed = payload.get("speed")
        if isinstance(speed, bool) or not isinstance(speed, (int, float)) or not 0.25 <= speed <= 4.0:
            raise Failure("speed must be a number from 0.25 to 4.0")
        s.speed = speed
        return {"speed": speed}

    def seek(self, payload):
        s = self.session(payload)
        target = payload.get("timestampUs")
        if isinstance(target, bool) or not isinstance(target, (int, float)):
            raise Failure("timestampUs must be a number")
        s.position = bisect.bisect_left(s.timestamps, target)
        return {"index": s.position}

    def answer(self, request):
        """The reply object to one request."""
        op = request.get("operation", "")
        base = {"feature": request.get("feature", ""), "operation": op, "data": None}
        if request.get("requestId"):
            base["requestId"] = request["requestId"]
        handler = getattr(self, op, None) if op in OPERATIONS else None
        payload = request.get("payload")
        try:
            if request.get("feature") != "recording":
                raise Failure(f"Unknown feature: {request.get('feature')}")
            if handler is None:
                raise Failure(f"Unknown operation: {op}")
            if not isinstance(payload, dict):
                raise Failure("payload must be an object")
            return dict(base, success=True, data=handler(payload))
        except Failure as e:
            return dict(base, success=False, message=str(e))


OPERATIONS = {"start_playback", "get_next_batch", "pause_playback", "stop_playback", "set_speed", "seek"}


def misbehaved(mode, reply):
    """The text sent instead of reply, or None for no answer."""
    if mode == "silent":
        return None
    if mode == "empty_frame":
        return b""
    if mode == "fail":
        reply = dict(reply, success=False, data=None, message="misbehaving")
    elif mode == "not_object":
        return b"[1,2,3]"
    elif mode == "empty":
        reply = dict(reply, success=True, data={"state": "playing", "values": [], "timestamps": []})
    else:
        data = {"state": "playing", "timestamps": [0, 1, 2], "values": [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]}
        if mode == "short_rows":
            data["values"][0] = [1.0, 2.0]
        elif mode == "non_numbers":
            data["values"][1][1] = "x"
        elif mode == "bad_timestamps":
            data["timestamps"][2] = None
        elif mode == "not_matrix":
            data["values"] = [1.0, 2.0, 3.0]
        reply = dict(reply, success=True, data=data)
    return encode(reply)


def encode(reply):
    return json.dumps(reply, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def serve(args, sock, stop):
    """Answers requests until stop (a socket) turns readable."""
    service = RecordingService(args)
    held = []  # replies of "late" requests, sent when the next request comes
    journal = open(args.journal, "a") if args.journal else None
    poller = zmq.Poller()
    poller.register(sock, zmq.POLLIN)
    poller.register(stop.fileno(), zmq.POLLIN)  # a descriptor comes back as its number
    while True:
        ready = dict(poller.poll())
        if stop.fileno() in ready:
            if journal:
                journal.close()
            return
        try:
            frames = sock.recv_multipart(zmq.NOBLOCK)
        except zmq.Again:
            continue
        identity, body = frames[0], frames[-1]
        try:
            request = json.loads(body)
            if not isinstance(request, dict):
                raise ValueError("not an object")
        except ValueError:
            request = {"unparsed": body.decode(errors="replace")}
        op = request.get("operation", "")
        mode = None
        rule = args.rules.get(op)
        if args.silent_after is not None:
            if args.silent_after == 0:
                rule = ["silent", None]
            else:
                args.silent_after -= 1
        if rule and (rule[1] is None or rule[1] > 0):
            mode = rule[0]
            if rule[1] is not None:
                rule[1] -= 1
        if journal:
            journal.write(json.dumps({"t": time.monotonic(), "request": request, "mode": mode}) + "\n")
            journal.flush()
        # A late reply or one with extra frames is the real answer; any other misbehaving
        # "get_next_batch" moves nothing: the session stays where it was.
        if mode in (None, "late", "extra_frames") or op != "get_next_batch":
            reply = service.answer(request)
        else:
            reply = {"feature": request.get("feature", ""), "operation": op, "success": True, "data": None}
        for late in held:
            sock.send_multipart(late)
        held.clear()
        text = encode(reply) if mode in (None, "late", "extra_frames") else misbehaved(mode, reply)
        if text is None:
            continue
        out = [identity, text] if args.bare else [identity, b"", text]
        if mode == "extra_frames":
            out.append(b'{"success":false,"message":"extra frame"}')
        elif mode == "empty_frame":
            out = [identity, b""]
        if mode == "late":
            held.append(out)
        else:
            sock.send_multipart(out)


def bind_owner_only(sock, endpoint):
    """Binds sock; an ipc:// socket file is created owner-only (under umask 077, then mode 0600).
    Returns (path, identity) of that file, or None when the endpoint has none."""
    old = os.umask(0o077)
    try:
        sock.bind(endpoint)
    finally:
        os.umask(old)
    bound = sock.getsockopt(zmq.LAST_ENDPOINT).decode()
    if not bound.startswith("ipc://") or bound.startswith("ipc://@"):
        return None
    path = bound[len("ipc://"):]
    os.chmod(path, 0o600)  # as the project's programs leave theirs
    st = os.stat(path)
    return path, (st.st_dev, st.st_ino)


def remove_socket_file(socket_file):
    """Removes the socket file of our bind, unless another process has bound its own there since."""
    if socket_file is None:
        return
    path, identity = socket_file
    try:
        st = os.stat(path)
        if (st.st_dev, st.st_ino) == identity:
            os.unlink(path)
    except OSError:
        pass


def stop_signals():
    """A socket that turns readable on SIGTERM or SIGINT, and its writing end to keep open.

    The signal may land on one of libzmq's threads, just started and not yet blocking signals.
    Python's handler then only marks it for the main thread, whose blocked receive the kernel
    restarts unseen: only the wake-up byte, written by whichever thread took the signal, ends
    the wait."""
    reader, writer = socket.socketpair()
    reader.setblocking(False)
    writer.setblocking(False)
    signal.set_wakeup_fd(writer.fileno())
    for sig in (signal.SIGTERM, signal.SIGINT):  # also when started with SIGINT ignored
        signal.signal(sig, lambda *_: None)
    return reader, writer


def main(argv=None):
    args = parse_args(argv)
    stop, stop_writer = stop_signals()
    ctx = zmq.Context()
    sock = ctx.socket(zmq.ROUTER)
    sock.linger = 0
    socket_file = None
    try:
        socket_file = bind_owner_only(sock, args.endpoint)
        print(f"ready {args.endpoint}", flush=True)
        serve(args, sock, stop)
    finally:
        sock.close()
        ctx.term()
        remove_socket_file(socket_file)
        signal.set_wakeup_fd(-1)
        stop.close()
        stop_writer.close()


if __name__ == "__main__":
    main()

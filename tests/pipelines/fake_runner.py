"""A stand-in for graph_host that the pipeline tests steer through the pipeline configuration.

Started as executor_daemon starts graph_host (--pipeline-id, --config-file, --handshake-file).
The configuration's "fake" object chooses what it does:

  mode        "normal" (handshake, then serve the control socket), "exit" (end without a
              handshake: "exitCode", or "killSignal" to die by a signal), "not_ready" (handshake
              with status "error" and "message", then exit with "exitCode"), "silent" (never
              write a handshake), "halves" (write the handshake in two halves, the second only
              after the daemon has read the first), "fifo" / "symlink" (put a FIFO, or a symbolic
              link to a complete ready handshake, in the handshake's place, then exit with
              "exitCode")
  handshake   members laid over the handshake it writes (null removes a member)
  rawHandshake  text written as the handshake instead
  handshakePadding  length of a "padding" member added to the handshake
  exitAfterHandshake  end right after writing a ready handshake
  waitFor     a file that must exist before the handshake is written
  bindDir     folder of the control socket (default /tmp, the name that adoption looks for)
  info        members laid over the data of its "info" answer
  answers     per control operation: "ok" (default), "silent", "fail", "not_json", "delimited",
              "extra_frames", "stray" (an unasked second message after the answer), "late"
              (answer only when the next request comes, just before that one's answer),
              "linger" (before answering, watch 0.5 s for a request that overlaps), "busy"
              (answer only once the file "busyUntil" exists, as a runner in a long node call),
              "create_failed" (answer nothing: write a failed handshake with "message" and exit
              with 1, as graph_host does when its create fails), or an object sent as the answer
  noHandshake  serve the control socket without writing a handshake (a runner still being made)
  journal     file that gets one JSON line per request received
  logText     text written first to the pipeline's log "<id>.log" beside the handshake file, as
              graph_host opens it ("" leaves it empty)

Every runner appends its pid to the file named by FAKE_RUNNER_PIDS, so tests can clean up.
"""
import argparse
import ctypes
import json
import os
import signal
import struct
import sys
import time

import zmq


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--pipeline-id", required=True)
    p.add_argument("--config-file", required=True)
    p.add_argument("--handshake-file", required=True)
    return p.parse_args()


def write_file(path, text):
    with open(path, "w") as f:
        f.write(text)


def wait_for_reader(path, timeout=20.0):
    """Blocks until some other process has opened and closed path for reading (inotify)."""
    IN_CLOSE_NOWRITE = 0x10
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_CLOEXEC)
    if fd < 0:
        time.sleep(0.5)
        return
    try:
        if libc.inotify_add_watch(fd, os.fsencode(path), IN_CLOSE_NOWRITE) < 0:
            time.sleep(0.5)
            return
        deadline = time.monotonic() + timeout
        import select
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                return
            data = os.read(fd, 4096)
            offset = 0
            while offset + 16 <= len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, offset)
                offset += 16 + length
                if mask & IN_CLOSE_NOWRITE:
                    return
    finally:
        os.close(fd)


class Runner:
    def __init__(self, args, fake):
        self.id = args.pipeline_id
        self.handshake_file = args.handshake_file
        self.fake = fake
        self.state = "created"
        self.answers = fake.get("answers", {})
        self.journal = fake.get("journal")
        self.held = None  # a "late" answer waiting for the next request
        bind_dir = fake.get("bindDir", "/tmp")
        self.socket_path = os.path.join(bind_dir, f"wek-pipeline-{self.id}-control.sock")
        self.endpoint = "ipc://" + self.socket_path

    def handshake(self):
        hs = {"status": "ready", "controlEndpoint": self.endpoint, "pid": os.getpid(),
              "logEndpoint": f"ipc:///tmp/fake-{self.id}-logs.sock", "logFile": f"/fake/{self.id}.log",
              "state": "created", "nodeCount": 2}
        if "handshakePadding" in self.fake:
            hs["padding"] = "x" * self.fake["handshakePadding"]
        for key, value in self.fake.get("handshake", {}).items():
            if value is None:
                hs.pop(key, None)
            else:
                hs[key] = value
        return hs

    def info_data(self):
        data = {"pipelineId": self.id, "state": self.state, "pid": os.getpid(),
                "logEndpoint": f"ipc:///tmp/fake-{self.id}-logs.sock", "logFile": f"/fake/{self.id}.log",
                "nodeCount": 2}
        for key, value in self.fake.get("info", {}).items():
            if value is None:
                data.pop(key, None)
            else:
                data[key] = value
        return data

    def note(self, entry):
        if self.journal:
            with open(self.journal, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def ok_answer(self, op, request):
        if op == "start":
            self.state = "running"
        elif op == "stop":
            self.state = "stopped"
        if op == "info":
            data = self.info_data()
        else:
            data = {"state": self.state, "request": request}
        return {"success": True, "data": data}

    def serve(self, sock):
        while True:
            frames = sock.recv_multipart()
            identity, body = frames[0], frames[-1]
            try:
                request = json.loads(body)
            except ValueError:
                request = {"unparsed": body.decode(errors="replace")}
            op = request.get("operation", "")
            how = self.answers.get(op, "ok")
            overlap = False
            if how == "linger":
                overlap = bool(sock.poll(500))
            self.note({"request": request, "raw": body.decode(errors="replace"), "frames": len(frames),
                       "overlap": overlap})
            if how == "create_failed":
                write_file(self.handshake_file, json.dumps({"status": "error", "message": self.fake["message"]}))
                sys.exit(1)
            if how == "busy":
                deadline = time.monotonic() + 60
                while not os.path.exists(self.fake["busyUntil"]) and time.monotonic() < deadline:
                    time.sleep(0.02)
            if self.held is not None:
                sock.send_multipart([identity, self.held])
                self.held = None

            answer = self.ok_answer(op, request)
            if not isinstance(how, str):
                sock.send_multipart([identity, json.dumps(how).encode()])
            elif how == "silent":
                pass
            elif how == "fail":
                sock.send_multipart([identity, b'{"success":false}'])
            elif how == "not_json":
                sock.send_multipart([identity, b"this is not json"])
            elif how == "delimited":
                sock.send_multipart([identity, b"", json.dumps(answer).encode()])
            elif how == "extra_frames":
                sock.send_multipart([identity, json.dumps(answer).encode(),
                                     b'{"success":false,"message":"extra frame"}'])
            elif how == "stray":
                sock.send_multipart([identity, json.dumps(answer).encode()])
                sock.send_multipart([identity, b'{"success":false,"message":"stray message"}'])
            elif how == "late":
                echoed = dict(answer, operation=op, requestId=request.get("requestId", ""))
                self.held = json.dumps(echoed).encode()
            else:
                sock.send_multipart([identity, json.dumps(answer).encode()])
            if op == "destroy" and how != "silent":
                return


def main():
    args = parse_args()
    pids = os.environ.get("FAKE_RUNNER_PIDS")
    if pids:
        with open(pids, "a") as f:
            f.write(f"{os.getpid()}\n")
    with open(args.config_file) as f:
        config = json.load(f)
    fake = config.get("fake", {}) if isinstance(config, dict) else {}
    mode = fake.get("mode", "normal")
    if "logText" in fake:
        write_file(os.path.join(os.path.dirname(args.handshake_file), args.pipeline_id + ".log"), fake["logText"])

    if mode == "exit":
        if "killSignal" in fake:
            os.kill(os.getpid(), fake["killSignal"])
        sys.exit(fake.get("exitCode", 0))
    if mode == "silent":
        while True:
            signal.pause()

    runner = Runner(args, fake)
    if mode == "fifo":
        os.mkfifo(args.handshake_file, 0o600)
        sys.exit(fake.get("exitCode", 0))
    if mode == "symlink":
        target = args.handshake_file + ".elsewhere"
        write_file(target, json.dumps(runner.handshake()))
        os.symlink(target, args.handshake_file)
        sys.exit(fake.get("exitCode", 0))
    if mode == "not_ready":
        hs = {"status": "error"}
        if "message" in fake:
            hs["message"] = fake["message"]
        write_file(args.handshake_file, json.dumps(hs))
        sys.exit(fake.get("exitCode", 1))

    ctx = zmq.Context()
    sock = ctx.socket(zmq.ROUTER)
    sock.setsockopt(zmq.LINGER, 1000)
    sock.bind(runner.endpoint)

    if "waitFor" in fake:
        deadline = time.monotonic() + 60
        while not os.path.exists(fake["waitFor"]) and time.monotonic() < deadline:
            time.sleep(0.02)
    text = fake.get("rawHandshake", json.dumps(runner.handshake()))
    if fake.get("noHandshake"):
        pass
    elif mode == "halves":
        half = len(text) // 2
        with open(args.handshake_file, "w") as f:
            f.write(text[:half])
            f.flush()
            wait_for_reader(args.handshake_file)
            f.write(text[half:])
    else:
        write_file(args.handshake_file, text)
    if fake.get("exitAfterHandshake"):
        sock.close(linger=0)
        sys.exit(0)

    try:
        runner.serve(sock)
    finally:
        sock.close()
        ctx.term()


if __name__ == "__main__":
    main()

"""Send JSON requests to wek-interface-server or executor_daemon, one per line of standard
input, and print every reply (and every JSON push) as one line.

    .venv/bin/python docs/examples/wek_request.py [--protocol server|executor] [--address ADDR]
                                                  [--pushes N] < requests.jsonl

--protocol says which program ADDR is: "server" (the default) for wek-interface-server,
"executor" for executor_daemon. ADDR defaults to that program's default socket,
ipc:///tmp/wek-interface.sock or ipc:///tmp/wek-executor.sock. Each line is one request envelope, sent as it stands, with three extras
that this script reads and removes before sending:

- "expect": "failure" when the request is meant to fail (default: it must succeed);
- "until": {"path": "data.nodes.sink.processed", "atLeast": 5, "timeoutS": 10}: send the
  request again (every 0.1 s) until the number at that path of the reply reaches the value
  (a path step into a list picks the element whose "id" is that step);
- a string "{ID.KEY}" anywhere in the request is replaced by the member KEY of the "data"
  of the earlier reply to the request whose "transactionId" or "requestId" was ID.

A request without an id gets "t<line number>" as "transactionId" (interface server) or
"requestId" (executor_daemon). Binary stream frames are counted, not printed. With
--pushes N the script waits, after the last request, until N JSON pushes have arrived.
The exit status is 1 when a reply was not what "expect" says, or a wait timed out; a reply
that does not come within --timeout seconds ends the script with a sentence saying so.
"""
import argparse
import json
import sys
import time

import zmq


DEFAULT_ADDRESSES = {"server": "ipc:///tmp/wek-interface.sock", "executor": "ipc:///tmp/wek-executor.sock"}
PROGRAMS = {"server": "wek-interface-server", "executor": "executor_daemon"}


def other(protocol):
    return "executor" if protocol == "server" else "server"


def positive_seconds(text):
    value = float(text)
    if not 0 < value <= 86400:
        raise argparse.ArgumentTypeError(f"{text} is no wait of more than 0 and at most 86400 s")
    return value


def lookup(value, path):
    for step in path.split("."):
        if isinstance(value, list):
            value = next((item for item in value if isinstance(item, dict) and item.get("id") == step), None)
        elif isinstance(value, dict):
            value = value.get(step)
        else:
            return None
    return value


def substitute(value, replies):
    if isinstance(value, str) and value.startswith("{") and value.endswith("}") and "." in value:
        ident, key = value[1:-1].split(".", 1)
        if ident in replies:
            return str(replies[ident].get("data", {}).get(key))
    if isinstance(value, dict):
        return {k: substitute(v, replies) for k, v in value.items()}
    if isinstance(value, list):
        return [substitute(v, replies) for v in value]
    return value


class Connection:
    def __init__(self, address):
        self.socket = zmq.Context.instance().socket(zmq.DEALER)
        self.socket.linger = 0
        self.socket.connect(address)
        self.pushes = 0
        self.stream_frames = 0

    def receive(self, timeout_s):
        """The next JSON message (reply or push), or None after timeout_s seconds."""
        deadline = time.monotonic() + timeout_s
        while self.socket.poll(max(0, int((deadline - time.monotonic()) * 1000))):
            frame = self.socket.recv_multipart()[-1]
            if not frame.startswith(b"{"):
                self.stream_frames += 1  # a binary StreamNotification
                continue
            try:
                return json.loads(frame)
            except ValueError:
                print(f"a message that is no JSON ({len(frame)} bytes) was passed over", file=sys.stderr)
        return None

    def request(self, envelope, ident, timeout_s=15.0):
        self.socket.send_json(envelope)
        deadline = time.monotonic() + timeout_s
        while (message := self.receive(deadline - time.monotonic())) is not None:
            if message.get("type") == "subscription":
                self.pushes += 1
                print("push", json.dumps(message, separators=(",", ":")), flush=True)
            elif ident in (message.get("transactionId"), message.get("requestId")):
                return message
        raise TimeoutError(f"no reply to {ident} within {timeout_s} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--protocol", choices=sorted(DEFAULT_ADDRESSES), default="server",
                        help="the program at the address: wek-interface-server or executor_daemon")
    parser.add_argument("--address", help="its socket (default: the program's own default socket)")
    parser.add_argument("--pushes", type=int, default=0, help="JSON pushes to wait for at the end")
    parser.add_argument("--timeout", type=positive_seconds, default=15.0, help="seconds to wait for each reply")
    args = parser.parse_args()
    address = args.address or DEFAULT_ADDRESSES[args.protocol]
    connection = Connection(address)
    executor = args.protocol == "executor"
    replies, ok = {}, True
    for number, line in enumerate(sys.stdin, 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        try:
            envelope = json.loads(line)
        except json.JSONDecodeError as e:
            envelope = e
        if not isinstance(envelope, dict):
            print(f"line {number}: not a JSON object: {line.strip()[:200]}", file=sys.stderr)
            return 2
        expect = envelope.pop("expect", "success")
        until = envelope.pop("until", None)
        id_key = "requestId" if executor else "transactionId"
        envelope.setdefault(id_key, f"t{number}")
        ident = envelope[id_key]
        envelope = substitute(envelope, replies)
        deadline = time.monotonic() + (until or {}).get("timeoutS", 10)
        while True:
            try:
                reply = connection.request(envelope, ident, args.timeout)
            except TimeoutError:
                print(f"line {number}: no reply to {ident} within {args.timeout:g} s from {address}: is "
                      f"{PROGRAMS[args.protocol]} running there? (--protocol {other(args.protocol)} talks to "
                      f"{PROGRAMS[other(args.protocol)]})", file=sys.stderr)
                return 1
            if until is None:
                break
            reached = lookup(reply, until["path"])
            if isinstance(reached, (int, float)) and reached >= until["atLeast"]:
                break
            if time.monotonic() > deadline:
                print(f"line {number}: {until['path']} is {reached}, never reached {until['atLeast']}", file=sys.stderr)
                ok = False
                break
            time.sleep(0.1)
        replies[ident] = reply
        print(json.dumps(reply, separators=(",", ":")), flush=True)
        if bool(reply.get("success")) != (expect == "success"):
            print(f"line {number}: expected {expect}", file=sys.stderr)
            ok = False
    deadline = time.monotonic() + args.timeout
    while connection.pushes < args.pushes and (message := connection.receive(deadline - time.monotonic())):
        if message.get("type") == "subscription":
            connection.pushes += 1
            print("push", json.dumps(message, separators=(",", ":")), flush=True)
    if connection.pushes < args.pushes:
        print(f"{connection.pushes} of {args.pushes} pushes arrived", file=sys.stderr)
        ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

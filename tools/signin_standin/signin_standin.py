#!/usr/bin/env python3
"""A local stand-in of the sign-in services, for tests: the OAuth authorization server (login
page, token endpoint) and the certificate and profile service, over HTTPS on 127.0.0.1.

GET  /login                 redirects the browser to redirect_uri with a fresh code and the state
                            (or, with the override {"login": {"error": ..., "error_description": ...}},
                            with those items and the state instead of a code)
POST /oauth2/token          trades a code for tokens (client id, redirect URI and PKCE checked)
POST <api>/certificates     signs the CSR with the test CA (bearer id token required)
GET  <api>/me, PUT <api>/me the profile (bearer id token required)
POST /_control              overrides answers: {"token"|"certificates"|"me"|"put_me": {"status", "body"}};
                            {"hold": true} in an override holds that answer until {"release": true} comes;
                            "fill": [text, n] appends text n times to the body, "tail" then follows;
                            "drip": s sends the body one byte every s seconds (the headers at once);
                            "header_fill": [line, n] sends the header line n times before the others

Every request is appended to the request log (JSON lines). The first stdout line is
{"port": N}. Loopback only; nothing is sent anywhere else."""
import argparse
import base64
import hashlib
import json
import os
import secrets
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.codes = {}  # code -> login query
        self.tokens = set()
        self.overrides = {}
        self.released = threading.Event()
        self.profile = {"email": args.email, "name": args.name}

    def id_token(self):
        header = b64url(json.dumps({"alg": "none", "typ": "JWT"}).encode())
        payload = b64url(json.dumps({"sub": self.args.user, "email": self.args.email}).encode())
        token = f"{header}.{payload}.{b64url(secrets.token_bytes(16))}"
        self.tokens.add(token)
        return token


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    @property
    def state(self) -> State:
        return self.server.state

    def record(self, body: bytes):
        entry = {"method": self.command, "path": self.path, "headers": dict(self.headers.items()),
                 "body": body.decode(errors="replace")}
        with self.state.lock, open(self.state.args.request_log, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def answer(self, status, body=b"", content_type="application/json", headers=(), drip=None, header_fill=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        if header_fill is not None:
            line, count = header_fill
            self.flush_headers()
            chunk = (line + "\r\n").encode() * 1000
            try:
                for _ in range(count // 1000):
                    self.wfile.write(chunk)
            except OSError:
                self.close_connection = True  # the client gave up, as it should
                return
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            if drip is None:
                self.wfile.write(body)
                return
            self.wfile.flush()
            for i in range(len(body)):
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
                time.sleep(drip)
        except OSError:
            self.close_connection = True  # the client went away

    def overridden(self, name):
        with self.state.lock:
            o = self.state.overrides.get(name)
        if o is None:
            return False
        if o.get("hold"):
            self.state.released.wait(120)
            if "status" not in o:
                return False  # held, then answered as usual
        body = o.get("body", "")
        if "fill" in o:
            text, count = o["fill"]
            body = body.encode() + text.encode() * count + o.get("tail", "").encode()
        self.answer(o.get("status", 200), body, drip=o.get("drip"), header_fill=o.get("header_fill"))
        return True

    def authorised(self):
        auth = self.headers.get("Authorization", "")
        if auth.startswith("Bearer ") and auth[7:] in self.state.tokens:
            return True
        self.answer(401, {"error": "unauthorized"})
        return False

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def do_GET(self):
        self.record(b"")
        url = urllib.parse.urlsplit(self.path)
        api = self.state.args.api_path
        if url.path == "/login":
            query = dict(urllib.parse.parse_qsl(url.query))
            with self.state.lock:
                refusal = self.state.overrides.get("login")
            if refusal:
                # The provider's error redirect (the user pressed Cancel): no code.
                items = {**refusal, "state": query.get("state", "")}
            else:
                code = secrets.token_urlsafe(16)
                with self.state.lock:
                    self.state.codes[code] = query
                items = {"code": code, "state": query.get("state", "")}
            redirect = query.get("redirect_uri", "")
            target = redirect + ("&" if "?" in redirect else "?") + urllib.parse.urlencode(items)
            self.answer(302, "", "text/plain", [("Location", target)])
        elif url.path == api + "/me":
            if self.overridden("me") or not self.authorised():
                return
            with self.state.lock:
                profile = dict(self.state.profile)
            self.answer(200, {"profile": profile})
        else:
            self.answer(404, {"error": "not found"})

    def do_PUT(self):
        body = self.read_body()
        self.record(body)
        if urllib.parse.urlsplit(self.path).path != self.state.args.api_path + "/me":
            return self.answer(404, {"error": "not found"})
        if self.overridden("put_me") or not self.authorised():
            return
        with self.state.lock:
            self.state.profile["name"] = json.loads(body)["name"]
        self.answer(204)

    def do_POST(self):
        body = self.read_body()
        self.record(body)
        path = urllib.parse.urlsplit(self.path).path
        if path == "/_control":
            control = json.loads(body)
            if control.pop("release", False):
                self.state.released.set()
            with self.state.lock:
                self.state.overrides.update(control)
            return self.answer(200, {"ok": True})
        if path == "/oauth2/token":
            return self.token(body)
        if path == self.state.args.api_path + "/certificates":
            return self.certificate(body)
        self.answer(404, {"error": "not found"})

    def token(self, body):
        if self.overridden("token"):
            return
        form = dict(urllib.parse.parse_qsl(body.decode()))
        with self.state.lock:
            login = self.state.codes.pop(form.get("code", ""), None)
        if (login is None or form.get("grant_type") != "authorization_code"
                or form.get("client_id") != login.get("client_id")
                or form.get("redirect_uri") != login.get("redirect_uri")):
            return self.answer(400, {"error": "invalid_grant"})
        challenge = login.get("code_challenge")
        if challenge is not None:
            verifier = form.get("code_verifier", "")
            if b64url(hashlib.sha256(verifier.encode()).digest()) != challenge:
                return self.answer(400, {"error": "invalid_grant", "error_description": "PKCE"})
        with self.state.lock:
            token = self.state.id_token()
        self.answer(200, {"id_token": token, "access_token": secrets.token_urlsafe(24),
                          "refresh_token": secrets.token_urlsafe(24), "token_type": "Bearer"})

    def certificate(self, body):
        if self.overridden("certificates") or not self.authorised():
            return
        csr = json.loads(body)["csr"]
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "req.csr"), "w") as f:
                f.write(csr)
            done = subprocess.run(["openssl", "x509", "-req", "-in", os.path.join(d, "req.csr"),
                                   "-CA", self.state.args.ca_cert, "-CAkey", self.state.args.ca_key,
                                   "-set_serial", "0x" + secrets.token_hex(8), "-days", "2", "-sha256"],
                                  capture_output=True, text=True)
        if done.returncode != 0:
            return self.answer(400, {"error": "bad csr", "detail": done.stderr})
        self.answer(200, {"certificatePem": done.stdout})


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--cert", required=True, help="server certificate (PEM)")
    p.add_argument("--key", required=True, help="server key (PEM)")
    p.add_argument("--ca-cert", required=True, help="CA that signs device certificates")
    p.add_argument("--ca-key", required=True)
    p.add_argument("--request-log", required=True)
    p.add_argument("--api-path", default="/api")
    p.add_argument("--user", default="user-42")
    p.add_argument("--email", default="user42@example.org")
    p.add_argument("--name", default="User Forty-Two")
    p.add_argument("--port", type=int, default=0)
    args = p.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.state = State(args)
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())

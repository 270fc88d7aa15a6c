"""Browser sign-in through wek-interface-server against the local stand-in of the sign-in
services (HTTPS on loopback with the test CA); curl plays the browser, openssl checks the
request and the certificate, and the headset simulator accepts the signed certificate."""
import base64
import json
import os
import shutil
import socket
import subprocess
import threading
import time
import urllib.parse

import pytest

from wek_testing import launcher, standin_launcher

browser = standin_launcher.browser

AUTH = ("Library", "Application Support", "WEK", "Auth")
SECRET = "s3cret-client-value"
PAGE = ("<html><body><h1>Authentication Successful!</h1><p>Returning to application...</p>"
        "<script>setTimeout(function(){window.close()}, 2000);</script></body></html>")


def status_note(message, status):
    return (message.get("type") == "subscription" and message.get("feature") == "auth"
            and message["data"].get("details", {}).get("status") == status)


class SignIn:
    def __init__(self, server, standin, certs, home, url="ws://127.0.0.1:9/cmd", redirect="http://127.0.0.1:{port}/",
                 **env):
        self.standin = standin
        self.certs = certs
        self.home = home
        self.port = launcher.free_port()
        self.redirect = redirect.format(port=self.port)
        self.s = server(url, WEK_USE_DEV_CERTS="0", HOME=home, WEK_CA_CERT_PATH=certs["ca"],
                        SSL_CERT_FILE=certs["ca"], WEK_AUTH_DOMAIN=standin.base,
                        WEK_AUTH_API_ENDPOINT=standin.base + "/api/", WEK_AUTH_CLIENT_ID="client-abc",
                        WEK_AUTH_CLIENT_SECRET=SECRET, WEK_AUTH_REDIRECT_URI=self.redirect, **env)

    def subscribe(self):
        self.s.send("auth", "subscribe_to_operation", {"operation": "get_status"}, transaction_id="sub")
        # The reply comes first, then the status as it stands.
        reply = self.s.receive_until(lambda m: m.get("type") != "subscription", "the subscribe reply")
        assert reply["success"], reply
        return self.s.receive_until(lambda m: m.get("type") == "subscription", "the first status")

    def sign_in(self):
        reply = self.s.request("auth", "sign_in", transaction_id="si")
        assert reply["success"], reply
        assert reply["data"]["action"] == "open_url" and reply["data"]["status"] == "authenticating"
        return reply["data"]["loginUrl"]

    def user_dir(self, user="user-42"):
        return self.home.joinpath(*AUTH, user)

    def secrets_seen(self):
        """Everything secret of the exchange: code, verifier, client secret, the tokens."""
        token = self.standin.requests("/oauth2/token")
        found = [SECRET]
        for r in token:
            form = dict(urllib.parse.parse_qsl(r["body"]))
            found += [v for k, v in form.items() if k in ("code", "code_verifier") and v]
        for r in self.standin.requests("/api/certificates"):
            found.append(r["headers"]["Authorization"].split(" ", 1)[1])
        return found

    def assert_no_secret_logged(self):
        logs = [self.s.log()] + [p.read_text() for p in self.home.joinpath(*AUTH).rglob("auth-debug.log")]
        for secret in self.secrets_seen():
            for text in logs:
                assert secret not in text


@pytest.fixture
def sign_in(server, standin, certs, short_dir):
    def start(name="home", url="ws://127.0.0.1:9/cmd", **env):
        return SignIn(server, standin(), certs, short_dir / name, url, **env)
    return start


def test_browser_sign_in_end_to_end(sign_in, simulator, certs, tmp_path):
    sim = simulator("--cert", certs["server_cert"], "--key", certs["server_key"], "--ca", certs["ca"],
                    "--require-client-cert")
    f = sign_in(url=sim.command_url)
    assert f.subscribe()["data"]["details"]["status"] == "unauthenticated"
    login = f.sign_in()
    prefix = (f"{f.standin.base}/login?client_id=client-abc&response_type=code&scope=email+openid+profile"
              f"&redirect_uri={f.redirect}&state=")
    assert login.startswith(prefix), login
    query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(login).query))
    assert len(base64.urlsafe_b64decode(query["state"] + "==")) >= 16
    assert query["code_challenge_method"] == "S256"

    assert browser(login, certs["ca"]) == (200, PAGE)
    done = f.s.receive_until(lambda m: status_note(m, "authenticated") or status_note(m, "unauthenticated"),
                             "the end of the sign-in")
    assert done["data"]["details"]["status"] == "authenticated", done
    assert done["data"]["details"]["userId"] == "user-42"

    token = f.standin.requests("/oauth2/token")
    assert len(token) == 1
    assert token[0]["headers"]["Content-Type"] == "application/x-www-form-urlencoded"
    assert token[0]["headers"]["Authorization"] == "Basic " + base64.b64encode(f"client-abc:{SECRET}".encode()).decode()
    names = [item.split("=")[0] for item in token[0]["body"].split("&")]
    assert names == ["client_id", "code", "grant_type", "redirect_uri", "code_verifier"]
    assert "redirect_uri=http%3A%2F%2F127.0.0.1%3A" in token[0]["body"]

    (csr_request,) = f.standin.requests("/api/certificates")
    csr = tmp_path / "device.csr"
    csr.write_text(json.loads(csr_request["body"])["csr"])
    checked = subprocess.run(["openssl", "req", "-verify", "-noout", "-subject", "-in", str(csr)],
                             capture_output=True, text=True)
    assert checked.returncode == 0, checked.stderr
    assert checked.stdout.strip() == "subject=CN = WEK Device"
    cert = f.user_dir() / "certificate.crt"
    verified = subprocess.run(["openssl", "verify", "-CAfile", str(certs["ca"]), str(cert)], capture_output=True,
                              text=True)
    assert verified.returncode == 0, verified.stdout + verified.stderr
    profile = json.loads((f.user_dir() / "profile.json").read_text())
    assert profile == {"email": "user42@example.org", "name": "User Forty-Two", "userId": "user-42"}
    status = f.s.request("auth", "get_status")["data"]
    assert status["status"] == "authenticated" and status["name"] == "User Forty-Two"

    # The signed certificate opens the gate and the headset's mutual TLS.
    assert f.s.request("system", "connect")["success"]
    assert f.s.request("registers", "read", {"type": "synap", "id": 1})["success"]

    # A profile update goes to the service and is told to subscribers.
    f.s.send("auth", "update_profile", {"name": "Renamed"}, transaction_id="up")
    reply = f.s.receive_until(lambda m: m.get("transactionId") == "up" and m.get("type") != "subscription")
    assert reply["data"] == {"name": "Renamed", "email": "user42@example.org"}
    (put,) = [r for r in f.standin.requests("/api/me") if r["method"] == "PUT"]
    assert json.loads(put["body"]) == {"name": "Renamed"} and put["headers"]["Authorization"].startswith("Bearer ")
    f.assert_no_secret_logged()


def sign_in_and_pushes(f):
    """Sends "sign_in"; its reply and every status push that came before it."""
    f.s.send("auth", "sign_in", transaction_id="si")
    pushes = []
    reply = f.s.receive_until(lambda m: m.get("type") != "subscription" or pushes.append(m), "the sign_in reply")
    return reply, pushes


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def test_the_providers_error_redirect_ends_the_sign_in_with_one_push(sign_in, certs):
    f = sign_in()
    f.subscribe()
    long_words = "<b>" + "d" * 2000
    cases = [
        ({"error": "access_denied", "error_description": "User pressed Cancel"},
         "access_denied (User pressed Cancel)"),
        ({"error": "unauthorized_client"}, "unauthorized_client"),
        # Outside text: one line, bounded.
        ({"error": "bad\r\nX-Forged: 1", "error_description": long_words},
         "bad\\r\\nX-Forged: 1 (<b>" + "d" * 253 + "... (2003 bytes))"),
    ]
    for query, words in cases:
        f.standin.override(login=query)
        reply, pushes = sign_in_and_pushes(f)
        assert reply["success"] and reply["data"]["action"] == "open_url", reply
        assert pushes == []  # the flow before ended already: nothing to replace
        assert browser(reply["data"]["loginUrl"], certs["ca"]) == (
            200, f"Sign-in did not complete: {words}\nYou can close this window.")
        note = f.s.receive_until(lambda m: m.get("type") == "subscription", "the push that ends the sign-in")
        assert note["data"]["details"]["status"] == "unauthenticated", note
        assert note["data"]["details"]["error"] == "Sign-in refused by the provider: " + words
    assert f.standin.requests("/oauth2/token") == []
    # The ended flow is not replaced by the next sign-in, which completes.
    f.standin.override(login=None)
    reply, pushes = sign_in_and_pushes(f)
    assert reply["data"]["action"] == "open_url" and pushes == [], (reply, pushes)
    assert browser(reply["data"]["loginUrl"], certs["ca"]) == (200, PAGE)
    done = f.s.receive_until(lambda m: m.get("type") == "subscription", "the end of the sign-in")
    assert done["data"]["details"]["status"] == "authenticated", done


@pytest.mark.parametrize("redirect", ["http://127.0.0.1:{port}/callback", "http://localhost:{port}/a/b?client=x",
                                      "http://[::1]:{port}/cb"])
def test_a_redirect_uri_with_a_path_or_an_ipv6_host_is_served(sign_in, certs, redirect):
    if "[::1]" in redirect and not ipv6_loopback():
        pytest.skip("no IPv6 loopback here")
    f = sign_in(redirect=redirect)
    f.subscribe()
    login = f.sign_in()
    assert f"&redirect_uri={f.redirect}&state=" in login
    base = f.redirect.split("?")[0]
    assert browser(base.rsplit("/", 1)[0] + "/?code=x", certs["ca"])[0] == 404  # only the URI's path
    assert browser(login, certs["ca"]) == (200, PAGE)
    done = f.s.receive_until(lambda m: m.get("type") == "subscription", "the end of the sign-in")
    assert done["data"]["details"]["status"] == "authenticated", done
    (token,) = f.standin.requests("/oauth2/token")
    assert dict(urllib.parse.parse_qsl(token["body"]))["redirect_uri"] == f.redirect


@pytest.mark.parametrize("redirect, words", [
    ("http://example.org:{port}/", "must name this machine: localhost, 127.0.0.1 or [::1]"),
    ("https://127.0.0.1:{port}/", "must begin with http:// (the callback server speaks plain HTTP)"),
    ("http://127.0.0.1:{port}/cb#x", "must not carry a fragment (#)"),
])
def test_a_redirect_uri_that_cannot_be_served_is_refused_in_words(sign_in, redirect, words):
    f = sign_in(redirect=redirect)
    reply = f.s.request("auth", "sign_in")
    assert not reply["success"]
    assert reply["data"]["message"] == f"Failed to start login flow: redirect URI {f.redirect} {words}", reply


def test_only_the_first_callback_with_the_flows_state_is_exchanged(sign_in, certs):
    f = sign_in()
    login = f.sign_in()
    state = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(login).query))["state"]
    assert browser(f.redirect + "?code=forged&state=wrong", certs["ca"])[0] == 400
    assert browser(f.redirect + "?code=forged", certs["ca"])[0] == 400
    assert browser(f.redirect + "?state=" + state, certs["ca"]) == (200, "No code found.")
    assert browser(f.redirect + "favicon.ico", certs["ca"])[0] == 404
    assert browser(f.redirect + "?code=first&state=" + state, certs["ca"]) == (200, PAGE)
    assert browser(f.redirect + "?code=second&state=" + state, certs["ca"])[0] == 409
    f.subscribe()
    note = f.s.receive_until(lambda m: status_note(m, "unauthenticated"), "the failed exchange")
    # "first" is no code the stand-in issued: refused, and nothing else was tried.
    assert note["data"]["details"]["error"].startswith("Token exchange failed: status=400 body=")
    codes = [dict(urllib.parse.parse_qsl(r["body"]))["code"] for r in f.standin.requests("/oauth2/token")]
    assert codes == ["first"]


def test_token_errors_reach_subscribers_truncated(sign_in, certs):
    f = sign_in(WEK_AUTH_PKCE="0", WEK_AUTH_PUBLIC_CLIENT_ID="public-id")
    f.standin.override(token={"status": 500, "body": "x" * 1000})
    f.subscribe()
    login = f.sign_in()
    assert "code_challenge" not in login and "client_id=public-id&" in login
    assert browser(login, certs["ca"])[0] == 200
    note = f.s.receive_until(lambda m: status_note(m, "unauthenticated"), "the failed exchange")
    assert note["data"]["details"]["error"] == "Token exchange failed: status=500 body=" + "x" * 300
    assert note["data"]["details"]["required_action"] == "login"
    (token,) = f.standin.requests("/oauth2/token")
    assert "Authorization" not in token["headers"]  # a public client sends no secret
    assert "client_id=public-id&" in token["body"] and "code_verifier" not in token["body"]
    f.assert_no_secret_logged()
    # The failed flow ended: a new sign-in starts cleanly.
    assert f.sign_in() != login


def test_sign_in_fails_when_the_callback_port_is_taken(sign_in):
    f = sign_in()
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", f.port))
        taken.listen()
        reply = f.s.request("auth", "sign_in")
    assert not reply["success"]
    assert reply["data"]["action"] == "error" and reply["data"]["status"] == "error"
    assert f"Failed to start login flow: cannot listen on 127.0.0.1:{f.port}" in reply["message"]
    assert f.sign_in().startswith(f.standin.base)  # the port is free again


def test_a_certificate_that_cannot_be_saved_is_no_sign_in(sign_in, certs):
    f = sign_in()
    (f.user_dir() / "certificate.crt").mkdir(parents=True)  # nothing can be renamed over it
    f.subscribe()
    assert browser(f.sign_in(), certs["ca"])[0] == 200
    note = f.s.receive_until(lambda m: status_note(m, "unauthenticated"), "the failed save")
    assert note["data"]["details"]["error"] == f"Failed to save certificate: {f.user_dir() / 'certificate.crt'}"
    status = f.s.request("auth", "get_status")
    assert status["data"]["status"] != "authenticated", status


def test_a_second_sign_in_replaces_the_first_flow(sign_in, certs):
    f = sign_in()
    first = f.sign_in()
    second = f.sign_in()
    state = lambda url: dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(url).query))["state"]  # noqa: E731
    assert state(first) != state(second)
    assert browser(f.redirect + "?code=old&state=" + state(first), certs["ca"])[0] == 400
    assert f.standin.requests("/oauth2/token") == []
    out = f.s.request("auth", "sign_out")
    assert out["success"]
    with pytest.raises(AssertionError):
        browser(f.redirect + "?code=late&state=" + state(second), certs["ca"])  # the server is gone


class SlowClients:
    """count connections to the callback port that send a byte every 2 s and never complete a
    request; each is made again whenever the server closes it."""

    def __init__(self, port, count):
        self.port = port
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.made = 0  # connections opened so far
        self.threads = [threading.Thread(target=self._run, daemon=True) for _ in range(count)]
        for t in self.threads:
            t.start()

    def _run(self):
        while not self.stopping.is_set():
            try:
                s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
            except OSError:
                self.stopping.wait(0.2)  # no server right now
                continue
            with self.lock:
                self.made += 1
            with s:
                s.settimeout(2)
                while not self.stopping.is_set():
                    try:
                        s.sendall(b"G")
                        if s.recv(1) == b"":
                            break  # closed by the server
                    except socket.timeout:
                        continue
                    except OSError:
                        break
            self.stopping.wait(1)

    def connections(self):
        with self.lock:
            return self.made

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(timeout=10)


@pytest.mark.parametrize("count", [1, 20])  # 20: more than the server keeps open
def test_slow_connections_to_the_callback_port_hold_up_nothing(sign_in, certs, wait_for, count):
    f = sign_in()
    f.subscribe()
    login = f.sign_in()
    slow = SlowClients(f.port, count)
    try:
        wait_for(lambda: slow.connections() >= len(slow.threads), timeout=20, what="the slow connections")
        # The browser is answered and its code exchanged while the slow connections go on.
        assert browser(login, certs["ca"]) == (200, PAGE)
        done = f.s.receive_until(lambda m: status_note(m, "authenticated") or status_note(m, "unauthenticated"),
                                 "the end of the sign-in")
        assert done["data"]["details"]["status"] == "authenticated", done
        assert f.s.request("auth", "sign_out")["data"]["message"] == "Logged out successfully."
        # A new sign_in restarting a flow whose server holds slow connections, and a sign_out, are answered.
        for ending in ("sign_in", "sign_out"):
            f.sign_in()
            made = slow.connections()
            wait_for(lambda: slow.connections() > made, timeout=20, what="slow connections to the new server")
            reply = f.s.request("auth", ending)
            assert reply["success"], reply
        # SIGTERM ends the server with slow connections open.
        f.sign_in()
        made = slow.connections()
        wait_for(lambda: slow.connections() > made, timeout=20, what="slow connections before SIGTERM")
        f.s.proc.terminate()
        assert f.s.proc.wait(timeout=20) == 0, f.s.log()
    finally:
        slow.stop()


def test_a_sign_out_during_the_certificate_request_keeps_nothing(sign_in, certs, wait_for):
    f = sign_in()
    f.subscribe()
    f.standin.override(certificates={"hold": True})
    assert browser(f.sign_in(), certs["ca"])[0] == 200
    wait_for(lambda: f.standin.requests("/api/certificates"), timeout=30, what="the certificate request")
    out = f.s.request("auth", "sign_out")
    assert out["data"]["message"] == "Logged out successfully.", out
    f.standin.release()  # the signed certificate comes back now
    log = f.user_dir() / "auth-debug.log"
    wait_for(lambda: log.read_text().count("=== requestCertificate END ===") == 1, timeout=30,
             what="the end of the dropped exchange")
    assert sorted(p.name for p in f.user_dir().iterdir()) == ["auth-debug.log"]
    assert not list(f.home.joinpath(*AUTH, "Secure").iterdir())
    assert "Sign-in flow ended before its exchange did; its result is dropped" in f.s.log()
    # Nothing of the dropped flow was announced before its exchange ended.
    notes = []
    f.s.send("auth", "get_status", transaction_id="after")
    status = f.s.receive_until(lambda m: notes.append(m) or m.get("transactionId") == "after", "the status")
    assert status["data"]["status"] == "unauthenticated"
    assert notes == [status], notes
    assert browser(f.sign_in(), certs["ca"])[0] == 200
    note = f.s.receive_until(lambda m: m.get("type") == "subscription", "the new sign-in's end")
    assert note["data"]["details"]["status"] == "authenticated", note
    assert (f.user_dir() / "certificate.crt").exists()


def test_a_certificate_for_another_key_is_not_saved(sign_in, certs, tmp_path):
    other = tmp_path / "other.crt"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(tmp_path / "k.pem"),
                    "-subj", "/CN=WEK Device", "-days", "2", "-out", str(other)], check=True, capture_output=True)
    f = sign_in()
    f.standin.override(certificates={"status": 200, "body": json.dumps({"certificatePem": other.read_text()})})
    f.subscribe()
    assert browser(f.sign_in(), certs["ca"])[0] == 200
    note = f.s.receive_until(lambda m: status_note(m, "unauthenticated"), "the refused certificate")
    assert note["data"]["details"]["error"] == "Certificate does not match the device key"
    assert not (f.user_dir() / "certificate.crt").exists()
    assert not f.standin.requests("/api/me")  # the flow ended there
    assert f.s.request("auth", "get_status")["data"]["status"] == "unauthenticated"


@pytest.mark.parametrize("refused", ["Secure as a link", "Auth owned by another user"])
def test_a_refused_folder_fails_the_sign_in_and_no_key_is_written_elsewhere(sign_in, certs, short_dir, refused):
    home = short_dir / "home"
    auth = home.joinpath(*AUTH)
    elsewhere = short_dir / "elsewhere"
    elsewhere.mkdir(mode=0o777)
    if refused == "Secure as a link":
        auth.mkdir(parents=True)
        (auth / "Secure").symlink_to(elsewhere)
        watched = elsewhere
    else:
        auth.mkdir(parents=True)
        try:
            os.chown(auth, 65534, 65534)
        except PermissionError:
            pytest.skip("only a privileged test can hand a folder to another user")
        watched = auth
    work = short_dir / "work"
    work.mkdir()
    f = sign_in(cwd=work)
    f.subscribe()
    if refused == "Secure as a link":
        assert browser(f.sign_in(), certs["ca"])[0] == 200
        note = f.s.receive_until(lambda m: status_note(m, "unauthenticated"), "the failed sign-in")
        assert note["data"]["details"]["error"] == "Failed to generate private key"
        assert "SecureStorage::save failed: sign-in folder refused: " in f.s.log()
    else:
        # The store itself is refused: no sign-in starts.
        reply = f.s.request("auth", "sign_in")
        assert not reply["success"] and "sign-in folder refused: " in reply["data"]["message"], reply
    assert not f.standin.requests("/api/certificates")
    assert not list(watched.iterdir())
    assert not [p for p in work.rglob("*") if p.suffix in (".bin", ".pem", ".crt")], list(work.rglob("*"))


def end_of_flow(m):
    return status_note(m, "authenticated") or status_note(m, "unauthenticated")


def written_texts(f, *folders):
    """The server's outputs and every file below HOME and the folders given, as text."""
    texts = [f.s.log(), f.s.shared_log()]
    for folder in (f.home, *folders):
        texts += [p.read_bytes().decode(errors="replace") for p in folder.rglob("*") if p.is_file()]
    return texts


CUT_TOKEN_REPLY = ('{"id_token":"eyJhbGciOiJub25lIn0.eyJzdWIiOiJjdXQtdXNlciJ9.c2ln",'
                   '"access_token":"ACCESS-SECRET-123","refresh_token":"REFRESH-SECRET-456')


def test_a_cut_token_reply_leaves_its_content_in_no_log_push_or_file(sign_in, certs):
    f = sign_in()
    f.standin.override(token={"status": 200, "body": CUT_TOKEN_REPLY})
    f.subscribe()
    assert browser(f.sign_in(), certs["ca"])[0] == 200
    note = f.s.receive_until(end_of_flow, "the failed exchange")
    error = note["data"]["details"]["error"]
    # What failed, the size and where: nothing of the reply itself.
    assert error == f"Token exchange parse error: reply of {len(CUT_TOKEN_REPLY)} bytes is not valid JSON " \
                    f"(parse error at byte {len(CUT_TOKEN_REPLY) + 1})", error
    for text in written_texts(f) + [json.dumps(note)]:
        for secret in ("ACCESS-SECRET", "REFRESH-SECRET", "eyJzdWIiOiJjdXQtdXNlciJ9", "c2ln"):
            assert secret not in text


BIG = 50 * 1024 * 1024


@pytest.mark.parametrize("step, answer, outcome, text", [
    ("token", {"status": 200, "body": '{"id_token":"', "fill": ["A", BIG]}, "unauthenticated",
     "Token exchange failed: reply larger than 1048576 bytes"),
    ("certificates", {"status": 500, "fill": ["B", BIG]}, "unauthenticated",
     "POST /certificates failed: reply larger than 1048576 bytes"),
    ("me", {"status": 500, "fill": ["C", BIG]}, "authenticated", "Profile fetch failed: reply larger than 1048576 bytes"),
])
def test_a_reply_over_the_size_limit_fails_its_step(sign_in, certs, step, answer, outcome, text):
    f = sign_in()
    f.standin.override(**{step: answer})
    f.subscribe()
    assert browser(f.sign_in(), certs["ca"])[0] == 200
    note = f.s.receive_until(end_of_flow, "the end of the sign-in")
    assert note["data"]["details"]["status"] == outcome, note
    if outcome == "unauthenticated":
        assert note["data"]["details"]["error"] == text
    else:
        assert text in f.s.log()
    for written in written_texts(f):
        assert len(written) < 1024 * 1024


def test_a_dripping_token_reply_is_abandoned_at_the_deadline(sign_in, certs):
    f = sign_in()
    f.standin.override(token={"status": 200, "body": json.dumps({"id_token": "x" * 100}), "drip": 2})
    f.subscribe()
    assert browser(f.sign_in(), certs["ca"])[0] == 200
    started = time.monotonic()
    note = f.s.receive_until(end_of_flow, "the abandoned exchange")
    assert note["data"]["details"]["error"] == "Token exchange failed: no complete reply within 30 s", note
    assert time.monotonic() - started > 25


@pytest.mark.parametrize("step, path", [("token", "/oauth2/token"), ("certificates", "/api/certificates"),
                                        ("me", "/api/me")])
def test_sigterm_ends_the_server_while_a_service_reply_drips(sign_in, certs, wait_for, step, path):
    f = sign_in()
    f.standin.override(**{step: {"status": 200, "body": "{" + " " * 200 + "}", "drip": 2}})
    assert browser(f.sign_in(), certs["ca"])[0] == 200
    wait_for(lambda: f.standin.requests(path), timeout=30, what=f"the request to {path}")
    f.s.proc.terminate()
    assert f.s.proc.wait(timeout=5) == 0, f.s.log()


def test_sigterm_during_a_dripping_profile_update_ends_the_server_at_once(sign_in, certs, wait_for):
    # The update runs on a request task, which the server waits for: the stop abandons the
    # service request first, so the task ends without waiting for the request's deadline.
    f = sign_in()
    f.subscribe()
    assert browser(f.sign_in(), certs["ca"])[0] == 200
    assert f.s.receive_until(end_of_flow, "the sign-in")["data"]["details"]["status"] == "authenticated"
    f.standin.override(put_me={"status": 200, "body": "{" + " " * 200 + "}", "drip": 2})
    f.s.send("auth", "update_profile", {"name": "Slow"}, transaction_id="up")
    wait_for(lambda: [r for r in f.standin.requests("/api/me") if r["method"] == "PUT"], timeout=30,
             what="the profile update")
    f.s.proc.terminate()
    assert f.s.proc.wait(timeout=5) == 0, f.s.log()


@pytest.mark.parametrize("cert, error", [("expired", "The certificate from the service has expired"),
                                         ("future", "The certificate from the service is not valid yet")])
def test_a_certificate_from_the_service_outside_its_validity_is_not_saved(sign_in, certs, device_certs, cert, error):
    f = sign_in()
    # The device key the certificates were made for, stored for the stand-in's user.
    secure = f.home.joinpath(*AUTH, "Secure")
    secure.mkdir(mode=0o700)
    key = secure / "com.wek.studio.auth.private_key.user-42.bin"
    shutil.copy(device_certs / "key.pem", key)
    key.chmod(0o600)
    f.standin.override(certificates={"status": 200,
                                     "body": json.dumps({"certificatePem": (device_certs / f"{cert}.crt").read_text()})})
    f.subscribe()
    assert browser(f.sign_in(), certs["ca"])[0] == 200
    note = f.s.receive_until(end_of_flow, "the end of the sign-in")
    assert note["data"]["details"]["status"] == "unauthenticated", note
    assert note["data"]["details"]["error"] == error
    assert not (f.user_dir() / "certificate.crt").exists()
    assert not f.standin.requests("/api/me")


@pytest.mark.parametrize("refused", ["a link", "another user's"])
def test_a_refused_user_folder_fails_the_sign_in_and_saves_nothing(sign_in, certs, short_dir, refused):
    f = sign_in()
    elsewhere = short_dir / "elsewhere"
    elsewhere.mkdir()
    if refused == "a link":
        f.user_dir().symlink_to(elsewhere)
        why = "is a symbolic link"
    else:
        f.user_dir().mkdir()
        try:
            os.chown(f.user_dir(), 65534, 65534)
        except PermissionError:
            pytest.skip("only a privileged test can hand a folder to another user")
        why = "is owned by another user"
    f.subscribe()
    assert browser(f.sign_in(), certs["ca"])[0] == 200
    note = f.s.receive_until(end_of_flow, "the end of the sign-in")
    assert note["data"]["details"]["status"] == "unauthenticated", note
    assert note["data"]["details"]["error"] == ("Failed to create user-specific auth directory: sign-in folder "
                                                f"refused: {f.home.resolve().joinpath(*AUTH, 'user-42')} {why}")
    auth = f.home.joinpath(*AUTH)
    assert not [p.name for p in auth.iterdir() if p.name not in ("user-42", "Secure", "auth-debug.log")]
    assert not list(elsewhere.iterdir())
    assert not list(f.user_dir().iterdir())  # the link's target, or the other user's folder
    assert not list(auth.joinpath("Secure").glob("*"))
    assert f.s.request("auth", "get_status")["data"]["status"] == "unauthenticated"


def folder_state(folder):
    return {p.name: (p.read_bytes(), p.stat().st_mtime_ns) for p in folder.iterdir()}


@pytest.mark.parametrize("link", ["Library", "Library/Application Support/WEK/Auth"])
def test_a_refused_store_leaves_every_file_in_the_working_directory_alone(sign_in, device_certs, short_dir, link):
    home = short_dir / "home"
    linked = home / link
    linked.parent.mkdir(parents=True)
    elsewhere = short_dir / "elsewhere"
    elsewhere.mkdir()
    linked.symlink_to(elsewhere)
    work = short_dir / "work"
    work.mkdir()
    shutil.copy(device_certs / "valid.crt", work / "certificate.crt")
    shutil.copy(device_certs / "key.pem", work / "certificate-key.pem")
    (work / "profile.json").write_text('{"email": "someone@example.org", "name": "Someone"}')
    before = folder_state(work)

    f = sign_in(cwd=work)
    refusal = f"sign-in folder refused: {home.resolve() / link} is a symbolic link"
    assert f.subscribe()["data"]["details"]["status"] == "unauthenticated"
    status = f.s.request("auth", "get_status")
    assert status["data"] == {"status": "unauthenticated", "message": "Device requires authentication. Please login.",
                              "required_action": "login", "error": refusal}, status
    reply = f.s.request("auth", "sign_in")
    assert not reply["success"] and reply["data"]["message"] == "Failed to start login flow: " + refusal, reply
    assert f.s.request("auth", "sign_out")["success"]
    assert f.s.request("system", "connect")  # the secure connection reads nothing there either
    assert folder_state(work) == before
    assert not list(elsewhere.iterdir())


@pytest.mark.parametrize("when", ["at start-up", "at run time"])
def test_a_fifo_in_place_of_the_key_is_refused_without_a_hang(server, certs, device_certs, short_dir,
                                                             store_credentials, when):
    home = short_dir / "fifo"
    store_credentials(home, device_certs / "valid.crt", device_certs / "key.pem", user="user-1")
    key = home.joinpath(*AUTH, "Secure", "com.wek.studio.auth.private_key.user-1.bin")
    if when == "at start-up":
        key.unlink()
        os.mkfifo(key, 0o600)
    s = server("ws://127.0.0.1:9/cmd", WEK_USE_DEV_CERTS="0", HOME=home, WEK_CA_CERT_PATH=certs["ca"])
    if when == "at run time":
        assert s.request("auth", "get_status")["data"]["status"] == "authenticated"
        key.unlink()
        os.mkfifo(key, 0o600)
    expected = "unauthenticated" if when == "at start-up" else "invalid"
    assert s.request("auth", "get_status")["data"]["status"] == expected
    assert "is not a regular file" in s.log()
    s.proc.terminate()
    assert s.proc.wait(timeout=5) == 0, s.log()


def test_a_replaced_flows_token_is_not_used(sign_in, certs, wait_for):
    f = sign_in()
    f.standin.override(certificates={"hold": True})
    assert browser(f.sign_in(), certs["ca"])[0] == 200
    wait_for(lambda: f.standin.requests("/api/certificates"), timeout=30, what="the certificate request")
    f.sign_in()  # a new flow replaces the one whose exchange got a token
    assert "userId" not in f.s.request("auth", "get_status")["data"]
    reply = f.s.request("auth", "update_profile", {"name": "New Name"})
    assert reply["success"] and reply["data"]["name"] == "New Name", reply
    assert not [r for r in f.standin.requests("/api/me") if r["method"] == "PUT"]
    f.standin.release()


def test_sign_in_in_development_mode_and_without_a_service(server, short_dir):
    none = short_dir / "no-settings.json"
    dev = server("ws://127.0.0.1:9/cmd", WEK_AUTH_CONFIG_FILE=none)
    reply = dev.request("auth", "sign_in")
    assert reply["success"], reply
    assert reply["data"] == {"message": "Already authenticated", "status": "authenticated", "action": "none"}
    production = server("ws://127.0.0.1:9/cmd", WEK_USE_DEV_CERTS="0", WEK_AUTH_CONFIG_FILE=none)
    reply = production.request("auth", "sign_in")
    assert not reply["success"], reply
    assert reply["data"]["action"] == "error"
    for name in ("WEK_AUTH_DOMAIN", "WEK_AUTH_CLIENT_ID", "WEK_AUTH_API_ENDPOINT"):
        assert name in reply["message"], reply

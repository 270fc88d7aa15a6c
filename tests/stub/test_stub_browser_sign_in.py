"""Browser sign-in through wek-interface-server against the local stand-in of the sign-in
services (HTTPS on loopback with the test CA); curl plays the browser, openssl checks the
request and the certificate, and the headset simulator accepts the signed certificate."""
import base64
import json
import pathlib
import socket
import subprocess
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
    def __init__(self, server, standin, certs, home, url="ws://127.0.0.1:9/cmd", **env):
        self.standin = standin
        self.certs = certs
        self.home = home
        self.port = launcher.free_port()
        self.redirect = f"http://127.0.0.1:{self.port}/"
        self.s = server(url, WEK_USE_DEV_CERTS="0", HOME=home, WEK_CA_CERT_PATH=certs["ca"],
                        SSL_CERT_FILE=certs["ca"], WEK_AUTH_DOMAIN=standin.base,
                        WEK_AUTH_API_ENDPOINT=standin.base + "/api/", WEK_AUTH_CLIENT_ID="client-abc",
                        WEK_AUTH_CLIENT_SECRET=SECRET, WEK_AUTH_REDIRECT_URI=self.redirect, **env)

    def subscribe(self):
        self.s.send("auth", "subscribe_to_operation", {"operation": "get_status"}, transaction_id="sub")
        first = self.s.receive_until(lambda m: m.get("type") == "subscription", "the first status")
        reply = self.s.receive_until(lambda m: m.get("type") != "subscription", "the subscribe reply")
        assert reply["success"], reply
        return first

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

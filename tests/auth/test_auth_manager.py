"""The standalone sign-in manager against the local stand-in of the sign-in services, with
curl as the browser: sign in, status, sign out."""
import base64
import json
import shutil
import subprocess
import time
import urllib.parse

import pytest

from wek_testing import launcher, standin_launcher

browser = standin_launcher.browser

SECRET = "manager-secret"
PAGE = ("<html><body><h1>Authentication Successful!</h1><p>You can close this window. Returning to application..."
        "</p><script>setTimeout(function(){window.close()}, 2000);</script></body></html>")
AUTH = ("Library", "Application Support", "WEK", "Auth")


def start(manager, standin, certs, **where):
    s = standin()
    port = launcher.free_port()
    d = manager(**where, WEK_AUTH_DOMAIN=s.base, WEK_AUTH_API_ENDPOINT=s.base + "/api", WEK_AUTH_CLIENT_ID="mgr-client",
                WEK_AUTH_CLIENT_SECRET=SECRET, WEK_AUTH_REDIRECT_URI=f"http://127.0.0.1:{port}/",
                SSL_CERT_FILE=certs["ca"])
    return s, d, port


def test_sign_in_status_and_sign_out(manager, standin, certs):
    s, d, port = start(manager, standin, certs)
    assert d.command("status", "status ") == "0"
    url = d.command("login", "url ")
    assert url.startswith(f"{s.base}/login?client_id=mgr-client&response_type=code&scope=email+openid+phone&"
                          f"redirect_uri=http://127.0.0.1:{port}/&state="), url
    assert browser(url, certs["ca"]) == (200, PAGE)
    assert d.line("callback ") == "1"  # the recomputed status after the certificate was saved
    assert d.command("status", "status ") == "1"

    (token,) = s.requests("/oauth2/token")
    assert token["headers"]["Authorization"] == "Basic " + base64.b64encode(f"mgr-client:{SECRET}".encode()).decode()
    form = dict(urllib.parse.parse_qsl(token["body"]))
    assert form["client_id"] == "mgr-client" and form["code_verifier"]
    cert = d.home.joinpath(*AUTH, "certificate.crt")
    assert subprocess.run(["openssl", "verify", "-CAfile", str(certs["ca"]), str(cert)],
                          capture_output=True).returncode == 0
    key = d.home.joinpath(*AUTH, "Secure", "com.wek.studio.auth.private_key.bin")
    assert key.exists() and oct(key.stat().st_mode & 0o777) == "0o600"
    assert not s.requests("/api/me")  # the manager fetches no profile

    assert d.command("logout", "logged-out") == ""
    assert "callback 0\n" in d.output  # told before logout returns
    assert not cert.exists() and not key.exists()
    assert d.command("status", "status ") == "0"
    log = d.close()
    assert "Removed certificate file: " in log
    for secret in [SECRET, form["code"], form["code_verifier"],
                   s.requests("/api/certificates")[0]["headers"]["Authorization"].split(" ", 1)[1]]:
        assert secret not in log


def test_a_failed_exchange_is_only_logged_and_a_new_flow_restarts(manager, standin, certs):
    s, d, port = start(manager, standin, certs)
    s.override(token={"status": 401, "body": "denied"})
    first = d.command("login", "url ")
    assert browser(first, certs["ca"])[0] == 200
    d.wait_output("Exhange Token Failed. Status: 401")
    second = d.command("login", "url ")
    assert second != first
    assert "Auth flow already in progress." in "".join(d.output)
    assert d.command("status", "status ") == "0"


def test_a_certificate_for_another_key_is_not_saved(manager, standin, certs, tmp_path):
    other = tmp_path / "other.crt"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(tmp_path / "k.pem"),
                    "-subj", "/CN=WEK Device", "-days", "2", "-out", str(other)], check=True, capture_output=True)
    s, d, port = start(manager, standin, certs)
    s.override(certificates={"status": 200, "body": json.dumps({"certificatePem": other.read_text()})})
    assert browser(d.command("login", "url "), certs["ca"])[0] == 200
    d.wait_output("Certificate does not match the device key")
    assert not d.home.joinpath(*AUTH, "certificate.crt").exists()
    assert d.command("status", "status ") == "0"


def test_a_refused_store_touches_no_file_in_the_working_directory(manager, standin, certs, short_dir):
    home = short_dir / "linked-home"
    home.mkdir()
    elsewhere = short_dir / "elsewhere"
    elsewhere.mkdir()
    (home / "Library").symlink_to(elsewhere)
    work = short_dir / "work"
    work.mkdir()
    shutil.copy(certs["server_cert"], work / "certificate.crt")
    before = (work / "certificate.crt").read_bytes()
    s, d, port = start(manager, standin, certs, cwd=work, home=home)
    assert d.command("status", "status ") == "0"
    assert d.command("login", "error ") == f"sign-in folder refused: {home.resolve() / 'Library'} is a symbolic link"
    d.command("logout", "logged-out")
    log = d.close()
    assert "Removed certificate file" not in log
    assert (work / "certificate.crt").read_bytes() == before and sorted(p.name for p in work.iterdir()) == [
        "certificate.crt"]
    assert not list(elsewhere.iterdir())


CUT_TOKEN_REPLY = '{"id_token":"x.e30.y","access_token":"ACCESS-SECRET-123","refresh_token":"REFRESH-SECRET-456'


@pytest.mark.parametrize("answer, logged", [
    ({"status": 200, "body": CUT_TOKEN_REPLY},
     f"JSON Parse Error on Token Exchange: reply of {len(CUT_TOKEN_REPLY)} bytes is not valid JSON "
     f"(parse error at byte {len(CUT_TOKEN_REPLY) + 1})"),
    ({"status": 200, "body": '{"id_token":"', "fill": ["A", 50 * 1024 * 1024]},
     "Exhange Token Failed. Status: reply larger than 1048576 bytes"),
    ({"status": 500, "fill": ["B", 5000]}, "Body: " + "B" * 512 + "\n"),
])
def test_token_replies_are_logged_bounded_and_without_their_content(manager, standin, certs, answer, logged):
    s, d, port = start(manager, standin, certs)
    s.override(token=answer)
    assert browser(d.command("login", "url "), certs["ca"])[0] == 200
    d.wait_output(logged)
    log = d.close()
    assert "SECRET" not in log and "e30" not in log
    assert len(log) < 64 * 1024


def test_a_new_flow_and_the_end_give_up_a_dripping_request_at_once(manager, standin, certs, wait_for):
    s, d, port = start(manager, standin, certs)
    s.override(token={"status": 200, "body": "{" + " " * 200 + "}", "drip": 2})
    assert browser(d.command("login", "url "), certs["ca"])[0] == 200
    wait_for(lambda: s.requests("/oauth2/token"), timeout=30, what="the token request")
    # A request not given up would drip on for minutes; the bounds below stay under the
    # request's own 10 s read time-out.
    assert d.command("login", "url ", timeout=10).startswith(s.base)
    d.wait_output("Exhange Token Failed. Status: stopped", timeout=10)
    assert browser(d.command("login", "url "), certs["ca"])[0] == 200
    wait_for(lambda: len(s.requests("/oauth2/token")) == 2, timeout=30, what="the second token request")
    started = time.monotonic()
    d.close()
    assert time.monotonic() - started < 10


def test_logout_ends_a_running_sign_in(manager, standin, certs):
    s, d, port = start(manager, standin, certs)
    url = d.command("login", "url ")
    assert d.command("logout", "logged-out") == ""
    # The tab completing afterwards finds no callback server: nothing signs the user in again.
    done = subprocess.run(["curl", "-sS", "-L", "--max-time", "20", "--cacert", str(certs["ca"]), url],
                          capture_output=True, text=True)
    assert done.returncode == 7, (done.returncode, done.stdout, done.stderr)  # could not connect
    assert s.requests("/oauth2/token") == []
    assert d.command("status", "status ") == "0"
    assert not d.home.joinpath(*AUTH, "certificate.crt").exists()
    # A new sign-in starts as after any ended flow, without the restart warning.
    assert d.command("login", "url ") != url
    assert "Auth flow already in progress." not in "".join(d.output)

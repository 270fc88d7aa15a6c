"""Sign-in against a hostile stand-in of the sign-in services: what its replies can do to the
server's waits, pushes and logs; and what a sign-out leaves behind."""
import json
import pathlib
import urllib.parse

import pytest
import zmq

from test_stub_browser_sign_in import AUTH, PAGE, browser, end_of_flow, sign_in, written_texts  # noqa: F401 (fixture)

# The largest line a reply may bring into a push or a log.
MAX_LINE = 8 * 1024


def signed_in(sign_in, certs):
    f = sign_in()
    f.subscribe()
    assert browser(f.sign_in(), certs["ca"])[0] == 200
    assert f.s.receive_until(end_of_flow, "the sign-in")["data"]["details"]["status"] == "authenticated"
    return f


def puts(f):
    return [r for r in f.standin.requests("/api/me") if r["method"] == "PUT"]


def replies(client, transaction_ids):
    """The replies to these transactions, in whatever order they come."""
    got = {}
    while len(got) < len(transaction_ids):
        m = client.receive_until(lambda m: m.get("transactionId") in transaction_ids and m.get("type") != "subscription",
                                 "the updates' replies")
        got[m["transactionId"]] = m
    return got


@pytest.mark.parametrize("operation, answer", [("sign_out", "Logged out successfully."),
                                               ("sign_in", "Already authenticated")])
def test_sign_out_and_sign_in_give_up_a_dripping_profile_update(sign_in, certs, wait_for, operation, answer):
    f = signed_in(sign_in, certs)
    f.standin.override(put_me={"status": 200, "body": "{" + " " * 200 + "}", "drip": 2})
    for i in range(3):  # one in flight, two waiting behind it
        f.s.send("auth", "update_profile", {"name": f"Slow {i}"}, transaction_id=f"up{i}")
    wait_for(lambda: puts(f), timeout=30, what="the profile update")
    other = f.s.client()
    other.sock.rcvtimeo = 10000  # far below the 30 s the update would take
    reply = other.request("auth", operation)
    assert reply["success"] and reply["data"]["message"] == answer, reply
    f.standin.override(put_me={"status": 204})  # an update that reached the feature only after it
    got = replies(f.s, {"up0", "up1", "up2"})
    assert not got["up0"]["success"] and "Profile update given up" in got["up0"]["error"], got
    for i in (1, 2):  # given up while waiting, or begun after the reset
        update = got[f"up{i}"]
        assert update["success"] or "Profile update given up" in update["error"], update


def test_an_empty_code_is_no_code(sign_in, certs):
    f = sign_in()
    f.subscribe()
    login = f.sign_in()
    state = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(login).query))["state"]
    assert browser(f.redirect + "?code=&state=" + state, certs["ca"]) == (200, "No code found.")
    assert not f.standin.requests("/oauth2/token")
    # The flow is not used up: the real callback still signs in.
    assert browser(login, certs["ca"]) == (200, PAGE)
    assert f.s.receive_until(end_of_flow, "the sign-in")["data"]["details"]["status"] == "authenticated"


HUGE_NUMBER = {"status": 200, "body": '{"certificatePem": ', "fill": ["9", 1000000], "tail": "}"}
HUGE_FAILURE = "reply of 1000020 bytes is not the JSON expected (a number out of range)"


@pytest.mark.parametrize("step, outcome, text", [
    ("token", "unauthenticated", "Token exchange parse error: " + HUGE_FAILURE),
    ("certificates", "unauthenticated", "Parse error: " + HUGE_FAILURE),
    ("me", "authenticated", "Failed to parse /me response: " + HUGE_FAILURE),
])
def test_a_reply_holding_a_huge_number_is_not_quoted(sign_in, certs, wait_for, step, outcome, text):
    f = sign_in()
    f.standin.override(**{step: HUGE_NUMBER})
    f.subscribe()
    assert browser(f.sign_in(), certs["ca"])[0] == 200
    note = f.s.receive_until(end_of_flow, "the end of the sign-in")
    assert note["data"]["details"]["status"] == outcome, note
    if outcome == "unauthenticated":
        assert note["data"]["details"]["error"] == text
    else:
        wait_for(lambda: text in f.s.log(), timeout=10, what="the profile's failure")
    assert len(json.dumps(note)) < MAX_LINE
    for written in written_texts(f):
        assert "9" * 1000 not in written
        assert max(map(len, written.splitlines()), default=0) < MAX_LINE


def test_endless_reply_headers_are_cut_off(sign_in, certs):
    f = sign_in()
    f.standin.override(certificates={"status": 200, "body": "{}", "header_fill": ["X-Fill: a", 50_000_000]})
    f.subscribe()
    assert browser(f.sign_in(), certs["ca"])[0] == 200
    note = f.s.receive_until(end_of_flow, "the failed certificate request")
    assert note["data"]["details"]["error"] == "POST /certificates failed: reply headers larger than 262144 bytes"
    # What the headers took stays far below what 30 s of them would (hundreds of MB).
    status = pathlib.Path(f"/proc/{f.s.proc.pid}/status").read_text()
    peak_kb = int(next(line for line in status.splitlines() if line.startswith("VmHWM:")).split()[1])
    assert peak_kb < 150 * 1024, status


def test_a_certificate_pem_that_is_no_certificate_is_said_to_be_none(sign_in, certs):
    f = sign_in()
    f.standin.override(certificates={"status": 200, "body": json.dumps({"certificatePem": "junk2"})})
    f.subscribe()
    assert browser(f.sign_in(), certs["ca"])[0] == 200
    note = f.s.receive_until(end_of_flow, "the refused certificate")
    assert note["data"]["details"]["error"] == "The certificatePem from the service is not a certificate"


FORGED = "Eve\n[2026-01-01 00:00:00] FORGED\x00line"


def test_a_name_with_control_characters_forges_no_log_line(sign_in, certs):
    f = sign_in()
    f.standin.override(me={"status": 200, "body": json.dumps({"profile": {"email": "e@x", "name": FORGED}})})
    f.subscribe()
    assert browser(f.sign_in(), certs["ca"])[0] == 200
    assert f.s.receive_until(end_of_flow, "the sign-in")["data"]["details"]["name"] == FORGED
    reply = f.s.request("auth", "update_profile", {"name": "Mallory\r\n[2026-01-01 00:00:00] FORGED too"})
    assert reply["success"], reply
    logs = [f.s.log(), (f.user_dir() / "auth-debug.log").read_text(errors="replace")]
    for text in logs:
        assert "\x00" not in text
        for line in text.splitlines():
            assert not line.startswith("[2026-01-01 00:00:00] FORGED"), line
    assert "Eve\\n[2026-01-01 00:00:00] FORGED\\x00line" in logs[0]
    assert "Mallory\\r\\n[2026-01-01 00:00:00] FORGED too" in logs[1]


def test_the_sign_in_debug_log_is_bounded_and_rotates(sign_in, certs):
    f = signed_in(sign_in, certs)
    name = "n" * 1024  # the longest name a client may give
    log = f.user_dir() / "auth-debug.log"
    backup = f.user_dir() / "auth-debug.1.log"
    for i in range(1100):  # over 1 MiB of lines
        assert f.s.request("auth", "update_profile", {"name": name})["success"]
    assert backup.exists()
    for text in (log.read_text(), backup.read_text()):
        assert max(map(len, text.splitlines()), default=0) < MAX_LINE
    assert log.stat().st_size <= 1024 * 1024 and backup.stat().st_size <= 1024 * 1024


def test_after_a_restart_a_sign_out_removes_the_key_of_a_failed_sign_in(sign_in, certs, server):
    f = sign_in()
    f.standin.override(certificates={"status": 500, "body": "{}"})
    f.subscribe()
    assert browser(f.sign_in(), certs["ca"])[0] == 200
    assert f.s.receive_until(end_of_flow, "the failed sign-in")["data"]["details"]["status"] == "unauthenticated"
    secure = f.home.joinpath(*AUTH, "Secure")
    assert list(secure.glob("com.wek.studio.auth.private_key*.bin"))  # the key made for the request
    f.s.close()
    again = server("ws://127.0.0.1:9/cmd", WEK_USE_DEV_CERTS="0", HOME=f.home, WEK_CA_CERT_PATH=certs["ca"])
    reply = again.request("auth", "sign_out")
    assert reply["data"]["message"] == "Logged out successfully.", reply
    assert not list(secure.glob("*.bin"))
    assert again.request("auth", "sign_out")["data"]["message"] == "Already logged out."

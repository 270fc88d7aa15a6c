"""Every sign-in that starts ends in exactly one status push to the subscribers: cancelled by a
sign-out (before the browser comes or during the token exchange), replaced by a new sign-in,
or signed in with a profile that could not be saved."""
import pytest

from test_stub_browser_sign_in import browser, end_of_flow, sign_in, status_note  # noqa: F401 (fixture)


def request_with_pushes(client, operation, transaction_id):
    """(reply, the status pushes that came before it) of one request sent now."""
    notes = []
    client.send("auth", operation, transaction_id=transaction_id)
    reply = client.receive_until(lambda m: m.get("transactionId") == transaction_id and m.get("type") != "subscription"
                                 or (notes.append(m) and False), "the reply")
    return reply, [n for n in notes if n.get("type") == "subscription"]


def pushes_until_reply(client, transaction_id):
    """The status pushes that come before the reply to a get_status sent now."""
    return request_with_pushes(client, "get_status", transaction_id)[1]


@pytest.mark.parametrize("when", ["before the browser", "during the token exchange"])
def test_a_sign_in_cancelled_by_a_sign_out_ends_in_one_push(sign_in, certs, wait_for, when):
    f = sign_in()
    f.subscribe()
    if when == "during the token exchange":
        f.standin.override(token={"hold": True})
    login = f.sign_in()
    if when == "during the token exchange":
        assert browser(login, certs["ca"])[0] == 200
        wait_for(lambda: f.standin.requests("/oauth2/token"), timeout=30, what="the token request")
    other = f.s.client()
    out = other.request("auth", "sign_out")
    assert out["success"] and out["data"]["message"] == "Logged out successfully.", out
    note = f.s.receive_until(lambda m: m.get("type") == "subscription", "the end of the cancelled sign-in")
    details = note["data"]["details"]
    assert details["status"] == "unauthenticated" and details["error"] == "Sign-in cancelled by a sign-out", note
    if when == "during the token exchange":
        f.standin.release()
        log = f.home.joinpath("Library", "Application Support", "WEK", "Auth", "auth-debug.log")
        wait_for(lambda: "=== exchangeCodeForToken END ===" in log.read_text(), timeout=30,
                 what="the end of the dropped exchange")
    # The dropped flow announces nothing more, and nothing was kept of it.
    assert pushes_until_reply(f.s, "after") == []
    assert other.request("auth", "sign_out")["data"]["message"] == "Already logged out."
    assert pushes_until_reply(f.s, "again") == []


def test_a_sign_in_replaced_by_a_new_one_ends_in_one_push(sign_in, certs):
    f = sign_in()
    f.subscribe()
    f.sign_in()
    reply, notes = request_with_pushes(f.s, "sign_in", "again")
    assert reply["data"]["action"] == "open_url", reply
    second = reply["data"]["loginUrl"]
    assert [n["data"]["details"].get("error") for n in notes] == ["Sign-in replaced by a new sign-in"], notes
    # The new flow ends with its own single push.
    assert browser(second, certs["ca"])[0] == 200
    done = f.s.receive_until(end_of_flow, "the new sign-in's end")
    assert done["data"]["details"]["status"] == "authenticated" and "error" not in done["data"]["details"], done
    assert pushes_until_reply(f.s, "after") == []


def test_a_profile_that_cannot_be_saved_is_told_in_the_sign_ins_push(sign_in, certs, server):
    f = sign_in()
    (f.user_dir() / "profile.json").mkdir(parents=True)  # nothing can be renamed over it
    f.subscribe()
    assert browser(f.sign_in(), certs["ca"])[0] == 200
    done = f.s.receive_until(end_of_flow, "the end of the sign-in")
    details = done["data"]["details"]
    # Signed in (certificate and key are stored), but the profile is not on disk.
    assert details["status"] == "authenticated", done
    assert details["error"] == f"Profile not saved: cannot write {f.user_dir() / 'profile.json'}", done
    assert pushes_until_reply(f.s, "after") == []

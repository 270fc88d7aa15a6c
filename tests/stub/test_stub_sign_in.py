"""The sign-in feature inside wek-interface-server in production mode (WEK_USE_DEV_CERTS=0),
with device certificates made by the openssl command line and the headset simulator requiring
client certificates: status, stored credentials, sign-out and the secure connection."""
import os
import pathlib

import pytest

AUTH = ("Library", "Application Support", "WEK", "Auth")


@pytest.fixture
def mtls_simulator(simulator, certs):
    return simulator("--cert", certs["server_cert"], "--key", certs["server_key"], "--ca", certs["ca"],
                     "--require-client-cert")


def production(server, url, certs, home):
    return server(url, WEK_USE_DEV_CERTS="0", WEK_CA_CERT_PATH=certs["ca"], HOME=home)


def test_signed_out_status_and_gate(mtls_simulator, server, certs, short_dir):
    s = production(server, mtls_simulator.command_url, certs, short_dir / "nobody")
    status = s.request("auth", "get_status", transaction_id="st")
    assert status["success"] and status["transactionId"] == "st"
    assert status["data"] == {"status": "unauthenticated", "required_action": "login",
                              "message": "Device requires authentication. Please login."}
    gated = s.request("registers", "read", {"type": "synap", "id": 1})
    assert "Device authentication required. Please sign in." in gated["message"]


def test_stored_credentials_connect_and_sign_out_removes_them(mtls_simulator, server, certs, device_certs, short_dir,
                                                               store_credentials):
    home = short_dir / "signed-in"
    store_credentials(home, device_certs / "valid.crt", device_certs / "key.pem", user="user-9")
    s = production(server, mtls_simulator.command_url, certs, home)
    status = s.request("auth", "get_status")["data"]
    assert status["status"] == "authenticated" and status["userId"] == "user-9"
    assert s.request("system", "connect")["success"]
    assert "mTLS configured" in s.log()
    assert s.request("registers", "read", {"type": "synap", "id": 1})["success"]

    out = s.request("auth", "sign_out")
    assert out["success"] and out["data"] == {"message": "Logged out successfully.", "status": "unauthenticated"}
    user_dir = home.joinpath(*AUTH, "user-9")
    assert sorted(p.name for p in user_dir.iterdir()) == ["auth-debug.log"]
    assert not list(home.joinpath(*AUTH, "Secure").iterdir())
    assert s.request("auth", "get_status")["data"]["status"] == "unauthenticated"
    assert "Device authentication required" in s.request("registers", "read", {"type": "synap", "id": 1})["message"]
    assert "PRIVATE KEY" not in s.log()


@pytest.mark.parametrize("cert, status", [("expired", "expired"), ("future", "invalid")])
def test_certificate_outside_its_validity_period(mtls_simulator, server, certs, device_certs, short_dir,
                                                 store_credentials, cert, status):
    home = short_dir / cert
    store_credentials(home, device_certs / f"{cert}.crt", device_certs / "key.pem")
    s = production(server, mtls_simulator.command_url, certs, home)
    assert s.request("auth", "get_status")["data"]["status"] == status
    # The gate agrees with the status, and the headset refuses the certificate.
    assert "Device authentication required" in s.request("registers", "read", {"type": "synap", "id": 1})["message"]
    reply = s.request("system", "connect")
    assert not reply["success"], reply
    assert f"The device certificate is {status}; sign in again" in s.log()


def test_certificate_for_another_key_opens_no_gate(mtls_simulator, server, certs, device_certs, short_dir,
                                                   store_credentials):
    home = short_dir / "other-key"
    store_credentials(home, device_certs / "other.crt", device_certs / "key.pem")  # valid now, but not for key.pem
    s = production(server, mtls_simulator.command_url, certs, home)
    status = s.request("auth", "get_status")["data"]
    assert status["status"] == "invalid" and status["message"] == "Certificate does not match the device key", status
    assert "Device authentication required" in s.request("registers", "read", {"type": "synap", "id": 1})["message"]
    assert not s.request("system", "connect")["success"]
    assert "The device certificate is invalid; sign in again" in s.log()


@pytest.mark.parametrize("stored, words", [
    (None, "the headset needs a signed-in device certificate: sign in first"),
    ("expired", "the headset needs a signed-in device certificate, and the stored one is expired: sign in again"),
    ("other", "the headset needs a signed-in device certificate, and the stored one is invalid: sign in again"),
    ("fifo", "the headset needs a signed-in device certificate, and the stored one is invalid: sign in again"),
])
def test_a_connect_offers_only_a_certificate_the_status_check_found_valid(mtls_simulator, server, certs, device_certs,
                                                                          short_dir, store_credentials, stored, words):
    home = short_dir / "home"
    if stored:
        store_credentials(home, device_certs / f"{'valid' if stored == 'fifo' else stored}.crt",
                          device_certs / "key.pem")
    if stored == "fifo":
        cert = home.joinpath(*AUTH, "user-1", "certificate.crt")
        cert.unlink()
        os.mkfifo(cert, 0o600)  # nobody ever writes it: an open that waits on it never returns
    s = production(server, mtls_simulator.command_url, certs, home)
    reply = s.request("system", "connect")
    assert not reply["success"], reply
    assert f"No connection to the headset at {mtls_simulator.command_url}: " in reply["message"], reply
    assert reply["message"].endswith(f" ({words})"), reply
    assert "no answer within 10 s" not in reply["message"]
    assert "mTLS configured" not in s.log()
    assert not list(home.rglob("certificate-key.pem"))  # the key goes to TLS as bytes, never as a file
    s.proc.terminate()
    assert s.proc.wait(timeout=20) == 0, s.log()

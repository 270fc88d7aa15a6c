"""What the sign-in store does with files it did not write the way it expects: a store that
cannot be changed at sign-out, temporary files left by a kill, a user id that names one of the
store's own folders, FIFOs, huge files and hard links at its paths, and a client's profile name
beyond the bound of the service's."""
import contextlib
import json
import os
import pathlib
import subprocess
import threading

import pytest

from test_stub_browser_sign_in import AUTH, SignIn, browser, end_of_flow, sign_in  # noqa: F401 (fixture)
from test_stub_sign_in_endings import request_with_pushes

KEY = "com.wek.studio.auth.private_key.user-1.bin"


def production(server, certs, home):
    return server("ws://127.0.0.1:9/cmd", WEK_USE_DEV_CERTS="0", HOME=home, WEK_CA_CERT_PATH=certs["ca"])


@contextlib.contextmanager
def read_only(folder):
    """folder mounted read-only onto itself (the test's mount namespace is private)."""
    if subprocess.run(["mount", "--bind", str(folder), str(folder)], capture_output=True).returncode != 0:
        pytest.skip("bind mounts need a private mount namespace with CAP_SYS_ADMIN")
    try:
        subprocess.run(["mount", "-o", "remount,ro,bind", str(folder)], check=True, capture_output=True)
        yield
    finally:
        subprocess.run(["umount", str(folder)], check=True, capture_output=True)


@pytest.mark.parametrize("frozen, status, left", [
    ("Auth", "authenticated", ["user-1/certificate.crt", f"Secure/{KEY}"]),
    ("Secure", "unauthenticated", [f"Secure/{KEY}"]),
])
def test_a_sign_out_that_cannot_remove_the_key_says_so_and_keeps_the_state(server, certs, device_certs, short_dir,
                                                                          store_credentials, frozen, status, left):
    home = short_dir / "home"
    store_credentials(home, device_certs / "valid.crt", device_certs / "key.pem", user="user-1")
    auth = home.joinpath(*AUTH)
    s = production(server, certs, home)
    s.send("auth", "subscribe_to_operation", {"operation": "get_status"}, transaction_id="sub")
    s.receive_until(lambda m: m.get("type") == "subscription", "the first status")
    folder = auth if frozen == "Auth" else auth / "Secure"
    with read_only(folder):
        for attempt in range(2):  # a second sign-out tries again and says the same
            out, notes = request_with_pushes(s, "sign_out", f"out{attempt}")
            assert not out["success"], out
            said = out["data"]["message"]
            assert said.startswith("Sign-out could not remove ") and out["error"] == "Operation failed: " + said, out
            for name in left:
                assert f"{auth / name} (Read-only file system)" in said, out
            assert out["data"]["status"] == status, out
            assert [(n["data"]["details"]["status"], n["data"]["details"]["error"]) for n in notes] == [(status, said)]
            got = s.request("auth", "get_status")["data"]
            assert got["status"] == status, got
            assert (got.get("userId") == "user-1") == (status == "authenticated"), got
        assert (auth / "Secure" / KEY).exists()
    # Once the store can be changed, the sign-out completes.
    out = s.request("auth", "sign_out")
    assert out["success"] and out["data"]["message"] == "Logged out successfully.", out
    assert not list((auth / "Secure").iterdir())


def stale_name(target, pid):
    return f".{target}.{pid}-0123456789ab.tmp"


def ended_pid():
    done = subprocess.Popen(["true"])
    done.wait()
    return done.pid


def test_temporary_files_holding_a_key_go_at_start_and_at_sign_out(server, certs, device_certs, short_dir):
    home = short_dir / "home"
    auth = home.joinpath(*AUTH)
    secure = auth / "Secure"
    user = auth / "user-1"
    secure.mkdir(parents=True, mode=0o700)
    user.mkdir(mode=0o700)
    key_text = (device_certs / "key.pem").read_text()
    dead, alive = ended_pid(), os.getpid()  # a writer killed before its rename, and one still running
    planted = {
        "stale key": secure / stale_name(KEY, dead),
        "stale certificate": user / stale_name("certificate.crt", dead),
        "stale exported key": user / stale_name("certificate-key.pem", dead),
        "live key": secure / stale_name(KEY, alive),
        "live profile": user / stale_name("profile.json", alive),
    }
    for path in planted.values():
        path.write_text(key_text)
    # No user folder holds a certificate: nothing at start-up opens the secure store for a user.
    s = production(server, certs, home)
    for what, path in planted.items():
        assert path.exists() == what.startswith("live"), what
    # The sign-out takes what a running writer left as well: no key text stays in the store.
    out = s.request("auth", "sign_out")
    assert out["success"] and out["data"]["message"] == "Logged out successfully.", out
    for path in planted.values():
        assert not path.exists(), path
    for path in auth.rglob("*"):
        if path.is_file():
            assert "PRIVATE KEY" not in path.read_text(errors="replace"), path
    assert s.request("auth", "sign_out")["data"]["message"] == "Already logged out."


@pytest.mark.parametrize("user", ["Secure", "secure", "profile.json"])
def test_a_user_id_naming_a_folder_of_the_store_is_not_used(server, standin, certs, short_dir, user):
    home = short_dir / "home"
    f = SignIn(server, standin("--user", user), certs, home)
    f.subscribe()
    assert browser(f.sign_in(), certs["ca"])[0] == 200
    done = f.s.receive_until(end_of_flow, "the end of the sign-in")
    assert done["data"]["details"]["status"] == "authenticated", done
    assert "userId" not in done["data"]["details"]
    auth = home.joinpath(*AUTH)
    # The key folder holds keys only; the certificate and profile stay in the base folder.
    assert sorted(p.name for p in (auth / "Secure").iterdir()) == ["com.wek.studio.auth.private_key.bin"]
    assert (auth / "certificate.crt").is_file() and (auth / "profile.json").is_file()
    out = f.s.request("auth", "sign_out")
    assert out["success"], out
    assert not list((auth / "Secure").iterdir())
    assert sorted(p.name for p in auth.iterdir()) == ["Secure", "auth-debug.log"]


def test_files_of_a_user_named_secure_from_an_earlier_run_go_at_sign_out(server, certs, device_certs, short_dir):
    home = short_dir / "home"
    secure = home.joinpath(*AUTH, "Secure")
    secure.mkdir(parents=True, mode=0o700)
    (secure / "certificate.crt").write_text((device_certs / "valid.crt").read_text())
    (secure / "com.wek.studio.auth.private_key.Secure.bin").write_text((device_certs / "key.pem").read_text())
    (secure / "certificate-key.pem").write_text((device_certs / "key.pem").read_text())
    (secure / "profile.json").write_text('{"email": "e@x", "name": "N"}')
    s = production(server, certs, home)
    assert "userId" not in s.request("auth", "get_status")["data"]  # never loaded as a user
    out = s.request("auth", "sign_out")
    assert out["success"], out
    assert not list(secure.iterdir())


def plant(path, kind, outside):
    path.unlink()
    if kind == "fifo":
        os.mkfifo(path, 0o600)
    elif kind == "huge":
        with open(path, "wb") as f:
            f.truncate(2 * 1024 ** 3)  # sparse: costs no memory until read
        path.chmod(0o600)
    else:  # a second name of a file outside the store
        os.link(outside, path)


@pytest.mark.parametrize("kind", ["fifo", "huge", "hard link"])
@pytest.mark.parametrize("file, status", [("user-1/certificate.crt", "invalid"), (f"Secure/{KEY}", "invalid")])
def test_a_planted_store_file_is_refused_at_once(server, certs, device_certs, short_dir, store_credentials, kind,
                                                 file, status):
    home = short_dir / "home"
    store_credentials(home, device_certs / "valid.crt", device_certs / "key.pem", user="user-1")
    outside = short_dir / "outside.pem"
    outside.write_bytes(home.joinpath(*AUTH, file).read_bytes())
    s = production(server, certs, home)
    assert s.request("auth", "get_status")["data"]["status"] == "authenticated"
    plant(home.joinpath(*AUTH, file), kind, outside)
    s.sock.rcvtimeo = 5000  # a read that blocked or took the whole file would miss this
    for _ in range(3):
        assert s.request("auth", "get_status")["data"]["status"] == status
        assert "Device authentication required" in s.request("registers", "read", {"type": "synap", "id": 1})["message"]
    peak = pathlib.Path(f"/proc/{s.proc.pid}/status").read_text()
    peak_kb = int(next(line for line in peak.splitlines() if line.startswith("VmHWM:")).split()[1])
    assert peak_kb < 150 * 1024, peak
    s.proc.terminate()
    assert s.proc.wait(timeout=5) == 0, s.log()


def test_a_huge_profile_is_not_loaded(server, certs, device_certs, short_dir, store_credentials):
    home = short_dir / "home"
    store_credentials(home, device_certs / "valid.crt", device_certs / "key.pem", user="user-1")
    profile = home.joinpath(*AUTH, "user-1", "profile.json")
    profile.write_text(json.dumps({"email": "e@x", "name": "n" * 10_000_000, "userId": "user-1"}))
    s = production(server, certs, home)
    status = s.request("auth", "get_status")["data"]
    assert status["status"] == "authenticated" and "name" not in status and "email" not in status, status["status"]
    assert f"Sign-in file {profile} is larger than 65536 bytes, refused" in s.log()


@pytest.mark.parametrize("length, taken", [(1024, True), (1025, False), (10_000_000, False)])
def test_a_clients_profile_name_is_bounded_like_the_services(sign_in, certs, length, taken):
    f = sign_in()
    f.subscribe()
    assert browser(f.sign_in(), certs["ca"])[0] == 200
    assert f.s.receive_until(end_of_flow, "the sign-in")["data"]["details"]["status"] == "authenticated"
    reply = f.s.request("auth", "update_profile", {"name": "n" * length}, transaction_id="up")
    assert reply["success"] == taken, reply["success"]
    puts = [r for r in f.standin.requests("/api/me") if r["method"] == "PUT"]
    profile = json.loads((f.user_dir() / "profile.json").read_text())
    if taken:
        assert len(puts) == 1 and profile["name"] == "n" * length
    else:
        assert reply["error"] == "Operation failed: Profile name longer than 1024 bytes"
        assert puts == [] and profile["name"] == "User Forty-Two"
        assert len(json.dumps(reply)) < 1000


def test_no_line_is_appended_through_a_hard_link(server, certs, device_certs, short_dir, store_credentials):
    home = short_dir / "home"
    store_credentials(home, device_certs / "valid.crt", device_certs / "key.pem", user="user-1")
    outside = short_dir / "outside.txt"
    outside.write_text("someone else's file\n")
    os.link(outside, home.joinpath(*AUTH, "user-1", "auth-debug.log"))
    s = production(server, certs, home)
    assert s.request("auth", "update_profile", {"name": "N"})["success"]
    assert s.request("auth", "sign_out")["success"]
    assert outside.read_text() == "someone else's file\n"
    assert "has 2 links, refused" in s.log()


def test_two_servers_on_one_home_signing_in_at_once_end_consistent(server, standin, certs, short_dir):
    home = short_dir / "home"
    service = standin()
    servers = [SignIn(server, service, certs, home) for _ in range(2)]
    logins = []
    for f in servers:
        f.subscribe()
        logins.append(f.sign_in())
    done = []
    browsers = [threading.Thread(target=lambda url=url: done.append(browser(url, certs["ca"])[0])) for url in logins]
    for t in browsers:
        t.start()
    for t in browsers:
        t.join(timeout=60)
    assert done == [200, 200]
    for f in servers:
        end = f.s.receive_until(end_of_flow, "the end of the sign-in")
        assert end["data"]["details"]["status"] == "authenticated", end
        assert f.s.request("auth", "get_status")["data"]["status"] == "authenticated"
    # One key, made once: the second server found the first's.
    assert [p.name for p in home.joinpath(*AUTH, "Secure").iterdir()] == ["com.wek.studio.auth.private_key.user-42.bin"]
    assert sum("Generated and saved Private Key to Secure Storage" in f.s.log() for f in servers) == 1


@pytest.mark.parametrize("length", [190, 191, 240, 255, 300])
def test_a_user_id_longer_than_the_store_can_hold_is_refused_with_nothing_left(server, standin, certs, short_dir,
                                                                              length):
    home = short_dir / "home"
    user = "u" * length
    f = SignIn(server, standin("--user", user), certs, home)
    f.subscribe()
    assert browser(f.sign_in(), certs["ca"])[0] == 200
    done = f.s.receive_until(end_of_flow, "the end of the sign-in")["data"]["details"]
    auth = home.joinpath(*AUTH)
    if length <= 190:
        assert done["status"] == "authenticated" and done["userId"] == user, done
        assert (auth / user / "certificate.crt").is_file()
        return
    assert done["status"] == "unauthenticated", done
    assert done["error"] == (f"The user id from the sign-in service is {length} bytes long; the sign-in store takes "
                             "at most 190"), done
    assert f.standin.requests("/api/certificates") == []
    assert sorted(p.name for p in auth.iterdir()) == ["auth-debug.log"]  # no user folder, no key


def refusal_of(folder):
    return f"sign-in folder refused: {folder} is a symbolic link"


def test_a_key_folder_that_is_a_link_is_named_and_no_sign_out_succeeds_over_its_key(server, certs, device_certs,
                                                                                    short_dir, store_credentials):
    home = short_dir / "home"
    store_credentials(home, device_certs / "valid.crt", device_certs / "key.pem", user="user-1")
    secure = home.joinpath(*AUTH, "Secure")
    elsewhere = short_dir / "elsewhere"
    secure.rename(elsewhere)
    secure.symlink_to(elsewhere)
    s = production(server, certs, home)
    refusal = refusal_of(home.resolve().joinpath(*AUTH, "Secure"))
    status = s.request("auth", "get_status")["data"]
    assert status["status"] != "authenticated" and status["error"] == refusal, status
    out = s.request("auth", "sign_out")
    assert not out["success"], out
    assert out["data"]["message"] == (f"Sign-out could not remove {home.resolve().joinpath(*AUTH, 'Secure', KEY)} "
                                      f"({refusal})"), out
    assert (elsewhere / KEY).read_bytes() == (device_certs / "key.pem").read_bytes()


@pytest.mark.parametrize("folder", ["Library/Application Support/WEK",
                                    "Library/Application Support/WEK/Auth",
                                    "Library/Application Support/WEK/Auth/user-1"])
def test_a_folder_replaced_by_a_link_while_running_is_not_written_through(server, certs, device_certs, short_dir,
                                                                          store_credentials, folder):
    home = short_dir / "home"
    store_credentials(home, device_certs / "valid.crt", device_certs / "key.pem", user="user-1")
    s = production(server, certs, home)
    assert s.request("auth", "get_status")["data"]["status"] == "authenticated"
    real = home / folder
    moved = short_dir / "moved"
    real.rename(moved)
    real.symlink_to(moved)
    logs = list(moved.rglob("auth-debug.log"))
    before = {p: p.read_bytes() for p in logs}
    refusal = refusal_of(home.resolve() / folder)
    reply = s.request("auth", "update_profile", {"name": "Through a link"})
    assert not reply["success"] and reply["error"] == "Operation failed: Profile not saved: " + refusal, reply
    assert not list(moved.rglob("profile.json"))
    assert {p: p.read_bytes() for p in moved.rglob("auth-debug.log")} == before  # no line through the link either
    status = s.request("auth", "get_status")["data"]
    assert status["status"] == "unauthenticated" and status["error"] == refusal, status
    assert "Device authentication required" in s.request("registers", "read", {"type": "synap", "id": 1})["message"]


def test_a_sign_out_by_another_server_on_the_same_home_is_noticed(server, certs, device_certs, short_dir,
                                                                store_credentials):
    home = short_dir / "home"
    store_credentials(home, device_certs / "valid.crt", device_certs / "key.pem", user="user-1")
    user_dir = home.joinpath(*AUTH, "user-1")
    (user_dir / "profile.json").write_text(json.dumps({"email": "one@example.org", "name": "One", "userId": "user-1"}))
    b = production(server, certs, home)
    b.send("auth", "subscribe_to_operation", {"operation": "get_status"}, transaction_id="sub")
    first = b.receive_until(lambda m: m.get("type") == "subscription", "the first status")["data"]["details"]
    assert first["status"] == "authenticated" and first["userId"] == "user-1", first
    a = production(server, certs, home)
    assert a.request("auth", "sign_out")["success"]

    b.send("auth", "update_profile", {"name": "Renamed"}, transaction_id="up")
    pushes = []
    reply = b.receive_until(lambda m: m.get("transactionId") == "up" and m.get("type") != "subscription"
                            or (pushes.append(m) and False), "the update's reply")
    assert not reply["success"] and reply["error"] == ("Operation failed: Profile not saved: the user is no longer "
                                                       "signed in (the sign-in store was changed outside this "
                                                       "server)"), reply
    assert [p["data"]["details"]["status"] for p in pushes] == ["unauthenticated"], pushes
    assert pushes[0]["data"]["details"]["error"] == ("The sign-in store was changed outside this server: the device "
                                                     "certificate is missing")
    assert "userId" not in pushes[0]["data"]["details"] and "name" not in pushes[0]["data"]["details"]
    assert not (user_dir / "profile.json").exists()  # the signed-out user's profile is not written back
    reply, pushes = request_with_pushes(b, "get_status", "st")
    assert reply["data"] == {"status": "unauthenticated", "message": "Device requires authentication. Please login.",
                             "required_action": "login"}, reply
    assert pushes == []  # told once
    out = b.request("auth", "update_profile", {"name": "Renamed"})
    assert out["success"], out  # nobody is signed in now: saved for nobody, in the base folder
    assert not (user_dir / "profile.json").exists()
    assert json.loads(home.joinpath(*AUTH, "profile.json").read_text())["userId"] == ""


def test_a_sign_in_whose_key_another_server_removed_says_the_key_is_missing(server, standin, certs, short_dir,
                                                                           wait_for):
    home = short_dir / "home"
    f = SignIn(server, standin(), certs, home)
    f.standin.override(certificates={"hold": True})
    f.subscribe()
    assert browser(f.sign_in(), certs["ca"])[0] == 200
    key = home.joinpath(*AUTH, "Secure", "com.wek.studio.auth.private_key.user-42.bin")
    wait_for(lambda: f.standin.requests("/api/certificates"), timeout=30, what="the certificate request")
    assert key.exists()
    a = production(server, certs, home)
    assert a.request("auth", "sign_out")["success"]
    assert not key.exists()
    f.standin.release()
    note = f.s.receive_until(end_of_flow, "the end of the sign-in")["data"]["details"]
    assert note["status"] == "unauthenticated" and note["error"] == "The device key is missing", note
    assert not (f.user_dir() / "certificate.crt").exists()

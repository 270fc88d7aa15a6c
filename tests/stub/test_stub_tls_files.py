"""The files the headset connection hands to TLS in development mode (the CA of WEK_CA_CERT_PATH
and the development client certificate and key beside it), against wek-interface-server and the
headset simulator requiring client certificates: a file that is no good file fails the connect
at once in words naming it and cannot hold the server's stop; good files still connect."""
import os
import shutil
import subprocess

import pytest

from wek_testing import launcher


@pytest.fixture
def mtls_simulator(simulator, certs):
    return simulator("--cert", certs["server_cert"], "--key", certs["server_key"], "--ca", certs["ca"],
                     "--require-client-cert")


def tls_folder(root, certs):
    """A folder with the CA and the development client files, as a user keeps them."""
    d = root / "tls"
    d.mkdir()
    shutil.copy(certs["ca"], d / "root-ca.crt")
    shutil.copy(certs["client_cert"], d / "dev-client.crt")
    shutil.copy(certs["client_key"], d / "dev-client-key.pem")
    return d


def connect_events(sim):
    return sim.wait_frames(lambda fs: any(f.get("event") == "connect" for f in fs), channel="command",
                           direction="event", what="the connection event")


LABELS = {"root-ca.crt": "CA file", "dev-client.crt": "client certificate file",
          "dev-client-key.pem": "client key file"}


def plant(path, kind):
    path.unlink()
    if kind == "fifo":
        os.mkfifo(path, 0o600)  # nobody ever writes it: an open or a read that waits never returns
    elif kind == "folder":
        path.mkdir()
    elif kind == "large":
        with open(path, "wb") as f:
            f.truncate(5 * 1024 * 1024)  # sparse: larger than any TLS file of ours can be
    elif kind == "device":
        path.symlink_to("/dev/zero")
    elif kind == "empty":
        path.write_bytes(b"")
    elif kind == "no certificate":
        path.write_text("this is not PEM text\n")


@pytest.mark.parametrize("name, kind, reason", [
    ("root-ca.crt", "fifo", "is a FIFO, not a regular file"),
    ("root-ca.crt", "folder", "is a directory, not a regular file"),
    ("root-ca.crt", "large", "is larger than 4194304 bytes"),
    ("root-ca.crt", "device", "is a character device, not a regular file"),
    ("root-ca.crt", "empty", "cannot be used: "),
    ("root-ca.crt", "no certificate", "cannot be used: "),
    ("dev-client.crt", "fifo", "is a FIFO, not a regular file"),
    ("dev-client.crt", "folder", "is a directory, not a regular file"),
    ("dev-client-key.pem", "fifo", "is a FIFO, not a regular file"),
])
def test_a_tls_file_that_is_no_good_file_fails_the_connect_at_once_naming_it(mtls_simulator, server, certs,
                                                                           short_dir, name, kind, reason):
    d = tls_folder(short_dir, certs)
    plant(d / name, kind)
    s = server(mtls_simulator.command_url, WEK_CA_CERT_PATH=d / "root-ca.crt")
    reply = s.request("system", "connect")
    assert not reply["success"], reply
    expected = (f"Failed to connect: No connection to the headset at {mtls_simulator.command_url}: "
                f"TLS set-up failed: the {LABELS[name]} {d / name} {reason}")
    assert reply["message"].startswith(expected), reply
    assert "no answer within 10 s" not in reply["message"]
    assert "Dev mTLS configured" not in s.log()
    assert s.request("", "get_state")["data"]["stateData"]["state"] != "connected"
    # Nothing is left waiting on the file: the server stops as it should.
    s.proc.terminate()
    assert s.proc.wait(timeout=20) == 0, s.log()


def other_ca(folder):
    key, cert = folder / "other-ca-key.pem", folder / "other-ca.crt"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", str(key), "-out", str(cert), "-subj", "/CN=Another CA", "-days", "2"],
                   check=True, capture_output=True)
    return cert.read_text()


@pytest.mark.parametrize("ca_form", ["the file", "a bundle with another CA first", "a link to the file",
                                     "CRLF line ends"])
def test_good_tls_files_connect_with_the_development_client_certificate(mtls_simulator, server, certs,
                                                                        short_dir, ca_form):
    d = tls_folder(short_dir, certs)
    ca = d / "root-ca.crt"
    if ca_form == "a bundle with another CA first":
        ca.write_text(other_ca(short_dir) + ca.read_text())
    elif ca_form == "CRLF line ends":
        ca.write_bytes(ca.read_bytes().replace(b"\n", b"\r\n"))
    elif ca_form == "a link to the file":
        shutil.move(ca, short_dir / "kept-ca.crt")
        ca.symlink_to(short_dir / "kept-ca.crt")
    s = server(mtls_simulator.command_url, WEK_CA_CERT_PATH=ca)
    reply = s.request("system", "connect")
    assert reply["success"], reply
    assert connect_events(mtls_simulator)[-1]["client_cert"] == "wek-dev-client"
    assert s.request("registers", "read", {"type": "features", "id": 0})["success"]


def test_a_refused_tls_file_mended_connects_at_the_next_connect(mtls_simulator, server, certs, short_dir):
    d = tls_folder(short_dir, certs)
    shutil.move(d / "root-ca.crt", short_dir / "kept-ca.crt")
    os.mkfifo(d / "root-ca.crt", 0o600)
    s = server(mtls_simulator.command_url, WEK_CA_CERT_PATH=d / "root-ca.crt")
    first = s.request("system", "connect")
    assert not first["success"] and "is a FIFO, not a regular file" in first["message"], first
    (d / "root-ca.crt").unlink()
    shutil.move(short_dir / "kept-ca.crt", d / "root-ca.crt")
    second = s.request("system", "connect")
    assert second["success"], second
    assert connect_events(mtls_simulator)[-1]["client_cert"] == "wek-dev-client"


def test_a_ca_file_that_is_no_good_file_fails_a_secure_stream_receiver_at_once(simulator, server, certs,
                                                                              short_dir):
    # The stream receivers look the CA up when they are made: a FIFO there after the connect.
    sim = simulator("--cert", certs["server_cert"], "--key", certs["server_key"], "--stream-wss")
    d = tls_folder(short_dir, certs)
    s = server(sim.command_url, WEK_CA_CERT_PATH=d / "root-ca.crt")
    assert s.request("system", "connect")["success"]
    plant(d / "root-ca.crt", "fifo")
    port = launcher.free_port()
    assert s.request("eeg", "add_stream", {"stream_id": 9, "port": port, "protocol": "wss"})["success"]
    reply = s.request("eeg", "subscribe_to_operation", {"operation": "stream", "stream_id": 9})
    assert not reply["success"], reply
    assert f"the CA file {d / 'root-ca.crt'} is a FIFO, not a regular file" in s.log()
    s.proc.terminate()
    assert s.proc.wait(timeout=20) == 0, s.log()


@pytest.mark.parametrize("signed_in", [False, True])
def test_a_ca_file_that_is_no_good_file_fails_a_production_connect_at_once(mtls_simulator, server, certs,
                                                                          device_certs, short_dir,
                                                                          store_credentials, signed_in):
    home = short_dir / "home"
    if signed_in:
        store_credentials(home, device_certs / "valid.crt", device_certs / "key.pem")
    d = tls_folder(short_dir, certs)
    plant(d / "root-ca.crt", "fifo")
    s = server(mtls_simulator.command_url, WEK_USE_DEV_CERTS="0", WEK_CA_CERT_PATH=d / "root-ca.crt", HOME=home)
    reply = s.request("system", "connect")
    assert not reply["success"], reply
    assert (f"No connection to the headset at {mtls_simulator.command_url}: TLS set-up failed: "
            f"the CA file {d / 'root-ca.crt'} is a FIFO, not a regular file") in reply["message"], reply
    assert "no answer within 10 s" not in reply["message"]
    s.proc.terminate()
    assert s.proc.wait(timeout=20) == 0, s.log()

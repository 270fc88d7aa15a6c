"""Client identities and lifetimes through the real server: routing ids a client chooses,
descriptor capacity, clients that leave with requests in flight."""
import pytest
import zmq

from wek_testing import launcher

# The routing ids ZeroMQ generates for anonymous clients when its generator is left unseeded:
# a zero byte, then a counter that starts at glibc's first rand() value.
FIRST_GENERATED = [b"\x00" + (0x6B8B4567 + k).to_bytes(4, "big") for k in range(4)]


def address_of(kind, short_dir):
    return f"ipc://{short_dir}/ids.sock" if kind == "ipc" else f"tcp://127.0.0.1:{launcher.free_port()}"


@pytest.mark.parametrize("kind", ["ipc", "tcp"])
def test_no_chosen_routing_id_aborts_the_server(start_server, short_dir, kind):
    address = address_of(kind, short_dir)
    server = start_server(extra_args=("--zmq-address", address))
    server.address = address
    chosen = FIRST_GENERATED + [b"\x00", b"\x00\x00\x00\x00\x00", b"\x00\x80\x00\x00\x00", b"\x00\xff\xff\xff\xff"]
    holders = []
    for identity in chosen:
        sock = server.client(identity=identity)
        reply = server.request(sock, {"feature": "echo", "operation": "ping", "transactionId": identity.hex()})
        assert reply["transactionId"] == identity.hex()
        holders.append(sock)
    # Anonymous clients now get generated ids; none may collide with the ones held.
    for i in range(20):
        sock = server.client()
        reply = server.request(sock, {"feature": "echo", "operation": "ping", "transactionId": f"anon{i}"})
        assert reply["transactionId"] == f"anon{i}"
    assert server.proc.poll() is None, server.log()
    for sock in holders:
        assert server.request(sock, {"feature": "echo", "operation": "ping"})["success"]

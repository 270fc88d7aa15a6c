"""Client identities and lifetimes through the real server: routing ids a client chooses,
descriptor capacity, clients that leave with requests in flight."""
import json
import resource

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


def soft_descriptor_limit(value):
    """Starts the server as a user's shell would, with the usual soft open-file limit."""
    def apply():
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (value, hard))
    return apply


def test_two_thousand_ipc_clients_at_a_soft_limit_of_1024_are_all_answered(start_server):
    clients = 2000
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < clients + 1024:
        pytest.skip(f"the hard open-file limit {hard} leaves no room for {clients} clients")
    # This test's own clients need two descriptors each (a socket and its mailbox).
    own_soft, own_hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if own_soft < 2 * clients + 256:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(own_hard, 2 * clients + 256), own_hard))
    server = start_server(preexec_fn=soft_descriptor_limit(1024))
    assert "Open-file limit raised from 1024 to" in server.log()
    server.ctx.set(zmq.MAX_SOCKETS, clients + 64)
    socks = [server.client() for _ in range(clients)]
    for i, sock in enumerate(socks):
        sock.send_string(json.dumps({"feature": "echo", "operation": "ping", "transactionId": str(i)}))
    for i, sock in enumerate(socks):
        assert sock.poll(30000), f"client {i} got no answer:\n{server.log()[-2000:]}"
        assert json.loads(server.receive(sock))["transactionId"] == str(i)
    assert server.proc.poll() is None, server.log()[-2000:]


def test_a_connect_sent_as_soon_as_the_socket_exists_is_answered_as_after_the_start(start_server, short_dir,
                                                                                    wait_for):
    server = start_server(extra_env={"WEK_TEST_STUB_INIT_SLEEP_MS": "1500"}, wait=False)
    socket_file = short_dir / "c.sock"
    wait_for(lambda: socket_file.exists() or server.proc.poll() is not None, 15, what="the server's socket")
    sock = server.client()
    reply = server.request(sock, {"feature": "system", "operation": "connect", "transactionId": "early"})
    assert reply["message"] == "Device connected successfully", reply
    assert reply["data"] == {"connected": True}
    wait_for(lambda: "WEK Interface Server running" in server.log(), 15, what="the end of the start")


def stub_calls(server, kind):
    """The stub's record lines of one kind, split into words."""
    return [line.split() for line in server.records() if line.startswith(kind + " ")]


def test_clients_that_subscribe_and_close_at_once_are_all_removed_and_pushed_to_no_more(start_server, wait_for):
    server = start_server()
    count = 200
    for i in range(count):
        sock = server.ctx.socket(zmq.DEALER)
        sock.setsockopt(zmq.LINGER, 1000)  # the request goes out before the close
        sock.setsockopt(zmq.ROUTING_ID, f"sc{i:03d}".encode())
        sock.connect(server.address)
        sock.send_string(json.dumps({"feature": "eeg", "operation": "subscribe_to_operation", "transactionId": str(i),
                                     "payload": {"operation": "stream", "periodMs": 500}}))
        sock.close()
    wait_for(lambda: len(stub_calls(server, "subscribe")) == count, 15,
             what=lambda: f"every subscribe to reach the stub ({len(stub_calls(server, 'subscribe'))}):\n{server.log()[-3000:]}")

    def ended():
        subscribed = {words[3] for words in stub_calls(server, "subscribe")}
        unsubscribed = {words[3] for words in stub_calls(server, "unsubscribe")}
        return subscribed <= unsubscribed

    wait_for(ended, 5, what=lambda: f"every subscription to end:\n{server.log()[-3000:]}")
    gone = {f"sc{i:03d}" for i in range(count)}
    assert {words[1] for words in stub_calls(server, "client_disconnected")} >= gone
    # Three push periods later nothing more has been tried for any of them.
    unreachable = server.log().count("(EHOSTUNREACH)")
    watcher = server.client(b"watcher")
    watcher.send_string(json.dumps({"feature": "eeg", "operation": "subscribe_to_operation", "transactionId": "w",
                                    "payload": {"operation": "stream", "periodMs": 500}}))
    frames = [server.receive(watcher) for _ in range(4)]  # its reply, then three pushes
    assert len(frames) == 4
    assert server.log().count("(EHOSTUNREACH)") == unreachable
    subscribed = [words for words in stub_calls(server, "subscribe") if words[4] in gone]
    assert len(subscribed) == count  # none subscribed again

"""executor_daemon's requests under bounds: a stalled runner holds a bounded number of threads,
requests beyond the bounds hear "busy" in words, and a stop answers every request and ends
within its bound whatever the runners do."""
import os
import signal
import time

import pytest
import zmq

from pipelines_peers import Client, unique_id
from wek_testing import ended

# As the daemon's bounds (see docs/pipelines.md, "Bounds").
REQUEST_THREADS = 16
REQUEST_THREADS_PER_CLIENT = 4
QUEUED_PER_CLIENT = 32
REQUESTS_PER_PIPELINE = 4
STOP_BOUND_S = 3
SHUTTING_DOWN = "Executor shutting down"


def threads_of(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError(f"no thread count for {pid}")


@pytest.fixture
def stalled(start_daemon, fake_runner, short_dir):
    """stalled(**fake) -> (daemon, pipeline id) of a created fake pipeline whose runner is stopped."""
    stopped = []

    def make(**fake):
        daemon = start_daemon()
        pid_id = unique_id("stall")
        reply = daemon.client.request("create", {"pipelineId": pid_id,
                                                 "config": {"fake": {"bindDir": str(short_dir), **fake}}}, timeout=35)
        assert reply["success"] is True, reply
        pid = reply["data"]["pid"]
        os.kill(pid, signal.SIGSTOP)
        stopped.append(pid)
        return daemon, pid_id

    yield make
    for pid in stopped:
        try:
            os.kill(pid, signal.SIGCONT)
        except ProcessLookupError:
            pass


def sync(client):
    """Returns once every request the client sent before has been read by the daemon: "list"
    is answered by the receiving thread itself, after it has taken the earlier ones."""
    assert client.request("list", timeout=10)["success"] is True


def stop_within_bound(daemon):
    began = time.monotonic()
    # Generous for a busy machine; before the bound a stop waited 10 s per queued request.
    assert ended(daemon.proc, 30, signal.SIGTERM) == 0, daemon.stderr()
    return time.monotonic() - began


def test_requests_for_a_stalled_runner_hold_bounded_threads_and_the_rest_hear_busy(stalled, zctx):
    daemon, pid_id = stalled()
    baseline = threads_of(daemon.proc.pid)
    # Four each, so that none waits for its own client's share behind its requests under way.
    clients = [Client(zctx, daemon.endpoint) for _ in range(75)]
    sent = {}
    for client in clients:
        for _ in range(REQUEST_THREADS_PER_CLIENT):
            sent[(id(client), client.send("info", {"pipelineId": pid_id}))] = client
    pipeline_busy = (f"Pipeline '{pid_id}' busy: {REQUESTS_PER_PIPELINE} requests for it are under way already; "
                     "send more as answers come")
    poller = zmq.Poller()
    for client in clients:
        poller.register(client.sock, zmq.POLLIN)
    # All but those under way at the runner are answered busy at once, in words.
    replies = {}
    peak = baseline
    deadline = time.monotonic() + 60
    while len(replies) < len(sent) - REQUESTS_PER_PIPELINE:
        assert time.monotonic() < deadline, f"only {len(replies)} busy replies"
        peak = max(peak, threads_of(daemon.proc.pid))
        for sock, _ in poller.poll(100):
            client = next(c for c in clients if c.sock is sock)
            reply = client.recv(0)
            replies[(id(client), reply["requestId"])] = reply
    peak = max(peak, threads_of(daemon.proc.pid))
    for reply in replies.values():
        assert reply["success"] is False and reply["data"] is None, reply
        assert reply["message"] == pipeline_busy or reply["message"].startswith("Executor busy: "), reply
    # One thread more may listen for the stalled runner's late answer once a request times out.
    assert peak <= baseline + REQUEST_THREADS + 1, f"{peak} threads (from {baseline})"

    # A "destroy" is never refused so (it is what ends a stalled runner): it waits its turn.
    destroyer = Client(zctx, daemon.endpoint)
    destroying = destroyer.send("destroy", {"pipelineId": pid_id})
    sync(destroyer)

    # The stop answers those under way and ends within its bound.
    elapsed = stop_within_bound(daemon)
    destroyed = destroyer.recv(5)
    assert destroyed["requestId"] == destroying and destroyed["message"] == SHUTTING_DOWN, destroyed
    under_way = set(sent) - set(replies)
    assert len(under_way) == REQUESTS_PER_PIPELINE
    for key in under_way:
        reply = sent[key].recv(5)
        assert (key[0], reply["requestId"]) in under_way
        replies[(key[0], reply["requestId"])] = reply
        # An "info" whose 10 s ran out before the stop is answered from what is known.
        assert reply.get("message") == SHUTTING_DOWN or reply["success"] is True, reply
    assert set(replies) == set(sent)
    assert elapsed < STOP_BOUND_S * 5, elapsed


def test_a_stop_answers_queued_and_running_requests_once_and_ends_within_its_bound(stalled, zctx):
    daemon, pid_id = stalled()
    client = daemon.client
    infos = [client.send("info", {"pipelineId": pid_id}) for _ in range(8)]  # 4 under way, 4 queued
    sync(client)
    # A create waiting for a handshake that never comes is cut short too.
    creator = Client(zctx, daemon.endpoint)
    create = creator.send("create", {"pipelineId": unique_id("never"), "config": {"fake": {"mode": "silent"}}})
    sync(creator)

    elapsed = stop_within_bound(daemon)
    answers = [client.recv(5) for _ in infos]
    assert sorted(a["requestId"] for a in answers) == sorted(infos)
    for answer in answers:
        assert answer["success"] is False and answer["message"] == SHUTTING_DOWN, answer
    created = creator.recv(5)
    assert created["requestId"] == create and created["message"] == SHUTTING_DOWN, created
    assert not client.sock.poll(200) and not creator.sock.poll(0), "a request was answered twice"
    assert elapsed < STOP_BOUND_S * 5, elapsed


def test_a_failed_stop_says_the_state_it_left(start_daemon, fake_runner, short_dir):
    daemon = start_daemon()
    client = daemon.client
    pid_id = unique_id("stopfail")
    fake = {"bindDir": str(short_dir), "answers": {"stop": "fail"}}
    assert client.request("create", {"pipelineId": pid_id, "config": {"fake": fake}}, timeout=35)["success"] is True
    assert client.request("start", {"pipelineId": pid_id})["success"] is True
    stopped = client.request("stop", {"pipelineId": pid_id})
    assert stopped["success"] is False
    assert stopped["data"] == {"pipelineId": pid_id, "error": "Pipeline stop failed", "state": "running"}
    listed = client.request("list")["data"]["pipelines"]
    assert [p["state"] for p in listed if p["pipelineId"] == pid_id] == ["running"]


def test_a_burst_of_one_client_is_answered_in_full_before_it_reads(stalled):
    """300 requests sent before reading: those beyond the client's bounds are answered at once,
    faster than the daemon's I/O thread passes answers on, and none of those answers is lost."""
    daemon, pid_id = stalled()
    client = daemon.client
    sent = {client.send("info", {"pipelineId": pid_id}) for _ in range(300)}
    refused = (f"Executor busy: {QUEUED_PER_CLIENT} requests of this client wait already; "
               "send more as answers come")
    busy = {}
    # At least all beyond its threads and its queue; a few more while its threads start.
    while len(busy) < 300 - REQUEST_THREADS_PER_CLIENT - QUEUED_PER_CLIENT:
        reply = client.recv(10)
        assert reply["message"] == refused, reply
        busy[reply["requestId"]] = reply
    stop_within_bound(daemon)
    rest = [client.recv(5) for _ in range(len(sent) - len(busy))]
    assert {r["requestId"] for r in rest} | set(busy) == sent
    assert all(r.get("message") in (SHUTTING_DOWN, refused) or r["success"] is True for r in rest), rest

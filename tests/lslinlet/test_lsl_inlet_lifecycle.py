"""LslInlet's lifecycle against a real pylsl outlet: no stream found, a lost source found again
by its name, repeated starts and stops, the count that survives them,
signals, and a long pull timeout that must not hold up the stop."""

from wek_testing import harness_errors as errors


def test_no_stream_fails_the_start_with_the_settings_in_the_text(lsl, unique):
    node = lsl.harness()
    node.create({"resolveTimeoutS": 0.3})
    events = node.step("start")
    text = "No LSL stream found (name= type=EEG source_id=)"
    assert errors(events) == [text]
    assert node.logs("LslInlet onStart failed")[0]["context"] == {"error": text}
    assert node.logs("LslInlet onStart failed")[0]["levelName"] == "ERROR"
    assert node.logs("Resolving any LSL stream")[0]["context"] == {"streamType": "EEG"}
    assert not node.logs("LSL waits clamped to the start time limit")  # 2 x 0.3 s fits

    name = unique("absent")
    node.step("destroy")
    node.create({"streamName": name, "streamType": "X", "sourceId": ""})
    events = node.step("start")
    assert errors(events) == [f"No LSL stream found (name={name} type=X source_id=)"]
    # Stopped after a failed start: stop logs nothing, shutdown only its own entry.
    node.step("stop")
    node.step("shutdown")
    assert not node.logs("LslInlet stopped")
    assert node.logs("LslInlet shutdown complete")


def test_a_lost_source_without_source_id_is_resolved_again_and_read_on(lsl, unique):
    name = unique("n")
    peer = lsl.peer(name, "EEG", 2, 100.0)  # no source id: liblsl cannot recover it itself
    node = lsl.harness()
    node.create({"streamName": name})
    assert not errors(node.step("start"))
    peer.send(cmd="wait_consumer", timeout=10)
    peer.send(cmd="push", samples=[[float(i), -float(i)] for i in range(200)])
    node.wait_samples(200)
    peer.send(cmd="close")
    node.wait_log("LSL stream lost; resolving it again")
    assert node.samples() == 200
    assert node.logs("LSL stream lost; resolving it again")[0]["context"] == {
        "by": "name", "value": name, "losses": 1, "totalLosses": 1}

    # The outlet comes back (a restarted program): the same node reads it on, with no new start.
    peer2 = lsl.peer(name, "EEG", 3, 50.0)
    again = node.wait_log("LSL stream resolved again")[0]["context"]
    assert again["name"] == name and again["channel_count"] == 3 and again["nominal_srate"] == 50.0
    assert again["times"] == 1
    peer2.send(cmd="wait_consumer", timeout=10)
    peer2.send(cmd="push", samples=[[1.0, 2.0, 3.0]] * 5)
    node.wait_samples(205)
    assert [p["values"] for p in node.packets()][-1][2][-1] == 3.0
    assert len(node.logs("LSL inlet opened")) == 1
    node.step("destroy")  # the destructor stops and joins the thread
    assert node.logs("LslInlet stopped")[-1]["context"] == {"samplesEmitted": 205}
    assert node.logs()[-1]["message"] == "LslInlet shutdown complete"


def test_a_stop_while_the_lost_stream_is_looked_for_ends_at_once(lsl, unique):
    name = unique("n")
    peer = lsl.peer(name, "EEG", 1, 100.0)
    node = lsl.harness()
    node.create({"streamName": name})
    assert not errors(node.step("start"))
    peer.send(cmd="wait_consumer", timeout=10)
    peer.send(cmd="close")
    node.wait_log("LSL stream lost; resolving it again")
    node.step("stop", timeout=10)
    assert node.logs("LslInlet stopped")[0]["context"] == {"samplesEmitted": 0}
    assert not node.logs("LSL stream resolved again")


def test_starts_stops_and_signals(lsl, unique):
    source = unique("s")
    peer = lsl.peer(unique("n"), "EEG", 1, 100.0, source)
    node = lsl.harness()
    node.create({"sourceId": source})
    assert node.step("stop") and not node.logs("LslInlet stopped")  # before any start: nothing
    node.step("start")
    before = len(node.logs())
    assert not node.step("start")[1:-1] and len(node.logs()) == before  # second start: nothing at all
    peer.send(cmd="wait_consumer", timeout=10)
    peer.send(cmd="push", samples=[[float(i)] for i in range(500)])
    node.wait_samples(500)
    node.step("stop")
    node.step("stop")
    assert [e["context"] for e in node.logs("LslInlet stopped")] == [{"samplesEmitted": 500}]

    node.step("start")
    peer.send(cmd="wait_consumer", timeout=10)
    peer.send(cmd="push", samples=[[float(i)] for i in range(300)])
    node.wait_samples(800)
    for name in ("RECORD_START", "STOP", "anything"):
        node.step("signal", name=name, args={"x": 1})
    assert [e["context"] for e in node.logs("LslInlet signal")] == [
        {"signal": "RECORD_START"}, {"signal": "STOP"}, {"signal": "anything"}]
    node.step("shutdown")
    node.step("shutdown")
    assert [e["context"] for e in node.logs("LslInlet stopped")] == [{"samplesEmitted": 500}, {"samplesEmitted": 800}]
    assert len(node.logs("LslInlet shutdown complete")) == 2
    assert node.samples() == 800


def test_a_long_pull_timeout_neither_delays_samples_nor_holds_up_the_stop(lsl, unique):
    # liblsl's close_stream leaves a waiting pull alone; the node must not wait its 60 s out.
    source = unique("s")
    peer = lsl.peer(unique("n"), "EEG", 1, 100.0, source)
    node = lsl.harness()
    node.create({"sourceId": source, "pullTimeoutS": 60.0})
    node.step("start")
    peer.send(cmd="wait_consumer", timeout=10)
    peer.send(cmd="push", samples=[[1.0], [2.0]])
    node.wait_samples(2, timeout=20)
    node.step("stop", timeout=20)
    assert node.logs("LslInlet stopped")[0]["context"] == {"samplesEmitted": 2}

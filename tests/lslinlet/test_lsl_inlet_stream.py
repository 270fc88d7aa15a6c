"""LslInlet against a real pylsl outlet: resolution by source id, name or type, every value in
order at 32 channels x 1 kHz, time-corrected timestamps, the LSL times and the nominal rate."""
import pytest

from wek_testing import harness_errors


@pytest.mark.parametrize("selector", ["sourceId", "streamName", "streamType", "sourceIdOverName"])
def test_resolves_by_source_id_name_or_type_and_emits_the_outlet_values(lsl, unique, selector):
    name, kind, source = unique("n"), unique("T"), unique("s")
    peer = lsl.peer(name, kind, 3, 50.0, source)
    config = {"sourceId": {"sourceId": source},
              "streamName": {"streamName": name},
              "streamType": {"streamType": kind},
              "sourceIdOverName": {"sourceId": source, "streamName": "no-such-stream"}}[selector]
    node = lsl.harness()
    node.create({**config, "scaleUv": 2.0, "resolveTimeoutS": 1.0})
    events = node.step("start")
    assert not harness_errors(events), events
    expected = {"sourceId": "Resolving LSL stream by source_id", "streamName": "Resolving LSL stream by name",
                "streamType": "Resolving any LSL stream", "sourceIdOverName": "Resolving LSL stream by source_id"}
    assert node.logs(expected[selector])
    resolved = node.logs("LSL stream resolved")[0]["context"]
    assert resolved["name"] == name and resolved["type"] == kind and resolved["source_id"] == source
    assert resolved["channel_count"] == 3 and resolved["nominal_srate"] == 50.0
    assert [e["message"] for e in node.logs()][-2:] == ["LSL inlet opened", "LslInlet running"]

    samples = [[0.5, -1.25, 3.0], [4.0, 5.5, -6.0], [7.0, 8.0, 9.25]]
    stamps = [100.0, 100.02, 100.04]
    peer.send(cmd="wait_consumer", timeout=10)
    peer.send(cmd="push", samples=samples, timestamps=stamps)
    node.wait_samples(3)
    values = [[], [], []]
    lsl_times = []
    for block in node.packets():
        assert set(block) == {"values", "timestamps", "lslTimestamps", "sampleRateHz"}
        for c in range(3):
            values[c] += block["values"][c]
        lsl_times += block["lslTimestamps"][0]
        assert block["sampleRateHz"] == [[50.0]]
    assert values == [[2 * s[c] for s in samples] for c in range(3)]  # scaled by 2: 0.5 -> 1.0
    assert lsl_times == stamps
    node.step("stop")
    assert node.logs("LslInlet stopped")[-1]["context"] == {"samplesEmitted": 3}


def test_32_channels_at_1khz_arrive_in_order_with_none_lost_and_corrected_times(lsl, unique):
    channels, rate, count = 32, 1000.0, 4000
    source = unique("s")
    peer = lsl.peer(unique("n"), "EEG", channels, rate, source)
    node = lsl.harness()
    node.create({"sourceId": source})
    node.step("start")
    peer.send(cmd="wait_consumer", timeout=10)
    peer.send(cmd="stream", count=count)
    streamed = peer.wait(lambda ev: [e for e in ev if e["event"] == "streamed"], 60, "the stream to be sent")[0]
    node.wait_samples(count, timeout=30)
    node.step("stop")

    blocks = node.packets()
    assert sum(len(b["lslTimestamps"][0]) for b in blocks) == count
    start = streamed["stamps"][0]
    got = [[] for _ in range(channels)]
    lsl_times, corrected = [], []
    for block in blocks:
        assert len(block["values"]) == channels
        for c in range(channels):
            got[c] += block["values"][c]
        lsl_times += block["lslTimestamps"][0]
        corrected += block["timestamps"][0]
        # One correction per block: the difference is the same for every sample of it.
        offsets = {round(t - l * 1e6, 3) for t, l in zip(block["timestamps"][0], block["lslTimestamps"][0])}
        assert len(offsets) == 1 or max(offsets) - min(offsets) < 0.01
        assert block["sampleRateHz"] == [[rate]]
    for c in range(channels):
        assert got[c] == [float(k * channels + c) for k in range(count)]
    assert lsl_times == [start + k / rate for k in range(count)]  # as the peer stamped them
    # Peer and node share this machine's clock: the correction is tiny, the unit microseconds.
    assert all(abs(t - l * 1e6) < 1000.0 for t, l in zip(corrected, lsl_times))
    assert node.logs("LslInlet stopped")[-1]["context"] == {"samplesEmitted": count}

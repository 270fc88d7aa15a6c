"""Both filter nodes under graph_host with blocks they cannot filter: every dropped block counts
once in the node's "errors", while the log gets at most one ERROR a second per kind, with the
count, and the stop tells the rest; a design no channel count can build fails the start."""
import pathlib

import pytest

from wek_testing import read_json_lines

PACKETS = 300


def plugin(wek_binary, name):
    return str(wek_binary(f"lib{name}.so"))


def pipeline(wek_binary, sink, module, config, channels=3):
    return {
        "logLevel": "info",
        "nodes": [
            {"id": "source", "module_path": plugin(wek_binary, "nodes_test_source"),
             "config": {"count": PACKETS, "channels": channels, "samples": 2, "intervalMs": 1}},
            {"id": "filter", "module_path": plugin(wek_binary, module), "config": config},
            {"id": "sink", "module_path": plugin(wek_binary, "nodes_test_sink"), "config": {"path": str(sink)}},
        ],
        "pipes": [{"source": "source", "destination": "filter"}, {"source": "filter", "destination": "sink"}],
    }


def stats(runner, node="filter"):
    return {n["id"]: n for n in runner.request("info")["data"]["nodes"]}[node]


@pytest.mark.parametrize("module, config, message", [
    ("recursivefilter", {"num_channels": 2, "sampling_rate": 250.0},
     "Filter bank could not filter the block, dropping it"),
    ("transversalfilter", {"num_channels": 2, "sampling_rate": 250.0},
     "Block channel count does not match the filter chain, block dropped"),
])
def test_blocks_of_another_channel_count_count_once_each_and_log_once_a_second(
        launch, wek_binary, short_dir, wait_for, module, config, message):
    r = launch(pipeline(wek_binary, short_dir / "sink.jsonl", module, config))
    assert r.request("start")["success"] is True
    wait_for(lambda: stats(r)["processed"] == PACKETS, timeout=60, what="every block at the filter")
    assert stats(r)["errors"] == PACKETS and stats(r)["emitted"] == 0
    assert r.request("stop")["success"] is True
    records = [x for x in read_json_lines(pathlib.Path(r.handshake["logFile"]))
               if x["nodeId"] == "filter" and x["message"] == message]
    errors = [x for x in records if x["levelName"] == "ERROR"]
    assert errors and len(errors) < PACKETS / 10
    assert all(b["wallTimeMs"] - a["wallTimeMs"] >= 900 for a, b in zip(errors, errors[1:]))
    # The ERRORs and the stop's WARNING together tell every dropped block.
    assert [x["levelName"] for x in records if x["levelName"] != "ERROR"] in (["WARNING"], [])
    assert sum(x["context"]["failedPackets"] for x in records) == PACKETS
    assert records[-1]["context"]["totalFailedPackets"] == PACKETS
    assert errors[0]["context"]["channels"] == 3


@pytest.mark.parametrize("module, config, error", [
    # No channel count: the design is checked with one channel, as every count would refuse it.
    ("recursivefilter", {"sampling_rate": 250.0, "filter_configs": [{"type": "lowpass", "cutoff": 200.0}]},
     "Error setting up filters"),
    ("transversalfilter", {"sampling_rate": 250.0, "filter_configs": [{"type": "highpass",
                                                                        "transition_frequency_1": 10.0}]},
     "Filter design refused"),
    ("recursivefilter", {"num_channels": 2, "sampling_rate": 250.0,
                         "filter_configs": [{"type": "lowpass", "cutoff": 200.0}]}, "Error setting up filters"),
])
def test_a_design_no_channel_count_can_build_fails_the_start(launch, wek_binary, short_dir, module, config, error):
    r = launch(pipeline(wek_binary, short_dir / "sink.jsonl", module, config))
    started = r.request("start")
    assert started["success"] is False
    assert started["message"].startswith(f"Node 'filter' failed to start: {error}"), started


@pytest.mark.parametrize("module", ["recursivefilter", "transversalfilter"])
def test_a_buildable_design_without_a_count_starts_and_takes_the_count_from_the_first_block(
        launch, wek_binary, short_dir, wait_for, module):
    sink = short_dir / "sink.jsonl"
    r = launch(pipeline(wek_binary, sink, module, {"sampling_rate": 250.0}, channels=5))
    assert r.request("start")["success"] is True
    wait_for(lambda: stats(r)["processed"] == PACKETS, timeout=60, what="every block at the filter")
    assert stats(r)["errors"] == 0
    wait_for(lambda: len(read_json_lines(sink)) == PACKETS, what="every filtered block at the sink")
    assert all(len(p["value"]["values"]) == 5 for p in read_json_lines(sink))

"""Both filter nodes share their block path: neither writes a record at INFO per block."""
import pytest

from wek_testing import binary, block, run_harness
from wek_testing import harness_blocks as blocks, harness_logs as logs, harness_logs_between

FIR = ("libtransversalfilter.so", "TransversalFilter")
IIR = ("librecursivefilter.so", "RecursiveFilter")


@pytest.mark.parametrize("node, config, emitted", [
    (FIR, {"num_channels": 2, "filter_configs": [{"is_custom": True, "coeffs": [0.5, 0.25]}]}, 5),
    (IIR, {"num_channels": 2, "sampling_rate": 250.0}, 5),
    # A bank that cannot be built is tried once for the blocks' channel count, not per block.
    (FIR, {"num_channels": 2, "filter_configs": [{"number_of_taps": 0}]}, 0),
    (IIR, {"num_channels": 2, "sampling_rate": 250.0,
           "filter_configs": [{"type": "bandpass", "cutoff": 5.0, "bandwidth": 20.0}]}, 0),
])
def test_blocks_write_no_record_at_info(node, config, emitted):
    module, name = node
    steps = [{"cmd": "create", "module": str(binary(module)), "config": config}, {"cmd": "start"}]
    steps += [{"cmd": "data", "packet": block([[1.0, 2.0], [3.0, 4.0]], [[0.0, 1.0]])}] * 5
    rc, events = run_harness(steps + [{"cmd": "stop"}])
    assert rc == 0 and len(blocks(events)) == emitted
    between = harness_logs_between(events, f"{name} started", f"{name} stopped")
    assert [e["levelName"] for e in between if e["message"] == "onData called"] == ["DEBUG"] * 5
    at_info = [e["message"] for e in between if e["levelName"] == "INFO"]
    if emitted:
        assert at_info == []
    else:  # the first block's attempt only, then one ERROR a second, each dropped block marked
        assert at_info == []
        refused = logs(events, "Failed to initialize filter even with auto-detected channels")
        assert [e["levelName"] for e in refused] == ["ERROR"] + ["DEBUG"] * 4 + ["WARNING"]
        assert refused[-1]["context"] == {"failedPackets": 4, "totalFailedPackets": 5}
        assert len(logs(events, "Error setting up filters")) == 2

"""The filter plug-ins' offline runners through plugin_main: the success line and status 0 only for
a run whose bank was built and that logged no ERROR; otherwise the error and status 1."""
import json
import subprocess

import pytest

from wek_testing import binary

ROWS = [[1.0, 0.0, 0.0, 0.5, 2.0], [0.0, 1.0, 0.0, -1.0, 0.25]]
IIR = "librecursivefilter.so"
FIR = "libtransversalfilter.so"
KAISER = {"window_type": "kaiser", "type": "lowpass", "ripple": 0.0001, "transition_width": 0.001,
          "transition_frequency_1": 30.0}
KAISER_REFUSED = ("calculateKaiserParams: Kaiser design refused, ripple and transWidth must be positive and give a "
                  "finite length of at most 65535 taps")

# plug-in, configuration, input rows, status, the standard error's last line (None: empty)
CASES = {
    "iir good": (IIR, {"num_channels": 2, "sampling_rate": 250.0, "filter_configs": [{"order": 3, "cutoff": 40.0}]},
                 ROWS, 0, None),
    "iir bank from the first block": (IIR, {"sampling_rate": 250.0, "filter_configs": [{"cutoff": 40.0}]},
                                      ROWS, 0, None),
    "iir order the bank cannot build": (
        IIR, {"num_channels": 2, "sampling_rate": 250.0, "filter_configs": [{"order": 1000000}]}, ROWS, 1,
        "Error: Error setting up filters: order 1000000 is out of range"),
    "iir block of the wrong channel count": (
        IIR, {"num_channels": 3, "sampling_rate": 250.0}, ROWS, 1,
        "Error: Filter bank could not filter the block, dropping it"),
    "fir good": (FIR, {"num_channels": 2, "filter_configs": [{"is_custom": True, "coeffs": [0.5, 0.5]}]},
                 ROWS, 0, None),
    "fir kaiser design refused": (FIR, {"num_channels": 2, "sampling_rate": 250.0, "filter_configs": [KAISER]},
                                  ROWS, 1, "Error: Filter design refused: " + KAISER_REFUSED),
    "fir block of the wrong channel count": (
        FIR, {"num_channels": 3, "filter_configs": [{"is_custom": True, "coeffs": [0.5, 0.5]}]}, ROWS, 1,
        "Error: Block channel count does not match the filter chain, block dropped"),
    "iir band edge past Nyquist": (
        IIR, {"num_channels": 2, "sampling_rate": 250.0,
              "filter_configs": [{"type": "bandpass", "cutoff": 120.0, "bandwidth": 20.0}]}, ROWS, 1,
        "Error: Error setting up filters: band edge cutoff + bandwidth/2 = 130 Hz is not strictly between 0 and "
        "125 Hz (half the sampling rate)"),
    "fir band edge past Nyquist": (
        FIR, {"num_channels": 2, "sampling_rate": 250.0, "filter_configs": [
            {"type": "bandpass", "transition_frequency_1": 110, "transition_frequency_2": 130, "number_of_taps": 65}]},
        ROWS, 1,
        "Error: Error setting up filters: band edge transition_frequency_2 = 130 Hz is not strictly between 0 and "
        "125 Hz (half the sampling rate)"),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_filter_runner_status(tmp_path, name):
    plugin, config, rows, status, error = CASES[name]
    (tmp_path / "c.json").write_text(json.dumps(config))
    (tmp_path / "d.json").write_text(json.dumps(rows))
    out = tmp_path / "out.json"
    done = subprocess.run([str(binary("plugin_main")), str(binary(plugin)), "c.json", "d.json", str(out)],
                          cwd=tmp_path, capture_output=True, text=True, timeout=60)
    success = ("IIR" if plugin == IIR else "FIR") + " filter processing completed successfully!"
    assert done.returncode == status, done
    assert (success in done.stdout.splitlines()) == (status == 0), done.stdout
    if error is None:
        assert json.loads(out.read_text())["values"]
    else:
        assert done.stderr.splitlines()[-1] == error
        assert out.read_text() == ""  # nothing filtered went out
    if name == "fir kaiser design refused":
        assert KAISER_REFUSED in done.stdout.splitlines()  # the library's own text is kept

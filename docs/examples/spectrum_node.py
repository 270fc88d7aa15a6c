"""A Python pipeline node: the magnitude spectrum of each block, for the spectral power node.

Input: blocks with "values" (one row per channel) and "timestamps", as the sources emit.
Output: one block per input block with "magnitudes" (one row per channel, one column per
frequency bin), "frequencies" (one row: the bin frequencies in Hz) and the input's
"timestamps". py_config: {"sampleRate": Hz (default 250), "minSamples": the fewest samples
worth a spectrum (default 8)}.
"""
import numpy as np


class UDFNode:
    def __init__(self, config, produce_callback, log_callback):
        self.rate = float(config.get("sampleRate", 250))
        self.min_samples = int(config.get("minSamples", 8))
        self.produce = produce_callback
        self.log = log_callback  # None when the host gives no log callback
        self.blocks = 0

    def on_start(self):
        self.blocks = 0
        if self.log:
            self.log("INFO", "spectrum node started", {"sampleRate": self.rate})

    def on_stop(self):
        if self.log:
            self.log("INFO", "spectrum node stopped", {"blocks": self.blocks})

    def on_signal(self, name, args):
        if self.log:
            self.log("INFO", "signal", {"name": name, "args": args})

    def on_data(self, packet):
        # A SampleBlock arrives as a dict of lists of rows; other packets are passed over.
        if not isinstance(packet, dict) or "values" not in packet:
            return
        values = np.asarray(packet["values"], dtype=float)
        if values.ndim != 2 or values.shape[1] < self.min_samples:
            return
        magnitudes = np.abs(np.fft.rfft(values, axis=1))
        frequencies = np.fft.rfftfreq(values.shape[1], d=1.0 / self.rate)
        block = {"magnitudes": magnitudes.tolist(), "frequencies": [frequencies.tolist()]}
        if "timestamps" in packet:
            block["timestamps"] = [[float(t) for t in row] for row in packet["timestamps"]]
        self.blocks += 1
        self.produce(block)  # every value a float: the block leaves as a SampleBlock

"""A Python node's script, each method's body given as one line of code."""

TEMPLATE = """
import ctypes, sys, threading
class UDFNode:
    def __init__(self, config, produce, log):
        self.produce = produce
        {init}
    def on_start(self):
        {start}
    def on_stop(self):
        {stop}
    def on_data(self, data):
        {data}
        {after_data}
    def on_signal(self, name, args):
        {signal}
"""

# The line that makes a method fail with a plain exception.
FAILING = 'raise ValueError("boom")'


def script(forward=False, **bodies):
    """The script with the given method bodies ("pass" for the others); forward=True passes each
    packet on once on_data's body has run."""
    parts = {"init": "pass", "start": "pass", "stop": "pass", "data": "pass", "signal": "pass"}
    parts.update(bodies)
    return TEMPLATE.format(after_data="self.produce(data)" if forward else "pass", **parts)

"""The examples of the reference in docs/ and of the front page README.md: blocks marked
<!-- example: NAME --> just above a fenced code block; and how the tests reach the programs."""
import json
import os
import re
import signal
import subprocess
import sys

from wek_testing import BUILD_DIR, SOURCE_DIR, ask

DOCS = SOURCE_DIR / "docs"
PAGES = [SOURCE_DIR / "README.md", *sorted(DOCS.glob("*.md"))]
PYTHON = sys.executable
REQUEST_TOOL = DOCS / "examples" / "wek_request.py"
SERVER_ADDRESS = "ipc:///tmp/wek-interface.sock"
EXECUTOR_ADDRESS = "ipc:///tmp/wek-executor.sock"
_EXAMPLE = re.compile(r"<!-- example: (?P<name>[\w.-]+) -->\s*\n```(?P<lang>\w*)\n(?P<body>.*?)\n```", re.S)


def examples(prefix=""):
    """{name: (language, text)} of every example whose name starts with prefix."""
    found = {}
    for page in PAGES:
        for match in _EXAMPLE.finditer(page.read_text()):
            name = match["name"]
            assert name not in found, f"example {name} appears twice"
            if name.startswith(prefix):
                found[name] = (match["lang"], match["body"] + "\n")
    return found


def with_build(text):
    """The examples name the plug-ins as build/lib/...: the build of this test run."""
    return text.replace("build/lib/", f"{BUILD_DIR}/lib/")



def answers(address, request, timeout=1.0):
    return ask(address, request, timeout) is not None


def stop(proc, sig=signal.SIGINT, timeout=30):
    """End a process group started with start_new_session; its exit status."""
    if proc.poll() is None:
        os.killpg(proc.pid, sig)
    return proc.wait(timeout=timeout)


def run_requests(text, address, *args, timeout=180):
    """wek_request.py with these request lines, as the pages run it (the executor's protocol for its address)."""
    protocol = ["--protocol", "executor"] if address == EXECUTOR_ADDRESS else []
    return subprocess.run([PYTHON, str(REQUEST_TOOL), *protocol, "--address", address, *args], input=with_build(text),
                          capture_output=True, text=True, timeout=timeout, cwd=SOURCE_DIR)

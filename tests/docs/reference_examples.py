"""The examples of the reference in docs/: blocks marked <!-- example: NAME --> just above a
fenced code block."""
import re

from wek_testing import SOURCE_DIR

DOCS = SOURCE_DIR / "docs"
_EXAMPLE = re.compile(r"<!-- example: (?P<name>[\w.-]+) -->\s*\n```(?P<lang>\w*)\n(?P<body>.*?)\n```", re.S)


def examples(prefix=""):
    """{name: (language, text)} of every example whose name starts with prefix."""
    found = {}
    for page in sorted(DOCS.glob("*.md")):
        for match in _EXAMPLE.finditer(page.read_text()):
            name = match["name"]
            assert name not in found, f"example {name} appears twice"
            if name.startswith(prefix):
                found[name] = (match["lang"], match["body"] + "\n")
    return found

"""The guide's Python code runs: its ```python blocks are executed in order,
in one namespace, in a fresh interpreter started at the repository's root,
as a reader would run them."""

import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[3]
GUIDE = ROOT / "docs" / "guide.md"

RUNNER = r'''
import pathlib, re, sys
text = pathlib.Path(sys.argv[1]).read_text(encoding="utf-8")
namespace = {"__name__": "__guide__"}
for match in re.finditer(r"^```python\n(.*?)^```", text, re.S | re.M):
    line = text.count("\n", 0, match.start()) + 2
    # Padding keeps the guide's line numbers in tracebacks.
    exec(compile("\n" * (line - 1) + match.group(1), sys.argv[1], "exec"), namespace)
    print(f"block at line {line} ran", flush=True)
'''


def blocks():
    text = GUIDE.read_text(encoding="utf-8")
    return [text.count("\n", 0, m.start()) + 2
            for m in re.finditer(r"^```python\n(.*?)^```", text, re.S | re.M)]


def test_every_python_block_of_the_guide_runs():
    result = subprocess.run([sys.executable, "-c", RUNNER, str(GUIDE)], cwd=ROOT,
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr[-4000:]
    ran = [line for line in result.stdout.splitlines() if line.endswith(" ran")]
    assert ran == [f"block at line {n} ran" for n in blocks()]
    assert result.stderr == ""


def test_the_guide_prints_what_its_comments_say():
    result = subprocess.run([sys.executable, "-c", RUNNER, str(GUIDE)], cwd=ROOT,
                            capture_output=True, text=True, timeout=600)
    printed = [line for line in result.stdout.splitlines() if not line.endswith(" ran")]
    text = GUIDE.read_text(encoding="utf-8")
    promised = []
    for m in re.finditer(r"^```python\n(.*?)^```", text, re.S | re.M):
        promised += [c.group(1) for c in re.finditer(r"print\(.*\)\s+# (.*)$", m.group(1), re.M)]
    assert printed == promised

"""The examples run and leave the handle registry as they found it."""

import subprocess
import sys

from conftest import ROOT


def test_quickstart_runs_end_to_end():
    result = subprocess.run([sys.executable, str(ROOT / "examples" / "quickstart.py")],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "equal: True" in out
    assert "overlaps the original in 256 of 256 segments" in out
    assert out.rstrip().endswith("All handles released: 0 left over.")

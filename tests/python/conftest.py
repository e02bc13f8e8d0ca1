"""Shared fixtures of the Python tests: the installed module and the
function table it was generated from."""

import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))

import functable  # noqa: E402

import _hv  # noqa: E402

_hv.ModuleInit()


@pytest.fixture(scope="session")
def table():
    return functable.parse()


@pytest.fixture
def hv():
    return _hv


def run_python(code: str, env=None) -> subprocess.CompletedProcess:
    """Runs code in a fresh interpreter (a fresh registry), returning the result."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=600, env=env)

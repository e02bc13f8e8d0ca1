"""The package's global settings: the number of threads of batch
operations (`hv.set_threads`, checked like the native `threads` arguments)
and the SIMD target the environment variable HV_SIMD asks for."""

import os
import subprocess
import sys

import numpy as np
import pytest

import hv
from hv._block import MAX_THREADS
from hv import _native_ext


@pytest.fixture
def kept_threads():
    previous = hv.threads()
    yield previous
    hv.set_threads(previous)


@pytest.mark.parametrize("count, error, message", [
    (0, ValueError, "the number of threads must be between 1 and 1024, got 0$"),
    (-3, ValueError, "the number of threads must be between 1 and 1024, got -3$"),
    (1025, ValueError, "the number of threads must be between 1 and 1024, got 1025$"),
    (2**31, ValueError, "the number of threads must be between 1 and 1024, got 2147483648$"),
    (2**64, ValueError, "the number of threads must be between 1 and 1024, got 18446744073709551616$"),
    (2.0, TypeError, "the number of threads must be an integer, not float"),
    ("4", TypeError, "the number of threads must be an integer, not str"),
    (True, TypeError, "the number of threads must be an integer, not bool"),
    (np.bool_(True), TypeError, "the number of threads must be an integer, not bool"),
    (None, TypeError, "the number of threads must be an integer, not NoneType"),
])
def test_set_threads_refuses_counts_outside_the_range_and_keeps_the_setting(kept_threads, count, error, message):
    with pytest.raises(error, match=f"^{message}"):
        hv.set_threads(count)
    assert hv.threads() == kept_threads
    hv.sparkles(["a", "b"]).bind(hv.sparkles(["c", "d"]))  # the next batch operation runs


def test_set_threads_takes_the_whole_range_and_batch_operations_run_with_it(kept_threads):
    rows = hv.sparkles([f"w{i}" for i in range(5)])
    expected = rows.bind(rows)
    assert hv.set_threads(np.int64(1)) == kept_threads and hv.threads() == 1
    assert type(hv.threads()) is int
    assert hv.set_threads(MAX_THREADS) == 1
    assert rows.bind(rows) == expected  # a part per row: five threads, not 1024
    assert hv.sparkles([f"w{i}" for i in range(5)]) == rows


def test_the_native_threads_arguments_have_the_same_range():
    block = hv.sparkles(["a"])
    assert _native_ext.block_permute(block, 1, MAX_THREADS) == block.permute(1)
    for threads, message in [(MAX_THREADS + 1, r"threads 1025 is more than 1024\?"),
                             (0, r"threads 0 is not positive\?")]:
        with pytest.raises(hv.InvalidArgument, match=f"^{message}"):
            _native_ext.block_permute(block, 1, threads)


SIMD_SCRIPT = """
import hv
rows = hv.sparkles([f"w{i}" for i in range(9)], model=hv.Model.MODEL_4G_16BIT)
print(rows.overlaps(rows).sum(), rows.bind(rows)[3].stable_hash)
"""


def run_with_simd(value):
    env = dict(os.environ)
    env.pop("HV_SIMD", None)
    if value is not None:
        env["HV_SIMD"] = value
    done = subprocess.run([sys.executable, "-c", SIMD_SCRIPT], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout, done.stderr


def test_hv_simd_takes_any_case_and_warns_once_about_a_name_it_cannot_use():
    expected, quiet = run_with_simd(None)
    assert quiet == ""
    for value in ("portable", "PORTABLE", "Portable", ""):
        assert run_with_simd(value) == (expected, "")
    out, err = run_with_simd("bogus")
    assert out == expected  # the widest target, with the same bits
    assert err.startswith('hv: HV_SIMD="bogus" names no SIMD target (portable, avx2, avx512); using ')
    assert err.count("\n") == 1
    for value in ("avx2", "AVX512"):
        out, err = run_with_simd(value)
        assert out == expected
        assert err == "" or err.startswith(f'hv: HV_SIMD="{value.lower()}" names a target this processor '
                                           "cannot run; using ")

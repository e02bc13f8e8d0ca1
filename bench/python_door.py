"""The cost of the hv package over the module calls it makes, measured side
by side in one run:

1. operators through `hv` against the bare `_hv` call each one wraps (the
   call plus taking and dropping the reference on its result, which any
   caller of `_hv` must do); the target is at most 1.5x the bare call plus
   1 microsecond;
2. `x.offsets` of the largest model against a numpy copy of the same bytes
   (target: within 2x);
3. pickling 10,000 bundles of 64 sparkles (drawn from a vocabulary) at
   4,096 segments: time of a round trip, pickle size, and the memory the
   loaded bundles take against the bytes of their cores (target: under 2 s
   and under 2x);
4. a multiprocessing.Pool returning those bundles against returning their
   offsets as numpy arrays (target: no slower).

Run: .venv/bin/python bench/python_door.py [--quick]
"""

from __future__ import annotations

import multiprocessing
import os
import pickle
import sys
import time
import timeit

import numpy as np

import _hv
import hv
from timing import QUICK


def best_us(fn, number: int, repeat: int = 7) -> float:
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number * 1e6


def _operator_rows(model: hv.Model) -> None:
    a, b = hv.sparkle("a", model=model), hv.sparkle("b", model=model)
    ah, bh = a.handle, b.handle
    pair = _hv.Slice_hv_HyperBinary_CTor()
    _hv.IncRef(pair)
    _hv.Slice_hv_HyperBinary_append(pair, ah)
    _hv.Slice_hv_HyperBinary_append(pair, bh)

    def owned(fn, *args):
        def call():
            h = fn(*args)
            _hv.IncRef(h)
            _hv.DecRef(h)
        return call

    cases = [
        ("a * b", owned(_hv.hv_Bind, pair), lambda: a * b),
        ("a / b", owned(_hv.hv_Release, ah, bh), lambda: a / b),
        ("a ** 3", owned(_hv.hv_HyperBinary_Power, ah, 3), lambda: a ** 3),
        ("~a", owned(_hv.hv_Inverse, ah), lambda: ~a),
        ("a @ b", lambda: _hv.hv_Overlap(ah, bh), lambda: a @ b),
        ("a == b", lambda: _hv.hv_Equal(ah, bh), lambda: a == b),
    ]
    number = 20_000 if model != hv.Model.MODEL_4G_16BIT else 1_000
    if QUICK:
        number //= 10
    for name, bare_fn, hv_fn in cases:
        bare = best_us(bare_fn, number)
        through = best_us(hv_fn, number)
        budget = 1.5 * bare + 1.0
        mark = "" if through <= budget else "  OVER"
        print(f"   {model.name:<16} {name:<10} {bare:9.2f} {through:9.2f} "
              f"{through / bare:6.2f} {budget:9.2f}{mark}")
    _hv.DecRef(pair)


def overheads() -> None:
    print("1. operators: microseconds per call, hv against the bare _hv call")
    print(f"   {'model':<16} {'operation':<10} {'bare':>9} {'hv':>9} {'ratio':>6} {'budget':>9}")
    for model in (hv.Model.MODEL_64K_8BIT, hv.Model.MODEL_16M_12BIT, hv.Model.MODEL_4G_16BIT):
        _operator_rows(model)


def _offsets_row(model: hv.Model) -> None:
    x = hv.SparseOperation(model, seed=1).random_vector()
    packed = np.frombuffer(bytes(x.packed), np.uint8)
    get = best_us(lambda: x.offsets, 2_000)
    copy = best_us(packed.copy, 2_000)
    print(f"   {model.name:<16} offsets {get:8.2f}  copy {copy:8.2f}  ratio {get / copy:5.2f}")


def offsets() -> None:
    print("2. offsets: microseconds, x.offsets against a numpy copy of the same bytes")
    for model in hv.Model:
        _offsets_row(model)


VOCABULARY = 2_000
BUNDLES = 2_000 if QUICK else 10_000
MEMBERS = 64
MODEL = hv.Model.MODEL_16M_12BIT  # 4,096 segments


def make_bundles(start: int, count: int, words: list) -> list:
    rng = np.random.default_rng(start)
    return [hv.bundle([words[i] for i in rng.integers(0, VOCABULARY, MEMBERS)], seed=start + k)
            for k in range(count)]


def vocabulary() -> list:
    return [hv.sparkle(f"w{i}", model=MODEL) for i in range(VOCABULARY)]


# Loads a pickle (and its out-of-band buffers) in a fresh interpreter and
# prints the seconds taken and the resident memory it added: nothing was
# freed before, so the growth is what the loaded objects hold.
_LOAD_CHILD = """
import os, pickle, sys, time
import hv
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
with open(sys.argv[1], "rb") as f:
    data = f.read()
buffers = []
if len(sys.argv) > 2:
    with open(sys.argv[2], "rb") as f:
        blob = f.read()
    sizes = [int(n) for n in sys.argv[3].split(",")]
    view, at = memoryview(blob), 0
    for n in sizes:
        buffers.append(view[at:at + n])
        at += n
import ctypes
trim = ctypes.CDLL("libc.so.6").malloc_trim
trim(0)
before = rss()
start = time.perf_counter()
back = pickle.loads(data, buffers=buffers)
took = time.perf_counter() - start
# Memory freed while loading (the payload's temporary copies) goes back to
# the system, so that what remains is what the loaded objects hold.
trim(0)
print(took, rss() - before, len(back))
"""


def pickling() -> None:
    import subprocess
    import tempfile

    print(f"3. pickling {BUNDLES:,} bundles of {MEMBERS} sparkles at {MODEL.cardinality:,} segments "
          f"(vocabulary of {VOCABULARY:,})")
    bundles = make_bundles(0, BUNDLES, vocabulary())
    cores = BUNDLES * MODEL.packed_size
    with tempfile.TemporaryDirectory() as folder:
        for protocol in (4, 5):
            buffers: list = []
            start = time.perf_counter()
            data = pickle.dumps(bundles, protocol=protocol,
                                buffer_callback=buffers.append if protocol == 5 else None)
            dumped = time.perf_counter() - start
            start = time.perf_counter()
            assert pickle.loads(data, buffers=buffers) == bundles
            loaded = time.perf_counter() - start
            size = len(data) + sum(b.raw().nbytes for b in buffers)
            args = [os.path.join(folder, "data")]
            with open(args[0], "wb") as f:
                f.write(data)
            if buffers:
                args += [os.path.join(folder, "buffers"), ",".join(str(b.raw().nbytes) for b in buffers)]
                with open(args[1], "wb") as f:
                    for b in buffers:
                        f.write(b.raw())
            out = subprocess.run([sys.executable, "-c", _LOAD_CHILD, *args], check=True,
                                 capture_output=True, text=True).stdout.split()
            grown = int(out[1])
            label = f"protocol {protocol}" + (" (cores out of band)" if protocol == 5 else "")
            print(f"   {label:<30} dumps {dumped:5.2f} s  loads {loaded:5.2f} s  "
                  f"round trip {dumped + loaded:5.2f} s  size {size / 2**20:6.1f} MiB")
            print(f"   {'':<30} loaded in a fresh process: {float(out[0]):5.2f} s, "
                  f"{grown / 2**20:6.1f} MiB = {grown / cores:4.2f}x the bytes of their cores "
                  f"({cores / 2**20:.1f} MiB)")
            del data, buffers


def _worker_bundles(args: tuple) -> list:
    start, count = args
    return make_bundles(start, count, vocabulary())


def _worker_offsets(args: tuple) -> list:
    start, count = args
    return [b.offsets for b in make_bundles(start, count, vocabulary())]


def pool() -> None:
    print(f"4. a Pool of 2 returning {BUNDLES:,} bundles, against returning their offsets")
    chunks = [(k, 500) for k in range(0, BUNDLES, 500)]
    with multiprocessing.get_context("fork").Pool(2) as workers:
        workers.map(_worker_offsets, chunks[:2])  # warm the workers up
        for name, fn in (("offsets arrays", _worker_offsets), ("bundles", _worker_bundles)):
            start = time.perf_counter()
            got = [x for part in workers.map(fn, chunks) for x in part]
            took = time.perf_counter() - start
            assert len(got) == BUNDLES
            print(f"   {name:<15} {took:6.2f} s")


if __name__ == "__main__":
    overheads()
    offsets()
    pickling()
    pool()

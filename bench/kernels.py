"""Single operations of the module at the largest model (65,536 segments,
128 KiB per vector), side by side in one run with the same block-code
operations on torch tensors (int64 and int32 offsets, as torchhd keeps
them) and on numpy's uint16 offsets, and with a numpy copy of the same
bytes. Median microseconds per call; then the goals as ratios:

- every operation at least 20x faster than torch int64 and 5x faster than
  torch int32;
- bind and overlap within 2x a copy of the same bytes;
- a sparkle within 1.5x of drawing as many PCG outputs (numpy's PCG64DXSM);
- a bundle of 16 within 4x of reading its 16 inputs once;
- at 256 segments, a module call within 2x of a bare FASTCALL builtin
  taking the same arguments.

The torch columns appear when torch (and torchhd, for its BSBC mode
bundle) is installed; numpy's always do. The load average is printed
first: figures on a loaded machine are not comparable.

Run: .venv/bin/python bench/kernels.py [--quick]
"""

from __future__ import annotations

import math
import os
import statistics
import time

import numpy as np

import _hv
import hv
from timing import QUICK

MODEL = hv.Model.MODEL_4G_16BIT
SEGMENTS = MODEL.cardinality
SIZE = MODEL.segment_size

try:
    import torch
    torch.set_num_threads(1)  # one thread, as the module's calls run
except ImportError:  # the torch columns are optional
    torch = None


def median_us(fn, budget: float = 0.05 if QUICK else 0.3) -> float:
    """The median time of one call, over repeats filling about `budget` s."""
    fn()
    start = time.perf_counter()
    fn()
    once = max(time.perf_counter() - start, 1e-7)
    number = max(1, int(0.002 / once))
    repeats = max(5, min(200, int(budget / (once * number))))
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        samples.append((time.perf_counter() - start) / number)
    return statistics.median(samples) * 1e6


def handles(vectors):
    pair = _hv.Slice_hv_HyperBinary_CTor()
    _hv.IncRef(pair)
    for v in vectors:
        _hv.Slice_hv_HyperBinary_append(pair, v.handle)
    return pair


def owned(fn, *args):
    def call():
        h = fn(*args)
        _hv.IncRef(h)
        _hv.DecRef(h)
    return call


def main() -> None:
    print(f"load average {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores; "
          f"{SEGMENTS} segments of {SIZE} offsets")
    vectors = [hv.sparkle(f"w{i}", model=MODEL) for i in range(51)]
    arrays = np.stack([np.asarray(v.offsets, dtype=np.uint16) for v in vectors])
    a, b = arrays[0], arrays[1]
    mask = np.uint16(SIZE - 1)
    # Copies into buffers made once, so that neither figure pays for the
    # page faults of a fresh allocation.
    # Reading 16 inputs once is timed as numpy's xor of them into one row.
    dst_one = np.empty_like(a)
    copy_one = median_us(lambda: np.copyto(dst_one, a))
    copy_16 = median_us(lambda: np.bitwise_xor.reduce(arrays[:16], axis=0, out=dst_one))
    pcg = np.random.PCG64DXSM(7)
    draws = median_us(lambda: pcg.random_raw(SEGMENTS // 4))

    t64 = t32 = None
    if torch is not None:
        t64 = torch.from_numpy(arrays.astype(np.int64))
        t32 = torch.from_numpy(arrays.astype(np.int32))

    def select(t, k):
        # A random operand per segment (the bundle's own rule; torchhd's
        # mode of many operands is much slower).
        pick = torch.randint(0, k, (1, SEGMENTS))
        return torch.gather(t[:k], 0, pick)

    def torch_ops(t):
        n = SIZE
        return {
            "bind of 2": lambda: torch.remainder(torch.add(t[0], t[1]), n),
            "bind of 16": lambda: torch.remainder(torch.sum(t[:16], dim=-2, dtype=t.dtype), n),
            "overlap": lambda: torch.sum(t[0] == t[1]),
            "bundle of 2": lambda: select(t, 2),
            "bundle of 16": lambda: select(t, 16),
            "bundle of 51": lambda: select(t, 51),
            "sparkle": lambda: torch.randint(0, n, (SEGMENTS,), dtype=t.dtype),
            "power 3": lambda: torch.remainder(t[0] * 3, n),
            "inverse": lambda: torch.remainder(torch.negative(t[0]), n),
        }

    h = [v.handle for v in vectors]
    pairs = {k: handles(vectors[:k]) for k in (2, 16, 51)}
    seed = _hv.hv_NewSeed128(1, 2)
    _hv.IncRef(seed)
    module = {
        "bind of 2": owned(_hv.hv_Bind, pairs[2]),
        "bind of 16": owned(_hv.hv_Bind, pairs[16]),
        "overlap": lambda: _hv.hv_Overlap(h[0], h[1]),
        "bundle of 2": owned(_hv.hv_Bundle, seed, pairs[2]),
        "bundle of 16": owned(_hv.hv_Bundle, seed, pairs[16]),
        "bundle of 51": owned(_hv.hv_Bundle, seed, pairs[51]),
        "sparkle": owned(_hv.hv_NewSparkleWithWord, int(MODEL), hv.Domain("bench").handle, "word"),
        "power 3": owned(_hv.hv_HyperBinary_Power, h[0], 3),
        "inverse": owned(_hv.hv_Inverse, h[0]),
    }
    numpy_ops = {
        "bind of 2": lambda: (a + b) & mask,
        "bind of 16": lambda: arrays[:16].sum(axis=0, dtype=np.uint16) & mask,
        "overlap": lambda: np.count_nonzero(a == b),
        "sparkle": lambda: pcg.random_raw(SEGMENTS // 4),
        "power 3": lambda: (a * np.uint16(3)) & mask,
        "inverse": lambda: (-a) & mask,
    }
    columns = ["_hv", "torch int64", "torch int32", "numpy", "copy"]
    print(f"\n{'operation':<14}" + "".join(f"{c:>13}" for c in columns)
          + f"{'x int64':>10}{'x int32':>10}")
    results = {}
    for name, fn in module.items():
        row = {"_hv": median_us(fn)}
        if torch is not None:
            row["torch int64"] = median_us(torch_ops(t64)[name])
            row["torch int32"] = median_us(torch_ops(t32)[name])
        if name in numpy_ops:
            row["numpy"] = median_us(numpy_ops[name])
        row["copy"] = copy_one
        results[name] = row
        cells = "".join(f"{row[c]:>13,.1f}" if c in row else f"{'-':>13}" for c in columns)
        ratios = ""
        if torch is not None:
            ratios = (f"{row['torch int64'] / row['_hv']:>9.1f}x"
                      f"{row['torch int32'] / row['_hv']:>9.1f}x")
        print(f"{name:<14}{cells}{ratios}")

    print("\ngoals")
    if torch is not None:
        worst64 = min(r["torch int64"] / r["_hv"] for r in results.values())
        worst32 = min(r["torch int32"] / r["_hv"] for r in results.values())
        print(f"  slowest against torch int64: {worst64:.1f}x faster (goal >= 20x)")
        print(f"  slowest against torch int32: {worst32:.1f}x faster (goal >= 5x)")
    for name in ("bind of 2", "overlap"):
        print(f"  {name}: {results[name]['_hv'] / copy_one:.1f}x a copy (goal <= 2x)")
    print(f"  sparkle: {results['sparkle']['_hv'] / draws:.2f}x drawing {SEGMENTS // 4} "
          f"PCG outputs ({draws:.1f} us; goal <= 1.5x)")
    print(f"  bundle of 16: {results['bundle of 16']['_hv'] / copy_16:.1f}x reading its "
          f"inputs once ({copy_16:.1f} us; goal <= 4x)")

    small = hv.Model.MODEL_64K_8BIT
    x, y = hv.sparkle("x", model=small), hv.sparkle("y", model=small)
    hx, hy = x.handle, y.handle
    call = median_us(lambda: _hv.hv_Overlap(hx, hy))
    bare = median_us(lambda: math.gcd(hx, hy))
    print(f"  at 256 segments, hv_Overlap {call * 1e3:.0f} ns against a bare FASTCALL "
          f"builtin (math.gcd) {bare * 1e3:.0f} ns: {call / bare:.1f}x (goal <= 2x)")


if __name__ == "__main__":
    main()

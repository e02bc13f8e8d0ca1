"""Blocks and item memory, measured side by side in one run:

1. overlaps of 100 queries against 10,000 vectors at 1,024 segments, against
   the time to read those bytes once per query (numpy sums the block's bytes
   100 times); target: within 2x;
2. one query against 10,000 vectors at 65,536 segments: `Block.topk`
   against torchhd's cleanup over block codes (BSBC) when torchhd is
   installed (the column is skipped otherwise) and against a loop of
   single overlaps; target: at least 50x torchhd;
3. encoding 100,000 words as sparkles with `hv.sparkles` against the loop
   of `hv.sparkle`, and 10,000 table rows as key/value records with
   `hv.records` against the loop of `hv.record`; target: at least 10x;
4. two threads against one, on overlaps and on encoding; target: 1.8x.

Run: .venv/bin/python bench/blocks.py [--quick]
"""

from __future__ import annotations


import numpy as np

import hv
from timing import QUICK, best


def overlaps_against_reading() -> None:
    model = hv.Model.MODEL_1M_10BIT
    n, q = (2_000 if QUICK else 10_000), 100
    block = hv.sparkles([f"r{i}" for i in range(n)], model=model)
    queries = hv.sparkles([f"q{i}" for i in range(q)], model=model)
    data = np.frombuffer(bytes(block.packed), np.uint64)
    hv.set_threads(1)
    took = best(lambda: block.overlaps(queries))
    read = best(lambda: [data.sum() for _ in range(q)])
    print(f"1. overlaps of {q} queries x {n:,} vectors at {model.cardinality:,} segments: "
          f"{took * 1e3:.1f} ms; reading the bytes {q} times {read * 1e3:.1f} ms "
          f"(ratio {took / read:.2f}, target <= 2)")


def cleanup_against_torchhd() -> None:
    model = hv.Model.MODEL_4G_16BIT
    n = 2_000 if QUICK else 10_000
    block = hv.sparkles([f"r{i}" for i in range(n)], model=model)
    query = hv.bundle(block[n // 2], hv.sparkle("noise", model=model), seed=1)
    hv.set_threads(1)
    took = best(lambda: block.topk(query, 1))
    assert int(block.topk(query, 1)[0][0]) == n // 2
    rows = [block[i] for i in range(min(n, 1_000))]
    loop = best(lambda: [query @ r for r in rows], repeat=1) * n / len(rows)
    line = (f"2. one query x {n:,} vectors at {model.cardinality:,} segments: topk {took * 1e3:.2f} ms; "
            f"a loop of single overlaps {loop * 1e3:.1f} ms ({loop / took:.0f}x)")
    try:
        import torch
        import torchhd
    except ImportError:
        print(line + "; torchhd not installed, its column skipped")
        return
    from torchhd.tensors.bsbc import BSBCTensor

    def bsbc(array: np.ndarray) -> BSBCTensor:
        tensor = torch.from_numpy(array.astype(np.int64)).as_subclass(BSBCTensor)
        tensor.block_size = model.segment_size
        return tensor

    memory, probe = bsbc(block.offsets), bsbc(query.offsets)
    assert torch.equal(torchhd.cleanup(probe, memory)[0], memory[n // 2])
    theirs = best(lambda: torchhd.cleanup(probe, memory))
    print(line + f"; torchhd BSBC cleanup {theirs * 1e3:.1f} ms ({theirs / took:.0f}x, target >= 50)")


def encoding() -> None:
    model = hv.Model.MODEL_16M_12BIT
    count = 20_000 if QUICK else 100_000
    words = [f"word{i}" for i in range(count)]
    default_threads = DEFAULT_THREADS
    hv.set_threads(1)
    took = best(lambda: hv.sparkles(words, model=model))
    sample = words[: count // 10]
    loop = best(lambda: [hv.sparkle(w, model=model) for w in sample], repeat=1) * 10
    print(f"3. {count:,} words as sparkles at {model.cardinality:,} segments: hv.sparkles "
          f"{took:.3f} s; the hv.sparkle loop {loop:.2f} s ({loop / took:.1f}x, target >= 10)")
    if default_threads > 1:
        hv.set_threads(default_threads)
        spread = best(lambda: hv.sparkles(words, model=model))
        hv.set_threads(1)
        print(f"   on the default {default_threads} threads: hv.sparkles {spread:.3f} s "
              f"({loop / spread:.1f}x the loop)")
    keys = ["name", "colour", "size", "place"]
    table = [[f"n{i}", f"c{i % 17}", f"s{i % 5}", f"p{i % 101}"] for i in range(count // 10)]
    took = best(lambda: hv.records(table, keys, model=model), repeat=1)

    def one_at_a_time(rows):
        return [hv.record(list(zip(keys, [hv.sparkle(v, model=model) for v in row], strict=True))) for row in rows]

    part = table[: len(table) // 10]
    loop = best(lambda: one_at_a_time(part), repeat=1) * 10
    print(f"   {len(table):,} rows of {len(keys)} keys as records: hv.records {took:.3f} s; "
          f"the hv.record loop {loop:.2f} s ({loop / took:.1f}x, target >= 10)")


def threads() -> None:
    model = hv.Model.MODEL_16M_12BIT
    n = 4_000 if QUICK else 20_000
    block = hv.sparkles([f"r{i}" for i in range(n)], model=model)
    queries = hv.sparkles([f"q{i}" for i in range(50)], model=model)
    words = [f"w{i}" for i in range(n * 2)]
    figures = {}
    for count in (1, 2):
        hv.set_threads(count)
        figures[count] = (best(lambda: block.overlaps(queries)),
                          best(lambda: hv.sparkles(words, model=model)))
    print(f"4. two threads against one: overlaps {figures[1][0] / figures[2][0]:.2f}x, "
          f"encoding {figures[1][1] / figures[2][1]:.2f}x (target >= 1.8 on 2 free cores)")


DEFAULT_THREADS = hv.threads()  # the pool's size when nothing set it: the cores

if __name__ == "__main__":
    previous = hv.threads()
    try:
        overlaps_against_reading()
        encoding()
        threads()
        # Last: once torch has run, its idle worker threads can hold on to
        # the second core, and the figures of two threads would suffer.
        cleanup_against_torchhd()
    finally:
        hv.set_threads(previous)

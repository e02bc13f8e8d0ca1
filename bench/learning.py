"""Counting bundles, measured side by side with the same counts made by
numpy in one run (numpy's best: `bincount` over flat (segment, offset)
indices into a dense table, and fancy indexing to read it):

1. adding a block of 10,000 rows to a counting bundle, at 1,024 segments
   (dense counts) and at 4,096 segments (hashed counts);
2. the scores of 1,000 queries against 10 class bundles (1,024 segments);
3. group-by: 10,000 rows counted into 10 classes in one call.

Each line gives both times and the ratio (numpy time / hv time: above 1,
hv is faster). Threads: `hv.threads()` (numpy runs on one).

Run: .venv/bin/python bench/learning.py [--quick]
"""

from __future__ import annotations


import numpy as np

import hv
from timing import QUICK, best

ROWS = 2_000 if QUICK else 10_000


def random_block(model: hv.Model, n: int, seed: int) -> hv.Block:
    rng = np.random.default_rng(seed)
    return hv.Block.from_offsets(rng.integers(0, model.segment_size, (n, model.cardinality),
                                              dtype=np.uint32), model)


def flat_indices(block: hv.Block) -> np.ndarray:
    """Row-major (segment * segment size + offset) of every row."""
    model = block.model
    return (np.arange(model.cardinality, dtype=np.int64) * model.segment_size
            + np.asarray(block.offsets, dtype=np.int64))


def line(what: str, ours: float, theirs: float) -> None:
    print(f"{what}: hv {ours * 1e3:8.1f} ms, numpy {theirs * 1e3:8.1f} ms "
          f"(ratio {theirs / ours:5.1f})")


def adding_at(model: hv.Model) -> None:
    block = random_block(model, ROWS, 1)
    indices = flat_indices(block)
    size = model.cardinality * model.segment_size

    def ours() -> None:
        hv.CountingBundle(model).add(block)

    def theirs() -> None:
        np.bincount(indices.ravel(), minlength=size)

    bundle = hv.CountingBundle.of(block)
    segments, offsets, counts = bundle.entries()
    table = np.bincount(indices.ravel(), minlength=size)
    assert np.array_equal(table[segments.astype(np.int64) * model.segment_size + offsets], counts)
    line(f"1. add {ROWS:,} rows at {model.cardinality:>5,} segments", best(ours), best(theirs))


def scoring() -> None:
    model = hv.Model.MODEL_1M_10BIT
    classes = [hv.CountingBundle.of(random_block(model, ROWS // 10, 10 + c)) for c in range(10)]
    queries = random_block(model, 1_000, 2)
    size = model.cardinality * model.segment_size
    tables = [np.bincount(flat_indices(random_block(model, ROWS // 10, 10 + c)).ravel(),
                          minlength=size) for c in range(10)]
    wanted = flat_indices(queries)

    def ours() -> np.ndarray:
        return np.stack([c.scores(queries) for c in classes], axis=1)

    def theirs() -> np.ndarray:
        return np.stack([t[wanted].sum(axis=1) for t in tables], axis=1)

    assert np.array_equal(ours(), theirs())
    line(f"2. scores of 1,000 queries x 10 classes at {model.cardinality:,} segments", best(ours),
         best(theirs))


def grouping() -> None:
    model = hv.Model.MODEL_1M_10BIT
    block = random_block(model, ROWS, 3)
    labels = np.random.default_rng(4).integers(0, 10, ROWS)
    size = model.cardinality * model.segment_size
    indices = flat_indices(block) + labels[:, None] * size

    def ours() -> dict:
        return hv.count_groups(block, labels)

    def theirs() -> np.ndarray:
        return np.bincount(indices.ravel(), minlength=10 * size).reshape(10, size)

    groups, tables = ours(), theirs()
    segments, offsets, counts = groups[7].entries()
    assert np.array_equal(tables[7][segments.astype(np.int64) * model.segment_size + offsets], counts)
    line(f"3. group-by of {ROWS:,} rows into 10 classes at {model.cardinality:,} segments",
         best(ours), best(theirs))


if __name__ == "__main__":
    print(f"{hv.threads()} thread(s)")
    adding_at(hv.Model.MODEL_1M_10BIT)   # dense counts
    adding_at(hv.Model.MODEL_16M_12BIT)  # hashed counts
    scoring()
    grouping()

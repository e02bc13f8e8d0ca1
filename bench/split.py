"""Work split over runs of rows, measured side by side in one run against
the one-process computation it reproduces:

1. the bundle of 100,000 rows (MODEL_1M_10BIT) computed as a plan, 16
   partial bundles and their merges, against `hv.bundle` of the same rows;
   target: within 2x (the plan costs one draw per four segments, the
   partials one pass over the segments);
2. a learner fed 5,000 rows as 8 parts merged in order, against the same
   learner fed row by row; target: within 1.5x.

Run: .venv/bin/python bench/split.py [--quick]
"""

from __future__ import annotations


import hv
from timing import QUICK, best


def cut(n: int, parts: int) -> list[tuple[int, int]]:
    edges = [n * i // parts for i in range(parts + 1)]
    return list(zip(edges[:-1], edges[1:], strict=True))


def split_bundle() -> None:
    model = hv.Model.MODEL_1M_10BIT
    n = 10_000 if QUICK else 100_000
    block = hv.sparkles([f"r{i}" for i in range(n)], model=model)
    rows = list(block)

    def split() -> hv.SparseSegmented:
        plan = hv.BundlePlan(n, model=model, seed=3)
        partials = [plan.contribute(block[a:b], a) for a, b in cut(n, 16)]
        return plan.finish(partials[0].merge(*partials[1:]))

    assert split() == hv.bundle(rows, seed=3).core
    took = best(split)
    flat = best(lambda: hv.bundle(rows, seed=3))
    print(f"1. bundle of {n:,} rows: split into 16 partials {took * 1e3:.1f} ms; hv.bundle "
          f"{flat * 1e3:.1f} ms (ratio {took / flat:.2f}, target <= 2)")


def split_learner() -> None:
    model = hv.Model.MODEL_1M_10BIT
    n = 1_000 if QUICK else 5_000
    block = hv.sparkles([f"r{i}" for i in range(n)], model=model)
    rows = list(block)
    origin = hv.learner(model, seed=5)

    def split() -> hv.Learner:
        parts = [hv.LearnerPart.start(origin, a).observe(block[a:b]) for a, b in cut(n, 8)]
        merged = parts[0]
        for part in parts[1:]:
            merged = merged.merge(part)
        return merged.apply(origin)

    def sequential() -> hv.Learner:
        learner = hv.learner(model, seed=5)
        for row in rows:
            learner.bundle(row)
        return learner

    assert split() == sequential()
    took = best(split)
    loop = best(sequential)
    print(f"2. learner fed {n:,} rows: 8 parts merged {took * 1e3:.1f} ms; row by row "
          f"{loop * 1e3:.1f} ms (ratio {took / loop:.2f}, target <= 1.5)")


if __name__ == "__main__":
    split_bundle()
    split_learner()

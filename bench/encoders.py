"""Encoders of numbers, measured side by side in one run:

1. 100,000 values through each value encoder's `encode` (one block),
   against a loop that calls the encoder on one value at a time (timed on
   a sample and scaled to 100,000), and against the bare numpy work of the
   same size where one compares (`np.where` over the (n, C) offsets for
   the ramps, the products and `np.rint` for fractional powers);
2. 100,000 rows of 16 features through `RandomProjection.encode`, against
   numpy's matrix product of the same size (BLAS, not reproducible bit for
   bit across machines, which is why the encoder sums in a fixed order);
3. 10,000 rows x 64 features through `FeatureEncoder.transform`, against
   the one-at-a-time construction (`hv.bundle` of the bound pairs, timed on
   a sample and scaled).

Run: .venv/bin/python bench/encoders.py [--quick]
"""

from __future__ import annotations


import numpy as np

import hv
from hv import encoders as E
from timing import QUICK, best

MODEL = hv.DEFAULT_MODEL


def value_encoders() -> None:
    n = 20_000 if QUICK else 100_000
    sample = 500 if QUICK else 2_000
    values = np.random.default_rng(0).uniform(0, 1, n)
    c = MODEL.cardinality
    low = np.zeros(c, np.int64)
    high = np.ones(c, np.int64)
    rank = np.arange(c)
    cuts = (values * c).astype(np.int64)
    base = np.arange(c, dtype=np.float64)
    numpy_work = {
        "ramp": lambda: np.where(rank[None, :] < cuts[:, None], high, low).astype(np.uint16),
        "fractional": lambda: np.mod(np.rint(values[:, None] * base[None, :]).astype(np.int64), c),
    }
    encoders = [("Level", E.Level(0, 1, 64), "ramp"), ("Thermometer", E.Thermometer(0, 1, 64), "ramp"),
                ("Circular", E.Circular(1, 64), "ramp"), ("FractionalPower", E.FractionalPower(0.01), "fractional")]
    print(f"1. {n:,} values, {MODEL.name}:")
    print(f"   {'encoder':<16} {'encode':>9} {'loop':>9} {'loop/encode':>12} {'numpy':>9} {'encode/numpy':>13}")
    for name, enc, work in encoders:
        took = best(lambda enc=enc: enc.encode(values))
        loop = best(lambda enc=enc: [enc(v) for v in values[:sample]], repeat=1) * n / sample
        bare = best(numpy_work[work])
        print(f"   {name:<16} {took * 1e3:>7.1f}ms {loop * 1e3:>7.0f}ms {loop / took:>11.1f}x "
              f"{bare * 1e3:>7.1f}ms {took / bare:>12.2f}x")


def projection() -> None:
    n = 20_000 if QUICK else 100_000
    X = np.random.default_rng(1).normal(size=(n, 16))
    enc = E.RandomProjection(16)
    planes = enc._planes[:, 0, :]
    took = best(lambda: enc.encode(X))
    gemm = best(lambda: (X @ planes > 0))
    print(f"2. RandomProjection of {n:,} rows x 16 features: {took * 1e3:.0f} ms; numpy's "
          f"(BLAS) product and signs {gemm * 1e3:.0f} ms (ratio {took / gemm:.1f})")


def features() -> None:
    n = 2_000 if QUICK else 10_000
    sample = 50 if QUICK else 200
    X = np.random.default_rng(2).uniform(size=(n, 64))
    enc = E.FeatureEncoder(levels=16).fit(X)
    took = best(lambda: enc.transform(X))
    keys = [hv.sparkle(str(j), domain=enc.domain) for j in range(64)]

    def one_at_a_time() -> None:
        for row in X[:sample]:
            hv.bundle(*(keys[j] * enc.encoders_[j](row[j]) for j in range(64)), seed=enc.seed)

    loop = best(one_at_a_time, repeat=1) * n / sample
    print(f"3. FeatureEncoder, {n:,} rows x 64 features: transform {took * 1e3:.0f} ms; the "
          f"one-at-a-time bundles {loop:.1f} s (ratio {loop / took:.0f}x)")


def main() -> None:
    hv.set_threads(1)
    value_encoders()
    projection()
    features()


if __name__ == "__main__":
    main()

"""The capacity study: how many items one bundle holds, per model.

Protocol (after Schlegel, Neubert and Protzel, "A comparison of vector
symbolic architectures", 2022): an item memory holds 1,000 random vectors
(sparkles); a bundle is made of k of them, chosen at random; the k rows of
the memory most similar to the bundle are retrieved, and the accuracy is the
fraction of them that were bundled. The capacity of a model is the largest
k whose mean accuracy over the trials is at least 99%.

Three bundles are measured:
- the library's bundle (`hv.bundle`): each segment keeps the offset of one
  operand, chosen at random; similarity is the overlap;
- the majority bundle (`hv.majority`): each segment keeps the offset most
  operands share (ties as the random bundle draws them); similarity is the
  overlap;
- the counting bundle (`hv.CountingBundle`, when the package has it): every
  offset of every operand is counted; the memory is scored by the counts at
  each row's offsets (`scores`).

A second study, the clean-up of one member among distractors: k random
vectors are bundled, and a member is cleaned up when it is more similar to
the bundle than each of 255 other vectors; the accuracy is the share of the
members cleaned up, against k, at 256 and 1,024 segments.

Writes docs/capacity.md (the tables) and, with matplotlib installed,
docs/img/capacity.png (accuracy against k, one line per model). Run:

    .venv/bin/python docs/capacity.py [--quick]

The figures are deterministic: the items, the choices and the bundle seeds
come from fixed seeds.
"""

from __future__ import annotations

import pathlib
import sys
import time

import numpy as np

import hv

QUICK = "--quick" in sys.argv
ITEMS = 1000
# Retrieving k of 1,000 means less and less as k nears 1,000 (all of the
# memory is every answer): k stays at most half of it.
MAX_K = ITEMS // 2
TRIALS = 5 if QUICK else 20
TARGET = 0.99
MODELS = list(hv.Model)[:3] if QUICK else list(hv.Model)
HERE = pathlib.Path(__file__).parent


RANDOM, MAJORITY, COUNTING = "random", "majority", "counting"
KINDS = [("random selection (hv.bundle)", RANDOM), ("majority (hv.majority)", MAJORITY),
         ("counting (hv.CountingBundle)", COUNTING)]
# The clean-up study: distractors, bundle sizes, trials, models.
DISTRACTORS = 255
CLEANUP_K = [2, 4, 8, 16, 32, 64, 128, 256, 512]
CLEANUP_TRIALS = 4 if QUICK else 10
CLEANUP_MODELS = [hv.Model.MODEL_64K_8BIT, hv.Model.MODEL_1M_10BIT]


def similarities(members: hv.Block, rows: hv.Block, kind: str, seed: tuple[int, int]) -> np.ndarray:
    """The similarity to the bundle of `members` of every row of `rows`."""
    if kind == COUNTING:
        return np.asarray(hv.CountingBundle.of(members).scores(rows))
    bundle = (hv.bundle(members, seed=seed) if kind == RANDOM
              else hv.majority(members, seed=seed))
    return np.asarray(rows.overlaps(bundle))


def accuracy(memory: hv.Block, k: int, kind: str, trial_seed: int) -> float:
    rng = np.random.default_rng(trial_seed)
    hits = 0
    for t in range(TRIALS):
        chosen = rng.choice(ITEMS, size=k, replace=False)
        scores = similarities(memory[chosen], memory, kind, (trial_seed, t))
        # Best first, ties to the lower row, as Block.topk orders.
        best = np.lexsort((np.arange(ITEMS), -scores))[:k]
        hits += len(np.intersect1d(best, chosen))
    return hits / (k * TRIALS)


def cleanup(model: hv.Model, k: int, kind: str) -> float:
    """The share of k bundled members more similar to the bundle than each
    of DISTRACTORS other vectors, over CLEANUP_TRIALS bundles."""
    rng = np.random.default_rng(k)
    found = 0
    for t in range(CLEANUP_TRIALS):
        offsets = rng.integers(0, model.segment_size, size=(k + DISTRACTORS, model.cardinality),
                               dtype=np.uint32)
        rows = hv.Block.from_offsets(offsets, model)
        scores = similarities(rows[np.arange(k)], rows, kind, (k, t))
        found += int((scores[:k] > scores[k:].max()).sum())
    return found / (k * CLEANUP_TRIALS)


def capacity(memory: hv.Block, kind: str) -> tuple[int, dict[int, float]]:
    """The largest k with accuracy >= TARGET: doubling, then bisection."""
    seen: dict[int, float] = {}

    def ok(k: int) -> bool:
        if k not in seen:
            seen[k] = accuracy(memory, k, kind, 1000 + k)
        return seen[k] >= TARGET

    if not ok(1):
        return 0, seen
    if ok(MAX_K):  # accuracy falls with k: the largest k measured holds
        return MAX_K, seen
    low, high = 1, 2
    while high < MAX_K and ok(high):
        low, high = high, high * 2
    high = min(high, MAX_K)
    while high - low > 1:
        middle = (low + high) // 2
        if ok(middle):
            low = middle
        else:
            high = middle
    return low, seen


def main() -> None:
    kinds = KINDS
    rows = []
    curves: dict[tuple[str, str], dict[int, float]] = {}
    for model in MODELS:
        memory = hv.sparkles([f"item{i}" for i in range(ITEMS)], domain="capacity", model=model)
        row = [model.name, f"{model.cardinality:,}"]
        for name, kind in kinds:
            start = time.perf_counter()
            k, seen = capacity(memory, kind)
            curves[(model.name, name)] = seen
            row.append(f"{k:,}" if k < MAX_K else f"at least {MAX_K:,}")
            print(f"{model.name:<18} {name:<30} capacity {k:>6,}  "
                  f"({time.perf_counter() - start:.1f} s)", flush=True)
        rows.append(row)

    header = "| model | segments | " + " | ".join(name for name, _ in kinds) + " |"
    lines = [header, "|" + "---|" * (2 + len(kinds))]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    table = "\n".join(lines)
    print(table)

    header = ("| k | " + " | ".join(f"{name.split(' (')[0]}, {m.cardinality:,}"
                                     for m in CLEANUP_MODELS for name, _ in kinds) + " |")
    lines = [header, "|" + "---|" * (1 + len(CLEANUP_MODELS) * len(kinds))]
    for k in CLEANUP_K:
        cells = [f"{cleanup(m, k, kind):.3f}" for m in CLEANUP_MODELS for _, kind in kinds]
        lines.append(f"| {k} | " + " | ".join(cells) + " |")
        print(lines[-1], flush=True)
    cleanup_table = "\n".join(lines)
    if QUICK:
        return
    (HERE / "capacity.md").write_text(CAPACITY_MD.format(
        table=table, trials=TRIALS, cleanup_table=cleanup_table, distractors=DISTRACTORS,
        cleanup_trials=CLEANUP_TRIALS))
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed (pip install matplotlib): no plot")
        return
    fig, ax = plt.subplots(figsize=(7, 4.5))
    for (model, name), seen in curves.items():
        ks = sorted(seen)
        ax.plot(ks, [seen[k] for k in ks], marker=".",
                linestyle="-" if "random" in name else ":" if "majority" in name else "--",
                label=f"{model}, {name.split(' (')[0]}")
    ax.axhline(TARGET, color="grey", linewidth=0.8)
    ax.set_xscale("log")
    ax.set_xlabel("bundled items k")
    ax.set_ylabel("retrieval accuracy (top k of 1,000)")
    ax.legend(fontsize=7)
    fig.tight_layout()
    (HERE / "img").mkdir(exist_ok=True)
    fig.savefig(HERE / "img" / "capacity.png", dpi=110)


CAPACITY_MD = """# How many items a bundle holds

Made by `docs/capacity.py` (run it to regenerate this page and
`docs/img/capacity.png`).

An item memory holds 1,000 sparkles of one model. A bundle is made of k of
them, chosen at random; the k rows of the memory most similar to the bundle
are retrieved, and the accuracy is the fraction of them that were bundled
(the protocol of Schlegel, Neubert and Protzel, "A comparison of vector
symbolic architectures", 2022). The capacity is the largest k whose mean
accuracy over {trials} trials is at least 99%, for k up to 500, half the
memory ("at least 500": the largest k measured still holds; beyond it,
retrieving k of 1,000 says less and less, as every answer approaches the
whole memory).

{table}

![accuracy against the number of bundled items](img/capacity.png)

Where the majority bundle stands: for unrelated items a segment's offsets
mostly differ, so a majority bundle is the random selection (its ties are
the random bundle's draws) except in the segments where two or more
members share an offset, which it keeps for all of them. Its gain grows
with k, as shared offsets become common; it keeps the size and the
similarity of a vector, where the counting bundle keeps a count per offset
(8 MiB at 1,024 segments).

## Clean-up of a member among {distractors} distractors

k random vectors are bundled; a member is cleaned up when it is more
similar to the bundle than each of {distractors} other random vectors (overlap
for the random and majority bundles, the counts' scores for the counting
bundle). The share of members cleaned up, over {cleanup_trials} bundles per k:

{cleanup_table}

Reading the table:
- The library's bundle keeps one operand per segment, so each of k members
  holds about 1/k of the segments; two unrelated vectors share about one
  segment. A member stays retrievable while its share stands clear of the
  best of 1,000 chance overlaps: the capacity grows in proportion to the
  segment count.
- A counting bundle keeps every offset of every operand; scoring a row by
  the counts at its offsets gives each member its whole segment count, and
  a non-member about k/segment size per segment. It holds far more, at the
  price of its counts (see the guide's "Counting bundles and classifiers").
"""


if __name__ == "__main__":
    main()

"""Factorization: hv.factorize beside torchhd's MAP resonator.

For each model, number of factors F (2 to 4) and codebook size M (16 to
1,024), random codebooks and products of random rows: the share of
products whose every factor is found (accuracy), the mean sweeps and the
time per product. torchhd's resonator (torchhd.resonator, MAP only) runs
at equal memory per vector: a bipolar MAP vector of d components carries d
bits, so d = 8 x the bytes of one of our vectors (2,048 for
MODEL_64K_8BIT's 256 bytes, 10,240 for MODEL_1M_10BIT's 1,280); torchhd
itself stores them as float32, 32 times that. torchhd runs on a quarter
of the products for M above 64 and not at all where M x d passes 4
million (its failed searches take minutes a product). Both start from the
superposition of each codebook, run at most MAX_ITERATIONS sweeps, and
stop when their estimates stop changing (torchhd) or the answers bind to
the product (hv). One thread each.

Run: PYTHONPATH=python:build/dev/ext <python with torchhd> bench/factorize.py
     [--quick] [--plot docs/img/factorize.png] [--json out.json]
"""

from __future__ import annotations

import argparse
import json
import sys
import time

import numpy as np

import hv

MAX_ITERATIONS = 100
SIZES = (16, 64, 256, 1024)
FACTORS = (2, 3, 4)


def problem(model: hv.Model, factors: int, size: int, count: int, seed: int):
    rng = np.random.default_rng(seed)
    books = [rng.integers(0, model.cardinality, (size, model.cardinality), dtype=np.uint32)
             for _ in range(factors)]
    combos = rng.integers(0, size, (count, factors))
    total = sum(book[combos[:, f]].astype(np.int64) for f, book in enumerate(books))
    return books, combos, (total % model.cardinality).astype(np.uint32)


def run_hv(model: hv.Model, books, combos, products) -> tuple[float, float, float]:
    blocks = [hv.Block.from_offsets(b, model) for b in books]
    started = time.perf_counter()
    found = hv.factorize(hv.Block.from_offsets(products, model), blocks,
                         max_iterations=MAX_ITERATIONS, threads=1)
    seconds = time.perf_counter() - started
    accuracy = float((found.indices == combos).all(axis=1).mean())
    return accuracy, float(found.iterations.mean()), 1e3 * seconds / len(combos)


def run_torchhd(d: int, factors: int, size: int, count: int,
                seed: int) -> tuple[float, float, float] | None:
    try:
        import torch
        import torchhd
    except ImportError:
        return None
    torch.set_num_threads(1)
    torch.manual_seed(seed)
    domains = torch.stack([torchhd.random(size, d, "MAP") for _ in range(factors)])  # F, M, d
    rng = np.random.default_rng(seed)
    combos = rng.integers(0, size, (count, factors))
    inputs = torchhd.multibind(torch.stack(
        [domains[f, torch.as_tensor(combos[:, f])] for f in range(factors)], dim=1))  # B, d
    started = time.perf_counter()
    estimates = torchhd.multiset(domains).unsqueeze(0).repeat(count, 1, 1)  # B, F, d
    sweeps = np.full(count, MAX_ITERATIONS)
    active = torch.ones(count, dtype=torch.bool)
    for t in range(1, MAX_ITERATIONS + 1):
        new = torchhd.resonator(inputs[active], estimates[active], domains)
        settled = (new == estimates[active]).all(dim=-1).all(dim=-1)
        estimates[active] = new
        rows = torch.nonzero(active).squeeze(-1)
        sweeps[rows[settled].numpy()] = t
        active[rows[settled]] = False
        if not active.any():
            break
    seconds = time.perf_counter() - started
    sims = torchhd.dot_similarity(estimates.unsqueeze(-2), domains).squeeze(-2)  # B, F, M
    found = sims.argmax(dim=-1).numpy()
    accuracy = float((found == combos).all(axis=1).mean())
    return accuracy, float(sweeps.mean()), 1e3 * seconds / count


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--products", type=int, default=None)
    parser.add_argument("--plot", default=None)
    parser.add_argument("--json", default=None)
    args = parser.parse_args()
    count = args.products or (8 if args.quick else 16)
    models = [hv.Model.MODEL_64K_8BIT] + ([] if args.quick else [hv.Model.MODEL_1M_10BIT])
    rows = []
    print(f"{'model':16} {'F':>2} {'M':>5} {'space':>8} | {'hv acc':>6} {'sweeps':>6} {'ms':>7} | "
          f"{'d':>6} {'MAP acc':>7} {'sweeps':>6} {'ms':>7}")
    for model in models:
        d = 8 * model.packed_size
        for factors in FACTORS:
            for size in SIZES:
                seed = 1000 * factors + size
                books, combos, products = problem(model, factors, size, count, seed)
                ours = run_hv(model, books, combos, products)
                # torchhd's sweeps cost F x M x d multiply-adds a product and
                # run to the end when they fail: fewer products for large M,
                # none at M = 1,024 with d = 10,240 (minutes a product).
                theirs = None if size * d > 4_000_000 else run_torchhd(
                    d, factors, size, count if size <= 64 else max(2, count // 4), seed)
                row = {"model": model.name, "factors": factors, "size": size,
                       "hv_accuracy": ours[0], "hv_sweeps": ours[1], "hv_ms": ours[2], "map_d": d}
                if theirs is not None:
                    row.update(map_accuracy=theirs[0], map_sweeps=theirs[1], map_ms=theirs[2])
                rows.append(row)
                their = (f"{d:6d} {theirs[0]:7.2f} {theirs[1]:6.1f} {theirs[2]:7.1f}"
                         if theirs else f"{d:6d}       -      -       -")
                print(f"{model.name:16} {factors:2d} {size:5d} {float(size) ** factors:8.1e} | "
                      f"{ours[0]:6.2f} {ours[1]:6.1f} {ours[2]:7.1f} | {their}", flush=True)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as out:
            json.dump(rows, out, indent=1)
    if args.plot:
        plot(rows, args.plot)


def plot(rows: list[dict], path: str) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    models = sorted({r["model"] for r in rows}, key=lambda m: hv.Model[m].value)
    fig, axes = plt.subplots(1, len(models), figsize=(5.2 * len(models), 3.8), squeeze=False)
    colors = {2: "tab:blue", 3: "tab:orange", 4: "tab:green"}
    for ax, model in zip(axes[0], models, strict=True):
        for factors in FACTORS:
            cells = [r for r in rows if r["model"] == model and r["factors"] == factors]
            sizes = [r["size"] for r in cells]
            ax.plot(sizes, [r["hv_accuracy"] for r in cells], "o-", color=colors[factors],
                    label=f"hv, F={factors}")
            theirs = [r for r in cells if "map_accuracy" in r]
            if theirs:
                ax.plot([r["size"] for r in theirs], [r["map_accuracy"] for r in theirs], "s--",
                        color=colors[factors], alpha=0.6,
                        label=f"torchhd MAP d={theirs[0]['map_d']}, F={factors}")
        ax.set_xscale("log", base=2)
        ax.set_xlabel("codebook size M")
        ax.set_ylabel("accuracy (all factors right)")
        ax.set_ylim(-0.03, 1.03)
        ax.set_title(model)
        ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print(f"plot: {path}", file=sys.stderr)


if __name__ == "__main__":
    main()

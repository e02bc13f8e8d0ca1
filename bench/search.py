"""Search indexes against the scan, side by side in one run.

For every model of 256, 1,024, 4,096 and 65,536 segments and 10^4, 10^5
rows (10^6 at the two smallest models; a block past ~6 GB is skipped and
said so), over random rows and noisy queries (each keeps 10-50% of the
segments of one stored row, the others drawn anew):

- queries per second of `hv.SearchIndex.topk` and of `Block.topk`, for one
  query and for a batch of 100, on 1 and on 2 threads; every answer of the
  index is checked equal to the scan's (indices and scores);
- the build of the index against writing the block (`hv.Block.from_offsets`
  and `bytes(block)`), the index's memory (`nbytes`) against the block's;
- recall@1: the fraction of queries whose best row is the row they came
  from (the same for index and scan, as the answers are equal);
- torchhd's cleanup over block codes (BSBC) and FAISS `IndexBinaryFlat`
  over one-hot codes (2^b bits a segment) where installed and where their
  memory stays reasonable (columns skipped with a note otherwise), on one
  thread; FAISS's distances are checked: overlap = segments - Hamming / 2.

Then `add` of 1,000 rows to an index of 100,000 at 1,024 segments (20
adds), and the goals, as ratios measured in this run:

1. one query x 10,000 rows at 65,536 segments: index >= 20x `Block.topk`
   and <= 5 ms;
2. 100 queries x 10,000 rows at 1,024 segments: index >= 10x faster than
   reading the block 100 times (numpy sums the packed bytes as uint64);
3. one query x 1,000,000 rows at 256 segments: index >= 5x `Block.topk`;
4. build <= 3x the time to write the block;
5. add of 1,000 rows to 100,000 at 1,024 segments <= 10 ms.

Slow comparison columns marked `~` are timed on fewer than 100 queries and
scaled to 100. Times are the best of repeats (the machine may be shared).

Run: .venv/bin/python bench/search.py [--quick]
(torchhd and FAISS come from any environment that has them, e.g. a venv
with `pip install torch torch-hd faiss-cpu`, with PYTHONPATH pointing at
this package and its built native module.)
"""

from __future__ import annotations

import gc
import statistics
import sys
import time
from collections.abc import Callable
from typing import Any

import numpy as np

import hv
from timing import QUICK, best

K = 10  # columns of every top-k
BATCH = 100  # queries of a batch
BLOCK_LIMIT = 6 << 30  # skip blocks larger than this
TORCHHD_LIMIT = 6 << 30  # int64 offsets torchhd holds
FAISS_LIMIT = 1536 << 20  # one-hot codes FAISS holds
SLOW_BUDGET = 4.0 if not QUICK else 1.0  # seconds one slow comparison may take

MODELS = [hv.Model.MODEL_64K_8BIT, hv.Model.MODEL_1M_10BIT, hv.Model.MODEL_16M_12BIT,
          hv.Model.MODEL_4G_16BIT]
if QUICK:
    SIZES = {hv.Model.MODEL_64K_8BIT: [2_000, 20_000, 50_000],
             hv.Model.MODEL_1M_10BIT: [2_000, 20_000],
             hv.Model.MODEL_16M_12BIT: [2_000],
             hv.Model.MODEL_4G_16BIT: [1_000]}
else:
    SIZES = {hv.Model.MODEL_64K_8BIT: [10_000, 100_000, 1_000_000],
             hv.Model.MODEL_1M_10BIT: [10_000, 100_000, 1_000_000],
             hv.Model.MODEL_16M_12BIT: [10_000, 100_000],
             hv.Model.MODEL_4G_16BIT: [10_000, 100_000]}


def row_bytes(model: hv.Model) -> int:
    return model.cardinality * (model.segment_size - 1).bit_length() // 8


def timed(fn: Callable[[], Any]) -> tuple[float, Any]:
    """The best time of `fn` and its last answer: a single run for a slow
    call, the best of 3 (5 for quick ones) otherwise."""
    start = time.perf_counter()
    result = fn()
    took = time.perf_counter() - start
    if took > 1.0:
        return took, result
    answers = []

    def keep() -> None:
        answers.append(fn())
        answers[:-1] = []

    took = min(took, best(keep, 2 if took > 0.05 else 4))
    return took, answers[-1]


def scaled(per_query: Callable[[int], object], one: float) -> tuple[float, int]:
    """The time of BATCH queries of a slow comparison and how many were
    run: all of them when that fits SLOW_BUDGET, else as many as fit,
    the time scaled to BATCH."""
    m = int(min(BATCH, max(2, SLOW_BUDGET // max(one, 1e-9))))
    took = timed(lambda: per_query(m))[0]
    return took * BATCH / m, m


def random_rows(model: hv.Model, n: int, rng: np.random.Generator) -> np.ndarray:
    dtype = np.uint8 if model.segment_size <= 256 else np.uint16
    return rng.integers(0, model.segment_size, size=(n, model.cardinality), dtype=dtype)


def noisy_queries(block: hv.Block, count: int, rng: np.random.Generator) -> tuple[hv.Block, np.ndarray]:
    """Queries that each keep 10-50% of one stored row's segments, and the
    rows they came from."""
    model, n = block.model, len(block)
    sources = rng.integers(0, n, size=count)
    kept = np.asarray(block[sources].offsets).astype(np.uint16)
    keep = rng.random(kept.shape) < rng.uniform(0.1, 0.5, size=(count, 1))
    fresh = rng.integers(0, model.segment_size, size=kept.shape, dtype=np.uint16)
    return hv.Block.from_offsets(np.where(keep, kept, fresh), model), sources


def optional(name: str) -> Any:
    try:
        return __import__(name)
    except ImportError:
        return None


torch = optional("torch")
torchhd = optional("torchhd") if torch is not None else None
faiss = optional("faiss")
if torch is not None:
    torch.set_num_threads(1)
if faiss is not None:
    faiss.omp_set_num_threads(1)


def torchhd_columns(model: hv.Model, block: hv.Block, queries: hv.Block, sources: np.ndarray,
                    scan_best: np.ndarray) -> dict[str, Any]:
    """torchhd's BSBC cleanup: one query and a batch, on one thread."""
    n, s = len(block), model.cardinality
    if torchhd is None:
        return {"note": "torchhd not installed"}
    if n * s * 8 > TORCHHD_LIMIT:
        return {"note": f"torchhd skipped: {n * s * 8 / 2**30:.1f} GB of int64 codes"}
    from torchhd.tensors.bsbc import BSBCTensor

    def bsbc(array: np.ndarray) -> Any:
        tensor = torch.from_numpy(np.asarray(array).astype(np.int64)).as_subclass(BSBCTensor)
        tensor.block_size = model.segment_size
        return tensor

    memory, probes = bsbc(block.offsets), bsbc(queries.offsets)
    one = timed(lambda: torchhd.cleanup(probes[0], memory))[0]
    # Their best score for each query must be the scan's; their best row
    # may differ only by a tie.
    got, found = np.empty(len(queries), np.int64), np.empty(len(queries), np.int64)

    def run(m: int) -> None:
        for j in range(m):
            score, at = torch.max(probes[j].dot_similarity(memory, dtype=torch.int32), dim=-1)
            got[j], found[j] = int(score), int(at)

    batch, m = scaled(run, one)
    assert np.array_equal(got[:m], scan_best[:m]), "torchhd's best overlaps differ from the scan's"
    return {"one": one, "batch": batch, "approx": m < BATCH,
            "recall": float(np.mean(found[:m] == sources[:m]))}


def one_hot(offsets: np.ndarray, model: hv.Model) -> np.ndarray:
    """Rows as one-hot codes: bit segment * 2^b + offset set, packed."""
    n, s, w = offsets.shape[0], model.cardinality, model.segment_size
    codes = np.zeros((n, s * w // 8), np.uint8)
    position = np.arange(s, dtype=np.int64) * w
    step = max(1, (64 << 20) // (s * 8))
    for start in range(0, n, step):
        part = np.asarray(offsets[start:start + step]).astype(np.int64) + position
        rows = np.arange(part.shape[0])[:, None]
        codes[start + rows, part >> 3] = (1 << (part & 7)).astype(np.uint8)
    return codes


def faiss_columns(model: hv.Model, block: hv.Block, queries: hv.Block, sources: np.ndarray,
                  scan_scores: np.ndarray) -> dict[str, Any]:
    """FAISS IndexBinaryFlat on one-hot codes, on one thread."""
    n, s, w = len(block), model.cardinality, model.segment_size
    if faiss is None:
        return {"note": "faiss not installed"}
    size = n * s * w // 8
    if size > FAISS_LIMIT:
        return {"note": f"FAISS skipped: {size / 2**30:.1f} GB of one-hot codes"}
    index = faiss.IndexBinaryFlat(s * w)
    index.add(one_hot(block.offsets, model))
    probes = one_hot(queries.offsets, model)
    one = timed(lambda: index.search(probes[:1], K))[0]
    answers: list[Any] = []

    def run(m: int) -> None:
        answers.clear()
        answers.append(index.search(probes[:m], K))

    batch, m = scaled(run, one)
    distances, found = answers[0]
    overlaps = s - distances.astype(np.int64) // 2
    assert np.array_equal(overlaps, scan_scores[:m]), "FAISS's overlaps differ from the scan's"
    return {"one": one, "batch": batch, "approx": m < BATCH,
            "recall": float(np.mean(found[:, 0] == sources[:m]))}


def make_block(model: hv.Model, n: int, rng: np.random.Generator) -> tuple[float, hv.Block]:
    """A block of random rows and the time `Block.from_offsets` takes."""
    offsets = random_rows(model, n, rng)
    return timed(lambda: hv.Block.from_offsets(offsets, model))


def index_against_scan(block: hv.Block, queries: hv.Block, out: dict[str, Any]) -> np.ndarray:
    """Build, memory and top-k of the index and of the scan on 1 and 2
    threads, into `out`; answers the scan's (identical) batch scores."""
    hv.set_threads(1)
    out["build"], index = timed(lambda: hv.SearchIndex(block))
    out["nbytes"] = index.nbytes
    single = queries[0]
    for threads in (1, 2):
        hv.set_threads(threads)
        figures: dict[str, float] = {}
        answers = {}
        for what, searcher in (("index", index), ("scan", block)):
            figures[what + "1"], answers[what + "1"] = timed(lambda s=searcher: s.topk(single, K))
            figures[what + "b"], answers[what + "b"] = timed(lambda s=searcher: s.topk(queries, K))
        for shape in ("1", "b"):
            mine, theirs = answers["index" + shape], answers["scan" + shape]
            assert all(np.array_equal(a, b) for a, b in zip(mine, theirs, strict=True)), \
                f"index != scan ({'one query' if shape == '1' else 'batch'}, {threads} threads)"
        out[threads] = figures
    hv.set_threads(1)
    best_rows, scores = answers["indexb"]
    out["best_rows"] = best_rows[:, 0]
    return np.asarray(scores)


def measure(model: hv.Model, n: int, rng: np.random.Generator) -> dict[str, Any]:
    write, block = make_block(model, n, rng)
    record = timed(lambda: bytes(block))[0]
    queries, sources = noisy_queries(block, BATCH, rng)
    out: dict[str, Any] = {"model": model, "n": n, "write": write, "record": record,
                           "block_bytes": len(memoryview(block))}
    scores = index_against_scan(block, queries, out)
    out["recall"] = float(np.mean(out.pop("best_rows") == sources))
    if model == hv.Model.MODEL_1M_10BIT and n == SIZES[model][0]:
        data = np.frombuffer(memoryview(block), np.uint64)
        out["floor"] = timed(lambda: [data.sum() for _ in range(BATCH)])[0]
    gc.collect()
    out["torchhd"] = torchhd_columns(model, block, queries, sources, scores[:, 0])
    gc.collect()
    out["faiss"] = faiss_columns(model, block, queries, sources, scores)
    return out


def adds() -> tuple[int, list[float], float]:
    model = hv.Model.MODEL_1M_10BIT
    n = 20_000 if QUICK else 100_000
    rng = np.random.default_rng(7)
    hv.set_threads(1)
    index = hv.SearchIndex(hv.Block.from_offsets(random_rows(model, n, rng), model))
    more = [hv.Block.from_offsets(random_rows(model, 1_000, rng), model) for _ in range(20)]
    times = []
    began = time.perf_counter()
    for rows in more:
        start = time.perf_counter()
        index.add(rows)
        times.append(time.perf_counter() - start)
    probe, _ = noisy_queries(more[-1], 5, rng)
    mine, theirs = index.topk(probe, K), index.block.topk(probe, K)
    assert all(np.array_equal(a, b) for a, b in zip(mine, theirs, strict=True)), "index after adds != scan"
    # Adds copy the rows; a background thread indexes them. Until every
    # added row is indexed, from the first add:
    index.merge()
    whole = time.perf_counter() - began
    return n, times, whole


def qps(seconds: float, queries: int) -> str:
    rate = queries / seconds
    return f"{rate:,.0f}" if rate >= 10 else f"{rate:,.1f}"


def size(count: float) -> str:
    for unit, scale in (("GB", 2**30), ("MB", 2**20), ("KB", 2**10)):
        if count >= scale:
            return f"{count / scale:.1f} {unit}"
    return f"{count:.0f} B"


def print_tables(results: list[dict[str, Any]], skipped: list[str]) -> None:
    def name(r: dict[str, Any]) -> str:
        return f"{r['model'].cardinality:>6,} x {r['n']:>9,}"

    print("\nA. queries per second, index vs Block.topk (k=10), answers checked equal")
    print(f"{'segments x rows':>19} | thr | {'1q index':>9} {'1q scan':>9} {'ratio':>7} | "
          f"{'100q index':>10} {'100q scan':>10} {'ratio':>7}")
    for r in results:
        for t in (1, 2):
            f = r[t]
            print(f"{name(r):>19} | {t:>3} | {qps(f['index1'], 1):>9} {qps(f['scan1'], 1):>9} "
                  f"{f['scan1'] / f['index1']:>6.1f}x | {qps(f['indexb'], BATCH):>10} "
                  f"{qps(f['scanb'], BATCH):>10} {f['scanb'] / f['indexb']:>6.1f}x")
    print("\nB. build and memory (1 thread), recall@1 of the noisy queries")
    print(f"{'segments x rows':>19} | {'build':>8} {'from_off':>8} {'bytes()':>8} {'b/from':>6} "
          f"{'b/bytes':>7} | {'nbytes':>9} {'block':>9} {'ratio':>5} | recall@1")
    for r in results:
        print(f"{name(r):>19} | {r['build']:>7.3f}s {r['write']:>7.3f}s {r['record']:>7.3f}s "
              f"{r['build'] / r['write']:>5.1f}x {r['build'] / r['record']:>6.1f}x | "
              f"{size(r['nbytes']):>9} {size(r['block_bytes']):>9} "
              f"{r['nbytes'] / r['block_bytes']:>5.2f} | {r['recall']:.3f}")
    print("\nC. comparisons on 1 thread: queries per second (index on 1 thread beside them)")
    print(f"{'segments x rows':>19} | {'index 1q':>9} {'100q':>8} | {'torchhd 1q':>10} {'100q':>9} "
          f"{'recall':>6} | {'FAISS 1q':>9} {'100q':>9} {'recall':>6}")
    notes = []
    for r in results:
        cells = []
        for key in ("torchhd", "faiss"):
            c = r[key]
            if "note" in c:
                cells.append(f"{'-':>10} {'-':>9} {'-':>6}" if key == "torchhd" else
                             f"{'-':>9} {'-':>9} {'-':>6}")
                notes.append(f"{name(r).strip()}: {c['note']}")
            else:
                mark = "~" if c["approx"] else ""
                width = 10 if key == "torchhd" else 9
                cells.append(f"{qps(c['one'], 1):>{width}} {mark + qps(c['batch'], BATCH):>9} "
                             f"{c['recall']:>6.3f}")
        f = r[1]
        print(f"{name(r):>19} | {qps(f['index1'], 1):>9} {qps(f['indexb'], BATCH):>8} | "
              f"{cells[0]} | {cells[1]}")
    for line in skipped + notes:
        print(f"  note: {line}")


def goals(results: list[dict[str, Any]], added: tuple[int, list[float], float]) -> None:
    def find(cardinality: int, n: int) -> dict[str, Any] | None:
        for r in results:
            if r["model"].cardinality == cardinality and r["n"] == n:
                return r
        return None

    first = {m: SIZES[m][0] for m in MODELS}
    print("\nGoals (ratios of this run, index and scan on the same threads)")
    for t in (1, 2):
        r = find(65_536, first[hv.Model.MODEL_4G_16BIT])
        if r:
            f = r[t]
            ratio = f["scan1"] / f["index1"]
            ok = ratio >= 20 and f["index1"] <= 5e-3
            print(f"1. one query x {r['n']:,} rows at 65,536 segments, {t} thread(s): index "
                  f"{f['index1'] * 1e3:.2f} ms, scan {f['scan1'] * 1e3:.2f} ms ({ratio:.1f}x; target >= 20x "
                  f"and <= 5 ms): {'met' if ok else 'NOT met'}")
        r = find(1_024, first[hv.Model.MODEL_1M_10BIT])
        if r:
            f = r[t]
            ratio = r["floor"] / f["indexb"]
            print(f"2. {BATCH} queries x {r['n']:,} rows at 1,024 segments, {t} thread(s): index "
                  f"{f['indexb'] * 1e3:.2f} ms, reading the block {BATCH} times {r['floor'] * 1e3:.1f} ms "
                  f"({ratio:.1f}x; target >= 10x): {'met' if ratio >= 10 else 'NOT met'}")
        r = find(256, SIZES[hv.Model.MODEL_64K_8BIT][-1])
        if r:
            f = r[t]
            ratio = f["scan1"] / f["index1"]
            print(f"3. one query x {r['n']:,} rows at 256 segments, {t} thread(s): index "
                  f"{f['index1'] * 1e3:.2f} ms, scan {f['scan1'] * 1e3:.2f} ms ({ratio:.1f}x; target >= 5x): "
                  f"{'met' if ratio >= 5 else 'NOT met'}")
    worst_from = max(results, key=lambda r: r["build"] / r["write"])
    worst_bytes = max(results, key=lambda r: r["build"] / r["record"])
    by_from = worst_from["build"] / worst_from["write"]
    by_bytes = worst_bytes["build"] / worst_bytes["record"]
    print(f"4. build / Block.from_offsets: at most {by_from:.1f}x "
          f"({worst_from['model'].cardinality:,} x {worst_from['n']:,}); build / bytes(block): at most "
          f"{by_bytes:.1f}x ({worst_bytes['model'].cardinality:,} x {worst_bytes['n']:,}); target <= 3x: "
          f"{'met' if max(by_from, by_bytes) <= 3 else 'NOT met'}")
    n, times, whole = added
    ms = [t * 1e3 for t in times]
    print(f"5. add of 1,000 rows to {n:,} at 1,024 segments, {len(ms)} adds: mean {statistics.mean(ms):.2f} ms, "
          f"median {statistics.median(ms):.2f} ms, max {max(ms):.2f} ms (target <= 10 ms): "
          f"{'met' if max(ms) <= 10 else ('met by the median' if statistics.median(ms) <= 10 else 'NOT met')}")
    print(f"   each add in ms: {' '.join(f'{t:.1f}' for t in ms)}")
    print(f"   every added row indexed (background merges, then merge()) {whole * 1e3:.0f} ms after the "
          f"first add: {whole * 1e3 / len(ms):.1f} ms per 1,000 rows")


def main() -> None:
    rng = np.random.default_rng(2024)
    results, skipped = [], []
    print(f"search bench{' (--quick)' if QUICK else ''}: k={K}, batches of {BATCH} queries; "
          f"torchhd {'v' + torchhd.__version__ if torchhd else 'absent'}, "
          f"FAISS {'v' + faiss.__version__ if faiss else 'absent'}", flush=True)
    for model in MODELS:
        for n in SIZES[model]:
            need = n * row_bytes(model)
            if need > BLOCK_LIMIT:
                skipped.append(f"{model.cardinality:,} x {n:,} skipped: the block would be {size(need)}")
                continue
            start = time.perf_counter()
            results.append(measure(model, n, rng))
            gc.collect()
            print(f"  measured {model.cardinality:,} segments x {n:,} rows in "
                  f"{time.perf_counter() - start:.1f} s", file=sys.stderr, flush=True)
    added = adds()
    print_tables(results, skipped)
    goals(results, added)


if __name__ == "__main__":
    previous = hv.threads()
    try:
        main()
    finally:
        hv.set_threads(previous)

"""The memory service under load, on loopback, in one run.

Starts `hv-memory-server` on temporary directories and measures, through
the package's own client (Python grpcio, so the figures include a Python
client's cost) and, where it is built, through `memory_load` (gRPC's C++
client on threads: the server's own figures; `bash bench/run.sh` or the
preset "bench" builds it, HV_MEMORY_LOAD names another copy):

1. Get of one chunk by key, 8 client processes at once over 10,000 stored
   chunks at 1,024 segments: latency p50 and p99 (goals 0.3 ms and 1 ms);
2. Set through Stream at 1,024 segments, durable (every response comes
   after its transaction is on disk): chunks per second from one stream and
   from 4 streams at once (goal 10,000/s);
3. near search over 100,000 chunks at 1,024 segments (one query at a time,
   the query a bundle of two stored codes): latency p50 and p99 (goal 2 ms
   p99 with the search index);
4. restart with 1,000,000 chunks at 256 segments (100,000 with --quick):
   from the start of the program to its ready line (goal 10 s);
5. the anchor a user would otherwise deploy: the same chunks kept in SQLite
   (WAL, synchronous=FULL, one transaction per 256 puts, as the server's
   group commit does under load) with a numpy matrix of offsets in the
   process, near search by a numpy scan; and FAISS's IndexBinaryFlat over
   one-hot codes where FAISS is installed (at 256 segments only: a one-hot
   code of 1,024 segments is 128 KiB a vector).

Run: .venv/bin/python bench/memory_service.py [--quick]
(FAISS from any environment that has it, with PYTHONPATH pointing at this
package and its built native module, HV_MEMORY_SERVER at a built server.)
"""

from __future__ import annotations

import argparse
import json
import multiprocessing
import os
import subprocess
import sqlite3
import tempfile
import time
from pathlib import Path
from typing import Any

import numpy as np

import hv
import hv.memory as hm

M1024 = hv.Model.MODEL_1M_10BIT
M256 = hv.Model.MODEL_64K_8BIT


ROOT = Path(__file__).resolve().parent.parent


def load_tool() -> str | None:
    """The path of memory_load, or None when it is not built."""
    for candidate in (os.environ.get("HV_MEMORY_LOAD"), ROOT / "build/bench/bench/memory_load",
                      ROOT / "build/dev/bench/memory_load"):
        if candidate and Path(candidate).exists():
            return str(candidate)
    return None


def run_tool(*args: Any) -> dict[str, float]:
    tool = load_tool()
    assert tool is not None
    out = subprocess.run([tool, *map(str, args)], capture_output=True, text=True, timeout=900, check=True)
    result: dict[str, float] = json.loads(out.stdout)
    return result


def config(model: hv.Model) -> dict[str, Any]:
    return {"memory": {"name": "bench", "model": model.name}, "logger": {"level": "WARN"}}


def load(client: hm.Client, domain: str, count: int, streams: int = 1) -> float:
    """Writes `count` sparkle chunks over `streams` streams at once; returns
    chunks per second."""
    import threading

    per = -(-count // streams)
    errors: list[BaseException] = []

    def one(s: int) -> None:
        try:
            lo, hi = s * per, min(count, (s + 1) * per)
            for r in client.stream(hm.terminal(domain, str(i)) for i in range(lo, hi)):
                if isinstance(r, BaseException):
                    raise r
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    start = time.perf_counter()
    threads = [threading.Thread(target=one, args=(s,)) for s in range(streams)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return count / (time.perf_counter() - start)


def _get_worker(address: str, token: str, n: int, keys: int, seed: int, out: Any) -> None:
    rng = np.random.default_rng(seed)
    with hm.Client(address, token=token) as client:
        selectors = [hm.key("k", str(i)) for i in rng.integers(0, keys, n)]
        for s in selectors[:50]:  # warm the connection
            client.get(s)
        times = []
        for s in selectors:
            t = time.perf_counter()
            client.get(s)
            times.append(time.perf_counter() - t)
    out.put(times)


def bench_get(tmp: Path, tokens: Path, token: str, quick: bool) -> dict[str, float]:
    n = 500 if quick else 3000
    with hm.Server(tmp / "get", tokens=tokens, config=config(M1024)) as server, \
            hm.Client(server.grpc or "", token=token) as client:
        load(client, "k", 10_000)
        ctx = multiprocessing.get_context("spawn")
        out = ctx.Queue()
        procs = [ctx.Process(target=_get_worker, args=(server.grpc, token, n, 10_000, i, out)) for i in range(8)]
        for p in procs:
            p.start()
        times = np.concatenate([out.get(timeout=600) for _ in procs])
        for p in procs:
            p.join()
        r = {"get_p50_ms": float(np.percentile(times, 50) * 1e3), "get_p99_ms": float(np.percentile(times, 99) * 1e3),
             "gets": float(times.size)}
        if load_tool():
            c = run_tool("get", server.grpc, token, 8, 3 if quick else 10, "k", 10_000)
            assert c["errors"] == 0, c
            r.update({"cget_p50_ms": c["p50_ms"], "cget_p99_ms": c["p99_ms"], "cget_per_s": c["per_second"]})
    return r


def bench_set(tmp: Path, tokens: Path, token: str, quick: bool) -> dict[str, float]:
    n = 20_000 if quick else 100_000
    r: dict[str, float] = {}
    if load_tool():
        for streams in (1, 4):
            with hm.Server(tmp / f"cset{streams}", tokens=tokens, config=config(M1024)) as server:
                c = run_tool("set", server.grpc, token, streams, n, "c")
                assert c["errors"] == 0, c
                r[f"cset_stream_{streams}"] = c["per_second"]
    # The Python client's own cost bounds its rate: fewer chunks do.
    with hm.Server(tmp / "set", tokens=tokens, config=config(M1024)) as server, \
            hm.Client(server.grpc or "", token=token) as client:
        r["set_stream_1"] = load(client, "a", n // 5)
        r["set_stream_4"] = load(client, "b", n // 5, streams=4)
    return r


def near_queries(model: hv.Model, n: int, count: int, rng: np.random.Generator) -> list[hv.HyperBinary]:
    return [hv.bundle(hv.sparkle(str(a), domain="n", model=model), hv.sparkle(str(b), domain="n", model=model),
                      seed=int(a))
            for a, b in rng.integers(0, count, (n, 2))]


def bench_near(tmp: Path, tokens: Path, token: str, quick: bool) -> dict[str, float]:
    count = 20_000 if quick else 100_000
    rng = np.random.default_rng(1)
    queries = near_queries(M1024, 100 if quick else 300, count, rng)
    with hm.Server(tmp / "near", tokens=tokens, config=config(M1024)) as server, \
            hm.Client(server.grpc or "", token=token) as client:
        fast_load(server, client, token, "n", count)
        for q in queries[:20]:
            client.near(q, k=10)
        times = []
        for q in queries:
            t = time.perf_counter()
            found = client.near(q, k=10)
            times.append(time.perf_counter() - t)
            assert found[0].overlap is not None and found[0].overlap > M1024_SEGMENTS // 4
    t = np.array(times)
    return {"near_count": count, "near_p50_ms": float(np.percentile(t, 50) * 1e3),
            "near_p99_ms": float(np.percentile(t, 99) * 1e3)}


M1024_SEGMENTS = 1024


def fast_load(server: hm.Server, client: hm.Client, token: str, domain: str, count: int) -> float:
    """Loads through memory_load when it is built (the Python client would
    take minutes for a million chunks), else through the client."""
    if load_tool():
        c = run_tool("set", server.grpc, token, 4, count, domain)
        assert c["errors"] == 0, c
        return c["per_second"]
    return load(client, domain, count, streams=4)


def bench_restart(tmp: Path, tokens: Path, token: str, quick: bool) -> dict[str, float]:
    count = 100_000 if quick else 1_000_000
    data = tmp / "restart"
    with hm.Server(data, tokens=tokens, config=config(M256)) as server, \
            hm.Client(server.grpc or "", token=token) as client:
        rate = fast_load(server, client, token, "r", count)
    start = time.perf_counter()
    with hm.Server(data, tokens=tokens, config=config(M256), start_timeout=120) as server:
        ready = time.perf_counter() - start
        with hm.Client(server.grpc or "", token=token) as client:
            assert client.stats()["chunks"] == count
    return {"restart_count": count, "restart_s": ready, "restart_load_rate": rate}


def bench_anchor(tmp: Path, quick: bool) -> dict[str, float]:
    """SQLite for durability, a numpy matrix of offsets for search."""
    count = 20_000 if quick else 100_000
    rng = np.random.default_rng(1)
    db = sqlite3.connect(tmp / "anchor.db", isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE chunks (key INTEGER PRIMARY KEY, id BLOB, offsets BLOB)")
    vectors = [hv.sparkle(str(i), domain="n", model=M1024) for i in range(count)]
    start = time.perf_counter()
    rows = []
    matrix = np.empty((count, M1024_SEGMENTS), dtype=np.uint16)
    for i, v in enumerate(vectors):
        offsets = v.offsets
        matrix[i] = offsets
        rows.append((v.stable_hash - (1 << 64) if v.stable_hash >= 1 << 63 else v.stable_hash, bytes(v),
                     offsets.tobytes()))
        if len(rows) == 256 or i == count - 1:
            db.execute("BEGIN")
            db.executemany("INSERT OR REPLACE INTO chunks VALUES (?, ?, ?)", rows)
            db.execute("COMMIT")
            rows = []
    puts = count / (time.perf_counter() - start)
    queries = near_queries(M1024, 30 if quick else 100, count, rng)
    times = []
    for q in queries:
        t = time.perf_counter()
        scores = (matrix == q.offsets).sum(axis=1)
        best = np.argpartition(-scores, 10)[:10]
        best[np.argsort(-scores[best], kind="stable")]
        times.append(time.perf_counter() - t)
    db.close()
    t = np.array(times)
    out = {"anchor_puts": puts, "anchor_near_p50_ms": float(np.percentile(t, 50) * 1e3),
           "anchor_near_p99_ms": float(np.percentile(t, 99) * 1e3)}
    try:
        import faiss  # type: ignore[import-not-found]
    except ImportError:
        return out
    # One-hot codes of 256 segments of 256 offsets: 8 KiB a vector.
    n256 = min(count, 100_000)
    index = faiss.IndexBinaryFlat(256 * 256)
    codes = np.zeros((n256, 256 * 256 // 8), dtype=np.uint8)
    offsets = np.stack([hv.sparkle(str(i), domain="n", model=M256).offsets for i in range(n256)]).astype(np.int64)
    bits = np.arange(256) * 256 + offsets
    np.bitwise_or.at(codes, (np.arange(n256)[:, None], bits // 8), (1 << (bits % 8)).astype(np.uint8))
    index.add(codes)
    q = codes[:20].copy()
    times = []
    for i in range(len(q)):
        t = time.perf_counter()
        index.search(q[i:i + 1], 10)
        times.append(time.perf_counter() - t)
    out["faiss_n"] = n256
    out["faiss_near_p50_ms"] = float(np.median(times) * 1e3)
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller sizes, for a check that it runs")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as name:
        tmp = Path(name)
        tokens = tmp / "tokens.txt"
        token = hm.add_token(tokens, "TRAINER_CLASS")
        r: dict[str, float] = {}
        for part in (bench_get, bench_set, bench_near, bench_restart):
            r.update(part(tmp, tokens, token, args.quick))
            print(f"{part.__name__}: " + ", ".join(f"{k} {v:,.3f}" for k, v in r.items() if k not in SHOWN), flush=True)
            SHOWN.update(r)
        r.update(bench_anchor(tmp, args.quick))
    print()
    print("| measure | hv-memory-server | goal | anchor (SQLite + numpy scan) |")
    print("|---|---|---|---|")
    if "cget_p50_ms" in r:
        print(f"| Get by key, 8 C++ clients: p50 / p99 | {r['cget_p50_ms']:.3f} / {r['cget_p99_ms']:.3f} ms "
              f"({r['cget_per_s']:,.0f} gets/s) | 0.3 / 1 ms | |")
    print(f"| Get by key, 8 Python clients: p50 / p99 | {r['get_p50_ms']:.3f} / {r['get_p99_ms']:.3f} ms "
          "| 0.3 / 1 ms | |")
    for streams in (1, 4):
        if f"cset_stream_{streams}" in r:
            rate = r[f"cset_stream_{streams}"]
            print(f"| Set through Stream, {streams} C++ stream(s) | {rate:,.0f} chunks/s | "
                  f"10,000/s | {r['anchor_puts']:,.0f} puts/s ({rate / r['anchor_puts']:.1f}x) |")
    print(f"| Set through Stream, 1 Python stream | {r['set_stream_1']:,.0f} chunks/s | 10,000/s | "
          f"{r['anchor_puts']:,.0f} puts/s ({r['set_stream_1'] / r['anchor_puts']:.1f}x) |")
    print(f"| Set through Stream, 4 Python streams | {r['set_stream_4']:,.0f} chunks/s | 10,000/s | |")
    print(f"| near search over {r['near_count']:,.0f} chunks: p50 / p99 | {r['near_p50_ms']:.2f} / "
          f"{r['near_p99_ms']:.2f} ms | 2 ms p99 | {r['anchor_near_p50_ms']:.2f} / {r['anchor_near_p99_ms']:.2f} ms "
          f"({r['anchor_near_p50_ms'] / r['near_p50_ms']:.1f}x) |")
    print(f"| restart with {r['restart_count']:,.0f} chunks at 256 segments | {r['restart_s']:.2f} s | 10 s | "
          f"(loaded at {r['restart_load_rate']:,.0f} chunks/s) |")
    if "faiss_near_p50_ms" in r:
        print(f"| FAISS IndexBinaryFlat, {r['faiss_n']:,.0f} one-hot codes at 256 segments, one query | | | "
              f"{r['faiss_near_p50_ms']:.2f} ms p50 |")


SHOWN: dict[str, float] = {}

if __name__ == "__main__":
    main()

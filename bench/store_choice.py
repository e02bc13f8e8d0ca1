"""SQLite (WAL) against LMDB as the memory server's durable store, side by side.

The records are shaped like the server's chunks: a random 64-bit key, an id
record of ~200 bytes and a code record of ~2 KB (1,024 segments), random
bytes that neither engine can compress. For each engine, in one run:

1. a bulk load of --entries records (transactions of 10,000), then the file
   size per entry once the store is closed and reopened;
2. a full scan after reopening, as a restart reads everything back;
3. random point reads/s, one read transaction per read (as the store's
   Get() is one statement);
4. durable puts/s in transactions of 1, 16 and 256 puts into that loaded
   store (SQLite synchronous=FULL; LMDB's default sync on commit), each for
   about --seconds.

SQLite uses the server's layout (key INTEGER PRIMARY KEY, blob columns),
once per page size of --sqlite-page-sizes (a 4 KiB page holds only one
record of this size);
LMDB keeps the key big-endian (its byte order is then the key order) and
one packed value. Both are driven from Python, so the per-operation cost of
the interpreter is in both columns alike. The page cache is warm for the
reads and the scan: the figures are the engines', not the disk's.

Run: python3 -m venv /work/storebench && /work/storebench/bin/pip install lmdb numpy
     /work/storebench/bin/python bench/store_choice.py [--entries N] [--seconds S]
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import sqlite3
import struct
import tempfile
import time
from collections.abc import Callable, Iterator
from typing import Protocol

import lmdb
import numpy as np

ID_BYTES = 200
CODE_BYTES = 2048
HEADER = struct.Struct("<IIqB")  # id length, code length, expires, searchable


class Engine(Protocol):
    name: str

    def put_batch(self, records: list[tuple[int, bytes, bytes]]) -> None: ...
    def get(self, key: int) -> bytes | None: ...
    def scan(self) -> int: ...
    def reopen(self) -> None: ...
    def bytes_on_disk(self) -> int: ...
    def close(self) -> None: ...


def to_signed(key: int) -> int:
    return key - (1 << 64) if key >= 1 << 63 else key


class SqliteEngine:
    name = "SQLite WAL"

    def __init__(self, directory: pathlib.Path, page_size: int) -> None:
        self.path = directory / "chunks.db"
        self.name = f"SQLite WAL {page_size // 1024}K"
        with sqlite3.connect(self.path) as db:
            # Before the first page is written: fixed from then on.
            db.execute(f"PRAGMA page_size = {page_size}")
            db.execute("VACUUM")
        self.db = self._connect()
        self.db.executescript(
            "CREATE TABLE chunks (key INTEGER PRIMARY KEY, id BLOB NOT NULL, code BLOB NOT NULL,"
            " note BLOB NOT NULL, extra BLOB NOT NULL, expires INTEGER NOT NULL,"
            " searchable INTEGER NOT NULL);"
            "CREATE INDEX chunks_by_expiry ON chunks (expires) WHERE expires > 0;"
        )

    def _connect(self) -> sqlite3.Connection:
        db = sqlite3.connect(self.path, isolation_level=None, check_same_thread=False)
        db.execute("PRAGMA journal_mode = WAL")
        db.execute("PRAGMA synchronous = FULL")
        return db

    def put_batch(self, records: list[tuple[int, bytes, bytes]]) -> None:
        self.db.execute("BEGIN IMMEDIATE")
        self.db.executemany(
            "INSERT OR REPLACE INTO chunks VALUES (?, ?, ?, x'', x'', 0, 1)",
            [(to_signed(key), id_, code) for key, id_, code in records],
        )
        self.db.execute("COMMIT")

    def get(self, key: int) -> bytes | None:
        row = self.db.execute("SELECT id, code FROM chunks WHERE key = ?", (to_signed(key),)).fetchone()
        return None if row is None else row[1]

    def scan(self) -> int:
        count = 0
        self.db.execute("BEGIN")
        for query in ("WHERE key >= 0 ORDER BY key", "WHERE key < 0 ORDER BY key"):
            for _row in self.db.execute("SELECT key, id, code, note, extra, expires, searchable FROM chunks " + query):
                count += 1
        self.db.execute("COMMIT")
        return count

    def reopen(self) -> None:
        self.db.close()
        self.db = self._connect()

    def bytes_on_disk(self) -> int:
        return sum(
            os.stat(str(self.path) + suffix).st_size
            for suffix in ("", "-wal", "-shm")
            if os.path.exists(str(self.path) + suffix)
        )

    def close(self) -> None:
        self.db.close()


class LmdbEngine:
    name = "LMDB"

    def __init__(self, directory: pathlib.Path, page_size: int) -> None:
        del page_size  # LMDB's page is the system's
        self.path = directory / "lmdb"
        self.path.mkdir()
        self.env = self._open()

    def _open(self) -> lmdb.Environment:
        # sync=True, metasync=True: the defaults, an fsync at every commit.
        return lmdb.open(str(self.path), map_size=8 << 30, sync=True, metasync=True)

    def put_batch(self, records: list[tuple[int, bytes, bytes]]) -> None:
        with self.env.begin(write=True) as txn:
            for key, id_, code in records:
                value = HEADER.pack(len(id_), len(code), 0, 1) + id_ + code
                txn.put(key.to_bytes(8, "big"), value)

    def get(self, key: int) -> bytes | None:
        with self.env.begin() as txn:
            value: bytes | None = txn.get(key.to_bytes(8, "big"))
            return value

    def scan(self) -> int:
        count = 0
        with self.env.begin() as txn:
            for _key, value in txn.cursor():
                id_length, code_length, _expires, _searchable = HEADER.unpack_from(value)
                _id = value[HEADER.size : HEADER.size + id_length]
                _code = value[HEADER.size + id_length : HEADER.size + id_length + code_length]
                count += 1
        return count

    def reopen(self) -> None:
        self.env.close()
        self.env = self._open()

    def bytes_on_disk(self) -> int:
        # The file is sparse up to the map size on some systems: count what
        # is allocated.
        return sum(f.stat().st_blocks * 512 for f in self.path.iterdir())

    def close(self) -> None:
        self.env.close()


def records(rng: np.random.Generator, n: int) -> Iterator[tuple[int, bytes, bytes]]:
    keys = rng.integers(0, 1 << 64, size=n, dtype=np.uint64)
    for key in keys:
        yield int(key), rng.bytes(ID_BYTES), rng.bytes(CODE_BYTES)


def timed(work: Callable[[], object]) -> float:
    start = time.perf_counter()
    work()
    return time.perf_counter() - start


def timed_put(engine: Engine, batch: list[tuple[int, bytes, bytes]]) -> float:
    start = time.perf_counter()
    engine.put_batch(batch)
    return time.perf_counter() - start


def measure(engine: Engine, args: argparse.Namespace) -> dict[str, float]:
    rng = np.random.default_rng(1)
    out: dict[str, float] = {}
    loaded: list[int] = []
    batch: list[tuple[int, bytes, bytes]] = []
    load_time = 0.0
    for record in records(rng, args.entries):
        batch.append(record)
        loaded.append(record[0])
        if len(batch) == 10_000:
            load_time += timed_put(engine, batch)
            batch = []
    if batch:
        load_time += timed_put(engine, batch)
    out["bulk load, txns of 10,000 (puts/s)"] = args.entries / load_time
    engine.reopen()  # at rest: SQLite folds its WAL back at the close
    out["bytes on disk per entry"] = engine.bytes_on_disk() / args.entries
    total = 0

    def scan() -> None:
        nonlocal total
        total = engine.scan()

    seconds = timed(scan)
    if total != args.entries:
        raise AssertionError(f"scanned {total} entries of {args.entries}")
    out["full scan after reopen (s)"] = seconds
    out["full scan (entries/s)"] = total / seconds

    keys = [loaded[int(i)] for i in rng.integers(0, len(loaded), size=args.reads)]

    def read_all() -> None:
        for key in keys:
            if engine.get(key) is None:
                raise AssertionError(f"key {key} missing")

    out["random point reads (reads/s)"] = args.reads / timed(read_all)

    for size in (1, 16, 256):
        puts = 0
        spent = 0.0
        while spent < args.seconds:
            group = list(records(rng, size))
            spent += timed_put(engine, group)
            puts += size
        out[f"durable puts, txns of {size} (puts/s)"] = puts / spent

    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--entries", type=int, default=100_000)
    parser.add_argument("--seconds", type=float, default=2.0, help="per durable-put size")
    parser.add_argument("--reads", type=int, default=20_000)
    parser.add_argument(
        "--sqlite-page-sizes",
        default="4096,16384",
        help="SQLite page sizes to compare (a 4 KiB page holds one ~2.2 KB record)",
    )
    parser.add_argument("--dir", default=None, help="where to put the stores (default: a temp dir)")
    args = parser.parse_args()

    root = pathlib.Path(tempfile.mkdtemp(prefix="store_choice_", dir=args.dir))
    results: list[tuple[str, dict[str, float]]] = []
    try:
        makers: list[tuple[Callable[..., Engine], int]] = [
            (SqliteEngine, int(size)) for size in args.sqlite_page_sizes.split(",")
        ]
        makers.append((LmdbEngine, 4096))
        for number, (make, page_size) in enumerate(makers):
            directory = root / str(number)
            directory.mkdir()
            engine: Engine = make(directory, page_size)
            try:
                results.append((engine.name, measure(engine, args)))
            finally:
                engine.close()
                shutil.rmtree(directory)
    finally:
        shutil.rmtree(root, ignore_errors=True)

    names = list(results[0][1])
    width = max(len(name) for name in names)
    print(
        f"{args.entries:,} records of {ID_BYTES + CODE_BYTES:,} random bytes; "
        f"sqlite {sqlite3.sqlite_version}, lmdb {lmdb.version()}"
    )
    print(f"| {'measure':<{width}} | " + " | ".join(f"{name:>14}" for name, _ in results) + " |")
    print(f"|{'-' * (width + 2)}|" + "|".join("-" * 16 for _ in results) + "|")
    for measure_name in names:
        cells = []
        for _, figures in results:
            value = figures[measure_name]
            cells.append(f"{value:>14,.3f}" if value < 100 else f"{value:>14,.0f}")
        print(f"| {measure_name:<{width}} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()

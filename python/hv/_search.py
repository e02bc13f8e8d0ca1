"""Search indexes: the best rows of a block for a query without reading
every row.

A `SearchIndex` inverts its rows by (segment, offset): a query visits one
bucket per segment and counts only the rows that share its offset there.
The counts are the overlaps, so every answer is exactly the scan's
(`Block.topk`, `Block.overlaps`), ties to the lower row included.
"""

from __future__ import annotations

import os
import threading
import weakref
from collections.abc import Iterable
from typing import TYPE_CHECKING, Any, SupportsIndex

from . import _block, _budget, _native_ext
from ._base import check_int
from ._block import Block, _row_indices, query_block, topk_arrays
from ._enums import Model
from ._errors import FailedPrecondition, HvError
from ._vectors import HyperBinary, _numpy, as_model

if TYPE_CHECKING:
    import numpy as np

__all__ = ["SearchIndex", "INDEX_MAGIC"]

#: The first bytes of a search index's record.
INDEX_MAGIC = b"\0hvindex"

# What the rows or the queries of an index may be; the public signatures
# spell it out, for readers of the reference.
Rows = Block | HyperBinary | Iterable[HyperBinary]

# The indexes whose write lock a fork may have copied while another thread
# held it: the child gets fresh locks (it has only the forking thread).
_indexes: weakref.WeakSet[SearchIndex] = weakref.WeakSet()


def _after_fork_in_child() -> None:
    for index in list(_indexes):
        index._lock = threading.Lock()
        index._idle = threading.Condition(index._lock)
        index._merging = False  # the merging thread stayed in the parent


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


def _as_block(rows: Rows, what: str) -> Block:
    if isinstance(rows, Block):
        return rows
    if isinstance(rows, HyperBinary):
        return Block.of([rows])
    if isinstance(rows, (str, bytes)) or not isinstance(rows, Iterable):
        raise TypeError(f"{what} must be a hv.Block or vectors, not {type(rows).__name__}")
    return Block.of(rows)


class SearchIndex:
    """An index over the rows of a block that answers `topk` and
    `overlaps_above` exactly as the block's scan does, while reading only
    the rows that share an offset with the query.

    Rows are numbered as in a block: `add` appends rows, `remove` takes rows
    out and the rows behind them move up; every answer equals that of
    `SearchIndex(index.block)` built afresh. Below 128 rows, and for the
    newest rows until there are 128 of them, the index scans: so few rows
    cost less to read than a visit to every segment.

    Memory: 1.4 to 1.8 times the packed rows (the guide has the table),
    beside the rows themselves; `nbytes` tells, `SearchIndex.bytes_for`
    foretells.

    Adding rows copies them behind the others; once there are enough of
    them, a background thread indexes them while searches scan them, and
    then swaps the chunks it made in (`merge()` does it at once and waits).

    Threads: searches run without the interpreter lock, split over
    `hv.threads()` threads, and any number of threads may search one index
    while another writes to it: a search sees the index as it was between
    two whole writes. Writes (`add`, `remove`, `compact`, `merge`) happen
    one at a time.
    """

    __slots__ = ("_index", "_lock", "_idle", "_merging", "__weakref__")

    def __init__(self, rows: Block | HyperBinary | Iterable[HyperBinary]) -> None:
        block = _as_block(rows, "the rows of an index")
        self._hold(_native_ext.index_build(block, _block.threads()))

    def _hold(self, capsule: Any) -> None:
        self._index: Any = capsule
        self._lock = threading.Lock()
        self._idle = threading.Condition(self._lock)
        self._merging = False
        _indexes.add(self)

    @classmethod
    def empty(cls, model: Model | int) -> SearchIndex:
        """An index of no rows, of a model."""
        return cls(Block.empty(as_model(model)))

    @classmethod
    def _of_capsule(cls, capsule: Any) -> SearchIndex:
        index = cls.__new__(cls)
        index._hold(capsule)
        return index

    @staticmethod
    def bytes_for(model: Model | int, rows: int) -> int:
        """The memory an index of `rows` rows of a model takes beside its
        rows, as `nbytes` will tell once it is built."""
        count = check_int(rows, "the number of rows", (0, 2**62))
        return int(_native_ext.index_bytes_for(int(as_model(model)), count))

    # -- what it holds
    @property
    def model(self) -> Model:
        return Model(_native_ext.index_info(self._index)[0])

    def __len__(self) -> int:
        return int(_native_ext.index_info(self._index)[1])

    @property
    def nbytes(self) -> int:
        """The memory of the index itself, beside the rows it keeps."""
        return int(_native_ext.index_info(self._index)[2])

    @property
    def block(self) -> Block:
        """Its rows, in order, as a block."""
        rows: Block = _native_ext.index_rows(Block, self._index)
        return rows

    # -- searching
    def _queries(self, queries: Rows) -> Block:
        return query_block(queries, self.model)

    def topk(self, queries: Block | HyperBinary | Iterable[HyperBinary], k: int) -> tuple[np.ndarray, np.ndarray]:
        """The k rows of highest overlap with each query, best first, ties
        to the lower row: (indices int64, scores int32), each of shape
        (queries, k) for a block or an iterable of vectors (even of one or
        none), (k,) for a single vector; fewer than k columns when the
        index has fewer rows. The same as `Block.topk`."""
        q = self._queries(queries)
        return topk_arrays(queries, len(q), *_native_ext.index_topk(self._index, q, k,
                                                                    _block.threads()))

    def overlaps_above(self, queries: Block | HyperBinary | Iterable[HyperBinary], threshold: int
                       ) -> tuple[np.ndarray, np.ndarray] | list[tuple[np.ndarray, np.ndarray]]:
        """The rows whose overlap with a query is at least `threshold`, in
        row order, with those overlaps: (indices int64, scores int32) for a
        single vector, a list of one such pair per query for a block or an
        iterable of vectors (even of one or none). The same rows as
        `np.nonzero(block.overlaps(query) >= threshold)`."""
        q = self._queries(queries)
        limit = check_int(threshold, "the threshold", (-(2**31), 2**31 - 1))
        starts, indices, scores = _native_ext.index_above(self._index, q, limit, _block.threads())
        np = _numpy()
        at = np.asarray(starts)
        i, s = np.asarray(indices), np.asarray(scores)
        pairs = [(i[at[j]:at[j + 1]], s[at[j]:at[j + 1]]) for j in range(len(q))]
        return pairs[0] if isinstance(queries, HyperBinary) else pairs

    # -- changing
    def add(self, rows: Block | HyperBinary | Iterable[HyperBinary]) -> None:
        """Appends rows (a block, a vector or vectors of the index's
        model) behind the others."""
        block = _as_block(rows, "the rows to add")
        with self._lock:
            self._index = _native_ext.index_add(self._index, block, _block.threads(), True)
            self._merge_later()

    def merge(self) -> None:
        """Indexes the rows added since the last merge now, after waiting
        for a merge in the background to end. Answers do not change."""
        with self._lock:
            while self._merging:
                self._idle.wait()
            self._index = _native_ext.index_settle(self._index, _block.threads())

    def _merge_later(self) -> None:
        """Under the lock: starts indexing the tail in the background when
        it is long enough and no merge runs."""
        if self._merging or not _native_ext.index_info(self._index)[7]:
            return
        worker = threading.Thread(target=self._merge, args=(self._index,), daemon=True,
                                  name="hv.SearchIndex merge")
        self._merging = True
        try:
            worker.start()
        except RuntimeError:  # no thread to be had: the tail stays scanned
            self._merging = False

    def _merge(self, base: Any) -> None:
        """The merging thread: indexes the tail of `base` without any lock,
        then grafts the chunks onto the index current by then."""
        try:
            settled = _native_ext.index_settle(base, _block.threads())
        except HvError:  # no memory for it now: the tail stays scanned
            settled = None
        with self._lock:
            self._merging = False
            self._idle.notify_all()
            if settled is None:
                return
            try:
                self._index = _native_ext.index_graft(self._index, settled)
            except FailedPrecondition:  # compacted meanwhile: nothing to graft
                return
            self._merge_later()

    def remove(self, rows: int | Iterable[int] | np.ndarray) -> None:
        """Takes out the rows at these indices (negative ones count from
        the end, a boolean mask marks them); the rows behind move up."""
        with self._lock:
            indices = _row_indices(rows, len(self))
            self._index = _native_ext.index_remove(self._index, indices, _block.threads())

    def compact(self) -> None:
        """Builds the index afresh from its rows: every row indexed, the
        memory of rows taken out given back. Answers do not change."""
        with self._lock:
            while self._merging:
                self._idle.wait()
            self._index = _native_ext.index_compact(self._index, _block.threads())

    # -- persistence
    def __bytes__(self) -> bytes:
        """The index's record: its rows, checked by a checksum; `hv.loads`
        builds the index again from it."""
        record: bytes = _native_ext.index_record(self._index)
        return record

    def __reduce_ex__(self, protocol: SupportsIndex) -> tuple[Any, ...]:
        return (_restore_index, (bytes(self),))

    def __repr__(self) -> str:
        return f"<hv.SearchIndex of {len(self)} rows of {self.model.name}>"


def load_index(data: bytes, max_bytes: int) -> SearchIndex:
    """The index of a record (`hv.loads` calls it for the index magic)."""
    return SearchIndex._of_capsule(_native_ext.index_load(data, max_bytes, _block.threads()))


def _restore_index(data: bytes) -> SearchIndex:
    return load_index(data, _budget.resolve(None, None, None).max_bytes)

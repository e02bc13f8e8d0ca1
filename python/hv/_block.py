"""Blocks: many vectors of one model in one buffer, for batch work.

A `Block` keeps n plain vectors as n rows of packed offsets, one after the
other. Its operations run over all rows at once without the interpreter
lock, split over `hv.threads()` threads, and give the same bits as the
one-at-a-time operations.

One query or many: every search of the package (`Block.overlaps`,
`Block.topk`, `hv.SearchIndex`, `hv.ItemMemory.cleanup` and `topk`,
`hv.dask.topk`, `hv.dask.PartitionedMemory`) takes a single hypervector,
a `Block` or any other iterable of hypervectors. A single vector gets the
answer for one query: arrays without the query axis (`(rows,)`, `(k,)`),
or a plain value (a label, an int). A block or an iterable gets one answer
per query along a first axis, even for one query or none: arrays of shape
`(queries, ...)`, lists with one item per query. `Block.of([v])` and
`[v]` are many queries; `v` is one.
"""

from __future__ import annotations

import os
import pickle
import threading
import warnings
from collections.abc import Iterable, Iterator, Sequence
from typing import TYPE_CHECKING, Any, SupportsIndex, overload

from . import _native_ext
from ._base import check_int
from ._enums import Model
from ._naming import DomainLike, as_domain
from ._vectors import (DEFAULT_MODEL, HyperBinary, SparseSegmented, _as_vector, _numpy, as_model,
                       segment_shift)

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

__all__ = ["Block", "BLOCK_MAGIC", "threads", "set_threads", "sparkles", "records", "sequences"]

#: The first bytes of a block's record (no vector's record starts with a
#: zero byte).
BLOCK_MAGIC = b"\0hvblock"

# The most threads of a batch operation, as the native code checks them
# (kMaxThreads in hv/core/parallel.h): far more than any machine's cores.
MAX_THREADS = 1024

_threads_lock = threading.Lock()
_threads = min(MAX_THREADS, max(1, os.cpu_count() or 1))


def threads() -> int:
    """The number of threads batch operations split their rows over (by
    default, the number of cores, at most 1024)."""
    return _threads


def set_threads(count: int) -> int:
    """Sets the number of threads of batch operations, an integer from 1
    to 1024 (`hv._block.MAX_THREADS`); answers the previous number.
    Results do not depend on it. A number outside the range raises
    ValueError, and one that is not an integer TypeError, leaving the
    setting as it was."""
    global _threads
    number = check_int(count, "the number of threads", (1, MAX_THREADS))
    with _threads_lock:
        previous, _threads = _threads, number
    return previous


def _row_indices(index: Any, count: int) -> np.ndarray:
    """An array of row indices (any integer dtype, negative ones counting
    from the end) or a boolean mask, as native int64 indices in [0, count);
    IndexError for any other."""
    np = _numpy()
    indices = np.asarray(index)
    if indices.dtype == np.bool_:
        if indices.shape != (count,):
            raise IndexError(f"a boolean index must have shape ({count},), got {indices.shape}")
        return np.flatnonzero(indices).astype(np.int64)
    if indices.size == 0:
        return np.zeros(0, np.int64)
    if not np.issubdtype(indices.dtype, np.integer):
        raise IndexError(f"rows are indexed by integers, not {indices.dtype}")
    flat = indices.ravel()
    # Range checked before any arithmetic: in a narrow dtype, i + count
    # would wrap or overflow, and uint64 values past int64 would turn negative.
    low, high = int(flat.min()), int(flat.max())
    if low < -count or high >= count:
        bad = low if low < -count else high
        position = int(np.flatnonzero(flat == bad)[0])
        raise IndexError(f"row {bad} (at position {position}) out of range for a block of "
                         f"{count} rows")
    wide = flat.astype(np.int64)
    return np.ascontiguousarray(np.where(wide < 0, wide + count, wide), dtype=np.int64)


def query_block(queries: object, model: Model | None, what: str = "the queries") -> Block:
    """The queries as a block: a block as it is, a single vector as a block
    of its one row, any other iterable as the block of its vectors (an
    empty one as a block of no rows of `model`; ValueError without a
    model). Whether the queries were one is `isinstance(queries,
    HyperBinary)`: the caller answers for one query then."""
    if isinstance(queries, Block):
        return queries
    if isinstance(queries, HyperBinary):
        return Block.of([queries])
    if isinstance(queries, (str, bytes)) or not hasattr(queries, "__iter__"):
        raise TypeError(f"{what} must be a hv.Block or vectors (one hypervector or an iterable of "
                        f"them), not {type(queries).__name__}")
    rows = [_as_vector(v, f"each of {what}") for v in queries]
    if rows:
        return Block.of(rows)
    if model is None:
        raise ValueError(f"{what} are empty and their model is unknown")
    return Block.empty(model)


def many_queries(vectors: Any, call: str) -> Any:
    """The queries of a call that takes many (`cleanup_many`): a single
    plain vector is refused with TypeError, and a composite stands for its
    members, as it did when such calls iterated whatever they were given
    (deprecated: a composite is one vector everywhere else)."""
    if not isinstance(vectors, HyperBinary):
        return vectors
    if not hasattr(vectors, "__iter__"):
        raise TypeError(f"{call}() takes many vectors (a hv.Block or an iterable of hypervectors); "
                        f"pass one vector to the call without _many")
    warnings.warn(f"{call}() of a composite ({type(vectors).__name__}) searches for each of its "
                  f"members; pass list(composite) for that, or the composite to the call without "
                  f"_many to search for the composite itself", DeprecationWarning, stacklevel=3)
    return list(vectors)


def topk_arrays(queries: object, count: int, got: int, indices: Any,
                scores: Any) -> tuple[np.ndarray, np.ndarray]:
    """A native top k answer as arrays of shape (count, got), or of shape
    (got,) when the queries were a single vector."""
    np = _numpy()
    i = np.asarray(indices).reshape(count, got)
    s = np.asarray(scores).reshape(count, got)
    if isinstance(queries, HyperBinary):
        return i[0], s[0]
    return i, s


def _restore(model: int, count: int, data: Any) -> Block:
    return Block.from_packed(data, model, count)


class Block(_native_ext.Block):
    """Vectors of one model in one buffer of packed rows.

    `Block(vectors)` makes one from vectors (each row is the vector's core);
    `Block.from_offsets(array)` from an (n, segments) array of offsets,
    `Block.from_packed(data, model, count)` from packed rows. `len`,
    `block[i]` (a plain vector), slices and arrays of indices (new blocks),
    `Block.concat`, and the buffer protocol on the packed bytes work as
    expected; `offsets` is an (n, segments) array.
    """

    __slots__ = ()

    def __init__(self, vectors: Iterable[HyperBinary] | None = None) -> None:
        pass  # made whole by __new__

    def __new__(cls, vectors: Iterable[HyperBinary] | None = None) -> Block:
        if vectors is None:
            raise TypeError("hv.Block() needs the vectors of its rows")
        return cls.of(vectors)

    @classmethod
    def of(cls, vectors: Iterable[HyperBinary]) -> Block:
        """The block whose rows are the vectors' cores (at least one, all of
        one model)."""
        if isinstance(vectors, (str, bytes)) or not hasattr(vectors, "__iter__"):
            raise TypeError(f"a block is made of an iterable of hypervectors, not {type(vectors).__name__}")
        rows = [_as_vector(v, "each row of a block") for v in vectors]
        made: Block = _native_ext.block_from_vectors(cls, rows)
        return made

    @classmethod
    def empty(cls, model: Model | int) -> Block:
        """A block of no rows."""
        made: Block = _native_ext.block_from_packed(cls, int(as_model(model)), 0, b"")
        return made

    @classmethod
    def from_packed(cls, data: Any, model: Model | int, count: int) -> Block:
        """The block of `count` rows of packed offsets (`count` times the
        model's packed size bytes, copied)."""
        made: Block = _native_ext.block_from_packed(cls, int(as_model(model)), count, data)
        return made

    @classmethod
    def from_offsets(cls, offsets: npt.ArrayLike, model: Model | int | None = None) -> Block:
        """The block of an (n, segments) array of offsets (unsigned
        integers below the segment size, checked); without a model, the
        one with that many segments."""
        np = _numpy()
        arr = np.asarray(offsets)
        if arr.dtype == np.bool_ or not np.issubdtype(arr.dtype, np.integer):
            raise TypeError(f"offsets must be an array of integers, not of {arr.dtype}")
        if arr.ndim != 2:
            raise ValueError(f"offsets must be a two-dimensional array (rows, segments), "
                             f"got shape {arr.shape}")
        if model is None:
            found = [m for m in Model if m.cardinality == arr.shape[1]]
            if not found:
                raise ValueError(f"rows of {arr.shape[1]} offsets fit no model: a vector has "
                                 "256, 1024, 4096, 16384 or 65536 segments")
            m = found[0]
        else:
            m = as_model(model)
            if arr.shape[1] != m.cardinality:
                raise ValueError(f"rows of {m.name} have {m.cardinality} offsets, got {arr.shape[1]}")
        if arr.size:
            low, high = int(arr.min()), int(arr.max())
            if low < 0 or high >= m.segment_size:
                bad = low if low < 0 else high
                raise ValueError(f"offsets of {m.name} must lie in [0, {m.segment_size}), found {bad}")
        dtype = np.uint16 if arr.dtype.itemsize <= 2 and arr.dtype.kind == "u" else np.uint32
        made: Block = _native_ext.block_from_offsets(cls, int(m), arr.shape[0],
                                                     np.ascontiguousarray(arr, dtype=dtype))
        return made

    @classmethod
    def concat(cls, *blocks: Block) -> Block:
        """The rows of the blocks, in order (all of one model)."""
        if not blocks:
            raise TypeError("Block.concat() needs at least one block")
        out = blocks[0]
        for block in blocks[1:]:
            out = _native_ext.block_concat(out, block)
        return out

    # -- what it holds
    @property
    def model(self) -> Model:
        return Model(_native_ext.block_info(self)[0])

    def __len__(self) -> int:
        count: int = _native_ext.block_info(self)[1]
        return count

    @property
    def offsets(self) -> np.ndarray:
        """The offsets as a read-only (rows, segments) array: a view of the
        packed bytes where they are a plain array (uint8 for
        MODEL_64K_8BIT, '>u2' for MODEL_4G_16BIT), one unpacked uint16 copy
        for the other models."""
        model, count, _ = _native_ext.block_info(self)
        array = _numpy().asarray(_native_ext.block_offsets(self))
        result: np.ndarray = array[:count * Model(model).cardinality].reshape(
            count, Model(model).cardinality)
        return result

    @property
    def packed(self) -> memoryview:
        """The packed rows (read-only, shared with the block)."""
        return memoryview(self)

    @overload
    def __getitem__(self, index: SupportsIndex) -> SparseSegmented: ...  # type: ignore[overload-overlap]
    @overload
    def __getitem__(self, index: slice | Sequence[int] | np.ndarray) -> Block: ...
    def __getitem__(self, index: Any) -> SparseSegmented | Block:
        count = len(self)
        if isinstance(index, slice):
            start, stop, step = index.indices(count)
            if step == 1:
                sliced: Block = _native_ext.block_slice(self, start, max(start, stop))
                return sliced
            index = range(start, stop, step)
        if (hasattr(index, "__index__") and not isinstance(index, bool)
                and getattr(index, "ndim", 0) == 0):
            i = index.__index__()
            if not -count <= i < count:
                raise IndexError(f"row {i} out of range for a block of {count} rows")
            row: SparseSegmented = _native_ext.block_row(self, i + count if i < 0 else i)
            return row
        taken: Block = _native_ext.block_take(self, _row_indices(index, count))
        return taken

    def __iter__(self) -> Iterator[SparseSegmented]:
        for i in range(len(self)):
            row: SparseSegmented = _native_ext.block_row(self, i)
            yield row

    # -- batch operations
    def overlaps(self, queries: Block | HyperBinary | Iterable[HyperBinary]) -> np.ndarray:
        """The overlap of every query with every row: an int32 array of shape
        (queries, rows) for a block or an iterable of vectors (even of one
        or none), of shape (rows,) for a single vector."""
        q = query_block(queries, self.model)
        scores = _numpy().asarray(_native_ext.block_overlaps(self, q, _threads)).reshape(len(q), len(self))
        return scores[0] if isinstance(queries, HyperBinary) else scores

    def topk(self, queries: Block | HyperBinary | Iterable[HyperBinary],
             k: int) -> tuple[np.ndarray, np.ndarray]:
        """The k rows of highest overlap with each query, best first, ties
        to the lower row: (indices int64, scores int32), each of shape
        (queries, k) for a block or an iterable of vectors, (k,) for a
        single vector; fewer than k columns when the block has fewer rows."""
        q = query_block(queries, self.model)
        return topk_arrays(queries, len(q), *_native_ext.block_topk(self, q, k, _threads))

    def bind(self, other: Block | HyperBinary) -> Block:
        """Every row bound with a vector, or row by row with a block of as
        many rows."""
        if not isinstance(other, (Block, HyperBinary)):
            raise TypeError(f"a block binds with a block or a hypervector, not {type(other).__name__}")
        made: Block = _native_ext.block_bind(self, other, _threads)
        return made

    def release(self, other: Block | HyperBinary) -> Block:
        """Every row bound with the inverse of a vector (or of the rows of a
        block, row by row)."""
        if isinstance(other, Block):
            inverse: Block | HyperBinary = other.power(-1)
        elif isinstance(other, HyperBinary):
            inverse = ~other
        else:
            raise TypeError(f"a block releases a block or a hypervector, not {type(other).__name__}")
        made: Block = _native_ext.block_bind(self, inverse, _threads)
        return made

    def power(self, p: int) -> Block:
        """Every row raised to the power p."""
        made: Block = _native_ext.block_power(self, p, _threads)
        return made

    def inverse(self) -> Block:
        """Every row's inverse under binding."""
        return self.power(-1)

    def permute(self, k: int) -> Block:
        """Every row's segments turned by k, as `hv.permute` turns one
        vector: row i of the result is `hv.permute(self[i], k)`."""
        shift = segment_shift(k, self.model)
        made: Block = _native_ext.block_permute(self, shift, _threads)
        return made

    # -- comparison, text, pickling
    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Block):
            return NotImplemented
        return (self.model == other.model and len(self) == len(other)
                and bytes(memoryview(self)) == bytes(memoryview(other)))

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return f"<hv.Block of {len(self)} rows of {self.model.name}>"

    def __bytes__(self) -> bytes:
        """The block's record: model, row count, packed rows and their
        checksum. `hv.loads` reads it back."""
        record: bytes = _native_ext.block_record(self)
        return record

    def __reduce_ex__(self, protocol: SupportsIndex) -> tuple[Any, ...]:
        model, count, _ = _native_ext.block_info(self)
        data: Any = pickle.PickleBuffer(self) if int(protocol) >= 5 else bytes(memoryview(self))
        return (_restore, (model, count, data))


def sparkles(words: Iterable[str], *, domain: DomainLike = None,
             model: Model | int = DEFAULT_MODEL) -> Block:
    """The block whose row i is `hv.sparkle(words[i], domain=domain,
    model=model)`, bit for bit: a vocabulary encoded at once, over
    `hv.threads()` threads."""
    if isinstance(words, str) or not hasattr(words, "__iter__"):
        raise TypeError(f"sparkles() takes an iterable of words, not {type(words).__name__}")
    d = as_domain(domain)
    made: Block = _native_ext.block_sparkles(Block, int(as_model(model)), d.name, d.id,
                                             words if isinstance(words, (list, tuple)) else list(words),
                                             _threads)
    return made


def records(rows: Iterable[Iterable[str]], keys: Iterable[str], *, domain: DomainLike = None,
            values_domain: DomainLike = None, model: Model | int = DEFAULT_MODEL) -> Block:
    """The block whose row i is the key/value record of a table's row i:
    `hv.record(list(zip(keys, [hv.sparkle(label, domain=values_domain,
    model=model) for label in rows[i]])), domain=domain)`, bit for bit,
    every row with one label per key; encoded over `hv.threads()` threads."""
    if isinstance(keys, str) or not hasattr(keys, "__iter__"):
        raise TypeError(f"records() takes a sequence of keys, not {type(keys).__name__}")
    d, v = as_domain(domain), as_domain(values_domain)
    table = [list(row) if not isinstance(row, (list, tuple)) else row for row in rows]
    made: Block = _native_ext.block_records(Block, int(as_model(model)), d.name, d.id, list(keys), table,
                                            v.name, v.id, _threads)
    return made


def sequences(rows: Iterable[Iterable[str]], *, domain: DomainLike = None,
              words_domain: DomainLike = None, model: Model | int = DEFAULT_MODEL) -> Block:
    """The block whose row i is `hv.sequence_of(*[hv.sparkle(word,
    domain=words_domain, model=model) for word in rows[i]], domain=domain)`,
    bit for bit (every row with at least one word); encoded over
    `hv.threads()` threads."""
    d, w = as_domain(domain), as_domain(words_domain)
    table = [list(row) if not isinstance(row, (list, tuple)) else row for row in rows]
    made: Block = _native_ext.block_sequences(Block, int(as_model(model)), d.name, d.id, table, w.name,
                                              w.id, _threads)
    return made

"""Counting bundles: exact counts of the offsets of every vector added.

`hv.bundle` keeps one operand per segment, chosen at random. A
`CountingBundle` keeps them all: per segment, the integer count of each
offset seen, each vector added with an integer weight. Counts add up
exactly, so bundles merge in any order, subtract back to nothing, and give
the majority vector (per segment the most frequent offset) and exact dot
products with vectors and with other bundles: what centroid classifiers
(`hv.learn`) are made of.
"""

from __future__ import annotations

import math
import pickle
from collections.abc import Hashable, Iterable
from typing import TYPE_CHECKING, Any, SupportsIndex

from . import _budget, _native_ext
from ._base import check_int
from ._block import Block, threads
from ._enums import Model
from ._labels import label_codes
from ._vectors import DEFAULT_MODEL, HyperBinary, SparseSegmented, _numpy, as_model, segment_shift

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

__all__ = ["CountingBundle", "COUNTING_MAGIC", "count_groups", "group_majorities"]

#: The first bytes of a counting bundle's record (no vector's record starts
#: with a zero byte).
COUNTING_MAGIC = b"\0hvcount"


def _restore(data: Any) -> CountingBundle:
    return CountingBundle.load(data)


def _is_int(value: object) -> bool:
    return hasattr(value, "__index__") and not isinstance(value, bool) and getattr(
        value, "ndim", 0) == 0


def _weight(value: Any) -> int:
    w = int(value.__index__())
    if not -(1 << 63) <= w < 1 << 63:
        raise OverflowError(f"weight {w} does not fit in 64 bits")
    return w


def _weights_array(weight: Any, count: int) -> np.ndarray[Any, Any]:
    """A new C-contiguous int64 array of the `count` integer weights in
    `weight`: a copy taken once, so that a caller changing its array
    meanwhile (another thread) cannot make the checks and the counts see
    different values. Values outside int64 (a uint64 of 2**64 - 1, a
    Python int of 2**64) raise OverflowError rather than wrapping."""
    np = _numpy()
    if not isinstance(weight, np.ndarray) or weight.dtype == object:
        # Python ints each on their own: numpy would make floats or unsigned
        # values of the ones past int64.
        items = np.array(weight, dtype=object)
        if items.shape == (count,) and all(_is_int(v) for v in items.tolist()):
            return np.array([_weight(v) for v in items.tolist()], dtype=np.int64)
    w = np.array(weight, order="C")  # always a copy
    if w.shape != (count,) or (w.size and not np.issubdtype(w.dtype, np.integer)):
        raise ValueError(f"the weights must be {count} integers, one per row, "
                         f"got an array of shape {w.shape} and type {w.dtype}")
    if w.size and w.dtype.kind == "u" and w.max() > np.iinfo(np.int64).max:
        raise OverflowError(f"weight {int(w.max())} does not fit in 64 bits")
    return w.astype(np.int64, copy=False)


#: Below this many segments of rows, work on a bundle runs on one thread:
#: starting threads would cost more than the work (a correction of a few
#: rows took 85 us on two threads, 20 on one). Results never depend on it.
_ONE_THREAD_SEGMENTS = 1 << 18


def _threads_for(rows: Block | HyperBinary) -> int:
    """The threads for work on `rows`: one for a little work."""
    count = len(rows) if isinstance(rows, Block) else 1
    return 1 if count * rows.model.cardinality < _ONE_THREAD_SEGMENTS else threads()


def _rows_of(x: Any, what: str) -> Block | HyperBinary:
    """A block or a vector from what an operation was given."""
    if isinstance(x, (Block, HyperBinary)):
        return x
    if isinstance(x, (str, bytes)) or not hasattr(x, "__iter__"):
        raise TypeError(f"{what} takes a hv.Block, a hypervector or an iterable of "
                        f"hypervectors, not {type(x).__name__}")
    return Block.of(x)


def _vector_of(v: object, what: str) -> HyperBinary:
    if not isinstance(v, HyperBinary):
        raise TypeError(f"{what} takes a hypervector, not {type(v).__name__}")
    return v


class CountingBundle(_native_ext.CountingBundle):
    """Per segment, the exact integer count of every offset of the vectors
    added.

    `CountingBundle(model)` is empty. `add(x, weight=1)` adds a vector, a
    `hv.Block` (every row, with one weight or an array of one weight per
    row) or another bundle (its counts times the weight); weights are
    integers, negative ones subtract (`subtract`). `a + b` and `a - b` are
    new bundles, `+=` and `-=` change `a`. `majority()` is the vector of the
    most frequent offset of each segment, `scores(rows)` the dot products of
    the counts with vectors, `dot(other)` with another bundle, `norm2` the
    sum of the squared counts and `cosine(x)` the normalised dot product.
    Bundles are equal when they have one model and the same counts;
    `bytes(bundle)` is its record (`hv.loads` reads it back) and bundles
    pickle.

    The algebra of vectors applies to the counts, exactly: `bundle * v`
    (`bind`) is the bundle of every counted vector bound with v, each
    segment's counts moved by v's offset there; `bundle / v` (`release`)
    moves them back; `bundle ** p` (`power`), `~bundle` (`inverse`) and
    `permute(k)` raise or turn every counted vector. Each is a new bundle,
    equal to counting the changed vectors, with the same total, additions
    and mass. `bundle @ x` is `scores(x)`.

    Counts are exact int64 values; an operation that would take the sum of
    the |weights| absorbed (`mass`) past 2**40 raises `hv.OutOfRange` and
    changes nothing. Work on blocks runs without the interpreter lock over
    `hv.threads()` threads; a bundle may be shared between threads (each
    operation takes the bundle's own lock).
    """

    __slots__ = ()

    def __init__(self, model: Model | int = DEFAULT_MODEL) -> None:
        pass  # made whole by __new__

    def __new__(cls, model: Model | int = DEFAULT_MODEL) -> CountingBundle:
        made: CountingBundle = _native_ext.counting_new(cls, int(as_model(model)))
        return made

    @classmethod
    def of(cls, x: Block | HyperBinary | Iterable[HyperBinary], weight: Any = 1) -> CountingBundle:
        """A bundle of the model of `x` holding `x` (see `add`)."""
        rows = _rows_of(x, "CountingBundle.of()")
        bundle = cls(rows.model)
        bundle.add(rows, weight)
        return bundle

    @classmethod
    def load(cls, data: bytes | bytearray | memoryview | pickle.PickleBuffer, *,
             max_bytes: int | None = None) -> CountingBundle:
        """The bundle of a record (`bytes(bundle)`), refused with
        `hv.FailedPrecondition` when damaged and with `hv.ResourceExhausted`
        when its counts would take more than the load budget's `max_bytes`."""
        budget = _budget.resolve(max_bytes, None, None)
        made: CountingBundle = _native_ext.counting_load(cls, data, budget.max_bytes)
        return made

    # -- what it holds
    @property
    def model(self) -> Model:
        return Model(_native_ext.counting_info(self)[0])

    @property
    def total(self) -> int:
        """The sum of the weights added (also the sum of the counts of any
        one segment)."""
        total: int = _native_ext.counting_info(self)[1]
        return total

    @property
    def additions(self) -> int:
        """The number of vectors absorbed (added or subtracted)."""
        additions: int = _native_ext.counting_info(self)[2]
        return additions

    @property
    def mass(self) -> int:
        """The sum of the |weights| absorbed: a bound of every |count|."""
        mass: int = _native_ext.counting_info(self)[3]
        return mass

    @property
    def norm2(self) -> int:
        """The sum of the squared counts."""
        norm2: int = _native_ext.counting_norm2(self)
        return norm2

    def entries(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """Every nonzero count as three arrays of one length: segments
        (int32), offsets (uint32) and counts (int64), by segment and then
        offset."""
        np = _numpy()
        segments, offsets, counts = _native_ext.counting_entries(self)
        return np.asarray(segments), np.asarray(offsets), np.asarray(counts)

    def copy(self) -> CountingBundle:
        """A bundle with the same counts."""
        made: CountingBundle = _native_ext.counting_copy(self)
        return made

    __copy__ = copy

    def __deepcopy__(self, memo: dict[int, Any]) -> CountingBundle:
        return self.copy()

    # -- changing it
    def add(self, x: Block | HyperBinary | CountingBundle | Iterable[HyperBinary],
            weight: int | npt.ArrayLike = 1) -> None:
        """Adds `weight` times a vector, every row of a block (`weight` may
        then be an array of one integer per row) or another bundle's counts.
        Nothing changes when it fails."""
        if isinstance(x, CountingBundle):
            if not _is_int(weight):
                raise TypeError(f"a bundle is merged with an integer weight, not "
                                f"{type(weight).__name__}")
            _native_ext.counting_merge(self, x, _weight(weight))
            return
        rows = _rows_of(x, "add()")
        if _is_int(weight):
            _native_ext.counting_add(self, rows, _weight(weight), _threads_for(rows))
            return
        if not isinstance(rows, Block):
            raise TypeError("an array of weights goes with a block of rows")
        _native_ext.counting_add(self, rows, _weights_array(weight, len(rows)),
                                 _threads_for(rows))

    def subtract(self, x: Block | HyperBinary | CountingBundle | Iterable[HyperBinary],
                 weight: int | npt.ArrayLike = 1) -> None:
        """Takes `weight` times x away: `add(x, -weight)`."""
        if _is_int(weight):
            self.add(x, -_weight(weight))
            return
        if isinstance(x, CountingBundle):
            raise TypeError(f"a bundle is merged with an integer weight, not "
                            f"{type(weight).__name__}")
        rows = _rows_of(x, "subtract()")
        if not isinstance(rows, Block):
            raise TypeError("an array of weights goes with a block of rows")
        # Negated once checked and made int64 (an unsigned array would wrap).
        w = _weights_array(weight, len(rows))
        if w.size and int(w.min()) == -(1 << 63):
            raise OverflowError(f"weight {1 << 63} does not fit in 64 bits")
        self.add(rows, -w)

    def merge(self, other: CountingBundle, factor: int = 1) -> None:
        """Adds `factor` times the counts of another bundle of the model."""
        self.add(other, factor)

    def __iadd__(self, other: CountingBundle) -> CountingBundle:
        if not isinstance(other, CountingBundle):
            return NotImplemented
        self.merge(other)
        return self

    def __isub__(self, other: CountingBundle) -> CountingBundle:
        if not isinstance(other, CountingBundle):
            return NotImplemented
        self.merge(other, -1)
        return self

    def __add__(self, other: CountingBundle) -> CountingBundle:
        if not isinstance(other, CountingBundle):
            return NotImplemented
        out = self.copy()
        out.merge(other)
        return out

    def __sub__(self, other: CountingBundle) -> CountingBundle:
        if not isinstance(other, CountingBundle):
            return NotImplemented
        out = self.copy()
        out.merge(other, -1)
        return out

    def __neg__(self) -> CountingBundle:
        out = type(self)(self.model)
        out.merge(self, -1)
        return out

    # -- algebra: new bundles, as if every counted vector had changed alike
    def bind(self, v: HyperBinary) -> CountingBundle:
        """The bundle of every counted vector bound with `v`: each segment's
        counts moved by v's offset there, modulo the segment size. Equal to
        counting each vector bound with v, with the same total, additions
        and mass."""
        made: CountingBundle = _native_ext.counting_bind(self, _vector_of(v, "bind()"), False)
        return made

    def release(self, v: HyperBinary) -> CountingBundle:
        """The bundle of every counted vector bound with the inverse of
        `v` (`bind`'s inverse): where a vector bound with v was counted,
        the vector itself is counted. Releasing a node from a bundle of
        bound pairs leaves the node's partners, to score (`scores`)."""
        made: CountingBundle = _native_ext.counting_bind(self, _vector_of(v, "release()"), True)
        return made

    def power(self, p: int) -> CountingBundle:
        """The bundle of every counted vector raised to p: each count moved
        from offset o to o * p modulo the segment size (counts that meet
        add up, as for an even p)."""
        made: CountingBundle = _native_ext.counting_power(self, check_int(p, "a power"))
        return made

    def inverse(self) -> CountingBundle:
        """The bundle of every counted vector's inverse: `power(-1)`."""
        return self.power(-1)

    def permute(self, k: int) -> CountingBundle:
        """The bundle of every counted vector turned by k segments, as
        `hv.permute` turns one: segment i's counts move to segment
        (i + k) mod C, k any integer."""
        made: CountingBundle = _native_ext.counting_permute(self, segment_shift(k, self.model))
        return made

    def __mul__(self, other: object) -> CountingBundle:
        if not isinstance(other, HyperBinary):
            return NotImplemented
        return self.bind(other)

    __rmul__ = __mul__  # binding commutes

    def __truediv__(self, other: object) -> CountingBundle:
        if not isinstance(other, HyperBinary):
            return NotImplemented
        return self.release(other)

    def __rtruediv__(self, other: object) -> CountingBundle:
        # v / bundle: v bound with the inverse of every counted vector.
        if not isinstance(other, HyperBinary):
            return NotImplemented
        return self.inverse().bind(other)

    def __invert__(self) -> CountingBundle:
        return self.inverse()

    def __pow__(self, p: int, modulo: None = None) -> CountingBundle:
        if modulo is not None:
            raise TypeError("pow() of a counting bundle takes no modulus")
        if isinstance(p, bool) or not hasattr(p, "__index__"):
            return NotImplemented
        return self.power(p)

    def __matmul__(self, other: object) -> Any:
        if not isinstance(other, (HyperBinary, Block)):
            return NotImplemented
        return self.scores(other)

    __rmatmul__ = __matmul__

    # -- reading it
    def majority(self) -> SparseSegmented:
        """Per segment, the offset of the largest count; ties go to the
        smallest offset, and offsets never seen count 0."""
        made: SparseSegmented = _native_ext.counting_majority(self)
        return made

    def scores(self, x: Block | HyperBinary | Iterable[HyperBinary]) -> Any:
        """The dot product of the counts with each row: the sum over the
        segments of the count of the row's offset. An int64 array of one
        score per row (an int for a single vector)."""
        rows = _rows_of(x, "scores()")
        block = rows if isinstance(rows, Block) else Block.of([rows])
        result = _numpy().asarray(_native_ext.counting_scores(self, block, _threads_for(block)))
        return int(result[0]) if isinstance(rows, HyperBinary) else result

    def dot(self, other: CountingBundle) -> int:
        """The sum over segments and offsets of the product of the two
        bundles' counts."""
        if not isinstance(other, CountingBundle):
            raise TypeError(f"dot() takes a CountingBundle, not {type(other).__name__} "
                            "(scores() takes vectors)")
        dot: int = _native_ext.counting_dot(self, other)
        return dot

    def cosine(self, x: CountingBundle | Block | HyperBinary | Iterable[HyperBinary]) -> Any:
        """The dot product normalised by both norms: with a bundle a float,
        with vectors (each of norm sqrt(segments)) an array of one float per
        row (a float for one vector). 0 where either norm is 0."""
        if isinstance(x, CountingBundle):
            scale = math.sqrt(self.norm2) * math.sqrt(x.norm2)
            return self.dot(x) / scale if scale else 0.0
        scale = math.sqrt(self.norm2) * math.sqrt(self.model.cardinality)
        scores = self.scores(x)
        if not scale:
            return 0.0 if isinstance(scores, int) else scores * 0.0
        return scores / scale

    # -- comparison, text, records
    def __eq__(self, other: object) -> bool:
        if not isinstance(other, CountingBundle):
            return NotImplemented
        equal: bool = _native_ext.counting_equal(self, other)
        return equal

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        model, total, additions, _, _ = _native_ext.counting_info(self)
        return (f"<hv.CountingBundle of {Model(model).name}: {additions} vectors, "
                f"total weight {total}>")

    def __bytes__(self) -> bytes:
        """The bundle's record: model, total, additions, every nonzero count
        and a checksum. `hv.loads` reads it back."""
        record: bytes = _native_ext.counting_record(self)
        return record

    def __reduce_ex__(self, protocol: SupportsIndex) -> tuple[Any, ...]:
        record = bytes(self)
        data: Any = pickle.PickleBuffer(record) if int(protocol) >= 5 else record
        return (_restore, (data,))


def count_groups(block: Block, labels: npt.ArrayLike,
                 weights: npt.ArrayLike | None = None) -> dict[Hashable, CountingBundle]:
    """One counting bundle per distinct label: the rows of `block` whose
    label it is (`labels` holds one per row), each with weight 1 or
    `weights[i]`. A label is any hashable value and keeps its identity
    (`1` stays an int, a tuple a tuple); the keys come sorted, and labels
    that do not sort together (`1` and `'a'`), NaN or unhashable labels are
    refused before anything is counted. All groups are counted in one pass
    over the rows, over `hv.threads()` threads."""
    if not isinstance(block, Block):
        raise TypeError(f"count_groups() takes a hv.Block, not {type(block).__name__}")
    distinct, codes = label_codes(labels, len(block))
    w = None if weights is None else _weights_array(weights, len(block))
    bundles: list[CountingBundle] = _native_ext.counting_groups(CountingBundle, block, codes,
                                                                len(distinct), w, threads())
    return dict(zip(distinct, bundles, strict=True))


def group_majorities(block: Block, labels: npt.ArrayLike) -> tuple[list[Hashable], Block]:
    """The distinct labels, sorted, and the block whose row i is the
    majority vector of the rows labelled `labels[i]`: a centroid per class
    in one call."""
    groups = count_groups(block, labels)
    if not groups:
        return [], Block.empty(block.model)
    return list(groups), Block.of([bundle.majority() for bundle in groups.values()])

"""hv on Dask: encoding, bundling, training and searching split over the
partitions of a Dask collection, with every result equal, bit for bit, to
the one-process computation over the rows in order.

Install the extra: `pip install "sparse-hv[dask]"` (Dask and
dask.distributed); this module imports Dask when a function needs it, and
the rest of `hv` never does.

The rows of a computation are the rows of its partitions, partition after
partition, each partition's rows in their order: `hv.dask.blocks` keeps the
collection's partition order, and every function here takes the list of
partitions in that order. Persist the blocks first (`dask.persist`) when a
computation makes more than one pass over them (counting the rows, then
contributing): otherwise each pass encodes them again. What must hold for
the results to be exact:

- The partitions' order is the rows' order. Repartitioning, shuffling or
  filtering a collection changes which row is operand i, and a bundle's
  winners and a learner's updates depend on the operand's index. Index or
  sort before encoding, never after.
- An encoder is a pure function of its rows (`hv.sparkles`, `hv.records`,
  `hv.sequences`, `hv.ngrams` are): the same rows give the same bytes on
  every worker.
- Weights, when given, are given per partition in the same order as the
  rows (a list of lists, or of delayed lists).

Bundles (`bundle`, `set_of`, `sequence_of`, `bundle_groups`) are exact
because each segment of a bundle copies one operand, chosen by the seed,
the count and the weights alone: the driver computes the winners
(`hv.BundlePlan`) and each partition contributes the segments its rows win.
A learner (`train`) is exact because each observation's replaced segments
depend only on the age and the stream: each partition starts at its global
index and age, its stream jumped ahead, and the parts merge in order.
Bundling partial bundles, or bundling learners trained apart, is NOT the
bundle of all rows: see the guide's section on splitting work.
"""

from __future__ import annotations

from collections.abc import Callable, Hashable, Iterable
from typing import TYPE_CHECKING, Any, cast, overload

from ._block import Block, many_queries, query_block
from ._counting import CountingBundle
from ._counting import count_groups as _count_groups
from ._composites import Learner
from ._labels import sorted_labels
from ._enums import Model
from ._naming import DomainLike, PodLike, SeedLike, as_domain, as_pod, as_seed
from ._split import BundlePlan, LearnerPart, PartialBundle
from ._search import SearchIndex
from ._vectors import HyperBinary, SparseSegmented, _numpy

if TYPE_CHECKING:
    import numpy as np

__all__ = ["blocks", "counts", "bundle", "set_of", "sequence_of", "bundle_groups",
           "count_groups", "train", "topk", "PartitionedMemory"]


def _dask() -> Any:
    try:
        import dask
    except ImportError as e:  # pragma: no cover - the extra is missing
        raise ImportError('hv.dask needs Dask: pip install "dask[distributed]"') from e
    return dask


def _delayed(f: Callable[..., Any]) -> Any:
    return _dask().delayed(f, pure=True)


def blocks(collection: Any, encode: Callable[[Any], Block]) -> list[Any]:
    """One delayed `hv.Block` per partition of `collection`, in partition
    order: `encode` applied to the partition's rows (a list for a Dask bag,
    a pandas DataFrame for a Dask DataFrame, the object itself for a list of
    delayed objects). `encode` must be a pure function of its rows."""
    parts = collection if isinstance(collection, list) else list(collection.to_delayed())
    make = _delayed(_encode)
    return [make(encode, part) for part in parts]


def _encode(encode: Callable[[Any], Block], rows: Any) -> Block:
    block = encode(rows)
    if not isinstance(block, Block):
        raise TypeError(f"an encoder must answer a hv.Block, not {type(block).__name__}")
    return block


def counts(parts: list[Any]) -> list[int]:
    """The number of rows of each partition (computed)."""
    return [int(n) for n in _dask().compute(*[_delayed(len)(p) for p in parts])]


def _starts(sizes: list[int]) -> list[int]:
    starts, total = [], 0
    for n in sizes:
        starts.append(total)
        total += n
    return starts


def _tree(items: list[Any], merge: Callable[[Any, Any], Any]) -> Any:
    """Neighbours merged pairwise, level by level, keeping their order."""
    make = _delayed(merge)
    while len(items) > 1:
        paired = [make(items[i], items[i + 1]) for i in range(0, len(items) - 1, 2)]
        if len(items) % 2:
            paired.append(items[-1])
        items = paired
    return items[0]


def _contribute(plan: BundlePlan, block: Block, first_row: int) -> PartialBundle:
    return plan.contribute(block, first_row)


def _merge_partials(a: PartialBundle, b: PartialBundle) -> PartialBundle:
    return a.merge(b)


def _flat_weights(weights: Iterable[Iterable[float]] | None, sizes: list[int]) -> list[float] | None:
    if weights is None:
        return None
    chunks = list(weights)
    if any(hasattr(c, "dask") or hasattr(c, "compute") for c in chunks):
        chunks = list(_dask().compute(*chunks))
    flat = [float(w) for chunk in chunks for w in chunk]
    if len(chunks) != len(sizes) or [len(list(c)) for c in chunks] != sizes:
        raise ValueError("weights must be given per partition, one per row")
    return flat


def _run_plan(parts: list[Any], make_plan: Callable[[int, list[float] | None], BundlePlan],
              weights: Iterable[Iterable[float]] | None) -> SparseSegmented:
    dask = _dask()
    sizes = counts(parts)
    total = sum(sizes)
    if total == 0:
        raise ValueError("a bundle needs at least one row; the partitions are empty")
    plan = make_plan(total, _flat_weights(weights, sizes))
    sent = dask.delayed(plan)
    contribute = _delayed(_contribute)
    partials = [contribute(sent, part, start) for part, start in zip(parts, _starts(sizes), strict=True)]
    merged: PartialBundle = dask.compute(_tree(partials, _merge_partials))[0]
    return plan.finish(merged)


def bundle(parts: list[Any], *, seed: SeedLike = None,
           weights: Iterable[Iterable[float]] | None = None) -> SparseSegmented:
    """The bundle of every row of the partitions, in order: the same bits as
    `hv.bundle(all rows, seed=seed, weights=...)`."""
    model = _model_of(parts)
    s128 = as_seed(seed)
    return _run_plan(parts, lambda n, w: BundlePlan(n, model=model, seed=s128, weights=w), weights)


def set_of(parts: list[Any], *, domain: DomainLike = None, pod: PodLike = None,
           weights: Iterable[Iterable[float]] | None = None) -> SparseSegmented:
    """The bits of `hv.set_of(all rows, domain=, pod=, weights=)`."""
    model = _model_of(parts)
    d, p = as_domain(domain), as_pod(pod)
    return _run_plan(
        parts, lambda n, w: BundlePlan.for_set(n, model=model, domain=d, pod=p, weights=w), weights)


def sequence_of(parts: list[Any], *, start: int = 0, domain: DomainLike = None,
                pod: PodLike = None,
                weights: Iterable[Iterable[float]] | None = None) -> SparseSegmented:
    """The bits of `hv.sequence_of(all rows, start=, domain=, pod=,
    weights=)`: each partition binds its rows with the step raised to their
    global positions."""
    model = _model_of(parts)
    d, p = as_domain(domain), as_pod(pod)
    return _run_plan(
        parts, lambda n, w: BundlePlan.for_sequence(n, model=model, start=start, domain=d, pod=p,
                                                    weights=w), weights)


def _model_number(block: Block) -> int:
    if not isinstance(block, Block):
        raise TypeError(f"each partition must hold a hv.Block, not {type(block).__name__}")
    return int(block.model)


def _model_of(parts: list[Any]) -> Model:
    """The first partition's model, computed where the block lives: only the
    number comes back."""
    if not parts:
        raise ValueError("no partitions")
    return Model(_dask().compute(_delayed(_model_number)(parts[0]))[0])


def _key_counts(keys: Iterable[Hashable]) -> dict[Hashable, int]:
    out: dict[Hashable, int] = {}
    for k in keys:
        out[k] = out.get(k, 0) + 1
    return out


def _group_contribute(block: Block, keys: Iterable[Hashable], plans: dict[Hashable, BundlePlan],
                      starts: dict[Hashable, int]) -> dict[Hashable, PartialBundle]:
    rows: dict[Hashable, list[int]] = {}
    for i, k in enumerate(keys):
        rows.setdefault(k, []).append(i)
    if sum(len(r) for r in rows.values()) != len(block):
        raise ValueError("a partition's keys must give one key per row")
    return {k: plans[k].contribute(block[r], starts[k]) for k, r in rows.items()}


def _merge_groups(a: dict[Hashable, PartialBundle],
                  b: dict[Hashable, PartialBundle]) -> dict[Hashable, PartialBundle]:
    out = dict(a)
    for k, p in b.items():
        out[k] = out[k].merge(p) if k in out else p
    return out


def bundle_groups(parts: list[Any], keys: list[Any], *,
                  seed: SeedLike = None) -> dict[Hashable, SparseSegmented]:
    """Per group key, the bundle of the rows with that key, in order: for
    each key g, the bits of `hv.bundle(rows of g, seed=seed)`. `keys` holds,
    per partition (a list or a delayed list), the key of each row."""
    if len(keys) != len(parts):
        raise ValueError(f"the keys must be {len(parts)} lists, one per partition, got {len(keys)}")
    dask = _dask()
    model = _model_of(parts)
    s128 = as_seed(seed)
    per_part = dask.compute(*[_delayed(_key_counts)(k) for k in keys])
    totals: dict[Hashable, int] = {}
    starts: list[dict[Hashable, int]] = []
    for c in per_part:
        starts.append({k: totals.get(k, 0) for k in c})
        for k, n in c.items():
            totals[k] = totals.get(k, 0) + n
    plans = {k: BundlePlan(n, model=model, seed=s128) for k, n in totals.items()}
    contribute = _delayed(_group_contribute)
    partials = [contribute(part, k, {g: plans[g] for g in c}, s)
                for part, k, c, s in zip(parts, keys, per_part, starts, strict=True)]
    merged: dict[Hashable, PartialBundle] = dask.compute(_tree(partials, _merge_groups))[0]
    return {k: plans[k].finish(merged[k]) for k in totals}


def _part_counts(block: Block, keys: Iterable[Hashable]) -> dict[Hashable, CountingBundle]:
    labels = list(keys)
    if len(labels) != len(block):
        raise ValueError("a partition's keys must give one key per row")
    # Any hashable key will do, as for hv.count_groups.
    return _count_groups(block, cast(Any, labels)) if labels else {}


def _merge_counts(a: dict[Hashable, CountingBundle],
                  b: dict[Hashable, CountingBundle]) -> dict[Hashable, CountingBundle]:
    out = dict(a)
    for k, c in b.items():
        out[k] = out[k] + c if k in out else c
    return out


def count_groups(parts: list[Any], keys: list[Any]) -> dict[Hashable, CountingBundle]:
    """Per group key, the counting bundle of the rows with that key: equal
    to `hv.count_groups` of all rows. Counts add up exactly, so the
    partitions' bundles merge in any order and the rows' order does not
    matter; take `.majority()` of a group for its majority vector (ties to
    the smallest offset). `keys` holds, per partition (a list or a delayed
    list), the key of each row: any hashable value, kept as it is. Keys
    come back sorted, as `hv.count_groups` gives them; keys that do not
    sort together (`1` in a partition, `'a'` in another) are refused."""
    if len(keys) != len(parts):
        raise ValueError(f"the keys must be {len(parts)} lists, one per partition, got {len(keys)}")
    dask = _dask()
    counted = [_delayed(_part_counts)(part, k) for part, k in zip(parts, keys, strict=True)]
    merged: dict[Hashable, CountingBundle] = dask.compute(_tree(counted, _merge_counts))[0]
    # Sorted as hv.count_groups sorts, refusing keys of partitions that
    # do not sort together.
    return {k: merged[k] for k in sorted_labels(merged, "keys")}


def _observe(part: LearnerPart, block: Block, weights: list[int] | None) -> LearnerPart:
    return part.observe(block, weights)


def _merge_parts(a: LearnerPart, b: LearnerPart) -> LearnerPart:
    return a.merge(b)


def train(learner: Learner, parts: list[Any],
          weights: Iterable[Iterable[int]] | None = None) -> Learner:
    """A new learner: `learner` (unchanged) after every row of the
    partitions in order, each with its integer weight (1 by default): the
    same vector, age and stream as `learner.bundle(row, weight)` row after
    row, so it continues identically."""
    dask = _dask()
    sizes = counts(parts)
    chunks: list[list[int]] | None = None
    if weights is not None:
        given = list(weights)
        if any(hasattr(c, "dask") for c in given):
            given = list(dask.compute(*given))
        chunks = [[int(w) for w in c] for c in given]
        if [len(c) for c in chunks] != sizes:
            raise ValueError("weights must be given per partition, one per row")
    starts = []
    before, age = 0, learner.age
    for i, n in enumerate(sizes):
        starts.append(LearnerPart.start(learner, before, age))
        before += n
        age += n if chunks is None else sum(chunks[i])
    observe = _delayed(_observe)
    done = [observe(s, p, None if chunks is None else chunks[i])
            for i, (s, p) in enumerate(zip(starts, parts, strict=True))]
    merged: LearnerPart = dask.compute(_tree(done, _merge_parts))[0]
    return merged.apply(learner)


def _part_topk(block: Block | SearchIndex, queries: Block, k: int, start: int) -> tuple[Any, Any]:
    np = _numpy()
    if len(block) == 0:
        return (np.zeros((len(queries), 0), dtype=np.int64), np.zeros((len(queries), 0),
                                                                       dtype=np.int32))
    i, s = block.topk(queries, k)
    return i + start, s


def _merge_topk(a: tuple[Any, Any], b: tuple[Any, Any], k: int) -> tuple[Any, Any]:
    np = _numpy()
    indices = np.concatenate([a[0], b[0]], axis=1)
    scores = np.concatenate([a[1], b[1]], axis=1)
    # Higher score first, then the lower global index, as Block.topk orders.
    order = np.lexsort((indices, -scores.astype(np.int64)), axis=1)[:, :k]
    return np.take_along_axis(indices, order, 1), np.take_along_axis(scores, order, 1)


def _search(parts: list[Any], sizes: list[int], queries: Block,
            k: int) -> tuple[np.ndarray, np.ndarray]:
    """The top k of every query over the partitions, merged: arrays of shape
    (queries, min(k, rows)). One Dask computation for all the queries."""
    if len(queries) == 0 or not parts:
        numpy = _numpy()
        got = min(k, sum(sizes))
        return (numpy.zeros((len(queries), got), numpy.int64),
                numpy.zeros((len(queries), got), numpy.int32))
    part = _delayed(_part_topk)
    sent = _dask().delayed(queries)  # sent once, shared by the partitions' tasks
    found = [part(p, sent, k, s) for p, s in zip(parts, _starts(sizes), strict=True)]
    merged: tuple[np.ndarray, np.ndarray] = _dask().compute(
        _tree(found, lambda a, b: _merge_topk(a, b, k)))[0]
    return merged


def _check_k(k: object) -> int:
    if isinstance(k, bool) or not isinstance(k, int):
        raise TypeError(f"k must be an integer, not {type(k).__name__}")
    if k < 1:
        raise ValueError(f"k must be at least 1, got {k}")
    return k


def _query_block(queries: object, parts: list[Any]) -> Block:
    """The queries as a block; an empty iterable as a block of no rows of
    the partitions' model (computed only then)."""
    if isinstance(queries, (Block, HyperBinary, str, bytes)) or not hasattr(queries, "__iter__"):
        return query_block(queries, None)  # a TypeError for what holds no vectors
    listed = list(cast(Iterable[HyperBinary], queries))
    return query_block(listed, _model_of(parts) if not listed and parts else None)


def topk(parts: list[Any], queries: Block | HyperBinary | Iterable[HyperBinary],
         k: int) -> tuple[np.ndarray, np.ndarray]:
    """The k rows of highest overlap with each query over every partition:
    (global indices int64, scores int32) of shape (queries, k) for a block
    or an iterable of vectors, (k,) for a single vector, best first, ties to
    the lower global index: what `Block.topk` answers on all rows
    concatenated (fewer than k columns when there are fewer rows). The
    partitions may be blocks or `hv.SearchIndex` objects of them (the same
    answers). All the queries go through one Dask computation: search many
    at once rather than one by one."""
    q = _query_block(queries, parts)
    indices, scores = _search(parts, counts(parts), q, _check_k(k))
    if isinstance(queries, HyperBinary):
        return indices[0], scores[0]
    return indices, scores


class PartitionedMemory:
    """An item memory whose rows stay spread over the partitions (delayed
    blocks, persisted on the cluster), with labels on the driver, in row
    order. `topk` and `cleanup` answer what `hv.ItemMemory` over all rows
    answers, for one vector or many (a block or an iterable of vectors,
    searched in one Dask computation, as `hv.dask.topk` searches): ties go
    to the lower global row.

    With `index=True` each partition also keeps a `hv.SearchIndex` of its
    rows, built and persisted where the partition lives, and searches go
    through them: the same answers without reading every row. `parts` are
    the persisted partitions (blocks, or their indexes with `index=True`),
    for `hv.dask.topk` and the other functions of this module."""

    def __init__(self, parts: list[Any], labels: Iterable[Hashable] | None = None, *,
                 index: bool = False) -> None:
        if not isinstance(index, bool):
            raise TypeError(f"index must be True or False, not {type(index).__name__}")
        self._parts = list(_dask().persist(*parts))
        self._searched = self._parts
        if index:
            build = _delayed(SearchIndex)
            self._searched = list(_dask().persist(*[build(p) for p in self._parts]))
        self._sizes = counts(self._parts)
        n = sum(self._sizes)
        self._labels: list[Hashable] = list(range(n)) if labels is None else list(labels)
        if len(self._labels) != n:
            raise ValueError(f"the labels must be {n} values, one per row, got {len(self._labels)}")

    def __len__(self) -> int:
        return len(self._labels)

    @property
    def labels(self) -> list[Hashable]:
        return list(self._labels)

    @property
    def parts(self) -> list[Any]:
        """The persisted partitions searched, in row order: delayed blocks,
        or delayed `hv.SearchIndex` objects of them with `index=True` (a new
        list each time; the partitions themselves are shared)."""
        return list(self._searched)

    @property
    def sizes(self) -> list[int]:
        """The number of rows of each partition."""
        return list(self._sizes)

    def _top(self, vectors: object, k: int) -> tuple[np.ndarray, np.ndarray]:
        if not self._labels:
            raise LookupError("the partitioned memory is empty")
        return _search(self._searched, self._sizes, _query_block(vectors, self._parts), _check_k(k))

    @overload
    def topk(self, vectors: HyperBinary, k: int) -> list[tuple[Hashable, int]]: ...
    @overload
    def topk(self, vectors: Block | Iterable[HyperBinary], k: int) -> list[list[tuple[Hashable, int]]]: ...
    def topk(self, vectors: HyperBinary | Block | Iterable[HyperBinary], k: int
             ) -> list[tuple[Hashable, int]] | list[list[tuple[Hashable, int]]]:
        """The k best labels with their overlaps, best first: a list of
        (label, overlap) pairs for a single vector, one such list per vector
        for a block or an iterable of vectors."""
        indices, scores = self._top(vectors, k)
        found = [[(self._labels[int(i)], int(s)) for i, s in zip(row_i, row_s, strict=True)]
                 for row_i, row_s in zip(indices, scores, strict=True)]
        return found[0] if isinstance(vectors, HyperBinary) else found

    @overload
    def cleanup(self, vectors: HyperBinary) -> tuple[Hashable, int]: ...
    @overload
    def cleanup(self, vectors: Block | Iterable[HyperBinary]) -> tuple[list[Hashable], np.ndarray]: ...
    def cleanup(self, vectors: HyperBinary | Block | Iterable[HyperBinary]
                ) -> tuple[Hashable, int] | tuple[list[Hashable], np.ndarray]:
        """The best label and its overlap (an int) for a single vector; for a
        block or an iterable of vectors, as `cleanup_many`: the labels as a
        list and the overlaps as an int32 array of shape (queries,)."""
        indices, scores = self._top(vectors, 1)
        if isinstance(vectors, HyperBinary):
            return self._labels[int(indices[0, 0])], int(scores[0, 0])
        return [self._labels[int(i)] for i in indices[:, 0]], scores[:, 0]

    def cleanup_many(self, vectors: Block | Iterable[HyperBinary]) -> tuple[list[Hashable], np.ndarray]:
        """`cleanup` of many vectors at once, as `hv.ItemMemory.cleanup_many`
        answers: their labels as a list, their overlaps as an int32 array."""
        return self.cleanup(many_queries(vectors, "cleanup_many"))

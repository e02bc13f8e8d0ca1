"""Data structures held in counting bundles: multisets, graphs, trees,
finite-state automata, hash tables and sequences whose positions are
segment shifts.

Each structure stores its content as vectors added to one
`hv.CountingBundle`: an edge is its two nodes bound, a leaf its value bound
with the vector of its path, a transition its three states and symbol
bound, a table entry its key bound with its value, a sequence's element
shifted by its position (`hv.permute`). Nothing else of the content is
kept, except the distinct vectors that can come out of a query (the nodes,
the leaf values, the states, the values, the elements), with how often
each is used, to decode against.

What is exact, and what is not
------------------------------
A counting bundle keeps, per segment, the count of every offset added.
The number of times a vector x was added is therefore at most the smallest
of the counts at x's offsets, over the C segments (`Multiset.count`), and
is exactly that unless *every* segment of x collides with another stored
vector, as in a count-min sketch whose C rows are the segments. For n
stored vectors that are nearly unrelated (sparkles, their bindings and
shifts), a vector that was never added comes out with a count above 0 with
probability about (1 - (1 - 1/S)**n)**C, S the segment size: 1e-51 for
256 vectors and 1e-11 for 600 in the default model (C = S = 256); 1e-68
for 2,000, 1e-24 for 3,000 and 4e-4 for 5,000 in MODEL_1M_10BIT. A query
tests one vector per candidate answer, so multiply by their number. So additions, removals, counts,
membership and every decoding query (neighbours of a node, the leaf at a
path, the next state, the value under a key, the element at a position)
are exact within that capacity, and removal subtracts exactly what was
added: a structure that adds and removes the same items comes back to
equal counts. Queries test each stored vector that could answer them, so
their cost grows with that number (nodes, values, states, elements).

Vectors built from one another break the independence: a node that is the
binding of two other nodes may make an edge look like another. Use
unrelated vectors (sparkles of distinct words, or rows of `hv.sparkles`)
for nodes, keys, states, symbols and elements.

`vector` gives each structure as one hypervector, the majority of its
counts: what torchhd's structures hold. It is approximate as any bundle
(see the guide's "How many items a bundle holds"): a stored item shares
about C/n of its segments with it, enough to compare two structures or to
clean up a few items, not to read many of them back.

Threads and processes: each structure takes its own lock for every
operation, so threads may share one; a forked child gets fresh locks.
Structures pickle.
"""

from __future__ import annotations

import os
import threading
import weakref
from collections.abc import Iterable, Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Literal

from ._block import Block
from ._counting import CountingBundle
from ._enums import Model
from ._errors import OutOfRange
from ._naming import Domain, DomainLike, as_domain
from ._ops import bind, permute
from ._vectors import HyperBinary, Sparkle, SparseSegmented, _as_vector, _numpy, as_model, model_mismatch

if TYPE_CHECKING:
    import numpy as np

__all__ = ["Multiset", "Graph", "Tree", "Automaton", "HashTable", "PermutedSequence"]

# Counting bundles whose segments times segment size are at most this many
# counts are read into a dense table for look-ups; wider ones into sorted keys.
_DENSE_COUNTS = 1 << 20
# Rows of look-up queries handled at once, so that the temporary arrays of
# a large query stay near this many elements.
_CHUNK_ELEMENTS = 1 << 22

# Every structure, so that a forked child can give each a fresh lock (the
# fork may have copied a lock another thread held).
_structures: weakref.WeakSet[_Locked] = weakref.WeakSet()


def _after_fork_in_child() -> None:
    for structure in list(_structures):
        structure._lock = threading.RLock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


def _positive_count(count: object, what: str) -> int:
    if isinstance(count, bool) or not hasattr(count, "__index__") or getattr(count, "ndim", 0) != 0:
        raise TypeError(f"{what} must be an integer, not {type(count).__name__}")
    n: int = count.__index__()
    if n < 1:
        raise ValueError(f"{what} must be at least 1, got {n}")
    return n


class _Locked:
    """A lock per object, fresh again after a fork and after unpickling."""

    _lock: threading.RLock

    def _init_lock(self) -> None:
        self._lock = threading.RLock()
        _structures.add(self)

    def __getstate__(self) -> dict[str, Any]:
        state = dict(self.__dict__)
        del state["_lock"]
        state.pop("_table", None)
        state.pop("_blocks", None)
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        self._init_lock()


class _Counts(_Locked):
    """A counting bundle of one model with exact look-ups of how many times
    a vector was added; the model is the one given, or else that of the
    first vector added."""

    def __init__(self, model: Model | int | None) -> None:
        self._init_lock()
        self._model: Model | None = None if model is None else as_model(model)
        self._bundle: CountingBundle | None = None
        self._version = 0
        self._table: tuple[int, Any, Any] | None = None

    def __setstate__(self, state: dict[str, Any]) -> None:
        super().__setstate__(state)
        self._table = None

    @property
    def model(self) -> Model | None:
        """The model of the vectors stored (None until the first is, unless
        one was given)."""
        return self._model

    #: What the structure is called in messages, and with its article.
    _noun, _article = "multiset", "a"

    def _name(self) -> str:
        return self._noun

    def _checked(self, x: object, what: str, model: Model | None = None) -> HyperBinary:
        """x as a vector of the model (the structure's, else `model`, else
        any)."""
        v = _as_vector(x, what)
        held = self._model if self._model is not None else model
        if held is not None and v.model != held:
            raise model_mismatch(f"{self._article} {self._noun}", held, what, v.model)
        return v

    def _add(self, v: HyperBinary | Block, weight: int | np.ndarray) -> None:
        """Adds weight times v (every row of a block), and takes its model
        when there is none yet. Under the lock."""
        model = self._model if self._model is not None else v.model
        bundle = self._bundle if self._bundle is not None else CountingBundle(model)
        bundle.add(v, weight)  # refused whole: nothing changed then
        self._bundle, self._model = bundle, model
        table = self._table
        self._version += 1
        if table is not None and table[0] == self._version - 1 and table[2] is None:
            # A dense table follows the change in place rather than being read again.
            np = _numpy()
            offsets = v.offsets.reshape(-1, model.cardinality).astype(np.int64)
            keys = offsets + np.arange(model.cardinality, dtype=np.int64) * model.segment_size
            weights = np.broadcast_to(np.asarray(weight, np.int64).reshape(-1, 1), keys.shape)
            np.add.at(table[1], keys.ravel(), weights.ravel())
            self._table = (self._version, table[1], None)

    def _clear(self) -> None:
        self._bundle = None
        self._version += 1

    @property
    def bundle(self) -> CountingBundle:
        """A copy of the counting bundle that holds the content (ValueError
        while there is no model)."""
        with self._lock:
            if self._bundle is not None:
                return self._bundle.copy()
            if self._model is None:
                raise ValueError(f"an empty {self._name()} without a model has no counts")
            return CountingBundle(self._model)

    @property
    def vector(self) -> SparseSegmented:
        """The majority vector of the counts: the content as one
        hypervector, similar to every item stored while there are few
        (ValueError when nothing is stored)."""
        with self._lock:
            if self._bundle is None or self._bundle.total == 0:
                raise ValueError(f"an empty {self._name()} has no vector")
            return self._bundle.majority()

    def _total(self) -> int:
        return 0 if self._bundle is None else self._bundle.total

    # -- the look-up: per segment, the count at each row's offset; the least of them
    def _count(self, v: HyperBinary) -> int:
        if self._bundle is None:
            return 0
        return int(self._min_counts(v.offsets[None, :])[0])

    def _counts(self, block: Block) -> np.ndarray:
        np = _numpy()
        out = np.zeros(len(block), np.int64)
        if self._bundle is None or not len(block):
            return out
        if len(block) == 1:
            return self._min_counts(block.offsets)
        # A row stored at least once has a count of at least 1 in every
        # segment, so a dot product of at least C: the bundle's own scores
        # rule out the other rows at once, and only the rest are looked up.
        scores = self._bundle.scores(block)
        kept = np.flatnonzero(scores >= block.model.cardinality)
        if kept.size:
            out[kept] = self._min_counts(block[kept].offsets)
        return out

    def _lookup_table(self) -> tuple[Any, Any]:
        """(dense counts, None) or (sorted keys, their counts) of the bundle
        as it is now, kept until it changes. Under the lock."""
        if self._table is not None and self._table[0] == self._version:
            return self._table[1], self._table[2]
        np = _numpy()
        assert self._bundle is not None and self._model is not None
        segments, offsets, counts = self._bundle.entries()
        size = self._model.segment_size
        keys = segments.astype(np.int64) * size + offsets.astype(np.int64)
        if self._model.cardinality * size <= _DENSE_COUNTS:
            dense = np.zeros(self._model.cardinality * size, np.int64)
            dense[keys] = counts
            table: tuple[Any, Any] = (dense, None)
        else:
            table = (keys, counts)  # entries come by segment, then offset: sorted
        self._table = (self._version, *table)
        return table

    def _min_counts(self, offsets: np.ndarray) -> np.ndarray:
        np = _numpy()
        assert self._model is not None
        table, counts = self._lookup_table()
        cardinality, size = self._model.cardinality, self._model.segment_size
        base = np.arange(cardinality, dtype=np.int64) * size
        rows = offsets.shape[0]
        out = np.zeros(rows, np.int64)
        step = max(1, _CHUNK_ELEMENTS // cardinality)
        for start in range(0, rows, step):
            query = offsets[start:start + step].astype(np.int64) + base
            if counts is None:
                found = table[query]
            elif not len(table):
                continue
            else:
                at = np.minimum(np.searchsorted(table, query), len(table) - 1)
                found = np.where(table[at] == query, counts[at], 0)
            out[start:start + step] = found.min(axis=1)
        return out


class Multiset(_Counts):
    """A multiset of vectors of one model, held in a counting bundle.

    `add(x, count=1)` stores x (count times), `remove(x, count=1)` takes it
    away again and raises KeyError when x is stored fewer times, `count(x)`
    answers how many times x is stored (`counts(vectors)` for many at
    once), `x in multiset` whether it is; `len` is the number of vectors
    stored, repeats counted. The counts are exact within the capacity the
    module's docstring gives; `bundle` is a copy of the counting bundle and
    `vector` its majority, the multiset as one hypervector (approximate).

    The model is the one given, or else that of the first vector stored;
    a vector of another model raises ValueError.
    """

    def __init__(self, items: Iterable[HyperBinary] = (), *, model: Model | int | None = None) -> None:
        super().__init__(model)
        if isinstance(items, (str, bytes)) or not hasattr(items, "__iter__"):
            raise TypeError(f"a multiset is made of an iterable of hypervectors, not {type(items).__name__}")
        for item in items:
            self.add(item)

    def add(self, x: HyperBinary, count: int = 1) -> None:
        """Stores x `count` times (an integer of at least 1)."""
        n = _positive_count(count, "the count")
        with self._lock:
            self._add(self._checked(x, "the vector"), n)

    def remove(self, x: HyperBinary, count: int = 1) -> None:
        """Takes x away `count` times; KeyError, and nothing changes, when it
        is stored fewer times."""
        n = _positive_count(count, "the count")
        with self._lock:
            v = self._checked(x, "the vector")
            stored = self._count(v)
            if stored < n:
                raise KeyError(f"the vector is stored {stored} times, fewer than the {n} to remove")
            self._add(v, -n)

    def clear(self) -> None:
        """Takes every vector away (the model stays)."""
        with self._lock:
            self._clear()

    def count(self, x: HyperBinary) -> int:
        """How many times x is stored."""
        with self._lock:
            return self._count(self._checked(x, "the vector"))

    def counts(self, vectors: Block | Iterable[HyperBinary]) -> np.ndarray:
        """How many times each vector (each row of a block) is stored, as an
        int64 array."""
        with self._lock:
            block = vectors if isinstance(vectors, Block) else _block_of(vectors, "the vectors")
            if self._model is not None and len(block) and block.model != self._model:
                raise model_mismatch("a multiset", self._model, "vectors", block.model)
            return self._counts(block)

    def __contains__(self, x: object) -> bool:
        if not isinstance(x, HyperBinary):
            return False
        with self._lock:
            return self._model in (None, x.model) and self._count(x) > 0

    def __len__(self) -> int:
        with self._lock:
            return self._total()

    def __repr__(self) -> str:
        model = self._model.name if self._model is not None else "no model yet"
        return f"<hv.structures.Multiset of {len(self)} items, {model}>"


def _vectors_of(vectors: Iterable[HyperBinary], what: str) -> list[HyperBinary]:
    if isinstance(vectors, (str, bytes)) or not hasattr(vectors, "__iter__"):
        raise TypeError(f"{what} must be a hv.Block or an iterable of hypervectors, "
                        f"not {type(vectors).__name__}")
    return [_as_vector(v, f"each of {what}") for v in vectors]


def _block_of(vectors: Iterable[HyperBinary], what: str) -> Block:
    rows = _vectors_of(vectors, what)
    return Block.of(rows) if rows else Block.empty(Model.MODEL_64K_8BIT)


class _Vocabulary:
    """The distinct vectors a structure decodes against, each with how many
    stored items use it, in the order first used; and their block."""

    def __init__(self) -> None:
        self.uses: dict[HyperBinary, int] = {}
        self.version = 0

    def use(self, v: HyperBinary, n: int = 1) -> None:
        if v not in self.uses:
            self.version += 1
        self.uses[v] = self.uses.get(v, 0) + n

    def release(self, v: HyperBinary, n: int = 1) -> None:
        left = self.uses[v] - n
        if left:
            self.uses[v] = left
        else:
            del self.uses[v]
            self.version += 1

    def vectors(self) -> list[HyperBinary]:
        return list(self.uses)


class _Structure(_Counts):
    """Items made of vectors in a counting bundle, with the vocabularies
    their queries decode against and blocks of those, cached until they
    change."""

    def __init__(self, model: Model | int | None) -> None:
        super().__init__(model)
        self._blocks: dict[tuple[str, int], tuple[int, list[HyperBinary], Block]] = {}

    def __setstate__(self, state: dict[str, Any]) -> None:
        super().__setstate__(state)
        self._blocks = {}

    def _vocabulary_block(self, name: str, vocabulary: _Vocabulary,
                          shift: int = 0) -> tuple[list[HyperBinary], Block | None]:
        """The vocabulary's vectors and their block, each row shifted by
        `shift` segments. Under the lock."""
        cached = self._blocks.get((name, shift))
        if cached is not None and cached[0] == vocabulary.version:
            return cached[1], cached[2]
        vectors = vocabulary.vectors()
        if not vectors:
            return [], None
        block = Block.of(vectors)
        if shift:
            block = block.permute(shift)
        self._blocks[(name, shift)] = (vocabulary.version, vectors, block)
        return vectors, block

    def _decode(self, vectors: list[HyperBinary], queries: Block | None) -> list[tuple[HyperBinary, int]]:
        """The vectors whose query row is stored, with how many times."""
        if queries is None:
            return []
        counts = self._counts(queries)
        return [(vectors[i], int(counts[i])) for i in _numpy().flatnonzero(counts)]

    def _best(self, vectors: list[HyperBinary], queries: Block | None) -> HyperBinary | None:
        """The vector whose query row is stored most often (the first on
        ties); None when none is stored."""
        found = self._decode(vectors, queries)
        if not found:
            return None
        return max(found, key=lambda pair: pair[1])[0]

    def clear(self) -> None:
        """Takes everything away (the model stays)."""
        with self._lock:
            self._clear()
            for name, value in list(vars(self).items()):
                if isinstance(value, _Vocabulary):
                    setattr(self, name, _Vocabulary())
            self._blocks = {}
            self._cleared()

    def _cleared(self) -> None:
        """Resets what a structure counts beside its vocabularies."""


class Graph(_Structure):
    """A graph (a multigraph: an edge may be added more than once) whose
    nodes are vectors, stored as the multiset of its edges.

    An undirected edge between u and v is `u * v`, so (u, v) and (v, u) are
    one edge; a directed edge from u to v is `u * hv.permute(v, 1)`.
    `add_edge`, `add_edges_from`, `remove_edge` (KeyError when absent),
    `has_edge` and `number_of_edges(u, v)` (how many times the edge was
    added) work as in networkx; `neighbors(node)` answers the nodes joined
    to `node` (for a directed graph, those it has an edge to, as
    `successors`; `predecessors` those with an edge to it), `nodes` the
    nodes of at least one edge in the order first seen, `len` their number
    and `node in graph` whether it is one. Every answer is exact within the
    capacity in the module's docstring; a neighbour query costs one
    look-up per node (or per candidate given).
    """

    _noun, _article = "graph", "a"

    def __init__(self, edges: Iterable[tuple[HyperBinary, HyperBinary]] = (), *, directed: bool = False,
                 model: Model | int | None = None) -> None:
        if not isinstance(directed, bool):
            raise TypeError(f"directed must be True or False, not {type(directed).__name__}")
        super().__init__(model)
        self._directed = directed
        self._nodes = _Vocabulary()
        self.add_edges_from(edges)

    @property
    def directed(self) -> bool:
        """Whether an edge goes from its first node to its second."""
        return self._directed

    def _edge(self, u: object, v: object,
              model: Model | None = None) -> tuple[HyperBinary, HyperBinary, HyperBinary]:
        a = self._checked(u, "a node", model)
        b = self._checked(v, "a node", a.model)
        return a, b, bind(a, permute(b, 1)) if self._directed else bind(a, b)

    def edge_vector(self, u: HyperBinary, v: HyperBinary) -> HyperBinary:
        """The vector that stands for the edge (u, v)."""
        with self._lock:
            return self._edge(u, v)[2]

    def add_edge(self, u: HyperBinary, v: HyperBinary) -> None:
        """Adds the edge (u, v) (from u to v when directed)."""
        self.add_edges_from([(u, v)])

    def add_edges_from(self, edges: Iterable[tuple[HyperBinary, HyperBinary]]) -> None:
        """Adds every (u, v) pair: all of them, or none when one is refused."""
        if isinstance(edges, (str, bytes)) or not hasattr(edges, "__iter__"):
            raise TypeError(f"edges must be an iterable of (u, v) pairs, not {type(edges).__name__}")
        pairs = list(edges)
        with self._lock:
            checked: list[tuple[HyperBinary, HyperBinary, HyperBinary]] = []
            for pair in pairs:
                if not isinstance(pair, tuple) or len(pair) != 2:
                    raise TypeError(f"an edge is a (u, v) pair, not {type(pair).__name__}")
                checked.append(self._edge(*pair, checked[0][0].model if checked else None))
            if not checked:
                return
            self._add(Block.of([edge for _, _, edge in checked]), 1)
            for a, b, _ in checked:
                self._nodes.use(a)
                self._nodes.use(b)

    def remove_edge(self, u: HyperBinary, v: HyperBinary) -> None:
        """Takes the edge (u, v) away once; KeyError when the graph has no
        such edge."""
        with self._lock:
            a, b, edge = self._edge(u, v)
            if self._count(edge) == 0:
                raise KeyError("the graph has no such edge")
            self._add(edge, -1)
            self._nodes.release(a)
            self._nodes.release(b)

    def has_edge(self, u: HyperBinary, v: HyperBinary) -> bool:
        """Whether the edge (u, v) is in the graph."""
        return self.number_of_edges(u, v) > 0

    def number_of_edges(self, u: HyperBinary | None = None, v: HyperBinary | None = None) -> int:
        """How many times the edge (u, v) was added (and not removed); with
        no nodes, the number of edges of the graph."""
        with self._lock:
            if u is None and v is None:
                return self._total()
            return self._count(self._edge(u, v)[2])

    def neighbors(self, node: HyperBinary, *,
                  candidates: Block | Iterable[HyperBinary] | None = None) -> list[HyperBinary]:
        """The nodes with an edge to or from `node` (for a directed graph,
        those `node` has an edge to), in the order first seen; with
        `candidates`, the candidates that are, in their order."""
        return self._neighbours(node, "out", candidates)

    def successors(self, node: HyperBinary, *,
                   candidates: Block | Iterable[HyperBinary] | None = None) -> list[HyperBinary]:
        """The nodes `node` has an edge to (for an undirected graph, its
        neighbours)."""
        return self._neighbours(node, "out", candidates)

    def predecessors(self, node: HyperBinary, *,
                     candidates: Block | Iterable[HyperBinary] | None = None) -> list[HyperBinary]:
        """The nodes with an edge to `node` (for an undirected graph, its
        neighbours)."""
        return self._neighbours(node, "in", candidates)

    def _neighbours(self, node: object, direction: Literal["out", "in"],
                    candidates: Block | Iterable[HyperBinary] | None) -> list[HyperBinary]:
        with self._lock:
            a = self._checked(node, "the node")
            shift = 1 if self.directed and direction == "out" else 0
            vectors: list[HyperBinary]
            block: Block | None
            if candidates is None:
                vectors, block = self._vocabulary_block("nodes", self._nodes, shift)
            else:
                if isinstance(candidates, Block):
                    vectors, block = list(candidates), candidates
                else:
                    vectors = _vectors_of(candidates, "the candidates")
                    block = Block.of(vectors) if vectors else None
                if block is not None and len(block) and block.model != a.model:
                    raise model_mismatch("a graph", a.model, "candidates", block.model)
                if block is not None and shift:
                    block = block.permute(shift)
            if block is None or self._bundle is None:
                return []
            # Out: node * permute(candidate, 1); in: candidate * permute(node, 1).
            other = permute(a, 1) if self.directed and direction == "in" else a
            return [v for v, _ in self._decode(vectors, block.bind(other))]

    @property
    def nodes(self) -> list[HyperBinary]:
        """The nodes of at least one edge, in the order first seen."""
        with self._lock:
            return self._nodes.vectors()

    def __len__(self) -> int:
        with self._lock:
            return len(self._nodes.uses)

    def __contains__(self, node: object) -> bool:
        with self._lock:
            return isinstance(node, HyperBinary) and node in self._nodes.uses

    def __repr__(self) -> str:
        kind = "directed graph" if self.directed else "graph"
        return f"<hv.structures.Graph: {kind} of {len(self)} nodes, {self.number_of_edges()} edges>"


TreePath = str | Sequence[str]


def _path(path: object) -> tuple[str, ...]:
    if isinstance(path, str):
        steps: tuple[object, ...] = tuple(path)
    elif isinstance(path, Sequence):
        steps = tuple(path)
    else:
        raise TypeError(f"a path is a str or a sequence of str, not {type(path).__name__}")
    if not steps:
        raise ValueError("a path has at least one step")
    for step in steps:
        if not isinstance(step, str):
            raise TypeError(f"each step of a path must be a str, not {type(step).__name__}")
    return steps  # type: ignore[return-value]


class Tree(_Structure):
    """Values at the leaves of a tree, reached by paths of named steps.

    A path is a non-empty sequence of steps, each a str: `("left",
    "right")`, or a str whose letters are the steps (`"lr"`, as torchhd's
    trees). A step is the sparkle of its name in the tree's `domain`, and a
    path the binding of its steps, each shifted by its depth (`hv.permute`,
    1 for the first step), so `"lr"` and `"rl"` differ. A leaf is its
    value bound with its path.

    `tree[path] = value` sets a leaf (replacing the value there), `tree
    [path]` reads it (KeyError when there is none), `del tree[path]`, `path
    in tree`, `get(path, default)` and `len` (the number of leaves) work as
    on a dict; the paths themselves are not kept, so a tree does not
    iterate. Exact within the capacity in the module's docstring; a read
    costs one look-up per distinct leaf value.
    """

    _noun, _article = "tree", "a"

    def __init__(self, leaves: Iterable[tuple[TreePath, HyperBinary]] = (), *, domain: DomainLike = "tree",
                 model: Model | int | None = None) -> None:
        super().__init__(model)
        self._domain = as_domain(domain)
        self._values = _Vocabulary()
        self._leaves = 0
        self._steps: dict[tuple[str, Model], HyperBinary] = {}
        if isinstance(leaves, (str, bytes)) or not hasattr(leaves, "__iter__"):
            raise TypeError(f"leaves must be an iterable of (path, value) pairs, not {type(leaves).__name__}")
        for pair in leaves:
            if not isinstance(pair, tuple) or len(pair) != 2:
                raise TypeError(f"a leaf is a (path, value) pair, not {type(pair).__name__}")
            self[pair[0]] = pair[1]

    @property
    def domain(self) -> Domain:
        """The domain of the steps' sparkles."""
        return self._domain

    def _cleared(self) -> None:
        self._leaves = 0

    def _step(self, name: str, model: Model) -> HyperBinary:
        step = self._steps.get((name, model))
        if step is None:
            step = self._steps[(name, model)] = Sparkle(name, domain=self._domain, model=model)
        return step

    def _path_vector(self, steps: tuple[str, ...], model: Model) -> HyperBinary:
        return bind(*(permute(self._step(step, model), depth + 1) for depth, step in enumerate(steps)))

    def path_vector(self, path: TreePath, model: Model | int | None = None) -> HyperBinary:
        """The vector of a path: its steps bound, each shifted by its depth
        (of the tree's model, else `model`)."""
        steps = _path(path)
        with self._lock:
            m = self._model if self._model is not None else None if model is None else as_model(model)
            if m is None:
                raise ValueError("a tree without a model has no path vectors: pass model=")
            return self._path_vector(steps, m)

    def _find(self, steps: tuple[str, ...],
              model: Model | None) -> tuple[HyperBinary | None, HyperBinary | None]:
        """(the path's vector, the value at it), of the tree's model or else
        `model` (neither: no vector, no value). Under the lock."""
        m = self._model if self._model is not None else model
        if m is None:
            return None, None
        vector = self._path_vector(steps, m)
        vectors, block = self._vocabulary_block("values", self._values)
        return vector, self._best(vectors, None if block is None else block.bind(vector))

    def __setitem__(self, path: TreePath, value: HyperBinary) -> None:
        steps = _path(path)
        with self._lock:
            v = self._checked(value, "a leaf's value")
            vector, old = self._find(steps, v.model)
            assert vector is not None
            if old is not None:
                if old == v:
                    return
                self._add(Block.of([bind(v, vector), bind(old, vector)]), _numpy().array([1, -1]))
                self._values.release(old)
            else:
                self._add(bind(v, vector), 1)
                self._leaves += 1
            self._values.use(v)

    def __getitem__(self, path: TreePath) -> HyperBinary:
        steps = _path(path)
        with self._lock:
            value = self._find(steps, None)[1]
            if value is None:
                raise KeyError(f"no leaf at {steps!r}")
            return value

    def get(self, path: TreePath, default: HyperBinary | None = None) -> HyperBinary | None:
        """The value at the path, or `default` when there is none."""
        steps = _path(path)
        with self._lock:
            value = self._find(steps, None)[1]
            return default if value is None else value

    def __delitem__(self, path: TreePath) -> None:
        steps = _path(path)
        with self._lock:
            vector, value = self._find(steps, None)
            if value is None or vector is None:
                raise KeyError(f"no leaf at {steps!r}")
            self._add(bind(value, vector), -1)
            self._values.release(value)
            self._leaves -= 1

    def __contains__(self, path: object) -> bool:
        try:
            steps = _path(path)
        except (TypeError, ValueError):
            return False
        with self._lock:
            return self._find(steps, None)[1] is not None

    def __len__(self) -> int:
        with self._lock:
            return self._leaves

    __iter__ = None

    def __repr__(self) -> str:
        return f"<hv.structures.Tree of {len(self)} leaves>"


class Automaton(_Structure):
    """A deterministic finite-state automaton whose states and symbols are
    vectors, stored as the multiset of its transitions.

    The transition from `state` on `symbol` to `target` is `state *
    hv.permute(symbol, 1) * hv.permute(target, 2)`: the shifts keep the
    three roles apart, so one vector may be both a state and a symbol.
    `add_transition` refuses a second transition from a state on a symbol
    (ValueError: remove it first), `remove_transition` takes one away and
    answers its target (KeyError when absent), `next_state(state, symbol)`
    answers the target (KeyError when there is no transition), `run(start,
    symbols)` follows a word of symbols and `has_transition` asks. `states`
    are the states of at least one transition, in the order first seen,
    `state in automaton` whether it is one, `len` the number of
    transitions. Exact within the capacity in the module's docstring; a
    step costs one look-up per state.
    """

    _noun, _article = "automaton", "an"

    def __init__(self, transitions: Iterable[tuple[HyperBinary, HyperBinary, HyperBinary]] = (), *,
                 model: Model | int | None = None) -> None:
        super().__init__(model)
        self._states = _Vocabulary()
        if isinstance(transitions, (str, bytes)) or not hasattr(transitions, "__iter__"):
            raise TypeError("transitions must be an iterable of (state, symbol, target) triples, "
                            f"not {type(transitions).__name__}")
        for triple in transitions:
            if not isinstance(triple, tuple) or len(triple) != 3:
                raise TypeError(f"a transition is a (state, symbol, target) triple, not {type(triple).__name__}")
            self.add_transition(*triple)

    def _source(self, state: object, symbol: object) -> tuple[HyperBinary, HyperBinary]:
        """The state, and the state bound with the shifted symbol: the
        transition without its target."""
        s = self._checked(state, "the state")
        a = self._checked(symbol, "the symbol", s.model)
        return s, bind(s, permute(a, 1))

    def _target(self, source: HyperBinary) -> HyperBinary | None:
        if self._bundle is None:
            return None
        vectors, block = self._vocabulary_block("states", self._states, 2)
        return self._best(vectors, None if block is None else block.bind(source))

    def add_transition(self, state: HyperBinary, symbol: HyperBinary, target: HyperBinary) -> None:
        """Adds the transition from `state` on `symbol` to `target`."""
        with self._lock:
            s, source = self._source(state, symbol)
            t = self._checked(target, "the target", s.model)
            if self._target(source) is not None:
                raise ValueError("the automaton has a transition from this state on this symbol "
                                 "already; remove it first")
            self._add(bind(source, permute(t, 2)), 1)
            self._states.use(s)
            self._states.use(t)

    def remove_transition(self, state: HyperBinary, symbol: HyperBinary) -> HyperBinary:
        """Takes away the transition from `state` on `symbol` and answers
        its target; KeyError when there is none."""
        with self._lock:
            s, source = self._source(state, symbol)
            target = self._target(source)
            if target is None:
                raise KeyError("no transition from this state on this symbol")
            self._add(bind(source, permute(target, 2)), -1)
            self._states.release(s)
            self._states.release(target)
            return target

    def next_state(self, state: HyperBinary, symbol: HyperBinary) -> HyperBinary:
        """The target of the transition from `state` on `symbol`; KeyError
        when there is none."""
        with self._lock:
            target = self._target(self._source(state, symbol)[1])
            if target is None:
                raise KeyError("no transition from this state on this symbol")
            return target

    def has_transition(self, state: HyperBinary, symbol: HyperBinary) -> bool:
        """Whether there is a transition from `state` on `symbol`."""
        with self._lock:
            return self._target(self._source(state, symbol)[1]) is not None

    def run(self, start: HyperBinary, symbols: Iterable[HyperBinary]) -> HyperBinary:
        """The state reached from `start` by the symbols in turn; KeyError
        naming the position of the first symbol without a transition."""
        if isinstance(symbols, (str, bytes)) or not hasattr(symbols, "__iter__"):
            raise TypeError(f"symbols must be an iterable of hypervectors, not {type(symbols).__name__}")
        with self._lock:
            state = self._checked(start, "the start")
            for position, symbol in enumerate(symbols):
                target = self._target(self._source(state, symbol)[1])
                if target is None:
                    raise KeyError(f"no transition on the symbol at position {position}")
                state = target
            return state

    @property
    def states(self) -> list[HyperBinary]:
        """The states of at least one transition, in the order first seen."""
        with self._lock:
            return self._states.vectors()

    def __len__(self) -> int:
        with self._lock:
            return self._total()

    def __contains__(self, state: object) -> bool:
        with self._lock:
            return isinstance(state, HyperBinary) and state in self._states.uses

    def __repr__(self) -> str:
        return f"<hv.structures.Automaton of {len(self.states)} states, {len(self)} transitions>"


class HashTable(_Structure):
    """A map from key vectors to value vectors, stored as the multiset of
    its entries: a key bound with its value shifted by one segment
    (`key * hv.permute(value, 1)`; the shift keeps k -> v apart from
    v -> k).

    `table[key] = value` sets (replacing the value there), `table[key]`
    reads (KeyError when absent), `del table[key]` and `pop(key)` remove
    exactly, `key in table`, `get(key, default)` and `len` work as on a
    dict; the keys themselves are not kept, so a table does not iterate.
    Exact within the capacity in the module's docstring; a read costs one
    look-up per distinct value.
    """

    _noun, _article = "hash table", "a"

    def __init__(self, items: Mapping[HyperBinary, HyperBinary] | Iterable[tuple[HyperBinary, HyperBinary]] = (),
                 *, model: Model | int | None = None) -> None:
        super().__init__(model)
        self._values = _Vocabulary()
        if isinstance(items, (str, bytes)) or not hasattr(items, "__iter__"):
            raise TypeError(f"items must be a mapping or (key, value) pairs, not {type(items).__name__}")
        for pair in items.items() if isinstance(items, Mapping) else items:
            if not isinstance(pair, tuple) or len(pair) != 2:
                raise TypeError(f"an item is a (key, value) pair, not {type(pair).__name__}")
            self[pair[0]] = pair[1]

    def _find(self, k: HyperBinary) -> HyperBinary | None:
        """The value under the key. Under the lock."""
        if self._bundle is None:
            return None
        vectors, block = self._vocabulary_block("values", self._values, 1)
        return self._best(vectors, None if block is None else block.bind(k))

    def __setitem__(self, key: HyperBinary, value: HyperBinary) -> None:
        with self._lock:
            k = self._checked(key, "the key")
            v = self._checked(value, "the value", k.model)
            old = self._find(k)
            if old is not None:
                if old == v:
                    return
                self._add(Block.of([bind(k, permute(v, 1)), bind(k, permute(old, 1))]),
                          _numpy().array([1, -1]))
                self._values.release(old)
            else:
                self._add(bind(k, permute(v, 1)), 1)
            self._values.use(v)

    def __getitem__(self, key: HyperBinary) -> HyperBinary:
        with self._lock:
            value = self._find(self._checked(key, "the key"))
            if value is None:
                raise KeyError("no value under this key")
            return value

    def get(self, key: HyperBinary, default: HyperBinary | None = None) -> HyperBinary | None:
        """The value under the key, or `default` when there is none."""
        with self._lock:
            value = self._find(self._checked(key, "the key"))
            return default if value is None else value

    def pop(self, key: HyperBinary) -> HyperBinary:
        """Removes the key and answers its value; KeyError when absent."""
        with self._lock:
            k = self._checked(key, "the key")
            value = self._find(k)
            if value is None:
                raise KeyError("no value under this key")
            self._add(bind(k, permute(value, 1)), -1)
            self._values.release(value)
            return value

    def __delitem__(self, key: HyperBinary) -> None:
        self.pop(key)

    def __contains__(self, key: object) -> bool:
        if not isinstance(key, HyperBinary):
            return False
        with self._lock:
            return self._model in (None, key.model) and self._find(key) is not None

    def __len__(self) -> int:
        with self._lock:
            return self._total()

    __iter__ = None

    def __repr__(self) -> str:
        return f"<hv.structures.HashTable of {len(self)} items>"


class PermutedSequence(_Structure):
    """A sequence (a deque) of vectors whose positions are segment shifts:
    the element at position p is stored as `hv.permute(x, p)`.

    `append`, `appendleft`, `extend`, `pop`, `popleft`, `seq[i]`,
    `seq[i] = x`, `len`, iteration, `x in seq`, `index(x)` and `count(x)`
    work as on a `collections.deque` (negative indices too, no slices).
    Putting an element at the front shifts nothing: positions count from a
    start that moves. A position is a shift modulo the model's number of
    segments, so a sequence holds at most that many elements
    (`hv.OutOfRange` past it), and an element must not look the same
    under some shift (the identity vector, say: ValueError). Exact within
    the capacity in the module's docstring; reading a position costs one
    look-up per distinct element.
    """

    _noun, _article = "permuted sequence", "a"

    def __init__(self, elements: Iterable[HyperBinary] = (), *, model: Model | int | None = None) -> None:
        super().__init__(model)
        self._elements = _Vocabulary()
        self._start = 0
        self._length = 0
        self.extend(elements)

    def _cleared(self) -> None:
        self._start = self._length = 0

    # -- positions
    def _position(self, index: object) -> int:
        """The absolute position of an index. Under the lock."""
        if isinstance(index, slice):
            raise TypeError("a permuted sequence takes integer indices, not slices")
        if isinstance(index, bool) or not hasattr(index, "__index__"):
            raise TypeError(f"sequence indices must be integers, not {type(index).__name__}")
        i: int = index.__index__()
        if not -self._length <= i < self._length:
            raise IndexError("permuted sequence index out of range")
        return self._start + (i + self._length if i < 0 else i)

    def _element(self, x: object, model: Model | None = None) -> HyperBinary:
        v = self._checked(x, "an element", model)
        offsets = v.offsets
        # Segments are a power of two: a vector that repeats under some
        # shift repeats under half a turn.
        if (offsets == _numpy().roll(offsets, offsets.shape[0] // 2)).all():
            raise ValueError("the element looks the same under a shift of its segments, so its "
                             "positions could not be told apart")
        return v

    def _room(self, model: Model, more: int) -> None:
        if self._length + more > model.cardinality:
            raise OutOfRange(f"a permuted sequence of {model.name} holds at most "
                             f"{model.cardinality} elements", 11)

    def _at(self, position: int) -> HyperBinary:
        """The element at an absolute position. Under the lock."""
        vectors, block = self._vocabulary_block("elements", self._elements)
        assert block is not None and self._model is not None
        value = self._best(vectors, block.permute(position % self._model.cardinality))
        assert value is not None, "a stored position decodes to a stored element"
        return value

    # -- changing it
    def append(self, x: HyperBinary) -> None:
        """Puts x at the end."""
        self.extend([x])

    def extend(self, elements: Iterable[HyperBinary]) -> None:
        """Puts the elements at the end, in order: all of them, or none when
        one is refused."""
        if isinstance(elements, (str, bytes)) or not hasattr(elements, "__iter__"):
            raise TypeError(f"elements must be an iterable of hypervectors, not {type(elements).__name__}")
        items = list(elements)
        with self._lock:
            checked: list[HyperBinary] = []
            for x in items:
                checked.append(self._element(x, checked[0].model if checked else None))
            if not checked:
                return
            self._room(checked[0].model, len(checked))
            end = self._start + self._length
            self._add(Block.of([permute(v, end + i) for i, v in enumerate(checked)]), 1)
            for v in checked:
                self._elements.use(v)
            self._length += len(checked)

    def appendleft(self, x: HyperBinary) -> None:
        """Puts x at the front."""
        with self._lock:
            v = self._element(x)
            self._room(v.model, 1)
            self._add(permute(v, self._start - 1), 1)
            self._elements.use(v)
            self._start -= 1
            self._length += 1

    def _take(self, position: int) -> HyperBinary:
        if not self._length:
            raise IndexError("pop from an empty permuted sequence")
        v = self._at(position)
        self._add(permute(v, position), -1)
        self._elements.release(v)
        self._length -= 1
        return v

    def pop(self) -> HyperBinary:
        """Takes the last element away and answers it; IndexError when
        empty."""
        with self._lock:
            return self._take(self._start + self._length - 1)

    def popleft(self) -> HyperBinary:
        """Takes the first element away and answers it; IndexError when
        empty."""
        with self._lock:
            v = self._take(self._start)
            self._start += 1
            return v

    def __setitem__(self, index: int, x: HyperBinary) -> None:
        with self._lock:
            position = self._position(index)
            v = self._element(x)
            old = self._at(position)
            if old != v:
                self._add(Block.of([permute(v, position), permute(old, position)]), _numpy().array([1, -1]))
                self._elements.release(old)
                self._elements.use(v)

    # -- reading it
    def __getitem__(self, index: int) -> HyperBinary:
        with self._lock:
            return self._at(self._position(index))

    def __len__(self) -> int:
        with self._lock:
            return self._length

    def __iter__(self) -> Iterator[HyperBinary]:
        with self._lock:
            items = [self._at(self._start + i) for i in range(self._length)]
        return iter(items)

    def _indices_of(self, x: object) -> list[int]:
        """The indices whose element is x. Under the lock."""
        if (not isinstance(x, HyperBinary) or self._model is None or x.model != self._model
                or x not in self._elements.uses):
            return []
        np = _numpy()
        cardinality = self._model.cardinality
        positions = (self._start + np.arange(self._length)) % cardinality
        # Row j is x turned by positions[j]: segment i takes x's offset of segment i - p.
        turned = x.offsets[(np.arange(cardinality)[None, :] - positions[:, None]) % cardinality]
        return [int(i) for i in np.flatnonzero(self._min_counts(turned))]

    def __contains__(self, x: object) -> bool:
        with self._lock:
            return bool(self._indices_of(x))

    def index(self, x: HyperBinary) -> int:
        """The index of the first element equal to x; ValueError when none is."""
        with self._lock:
            found = self._indices_of(x)
            if not found:
                raise ValueError("the vector is not in the permuted sequence")
            return found[0]

    def count(self, x: HyperBinary) -> int:
        """How many elements are equal to x."""
        with self._lock:
            return len(self._indices_of(x))

    @property
    def vector(self) -> SparseSegmented:
        """The majority vector of the counts, turned so that the first
        element's position is 0: equal sequences give equal vectors,
        whatever their start (ValueError when empty)."""
        with self._lock:
            return permute(super().vector, -self._start)

    def __repr__(self) -> str:
        return f"<hv.structures.PermutedSequence of {len(self)} elements>"

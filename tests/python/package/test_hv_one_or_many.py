"""One query or many, the same rule for every search of the package: a
single hypervector gets the answer for one query (arrays without the query
axis, or plain values); a block or any other iterable of hypervectors gets
one answer per query along a first axis, even for one query or none. A
composite is one vector. The answer for many is, query by query, the
answer for each one."""

from __future__ import annotations

import warnings
from collections.abc import Callable
from typing import Any

import numpy as np
import pytest

import hv

ROWS, K = 6, 3
MODEL = hv.Model.MODEL_64K_8BIT
WORDS = [f"w{i}" for i in range(ROWS)]


def block() -> hv.Block:
    return hv.sparkles(WORDS, domain="shapes", model=MODEL)


def queries() -> tuple[hv.SparseSegmented, hv.SparseSegmented]:
    rows = block()
    # A noisy row 1 and an exact row 4, so that answers differ by query.
    return hv.bundle(rows[1], hv.sparkle("noise", model=MODEL), seed=2).core, rows[4]


# The forms of queries: each with the number of queries it stands for
# (None: a single vector) and the vectors it holds, in order.
def forms() -> dict[str, tuple[Callable[[], Any], int | None, list[int]]]:
    return {
        "vector": (lambda: queries()[0], None, [0]),
        "composite": (lambda: hv.set_of(*queries()), None, []),
        "list of one": (lambda: [queries()[0]], 1, [0]),
        "list of two": (lambda: list(queries()), 2, [0, 1]),
        "tuple of two": (lambda: tuple(queries()), 2, [0, 1]),
        "generator of two": (lambda: (q for q in queries()), 2, [0, 1]),
        "block of two": (lambda: hv.Block.of(queries()), 2, [0, 1]),
        "empty list": (lambda: [], 0, []),
        "empty block": (lambda: hv.Block.empty(MODEL), 0, []),
    }


def shape(answer: Any) -> Any:
    """What an answer is made of: arrays by dtype and shape, lists by length
    and their first item, labels and ints by type."""
    if isinstance(answer, np.ndarray):
        return (str(answer.dtype), answer.shape)
    if isinstance(answer, tuple):
        return tuple(shape(a) for a in answer)
    if isinstance(answer, list):
        return ["list", len(answer), shape(answer[0]) if answer else None]
    return type(answer).__name__


def arrays(dtype: str, *shapes: tuple[int, ...]) -> Any:
    return tuple((d, s) for d, s in zip(dtype.split(), shapes))


def pairs(n: int) -> Any:
    return ["list", n, ("str", "int")] if n else ["list", 0, None]


# Each search with the shape of its answer for one query (n is None) or n.
SEARCHES: dict[str, tuple[Callable[[Any, Any], Any], Callable[[int | None], Any]]] = {
    "Block.overlaps": (lambda s, q: s["block"].overlaps(q),
                       lambda n: ("int32", (ROWS,) if n is None else (n, ROWS))),
    "Block.topk": (lambda s, q: s["block"].topk(q, K),
                   lambda n: arrays("int64 int32", *[(K,) if n is None else (n, K)] * 2)),
    "SearchIndex.topk": (lambda s, q: s["index"].topk(q, K),
                         lambda n: arrays("int64 int32", *[(K,) if n is None else (n, K)] * 2)),
    "SearchIndex.overlaps_above": (
        lambda s, q: s["index"].overlaps_above(q, -2**31),
        lambda n: arrays("int64 int32", (ROWS,), (ROWS,)) if n is None
        else ["list", n, arrays("int64 int32", (ROWS,), (ROWS,)) if n else None]),
    "ItemMemory.cleanup": (lambda s, q: s["memory"].cleanup(q),
                           lambda n: ("str", "int") if n is None
                           else (["list", n, "str" if n else None], ("int32", (n,)))),
    "ItemMemory.cleanup (indexed)": (lambda s, q: s["indexed"].cleanup(q),
                                     lambda n: ("str", "int") if n is None
                                     else (["list", n, "str" if n else None], ("int32", (n,)))),
    "ItemMemory.topk": (lambda s, q: s["memory"].topk(q, K),
                        lambda n: pairs(K) if n is None else ["list", n, pairs(K) if n else None]),
    "ItemMemory.topk (indexed)": (lambda s, q: s["indexed"].topk(q, K),
                                  lambda n: pairs(K) if n is None else ["list", n, pairs(K) if n else None]),
}


@pytest.fixture(scope="module")
def searchers() -> dict[str, Any]:
    rows = block()
    return {"block": rows, "index": hv.SearchIndex(rows),
            "memory": hv.ItemMemory(zip(WORDS, rows)),
            "indexed": hv.ItemMemory(zip(WORDS, rows), index=True)}


def one_by_one(answer: Any, n: int) -> list[Any]:
    """A many-answer cut into its n per-query answers, as plain values."""
    if isinstance(answer, np.ndarray):
        return [answer[i].tolist() for i in range(n)]
    if isinstance(answer, tuple) and isinstance(answer[0], list):  # cleanup: (labels, scores)
        return [(answer[0][i], int(answer[1][i])) for i in range(n)]
    if isinstance(answer, tuple):  # (indices, scores) arrays
        return [(answer[0][i].tolist(), answer[1][i].tolist()) for i in range(n)]
    return [plain(a) for a in answer]


def plain(answer: Any) -> Any:
    if isinstance(answer, np.ndarray):
        return answer.tolist()
    if isinstance(answer, tuple):
        return tuple(plain(a) for a in answer)
    if isinstance(answer, list):
        return [plain(a) for a in answer]
    return answer


@pytest.mark.parametrize("form", list(forms()))
@pytest.mark.parametrize("search", list(SEARCHES))
def test_every_search_answers_one_query_or_many_by_the_rule(searchers, search, form) -> None:
    call, expected = SEARCHES[search]
    make, n, held = forms()[form]
    answer = call(searchers, make())
    assert shape(answer) == expected(n)
    if n:
        singles = queries()
        assert one_by_one(answer, n) == [plain(call(searchers, singles[i])) for i in held]


def test_cleanup_many_takes_many_and_a_composite_as_its_members_with_a_warning(searchers) -> None:
    memory = searchers["memory"]
    a, b = queries()
    with pytest.raises(TypeError, match=r"cleanup_many\(\) takes many vectors"):
        memory.cleanup_many(a)
    # Before the rule a composite passed to cleanup_many was iterated: that
    # still works, deprecated.
    pets = hv.set_of(a, b)
    with pytest.warns(DeprecationWarning, match=r"cleanup_many\(\) of a composite \(Set\)"):
        labels, scores = memory.cleanup_many(pets)
    assert (labels, scores.tolist()) == (memory.cleanup([a, b])[0], memory.cleanup([a, b])[1].tolist())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert memory.cleanup(pets) == memory.cleanup(pets.core)  # one vector, no warning


@pytest.mark.parametrize("call, error, message", [
    (lambda s: s["block"].overlaps("abc"), TypeError, "the queries must be a hv.Block or vectors"),
    (lambda s: s["block"].topk([block()[0], "x"], 1), TypeError, "each of the queries must be a hypervector, not str"),
    (lambda s: s["memory"].cleanup(7), TypeError, "the vectors to clean up must be a hv.Block or vectors"),
    (lambda s: s["memory"].topk([hv.sparkle("x", model=hv.Model.MODEL_1M_10BIT)], 1), hv.FailedPrecondition,
     "model mismatch"),
    (lambda s: s["index"].topk(b"xy", 1), TypeError, "the queries must be a hv.Block or vectors"),
    (lambda s: hv.ItemMemory().cleanup([]), LookupError, "the item memory is empty"),
])
def test_what_holds_no_queries_is_refused(searchers, call, error, message) -> None:
    with pytest.raises(error, match=message):
        call(searchers)


# -- the partitioned memory and hv.dask.topk, on Dask's synchronous scheduler

@pytest.fixture(scope="module")
def partitioned() -> dict[str, Any]:
    dask = pytest.importorskip("dask")
    import hv.dask
    rows = block()
    parts = [dask.delayed(rows[:2]), dask.delayed(rows[2:2]), dask.delayed(rows[2:])]
    with dask.config.set(scheduler="synchronous"):
        return {"parts": parts, "memory": hv.dask.PartitionedMemory(parts, WORDS),
                "indexed": hv.dask.PartitionedMemory(parts, WORDS, index=True)}


DASK_SEARCHES: dict[str, tuple[Callable[[Any, Any], Any], Callable[[int | None], Any]]] = {
    "hv.dask.topk": (lambda s, q: __import__("hv.dask").dask.topk(s["parts"], q, K),
                     SEARCHES["Block.topk"][1]),
    "PartitionedMemory.topk": (lambda s, q: s["memory"].topk(q, K), SEARCHES["ItemMemory.topk"][1]),
    "PartitionedMemory.topk (indexed)": (lambda s, q: s["indexed"].topk(q, K), SEARCHES["ItemMemory.topk"][1]),
    "PartitionedMemory.cleanup": (lambda s, q: s["memory"].cleanup(q), SEARCHES["ItemMemory.cleanup"][1]),
    "PartitionedMemory.cleanup (indexed)": (lambda s, q: s["indexed"].cleanup(q),
                                            SEARCHES["ItemMemory.cleanup"][1]),
}


@pytest.mark.parametrize("form", list(forms()))
@pytest.mark.parametrize("search", list(DASK_SEARCHES))
def test_partitioned_searches_answer_as_the_item_memory(partitioned, searchers, search, form) -> None:
    import dask
    call, expected = DASK_SEARCHES[search]
    make, n, held = forms()[form]
    with dask.config.set(scheduler="synchronous"):
        answer = call(partitioned, make())
    assert shape(answer) == expected(n)
    # The same answers as the one-process searches over all rows.
    twin = {"hv.dask.topk": "Block.topk", "PartitionedMemory.topk": "ItemMemory.topk",
            "PartitionedMemory.cleanup": "ItemMemory.cleanup"}[search.split(" (")[0]]
    assert plain(answer) == plain(SEARCHES[twin][0](searchers, make()))


def test_partitioned_memory_cleanup_many_and_its_parts(partitioned, searchers) -> None:
    import dask

    import hv.dask
    memory = partitioned["indexed"]
    a, b = queries()
    with dask.config.set(scheduler="synchronous"):
        labels, scores = memory.cleanup_many(hv.Block.of([a, b]))
        assert (labels, scores.dtype, scores.shape) == (["w1", "w4"], np.int32, (2,))
        with pytest.raises(TypeError, match=r"cleanup_many\(\) takes many vectors"):
            memory.cleanup_many(a)
        # The partitions searched, public: hv.dask.topk over them answers as
        # the memory does, without reaching into it.
        assert memory.sizes == [2, 0, 4] and len(memory.parts) == 3
        indices, _ = hv.dask.topk(memory.parts, [a, b], 1)
        assert [WORDS[i] for i in indices[:, 0]] == labels
        with pytest.raises(ValueError, match="k must be at least 1"):
            memory.topk(a, 0)
        with pytest.raises(TypeError, match="k must be an integer"):
            memory.topk(a, 1.5)

"""hv.SearchIndex: the scan's answers from an inverted index, through adds,
removals, records, threads and forks."""

from __future__ import annotations

import pickle
import threading

import numpy as np
import pytest

import hv
from hv import _native_ext as native
from fork_harness import run_fork_workload

MODELS = [hv.Model.MODEL_64K_8BIT, hv.Model.MODEL_1M_10BIT, hv.Model.MODEL_16M_12BIT,
          hv.Model.MODEL_256M_14BIT, hv.Model.MODEL_4G_16BIT]


def random_block(model: hv.Model, n: int, seed: int = 0) -> hv.Block:
    """Random rows with planted repeats (every fifth row repeats an earlier
    one), so that ties are common."""
    rng = np.random.default_rng(seed)
    offsets = rng.integers(0, model.cardinality, size=(n, model.cardinality), dtype=np.uint32)
    for i in range(5, n, 5):
        offsets[i] = offsets[i // 4]
    return hv.Block.from_offsets(offsets, model)


def noisy(block: hv.Block, count: int, seed: int = 1) -> hv.Block:
    """Queries that keep 10-60% of a stored row's segments."""
    rng = np.random.default_rng(seed)
    rows = rng.integers(0, len(block), size=count)
    offsets = block.offsets[rows].astype(np.uint32)
    keep = rng.random(offsets.shape) < rng.uniform(0.1, 0.6, size=(count, 1))
    offsets[~keep] = rng.integers(0, block.model.cardinality, size=int((~keep).sum()), dtype=np.uint32)
    return hv.Block.from_offsets(offsets, block.model)


def assert_same_as_scan(index: hv.SearchIndex, block: hv.Block, queries: hv.Block) -> None:
    assert len(index) == len(block)
    for k in (1, 4, len(block) + 3):
        got, want = index.topk(queries, k), block.topk(queries, k)
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1], want[1])
    overlaps = block.overlaps(queries)
    threshold = int(np.median(overlaps)) + 1
    for q, (rows, scores) in enumerate(index.overlaps_above(queries, threshold)):
        expected = np.flatnonzero(overlaps[q] >= threshold)
        np.testing.assert_array_equal(rows, expected)
        np.testing.assert_array_equal(scores, overlaps[q][expected])


@pytest.mark.parametrize("model", MODELS, ids=lambda m: m.name)
@pytest.mark.parametrize("n", [0, 7, 400])
def test_answers_as_the_scan(model: hv.Model, n: int) -> None:
    block = random_block(model, n)
    index = hv.SearchIndex(block)
    assert index.model == model
    assert index.block == block
    if n:
        assert_same_as_scan(index, block, noisy(block, 6))


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_threads_do_not_change_the_answer(threads: int) -> None:
    block = random_block(hv.Model.MODEL_1M_10BIT, 700)
    queries = noisy(block, 5)
    previous = hv.set_threads(threads)
    try:
        assert_same_as_scan(hv.SearchIndex(block), block, queries)
        assert_same_as_scan(hv.SearchIndex(block), block, queries[:1])
    finally:
        hv.set_threads(previous)


def test_one_query_or_many() -> None:
    block = random_block(hv.Model.MODEL_64K_8BIT, 300)
    index = hv.SearchIndex(block)
    v = block[17]
    rows, scores = index.topk(v, 3)
    assert rows.shape == (3,) and rows[0] == 17 and scores[0] == v.model.cardinality
    rows, scores = index.topk([v, block[3]], 3)
    assert rows.shape == (2, 3)
    one = index.overlaps_above(v, v.model.cardinality)
    assert isinstance(one, tuple)
    # Row 17 and the rows planted as its repeats.
    np.testing.assert_array_equal(one[0], np.flatnonzero(block.overlaps(v) == v.model.cardinality))
    assert 17 in one[0]
    many = index.overlaps_above(block[:2], 100)
    assert isinstance(many, list) and len(many) == 2


def test_adds_and_removes_answer_as_a_rebuild() -> None:
    model = hv.Model.MODEL_16M_12BIT
    every = random_block(model, 2400, seed=3)
    held = list(range(100))
    index = hv.SearchIndex(every[:100])
    rng = np.random.default_rng(5)
    at = 100
    for step in range(12):
        if step % 3 == 2:
            out = rng.integers(-len(held), len(held), size=4)
            index.remove(out)
            for i in sorted({int(i) % len(held) for i in out}, reverse=True):
                del held[i]
        else:
            size = int(rng.integers(1, 200))
            index.add(every[at:at + size])
            held.extend(range(at, at + size))
            at += size
        assert_same_as_scan(index, every[held], noisy(every[held], 3, seed=step))
    mask = np.zeros(len(index), bool)
    mask[::2] = True
    index.remove(mask)
    del held[::2]
    index.compact()
    assert_same_as_scan(index, every[held], noisy(every[held], 3))
    index.add(every[0])  # one vector
    assert len(index) == len(held) + 1


def test_records_and_pickles_round_trip() -> None:
    block = random_block(hv.Model.MODEL_1M_10BIT, 300)
    index = hv.SearchIndex(block)
    index.remove([0, 5])
    data = bytes(index)
    assert data[:8] == hv._search.INDEX_MAGIC
    for again in (hv.loads(data), pickle.loads(pickle.dumps(index))):
        assert isinstance(again, hv.SearchIndex)
        assert_same_as_scan(again, index.block, noisy(block, 3))
        assert bytes(again) == data


@pytest.mark.parametrize("damage, error, message", [
    (lambda d: d[:12], hv.FailedPrecondition, "not an index record"),
    (lambda d: d[:9] + b"\1" + d[10:], hv.FailedPrecondition, "reserved bytes not zero"),
    (lambda d: d[:-1], hv.FailedPrecondition, "damaged block record"),
    (lambda d: d[:-1] + bytes([d[-1] ^ 1]), hv.FailedPrecondition, "checksum"),
    (lambda d: d[:25] + b"\7" + d[26:], hv.FailedPrecondition, "unknown model"),
])
def test_damaged_records_are_refused(damage, error, message) -> None:  # type: ignore[no-untyped-def]
    data = bytes(hv.SearchIndex(random_block(hv.Model.MODEL_64K_8BIT, 200)))
    with pytest.raises(error, match=message):
        hv.loads(damage(data))


def test_the_budget_counts_the_index_beside_its_rows() -> None:
    block = random_block(hv.Model.MODEL_64K_8BIT, 1000)
    data = bytes(hv.SearchIndex(block))
    rows = len(block) * 256
    need = rows + hv.SearchIndex.bytes_for(hv.Model.MODEL_64K_8BIT, 1000)
    assert need > 2 * rows
    with pytest.raises(hv.ResourceExhausted, match="index record of .* more than the load budget"):
        hv.loads(data, max_bytes=need - 1)
    assert len(hv.loads(data, max_bytes=need)) == 1000
    assert hv.loads(data, max_bytes=need).nbytes == hv.SearchIndex.bytes_for(hv.Model.MODEL_64K_8BIT, 1000)
    # Foretold without building, for any count: nothing below the tail's
    # rows, balanced chunks of two sizes past a chunk's rows, and a figure
    # (not a hang) for counts no machine holds.
    for model in MODELS:
        assert hv.SearchIndex.bytes_for(model, 100) == 0
        assert hv.SearchIndex(random_block(model, 200)).nbytes == hv.SearchIndex.bytes_for(model, 200)
    n = 140_001
    assert hv.SearchIndex(random_block(hv.Model.MODEL_64K_8BIT, n)).nbytes == hv.SearchIndex.bytes_for(
        hv.Model.MODEL_64K_8BIT, n)
    assert hv.SearchIndex.bytes_for(hv.Model.MODEL_4G_16BIT, 2**62) > 2**62


def test_bad_arguments_raise_and_change_nothing() -> None:
    block = random_block(hv.Model.MODEL_1M_10BIT, 300)
    index = hv.SearchIndex(block)
    other = random_block(hv.Model.MODEL_64K_8BIT, 2)
    cases = [
        (lambda: index.topk(block[0], 0), hv.InvalidArgument, "k 0 is not positive"),
        (lambda: index.topk(other, 1), hv.FailedPrecondition, r"model mismatch \(MODEL_1M_10BIT vs. MODEL_64K_8BIT\)"),
        (lambda: index.overlaps_above(other, 1), hv.FailedPrecondition, "model mismatch"),
        (lambda: index.add(other), hv.FailedPrecondition, "model mismatch"),
        (lambda: index.remove([0, 300]), IndexError, "row 300 .* out of range"),
        (lambda: index.remove([1.5]), IndexError, "indexed by integers"),
        (lambda: index.topk("abc", 1), TypeError, "the queries must be a hv.Block or vectors"),
        (lambda: index.overlaps_above(block[0], 1.5), TypeError, "the threshold must be an integer"),
        (lambda: index.overlaps_above(block[0], 2**40), ValueError, "the threshold must be between"),
        (lambda: hv.SearchIndex(42), TypeError, "the rows of an index must be"),
        (lambda: hv.SearchIndex.bytes_for(9, 10), ValueError, "unknown model 9"),
    ]
    for call, error, message in cases:
        with pytest.raises(error, match=message):
            call()
    assert_same_as_scan(index, block, noisy(block, 3))


def test_readers_search_while_a_writer_adds() -> None:
    every = random_block(hv.Model.MODEL_64K_8BIT, 2000, seed=9)
    queries = noisy(every, 4)
    index = hv.SearchIndex(every[:200])
    wrong: list[int] = []
    done = threading.Event()

    def read() -> None:
        while not done.is_set():
            # Adds only grow the index: an equal length before and after
            # says which rows the search saw.
            rows = len(index)
            got = index.topk(queries, 3)
            if len(index) != rows:
                continue
            want = every[:rows].topk(queries, 3)
            if not ((got[0] == want[0]).all() and (got[1] == want[1]).all()):
                wrong.append(rows)

    readers = [threading.Thread(target=read) for _ in range(3)]
    for r in readers:
        r.start()
    for at in range(200, 2000, 100):
        index.add(every[at:at + 100])
    done.set()
    for r in readers:
        r.join(timeout=60)
    assert not any(r.is_alive() for r in readers)
    assert wrong == []
    assert_same_as_scan(index, every, queries)


def test_fork_while_threads_search_and_write() -> None:
    run_fork_workload(r'''
import threading, numpy as np, hv
rng = np.random.default_rng(0)
m = hv.Model.MODEL_64K_8BIT
block = hv.Block.from_offsets(rng.integers(0, 256, size=(600, 256), dtype=np.uint32), m)
index = hv.SearchIndex(block[:300])
stop = threading.Event()
went = [0, 0]
def search():
    while not stop.is_set():
        index.topk(block[:4], 2); went[0] += 1
def write():
    at = 300
    while not stop.is_set():
        index.add(block[at % 600:at % 600 + 10]); index.remove([0]); went[1] += 1; at += 10
threads = [threading.Thread(target=search), threading.Thread(target=write)]
for t in threads: t.start()
def child():
    index.add(block[:5]); index.remove([1])
    rows = index.block
    got = index.topk(block[:3], 4)
    want = rows.topk(block[:3], 4)
    return 0 if (got[0] == want[0]).all() and (got[1] == want[1]).all() else 1
failures = fork_children(8, child)
stop.set()
for t in threads: t.join(30)
print(failures, all(went), any(t.is_alive() for t in threads))
''')


def test_an_indexed_item_memory_answers_as_a_plain_one(tmp_path) -> None:  # type: ignore[no-untyped-def]
    block = random_block(hv.Model.MODEL_1M_10BIT, 900, seed=4)
    queries = noisy(block, 6)
    plain, indexed = hv.ItemMemory(), hv.ItemMemory(index=True)
    assert indexed.indexed and not plain.indexed

    def same() -> None:
        for q in queries:
            assert indexed.cleanup(q) == plain.cleanup(q)
            assert indexed.topk(q, 5) == plain.topk(q, 5)
        assert indexed.cleanup_many(queries)[0] == plain.cleanup_many(queries)[0]
        search = indexed._search
        assert search is not None and search[0] is indexed.block  # searched by the index

    for memory in (plain, indexed):
        memory.extend((f"v{i}", block[i]) for i in range(300))
    same()
    for memory in (plain, indexed):
        for i in range(300, 900, 150):  # adds grow the index
            memory.extend((f"v{j}", block[j]) for j in range(i, i + 150))
        memory["v3"] = block[500]  # a replacement builds it afresh
        del memory["v10"]  # a removal takes the row out
        memory[("mixed", 1)] = block[7]
    same()
    copy = pickle.loads(pickle.dumps(indexed))
    assert copy.indexed and copy == indexed
    indexed.save(tmp_path / "m.npz")
    loaded = hv.ItemMemory.load(tmp_path / "m.npz", index=True)
    assert loaded.indexed and loaded.cleanup(queries[0]) == plain.cleanup(queries[0])
    with pytest.raises(TypeError, match="index must be True or False"):
        hv.ItemMemory(index=1)  # type: ignore[arg-type]


def test_adds_are_indexed_in_the_background() -> None:
    every = random_block(hv.Model.MODEL_1M_10BIT, 3000, seed=2)
    queries = noisy(every, 4)
    index = hv.SearchIndex(every[:200])
    for at in range(200, 3000, 200):
        index.add(every[at:at + 200])
        assert_same_as_scan(index, every[:at + 200], queries)  # merged or not
    index.merge()  # waits for a merge in flight, then indexes what is left
    _, count, _, _, indexed, _, tail, due = native.index_info(index._index)
    assert (count, indexed, tail, due) == (3000, 3000, 0, False)
    index.add(every[:200])
    index.compact()  # waits for the merge that add started
    assert_same_as_scan(index, hv.Block.concat(every, every[:200]), queries)

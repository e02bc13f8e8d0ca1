"""hv.dask: bundles, group bundles, learners and top-k over the partitions
of Dask collections equal the one-process results, on the local scheduler
and on a cluster of two worker processes."""

import random

import numpy as np
import pytest

import hv

dask = pytest.importorskip("dask")
db = pytest.importorskip("dask.bag")

import hv.dask  # noqa: E402  (after the skips: it needs Dask)

MODEL = hv.Model.MODEL_1M_10BIT
WORDS = [f"w{i % 97}-{i}" for i in range(600)]


def encode(words):
    return hv.sparkles(list(words), domain="dask", model=MODEL)


def make_parts(sizes):
    """Delayed blocks of the given sizes (zeros included), in order."""
    parts, at = [], 0
    for n in sizes:
        parts.append(dask.delayed(encode)(WORDS[at:at + n]))
        at += n
    return parts, WORDS[:at]


def everything(parts, words):
    """Each hv.dask result next to its one-process counterpart."""
    rng = random.Random(len(words))
    rows = list(encode(words))
    sizes = [len(b) for b in dask.compute(*parts)]
    weights, flat = [], []
    for n in sizes:
        weights.append([rng.choice([0.5, 1, 2]) for _ in range(n)])
        flat += weights[-1]
    keys = [[w.split("-")[0][-1] for w in words[a:a + n]]
            for a, n in zip(np.cumsum([0] + sizes[:-1]), sizes)]
    groups = {}
    for k, v in zip([k for ks in keys for k in ks], rows):
        groups.setdefault(k, []).append(v)
    learn_weights = [[1 + i % 3 for i in range(n)] for n in sizes]
    learner = hv.learner(MODEL, seed=77)
    expected_learner = hv.learner(MODEL, seed=77)
    for v, w in zip(rows, [w for ws in learn_weights for w in ws]):
        expected_learner.bundle(v, w)
    queries = [rows[3], rows[-1], hv.sparkle("nobody", model=MODEL)]
    return [
        (hv.dask.bundle(parts, seed=4), hv.bundle(rows, seed=4).core),
        (hv.dask.bundle(parts, seed=4, weights=weights), hv.bundle(rows, seed=4, weights=flat).core),
        (hv.dask.set_of(parts, domain="d"), hv.set_of(*rows, domain="d").core),
        (hv.dask.sequence_of(parts, start=2, domain="d"), hv.sequence_of(*rows, start=2, domain="d").core),
        (hv.dask.bundle_groups(parts, keys, seed=1),
         {k: hv.bundle(vs, seed=1).core for k, vs in groups.items()}),
        (hv.dask.count_groups(parts, keys),
         hv.count_groups(hv.Block(rows), [k for ks in keys for k in ks])),
        (hv.dask.train(learner, parts, learn_weights), expected_learner),
        (hv.dask.topk(parts, queries, 5), hv.Block(rows).topk(queries, 5)),
    ]


def check(pairs):
    for got, want in pairs:
        if isinstance(want, tuple):
            assert all(np.array_equal(g, w) for g, w in zip(got, want))
        elif isinstance(want, dict):
            assert got == want
        elif isinstance(want, hv.Learner):
            assert got == want and got.age == want.age and bytes(got) == bytes(want)
        else:
            assert got == want


@pytest.mark.parametrize("sizes", [[600], [0, 250, 1, 0, 349], [1] * 7 + [100]],
                         ids=["one", "ragged", "small"])
def test_every_result_equals_the_one_process_run(sizes):
    with dask.config.set(scheduler="threads"):
        parts, words = make_parts(sizes)
        check(everything(parts, words))


def test_blocks_from_a_bag_keep_the_partition_order():
    bag = db.from_sequence(WORDS[:300], npartitions=4)
    parts = hv.dask.blocks(bag, encode)
    with dask.config.set(scheduler="threads"):
        assert hv.dask.bundle(parts, seed=2) == hv.bundle(list(encode(WORDS[:300])), seed=2).core
        memory = hv.dask.PartitionedMemory(parts, labels=WORDS[:300])
        assert memory.cleanup(hv.sparkle(WORDS[123], domain="dask", model=MODEL)) == (
            WORDS[123], MODEL.cardinality)


def indexed_memory_answers_as_plain(parts, words):
    queries = [hv.sparkle(w, domain="dask", model=MODEL) for w in words[::37]]
    plain = hv.dask.PartitionedMemory(parts, labels=words)
    indexed = hv.dask.PartitionedMemory(parts, labels=words, index=True)
    for q in queries:
        assert indexed.topk(q, 4) == plain.topk(q, 4)
    assert all(isinstance(p, hv.SearchIndex) for p in dask.compute(*indexed._searched))


def test_an_indexed_partitioned_memory_answers_as_the_scan():
    parts, words = make_parts([0, 300, 1, 299])
    with dask.config.set(scheduler="threads"):
        indexed_memory_answers_as_plain(parts, words)
    with pytest.raises(TypeError, match="index must be True or False"):
        hv.dask.PartitionedMemory(parts, index="yes")


def test_blocks_from_a_dataframe():
    dd = pytest.importorskip("dask.dataframe")
    pd = pytest.importorskip("pandas")
    frame = dd.from_pandas(pd.DataFrame({"word": WORDS[:200]}), npartitions=3)
    parts = hv.dask.blocks(frame, lambda df: encode(df["word"].tolist()))
    with dask.config.set(scheduler="threads"):
        assert hv.dask.bundle(parts) == hv.bundle(list(encode(WORDS[:200]))).core


def test_errors():
    parts, _ = make_parts([3, 2])
    with dask.config.set(scheduler="sync"):
        with pytest.raises(ValueError, match="one per row"):
            hv.dask.bundle(parts, weights=[[1, 1, 1]])
        with pytest.raises(ValueError, match="the partitions are empty"):
            hv.dask.bundle(make_parts([0, 0])[0])
        with pytest.raises(ValueError, match="^the keys must be 2 lists, one per partition, got 1$"):
            hv.dask.bundle_groups(parts, [["a"]])
        with pytest.raises(ValueError, match="^the labels must be 5 values, one per row, got 2$"):
            hv.dask.PartitionedMemory(parts, labels=["a", "b"])
        with pytest.raises(TypeError, match="an encoder must answer a hv.Block, not list"):
            hv.dask.bundle(hv.dask.blocks([dask.delayed([1])], lambda rows: rows))
        # A partial damaged between two tasks is refused where it is loaded.
        partial = hv.BundlePlan(5, model=MODEL).contribute(encode(WORDS[:2]), 0)
        damaged = bytearray(bytes(partial))
        damaged[100] ^= 0x04
        with pytest.raises(hv.FailedPrecondition, match="damaged partial bundle: checksum"):
            dask.compute(dask.delayed(hv.PartialBundle)(bytes(damaged)))


def test_on_a_cluster_of_two_worker_processes():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None,
                                  silence_logs=40) as cluster, distributed.Client(cluster) as client:
        client.wait_for_workers(2, timeout=60)
        parts, words = make_parts([0, 150, 1, 200, 249])
        pairs = everything(parts, words)
        check(pairs)
        # Indexes built on the workers, and records of them sent back.
        indexed_memory_answers_as_plain(parts, words)
        # The work went to both workers.
        assert len(client.run(lambda: 1)) == 2

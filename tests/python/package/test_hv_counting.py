"""Counting bundles: exact counts of offsets, checked against a count made
the obvious way in numpy, in every model."""

import itertools
import pickle
import re
import struct
import sys
import threading

import numpy as np
import pytest
import xxhash

import hv

MODELS = list(hv.Model)


def random_block(model, n, seed):
    """Rows of random offsets, half of them drawn from the first four
    offsets so that every model sees repeats and ties."""
    rng = np.random.default_rng(seed)
    offsets = rng.integers(0, model.segment_size, (n, model.cardinality))
    narrow = rng.integers(0, 4, (n, model.cardinality))
    offsets[::2] = narrow[::2]
    return hv.Block.from_offsets(offsets.astype(np.uint32), model)


def brute(block, weights):
    """(segment, offset) -> count over the rows, zero counts left out."""
    model = block.model
    offsets = np.asarray(block.offsets, dtype=np.int64)
    keys = (np.arange(model.cardinality, dtype=np.int64) * model.segment_size + offsets).ravel()
    counts = np.repeat(np.asarray(weights, dtype=np.int64), model.cardinality)
    distinct, inverse = np.unique(keys, return_inverse=True)
    sums = np.zeros(len(distinct), dtype=np.int64)
    np.add.at(sums, inverse.ravel(), counts)
    keep = sums != 0
    return distinct[keep], sums[keep]


def brute_majority(model, keys, counts):
    """Per segment the offset of the largest count, ties to the smallest;
    where no count is positive, the smallest offset of count 0."""
    winners = np.zeros(model.cardinality, dtype=np.int64)
    segments, offsets = np.divmod(keys, model.segment_size)       # keys are sorted
    starts = np.flatnonzero(np.r_[True, segments[1:] != segments[:-1]])
    position = np.arange(len(keys)) - np.repeat(starts, np.diff(np.r_[starts, len(keys)]))
    for start, stop in zip(starts, np.r_[starts[1:], len(keys)], strict=True):
        seg, c, o = segments[start], counts[start:stop], offsets[start:stop]
        if c.max() > 0:
            winners[seg] = o[np.argmax(c)]
        else:
            gaps = np.flatnonzero(o != position[start:stop])
            winners[seg] = gaps[0] if gaps.size else stop - start
    return winners


def entries_keys(bundle):
    segments, offsets, counts = bundle.entries()
    return segments.astype(np.int64) * bundle.model.segment_size + offsets, counts


@pytest.mark.parametrize("model", MODELS, ids=lambda m: m.name)
def test_counts_scores_and_majority_equal_a_brute_force_count(model):
    block = random_block(model, 9, seed=int(model))
    weights = np.array([3, 1, -2, 0, 5, 1, -1, 2, 1])
    bundle = hv.CountingBundle(model)
    bundle.add(block[:5], weights[:5])
    bundle.add(block[5])                    # a single vector, weight 1
    bundle.add(list(block[6:8]), -1)        # an iterable of vectors
    bundle.subtract(block[6:8], -3)         # ... net weight 2 for rows 6 and 7
    bundle.add(block[8], weight=np.int64(1))
    effective = np.array([3, 1, -2, 0, 5, 1, 2, 2, 1])
    keys, counts = brute(block, effective)
    got_keys, got_counts = entries_keys(bundle)
    assert np.array_equal(got_keys, keys) and np.array_equal(got_counts, counts)
    assert bundle.total == effective.sum() and bundle.additions == 11
    assert bundle.norm2 == int((counts.astype(object) ** 2).sum())

    queries = hv.Block.concat(block, random_block(model, 3, seed=99))
    wanted = np.arange(model.cardinality) * model.segment_size + np.asarray(queries.offsets,
                                                                             dtype=np.int64)
    at = np.minimum(np.searchsorted(keys, wanted), len(keys) - 1)
    expected = np.where(keys[at] == wanted, counts[at], 0).sum(axis=1).tolist()
    scores = bundle.scores(queries)
    assert scores.dtype == np.int64 and scores.tolist() == expected
    assert bundle.scores(queries[0]) == expected[0]

    assert np.array_equal(bundle.majority().offsets, brute_majority(model, keys, counts))
    other = hv.CountingBundle.of(queries)
    assert other.dot(bundle) == bundle.dot(other) == sum(expected)


@pytest.mark.parametrize("model", [hv.Model.MODEL_64K_8BIT, hv.Model.MODEL_16M_12BIT],
                         ids=lambda m: m.name)
def test_majority_ties_go_to_the_smallest_offset(model):
    def vector(first):
        offsets = np.zeros((1, model.cardinality), np.uint32)
        offsets[0, :len(first)] = first
        return hv.Block.from_offsets(offsets, model)

    bundle = hv.CountingBundle(model)
    assert not bundle.majority().offsets.any()           # nothing: offset 0 everywhere
    bundle.add(vector([7, 9, 5]))
    bundle.add(vector([5, 9, 6]))
    assert bundle.majority().offsets[:3].tolist() == [5, 9, 5]
    # Segment 0 counts 7: 1, 5: -2; segment 1 9: -1; segment 2 5: 1, 6: -2;
    # the others 0: -1 (so offset 1, the first at 0, wins).
    bundle.subtract(vector([5, 9, 6]), 3)
    assert bundle.majority().offsets[:4].tolist() == [7, 0, 5, 1]
    bundle.subtract(vector([7, 9, 5]), 1)                  # only negative counts left
    assert bundle.majority().offsets[:4].tolist() == [0, 0, 0, 1]
    negative = hv.CountingBundle(model)
    negative.add(vector([0, 1]), -1)
    negative.add(vector([1, 0]), -1)
    assert negative.majority().offsets[:2].tolist() == [2, 2]


@pytest.mark.parametrize("model", MODELS, ids=lambda m: m.name)
def test_merges_in_any_order_and_subtracts_back_to_empty(model):
    parts = [hv.CountingBundle.of(random_block(model, 3, seed=s), s + 1) for s in range(3)]
    sums = [a + b + c for a, b, c in itertools.permutations(parts)]
    assert all(s == sums[0] for s in sums)
    together = hv.CountingBundle(model)
    for s in range(3):
        together.add(random_block(model, 3, seed=s), s + 1)
    assert together == sums[0] and together.total == 3 + 6 + 9
    empty = sums[0] - parts[0] - parts[1] - parts[2]
    assert empty == hv.CountingBundle(model) and empty.total == 0 and empty.norm2 == 0
    assert empty.entries()[0].size == 0 and empty.additions == 18
    unchanged = parts[0].copy()
    unchanged.merge(parts[1], 0)
    assert unchanged == parts[0] and unchanged.total == parts[0].total
    twice = parts[0].copy()
    twice += twice
    twice -= parts[0]
    assert twice == parts[0] and (-parts[0] + parts[0]) == empty


@pytest.mark.parametrize("model", MODELS, ids=lambda m: m.name)
def test_records_and_pickles_round_trip(model):
    bundle = hv.CountingBundle.of(random_block(model, 4, seed=5), [2, -1, 1, 3])
    record = bytes(bundle)
    assert record[:8] == b"\0hvcount"
    for back in (hv.loads(record), hv.CountingBundle.load(record),
                 *(pickle.loads(pickle.dumps(bundle, p)) for p in (2, 4, 5))):
        assert type(back) is hv.CountingBundle and back == bundle
        assert (back.total, back.additions, bytes(back)) == (bundle.total, bundle.additions, record)
    buffers = []
    data = pickle.dumps(bundle, 5, buffer_callback=buffers.append)
    assert len(buffers) == 1 and len(data) < 200
    assert pickle.loads(data, buffers=buffers) == bundle
    assert hv.loads(bytes(hv.CountingBundle(model))) == hv.CountingBundle(model)


def damaged(record, at, value):
    data = bytearray(record)
    data[at] = value
    return bytes(data)


GOOD = bytes(hv.CountingBundle.of(random_block(hv.Model.MODEL_1M_10BIT, 2, seed=1)))


@pytest.mark.parametrize("data, error, message", [
    (damaged(GOOD, 44, GOOD[44] ^ 1), hv.FailedPrecondition,
     "damaged counting record: checksum 0x"),
    (GOOD[:-3], hv.FailedPrecondition, "damaged counting record: "),
    (damaged(GOOD, 8, 2), hv.FailedPrecondition, "not a counting bundle record?"),
    (GOOD[:20], hv.FailedPrecondition, "not a counting bundle record?"),
], ids=["a count changed", "truncated", "another version", "a header only"])
def test_damaged_records_are_refused(data, error, message):
    with pytest.raises(error, match=re.escape(message)):
        hv.loads(data)
    with pytest.raises(hv.ResourceExhausted, match=re.escape("counting record of 8.0 MiB, more "
                                                             "than the load budget's max_bytes")):
        hv.loads(GOOD, max_bytes=1 << 20)


M1, M2 = hv.Model.MODEL_64K_8BIT, hv.Model.MODEL_1M_10BIT
B1 = hv.CountingBundle.of(random_block(M1, 2, seed=1))
B2 = hv.CountingBundle.of(random_block(M2, 2, seed=1))


@pytest.mark.parametrize("make, error, message", [
    (lambda: B1.copy().add(B2), hv.FailedPrecondition,
     "model mismatch (MODEL_64K_8BIT vs. MODEL_1M_10BIT)"),
    (lambda: B1.copy().add(random_block(M2, 1, seed=1)), hv.FailedPrecondition,
     "model mismatch (MODEL_64K_8BIT vs. MODEL_1M_10BIT)"),
    (lambda: B1.copy().add(hv.sparkle("a", model=M2)), hv.FailedPrecondition,
     "model mismatch (MODEL_64K_8BIT vs. MODEL_1M_10BIT)"),
    (lambda: B1 + B2, hv.FailedPrecondition, "model mismatch"),
    (lambda: B1.dot(B2), hv.FailedPrecondition, "model mismatch"),
    (lambda: B1.scores(random_block(M2, 1, seed=1)), hv.FailedPrecondition, "model mismatch"),
    (lambda: B1.dot(hv.sparkle("a")), TypeError, "dot() takes a CountingBundle, not Sparkle"),
    (lambda: B1.copy().add("abc"), TypeError, "add() takes a hv.Block, a hypervector or an "
                                               "iterable of hypervectors, not str"),
    (lambda: B1.copy().add(random_block(M1, 2, seed=1), [1, 2, 3]), ValueError,
     "the weights must be 2 integers, one per row, got an array of shape (3,)"),
    (lambda: B1.copy().add(random_block(M1, 2, seed=1), [1.5, 2]), ValueError,
     "the weights must be 2 integers, one per row"),
    (lambda: B1.copy().add(hv.sparkle("a"), 1 << 40), hv.OutOfRange,
     "weight 1099511627776 would take the mass of the counts past 2^40?"),
    (lambda: B1.copy().add(hv.sparkle("a"), 1 << 70), OverflowError,
     "weight 1180591620717411303424 does not fit in 64 bits"),
    (lambda: hv.CountingBundle(9), ValueError, "unknown model 9"),
    (lambda: hv.count_groups(random_block(M1, 2, seed=1), ["a"]), ValueError,
     "labels must be 2 values, one per row, got shape (1,)"),
    (lambda: hv.count_groups(random_block(M1, 2, seed=1), ["a", "b"],
                             np.array([1, 2**64 - 1], dtype=np.uint64)), OverflowError,
     "weight 18446744073709551615 does not fit in 64 bits"),
    (lambda: hv.count_groups(random_block(M1, 2, seed=1), ["a", "b"], [1, 0.5]), ValueError,
     "the weights must be 2 integers, one per row"),
])
def test_mistakes_raise_clear_errors_and_change_nothing(make, error, message):
    before = bytes(B1)
    with pytest.raises(error, match=re.escape(message)):
        make()
    assert bytes(B1) == before


def test_a_failed_addition_leaves_the_bundle_as_it_was():
    bundle = hv.CountingBundle.of(random_block(hv.Model.MODEL_16M_12BIT, 3, seed=2))
    before = bundle.copy()
    with pytest.raises(hv.OutOfRange):
        bundle.add(random_block(hv.Model.MODEL_16M_12BIT, 3, seed=3), [1, 1 << 39, 1 << 39])
    assert bundle == before and bundle.additions == 3 and bundle.mass == 3


@pytest.mark.parametrize("model", MODELS, ids=lambda m: m.name)
def test_groups_are_counted_in_one_call(model):
    block = random_block(model, 8, seed=4)
    labels = ["b", "a", "b", "c", "a", "b", "b", "c"]
    weights = [1, 2, -1, 1, 1, 3, 1, 1]
    previous = hv.set_threads(3)
    try:
        groups = hv.count_groups(block, labels, weights)
    finally:
        hv.set_threads(previous)
    assert list(groups) == ["a", "b", "c"]
    for label, bundle in groups.items():
        mine = [i for i, lab in enumerate(labels) if lab == label]
        assert bundle == hv.CountingBundle.of(block[mine], np.array(weights)[mine])
        assert bundle.additions == len(mine)
    names, majorities = hv.group_majorities(block, labels)
    assert names == ["a", "b", "c"] and len(majorities) == 3
    assert majorities[2] == hv.CountingBundle.of(block[[3, 7]]).majority()
    assert hv.count_groups(block[:0], []) == {}


def test_the_repr_and_the_values_it_reports():
    bundle = hv.CountingBundle.of(random_block(M1, 3, seed=1), [1, 2, -1])
    assert repr(bundle) == "<hv.CountingBundle of MODEL_64K_8BIT: 3 vectors, total weight 2>"
    assert (bundle.total, bundle.additions, bundle.mass, bundle.model) == (2, 3, 4, M1)
    assert bundle != hv.CountingBundle(M1) and bundle != B2
    with pytest.raises(TypeError, match="unhashable"):
        hash(bundle)


def test_one_bundle_shared_by_threads_counts_every_addition():
    model = hv.Model.MODEL_16M_12BIT
    block = random_block(model, 50, seed=6)
    bundle = hv.CountingBundle(model)

    def work():
        for _ in range(4):
            bundle.add(block)
            bundle.scores(block)

    workers = [threading.Thread(target=work) for _ in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert bundle == hv.CountingBundle.of(block, 16)


def test_merging_into_itself_until_the_additions_overflow_is_refused():
    bundle = hv.CountingBundle.of(random_block(hv.Model.MODEL_64K_8BIT, 2, seed=9))
    before = bundle.copy()
    for _ in range(61):
        bundle.merge(bundle, 0)
    assert bundle.additions == 2**62
    with pytest.raises(hv.OutOfRange, match=r"^merging would take the number of additions "
                                            r"past 2\^62\?"):
        bundle.merge(bundle, 0)
    assert bundle.additions == 2**62 and bundle == before


def test_merges_in_both_directions_at_once_do_not_wait_for_each_other():
    # Each merge locks both bundles; crossing merges must not deadlock.
    model = hv.Model.MODEL_16M_12BIT
    a = hv.CountingBundle.of(random_block(model, 4, seed=7))
    b = hv.CountingBundle.of(random_block(model, 4, seed=8))
    a_before, b_before = a.copy(), b.copy()

    def cross(x, y):
        for i in range(200):
            # A merge adds the other's additions (a count, not the counts),
            # so merges in both directions grow them at most twofold each:
            # 3 x 16 of them stay far from 2^63.
            if i % 12 == 0:
                x.merge(y, 0)
            x.dot(y)

    workers = [threading.Thread(target=cross, args=pair) for pair in ((a, b), (b, a), (a, a))]
    for w in workers:
        w.start()
    for w in workers:
        w.join(timeout=60)
    assert not any(w.is_alive() for w in workers)
    assert a == a_before and b == b_before


def sealed(model, total, additions, counts):
    """A counting record of the given fields with a right checksum: what a
    hostile writer can make. `counts` holds (segment, offset, count)."""
    body = b"\0hvcount" + bytes([1, int(model)]) + bytes(6)
    body += struct.pack("<qqQ", total, additions, len(counts))
    for seg, offset, count in counts:
        body += struct.pack("<Iq", seg << 16 | offset, count)
    return body + struct.pack("<Q", xxhash.xxh64_intdigest(body))


def everywhere(model, count):
    return [(seg, 0, count) for seg in range(model.cardinality)]


DAMAGED = "damaged counting record: "


@pytest.mark.parametrize("data, message", [
    (sealed(M1, 1, -5, everywhere(M1, 1)), "-5 additions for 1 counts in one segment?"),
    (sealed(M1, 1, 2**63 - 1, everywhere(M1, 1)),
     "9223372036854775807 additions for 1 counts in one segment?"),
    (sealed(M1, 0, 1, [(0, 0, 1), (0, 1, -1)]), "1 additions for 2 counts in one segment?"),
    (sealed(M1, 2**40 + 1, 1, everywhere(M1, 2**40 + 1)),
     "count 0 is out of order, out of the model, zero or past 2^40?"),
    (sealed(M1, 0, 2, [(0, 3, 1), (0, 3, -1)]),
     "count 1 is out of order, out of the model, zero or past 2^40?"),
    (sealed(M1, 0, 2, [(0, 0, 2**40), (0, 1, -2**40)]),
     "the counts of a segment take the mass past 2^40?"),
    (sealed(M1, 7, 7, []), "the counts do not add up to the total?"),
    (sealed(M1, 1, 1, [(0, 0, 1)]), "the counts do not add up to the total?"),
], ids=["additions -5", "additions 2^63-1", "fewer additions than counts", "a count past 2^40",
        "a repeated count", "a segment's mass past 2^40", "a total without counts",
        "a segment without counts"])
def test_records_of_impossible_bundles_are_refused(data, message):
    with pytest.raises(hv.FailedPrecondition, match=re.escape(DAMAGED + message)):
        hv.loads(data)


def test_a_record_at_the_edges_loads_and_merges_cleanly():
    edge = hv.loads(sealed(M1, 1, 2**62, everywhere(M1, 1)))
    assert edge.additions == 2**62 and edge.total == 1
    with pytest.raises(hv.OutOfRange, match=re.escape("number of additions past 2^62?")):
        edge.merge(B1)
    assert edge.additions == 2**62


def one_full_segment(keys):
    """A MODEL_4G_16BIT record of `keys` counts in segment 0, +1 and -1 in
    turn: a small record whose table region, and with it every region of
    its shard (1,024 segments), needs room for all of them."""
    counts = [(0, i, -1 if i % 2 else 1) for i in range(keys)]
    return sealed(hv.Model.MODEL_4G_16BIT, 0, keys, counts)


def test_the_load_budget_charges_the_tables_a_record_needs():
    data = one_full_segment(8192)                      # 98 KiB
    assert len(data) < 100_000
    with pytest.raises(hv.ResourceExhausted, match=re.escape(
            "counting record of 192.0 MiB, more than the load budget's max_bytes of 1.0 MiB?")):
        hv.loads(data, max_bytes=1 << 20)
    with pytest.raises(hv.ResourceExhausted, match=re.escape("max_bytes of 1 bytes?")):
        hv.CountingBundle.load(bytes(hv.CountingBundle(hv.Model.MODEL_16M_12BIT)), max_bytes=1)
    small = one_full_segment(16)                        # 1,024 regions of 32 slots
    assert hv.loads(small, max_bytes=1 << 20).additions == 16


INT_DTYPES = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64]


@pytest.mark.parametrize("dtype", INT_DTYPES, ids=lambda t: np.dtype(t).name)
def test_weights_of_every_integer_type_count_alike(dtype):
    block = random_block(M2, 4, seed=3)
    weights = np.array([1, 0, 7, 100], dtype=dtype)
    expected = hv.CountingBundle(M2)
    for row, w in zip(block, [1, 0, 7, 100], strict=True):
        expected.add(row, w)
    for given in (weights, list(weights), weights[::-1][::-1], np.repeat(weights, 2)[::2]):
        bundle = hv.CountingBundle.of(block, given)
        assert bundle == expected and bundle.total == 108 and bundle.additions == 4
    taken = hv.CountingBundle(M2)
    taken.subtract(block, weights)                     # negated after the check, never wrapped
    assert taken == -expected and taken.total == -108
    if np.issubdtype(dtype, np.signedinteger):
        bundle = hv.CountingBundle.of(block, -weights)
        assert bundle == -expected and bundle.total == -108


UMAX = np.uint64(2**64 - 1)


@pytest.mark.parametrize("weight, error, message", [
    (np.array([1, UMAX], dtype=np.uint64), OverflowError,
     "weight 18446744073709551615 does not fit in 64 bits"),
    (UMAX, OverflowError, "weight 18446744073709551615 does not fit in 64 bits"),
    ([1, 2**64 - 1], OverflowError, "weight 18446744073709551615 does not fit in 64 bits"),
    ([-1, 2**64 - 1], OverflowError, "weight 18446744073709551615 does not fit in 64 bits"),
    ([1, -2**63 - 1], OverflowError, "weight -9223372036854775809 does not fit in 64 bits"),
    (np.array([2**63, 1], dtype=np.uint64), OverflowError,
     "weight 9223372036854775808 does not fit in 64 bits"),
    ([1, 2, 3], ValueError, "the weights must be 2 integers, one per row, got an array of shape (3,)"),
    ([[1, 2]], ValueError, "the weights must be 2 integers, one per row, got an array of shape (1, 2)"),
    (np.array([1.0, 2.0]), ValueError, "got an array of shape (2,) and type float64"),
    (np.array([True, False]), ValueError, "got an array of shape (2,) and type bool"),
    (["1", "2"], ValueError, "the weights must be 2 integers, one per row"),
    ([1, None], ValueError, "got an array of shape (2,) and type object"),
    (np.array([1, 2**40], dtype=np.int64), hv.OutOfRange,
     "a summed |weight| of 1099511627777 would take the mass of the counts past 2^40?"),
], ids=["uint64 max in an array", "uint64 max alone", "2^64-1 in a list", "mixed signs past int64",
        "below int64", "2^63 as uint64", "too many", "two dimensions", "float", "bool", "str",
        "None", "mass past 2^40"])
def test_weights_that_cannot_be_counted_are_refused(weight, error, message):
    block = random_block(M1, 2, seed=1)
    bundle = hv.CountingBundle.of(block)
    before = bundle.copy()
    with pytest.raises(error, match=re.escape(message)):
        bundle.add(block if np.ndim(weight) else block[0], weight)
    if error is not OverflowError:                     # (their negations may fit)
        with pytest.raises(error, match=re.escape(message)):
            bundle.subtract(block if np.ndim(weight) else block[0], weight)
    assert bundle == before and bundle.additions == 2 and bundle.total == 2
    with pytest.raises(OverflowError, match=re.escape("weight 9223372036854775808 does not fit")):
        bundle.subtract(block, np.array([1, -2**63], dtype=np.int64))


@pytest.mark.parametrize("through", ["package", "native"])
def test_weights_changed_during_an_addition_are_read_once(through):
    # A thread writes the weights array while additions run without the
    # interpreter lock. Whatever each addition read, its counts must agree
    # with its total: the record's reader checks that every segment adds up.
    block = random_block(hv.Model.MODEL_16M_12BIT, 64, seed=4)
    weights = np.ones(64, dtype=np.int64)
    stop = threading.Event()

    def write():
        i = 0
        while not stop.is_set():
            weights[:] = 5 if i % 2 else -3
            i += 1

    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    try:
        for _ in range(30):
            bundle = hv.CountingBundle(block.model)
            if through == "package":
                bundle.add(block, weights)
            else:
                sys.modules["hv._native_ext"].counting_add(bundle, block, weights, 2)
            assert hv.loads(bytes(bundle)) == bundle
    finally:
        stop.set()
        writer.join(10)
        sys.setswitchinterval(before)
    assert not writer.is_alive()

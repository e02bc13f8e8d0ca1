"""The algebra of counting bundles (bind, release, power, permute and their
operators) and majority bundles (`hv.majority`)."""

import threading

import numpy as np
import pytest

import hv

MODELS = list(hv.Model)


def random_rows(model, n, rng, repeats=0):
    """n rows of random offsets, the first `repeats` of them repeated at the
    end, so that segments hold shared offsets."""
    offsets = rng.integers(0, model.segment_size, size=(n, model.cardinality), dtype=np.uint32)
    if repeats:
        offsets = np.concatenate([offsets, offsets[:repeats]])
    return hv.Block.from_offsets(offsets, model)


def counted(rows, weights):
    return hv.CountingBundle.of(rows, weights)


# -- the algebra equals counting the changed vectors


@pytest.mark.parametrize("model, seed", [(m, 0) for m in MODELS] + [(MODELS[0], 1), (MODELS[1], 1)],
                         ids=lambda x: x.name if isinstance(x, hv.Model) else str(x))
def test_each_operation_equals_counting_each_vector_changed_alike(model, seed):
    rng = np.random.default_rng(seed)
    rows = random_rows(model, 12, rng, repeats=4)
    weights = rng.integers(-3, 5, size=len(rows))
    bundle = counted(rows, weights)
    v = hv.SparseSegmented(rng.integers(0, model.segment_size, model.cardinality), model)
    cases = [
        (bundle.bind(v), rows.bind(v)),
        (bundle * v, rows.bind(v)),
        (v * bundle, rows.bind(v)),
        (bundle.release(v), rows.release(v)),
        (bundle / v, rows.release(v)),
        (v / bundle, rows.inverse().bind(v)),
        (bundle.inverse(), rows.inverse()),
        (~bundle, rows.inverse()),
        (bundle ** 3, rows.power(3)),
        (bundle.power(-2), rows.power(-2)),
        (bundle.power(0), rows.power(0)),
        (bundle.permute(5), rows.permute(5)),
        (bundle.permute(-model.cardinality - 1), rows.permute(-1)),
        (bundle.permute(1 << 70), rows.permute(1 << 70)),
    ]
    for i, (got, changed) in enumerate(cases):
        want = counted(changed, weights)
        assert got == want, i
        assert type(got) is hv.CountingBundle
        assert (got.total, got.additions, got.mass) == (bundle.total, bundle.additions, bundle.mass)
        if i in (0, 10):  # a record as valid as any (the power 0 folds every count)
            assert hv.loads(bytes(got)) == got
            assert (got.scores(rows) == want.scores(rows)).all()
    assert bundle.bind(v).release(v) == bundle
    assert bundle.permute(7).permute(-7) == bundle
    assert bundle * hv.identity(model) == bundle


def test_composites_bind_by_their_bits():
    rng = np.random.default_rng(4)
    rows = random_rows(hv.DEFAULT_MODEL, 5, rng)
    bundle = counted(rows, 1)
    pets = hv.set_of(hv.sparkle("cat"), hv.sparkle("dog"))
    core = hv.SparseSegmented(pets.offsets, pets.model)
    assert bundle * pets == bundle * core and bundle / pets == bundle / core


def test_a_bundle_is_left_as_it_was():
    rng = np.random.default_rng(5)
    bundle = counted(random_rows(hv.DEFAULT_MODEL, 6, rng), 2)
    before = bytes(bundle)
    for result in (bundle * hv.sparkle("x"), bundle ** 2, bundle.permute(3), ~bundle):
        assert result is not bundle
    assert bytes(bundle) == before


def test_scores_and_cosine_through_the_overlap_operator():
    rng = np.random.default_rng(6)
    rows = random_rows(hv.DEFAULT_MODEL, 8, rng)
    bundle = counted(rows, 1)
    assert bundle @ rows[2] == rows[2] @ bundle == bundle.scores(rows[2])
    assert (bundle @ rows == bundle.scores(rows)).all()
    assert bundle.cosine(rows[2]) == pytest.approx(
        bundle.scores(rows[2]) / np.sqrt(bundle.norm2 * rows.model.cardinality))


def test_releasing_a_node_scores_as_binding_every_candidate():
    """The graph idiom: the neighbours of a node are the scores of the
    bundle of bound pairs released by the node, exactly the scores of the
    candidates bound with the node."""
    nodes = hv.sparkles([f"n{i}" for i in range(30)], domain="graph")
    rng = np.random.default_rng(7)
    pairs = rng.choice(30, size=(60, 2))
    pairs = pairs[pairs[:, 0] != pairs[:, 1]]
    graph = counted(nodes[pairs[:, 0]].bind(nodes[pairs[:, 1]]), 1)
    for node in (0, 3, 17):
        released = (graph / nodes[node]).scores(nodes)
        assert (released == graph.scores(nodes.bind(nodes[node]))).all()
        linked = {int(b) for a, b in pairs if a == node} | {int(a) for a, b in pairs if b == node}
        best = set(np.argsort(-released, kind="stable")[:len(linked)].tolist())
        assert best == linked


@pytest.mark.parametrize("call, error, message", [
    (lambda c, o: c.bind(o), hv.FailedPrecondition,
     r"model mismatch \(MODEL_64K_8BIT vs\. MODEL_1M_10BIT\)"),
    (lambda c, o: c / o, hv.FailedPrecondition,
     r"model mismatch \(MODEL_64K_8BIT vs\. MODEL_1M_10BIT\)"),
    (lambda c, o: o * c, hv.FailedPrecondition,
     r"model mismatch \(MODEL_64K_8BIT vs\. MODEL_1M_10BIT\)"),
    (lambda c, o: c.bind(3), TypeError, r"^bind\(\) takes a hypervector, not int$"),
    (lambda c, o: c.release(c), TypeError, r"^release\(\) takes a hypervector, not CountingBundle$"),
    (lambda c, o: c * c, TypeError, r"unsupported operand"),
    (lambda c, o: c * 2, TypeError, r"unsupported operand"),
    (lambda c, o: c / "cat", TypeError, r"unsupported operand"),
    (lambda c, o: c ** 1.5, TypeError, r"unsupported operand"),
    (lambda c, o: pow(c, 2, 5), TypeError, r"^pow\(\) of a counting bundle takes no modulus$"),
    (lambda c, o: c.power(1 << 31), ValueError,
     r"^a power must be between -2147483648 and 2147483647, got 2147483648$"),
    (lambda c, o: c.power(True), TypeError, r"^a power must be an integer, not bool$"),
    (lambda c, o: c.permute(1.0), TypeError, r"^a shift must be an integer, not float$"),
    (lambda c, o: c @ 3, TypeError, r"unsupported operand"),
], ids=["bind", "release", "rmul", "bind int", "release bundle", "bundle times bundle",
        "times int", "over str", "float power", "pow modulus", "power range", "power bool",
        "float shift", "matmul int"])
def test_what_the_algebra_refuses(call, error, message):
    bundle = counted(hv.sparkles(["a", "b"]), 1)
    before = bytes(bundle)
    other = hv.sparkle("a", model=hv.Model.MODEL_1M_10BIT)
    with pytest.raises(error, match=message):
        call(bundle, other)
    assert bytes(bundle) == before


def test_binding_while_another_thread_adds_sees_one_state_or_the_other():
    rows = hv.sparkles([f"w{i}" for i in range(4)])
    bundle = counted(rows, 1)
    v = hv.sparkle("v")
    before, after = bundle.bind(v), (bundle + counted(rows[:1], 1)).bind(v)
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            bundle.add(rows[0])
            bundle.subtract(rows[0])

    worker = threading.Thread(target=churn, daemon=True)
    worker.start()
    try:
        for _ in range(200):
            bound = bundle.bind(v)
            assert bound == before or bound == after
    finally:
        stop.set()
        worker.join(timeout=30)
    assert not worker.is_alive()


# -- majority bundles


def counts_per_segment(offsets, weights):
    """sums[i, s]: the summed weight of the rows whose offset in segment s
    is row i's."""
    same = offsets[:, None, :] == offsets[None, :, :]
    return np.einsum("ijs,j->is", same, weights)


@pytest.mark.parametrize("model", [hv.Model.MODEL_64K_8BIT, hv.Model.MODEL_1M_10BIT,
                                   hv.Model.MODEL_16M_12BIT], ids=lambda m: m.name)
@pytest.mark.parametrize("weights", [None, [1, 0, 2, 3, 1, 1, 0, 5, 1, 1]],
                         ids=["equal", "weighted"])
def test_majority_takes_a_most_common_offset_and_the_random_bundles_where_it_can(model, weights):
    rng = np.random.default_rng(11)
    rows = random_rows(model, 7, rng, repeats=3)
    seed = (5, 9)
    made = hv.majority(rows, seed=seed, weights=weights)
    w = np.ones(len(rows), np.int64) if weights is None else np.asarray(weights)
    sums = counts_per_segment(rows.offsets.astype(np.int64), w)
    best = sums.max(axis=0)
    got = np.asarray(made.offsets)
    held = np.where(rows.offsets == got, sums, -1).max(axis=0)
    assert (held == best).all()  # every segment holds a most common offset
    random = np.asarray(hv.bundle(list(rows), seed=seed,
                                  weights=None if weights is None else [float(x) for x in w]).offsets)
    random_held = np.where(rows.offsets == random, sums, -1).max(axis=0)
    agree = random_held == best
    assert agree.sum() > model.cardinality // 10
    assert (got[agree] == random[agree]).all()
    # No tie: the counting bundle's majority.
    majority = np.asarray(counted(rows, w).majority().offsets)
    alone = np.array([len(set(rows.offsets[sums[:, s] == best[s], s].tolist())) == 1
                      for s in range(model.cardinality)])
    assert alone.any() and (got[alone] == majority[alone]).all()


def test_majority_restores_a_vector_from_noisy_copies():
    rng = np.random.default_rng(12)
    x = hv.sparkle("x", model=hv.Model.MODEL_1M_10BIT)
    offsets = np.tile(np.asarray(x.offsets, np.uint32), (9, 1))
    noise = rng.random(offsets.shape) < 0.4
    offsets[noise] = rng.integers(0, 1024, size=int(noise.sum()))
    copies = hv.Block.from_offsets(offsets, x.model)
    assert hv.majority(copies) @ x > 1000
    assert hv.bundle(list(copies)) @ x < 700


def test_majority_forms_agree_and_depend_on_nothing_else():
    rows = hv.sparkles([f"m{i}" for i in range(9)])
    one = hv.majority(rows, seed=3)
    assert type(one) is hv.SparseSegmented
    assert hv.majority(*rows, seed=3) == one
    assert hv.majority(list(rows), seed=3) == one
    assert hv.majority(iter(rows), seed=3) == one
    previous = hv.set_threads(3)
    try:
        assert hv.majority(rows, seed=3) == one
    finally:
        hv.set_threads(previous)
    assert hv.majority(rows, seed=4) != one  # nine unrelated rows tie everywhere
    assert hv.majority(rows) == hv.majority(rows, seed=0)
    assert hv.majority(rows[0]) == rows[0]


def test_majorities_of_unrelated_vectors_overlap_by_chance_only():
    """Ties never favour an offset for its value: majority bundles of
    disjoint sets of unrelated vectors share about one segment, as random
    vectors do, where breaking ties to the smallest offset makes them share
    many."""
    rng = np.random.default_rng(13)
    sets = [random_rows(hv.DEFAULT_MODEL, 16, rng) for _ in range(12)]
    majorities = hv.Block.of([hv.majority(s) for s in sets])
    smallest = hv.Block.of([counted(s, 1).majority() for s in sets])
    off_diagonal = ~np.eye(12, dtype=bool)
    assert majorities.overlaps(majorities)[off_diagonal].mean() < 2
    assert smallest.overlaps(smallest)[off_diagonal].mean() > 3


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((), {}, TypeError, r"^majority\(\) needs at least one vector$"),
    (([],), {}, TypeError, r"^majority\(\) needs at least one vector$"),
    ((3,), {}, TypeError, r"must be"),
    (("ab",), {"weights": [1, 2]}, ValueError, r"^the weights must be 2 integers, one per row, "
                                               r"got an array of shape \(2,\) and type float64$"),
    (("ab",), {"weights": [1, 2, 3]}, ValueError, r"^the weights must be 2 integers"),
    (("ab",), {"weights": [1, -1]}, hv.InvalidArgument, r"weight -1 of row 1 is negative\?"),
    (("ab",), {"weights": [0, 0]}, hv.InvalidArgument, r"the weights add up to 0\?"),
    (("ab",), {"weights": [1 << 40, 1]}, hv.InvalidArgument,
     r"the weights add up to more than 2\^40\?"),
    (("ab",), {"weights": [1 << 64, 1]}, OverflowError, r"does not fit in 64 bits"),
], ids=["nothing", "empty", "not vectors", "float weights", "weights length", "negative",
        "zero sum", "huge sum", "past int64"])
def test_what_majority_refuses(args, kwargs, error, message):
    if args == ("ab",):
        args = (hv.sparkles(["a", "b"]),)
        if kwargs["weights"] == [1, 2]:
            kwargs = {"weights": [1.0, 2.0]}
    with pytest.raises(error, match=message):
        hv.majority(*args, **kwargs)


def test_majority_of_mixed_models_is_refused():
    with pytest.raises((hv.HvError, ValueError), match="model"):
        hv.majority(hv.sparkle("a"), hv.sparkle("b", model=hv.Model.MODEL_1M_10BIT))

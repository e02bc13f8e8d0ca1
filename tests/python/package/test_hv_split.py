"""Bundles and learners split over runs of rows: plans, partial bundles and
learner parts give, merged, exactly the one-process result; the shortcuts
that look alike (bundling partial bundles, bundling learners) do not."""

import pickle
import random

import pytest

import hv

MODELS = list(hv.Model)


def vectors(model, n, domain="split"):
    return list(hv.sparkles([f"w{i}" for i in range(n)], domain=domain, model=model))


def cuts(n, rng):
    """Cut points from 0 to n with empty and one-row runs likely."""
    points = {0, n}
    for _ in range(rng.randrange(6)):
        at = rng.randrange(n + 1)
        points.add(at)
        if at < n and rng.random() < 0.5:
            points.add(at + 1)
    points = sorted(points)
    runs = list(zip(points, points[1:]))
    if rng.random() < 0.5:
        at = rng.choice(points)
        runs.append((at, at))  # an empty run
    return runs


def merge_tree(items, rng, merge):
    """Neighbours merged in a random tree."""
    items = list(items)
    while len(items) > 1:
        at = rng.randrange(len(items) - 1)
        items[at:at + 2] = [merge(items[at], items[at + 1])]
    return items[0]


def split_bundle(plan, block, rng):
    partials = [plan.contribute(block[a:b], a) for a, b in cuts(len(block), rng)]
    rng.shuffle(partials)  # partials are disjoint: any order
    merged = merge_tree(partials, rng, lambda x, y: x.merge(y))
    return plan.finish(pickle.loads(pickle.dumps(merged)))


@pytest.mark.parametrize("model", MODELS, ids=lambda m: m.name)
def test_split_bundles_equal_the_bundle(model):
    rng = random.Random(model.value)
    for trial in range(6):
        n = rng.choice([1, 2, 5, rng.randrange(1, 400)])
        seed = rng.randrange(1 << 64)
        weights = None if trial % 2 == 0 else [rng.choice([0, 0.5, 1, 3]) for _ in range(n - 1)] + [1]
        vs = vectors(model, n)
        plan = pickle.loads(pickle.dumps(hv.BundlePlan(n, model=model, seed=seed, weights=weights)))
        expected = hv.bundle(vs, seed=seed, weights=weights)
        got = split_bundle(plan, hv.Block(vs), rng)
        assert got == expected.core and got.stable_hash == expected.stable_hash, (n, seed, weights)


@pytest.mark.parametrize("model", MODELS, ids=lambda m: m.name)
def test_split_sets_and_sequences_equal_theirs(model):
    rng = random.Random(7 + model.value)
    vs = vectors(model, 23)
    block = hv.Block(vs)
    for weights in (None, [rng.random() + 0.1 for _ in vs]):
        plan = hv.BundlePlan.for_set(len(vs), model=model, domain="pets", pod="mine", weights=weights)
        assert split_bundle(plan, block, rng) == hv.set_of(*vs, domain="pets", pod="mine",
                                                           weights=weights).core
        plan = hv.BundlePlan.for_sequence(len(vs), model=model, start=-3, domain="days",
                                          weights=weights)
        assert split_bundle(plan, block, rng) == hv.sequence_of(*vs, start=-3, domain="days",
                                                                weights=weights).core


def test_more_operands_than_anchors():
    """With 70,001 operands, operands sharing a 16-bit anchor with an earlier
    one never win; the split bundle is still the bundle."""
    model = hv.Model.MODEL_64K_8BIT
    n = 70_001
    block = hv.sparkles([f"w{i}" for i in range(n)], domain="many", model=model)
    plan = hv.BundlePlan(n, model=model, seed=5)
    assert plan.winners.max() < n
    expected = hv.bundle(list(block), seed=5)
    got = plan.finish(plan.contribute(block[40_000:], 40_000).merge(plan.contribute(block[:40_000], 0)))
    assert got == expected.core


def test_bundling_partial_bundles_is_not_the_bundle():
    model = hv.Model.MODEL_64K_8BIT
    vs = vectors(model, 64)
    flat = hv.bundle(vs, seed=1)
    halves = hv.bundle(hv.bundle(vs[:32], seed=1), hv.bundle(vs[32:], seed=1), seed=1)
    assert hv.overlap(flat, halves) < model.cardinality * 3 // 4
    plan = hv.BundlePlan(64, model=model, seed=1)
    block = hv.Block(vs)
    exact = plan.finish(plan.contribute(block[:32], 0).merge(plan.contribute(block[32:], 32)))
    assert hv.overlap(flat, exact) == model.cardinality


def test_plan_and_partial_errors():
    model = hv.Model.MODEL_64K_8BIT
    vs = vectors(model, 4)
    block = hv.Block(vs)
    plan = hv.BundlePlan(4, model=model, seed=2)
    other = hv.BundlePlan(4, model=model, seed=3)
    first = plan.contribute(block[:2], 0)
    cases = [
        (lambda: hv.BundlePlan(0), ValueError, "at least one operand, got a count of 0"),
        (lambda: hv.BundlePlan(2, weights=[1, -1]), ValueError, "finite and not negative"),
        (lambda: hv.BundlePlan(2, weights=[1]), hv.FailedPrecondition,
         "members and weights mismatch: 2 and 1"),
        (lambda: plan.contribute(block, 1), hv.FailedPrecondition,
         r"rows \[1, 5\) are outside the plan's \[0, 4\)\?"),
        (lambda: plan.contribute(hv.Block(vectors(hv.Model.MODEL_1M_10BIT, 1)), 0),
         hv.FailedPrecondition, r"model mismatch \(MODEL_64K_8BIT vs. MODEL_1M_10BIT\)"),
        (lambda: plan.contribute(vs, 0), TypeError, "the rows must be a hv.Block, not list"),
        (lambda: first.merge(plan.contribute(block[1:3], 1)), hv.FailedPrecondition,
         "partials overlap at segment"),
        (lambda: first.merge(other.contribute(block[2:], 2)), hv.FailedPrecondition,
         "partials of different bundles?"),
        (lambda: plan.finish(first), hv.FailedPrecondition,
         "is missing: not every row was contributed?"),
        (lambda: other.finish(first), hv.FailedPrecondition, "partial of a different bundle?"),
        (lambda: first.merge(hv.PartialBundle(bytes(first)[:18])), hv.FailedPrecondition,
         r"damaged partial bundle: cut short at 18 bytes\?"),
    ]
    for call, error, message in cases:
        with pytest.raises(error, match=message):
            call()
    assert first.owned + plan.contribute(block[2:], 2).owned == model.cardinality


def run_learner(learner, vs, weights):
    for v, w in zip(vs, weights):
        learner.bundle(v, w)
    return learner


def same_learner(a, b):
    return a == b and a.age == b.age and bytes(a) == bytes(b)


@pytest.mark.parametrize("model", MODELS, ids=lambda m: m.name)
def test_split_learners_equal_the_sequential_learner(model):
    rng = random.Random(11 * model.value)
    vs = vectors(model, 14) + [hv.identity(model)]
    rng.shuffle(vs)
    block = hv.Block(vs)
    for pretrained, weighted in ((0, False), (0, True), (4, True)):
        origin = hv.learner(model, seed=rng.randrange(1 << 64))
        run_learner(origin, vectors(model, pretrained, "before"), [1] * pretrained)
        weights = [rng.randrange(1, 5) if weighted else 1 for _ in vs]
        before = bytes(origin)
        parts, age = [], origin.age
        for a, b in sorted(cuts(len(vs), rng)):
            part = hv.LearnerPart.start(origin, a, age)
            parts.append(pickle.loads(pickle.dumps(part.observe(block[a:b], weights[a:b]))))
            age += sum(weights[a:b])
        merged = merge_tree(parts, rng, lambda x, y: x.merge(y))
        assert (merged.first, merged.end, merged.age) == (0, len(vs), age)
        got = merged.apply(origin)
        assert bytes(origin) == before  # the origin is left as it was
        expected = run_learner(pickle.loads(pickle.dumps(origin)), vs, weights)
        assert same_learner(got, expected)
        nxt = hv.sparkle("next", model=model)
        got.bundle(nxt)
        expected.bundle(nxt)
        assert same_learner(got, expected)


def test_bundling_learners_trained_apart_is_not_the_learner():
    model = hv.Model.MODEL_64K_8BIT
    vs = vectors(model, 40)
    whole = run_learner(hv.learner(model, seed=9), vs, [1] * 40)
    first = run_learner(hv.learner(model, seed=9), vs[:20], [1] * 20)
    second = run_learner(hv.learner(model, seed=9), vs[20:], [1] * 20)
    by_age = hv.bundle(first, second, seed=9, weights=[first.age, second.age])
    assert hv.overlap(whole, by_age) < model.cardinality * 3 // 4


def test_saturated_learner_ignores_weight_one():
    model = hv.Model.MODEL_64K_8BIT
    learner = hv.learner(model, seed=1)
    learner.bundle(hv.sparkle("a", model=model))
    learner.revitalize(65535)
    part = hv.LearnerPart.start(learner).observe(hv.Block([hv.sparkle("b", model=model)]))
    assert part.apply(learner) == learner


def test_learner_part_errors():
    model = hv.Model.MODEL_64K_8BIT
    learner = hv.learner(model, seed=3)
    block = hv.Block(vectors(model, 2))
    first = hv.LearnerPart.start(learner).observe(block)
    gap = hv.LearnerPart.start(learner, 3)
    cases = [
        (lambda: hv.LearnerPart.start(learner, 2, 1), hv.FailedPrecondition,
         "age 1 after 2 observations of weight 1 or more from age 0?"),
        (lambda: first.observe(block, [1, 0]), hv.FailedPrecondition, "weight 0 is not 1 or more?"),
        (lambda: first.observe(block, [1]), ValueError, "the weights must be 2 integers, one per row, got 1"),
        (lambda: first.merge(gap), hv.FailedPrecondition,
         "parts not adjacent: the first ends at observation 2, age 2; the second starts at 3"),
        (lambda: gap.apply(learner), hv.FailedPrecondition, "part does not start from this learner?"),
        (lambda: first.apply(hv.learner(model, seed=4)), hv.FailedPrecondition,
         "part does not start from this learner?"),
        (lambda: hv.LearnerPart.start(hv.sparkle("x")), TypeError, "the learner must be a hv.Learner, not Sparkle"),
        (lambda: first.apply(block), TypeError, "the learner must be a hv.Learner, not Block"),
        (lambda: first.observe([hv.sparkle("x")]), TypeError, "the rows must be a hv.Block, not list"),
        (lambda: first.merge(learner), TypeError, "the later part must be a hv.LearnerPart, not Learner"),
        (lambda: hv.BundlePlan(2).finish(first), TypeError, "the partial must be a hv.PartialBundle, not LearnerPart"),
        (lambda: hv.BundlePlan(2).contribute(b"", 0), TypeError, "the rows must be a hv.Block, not bytes"),
        (lambda: hv.BundlePlan(2).contribute(block, 0).merge(first), TypeError,
         "each partial must be a hv.PartialBundle, not LearnerPart"),
        (lambda: hv.LearnerPart(b"junk").apply(learner), hv.FailedPrecondition,
         r"not a learner part\?"),
    ]
    for call, error, message in cases:
        with pytest.raises(error, match=message):
            call()


def small_forms():
    """A plan, a partial and a learner part of the smallest model, with
    something in every field."""
    model = hv.Model.MODEL_64K_8BIT
    block = hv.Block(vectors(model, 3))
    plan = hv.BundlePlan(7, model=model, seed=5)
    partial = plan.contribute(block, 2)
    part = hv.LearnerPart.start(hv.learner(model, seed=3)).observe(block, [1, 3, 2])
    return plan, partial, part


def load_plan(data):
    """A plan from bytes, as unpickling makes one."""
    plan = small_forms()[0]
    restore, args = plan.__reduce__()
    return restore(data, *args[1:])


# (kind, the object's bytes, the loader)
LOADERS = [
    ("bundle plan", lambda forms: forms[0].__reduce__()[1][0], load_plan),
    ("partial bundle", lambda forms: bytes(forms[1]), hv.PartialBundle),
    ("learner part", lambda forms: bytes(forms[2]), hv.LearnerPart),
]


@pytest.mark.parametrize("kind,form_of,load", LOADERS, ids=[k for k, _, _ in LOADERS])
def test_damaged_forms_are_refused_at_load(kind, form_of, load):
    """A bit flipped at any byte, a cut or a longer form, the format before
    checksums: each refused by the constructor with hv.FailedPrecondition,
    never loaded as another value and never an IndexError or struct.error
    from an accessor later."""
    good = form_of(small_forms())
    assert bytes(load(good).__reduce__()[1][0]) == good
    for at in range(len(good)):
        bad = bytearray(good)
        bad[at] ^= 1 << (at % 8)
        expected = rf"not a {kind}\?" if at < 8 else rf"damaged {kind}: "
        with pytest.raises(hv.FailedPrecondition, match="^" + expected):
            load(bytes(bad))
    for n in (0, 7, 8, 23, 24, len(good) - 9, len(good) - 1):
        with pytest.raises(hv.FailedPrecondition, match=rf"^(not a|damaged) {kind}"):
            load(good[:n])
    with pytest.raises(hv.FailedPrecondition, match=rf"damaged {kind}: {len(good) + 1} bytes"):
        load(good + b"\0")
    old = bytearray(good[:-8])
    old[7] = ord("1")
    with pytest.raises(hv.FailedPrecondition,
                       match=rf"^{kind} of format 1, written by an earlier version"):
        load(bytes(old))
    for wrong in (5, "text", None):
        with pytest.raises(TypeError, match="must be bytes"):
            load(wrong)


def test_loaded_forms_answer_their_accessors():
    plan, partial, part = small_forms()
    again = load_plan(bytearray(plan.__reduce__()[1][0]))
    assert (again.model, again.count, again.kind) == (plan.model, 7, "bundle")
    assert len(again.winners) == plan.model.cardinality and again.winners.max() <= 7
    assert list(again.winners) == list(plan.winners)
    p = hv.PartialBundle(memoryview(bytes(partial)))
    assert (p.model, p.owned, p) == (partial.model, partial.owned, partial)
    q = hv.LearnerPart(bytes(part))
    assert (q.model, q.first, q.end, q.start_age, q.age) == (part.model, 0, 3, 0, 6)
    assert repr(q) == "hv.LearnerPart(observations 0 to 3, age 6)"


def test_pickled_plans_are_checked_whole():
    plan = hv.BundlePlan.for_set(3, domain="pets")
    restore, (form, kind, domain, pod, start) = plan.__reduce__()
    cases = [
        ((form, "heap", domain, pod, start), "kind 'heap' is not one of bundle, set, sequence"),
        ((form, "set", None, pod, start), "a set plan without its domain and pod"),
        ((form, "sequence", domain, "pod", start), "a sequence plan without its domain and pod"),
        ((form, "bundle", None, None, 1 << 40), "start 1099511627776 is not a 32-bit integer"),
        ((form[:-1], "set", domain, pod, start), "damaged bundle plan: "),
    ]
    for args, message in cases:
        with pytest.raises(hv.FailedPrecondition, match=message):
            restore(*args)
    assert restore(form, kind, domain, pod, start) == plan


def test_mixed_models_and_odd_orders_are_refused():
    small, big = hv.Model.MODEL_64K_8BIT, hv.Model.MODEL_1M_10BIT
    plans = {m: hv.BundlePlan(4, model=m, seed=1) for m in (small, big)}
    partials = {m: plans[m].contribute(hv.Block(vectors(m, 2)), 0) for m in (small, big)}
    learners = {m: hv.learner(m, seed=2) for m in (small, big)}
    parts = {m: hv.LearnerPart.start(learners[m]).observe(hv.Block(vectors(m, 2)))
             for m in (small, big)}
    later = hv.LearnerPart.start(learners[small], 2).observe(hv.Block(vectors(small, 1)))
    cases = [
        (lambda: partials[small].merge(partials[big]), "partials of different bundles?"),
        (lambda: plans[big].finish(partials[small]), "partial of a different bundle?"),
        (lambda: parts[small].merge(parts[big]), "parts of different learners?"),
        (lambda: parts[small].apply(learners[big]), r"model mismatch \(MODEL_1M_10BIT vs. MODEL_64K_8BIT\)"),
        (lambda: later.merge(parts[small]), "parts not adjacent: the first ends at observation 3"),
        (lambda: later.apply(learners[small]), "part does not start from this learner?"),
    ]
    for call, message in cases:
        with pytest.raises(hv.FailedPrecondition, match=message):
            call()
    # Adjacent parts merge, whichever tree groups them.
    third = hv.LearnerPart.start(learners[small], 3).observe(hv.Block(vectors(small, 2, "more")))
    a = parts[small].merge(later).merge(third)
    b = parts[small].merge(later.merge(third))
    assert a == b and (a.first, a.end) == (0, 5)


def test_threads_share_one_plan_and_part():
    """Plans, partials and parts are immutable values: threads using one at
    once get what one thread alone gets."""
    from concurrent.futures import ThreadPoolExecutor
    model = hv.Model.MODEL_1M_10BIT
    block = hv.Block(vectors(model, 16))
    plan = hv.BundlePlan(16, model=model, seed=8)
    learner = hv.learner(model, seed=4)
    start = hv.LearnerPart.start(learner)

    def work(_):
        partial = plan.contribute(block[8:], 8).merge(plan.contribute(block[:8], 0))
        return plan.finish(partial), start.observe(block).apply(learner)

    alone = work(None)
    with ThreadPoolExecutor(4) as pool:
        futures = [pool.submit(work, i) for i in range(8)]
        for f in futures:
            got = f.result(timeout=120)
            assert got[0] == alone[0] and bytes(got[1]) == bytes(alone[1])


def test_hv_imports_without_dask():
    """hv.dask is part of the package, but Dask is imported only when one of
    its functions runs: a missing extra never breaks `import hv`."""
    import subprocess
    import sys
    code = ("import sys; sys.modules['dask'] = None; import hv, hv.dask; "
            "print(hv.BundlePlan(3).count, hv.dask.__name__)")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "3 hv.dask\n"

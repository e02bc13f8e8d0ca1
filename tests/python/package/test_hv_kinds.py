"""The classes of the hv package: each kind's own behaviour, accessors and
text forms."""

import time

import pytest

import hv
from hv_fixtures import VECTORS, kind_id, words

HINTS = {
    hv.Sparkle: hv.Hint.SPARKLE, hv.SparseSegmented: hv.Hint.SPARSE_SEGMENTED,
    hv.Learner: hv.Hint.LEARNER, hv.Set: hv.Hint.SET, hv.Sequence: hv.Hint.SEQUENCE,
    hv.Octopus: hv.Hint.OCTOPUS, hv.Knot: hv.Hint.KNOT, hv.Parcel: hv.Hint.PARCEL,
    hv.Cyclone: hv.Hint.CYCLONE, hv.Dart: hv.Hint.DART,
}


def test_every_kind_tag_has_a_class_and_a_sample():
    assert sorted(HINTS.values()) == list(hv.Hint)
    assert set(VECTORS) == set(HINTS)


@pytest.mark.parametrize("cls", VECTORS, ids=kind_id)
def test_every_vector_is_wrapped_in_the_class_of_its_hint(cls):
    x = VECTORS[cls]()
    assert type(x) is cls and x.hint is HINTS[cls]
    assert type(hv.loads(bytes(x))) is cls
    assert isinstance(x, hv.HyperBinary)
    # A plain vector of the same bits.
    assert type(x.core) is hv.SparseSegmented and x.core == x


@pytest.mark.parametrize("cls", VECTORS, ids=kind_id)
def test_clones(cls):
    x = VECTORS[cls]()
    clone = x.clone()
    assert clone == x and clone.handle != x.handle
    if cls in (hv.Sparkle, hv.Learner):
        assert type(clone) is cls
    else:
        assert type(clone) is hv.SparseSegmented and clone.exponent == 1


def test_models_know_their_geometry():
    expected = {
        hv.Model.MODEL_64K_8BIT: (2**16, 256, 8, 256),
        hv.Model.MODEL_1M_10BIT: (2**20, 1024, 10, 1280),
        hv.Model.MODEL_16M_12BIT: (2**24, 4096, 12, 6144),
        hv.Model.MODEL_256M_14BIT: (2**28, 16384, 14, 28672),
        hv.Model.MODEL_4G_16BIT: (2**32, 65536, 16, 131072),
    }
    for model, (width, segments, bits, packed) in expected.items():
        assert (model.width, model.cardinality, model.segment_size, model.offset_bits, model.packed_size) == \
            (width, segments, segments, bits, packed)
        assert model.sparsity == 1 / segments
        assert hv.sparkle("w", model=model).width == width


def test_sparkles_are_named():
    cat = hv.sparkle("cat", domain="animals")
    assert (cat.word, cat.seed, cat.prewired) == ("cat", hv.hash64("cat"), hv.Prewired.UNKNOWN)
    assert cat.domain == hv.Domain("animals") and cat.pod == hv.Pod("cat")
    assert str(cat) == "✨:🔗animals,🌱cat"
    assert str(cat ** 2) == "✨:🔗animals,🌱cat,💪2" and (cat ** 2).exponent == 2
    assert (~cat).exponent == -1 and ~~cat == cat
    true = hv.sparkle(prewired=hv.Prewired.TRUE) ** -1
    assert str(true) == "✨:🍀✅💪-1" and true.prewired is hv.Prewired.TRUE
    same_bits = hv.sparkle(seed=hv.hash64("cat"), domain=hv.hash64("animals"))
    assert same_bits == cat and str(same_bits) != str(cat)
    assert hv.Sparkle("cat", domain="animals") == cat
    identity = hv.Sparkle.identity()
    assert identity.is_identity and identity.exponent == 0 and str(identity) == "✨:IDENT"


def test_a_sparkle_read_back_keeps_its_names():
    x = hv.sparkle(prewired=hv.Prewired.SET_MARKER, domain=7) ** 5
    back = hv.loads(bytes(x))
    assert (back.domain.id, back.prewired, back.exponent) == (7, hv.Prewired.SET_MARKER, 5)


def test_a_set_keeps_its_members_and_weights():
    a, b, c = words("a", "b", "c")
    s = hv.set_of(a, b, c, domain="sets")
    assert list(s) == [a, b, c] and len(s) == 3 and s[-1] == c and s[:2] == (a, b)
    assert b in s and words("d")[0] not in s and "a" not in s
    assert s.weights == (1 / 3,) * 3
    assert type(s.members) is hv.UniformSet
    weighted = hv.set_of(a, b, weights=[1, 3])
    assert weighted.weights == (0.25, 0.75) and type(weighted.members) is hv.WeightedSet
    back = hv.loads(bytes(weighted))
    assert list(back) == [a, b] and back.weights == (0.25, 0.75)
    marker = hv.sparkle(prewired=hv.Prewired.SET_MARKER, domain="sets")
    assert all((s / marker) @ m > 50 for m in s)


def test_a_set_of_one_member_is_that_member_bound_with_the_marker():
    a = words("a")[0]
    marker = hv.sparkle(prewired=hv.Prewired.SET_MARKER, domain="one")
    assert hv.set_of(a, domain="one") == a * marker


def test_a_sequence_keeps_order_and_start():
    a, b, c = words("a", "b", "c")
    seq = hv.sequence_of(a, b, c, start=2, domain="seq")
    assert seq.start == 2 and list(seq) == [a, b, c]
    assert str(seq).startswith("⛓️,🏁:2[") and str(seq).endswith("🏁:2")
    back = hv.loads(bytes(seq))
    assert back.start == 2 and list(back) == [a, b, c]
    assert seq != hv.sequence_of(b, a, c, start=2, domain="seq")
    assert seq != hv.sequence_of(a, b, c, domain="seq")
    # The powers keep start and members.
    assert (seq ** 3).start == 2 and list(seq ** 3) == [a, b, c] and (seq ** 3).exponent == 3
    assert hv.Sequence([a, b]) == hv.sequence_of(a, b)


def test_a_record_reads_like_a_mapping():
    a, b, c = words("a", "b", "c")
    rec = hv.record([("x", a), ("y", b), ("x", c), ("", c)], domain="records")
    assert rec.keys() == ("x", "y", "x", "")
    assert rec["x"] == a  # the first of equal keys
    assert rec[""] == c and rec.get("z", "none") == "none"
    assert "y" in rec and "z" not in rec and 1 not in rec
    assert list(rec) == ["x", "y", "x", ""] and len(rec) == 4
    back = hv.loads(bytes(rec))
    assert back.items() == rec.items() and back["y"] == b
    marker = hv.sparkle(prewired=hv.Prewired.OCTOPUS_MARKER, domain="records")
    key_y = hv.sparkle("y", domain="records")
    assert hv.nearest(rec / marker / key_y, [a, b, c]) == b


def test_a_knot_keeps_its_parts_and_naming():
    a, b = words("a", "b")
    knot = hv.Knot([a, b], domain="d", pod="p")
    assert knot.parts == (a, b) and list(knot) == [a, b] and knot[1] == b
    assert knot.domain == hv.Domain("d") and knot.pod == hv.Pod("p")
    assert knot == a * b == hv.bind(a, b)
    assert str(knot ** 2) == f"🪢{{{a} x {b},💪2}}"


def test_a_parcel_keeps_its_parts_and_weights():
    a, b = words("a", "b")
    parcel = hv.Parcel([a, b], weights=[3, 1], domain="p")
    assert parcel.weights == (0.75, 0.25) and list(parcel) == [a, b]
    assert type(parcel.parts) is hv.WeightedSet
    assert str(parcel) == f"🧺:{a} (0.75) + {b} (0.25)"
    assert parcel @ a > parcel @ b
    collection = hv.UniformSet([a, b])
    assert hv.Parcel(collection, domain="q") == hv.Parcel([a, b], domain="q")
    assert hv.Parcel(collection).parts is collection


def test_a_point_keeps_its_frame():
    origin, east, north = words("origin", "east", "north")
    p = hv.point(origin, east, north, 0.25, 1.0, domain="map")
    assert (p.origin, p.x_axis, p.y_axis) == (origin, east, north)
    assert p.coords == (0.25, 1.0) and (p.x, p.y) == (0.25, 1.0)
    back = hv.loads(bytes(p))
    assert (back.origin, back.x_axis, back.y_axis, back.coords) == (origin, east, north, (0.25, 1.0))
    near, far = hv.point(origin, east, north, 0.3, 1.0, domain="map"), hv.point(origin, east, north, 1, 0, domain="map")
    assert p @ near > p @ far
    assert str(p) == f"?O'{origin}'?"


def test_a_cyclone_repeats():
    c = hv.cyclone(8, domain="clock")
    assert c.period == 8 and str(c) == "🌀(p=8)"
    assert (c ** 8).is_identity and c ** 3 == c ** 11 and c ** 3 != c ** 4
    assert str(c ** 3) == "🌀(p=8, exp=3)" and (c ** 3).period == 8
    saw = hv.cyclone(16)
    assert str(saw) == "🌀(p=16, sawtooth)"
    assert saw.offsets.tolist() == [(16 * n) % 256 for n in range(256)]
    assert hv.cyclone(2).offsets.max() == 128
    assert repr(c) == c.core.text(hv.ReprOptions.FULL_VALUES)


def test_a_learner_accumulates():
    a, b, c = words("a", "b", "c")
    learner = hv.learner(domain="l")
    assert learner.age == 0 and learner.is_identity and str(learner) == "💫{,age=0}"
    learner.bundle(a)
    assert learner == a and learner.age == 1 and learner.weight(a) == 1.0
    learner.bundle(b)
    assert 0.3 < learner.weight(a) < 0.7 and 0.3 < learner.weight(b) < 0.7
    assert abs(learner.weight(c)) < 0.05
    twin = learner.clone()
    twin.bundle(c, weight=10)
    assert learner.age == 2 and twin.age == 12 and twin != learner
    learner.revitalize(0)
    assert learner.age == 0
    learner.bundle(c)
    assert learner == c
    power = learner ** 2
    assert type(power) is hv.SparseSegmented and power == c ** 2
    assert learner.exponent == 1


def test_a_learner_takes_collections_as_one_observation():
    a, b = words("a", "b")
    learner = hv.learner(domain="d", pod="p")
    learner.bundle_set([a, b])
    assert learner.age == 1
    assert learner == hv.Parcel([a, b], domain="d", pod="p")
    learner.bundle_set(hv.WeightedSet([a, b], [1, 1]))
    assert learner.age == 2


def test_a_detached_revitalize_sets_the_age_later():
    learner = hv.learner()
    learner.bundle(words("a")[0])
    learner.revitalize(5, detached=True)
    deadline = time.monotonic() + 10
    while learner.age != 5 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert learner.age == 5


def test_powers_keep_a_composites_parts():
    s = hv.set_of(*words("a", "b"), domain="sets", pod="p")
    for power in (s ** 3, ~s):
        assert type(power) is hv.Set and list(power) == list(s)
        assert power.domain == s.domain and power.pod == s.pod
    assert (s ** 3).exponent == 3 and (~s).exponent == -1
    assert hv.loads(bytes(s ** 3)) == s ** 3


def test_collections():
    a, b, c = words("a", "b", "c")
    u = hv.UniformSet([a, b, c])
    assert len(u) == 3 and u[0] == a and u[-1] == c and u[1:] == (b, c) and b in u
    assert u.weights == (1 / 3,) * 3 and u.model is hv.Model.MODEL_64K_8BIT
    assert u == hv.UniformSet([a, b, c]) and u != hv.UniformSet([a, c, b])
    assert hash(u) == hash(hv.UniformSet([a, b, c]))
    assert repr(u) == f"hv.UniformSet([{a}, {b}, {c}])"
    assert str(u) == f"UniformSet{{  item 00: {a}\n  item 01: {b}\n  item 02: {c}\n}}"
    assert u.inner_product(a) == pytest.approx((256 + (a @ b) + (a @ c)) / 3)
    w = hv.WeightedSet([a, b], [1, 1])
    assert w.weights == (0.5, 0.5) and w != hv.UniformSet([a, b])
    assert w != hv.WeightedSet([a, b], [1, 3])
    assert repr(hv.WeightedSet([a, b], [1, 3])) == f"hv.WeightedSet([{a} (0.25), {b} (0.75)])"
    assert type(w.clone()) is hv.WeightedSet and w.clone() == w
    assert type(u.clone()) is hv.UniformSet and u.clone() == u


def test_a_weighted_collection_read_from_a_record_knows_its_members():
    a, b = words("a", "b")
    parts = hv.loads(bytes(hv.Parcel([a, b], weights=[1, 3]))).parts
    assert type(parts) is hv.WeightedSet
    assert list(parts) == [a, b] and parts.weights == (0.25, 0.75)


def test_naming_records():
    d = hv.Domain("animals")
    assert (d.name, d.id, d.is_default) == ("animals", hv.hash64("animals"), False)
    assert hv.Domain().is_default and hv.Domain("") == hv.Domain() and hv.Domain(0).is_default
    assert hv.Domain(d.id).id == d.id and hv.Domain(d.id) != d
    assert repr(d) == "hv.Domain('animals')" and str(d) == "🔗animals" and str(hv.Domain()) == ""
    p = hv.Pod("cat")
    assert (p.word, p.seed, p.prewired, p.is_default) == ("cat", hv.hash64("cat"), hv.Prewired.UNKNOWN, False)
    assert hv.Pod().is_default and hv.Pod(0).is_default and str(hv.Pod()) == "IDENT"
    marker = hv.Pod(prewired=hv.Prewired.SET_MARKER)
    assert marker.prewired is hv.Prewired.SET_MARKER and repr(marker) == "hv.Pod(prewired=hv.Prewired.SET_MARKER)"
    assert hv.Pod(prewired=200).prewired == 200
    s = hv.Seed128(1, 2)
    assert (s.high, s.low, int(s), s.is_zero) == (1, 2, 1 << 64 | 2, False)
    assert hv.Seed128().is_zero and hv.Seed128.of(1 << 64 | 2) == s == hv.Seed128.of((1, 2))
    assert str(s) == "Seed{0x0000000000000001, 0x0000000000000002}"
    assert hv.hash64("abc") == hv.hash64(b"abc")


def test_random_sources_repeat_with_their_seed():
    one, two = hv.SparseOperation(hv.Model.MODEL_1M_10BIT, seed=5), hv.SparseOperation(2, seed=(0, 5))
    assert one.seed == two.seed == hv.Seed128(0, 5) and one.model is hv.Model.MODEL_1M_10BIT
    assert [one.uint64() for _ in range(3)] == [two.uint64() for _ in range(3)]
    assert one.random_vector() == two.random_vector()
    assert one.random_sparkle("d") == two.random_sparkle("d")
    assert one.random_seed() == two.random_seed()
    assert one.draws == two.draws == 8
    assert one.random_vector() != one.random_vector()
    assert str(one) == "SparseOperation(model=MODEL_1M_10BIT, seed=0000000000000000, 0000000000000005)"
    assert repr(one).startswith("<hv.SparseOperation MODEL_1M_10BIT seed=(0x0000000000000000, 0x0000000000000005)")


def test_templates_replace_roles():
    r1, r2, f = words("r1", "r2", "f")
    t = hv.template(r1, r2, seed=1)
    assert hv.replace(t, r1, f) == t * f * ~r1
    assert hv.replace_all(t, [(r1, f)], seed=4) == hv.replace(t, r1, f)

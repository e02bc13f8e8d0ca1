"""What the package's objects say they hold, against what their records say:
naming, members, parts, weights, keys, coordinates and offsets, for every
kind in every model. The records are read with the wire schema's own
Python classes, independently of the package."""

import numpy as np
import pytest

import hv
import wire_modules

MODELS = list(hv.Model)


@pytest.fixture(scope="module")
def pb(tmp_path_factory):
    return wire_modules.generate(tmp_path_factory.mktemp("wire_modules")).hv


def words(model, *names):
    return [hv.sparkle(n, domain="acc", model=model) for n in names]


def samples(model):
    a, b, c = words(model, "a", "b", "c")
    learner = hv.learner(model, domain="zoo", pod="keeper")
    learner.bundle(a)
    return {
        "plain": hv.SparseOperation(model, seed=(3, 4)).random_vector(),
        "sparkle": hv.sparkle(seed=77, model=model, domain=12345) ** 3,
        "prewired": hv.sparkle(prewired=hv.Prewired.TRUE, model=model),
        "learner": learner,
        "set": hv.set_of(a, b, c, weights=[1, 2, 1], domain="sets", pod="p"),
        "sequence": hv.sequence_of(a, b, start=-2, domain="seqs"),
        "record": hv.record([("name", a), ("friend", b), ("", a)], domain="people"),
        "knot": hv.Knot([a, b ** 2], domain="knots"),
        "parcel": hv.bundle(a, b, c, seed=5, weights=[1, 3, 0]),
        "nested": hv.set_of(hv.sequence_of(a, b), hv.record({"k": c}) * a),
        "cyclone": hv.cyclone(16, model=model, domain="clock", pod="tick") ** 5,
        "point": hv.point(a, b, c, 0.25, 0.75, domain="map"),
    }


def record_of(pb, x):
    return pb.HyperBinaryProto.FromString(bytes(x))


def member_record(pb, member):
    """A member as a collection record holds it: model and hash cleared."""
    rec = record_of(pb, member)
    rec.ClearField("model")
    rec.ClearField("stable_hash")
    return rec


def collection_of(rec):
    for field, sub in (("set", "members"), ("sequence", "members"), ("parcel", "parts"),
                       ("knot", "parts"), ("octopus", "values")):
        if rec.HasField(field):
            return getattr(getattr(rec, field), sub)
    return None


CASES = [(m, name) for m in MODELS for name in samples(hv.Model.MODEL_64K_8BIT)]


@pytest.mark.parametrize("model, name", CASES, ids=[f"{m.name}-{n}" for m, n in CASES])
def test_accessors_say_what_the_record_says(pb, model, name):
    x = samples(model)[name]
    rec = record_of(pb, x)
    assert x.hint == rec.hint and x.model == model

    # Naming records, where the record carries them.
    if rec.HasField("domain"):
        assert x.domain.name == rec.domain.name
        if not rec.domain.name:
            assert x.domain.id == rec.domain.id
    if rec.HasField("pod"):
        assert x.pod.word == rec.pod.word and int(x.pod.prewired) == rec.pod.prewired
        if not rec.pod.word and not rec.pod.prewired:
            assert x.pod.seed == rec.pod.seed

    # Members, parts and values, with their weights.
    collection = collection_of(rec)
    if collection is not None:
        members = tuple(x.values() if isinstance(x, hv.Octopus) else x)
        assert [member_record(pb, m) for m in members] == list(collection.contains)
        if isinstance(x, (hv.Set, hv.Sequence, hv.Parcel)):
            expected = list(collection.weights) or [1 / len(members)] * len(members)
            assert x.weights == pytest.approx(expected, abs=0)
            assert list(x.members.weights) == list(x.weights)
            assert list(x.members) == list(members)
    if isinstance(x, hv.Octopus):
        assert x.keys() == tuple(rec.octopus.keys)
    if isinstance(x, hv.Sequence):
        assert x.start == rec.sequence.start
    if isinstance(x, hv.Dart):
        assert x.coords == (rec.dart.coord_x, rec.dart.coord_y)
        for got, field in ((x.origin, "origin"), (x.x_axis, "axis_x"), (x.y_axis, "axis_y")):
            assert bytes(got) == getattr(rec.dart, field).SerializeToString()

    # The offsets: those of the core's record, packed and unpacked.
    core = record_of(pb, x.core)
    assert bytes(x.packed) == (core.offsets or bytes(model.packed_size))
    assert x.offsets.tolist() == [x.offset(s) for s in range(model.cardinality)]


@pytest.mark.parametrize("model", MODELS, ids=lambda m: m.name)
def test_offsets_round_trip_through_arrays_and_packed_bytes(model):
    x = hv.SparseOperation(model, seed=9).random_vector()
    again = hv.SparseSegmented.from_offsets(x.offsets, model)
    assert again == x and again.stable_hash == x.stable_hash
    assert hv.SparseSegmented.from_packed(x.packed, model) == x
    assert hv.SparseSegmented.from_packed(bytearray(x.packed), model) == x
    identity = hv.identity(model)
    assert not identity.offsets.any() and bytes(identity.packed) == bytes(model.packed_size)
    assert hv.SparseSegmented.from_offsets(np.zeros(model.cardinality, np.uint8)).is_identity


@pytest.mark.parametrize("make, error, message", [
    (lambda: hv.SparseSegmented.from_packed(b"\0" * 10, 1), ValueError,
     "packed offsets of MODEL_64K_8BIT take 256 bytes, got 10"),
    (lambda: hv.SparseSegmented.from_packed("text", 1), TypeError,
     "packed offsets must be bytes, not str"),
    (lambda: hv.SparseSegmented.from_offsets(np.full(256, -1), 1), ValueError,
     "offsets of MODEL_64K_8BIT must lie in [0, 256), found -1"),
    (lambda: hv.SparseSegmented.from_offsets(np.zeros((2, 128), int), 1), ValueError,
     "offsets must be a one-dimensional array, got shape (2, 128)"),
])
def test_bad_offsets_are_refused(make, error, message):
    with pytest.raises(error) as caught:
        make()
    assert str(caught.value) == message


def test_the_offsets_view_keeps_its_vector_alive():
    x = hv.SparseOperation(hv.Model.MODEL_4G_16BIT, seed=1).random_vector()
    expected = x.offsets.copy()
    view = x.offsets
    del x
    assert (view == expected).all()


def test_members_of_a_collection_are_read_natively():
    a, b = words(hv.Model.MODEL_64K_8BIT, "a", "b")
    weighted = hv.WeightedSet([a, b], [1, 3])
    assert weighted.weights == (0.25, 0.75) and list(weighted) == [a, b]
    assert hv.WeightedSet._from_handle(weighted.handle).weights == (0.25, 0.75)
    uniform = hv.UniformSet([a, b])
    assert list(hv.UniformSet._from_handle(uniform.handle)) == [a, b]


def test_bundle_takes_an_iterable_or_separate_vectors():
    vs = words(hv.Model.MODEL_64K_8BIT, "a", "b", "c")
    assert hv.bundle(vs, seed=3) == hv.bundle(*vs, seed=3) == hv.bundle(iter(vs), seed=3)
    assert hv.bundle((v for v in vs), seed=3, weights=[1, 1, 2]) == hv.bundle(
        *vs, seed=3, weights=[1, 1, 2])
    with pytest.raises(TypeError, match="bundle\\(\\) needs at least one vector"):
        hv.bundle([])
    with pytest.raises(TypeError, match="each of the operands of bundle must be a hypervector"):
        hv.bundle([vs[0], 3])

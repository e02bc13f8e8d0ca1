"""Persistence: `bytes(x)` is the vector's wire record, `hv.loads` reads it
back, and every kind pickles (vectors through their parts and cores, learners
through their records, collections through their members and weights)."""

import copy
import io
import pickle

import pytest

import hv
import wire_modules
from hv_fixtures import COLLECTIONS, OTHERS, VECTORS, kind_id, words

PROTOCOLS = [0, 2, pickle.HIGHEST_PROTOCOL]


def fields(x):
    """What a vector of each kind should keep through its record."""
    common = (type(x), x.model, x.stable_hash, x.exponent, str(x), repr(x))
    if isinstance(x, hv.Knot):
        return common + (x.parts,)
    if isinstance(x, (hv.Set, hv.Sequence, hv.Parcel)):
        extra = (x.start,) if isinstance(x, hv.Sequence) else ()
        return common + (x.domain, x.pod, tuple(x), x.weights) + extra
    if isinstance(x, hv.Octopus):
        return common + (x.domain, x.pod, x.items())
    if isinstance(x, hv.Dart):
        return common + (x.domain, x.origin, x.x_axis, x.y_axis, x.coords)
    if isinstance(x, hv.Cyclone):
        return common + (x.domain, x.pod, x.period)
    if isinstance(x, hv.Learner):
        return common + (x.domain, x.pod, x.age)
    if isinstance(x, hv.Sparkle):
        return common + (x.domain, x.pod)
    return common


@pytest.mark.parametrize("cls", VECTORS, ids=kind_id)
def test_a_vector_comes_back_from_its_bytes(cls):
    x = VECTORS[cls]()
    data = bytes(x)
    y = hv.loads(data)
    assert fields(y) == fields(x)
    assert y == x
    # Writing the loaded vector gives the same record again.
    assert bytes(y) == data
    assert hv.loads(bytearray(data)) == hv.loads(memoryview(data)) == x


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("cls", VECTORS, ids=kind_id)
def test_a_vector_pickles(cls, protocol):
    x = VECTORS[cls]()
    y = pickle.loads(pickle.dumps(x, protocol))
    assert fields(y) == fields(x)


@pytest.mark.parametrize("cls", VECTORS, ids=kind_id)
def test_copies_of_values_are_the_values_and_a_learner_is_copied(cls):
    # Vectors are immutable values, copied as tuples are (the object itself);
    # a learner, which changes in place, is copied.
    x = VECTORS[cls]()
    for y in (copy.copy(x), copy.deepcopy(x)):
        assert fields(y) == fields(x)
        assert (y is not x) if cls is hv.Learner else (y is x)
    if cls is hv.Learner:
        y = copy.copy(x)
        y.bundle(words("z")[0])
        assert y.age == x.age + 1 and y != x


def test_vectors_inside_containers_pickle():
    a, b = words("a", "b")
    data = {"set": hv.set_of(a, b), "list": [a, b ** 2], a: "by key"}
    back = pickle.loads(pickle.dumps(data))
    assert back["set"] == data["set"] and back["list"] == data["list"]
    assert back[a] == "by key"


def test_a_knot_comes_back_without_its_naming():
    knot = hv.Knot(words("red", "apple"), domain="knots", pod="k")
    assert knot.domain == hv.Domain("knots") and knot.pod == hv.Pod("k")
    back = hv.loads(bytes(knot))
    assert back == knot and back.parts == knot.parts
    assert back.domain == hv.Domain() and back.pod == hv.Pod()


def test_a_pickled_learner_goes_on_as_the_original():
    original = VECTORS[hv.Learner]()
    restored = pickle.loads(pickle.dumps(original))
    a, b, c = words("d", "e", "f")
    for v, weight in ((a, 1), (b, 4), (c, 2)):
        original.bundle(v, weight)
        restored.bundle(v, weight)
        assert restored == original and restored.age == original.age
    assert bytes(restored) == bytes(original)


def test_a_fresh_learner_pickles_as_a_fresh_one():
    fresh = hv.learner(seed=(7, 8))
    back = pickle.loads(pickle.dumps(fresh))
    assert back.age == 0 and back.is_identity
    x = words("x")[0]
    fresh.bundle(x)
    back.bundle(x)
    assert back == fresh == x


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("cls", COLLECTIONS, ids=kind_id)
def test_a_collection_pickles_by_members_and_weights(cls, protocol):
    c = COLLECTIONS[cls]()
    back = pickle.loads(pickle.dumps(c, protocol))
    assert type(back) is cls
    assert back == c
    assert list(back) == list(c) and back.weights == c.weights
    assert str(back) == str(c)


@pytest.mark.parametrize("cls", OTHERS, ids=kind_id)
def test_naming_records_and_random_sources_pickle(cls):
    obj = OTHERS[cls]()
    back = pickle.loads(pickle.dumps(obj))
    assert type(back) is cls
    if isinstance(obj, hv.SparseOperation):
        assert back.model == obj.model and back.seed == obj.seed
    else:
        assert back == obj and str(back) == str(obj)


@pytest.mark.parametrize("obj", [
    hv.Domain(), hv.Domain("named"), hv.Domain(12345), hv.Pod(), hv.Pod("word"), hv.Pod(99),
    hv.Pod(prewired=hv.Prewired.SET_MARKER), hv.Seed128(), hv.Seed128(2**64 - 1, 3),
], ids=repr)
def test_every_form_of_a_naming_record_pickles(obj):
    back = pickle.loads(pickle.dumps(obj))
    assert back == obj and repr(back) == repr(obj) and str(back) == str(obj)


def test_a_pickled_random_source_keeps_its_place_in_the_stream():
    source = hv.SparseOperation(hv.Model.MODEL_1M_10BIT, seed=(11, 12))
    source.uint64(), source.random_vector(), source.random_sparkle("d"), source.random_seed()
    copy_ = pickle.loads(pickle.dumps(source))
    assert copy_.draws == source.draws
    assert copy_.uint64() == source.uint64()
    assert copy_.random_vector() == source.random_vector()
    assert copy_.random_learner().domain == source.random_learner().domain


def test_a_random_source_restored_far_into_its_stream_continues_it():
    # Restoring jumps to the place in the stream instead of replaying it;
    # everything the source shows (its construction seed included) survives.
    source = hv.SparseOperation(hv.Model.MODEL_16M_12BIT, seed=(2**64 - 1, 7))
    for _ in range(100_003):
        source.uint64()
    copy_ = pickle.loads(pickle.dumps(source))
    assert (copy_.draws, copy_.seed, str(copy_), repr(copy_)) == \
        (source.draws, source.seed, str(source), repr(source))
    assert [copy_.uint64() for _ in range(3)] == [source.uint64() for _ in range(3)]
    again = copy.deepcopy(pickle.loads(pickle.dumps(copy_)))
    assert (again.seed, again.draws) == (source.seed, source.draws)
    assert again.random_vector() == source.random_vector()


@pytest.fixture(scope="module")
def pb(tmp_path_factory):
    return wire_modules.generate(tmp_path_factory.mktemp("wire_modules")).hv


@pytest.mark.parametrize("cls", VECTORS, ids=kind_id)
def test_the_bytes_are_a_record_that_protobuf_reads(cls, pb):
    x = VECTORS[cls]()
    record = pb.HyperBinaryProto.FromString(bytes(x))
    assert record.hint == x.hint
    assert record.model == x.model
    assert record.stable_hash == x.stable_hash
    assert record.SerializeToString() == bytes(x)


def test_a_record_made_with_protobuf_loads(pb):
    record = pb.HyperBinaryProto(hint=pb.HyperBinaryProto.SPARKLE, model=pb.MODEL_1M_10BIT)
    record.domain.name = "animals"
    record.pod.word = "cat"
    record.exponent = -1
    loaded = hv.loads(record.SerializeToString())
    assert type(loaded) is hv.Sparkle
    assert loaded == ~hv.sparkle("cat", domain="animals", model=hv.Model.MODEL_1M_10BIT)
    assert loaded.exponent == -1


def test_set_members_are_written_as_member_records(pb):
    a, b = words("a", "b")
    record = pb.HyperBinaryProto.FromString(bytes(hv.set_of(a, b, weights=[1, 3])))
    members = record.set.members
    assert members.hint == pb.HyperBinarySetProto.WEIGHTED_SET
    assert [m.pod.word for m in members.contains] == ["a", "b"]
    assert list(members.weights) == [0.25, 0.75]


@pytest.mark.parametrize("build,parts", [
    (lambda l, d: hv.set_of(l, d), lambda x: tuple(x.members)),
    (lambda l, d: hv.set_of(l, d, weights=[1, 3]), lambda x: tuple(x.members)),
    (lambda l, d: hv.sequence_of(d, l, start=2), lambda x: tuple(x.members)),
    (lambda l, d: hv.bundle(l, d), lambda x: tuple(x.parts)),
    (lambda l, d: hv.bundle(l, d, weights=[2, 1]), lambda x: tuple(x.parts)),
    (lambda l, d: hv.bind(l, d), lambda x: x.parts),
    (lambda l, d: hv.record({"k": l, "j": d}), lambda x: tuple(x.values())),
    (lambda l, d: hv.point(l, d, l, 0.25, 0.5), lambda x: (x.origin, x.x_axis, x.y_axis)),
], ids=["set", "weighted set", "sequence", "bundle", "weighted bundle", "bind", "record", "point"])
def test_a_composite_of_a_learner_keeps_the_learner_it_was_built_from(build, parts):
    cat, dog = words("cat", "dog")
    learner = hv.learner()
    learner.bundle(cat)
    then = learner.clone()
    x = build(learner, dog)
    before = (bytes(x), str(x), repr(x), parts(x))
    learner.bundle(dog)
    learner.bundle(cat)
    assert (bytes(x), str(x), repr(x), parts(x)) == before
    assert then in parts(x) and learner not in parts(x)
    back = pickle.loads(pickle.dumps(x))
    assert back == x and parts(back) == parts(x)


def test_a_trained_learner_at_age_zero_refuses_to_be_written():
    learner = hv.learner()
    learner.bundle(words("cat")[0])
    learner.revitalize(0)
    message = ("trained learner at age 0 cannot be written (its record would load as a fresh "
               "learner); revitalize it to a positive age first?: FailedPrecondition")
    for write in (lambda: bytes(learner), lambda: pickle.dumps(learner),
                  lambda: bytes(hv.set_of(learner, *words("dog")))):
        with pytest.raises(hv.FailedPrecondition) as e:
            write()
        assert str(e.value) == message
    learner.bundle(words("dog")[0])
    assert pickle.loads(pickle.dumps(learner)) == learner


@pytest.mark.parametrize("make,name", [
    (lambda: hv.sparkle("cat", domain="zq"), "domain name"),
    (lambda: hv.sparkle("zq"), "pod word"),
    (lambda: hv.record({"zq": words("cat")[0]}), "key 0"),
], ids=["domain", "word", "record key"])
def test_records_with_a_nul_in_a_name_are_refused(make, name):
    data = bytes(make())
    assert data.count(b"zq") == 1
    with pytest.raises(hv.FailedPrecondition) as e:
        hv.loads(data.replace(b"zq", b"z\0"))
    assert str(e.value) == f"{name} contains a NUL character?: FailedPrecondition"


@pytest.mark.parametrize("cls", VECTORS, ids=kind_id)
def test_large_cores_travel_out_of_band(cls):
    x = VECTORS[cls]()
    buffers = []
    data = pickle.dumps(x, protocol=5, buffer_callback=buffers.append)
    y = pickle.loads(data, buffers=buffers)
    assert fields(y) == fields(x)
    # Composites and plain vectors carry their core beside the parts; names
    # draw sparkles and cyclic vectors again; a learner is its record.
    carries_core = cls not in (hv.Sparkle, hv.Cyclone, hv.Learner)
    assert len(buffers) == (1 if carries_core else 0)


def test_shared_parts_are_pickled_once_and_stay_shared():
    vocabulary = words(*(f"w{i}" for i in range(8)))
    bundles = [hv.bundle(vocabulary[i:i + 4], seed=i) for i in range(5)]
    back = pickle.loads(pickle.dumps(bundles))
    assert back == bundles
    assert back[0].parts[1] is back[1].parts[0]  # w1, one object for both bundles
    # The parts are the caller's own objects while they live.
    assert bundles[0].parts[1] is vocabulary[1]
    # A sparkle is the value of its names: loading a pickle while an equal
    # sparkle lives gives that one.
    alone = pickle.loads(pickle.dumps(bundles[0]))
    assert alone.parts[0] is vocabulary[0] and alone == bundles[0]
    # Each repeat of an object is a reference to the first (a few bytes).
    assert len(pickle.dumps(bundles * 10)) < len(pickle.dumps(bundles)) + 200


def _state(x):
    from hv import _native_ext
    return list(_native_ext.pickle_state(x))


def _with(index, value):
    def change(state):
        state[index] = value
        return state
    return change


def _damaged_core(state):
    core = bytearray(state[11])
    core[0] ^= 1
    state[11] = bytes(core)
    return state


DAMAGED = [
    ("damaged core", lambda: hv.set_of(*words("a", "b")), _damaged_core,
     hv.FailedPrecondition, "inconsistent hash?"),
    ("other hash", lambda: hv.sparkle("a"), _with(12, 1), hv.FailedPrecondition,
     "inconsistent hash?"),
    ("core of another size", lambda: hv.bundle(words("a", "b")), _with(11, b"\0" * 10),
     hv.FailedPrecondition, "offsets size mismatch?"),
    ("no parts", lambda: hv.bundle(words("a", "b")), _with(4, ()), hv.FailedPrecondition,
     "no members?"),
    ("weights for other parts", lambda: hv.bundle(words("a", "b"), weights=[1, 2]),
     _with(5, (1.0,)), hv.FailedPrecondition, "members and weights mismatch: 2 and 1"),
    ("negative weight", lambda: hv.bundle(words("a", "b"), weights=[1, 2]),
     _with(5, (1.0, -1.0)), hv.InvalidArgument, "weight 1 is negative (-1)?"),
    ("keys for other values", lambda: hv.record({"k": words("a")[0]}), _with(6, ("k", "l")),
     hv.FailedPrecondition, "mismatched keys-values?"),
    ("part of another model", lambda: hv.bind(*words("a", "b")),
     _with(4, tuple(words("a", model=hv.Model.MODEL_1M_10BIT))), hv.FailedPrecondition,
     "inconsistent model, MODEL_64K_8BIT vs. MODEL_1M_10BIT"),
    ("point off its frame", lambda: hv.point(*words("o", "x", "y"), 0.5, 0.5), _with(9, 2.0),
     hv.OutOfRange, "out-of-bound value (2.000000) found"),
]


@pytest.mark.parametrize("make, damage, error, message", [c[1:] for c in DAMAGED],
                         ids=[c[0] for c in DAMAGED])
def test_damaged_payloads_are_refused(make, damage, error, message):
    from hv import _native_ext

    x = make()
    state = _state(x)
    assert _native_ext.restore(*state) == x
    with pytest.raises(error) as caught:
        _native_ext.restore(*damage(state))
    assert caught.value.message.startswith(message)


@pytest.mark.parametrize("junk, error", [
    ((), TypeError),
    ((99,) + (0,) * 12, ValueError),
    ((0, 1, ("a",), 1, (), None, None, 0, 0, 0.0, 0.0, None, 0), TypeError),
    ((3, 1, None, 1, (object(),), None, None, 0, 0, 0.0, 0.0, None, 0), TypeError),
    ((3, 1, None, 1, (), None, None, 0, 0, 0.0, 0.0, object(), 0), TypeError),
])
def test_junk_states_raise_without_harm(junk, error):
    from hv import _native_ext

    with pytest.raises(error):
        _native_ext.restore(*junk)


@pytest.mark.parametrize("args, error, message", [
    ((1, "", 0, "cat", 5, 0, 1, 1), hv.FailedPrecondition, "inconsistent hash?"),
    ((9, "", 0, "cat", 5, 0, 1, 1), hv.HvError, "unknown model"),
    ((1, b"", 0, "cat", 5, 0, 1, 1), TypeError, "a sparkle's names must be str"),
    ((1, "", 0, "cat"), TypeError, "restore_sparkle() takes 8 arguments (4 given)"),
])
def test_a_sparkle_restores_from_its_names_only_when_they_hash_right(args, error, message):
    from hv import _native_ext

    with pytest.raises(error) as caught:
        _native_ext.restore_sparkle(*args)
    assert str(caught.value).startswith(message)


def test_a_sparkle_pickles_as_its_names():
    x = hv.sparkle("cat", domain="animals") ** 3
    function, args = x.__reduce_ex__(4)
    assert function.__name__ == "restore_sparkle" and len(args) == 8
    assert "cat" in args and "animals" in args
    assert pickle.loads(pickle.dumps(x)) is x  # alive: that very sparkle


class _Names(pickle.Unpickler):
    """An unpickler that notes every global a pickle names."""

    def __init__(self, data):
        super().__init__(io.BytesIO(data))
        self.names = set()

    def find_class(self, module, name):
        self.names.add(f"{module}.{name}")
        return super().find_class(module, name)


# The package's globals that each pickle names: moving or renaming one of
# them (even a private module) breaks every pickle written before.
@pytest.mark.parametrize("make, names", [
    (lambda: hv.sparkle("a"), {"hv._native_ext.restore_sparkle"}),
    (lambda: hv.set_of(hv.sparkle("a"), hv.sparkle("b")),
     {"hv._native_ext.restore", "hv._native_ext.restore_sparkle"}),
    (lambda: hv.learner(), {"hv.loads"}),
    (lambda: hv.sparkles(["a"]), {"hv._block._restore"}),
    (lambda: hv.CountingBundle.of(hv.sparkles(["a"])), {"hv._counting._restore"}),
    (lambda: hv.SparseOperation(seed=3), {"hv._random._restore_operation"}),
    (lambda: hv.BundlePlan(3), {"hv._split._restore_plan"}),
    (lambda: hv.ItemMemory([("a", hv.sparkle("a"))]), {"hv._block._restore", "hv._memory._restore_memory"}),
    (lambda: hv.Seed128(1, 2), {"hv.Seed128"}),
    (lambda: hv.set_of(hv.sparkle("a")).members, {"hv.UniformSet", "hv._native_ext.restore_sparkle"}),
    (lambda: hv.learn.CentroidClassifier(), {"hv.learn.CentroidClassifier"}),
    (lambda: hv.encoders.FeatureEncoder(), {"hv.encoders.FeatureEncoder"}),  # model=None: chosen in fit
], ids=["sparkle", "set", "learner", "block", "counting", "operation", "plan", "memory", "seed",
        "collection", "classifier", "encoder"])
@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_a_pickle_names_the_same_globals(make, names, protocol):
    reader = _Names(pickle.dumps(make(), protocol=protocol))
    reader.load()
    assert {name for name in reader.names if name.startswith("hv")} == names

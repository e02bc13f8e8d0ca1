"""The operators and functions of the hv package against the native
module's own functions, called directly on the objects' handles."""

import math

import pytest

import _hv
import hv
from hv_fixtures import COLLECTIONS, VECTORS, kind_id, words


@pytest.fixture
def native():
    """Calls module functions; the handles they answer are released after the test."""
    taken = []

    def call(name, *args, handle=True):
        result = getattr(_hv, name)(*args)
        if handle:
            assert result > 0, f"{name} answered no object"
            _hv.IncRef(result)
            taken.append(result)
        return result

    def hb_list(*vectors):
        lst = call("Slice_hv_HyperBinary_CTor")
        for v in vectors:
            _hv.Slice_hv_HyperBinary_append(lst, v.handle)
        return lst

    def float_list(*values):
        lst = call("Slice_float64_CTor")
        for v in values:
            _hv.Slice_float64_append(lst, v)
        return lst

    call.hb_list, call.float_list = hb_list, float_list
    yield call
    for h in reversed(taken):
        _hv.DecRef(h)


@pytest.fixture(params=list(VECTORS), ids=kind_id)
def x(request):
    return VECTORS[request.param]()


def partner(x, word="partner"):
    return hv.sparkle(word, domain="others", model=x.model)


def same(vector, handle):
    """Whether a package vector is the module's result: same kind, bits and text."""
    return (vector.hint == _hv.hv_HyperBinary_Hint(handle)
            and vector.stable_hash == _hv.hv_HyperBinary_StableHash(handle)
            and str(vector) == _hv.hv_HyperBinary_String(handle)
            and vector.exponent == _hv.hv_HyperBinary_Exponent(handle))


def test_mul_binds_as_the_module_does(x, native):
    y = partner(x)
    result = x * y
    assert type(result) is hv.Knot
    assert same(result, native("hv_Bind", native.hb_list(x, y)))


def test_bind_of_several_is_one_knot_of_them_all(x, native):
    y, z = partner(x, "y"), partner(x, "z")
    result = hv.bind(x, y, z)
    assert same(result, native("hv_Bind", native.hb_list(x, y, z)))
    assert list(result.parts) == [x, y, z]


def test_truediv_releases_as_the_module_does(x, native):
    y = partner(x)
    assert same(x / y, native("hv_Release", x.handle, y.handle))
    assert same(hv.release(x, y), native("hv_Release", x.handle, y.handle))
    assert (x * y) / y == x


def test_invert_is_the_module_inverse(x, native):
    result = ~x
    assert same(result, native("hv_Inverse", x.handle))
    assert (x * result).is_identity


@pytest.mark.parametrize("p", [-1, 0, 1, 2, 7])
def test_pow_is_the_module_power(x, native, p):
    result = x ** p
    assert same(result, native("hv_HyperBinary_Power", x.handle, p))
    # A learner raised is a plain vector; every other kind keeps its kind.
    assert type(result) is (hv.SparseSegmented if isinstance(x, hv.Learner) else type(x))


def test_matmul_is_the_module_overlap(x):
    y = partner(x)
    assert x @ y == _hv.hv_Overlap(x.handle, y.handle)
    assert x @ x == _hv.hv_Overlap(x.handle, x.handle) == x.cardinality


def test_eq_is_the_module_equality(x):
    y = partner(x)
    clone = x.clone()
    assert (x == clone) is _hv.hv_Equal(x.handle, clone.handle) is True
    assert (x == y) is _hv.hv_Equal(x.handle, y.handle) is False
    assert (x != y) is True
    assert x == x.core


def test_hash_is_the_stable_hash(x):
    if isinstance(x, hv.Learner):
        with pytest.raises(TypeError, match="unhashable type: 'Learner'"):
            hash(x)
        return
    assert x.stable_hash == _hv.hv_HyperBinary_StableHash(x.handle)
    assert hash(x) == hash(_hv.hv_HyperBinary_StableHash(x.handle))
    assert hash(x) == hash(x.clone())


def test_text_forms_are_the_modules(x):
    assert str(x) == _hv.hv_HyperBinary_String(x.handle)
    assert repr(x) == _hv.hv_HyperBinary_Repr(x.handle, 1)
    for options in (0, 1, 2, 3):
        assert x.text(options) == _hv.hv_HyperBinary_Repr(x.handle, options)
    assert x.text(hv.ReprOptions.OMIT_VALUES) == _hv.hv_HyperBinary_Repr(x.handle, 2)


def test_bytes_are_the_modules_marshalled_record(x, native):
    record = native("hv_HyperBinary_ToProto", x.handle, 0)
    raw = native("hv_MarshalHyperBinaryProto", record)
    assert bytes(x) == _hv.Slice_byte_to_bytes(raw) == hv.dumps(x)


def test_queries_are_the_modules(x):
    h = x.handle
    assert x.model == _hv.hv_HyperBinary_Model(h)
    assert x.cardinality == _hv.hv_HyperBinary_Cardinality(h)
    assert x.exponent == _hv.hv_HyperBinary_Exponent(h)
    assert x.hint == _hv.hv_HyperBinary_Hint(h)
    assert x.is_identity == _hv.hv_IsIdentity(h)
    assert x.offset(17) == _hv.hv_SparseSegmented_Offset(h, 17)
    bit = 17 * x.model.segment_size + x.offset(17)
    assert x.is_on(bit) is _hv.hv_SparseSegmented_On(h, bit) is True
    assert x.width == (_hv.hv_Width(x.model) or 1 << 32)


@pytest.mark.parametrize("name, fn", [
    ("hv_Overlap", hv.overlap), ("hv_Hamming", hv.hamming), ("hv_InnerProd", hv.inner_product),
    ("hv_JaccardDistance", hv.jaccard_distance), ("hv_JaccardIndex", hv.jaccard_index),
    ("hv_Equal", hv.equal),
])
def test_similarity_functions_are_the_modules(x, name, fn):
    y = partner(x)
    for a, b in ((x, y), (x, x), (y, x)):
        expected = getattr(_hv, name)(a.handle, b.handle)
        got = fn(a, b)
        assert got == expected or (math.isinf(got) and got == expected)
        assert type(got) is type(expected)


def test_bundle_is_the_module_bundle(native):
    a, b, c = words("a", "b", "c")
    seed = native("hv_NewSeed128", 5, 6)
    result = hv.bundle(a, b, c, seed=(5, 6))
    assert type(result) is hv.Parcel
    assert same(result, native("hv_Bundle", seed, native.hb_list(a, b, c)))
    assert same(hv.bundle(a, b, c, seed=5 << 64 | 6), native("hv_Bundle", seed, native.hb_list(a, b, c)))
    assert same(hv.bundle(a, b), native("hv_Bundle", native("hv_Seed128Zero"), native.hb_list(a, b)))


def test_weighted_bundle_is_the_modules_weighted_parcel_of_the_seed(native):
    a, b = words("a", "b")
    result = hv.bundle(a, b, seed=(5, 6), weights=[3, 1])
    parcel = native("hv_NewWeightedParcel", native("hv_NewDomainByID", 5), native("hv_NewPodBySeed", 6),
                    native.float_list(3, 1), native.hb_list(a, b))
    assert result.stable_hash == _hv.hv_HyperBinary_StableHash(parcel)
    assert result.weights == (0.75, 0.25)


def test_constructors_are_the_modules(native):
    a, b, c = words("a", "b", "c")
    d, pod = native("hv_NewDomainByName", "dom"), native("hv_NewPodByWord", "pod")
    cases = [
        (hv.sparkle("a", domain="tests"),
         native("hv_NewSparkleWithWord", 1, native("hv_NewDomainByName", "tests"), "a")),
        (hv.sparkle(seed=42, domain=7, model=2), native("hv_NewSparkleWithSeed", 2, native("hv_NewDomainByID", 7), 42)),
        (hv.sparkle(prewired=hv.Prewired.TRUE), native("hv_NewSparkleWithPrewired", 1, 0, 3)),
        (hv.Sparkle.identity(3), native("hv_NewSparkleIdentity", 3, 0, 0)),
        (hv.identity(4), native("hv_NewSparseSegmentedIdentity", 4)),
        (hv.set_of(a, b, domain="dom", pod="pod"), native("hv_NewSet", d, pod, native.hb_list(a, b))),
        (hv.sequence_of(a, b, domain="dom", pod="pod"), native("hv_NewSequence", d, pod, native.hb_list(a, b))),
        (hv.Knot([a, b], domain="dom", pod="pod"), native("hv_NewKnot", d, pod, native.hb_list(a, b))),
        (hv.Parcel([a, b], domain="dom", pod="pod"), native("hv_NewParcel", d, pod, native.hb_list(a, b))),
        (hv.cyclone(8, domain="dom", pod="pod"), native("hv_NewCyclone", 1, d, pod, 8)),
        (hv.point(a, b, c, 0.5, 0.25, domain="dom", pod="pod"),
         native("hv_NewDart", d, pod, a.handle, b.handle, c.handle, 0.5, 0.25)),
        (hv.template(a, b, seed=(1, 2)), native("hv_NewTemplate", native("hv_NewSeed128", 1, 2), native.hb_list(a, b))),
        (hv.replace(c, a, b), native("hv_ReplaceSingle", c.handle, a.handle, b.handle)),
    ]
    for vector, handle in cases:
        assert same(vector, handle), str(vector)


def test_a_record_is_the_modules_octopus(native):
    a, b = words("a", "b")
    keys = native("Slice_string_CTor")
    for k in ("first", "second"):
        _hv.Slice_string_append(keys, k)
    rec = hv.record({"first": a, "second": b}, domain="dom")
    assert same(rec, native("hv_NewOctopus", native("hv_NewDomainByName", "dom"), 0, keys, native.hb_list(a, b)))
    for key in ("first", "second"):
        assert rec[key].stable_hash == _hv.hv_HyperBinary_StableHash(native("hv_Octopus_ValueByKey", rec.handle, key))
    assert _hv.hv_Octopus_ValueByKey(rec.handle, "third") == -1
    with pytest.raises(KeyError):
        rec["third"]


def test_replace_all_is_the_module_replace(native):
    a, b, c, d = words("a", "b", "c", "d")
    template = hv.template(a, b)
    reps = native("Slice_hv_Replacement_CTor")
    for old, new in ((a, c), (b, d)):
        rep = native("hv_Replacement_CTor")
        _hv.hv_Replacement_Old_Set(rep, old.handle)
        _hv.hv_Replacement_New_Set(rep, new.handle)
        _hv.Slice_hv_Replacement_append(reps, rep)
    expected = native("hv_Replace", template.handle, native("hv_NewSeed128", 0, 9), reps)
    assert same(hv.replace_all(template, [(a, c), (b, d)], seed=9), expected)
    assert same(hv.replace_all(template, {a: c, b: d}, seed=9), expected)


def test_members_are_those_the_module_holds(native):
    a, b, c = words("a", "b", "c")
    s = hv.set_of(a, b, c)
    u = native("hv_NewUniformSet", native.hb_list(a, b, c))
    assert len(s) == _hv.hv_UniformSet_Count(u) == 3
    for i, member in enumerate(s):
        assert member.stable_hash == _hv.hv_HyperBinary_StableHash(native("hv_UniformSet_elem", u, i))
    assert [m.stable_hash for m in hv.loads(bytes(s))] == [m.stable_hash for m in (a, b, c)]


@pytest.mark.parametrize("cls", COLLECTIONS, ids=kind_id)
def test_collection_queries_are_the_modules(cls):
    c = COLLECTIONS[cls]()
    probe = words("u")[0]
    assert len(c) == _hv.hv_HyperBinarySet_Count(c.handle)
    assert c.model == _hv.hv_HyperBinarySet_Model(c.handle)
    assert str(c) == _hv.hv_HyperBinarySet_String(c.handle)
    assert c.inner_product(probe) == _hv.hv_HyperBinarySet_InnerProd(c.handle, probe.handle)
    assert c.inner_product(probe) == pytest.approx(sum(w * (m @ probe) for m, w in zip(c, c.weights)))


def test_frame_measures_are_the_modules(native):
    a, b, c = words("a", "b", "c")
    u = hv.UniformSet([a, b])
    w = hv.WeightedSet([b, c], [1, 3])
    for fn, name in ((hv.frame_inner_product, "hv_FrameInnerProduct"), (hv.frame_cross, "hv_FrameCross"),
                     (hv.frame_correlation, "hv_FrameCorrelation"), (hv.frame_cross_noise, "hv_FrameCrossNoise")):
        assert fn(u, w) == getattr(_hv, name)(u.handle, w.handle)
        # A plain iterable of vectors is taken as a uniform frame.
        assert fn([a, b], w) == getattr(_hv, name)(u.handle, w.handle)
    assert hv.frame_coefficient(w, c) == _hv.hv_FrameCoefficient(w.handle, c.handle)


def test_learner_operations_are_the_modules(native):
    a, b = words("a", "b")
    ours = hv.learner(domain="twin")
    theirs = native("hv_NewLearner", 1, native("hv_NewDomainByName", "twin"), 0)
    ours.bundle(a)
    ours.bundle(b, weight=3)
    ours.bundle_set([a, b])
    assert _hv.hv_Learner_Bundle(theirs, a.handle) == ""
    assert _hv.hv_Learner_BundleMultiple(theirs, b.handle, 3) == ""
    assert _hv.hv_Learner_BundleSet(theirs, native("hv_NewUniformSet", native.hb_list(a, b))) == ""
    assert ours.stable_hash == _hv.hv_HyperBinary_StableHash(theirs)
    assert ours.age == _hv.hv_Learner_Age(theirs) == 5
    assert ours.weight(a) == _hv.hv_Learner_Weight(theirs, a.handle)


@pytest.mark.parametrize("expr", [
    lambda x: x * 3, lambda x: 3 * x, lambda x: x / "a", lambda x: x @ [1],
    lambda x: x ** 1.5, lambda x: x ** True, lambda x: pow(x, 2, 5), lambda x: x + x,
])
def test_operators_refuse_what_is_not_a_vector(expr):
    with pytest.raises(TypeError):
        expr(words("a")[0])


def test_comparison_with_other_objects_is_false():
    a = words("a")[0]
    assert (a == 3) is False and (a != "a") is True
    assert a != hv.UniformSet([a])

"""Uniform and weighted collections, their list functions and the frame
measures."""

import re

import pytest

from helpers import float_list, hb_list, words


def weighted(hv, weights, vectors):
    return hv.hv_NewWeightedSet(float_list(hv, weights), hb_list(hv, vectors))


def test_single_vector_frames(hv):
    x = words(hv, 1, "cat")[0]
    single = hv.hv_NewUniformSet(hb_list(hv, [x]))
    assert hv.hv_UniformSet_InnerProd(single, x) == 256.0
    assert hv.hv_FrameInnerProduct(single, single) == 1.0
    assert hv.hv_FrameCross(single, single) == 0.0
    assert hv.hv_FrameCorrelation(single, single) == 1.0
    assert hv.hv_FrameCoefficient(single, x) == 1.0


@pytest.mark.parametrize("given,stored", [
    ([1, 1], ["0.50", "0.50"]),
    ([0.25, 0.75], ["0.25", "0.75"]),
    ([2], ["1.00"]),
    ([3, 1], ["0.75", "0.25"]),
])
def test_weight_normalisation(hv, given, stored):
    vs = words(hv, 1, *[f"w{i}" for i in range(len(given))])
    ws = weighted(hv, given, vs)
    assert re.findall(r"\(w=([0-9.]+)\)", hv.hv_WeightedSet_String(ws)) == stored


def test_uniform_and_weighted_agree(hv):
    vs = words(hv, 2, "a", "b", "c", "d")
    probe = words(hv, 2, "a")[0]
    u = hv.hv_NewUniformSet(hb_list(hv, vs))
    w = weighted(hv, [1, 1, 1, 1], vs)
    assert hv.hv_UniformSet_InnerProd(u, probe) == pytest.approx(hv.hv_WeightedSet_InnerProd(w, probe))
    assert hv.hv_HyperBinarySet_InnerProd(u, probe) == hv.hv_UniformSet_InnerProd(u, probe)


def test_frame_cross_noise(hv):
    a = hv.hv_NewUniformSet(hb_list(hv, words(hv, 1, "a", "b", "c")))
    b = hv.hv_NewUniformSet(hb_list(hv, words(hv, 1, "d", "e", "f", "g")))
    assert hv.hv_FrameCrossNoise(a, b) == pytest.approx(12 - hv.hv_FrameInnerProduct(a, b))


def test_text_forms(hv):
    vs = words(hv, 1, "cat", "dog")
    u = hv.hv_NewUniformSet(hb_list(hv, vs))
    assert hv.hv_UniformSet_String(u) == "UniformSet{  item 00: ✨:🌱cat\n  item 01: ✨:🌱dog\n}"
    w = weighted(hv, [0.25, 0.75], vs)
    assert hv.hv_WeightedSet_String(w) == \
        "WeightedSet{  item 00 (w=0.25): ✨:🌱cat\n  item 01 (w=0.75): ✨:🌱dog\n}"


def test_dispatch_clone_and_models(hv):
    vs = words(hv, 3, "a", "b")
    u, w = hv.hv_NewUniformSet(hb_list(hv, vs)), weighted(hv, [1, 3], vs)
    for s in (u, w):
        assert (hv.hv_HyperBinarySet_Model(s), hv.hv_HyperBinarySet_Width(s),
                hv.hv_HyperBinarySet_Cardinality(s), hv.hv_HyperBinarySet_Count(s)) == (3, 16777216, 4096, 2)
        assert hv.hv_HyperBinaryModel_Model(s) == 3
        clone = hv.hv_HyperBinarySet_Clone(s)
        assert hv.hv_HyperBinarySet_Count(clone) == 2
        assert hv.hv_HyperBinarySet_String(clone).split("{")[0] == hv.hv_HyperBinarySet_String(s).split("{")[0]
    assert hv.hv_UniformSet_Model(u) == hv.hv_WeightedSet_Model(w) == 3


@pytest.mark.parametrize("build,message", [
    (lambda hv: hv.hv_NewUniformSet(hv.Slice_hv_HyperBinary_CTor()), "no members?: FailedPrecondition"),
    (lambda hv: hv.hv_NewUniformSet(0), "no members?: FailedPrecondition"),
    (lambda hv: hv.hv_NewUniformSet(hb_list(hv, words(hv, 1, "a") + words(hv, 2, "b"))),
     "inconsistent model, MODEL_64K_8BIT vs. MODEL_1M_10BIT: FailedPrecondition"),
    (lambda hv: weighted(hv, [1], words(hv, 1, "a", "b")),
     "members and weights mismatch: 2 and 1: FailedPrecondition"),
    (lambda hv: hv.hv_NewUniformSet(hb_list(hv, [0])), "absent member 0?: FailedPrecondition"),
    (lambda hv: weighted(hv, [1, float("nan")], words(hv, 1, "a", "b")),
     "weight 1 is not finite (nan)?: InvalidArgument"),
    (lambda hv: weighted(hv, [-1, 2], words(hv, 1, "a", "b")), "weight 0 is negative (-1)?: InvalidArgument"),
    (lambda hv: weighted(hv, [0, 0], words(hv, 1, "a", "b")), "weights sum to 0?: InvalidArgument"),
    (lambda hv: weighted(hv, [1e308, 1e308], words(hv, 1, "a", "b")),
     "weights overflow: their sum is not finite?: InvalidArgument"),
    (lambda hv: hv.hv_FrameInnerProduct(hv.hv_NewUniformSet(hb_list(hv, words(hv, 1, "a"))),
                                        hv.hv_NewUniformSet(hb_list(hv, words(hv, 2, "a")))),
     "sparsity offset mismatch (1 vs 2): FailedPrecondition"),
    (lambda hv: hv.hv_FrameCoefficient(hv.hv_NewUniformSet(hb_list(hv, words(hv, 1, "a"))), words(hv, 4, "a")[0]),
     "sparsity offset mismatch (4 vs 1): FailedPrecondition"),
    (lambda hv: hv.hv_UniformSet_InnerProd(hv.hv_NewUniformSet(hb_list(hv, words(hv, 1, "a"))), words(hv, 2, "a")[0]),
     "model mismatch (MODEL_64K_8BIT vs. MODEL_1M_10BIT): FailedPrecondition"),
])
def test_collection_errors(hv, build, message):
    with pytest.raises(RuntimeError) as e:
        build(hv)
    assert str(e.value) == message


def test_weights_written_after_the_collection_are_checked_where_it_is_used(hv):
    # A weighted set keeps the list it was given, so a weight written there
    # afterwards reaches the composites and learners that use the set.
    w = float_list(hv, [0.5, 0.5])
    ws = hv.hv_NewWeightedSet(w, hb_list(hv, words(hv, 1, "a", "b")))
    hv.Slice_float64_set(w, 0, float("inf"))
    learner = hv.hv_NewLearner(1, 0, 0)
    for use in (lambda: hv.hv_NewSetFull(0, 0, ws), lambda: hv.hv_NewParcelWithParts(0, 0, ws),
                lambda: hv.hv_Learner_BundleSet(learner, ws)):
        with pytest.raises(RuntimeError) as e:
            use()
        assert str(e.value) == "weight 0 is not finite (inf)?: InvalidArgument"
    assert hv.hv_Learner_Age(learner) == 0


def test_a_uniform_set_is_a_list_that_shares_its_members(hv):
    a, b, c = words(hv, 1, "a", "b", "c")
    members = hb_list(hv, [a, b])
    u = hv.hv_NewUniformSet(members)
    # The set keeps the list it was given: a write through the list shows.
    hv.Slice_hv_HyperBinary_set(members, 1, c)
    assert hv.hv_Equal(hv.hv_UniformSet_elem(u, 1), c)
    # Its own list functions change it in place, without the checks.
    hv.hv_UniformSet_append(u, words(hv, 2, "x")[0])
    assert hv.hv_UniformSet_len(u) == hv.hv_UniformSet_Count(u) == 3
    with pytest.raises(RuntimeError, match="model mismatch"):
        hv.hv_UniformSet_InnerProd(u, a)
    hv.hv_UniformSet_append(u, 0)  # an absent member
    with pytest.raises(RuntimeError, match="absent member 3"):
        hv.hv_UniformSet_Model(u)
    # A uniform set is accepted wherever a list of vectors is.
    assert hv.hv_UniformSet_Count(hv.hv_NewUniformSet(hv.hv_UniformSet_subslice(u, 0, 2))) == 2


def test_empty_collections_refuse_undefined_answers(hv):
    for s in (hv.hv_UniformSet_CTor(), hv.hv_WeightedSet_CTor()):
        assert hv.hv_HyperBinarySet_Count(s) == 0
        for fn in ("Model", "Width", "Cardinality"):
            with pytest.raises(RuntimeError, match=r"^no members\?: FailedPrecondition$"):
                getattr(hv, f"hv_HyperBinarySet_{fn}")(s)
        with pytest.raises(RuntimeError, match=r"^no members\?"):
            hv.hv_HyperBinarySet_InnerProd(s, words(hv, 1, "a")[0])
        with pytest.raises(RuntimeError, match=r"^no members\?"):
            hv.hv_HyperBinarySet_ToProto(s, 0)


def test_uniform_sets_accepted_as_vector_lists(hv):
    vs = words(hv, 1, "a", "b")
    u = hv.hv_NewUniformSet(hb_list(hv, vs))
    p1 = hv.hv_Bundle(hv.hv_NewSeed128(1, 1), u)
    p2 = hv.hv_Bundle(hv.hv_NewSeed128(1, 1), hb_list(hv, vs))
    assert hv.hv_Equal(p1, p2)

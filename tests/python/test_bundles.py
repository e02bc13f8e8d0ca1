"""Bundles, parcels and learners through the module."""

import pytest

from helpers import float_list, hb_list, offsets, words


def test_bundle_of_one_reproduces_it(hv):
    x = words(hv, 2, "x")[0]
    assert hv.hv_Equal(hv.hv_Bundle(hv.hv_NewSeed128(3, 4), hb_list(hv, [x])), x)


def test_bundle_of_two_takes_each_segment_from_one(hv):
    a, b = words(hv, 1, "a", "b")
    p = hv.hv_Bundle(hv.hv_NewSeed128(1, 2), hb_list(hv, [a, b]))
    oa, ob, op = offsets(hv, a), offsets(hv, b), offsets(hv, p)
    assert all(o in (x, y) for o, x, y in zip(op, oa, ob))
    from_a = sum(o == x for o, x in zip(op, oa))
    assert 90 < from_a < 166
    again = hv.hv_Bundle(hv.hv_NewSeed128(1, 2), hb_list(hv, [a, b]))
    reversed_ = hv.hv_Bundle(hv.hv_NewSeed128(1, 2), hb_list(hv, [b, a]))
    assert hv.hv_Equal(p, again) and not hv.hv_Equal(p, reversed_)
    plain = hv.Slice_hv_SparseSegmented_CTor()
    hv.Slice_hv_SparseSegmented_append(plain, a)
    hv.Slice_hv_SparseSegmented_append(plain, b)
    assert hv.hv_Equal(hv.hv_BundleDirect(hv.hv_NewSeed128(1, 2), plain), p)
    assert hv.hv_Equal(hv.hv_BundleDirect(0, plain), hv.hv_Bundle(hv.hv_Seed128Zero(), hb_list(hv, [a, b])))


def test_parcels(hv):
    a, b = words(hv, 1, "a", "b")
    d, pod = hv.hv_NewDomainByName("d"), hv.hv_NewPodByWord("p")
    p = hv.hv_NewWeightedParcel(d, pod, float_list(hv, [0.25, 0.75]), hb_list(hv, [a, b]))
    assert hv.hv_Parcel_String(p) == "🧺:✨:🌱a (0.25) + ✨:🌱b (0.75)"
    assert hv.hv_Parcel_String(hv.hv_NewParcel(d, pod, hb_list(hv, [a, b]))) == "🧺:✨:🌱a + ✨:🌱b"
    raised = hv.hv_Parcel_Power(p, 3)
    assert hv.hv_HyperBinary_Exponent(raised) == 3
    assert hv.hv_Parcel_String(raised).endswith("(0.75)💪3")
    assert hv.hv_HyperBinary_Hint(hv.hv_HyperBinary_Clone(p)) == 1
    with_parts = hv.hv_NewParcelWithParts(d, pod, hv.hv_NewUniformSet(hb_list(hv, [a, b])))
    assert hv.hv_Equal(with_parts, hv.hv_NewParcel(d, pod, hb_list(hv, [a, b])))
    assert hv.hv_Parcel_Power(p_=2, _handle=p) > 0


@pytest.mark.parametrize("build,message", [
    (lambda hv: hv.hv_Bundle(0, hv.Slice_hv_HyperBinary_CTor()), "no members?: FailedPrecondition"),
    (lambda hv: hv.hv_Bundle(0, hb_list(hv, words(hv, 1, "a") + words(hv, 2, "a"))),
     "inconsistent model, MODEL_64K_8BIT vs. MODEL_1M_10BIT: FailedPrecondition"),
    (lambda hv: hv.hv_NewWeightedParcel(0, 0, float_list(hv, [1, 2, 3]), hb_list(hv, words(hv, 1, "a", "b"))),
     "members and weights mismatch: 2 and 3: FailedPrecondition"),
    (lambda hv: hv.hv_BundleDirect(0, hv.Slice_hv_SparseSegmented_CTor()), "no members?: FailedPrecondition"),
    (lambda hv: hv.hv_BundleSet(0, hv.hv_UniformSet_CTor()), "no members?: FailedPrecondition"),
    (lambda hv: hv.hv_NewLearner(9, 0, 0), "unknown model: FailedPrecondition"),
])
def test_bundle_errors(hv, build, message):
    with pytest.raises(RuntimeError) as e:
        build(hv)
    assert str(e.value) == message


def test_learner_through_the_module(hv):
    x, y = words(hv, 1, "x", "y")
    learner = hv.hv_NewLearner(1, hv.hv_NewDomainByName("d"), hv.hv_NewPodByWord("p"))
    assert hv.hv_IsIdentity(learner) and hv.hv_Learner_Age(learner) == 0
    assert hv.hv_Learner_String(learner) == "💫{,age=0}"
    assert hv.hv_Learner_Bundle(learner, x) == ""
    assert hv.hv_Equal(learner, x) and hv.hv_Learner_Age(learner) == 1
    assert hv.hv_Learner_Weight(learner, x) == 1.0
    assert hv.hv_Learner_BundleMultiple(learner, y, 3) == ""
    assert hv.hv_Learner_Age(learner) == 4
    # Every handle of a learner sees its updates.
    other = hv.hv_Learner_Clone(learner)
    hv.hv_Learner_Bundle(learner, x)
    assert hv.hv_Learner_Age(learner) == 5 and hv.hv_Learner_Age(other) == 4
    with pytest.raises(RuntimeError) as e:
        hv.hv_Learner_Bundle(learner, words(hv, 2, "x")[0])
    assert str(e.value) == "mismatched model, MODEL_1M_10BIT vs MODEL_64K_8BIT: FailedPrecondition"
    assert hv.hv_Learner_Age(learner) == 5
    with pytest.raises(RuntimeError, match=r"^mismatched model\?"):
        hv.hv_Learner_BundleSet(learner, hv.hv_NewUniformSet(hb_list(hv, words(hv, 2, "q"))))
    assert hv.hv_HyperBinary_Hint(hv.hv_HyperBinary_Power(learner, 2)) == 1
    assert hv.hv_HyperBinary_Exponent(learner) == 1 and hv.hv_Learner_Hint(learner) == 2


def test_learner_set_update_equals_a_parcel(hv):
    vs = words(hv, 2, "a", "b", "c")
    d, pod = hv.hv_NewDomainByName("d"), hv.hv_NewPodByWord("p")
    learner = hv.hv_NewLearner(2, d, pod)
    hv.hv_Learner_BundleSet(learner, hv.hv_NewUniformSet(hb_list(hv, vs)))
    assert hv.hv_Equal(learner, hv.hv_NewParcel(d, pod, hb_list(hv, vs)))
    assert hv.hv_Learner_Age(learner) == 1


def test_revitalize_detached_returns_at_once(hv):
    import time
    learner = hv.hv_NewLearnerWithSeed(1, hv.hv_NewSeed128(1, 1))
    assert hv.hv_Learner_Revitalize(learner, 5, True) is None
    for _ in range(200):
        if hv.hv_Learner_Age(learner) == 5:
            break
        time.sleep(0.01)
    assert hv.hv_Learner_Age(learner) == 5
    hv.hv_Learner_Revitalize(learner, -2, False)
    assert hv.hv_Learner_Age(learner) == -2
    with pytest.raises(RuntimeError, match=r"total load -1 not positive\?"):
        hv.hv_Learner_Bundle(learner, words(hv, 1, "x")[0])


def test_restoring_learners(hv):
    seed = hv.hv_NewSeed128(1, 2)
    fresh = hv.hv_NewLearnerFull(1, 0, 0, 0, hv.hv_Seed128_NewPCG(seed), 0)
    assert hv.hv_Learner_Age(fresh) == 0 and hv.hv_IsIdentity(fresh)
    with pytest.raises(RuntimeError, match=r"^buffer size mismatch\?"):
        hv.hv_NewLearnerFull(1, 0, 0, 3, hv.hv_Seed128_NewPCG(seed), hv.Slice_byte_from_bytes(bytes(255)))
    restored = hv.hv_NewLearnerFull(1, 0, 0, 3, hv.hv_Seed128_NewPCG(seed),
                                    hv.Slice_byte_from_bytes(bytes(range(256))))
    assert hv.hv_Learner_Age(restored) == 3
    assert hv.hv_SparseSegmented_Offset(restored, 255) == 255

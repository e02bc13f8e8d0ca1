"""Equality, overlap, Hamming and the Jaccard measures of any two vectors."""

import math

import pytest

from helpers import vector_from_offsets, words


def test_a_vector_against_itself(hv):
    for model in (1, 3, 5):
        x = words(hv, model, "cat")[0]
        n = hv.hv_Cardinality(model)
        assert hv.hv_Equal(x, x)
        assert hv.hv_Overlap(x, x) == hv.hv_InnerProd(x, x) == n
        assert hv.hv_Hamming(x, x) == 0
        assert hv.hv_JaccardDistance(x, x) == 0.0 and hv.hv_JaccardIndex(x, x) == 1.0


def test_equal_looks_at_cores_only(hv):
    x = words(hv, 2, "cat")[0]
    core, clone, same = hv.hv_HyperBinary_Core(x), hv.hv_HyperBinary_Clone(x), hv.hv_HyperBinary_Power(x, 1)
    assert hv.hv_Equal(x, core) and hv.hv_Equal(x, clone) and hv.hv_Equal(x, same)
    # Identities of two models: not equal, and no overlap across models.
    a, b = hv.hv_NewSparseSegmentedIdentity(1), hv.hv_NewSparseSegmentedIdentity(2)
    assert not hv.hv_Equal(a, b)
    with pytest.raises(RuntimeError) as e:
        hv.hv_Overlap(a, b)
    assert str(e.value) == "model mismatch (MODEL_64K_8BIT vs. MODEL_1M_10BIT): FailedPrecondition"


@pytest.mark.parametrize("fn", ["hv_Overlap", "hv_InnerProd", "hv_Hamming", "hv_JaccardDistance", "hv_JaccardIndex"])
def test_measures_across_models_fail(hv, fn):
    with pytest.raises(RuntimeError, match=r"model mismatch \(MODEL_16M_12BIT vs. MODEL_64K_8BIT\)"):
        getattr(hv, fn)(words(hv, 3, "a")[0], words(hv, 1, "a")[0])


def test_disjoint_and_half_agreeing_vectors(hv):
    ones = vector_from_offsets(hv, 1, [1] * 256)
    twos = vector_from_offsets(hv, 1, [2] * 256)
    half = vector_from_offsets(hv, 1, [1, 2] * 128)
    assert (hv.hv_Overlap(ones, twos), hv.hv_Hamming(ones, twos)) == (0, 512)
    assert hv.hv_JaccardDistance(ones, twos) == math.inf
    assert hv.hv_JaccardIndex(ones, twos) == -math.inf
    assert (hv.hv_Hamming(ones, half), hv.hv_JaccardDistance(ones, half),
            hv.hv_JaccardIndex(ones, half)) == (256, 2.0, -1.0)


def test_overlap_with_the_identity_counts_zero_offsets(hv):
    x = vector_from_offsets(hv, 1, [0, 5, 0, 7] * 64)
    assert hv.hv_Overlap(x, hv.hv_NewSparseSegmentedIdentity(1)) == 128

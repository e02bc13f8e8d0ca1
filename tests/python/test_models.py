"""Model parameters, for the five models and for numbers that name none."""

import pytest

KNOWN = {
    # model: width_offset, sparsity_offset, width, segment size, mask, segments, sparsity, bytes
    1: (16, 8, 65536, 256, 255, 256, 0.00390625, 256),
    2: (20, 10, 1048576, 1024, 1023, 1024, 0.0009765625, 1280),
    3: (24, 12, 16777216, 4096, 4095, 4096, 0.000244140625, 6144),
    4: (28, 14, 268435456, 16384, 16383, 16384, 6.103515625e-05, 28672),
    5: (32, 16, 0, 65536, 65535, 65536, 1.52587890625e-05, 131072),
}
NO_MODEL = (0, 0, 1, 1, 0, 1, 1.0, 0)


@pytest.mark.parametrize("model", [1, 2, 3, 4, 5, 0, 6, -1, 2**31 - 1, -(2**31)])
def test_parameters(hv, model):
    expected = KNOWN.get(model, NO_MODEL)
    got = (hv.hv_WidthOffset(model), hv.hv_SparsityOffset(model), hv.hv_Width(model),
           hv.hv_SegmentSize(model), hv.hv_SegmentMask(model), hv.hv_Cardinality(model),
           hv.hv_Sparsity(model), hv.hv_OffsetsTotalByte(model))
    assert got == expected
    assert hv.hv_RandomOverlap(model) == 1
    assert hv.hv_ThresNoise(model) == 8


@pytest.mark.parametrize("model", [1, 2, 3, 4, 5])
def test_geometry_identities(hv, model):
    segments = hv.hv_Cardinality(model)
    assert segments == hv.hv_SegmentSize(model)
    assert hv.hv_Width(model) == (segments * hv.hv_SegmentSize(model)) % 2**32
    assert hv.hv_OffsetsTotalByte(model) == segments // 8 * hv.hv_SparsityOffset(model)


def test_model_argument_is_a_signed_32_bit_int(hv):
    with pytest.raises(OverflowError):
        hv.hv_Width(2**31)
    with pytest.raises(TypeError):
        hv.hv_Width("1")
    assert hv.hv_Width(model=1) == 65536

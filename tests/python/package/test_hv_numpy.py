"""Offsets as numpy arrays: reading them, making vectors from them (packed
exactly as the module packs them), and overlaps as arrays."""

import numpy as np
import pytest

import _hv
import hv
import wire_reader as _wire
from hv_fixtures import VECTORS, kind_id, words
from pcg_reference import pack

MODELS = list(hv.Model)


def random_vector(model, seed=1):
    return hv.SparseOperation(model, seed=seed).random_vector()


def packed(vector):
    """The packed offsets that the vector's record carries."""
    return _wire.Record(bytes(vector.core)).raw(7)


# Plain 8- and 16-bit layouts are shared with the vector; the others unpack.
DTYPES = {8: np.dtype(np.uint8), 10: np.dtype(np.uint16), 12: np.dtype(np.uint16),
          14: np.dtype(np.uint16), 16: np.dtype(">u2")}


@pytest.mark.parametrize("model", MODELS, ids=lambda m: m.name)
def test_offsets_are_the_modules(model):
    v = random_vector(model)
    offsets = v.offsets
    assert offsets.dtype == DTYPES[model.offset_bits]
    assert not offsets.flags.writeable
    with pytest.raises(ValueError, match="read-only"):
        offsets[0] = 1
    if model.offset_bits in (8, 16):
        assert np.shares_memory(offsets, v.offsets) and offsets.tobytes() == bytes(v.packed)
    assert offsets.shape == (model.cardinality,)
    lst = _hv.hv_SparseSegmented_Offsets(v.handle)
    _hv.IncRef(lst)
    try:
        for seg in (0, 1, 2, 3, 4, model.cardinality // 2, model.cardinality - 1):
            assert offsets[seg] == _hv.Slice_uint32_elem(lst, seg) == _hv.hv_SparseSegmented_Offset(v.handle, seg)
    finally:
        _hv.DecRef(lst)
    assert offsets.max() < model.segment_size


@pytest.mark.parametrize("model", MODELS, ids=lambda m: m.name)
def test_offsets_round_trip(model):
    v = random_vector(model, seed=7)
    back = hv.SparseSegmented.from_offsets(v.offsets, model)
    assert type(back) is hv.SparseSegmented
    assert back == v and bytes(back) == bytes(v)
    assert np.array_equal(back.offsets, v.offsets)
    # Without a model, the number of offsets chooses it.
    assert hv.SparseSegmented.from_offsets(v.offsets).model is model
    assert hv.SparseSegmented(v.offsets.tolist()) == v


@pytest.mark.parametrize("model", MODELS, ids=lambda m: m.name)
def test_offsets_are_packed_as_the_module_packs_them(model):
    rng = np.random.default_rng(int(model))
    values = rng.integers(0, model.segment_size, model.cardinality)
    values[:4] = [model.segment_size - 1, 0, 1, model.segment_size - 2]
    ours = hv.SparseSegmented.from_offsets(values, model)
    raw = _hv.Slice_byte_from_bytes(pack(values.tolist(), model.offset_bits))
    theirs = _hv.hv_NewSparseSegmented(int(model), raw)
    _hv.IncRef(raw), _hv.IncRef(theirs)
    try:
        assert ours.stable_hash == _hv.hv_HyperBinary_StableHash(theirs)
    finally:
        _hv.DecRef(theirs), _hv.DecRef(raw)
    assert ours.offsets.tolist() == values.tolist()


@pytest.mark.parametrize("model, first_group", [
    (hv.Model.MODEL_64K_8BIT, "01020304"),
    (hv.Model.MODEL_1M_10BIT, "0040200c04"),
    (hv.Model.MODEL_16M_12BIT, "001002003004"),
    (hv.Model.MODEL_256M_14BIT, "0004002000c004"),
    (hv.Model.MODEL_4G_16BIT, "0001000200030004"),
], ids=lambda v: v.name if isinstance(v, hv.Model) else v)
def test_a_group_of_four_offsets_is_one_big_endian_integer(model, first_group):
    values = np.zeros(model.cardinality, dtype=np.uint32)
    values[:4] = [1, 2, 3, 4]
    v = hv.SparseSegmented.from_offsets(values, model)
    assert packed(v)[:len(first_group) // 2].hex() == first_group
    assert packed(v)[len(first_group) // 2:] == bytes(model.packed_size - len(first_group) // 2)


@pytest.mark.parametrize("model", MODELS, ids=lambda m: m.name)
def test_zero_offsets_make_the_identity(model):
    v = hv.SparseSegmented.from_offsets(np.zeros(model.cardinality, dtype=np.int64), model)
    assert v.is_identity and v == hv.identity(model)
    assert not hv.identity(model).offsets.any()


@pytest.mark.parametrize("cls", VECTORS, ids=kind_id)
def test_every_kind_answers_the_offsets_of_its_core(cls):
    x = VECTORS[cls]()
    assert np.array_equal(x.offsets, x.core.offsets)
    assert hv.SparseSegmented.from_offsets(x.offsets, x.model) == x


@pytest.mark.parametrize("offsets, model, error, message", [
    (np.zeros((16, 16), dtype=int), 1, ValueError,
     "offsets must be a one-dimensional array, got shape (16, 16)"),
    (np.zeros(255, dtype=int), hv.Model.MODEL_64K_8BIT, ValueError,
     "offsets of MODEL_64K_8BIT must have shape (256,), got (255,)"),
    (np.zeros(256, dtype=int), hv.Model.MODEL_1M_10BIT, ValueError,
     "offsets of MODEL_1M_10BIT must have shape (1024,), got (256,)"),
    (np.zeros(300, dtype=int), None, ValueError,
     "300 offsets fit no model: a vector has 256, 1024, 4096, 16384 or 65536 segments"),
    (np.full(256, 256), 1, ValueError, "offsets of MODEL_64K_8BIT must lie in [0, 256), found 256"),
    (np.full(1024, -1), 2, ValueError, "offsets of MODEL_1M_10BIT must lie in [0, 1024), found -1"),
    (np.full(256, 2**40, dtype=np.uint64), 1, ValueError,
     "offsets of MODEL_64K_8BIT must lie in [0, 256), found 1099511627776"),
    (np.zeros(256), 1, TypeError, "offsets must be an array of integers, not of float64"),
    (np.zeros(256, dtype=bool), 1, TypeError, "offsets must be an array of integers, not of bool"),
    (["a"] * 256, 1, TypeError, "offsets must be an array of integers, not of <U1"),
    (np.zeros(256, dtype=int), 9, ValueError,
     "unknown model 9: the models are 1 (MODEL_64K_8BIT) to 5 (MODEL_4G_16BIT)"),
    (np.zeros(256, dtype=int), "MODEL_64K_8BIT", TypeError, "a model must be a hv.Model or its number, not str"),
])
def test_bad_offsets_are_refused_with_a_clear_message(offsets, model, error, message):
    with pytest.raises(error) as caught:
        hv.SparseSegmented.from_offsets(offsets, model)
    assert str(caught.value) == message


def test_overlaps_are_the_module_overlaps():
    probe = hv.bundle(*words("a", "b", "c"), seed=3)
    vectors = words("a", "b", "c", "d") + [probe, hv.identity()]
    scores = hv.overlaps(probe, vectors)
    assert scores.dtype == np.int32
    assert scores.tolist() == [_hv.hv_Overlap(probe.handle, v.handle) for v in vectors]
    assert hv.overlaps(probe, []).shape == (0,)
    assert hv.overlaps(probe, hv.UniformSet(vectors[:2])).tolist() == scores[:2].tolist()


def test_overlaps_across_models_fail_as_the_module_does():
    with pytest.raises(hv.FailedPrecondition) as caught:
        hv.overlaps(words("a")[0], words("b", model=hv.Model.MODEL_1M_10BIT))
    assert str(caught.value) == "model mismatch (MODEL_64K_8BIT vs. MODEL_1M_10BIT): FailedPrecondition"


def test_nearest_cleans_up_a_noisy_vector():
    a, b, c = words("a", "b", "c")
    noisy = hv.bundle(a, b, c, seed=1, weights=[1, 3, 1])
    assert hv.nearest(noisy, [a, b, c]) is b
    # The first of equally good candidates wins.
    twin = a.clone()
    assert hv.nearest(a, [b, twin, a]) is twin
    with pytest.raises(ValueError, match="nearest\\(\\) needs at least one candidate"):
        hv.nearest(a, [])

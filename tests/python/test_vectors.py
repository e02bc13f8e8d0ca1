"""The plain vector from Python: construction, identity, queries, powers,
measures on plain vectors, and the base-part rule of receivers."""

import pytest
import xxhash

from pcg_reference import pack

MODELS = [1, 2, 3, 4, 5]
BITS = {1: 8, 2: 10, 3: 12, 4: 14, 5: 16}


def vector(hv, model, offsets):
    raw = hv.Slice_byte_from_bytes(pack(offsets, BITS[model]))
    return hv.hv_NewSparseSegmented(model, raw)


def random_vector(hv, model, seed=1):
    return hv.hv_NewRandomSparseSegmented(hv.hv_NewSparseOperation(model, seed, seed + 1))


def offsets(hv, v):
    lst = hv.hv_SparseSegmented_Offsets(v)
    return [hv.Slice_uint32_elem(lst, i) for i in range(hv.Slice_uint32_len(lst))]


@pytest.mark.parametrize("model", MODELS)
def test_packed_bytes_round_trip_through_a_vector(hv, model):
    segments = hv.hv_Cardinality(model)
    want = [(i * 37 + 5) % (1 << BITS[model]) for i in range(segments)]
    v = vector(hv, model, want)
    assert offsets(hv, v) == want
    assert hv.hv_SparseSegmented_StableHash(v) == xxhash.xxh64_intdigest(pack(want, BITS[model]))
    assert hv.hv_SparseSegmented_Offset(v, segments - 1) == want[-1]


@pytest.mark.parametrize("model", MODELS)
def test_identity_rules(hv, model):
    zeros = hv.Slice_byte_from_bytes(bytes(hv.hv_OffsetsTotalByte(model)))
    for v in (hv.hv_NewSparseSegmented(model, zeros), hv.hv_NewSparseSegmented(model, 0),
              hv.hv_NewSparseSegmentedIdentity(model)):
        assert hv.hv_IsIdentity(v)
        assert hv.hv_SparseSegmented_StableHash(v) == xxhash.xxh64_intdigest(
            bytes(hv.hv_OffsetsTotalByte(model)))
        assert hv.hv_SparseSegmented_String(v) == "🍡IDENT"
        assert (hv.hv_SparseSegmented_Hint(v), hv.hv_SparseSegmented_Exponent(v)) == (1, 1)


@pytest.mark.parametrize("call,message", [
    (lambda hv: hv.hv_NewSparseSegmented(1, hv.Slice_byte_from_bytes(bytes(255))),
     "offsets size mismatch?: FailedPrecondition"),
    (lambda hv: hv.hv_NewSparseSegmented(1, hv.Slice_byte_from_bytes(bytes(257))),
     "offsets size mismatch?: FailedPrecondition"),
    (lambda hv: hv.hv_NewSparseSegmented(1, hv.Slice_byte_CTor()),
     "offsets size mismatch?: FailedPrecondition"),
    (lambda hv: hv.hv_NewSparseSegmented(0, hv.Slice_byte_from_bytes(b"x")),
     "offsets size mismatch?: FailedPrecondition"),
    (lambda hv: hv.hv_NewSparseSegmented(6, 0), "unknown model: FailedPrecondition"),
    (lambda hv: hv.hv_NewSparseSegmentedIdentity(0), "unknown model: FailedPrecondition"),
    (lambda hv: hv.hv_NewSparseOperation(-1, 1, 2), "unknown model: FailedPrecondition"),
    (lambda hv: hv.hv_SparseSegmented_On(random_vector(hv, 1), 65536),
     "index (65536) out of range, expects (0, 65536): FailedPrecondition"),
    (lambda hv: hv.hv_SparseSegmented_Overlap(random_vector(hv, 1), random_vector(hv, 2)),
     "model mismatch (MODEL_64K_8BIT vs. MODEL_1M_10BIT): FailedPrecondition"),
    (lambda hv: hv.hv_SparseSegmented_Offset(random_vector(hv, 1), 256),
     "segment (256) out of range, expects (0, 256): FailedPrecondition"),
    (lambda hv: hv.hv_SparseOperation_Uint64(hv.hv_SparseOperation_CTor()),
     "no random source?: FailedPrecondition"),
])
def test_failures_raise_runtime_error_with_the_error_text(hv, call, message):
    with pytest.raises(RuntimeError) as failure:
        call(hv)
    assert str(failure.value) == message


def test_a_failed_call_registers_nothing(hv):
    raw = hv.Slice_byte_from_bytes(bytes(3))
    before = hv.NumHandles()
    with pytest.raises(RuntimeError):
        hv.hv_NewSparseSegmented(1, raw)
    assert hv.NumHandles() == before


@pytest.mark.parametrize("model", MODELS)
def test_power_algebra(hv, model):
    x = random_vector(hv, model, seed=model)
    h = hv.hv_SparseSegmented_StableHash
    p = hv.hv_SparseSegmented_Power
    assert h(p(x, 1)) == h(x)
    assert hv.hv_IsIdentity(p(x, 0))
    assert h(p(p(x, -1), -1)) == h(x)
    assert h(p(p(x, 3), 5)) == h(p(x, 15))
    assert hv.hv_IsIdentity(p(x, hv.hv_SegmentSize(model)))
    assert hv.hv_IsIdentity(p(hv.hv_NewSparseSegmentedIdentity(model), 7))
    inv = hv.hv_Inverse(x)
    size = hv.hv_SegmentSize(model)
    assert [(a + b) % size for a, b in zip(offsets(hv, x), offsets(hv, inv))] == [0] * size


def test_squares_of_halves_are_the_identity(hv):
    assert hv.hv_IsIdentity(hv.hv_SparseSegmented_Power(vector(hv, 1, [0, 128] * 128), 2))


@pytest.mark.parametrize("model", MODELS)
def test_on_and_from_segment_offset_agree(hv, model):
    x = random_vector(hv, model, seed=3)
    offs = offsets(hv, x)
    for seg in (0, 5, len(offs) - 1):
        bit = hv.hv_FromSegmentOffset(model, seg, offs[seg])
        assert hv.hv_SparseSegmented_On(x, bit)
        assert not hv.hv_SparseSegmented_On(x, hv.hv_FromSegmentOffset(model, seg, (offs[seg] + 1) % len(offs)))
    if model == 5:
        assert hv.hv_SparseSegmented_On(x, 2**32 - 1) in (True, False)


def test_from_segment_offset_is_32_bit_and_does_not_reduce(hv):
    assert hv.hv_FromSegmentOffset(1, 2, 300) == 2 * 256 + 300
    assert hv.hv_FromSegmentOffset(5, 65535, 65535) == 2**32 - 1
    assert hv.hv_FromSegmentOffset(5, 65536, 1) == 1  # wraps in 32 bits
    assert hv.hv_FromSegmentOffset(0, 3, 4) == 7


@pytest.mark.parametrize("model", MODELS)
def test_overlap_and_hamming_of_plain_vectors(hv, model):
    x, y = random_vector(hv, model, 1), random_vector(hv, model, 2)
    identity = hv.hv_NewSparseSegmentedIdentity(model)
    segments = hv.hv_Cardinality(model)
    assert hv.hv_SparseSegmented_Overlap(x, x) == segments
    assert hv.hv_SparseSegmented_Hamming(x, x) == 0
    assert hv.hv_SparseSegmented_Overlap(x, identity) == offsets(hv, x).count(0)
    ham = hv.hv_SparseSegmented_Hamming(x, y)
    assert ham % 2 == 0 and ham <= 2 * segments


def test_new_sparse_segmented_shares_the_byte_list_and_clone_does_not(hv):
    data = pack([1] * 256, 8)
    raw = hv.Slice_byte_from_bytes(data)
    v = hv.hv_NewSparseSegmented(1, raw)
    clone = hv.hv_SparseSegmented_Clone(v)
    before = hv.hv_SparseSegmented_StableHash(v)
    hv.Slice_byte_set(raw, 0, 9)
    assert hv.hv_SparseSegmented_Offset(v, 0) == 9
    assert hv.hv_SparseSegmented_StableHash(v) != before
    assert hv.hv_SparseSegmented_StableHash(clone) == before
    assert hv.hv_SparseSegmented_Offset(clone, 0) == 1


def test_interface_dispatchers_and_base_parts(hv):
    v = random_vector(hv, 2)
    assert hv.hv_HyperBinary_Width(v) == hv.hv_SparseSegmented_Width(v) == 1048576
    assert hv.hv_HyperBinaryModel_Model(v) == hv.hv_HyperBinary_Model(v) == 2
    assert hv.hv_HyperBinaryModel_Cardinality(v) == hv.hv_HyperBinary_Cardinality(v) == 1024
    assert hv.hv_Representer_Repr(v, 0) == hv.hv_HyperBinary_String(v)
    core = hv.hv_HyperBinary_Core(v)
    assert core != v and hv.hv_SparseSegmented_StableHash(core) == hv.hv_HyperBinary_StableHash(v)
    so = hv.hv_NewSparseOperation(3, 0, 0)
    assert hv.hv_HyperBinaryModel_Width(so) == 16777216
    with pytest.raises(TypeError, match="is a SparseOperation, not a HyperBinary"):
        hv.hv_HyperBinary_Width(so)


def test_repr_options(hv):
    v = random_vector(hv, 1)
    full = hv.hv_SparseSegmented_StableHash(v)
    assert hv.hv_SparseSegmented_Repr(v, 0) == f"🍡H0x..{full & 0xffff:04x}"
    assert hv.hv_SparseSegmented_Repr(v, 1) == f"🍡H0x{full:016x}"
    assert hv.hv_SparseSegmented_Repr(v, 3) == f"🍡H0x{full:016x}"
    assert hv.hv_SparseSegmented_Repr(v, 2) == "🍡"
    assert hv.hv_SparseSegmented_Repr(v, 2**32 - 4) == f"🍡H0x..{full & 0xffff:04x}"


def test_vector_lists(hv):
    v = random_vector(hv, 1)
    plain = hv.Slice_hv_SparseSegmented_CTor()
    hv.Slice_hv_SparseSegmented_append(plain, v)
    elem = hv.Slice_hv_SparseSegmented_elem(plain, 0)
    assert hv.hv_HyperBinary_StableHash(elem) == hv.hv_HyperBinary_StableHash(v)
    # The element handle refers to the position: a later set shows through it.
    other = random_vector(hv, 1, seed=9)
    hv.Slice_hv_SparseSegmented_set(plain, 0, other)
    assert hv.hv_HyperBinary_StableHash(elem) == hv.hv_HyperBinary_StableHash(other)
    with pytest.raises(TypeError, match="names no object"):
        hv.Slice_hv_SparseSegmented_append(plain, 0)
    anything = hv.Slice_hv_HyperBinary_CTor()
    hv.Slice_hv_HyperBinary_append(anything, v)
    first, second = (hv.Slice_hv_HyperBinary_elem(anything, 0) for _ in range(2))
    assert first != second and hv.hv_HyperBinary_Width(first) == 65536

"""Seeds, random sources and hashes, checked against independent models:
a pure-Python PCG, PyPI's xxhash, and FNV-1 written out here."""

import random

import pytest
import xxhash

from pcg_reference import Pcg, random_offsets
from test_vectors import BITS, offsets


def test_published_pcg_outputs(hv):
    so = hv.hv_NewSparseOperation(1, 1, 2)
    want = [0xc4f5a58656eef510, 0x9dcec3ad077dec6c, 0xc8d04605312f8088,
            0xcbedc0dcb63ac19a, 0x3bf98798cae97950]
    assert [hv.hv_SparseOperation_Uint64(so) for _ in want] == want
    reference = Pcg(1, 2)
    assert [reference.next() for _ in want] == want


@pytest.mark.parametrize("high,low", [(0, 0), (1, 2), (2**64 - 1, 2**64 - 1)])
def test_the_package_jump_ahead_matches_stepping(high, low):
    from hv._random import _pcg_advance
    stepped = Pcg(high, low)
    start = stepped.state
    done = 0
    for distance in (0, 1, 2, 5, 64, 1000, 4099):
        for _ in range(distance - done):
            stepped.next()
        done = distance
        assert _pcg_advance(start, distance) == stepped.state, distance


def test_the_package_jump_ahead_composes_modulo_the_period():
    from hv._random import _pcg_advance
    start = (0x5eed << 64) | 0xfeed
    for a, b in [(2**64 - 1, 1), (2**63, 2**63), (2**100 + 3, 2**127), (2**128 - 1, 1)]:
        assert _pcg_advance(_pcg_advance(start, a), b) == _pcg_advance(start, (a + b) % 2**128)
    assert _pcg_advance(start, 2**128) == start


@pytest.mark.parametrize("model", [1, 2, 3, 4, 5])
def test_random_vectors_follow_the_reference_drawing(hv, model):
    so = hv.hv_NewSparseOperation(model, 0xDEADBEEF, model)
    v = hv.hv_NewRandomSparseSegmented(so)
    stream = Pcg(0xDEADBEEF, model)
    high, low = stream.next(), stream.next()
    segments = hv.hv_Cardinality(model)
    assert offsets(hv, v) == random_offsets(segments, BITS[model], high, low)
    # Exactly two draws were taken.
    assert hv.hv_SparseOperation_Uint64(so) == stream.next()


def test_draw_counts_and_seeds(hv):
    a, b = hv.hv_NewSparseOperation(2, 5, 6), hv.hv_NewSparseOperation(2, 5, 6)
    seed = hv.hv_NewRandomSeed128(a)
    hv.hv_SparseOperation_Uint64(b), hv.hv_SparseOperation_Uint64(b)
    assert hv.hv_SparseOperation_Uint64(a) == hv.hv_SparseOperation_Uint64(b)
    reference = Pcg(5, 6)
    assert (hv.hv_Seed128_High(seed), hv.hv_Seed128_Low(seed)) == (reference.next(), reference.next())
    start = hv.hv_SparseOperation_Seed(a)
    assert (hv.hv_Seed128_High(start), hv.hv_Seed128_Low(start)) == (5, 6)
    # Two operations with one model and seed give equal vectors.
    c, d = hv.hv_NewSparseOperation(2, 1, 1), hv.hv_NewSparseOperation(2, 1, 1)
    assert hv.hv_SparseSegmented_StableHash(hv.hv_NewRandomSparseSegmented(c)) == \
        hv.hv_SparseSegmented_StableHash(hv.hv_NewRandomSparseSegmented(d))


def test_operation_figures_and_text(hv):
    so = hv.hv_NewSparseOperation(2, 0x1234, 0xabcd)
    assert (hv.hv_SparseOperation_Model(so), hv.hv_SparseOperation_WidthOffset(so),
            hv.hv_SparseOperation_Width(so), hv.hv_SparseOperation_Cardinality(so),
            hv.hv_SparseOperation_Sparsity(so)) == (2, 20, 1048576, 1024, 0.0009765625)
    assert hv.hv_SparseOperation_String(so) == \
        "SparseOperation(model=MODEL_1M_10BIT, seed=0000000000001234, 000000000000abcd)"
    assert hv.hv_SparseOperation_RNG(so) > 0
    with pytest.raises(RuntimeError, match="no random source"):
        hv.hv_SparseOperation_RNG(hv.hv_SparseOperation_CTor())


@pytest.mark.parametrize("high,low,zero", [(0, 0, True), (0, 1, False), (1, 0, False)])
def test_seeds(hv, high, low, zero):
    s = hv.hv_NewSeed128(high, low)
    assert hv.hv_Seed128_IsZero(s) is zero
    assert hv.hv_Seed128_String(s) == f"Seed{{0x{high:016x}, 0x{low:016x}}}"
    assert hv.hv_Seed128_IsZero(hv.hv_Seed128Zero()) and hv.hv_Seed128_IsZero(hv.hv_Seed128_CTor())
    assert hv.hv_Seed128_NewPCG(s) > 0


def test_xxh64_matches_pypi_xxhash_on_random_inputs(hv):
    rng = random.Random(42)
    for n in [0, 1, 3, 4, 7, 8, 31, 32, 33, 100, 255, 256, 1000]:
        data = bytes(rng.randrange(256) for _ in range(n))
        assert hv.hv_Hash64FromBytes(hv.Slice_byte_from_bytes(data)) == xxhash.xxh64_intdigest(data)
        text = "".join(rng.choice("abcé🐙 ") for _ in range(n))
        assert hv.hv_Hash64FromString(text) == xxhash.xxh64_intdigest(text.encode())
    assert hv.hv_Hash64FromBytes(0) == hv.hv_Hash64FromString("") == xxhash.xxh64_intdigest(b"")
    assert hv.hv_OrvanelleSeed() == 0x74ca52c0584989de == xxhash.xxh64_intdigest(b"Orvanelle")


def fnv1(data: bytes) -> int:
    h = 0xCBF29CE484222325
    for byte in data:
        h = (h * 0x100000001B3) % 2**64
        h ^= byte
    return h


LABELS = {1: "\U0001328D", 2: "\u274E", 3: "\u2705", 4: "\U0001F680", 5: "\U0001F3C1",
          6: "\u2B07\uFE0F", 7: "\u2B06\uFE0F", 8: "\u2B05\uFE0F", 9: "\u27A1\uFE0F",
          16: "\U0001FAE7", 17: "\u26D3\uFE0F", 18: "\U0001F419"}


@pytest.mark.parametrize("p", [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 15, 16, 17, 18, 19, -1, 2**31 - 1])
def test_prewired_hashes_are_fnv1_of_the_labels(hv, p):
    assert hv.hv_HashFromPrewired(p) == fnv1(LABELS.get(p, "").encode())


def test_time_seed_is_now_in_nanoseconds(hv):
    import time
    before = time.time_ns()
    t = hv.hv_CurrTimeAsSeed()
    assert before - 10**9 < t < time.time_ns() + 10**9

"""Atomic vectors."""

import pytest

from helpers import offsets
from pcg_reference import random_offsets


@pytest.mark.parametrize("model,bits", [(1, 8), (2, 10), (5, 16)])
def test_sparkles_are_drawn_from_domain_and_pod(hv, model, bits):
    d = hv.hv_NewDomainByName("animals")
    s = hv.hv_NewSparkleWithWord(model, d, "cat")
    want = random_offsets(hv.hv_Cardinality(model), bits, hv.hv_Hash64FromString("animals"),
                          hv.hv_Hash64FromString("cat"))
    assert offsets(hv, s) == want


def test_same_numbers_same_vector(hv):
    d = hv.hv_NewDomainByName("animals")
    by_word = hv.hv_NewSparkleWithWord(1, d, "cat")
    by_seed = hv.hv_NewSparkleWithSeed(1, d, hv.hv_Hash64FromString("cat"))
    by_id = hv.hv_NewSparkleWithWord(1, hv.hv_NewDomainByID(hv.hv_Domain_ID(d)), "cat")
    assert hv.hv_Equal(by_word, by_seed) and hv.hv_Equal(by_word, by_id)
    assert hv.hv_Sparkle_String(by_word) != hv.hv_Sparkle_String(by_seed)
    assert hv.hv_Equal(hv.hv_NewSparkleWithPrewired(1, 0, 0), hv.hv_NewSparkleWithSeed(1, 0, 0))
    empty_word = hv.hv_NewSparkleWithWord(1, 0, "")
    assert hv.hv_Sparkle_String(empty_word) == "✨:IDENT"


def test_identity_sparkle(hv):
    s = hv.hv_NewSparkleIdentity(2, hv.hv_NewDomainByName("x"), hv.hv_NewPodByWord("y"))
    assert hv.hv_IsIdentity(s) and hv.hv_Sparkle_Exponent(s) == 0
    raised = hv.hv_Sparkle_Power(s, 5)
    assert hv.hv_IsIdentity(raised) and hv.hv_HyperBinary_Exponent(raised) == 0


def test_powers_of_sparkles(hv):
    s = hv.hv_NewSparkleWithWord(3, 0, "cat")
    one, zero = hv.hv_Sparkle_Power(s, 1), hv.hv_Sparkle_Power(s, 0)
    assert hv.hv_Equal(one, s) and hv.hv_HyperBinary_Exponent(one) == 1
    assert hv.hv_IsIdentity(zero) and hv.hv_HyperBinary_Exponent(zero) == 0
    back = hv.hv_Sparkle_Power(hv.hv_Sparkle_Power(s, -1), -1)
    assert hv.hv_Equal(back, s) and hv.hv_HyperBinary_Exponent(back) == 1
    ab = hv.hv_Sparkle_Power(hv.hv_Sparkle_Power(s, 6), 7)
    assert hv.hv_Equal(ab, hv.hv_Sparkle_Power(s, 42)) and hv.hv_HyperBinary_Exponent(ab) == 42
    inverse = hv.hv_Inverse(s)
    assert hv.hv_HyperBinary_Hint(inverse) == 0 and hv.hv_HyperBinary_Exponent(inverse) == -1
    # The exponent multiplies in 32 bits, wrapping.
    big = hv.hv_Sparkle_Power(hv.hv_Sparkle_Power(s, 2**16), 2**16)
    assert hv.hv_HyperBinary_Exponent(big) == 0


def test_random_sparkles_take_one_draw(hv):
    so1, so2 = hv.hv_NewSparseOperation(1, 9, 9), hv.hv_NewSparseOperation(1, 9, 9)
    a, b = hv.hv_NewRandomSparkle(0, so1), hv.hv_NewRandomSparkle(0, so1)
    assert not hv.hv_Equal(a, b)
    assert hv.hv_Equal(a, hv.hv_NewRandomSparkle(0, so2))
    hv.hv_NewRandomSparkle(0, so2)
    assert hv.hv_SparseOperation_Uint64(so1) == hv.hv_SparseOperation_Uint64(so2)


@pytest.mark.parametrize("build,text", [
    (lambda hv: hv.hv_NewSparkleWithWord(1, 0, "cat"), "✨:🌱cat"),
    (lambda hv: hv.hv_Sparkle_Power(hv.hv_NewSparkleWithWord(1, hv.hv_NewDomainByName("animals"), "cat"), 2),
     "✨:🔗animals,🌱cat,💪2"),
    (lambda hv: hv.hv_Sparkle_Power(hv.hv_NewSparkleWithWord(1, 0, "cat"), 2), "✨:🌱cat💪2"),
    (lambda hv: hv.hv_Sparkle_Power(hv.hv_NewSparkleWithPrewired(1, 0, 3), -1), "✨:🍀✅💪-1"),
    (lambda hv: hv.hv_NewSparkleIdentity(1, 0, 0), "✨:IDENT"),
    (lambda hv: hv.hv_NewSparkleWithSeed(1, hv.hv_NewDomainByID(0xabcdef0123), 0x42), "✨:🌐0x..0123,🫛0x..0042"),
])
def test_text_forms(hv, build, text):
    assert hv.hv_Sparkle_String(build(hv)) == text


def test_clone_and_base_parts(hv):
    s = hv.hv_NewSparkleWithWord(2, 0, "cat")
    clone = hv.hv_Sparkle_Clone(s)
    assert hv.hv_HyperBinary_Hint(clone) == 0 and hv.hv_Equal(clone, s)
    assert hv.hv_Sparkle_String(clone) == "✨:🌱cat"
    plain = hv.hv_SparseSegmented_Power(s, 2)  # through the base part: a plain vector
    assert hv.hv_HyperBinary_Hint(plain) == 1
    assert hv.hv_SparseSegmented_Width(s) == 1048576
    with pytest.raises(TypeError, match="is a Sparkle, not a Domain"):
        hv.hv_Domain_ID(s)
    with pytest.raises(RuntimeError, match="unknown model"):
        hv.hv_NewSparkleWithWord(0, 0, "cat")

"""Domains, pods and exponents."""

import pytest

from test_random import fnv1


def test_domains(hv):
    named = hv.hv_NewDomainByName("animals")
    assert hv.hv_Domain_Name(named) == "animals"
    assert hv.hv_Domain_ID(named) == hv.hv_Hash64FromString("animals")
    by_id = hv.hv_NewDomainByID(hv.hv_Hash64FromString("animals"))
    assert hv.hv_Domain_ID(by_id) == hv.hv_Domain_ID(named) and hv.hv_Domain_Name(by_id) == ""
    for default in (hv.hv_NewDomainByName(""), hv.hv_D0(), hv.hv_Domain_CTor(), hv.hv_NewDomainByID(0)):
        assert hv.hv_Domain_IsDefault(default) and hv.hv_Domain_ID(default) == 0
        assert hv.hv_Domain_String(default) == ""
        assert hv.hv_Domain_ToProto(default, 0) == -1
    assert not hv.hv_Domain_IsDefault(hv.hv_NewDomainByID(7))
    assert hv.hv_Domain_String(named) == "🔗animals"
    assert hv.hv_Domain_String(hv.hv_NewDomainByID(0x1234567890abcdef)) == "🌐0x..cdef"
    assert hv.hv_Domain_ToProto(named, hv.hv_Background()) > 0


def test_pods(hv):
    word = hv.hv_NewPodByWord("cat")
    assert (hv.hv_Pod_Seed(word), hv.hv_Pod_Prewired(word), hv.hv_Pod_Word(word)) == \
        (hv.hv_Hash64FromString("cat"), 0, "cat")
    true = hv.hv_NewPodByPrewired(3)
    assert (hv.hv_Pod_Seed(true), hv.hv_Pod_Prewired(true), hv.hv_Pod_Word(true)) == \
        (fnv1("\u2705".encode()), 3, "")
    step_seed = hv.hv_NewPodBySeed(hv.hv_HashFromPrewired(1))
    assert hv.hv_Pod_Seed(step_seed) == hv.hv_HashFromPrewired(1) and hv.hv_Pod_Prewired(step_seed) == 0
    for default in (hv.hv_NewPodByWord(""), hv.hv_NewPodByPrewired(0), hv.hv_NewPodBySeed(0),
                    hv.hv_P0(), hv.hv_Pod_CTor()):
        assert hv.hv_Pod_IsDefault(default) and hv.hv_Pod_Seed(default) == 0
        assert hv.hv_Pod_String(default) == "IDENT"
        assert hv.hv_Pod_ToProto(default, 0) == -1
    assert hv.hv_Pod_String(word) == "🌱cat"
    assert hv.hv_Pod_String(true) == "🍀✅"
    assert hv.hv_Pod_String(hv.hv_NewPodBySeed(0xabcdef)) == "🫛0x..cdef"
    # A prewired number without a value has the empty label: the FNV basis.
    assert hv.hv_Pod_Seed(hv.hv_NewPodByPrewired(12)) == 0xCBF29CE484222325


@pytest.mark.parametrize("exp", [0, 1, -1, 2**31 - 1, -(2**31)])
def test_exponents(hv, exp):
    e = hv.hv_NewExp(exp)
    assert hv.hv_Exp_Exponent(e) == exp
    assert hv.hv_Exp_String(e) == ""
    assert hv.hv_Exp_Exponent(hv.hv_Exp_CTor()) == 0

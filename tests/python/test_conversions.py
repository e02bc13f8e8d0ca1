"""Argument conversion by C type, seen through the list containers (whose
set and append functions take every element C type)."""

import math
import struct

import pytest


def stored(hv, family, value):
    """Appends value to a new list of the family and reads it back."""
    h = getattr(hv, f"{family}_CTor")()
    getattr(hv, f"{family}_append")(h, value)
    return getattr(hv, f"{family}_elem")(h, 0)


@pytest.mark.parametrize("family,value,expected", [
    # Narrow integers: below the minimum they wrap to the type's width.
    ("Slice_uint8", -1, 255),
    ("Slice_uint8", 255, 255),
    ("Slice_byte", -256, 0),
    ("Slice_int8", 127, 127),
    ("Slice_int8", -128, -128),
    ("Slice_int8", -129, 127),
    ("Slice_int16", -32769, 32767),
    ("Slice_uint16", -1, 65535),
    ("Slice_uint16", 65535, 65535),
    # 32- and 64-bit unsigned: the low bits, without overflow check.
    ("Slice_uint32", -1, 4294967295),
    ("Slice_uint32", 2**32 + 5, 5),
    ("Slice_uint64", -1, 2**64 - 1),
    ("Slice_uint64", 2**70 + 3, 3),
    ("Slice_uint", 2**64 - 1, 2**64 - 1),
    # Signed 32 and 64 bits keep their value at the ends of their range.
    ("Slice_int32", -(2**31), -(2**31)),
    ("Slice_rune", 0x1F419, 0x1F419),
    ("Slice_int64", 2**63 - 1, 2**63 - 1),
    ("Slice_int", -(2**63), -(2**63)),
    # Truth values.
    ("Slice_bool", [], False),
    ("Slice_bool", "x", True),
    ("Slice_bool", 0.0, False),
    # Floats, ints accepted; float32 rounds to single precision.
    ("Slice_float64", 1, 1.0),
    ("Slice_float64", 0.1, 0.1),
    ("Slice_float32", 0.1, struct.unpack("f", struct.pack("f", 0.1))[0]),
    ("Slice_float64", math.inf, math.inf),
    # Text is UTF-8, copied in and out.
    ("Slice_string", "", ""),
    ("Slice_string", "🐙 octopus ⛓️", "🐙 octopus ⛓️"),
    ("Slice_error", "nil payload?: FailedPrecondition", "nil payload?: FailedPrecondition"),
])
def test_values_are_converted_by_c_type(hv, family, value, expected):
    assert stored(hv, family, value) == expected


@pytest.mark.parametrize("family,value", [
    ("Slice_uint8", 256), ("Slice_byte", 2**20), ("Slice_int8", 128),
    ("Slice_int16", 32768), ("Slice_uint16", 65536),
])
def test_narrow_integers_above_the_maximum_raise_out_of_range(hv, family, value):
    h = getattr(hv, f"{family}_CTor")()
    getattr(hv, f"{family}_append")(h, 1)
    with pytest.raises(ValueError, match="^Out of range$"):
        getattr(hv, f"{family}_set")(h, 0, value)
    with pytest.raises(ValueError, match="^Out of range$"):
        getattr(hv, f"{family}_append")(h, value)
    assert getattr(hv, f"{family}_len")(h) == 1
    assert getattr(hv, f"{family}_elem")(h, 0) == 1


@pytest.mark.parametrize("family,value,error", [
    ("Slice_int32", 2**31, OverflowError),
    ("Slice_int", 2**63, OverflowError),
    ("Slice_int8", 2**40, OverflowError),  # read as a signed 32-bit int first
    ("Slice_int", "1", TypeError),
    ("Slice_uint64", 1.5, TypeError),
    ("Slice_float64", "1.0", TypeError),
    ("Slice_string", b"bytes", TypeError),
    ("Slice_string", 1, TypeError),
    ("Slice_string", "a\0b", ValueError),
    ("Slice_string", "\udcff", UnicodeEncodeError),
])
def test_wrong_values_raise_the_interpreters_errors(hv, family, value, error):
    h = getattr(hv, f"{family}_CTor")()
    with pytest.raises(error):
        getattr(hv, f"{family}_append")(h, value)
    assert getattr(hv, f"{family}_len")(h) == 0


def test_keywords_and_argument_counts(hv):
    h = hv.Slice_int_CTor()
    hv.Slice_int_append(handle=h, value=4)
    assert hv.Slice_int_elem(handle=h, idx=0) == 4
    with pytest.raises(TypeError):
        hv.Slice_int_append(h)
    with pytest.raises(TypeError):
        hv.Slice_int_append(h, 1, 2)
    with pytest.raises(TypeError):
        hv.Slice_int_append(handle=h, val=1)

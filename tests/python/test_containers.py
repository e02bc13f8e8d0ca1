"""The list containers: shared storage, sub-lists, interchangeable list
kinds, bytes conversion and the caller errors of bad positions and kinds."""

import pytest

SCALAR_FAMILIES = {
    "Slice_bool": (True, False), "Slice_byte": (1, 2), "Slice_uint8": (1, 2),
    "Slice_int8": (-1, 2), "Slice_int16": (-300, 2), "Slice_uint16": (60000, 2),
    "Slice_int32": (-70000, 2), "Slice_rune": (0x1F300, 2), "Slice_uint32": (2**32 - 1, 2),
    "Slice_int": (-(2**40), 2), "Slice_int64": (2**40, 2), "Slice_uint": (2**64 - 1, 2),
    "Slice_uint64": (2**63, 2), "Slice_float32": (0.5, 2.0), "Slice_float64": (0.1, 2.0),
    "Slice_string": ("cat", "dog"), "Slice_error": ("boom", "bang"),
}


def ops(hv, family):
    return {op: getattr(hv, f"{family}_{op}") for op in
            ("CTor", "len", "elem", "subslice", "set", "append")}


@pytest.mark.parametrize("family", sorted(SCALAR_FAMILIES))
def test_every_family_appends_reads_slices_and_sets(hv, family):
    first, second = SCALAR_FAMILIES[family]
    f = ops(hv, family)
    h = f["CTor"]()
    assert f["len"](h) == 0
    f["append"](h, first)
    f["append"](h, second)
    assert (f["len"](h), f["elem"](h, 0), f["elem"](h, 1)) == (2, first, second)
    sub = f["subslice"](h, 1, 2)
    f["set"](sub, 0, first)
    assert f["elem"](h, 1) == first  # the sub-list shares the storage


def test_int_list_example(hv):
    h = hv.Slice_int_CTor()
    for v in (1, 2, 3):
        hv.Slice_int_append(h, v)
    assert hv.Slice_int_len(h) == 3
    assert hv.Slice_int_elem(h, 1) == 2
    sub = hv.Slice_int_subslice(h, 1, 3)
    assert hv.Slice_int_len(sub) == 2
    hv.Slice_int_set(sub, 0, 9)
    assert hv.Slice_int_elem(h, 1) == 9


def test_append_below_capacity_is_seen_by_lists_of_the_same_storage(hv):
    h = hv.Slice_int_CTor()
    for v in (1, 2, 3):
        hv.Slice_int_append(h, v)
    head = hv.Slice_int_subslice(h, 0, 1)
    hv.Slice_int_append(head, 7)  # writes position 1 of the shared storage
    assert hv.Slice_int_elem(h, 1) == 7
    # Positions up to the capacity can be viewed; unwritten ones read 0.
    wide = hv.Slice_int_subslice(h, 0, 4)
    assert [hv.Slice_int_elem(wide, i) for i in range(4)] == [1, 7, 3, 0]


def test_append_to_a_full_list_moves_it_to_storage_of_its_own(hv):
    h = hv.Slice_int_CTor()
    hv.Slice_int_append(h, 1)
    full = hv.Slice_int_subslice(h, 0, 4)  # its whole capacity
    hv.Slice_int_append(full, 5)
    hv.Slice_int_set(full, 0, 100)
    assert hv.Slice_int_elem(h, 0) == 1
    assert hv.Slice_int_len(full) == 5


def test_many_appends_stay_correct(hv):
    h = hv.Slice_uint32_CTor()
    for v in range(5000):
        hv.Slice_uint32_append(h, v * 7)
    assert hv.Slice_uint32_len(h) == 5000
    assert hv.Slice_uint32_elem(h, 4999) == 4999 * 7


@pytest.mark.parametrize("data", [b"abc", b"", bytes(range(256)) * 3])
def test_bytes_round_trip(hv, data):
    h = hv.Slice_byte_from_bytes(data)
    assert hv.Slice_byte_to_bytes(h) == data
    assert hv.Slice_uint8_len(h) == len(data)  # byte and uint8 lists are one kind


def test_bytes_are_copied_both_ways(hv):
    h = hv.Slice_byte_from_bytes(b"abc")
    out = hv.Slice_byte_to_bytes(h)
    hv.Slice_byte_set(h, 0, ord("z"))
    assert out == b"abc"
    assert hv.Slice_byte_to_bytes(h) == b"zbc"
    assert hv.Slice_byte_to_bytes(hv.Slice_byte_subslice(h, 1, 3)) == b"bc"
    assert hv.Slice_byte_to_bytes(0) == b""


def test_interchangeable_list_kinds(hv):
    runes = hv.Slice_rune_CTor()
    hv.Slice_rune_append(runes, 0x1F419)
    assert hv.Slice_int32_elem(runes, 0) == 0x1F419
    ints = hv.Slice_int_CTor()
    with pytest.raises(TypeError, match="is a Slice_int, not a Slice_int64"):
        hv.Slice_int64_len(ints)
    uints = hv.Slice_uint_CTor()
    with pytest.raises(TypeError, match="is a Slice_uint, not a Slice_uint64"):
        hv.Slice_uint64_append(uints, 1)


def test_error_list_positions_never_written_hold_no_error(hv):
    h = hv.Slice_error_CTor()
    hv.Slice_error_append(h, "boom")
    wide = hv.Slice_error_subslice(h, 0, 4)
    assert hv.Slice_error_elem(wide, 0) == "boom"
    assert hv.Slice_error_elem(wide, 3) == ""


def test_wire_record_list_holds_references_to_positions(hv):
    h = hv.Slice_Ptr_api_HyperBinaryProto_CTor()
    hv.Slice_Ptr_api_HyperBinaryProto_append(h, 0)  # names nothing: an absent record
    elem = hv.Slice_Ptr_api_HyperBinaryProto_elem(h, 0)
    assert elem > 0 and elem != hv.Slice_Ptr_api_HyperBinaryProto_elem(h, 0)
    with pytest.raises(TypeError, match="is a Slice_byte, not a HyperBinaryProto"):
        hv.Slice_Ptr_api_HyperBinaryProto_append(h, hv.Slice_byte_CTor())


@pytest.mark.parametrize("call,error,message", [
    (lambda hv, h: hv.Slice_int_elem(h, 3), IndexError, "index 3 out of range for a list of length 3"),
    (lambda hv, h: hv.Slice_int_elem(h, -1), IndexError, "index -1 out of range"),
    (lambda hv, h: hv.Slice_int_set(h, 3, 0), IndexError, "index 3 out of range"),
    (lambda hv, h: hv.Slice_int_subslice(h, 2, 1), IndexError, r"bounds \[2, 1\)"),
    (lambda hv, h: hv.Slice_int_subslice(h, 0, 5), IndexError, "capacity 4"),
    (lambda hv, h: hv.Slice_int_subslice(h, -1, 2), IndexError, "bounds"),
    (lambda hv, h: hv.Slice_int_elem(0, 0), TypeError, "handle 0 names no object"),
    (lambda hv, h: hv.Slice_int_set(-1, 0, 1), TypeError, "handle -1 names no object"),
    (lambda hv, h: hv.Slice_int_append(10**15, 1), TypeError, "names no object"),
    (lambda hv, h: hv.Slice_string_append(h, "x"), TypeError, "is a Slice_int, not a Slice_string"),
    (lambda hv, h: hv.Slice_byte_from_bytes("abc"), TypeError, "expected bytes, got str"),
    (lambda hv, h: hv.Slice_byte_from_bytes(bytearray(b"a")), TypeError, "expected bytes"),
])
def test_caller_errors_raise_and_change_nothing(hv, call, error, message):
    h = hv.Slice_int_CTor()
    for v in (1, 2, 3):
        hv.Slice_int_append(h, v)
    before = hv.NumHandles()
    with pytest.raises(error, match=message):
        call(hv, h)
    assert hv.NumHandles() == before
    assert [hv.Slice_int_elem(h, i) for i in range(hv.Slice_int_len(h))] == [1, 2, 3]


def test_len_of_nothing_is_zero_for_every_family(hv, table):
    for family in table.families:
        assert getattr(hv, f"{family}_len")(0) == 0
        assert getattr(hv, f"{family}_len")(-1) == 0


def test_subslice_of_nothing_is_an_empty_list(hv):
    sub = hv.Slice_int_subslice(0, 0, 0)
    assert hv.Slice_int_len(sub) == 0
    with pytest.raises(IndexError):
        hv.Slice_int_subslice(0, 0, 1)

"""Type stub of the native module `_hv`, re-exported by `hv._functions`.

Generated from ext/functions/functions.tbl by tools/gen_stub.py; do not edit.
"""

from typing import TypeAlias

#: A 64-bit handle naming an object in the module's registry (-1: none).
Handle: TypeAlias = int

def DecRef(handle: int) -> None:
    """Subtracts 1 from the handle's count and releases the handle at 0."""

def IncRef(handle: int) -> None:
    """Adds 1 to the handle's count; ignored for a handle that names nothing."""

def ModuleInit() -> None:
    """Waits until the library's load-time initialisation has finished."""

def NumHandles() -> int:
    """The number of live handles."""

def Slice_Ptr_api_HyperBinaryProto_CTor() -> Handle:
    """A new empty Slice_Ptr_api_HyperBinaryProto list (length 0, capacity 0).

    Returns a new handle of a Slice_Ptr_api_HyperBinaryProto.
    """

def Slice_Ptr_api_HyperBinaryProto_append(handle: Handle, value: int) -> None:
    """Adds value after the last element.

    handle: handle of a Slice_Ptr_api_HyperBinaryProto
    """

def Slice_Ptr_api_HyperBinaryProto_elem(handle: Handle, idx: int) -> Handle:
    """The element at position idx (0 is the first).

    handle: handle of a Slice_Ptr_api_HyperBinaryProto
    Returns a new handle of a HyperBinaryProto.
    """

def Slice_Ptr_api_HyperBinaryProto_len(handle: Handle) -> int:
    """The list's length; 0 when the handle names no list.

    handle: handle of the receiver, a Slice_Ptr_api_HyperBinaryProto
    """

def Slice_Ptr_api_HyperBinaryProto_set(handle: Handle, idx: int, value: int) -> None:
    """Replaces the element at position idx.

    handle: handle of a Slice_Ptr_api_HyperBinaryProto
    """

def Slice_Ptr_api_HyperBinaryProto_subslice(handle: Handle, st: int, ed: int) -> Handle:
    """A new list viewing positions st to ed - 1 of the source's storage.

    handle: handle of a Slice_Ptr_api_HyperBinaryProto list
    Returns a new handle of a Slice_Ptr_api_HyperBinaryProto.
    """

def Slice_bool_CTor() -> Handle:
    """A new empty Slice_bool list (length 0, capacity 0).

    Returns a new handle of a Slice_bool.
    """

def Slice_bool_append(handle: Handle, value: object) -> None:
    """Adds value after the last element.

    handle: handle of a Slice_bool
    """

def Slice_bool_elem(handle: Handle, idx: int) -> bool:
    """The element at position idx (0 is the first).

    handle: handle of a Slice_bool
    """

def Slice_bool_len(handle: Handle) -> int:
    """The list's length; 0 when the handle names no list.

    handle: handle of the receiver, a Slice_bool
    """

def Slice_bool_set(handle: Handle, idx: int, value: object) -> None:
    """Replaces the element at position idx.

    handle: handle of a Slice_bool
    """

def Slice_bool_subslice(handle: Handle, st: int, ed: int) -> Handle:
    """A new list viewing positions st to ed - 1 of the source's storage.

    handle: handle of a Slice_bool list
    Returns a new handle of a Slice_bool.
    """

def Slice_byte_CTor() -> Handle:
    """A new empty Slice_byte list (length 0, capacity 0).

    Returns a new handle of a Slice_byte.
    """

def Slice_byte_append(handle: Handle, value: int) -> None:
    """Adds value after the last element.

    handle: handle of a Slice_byte
    """

def Slice_byte_elem(handle: Handle, idx: int) -> int:
    """The element at position idx (0 is the first).

    handle: handle of a Slice_byte
    """

def Slice_byte_from_bytes(o: bytes) -> Handle:
    """A new byte list holding a copy of a Python bytes object.

    Returns a new handle of a Slice_byte.
    """

def Slice_byte_len(handle: Handle) -> int:
    """The list's length; 0 when the handle names no list.

    handle: handle of the receiver, a Slice_byte
    """

def Slice_byte_set(handle: Handle, idx: int, value: int) -> None:
    """Replaces the element at position idx.

    handle: handle of a Slice_byte
    """

def Slice_byte_subslice(handle: Handle, st: int, ed: int) -> Handle:
    """A new list viewing positions st to ed - 1 of the source's storage.

    handle: handle of a Slice_byte list
    Returns a new handle of a Slice_byte.
    """

def Slice_byte_to_bytes(handle: Handle) -> bytes:
    """A new Python bytes object holding a copy of the list's elements.

    handle: handle of a Slice_byte list
    """

def Slice_error_CTor() -> Handle:
    """A new empty Slice_error list (length 0, capacity 0).

    Returns a new handle of a Slice_error.
    """

def Slice_error_append(handle: Handle, value: str) -> None:
    """Adds value after the last element.

    handle: handle of a Slice_error
    """

def Slice_error_elem(handle: Handle, idx: int) -> str:
    """The element at position idx (0 is the first).

    handle: handle of a Slice_error
    """

def Slice_error_len(handle: Handle) -> int:
    """The list's length; 0 when the handle names no list.

    handle: handle of the receiver, a Slice_error
    """

def Slice_error_set(handle: Handle, idx: int, value: str) -> None:
    """Replaces the element at position idx.

    handle: handle of a Slice_error
    """

def Slice_error_subslice(handle: Handle, st: int, ed: int) -> Handle:
    """A new list viewing positions st to ed - 1 of the source's storage.

    handle: handle of a Slice_error list
    Returns a new handle of a Slice_error.
    """

def Slice_float32_CTor() -> Handle:
    """A new empty Slice_float32 list (length 0, capacity 0).

    Returns a new handle of a Slice_float32.
    """

def Slice_float32_append(handle: Handle, value: float) -> None:
    """Adds value after the last element.

    handle: handle of a Slice_float32
    """

def Slice_float32_elem(handle: Handle, idx: int) -> float:
    """The element at position idx (0 is the first).

    handle: handle of a Slice_float32
    """

def Slice_float32_len(handle: Handle) -> int:
    """The list's length; 0 when the handle names no list.

    handle: handle of the receiver, a Slice_float32
    """

def Slice_float32_set(handle: Handle, idx: int, value: float) -> None:
    """Replaces the element at position idx.

    handle: handle of a Slice_float32
    """

def Slice_float32_subslice(handle: Handle, st: int, ed: int) -> Handle:
    """A new list viewing positions st to ed - 1 of the source's storage.

    handle: handle of a Slice_float32 list
    Returns a new handle of a Slice_float32.
    """

def Slice_float64_CTor() -> Handle:
    """A new empty Slice_float64 list (length 0, capacity 0).

    Returns a new handle of a Slice_float64.
    """

def Slice_float64_append(handle: Handle, value: float) -> None:
    """Adds value after the last element.

    handle: handle of a Slice_float64
    """

def Slice_float64_elem(handle: Handle, idx: int) -> float:
    """The element at position idx (0 is the first).

    handle: handle of a Slice_float64
    """

def Slice_float64_len(handle: Handle) -> int:
    """The list's length; 0 when the handle names no list.

    handle: handle of the receiver, a Slice_float64
    """

def Slice_float64_set(handle: Handle, idx: int, value: float) -> None:
    """Replaces the element at position idx.

    handle: handle of a Slice_float64
    """

def Slice_float64_subslice(handle: Handle, st: int, ed: int) -> Handle:
    """A new list viewing positions st to ed - 1 of the source's storage.

    handle: handle of a Slice_float64 list
    Returns a new handle of a Slice_float64.
    """

def Slice_hv_HyperBinary_CTor() -> Handle:
    """A new empty Slice_hv_HyperBinary list (length 0, capacity 0).

    Returns a new handle of a Slice_hv_HyperBinary.
    """

def Slice_hv_HyperBinary_append(handle: Handle, value: int) -> None:
    """Adds value after the last element.

    handle: handle of a Slice_hv_HyperBinary
    """

def Slice_hv_HyperBinary_elem(handle: Handle, idx: int) -> Handle:
    """The element at position idx (0 is the first).

    handle: handle of a Slice_hv_HyperBinary
    Returns a new handle of a HyperBinary.
    """

def Slice_hv_HyperBinary_len(handle: Handle) -> int:
    """The list's length; 0 when the handle names no list.

    handle: handle of the receiver, a Slice_hv_HyperBinary
    """

def Slice_hv_HyperBinary_set(handle: Handle, idx: int, value: int) -> None:
    """Replaces the element at position idx.

    handle: handle of a Slice_hv_HyperBinary
    """

def Slice_hv_HyperBinary_subslice(handle: Handle, st: int, ed: int) -> Handle:
    """A new list viewing positions st to ed - 1 of the source's storage.

    handle: handle of a Slice_hv_HyperBinary list
    Returns a new handle of a Slice_hv_HyperBinary.
    """

def Slice_hv_Replacement_CTor() -> Handle:
    """A new empty Slice_hv_Replacement list (length 0, capacity 0).

    Returns a new handle of a Slice_hv_Replacement.
    """

def Slice_hv_Replacement_append(handle: Handle, value: int) -> None:
    """Adds value after the last element.

    handle: handle of a Slice_hv_Replacement
    """

def Slice_hv_Replacement_elem(handle: Handle, idx: int) -> Handle:
    """The element at position idx (0 is the first).

    handle: handle of a Slice_hv_Replacement
    Returns a new handle of a Replacement.
    """

def Slice_hv_Replacement_len(handle: Handle) -> int:
    """The list's length; 0 when the handle names no list.

    handle: handle of the receiver, a Slice_hv_Replacement
    """

def Slice_hv_Replacement_set(handle: Handle, idx: int, value: int) -> None:
    """Replaces the element at position idx.

    handle: handle of a Slice_hv_Replacement
    """

def Slice_hv_Replacement_subslice(handle: Handle, st: int, ed: int) -> Handle:
    """A new list viewing positions st to ed - 1 of the source's storage.

    handle: handle of a Slice_hv_Replacement list
    Returns a new handle of a Slice_hv_Replacement.
    """

def Slice_hv_SparseSegmented_CTor() -> Handle:
    """A new empty Slice_hv_SparseSegmented list (length 0, capacity 0).

    Returns a new handle of a Slice_hv_SparseSegmented.
    """

def Slice_hv_SparseSegmented_append(handle: Handle, value: int) -> None:
    """Adds value after the last element.

    handle: handle of a Slice_hv_SparseSegmented
    """

def Slice_hv_SparseSegmented_elem(handle: Handle, idx: int) -> Handle:
    """The element at position idx (0 is the first).

    handle: handle of a Slice_hv_SparseSegmented
    Returns a new handle of a SparseSegmented.
    """

def Slice_hv_SparseSegmented_len(handle: Handle) -> int:
    """The list's length; 0 when the handle names no list.

    handle: handle of the receiver, a Slice_hv_SparseSegmented
    """

def Slice_hv_SparseSegmented_set(handle: Handle, idx: int, value: int) -> None:
    """Replaces the element at position idx.

    handle: handle of a Slice_hv_SparseSegmented
    """

def Slice_hv_SparseSegmented_subslice(handle: Handle, st: int, ed: int) -> Handle:
    """A new list viewing positions st to ed - 1 of the source's storage.

    handle: handle of a Slice_hv_SparseSegmented list
    Returns a new handle of a Slice_hv_SparseSegmented.
    """

def Slice_int16_CTor() -> Handle:
    """A new empty Slice_int16 list (length 0, capacity 0).

    Returns a new handle of a Slice_int16.
    """

def Slice_int16_append(handle: Handle, value: int) -> None:
    """Adds value after the last element.

    handle: handle of a Slice_int16
    """

def Slice_int16_elem(handle: Handle, idx: int) -> int:
    """The element at position idx (0 is the first).

    handle: handle of a Slice_int16
    """

def Slice_int16_len(handle: Handle) -> int:
    """The list's length; 0 when the handle names no list.

    handle: handle of the receiver, a Slice_int16
    """

def Slice_int16_set(handle: Handle, idx: int, value: int) -> None:
    """Replaces the element at position idx.

    handle: handle of a Slice_int16
    """

def Slice_int16_subslice(handle: Handle, st: int, ed: int) -> Handle:
    """A new list viewing positions st to ed - 1 of the source's storage.

    handle: handle of a Slice_int16 list
    Returns a new handle of a Slice_int16.
    """

def Slice_int32_CTor() -> Handle:
    """A new empty Slice_int32 list (length 0, capacity 0).

    Returns a new handle of a Slice_int32.
    """

def Slice_int32_append(handle: Handle, value: int) -> None:
    """Adds value after the last element.

    handle: handle of a Slice_int32
    """

def Slice_int32_elem(handle: Handle, idx: int) -> int:
    """The element at position idx (0 is the first).

    handle: handle of a Slice_int32
    """

def Slice_int32_len(handle: Handle) -> int:
    """The list's length; 0 when the handle names no list.

    handle: handle of the receiver, a Slice_int32
    """

def Slice_int32_set(handle: Handle, idx: int, value: int) -> None:
    """Replaces the element at position idx.

    handle: handle of a Slice_int32
    """

def Slice_int32_subslice(handle: Handle, st: int, ed: int) -> Handle:
    """A new list viewing positions st to ed - 1 of the source's storage.

    handle: handle of a Slice_int32 list
    Returns a new handle of a Slice_int32.
    """

def Slice_int64_CTor() -> Handle:
    """A new empty Slice_int64 list (length 0, capacity 0).

    Returns a new handle of a Slice_int64.
    """

def Slice_int64_append(handle: Handle, value: int) -> None:
    """Adds value after the last element.

    handle: handle of a Slice_int64
    """

def Slice_int64_elem(handle: Handle, idx: int) -> int:
    """The element at position idx (0 is the first).

    handle: handle of a Slice_int64
    """

def Slice_int64_len(handle: Handle) -> int:
    """The list's length; 0 when the handle names no list.

    handle: handle of the receiver, a Slice_int64
    """

def Slice_int64_set(handle: Handle, idx: int, value: int) -> None:
    """Replaces the element at position idx.

    handle: handle of a Slice_int64
    """

def Slice_int64_subslice(handle: Handle, st: int, ed: int) -> Handle:
    """A new list viewing positions st to ed - 1 of the source's storage.

    handle: handle of a Slice_int64 list
    Returns a new handle of a Slice_int64.
    """

def Slice_int8_CTor() -> Handle:
    """A new empty Slice_int8 list (length 0, capacity 0).

    Returns a new handle of a Slice_int8.
    """

def Slice_int8_append(handle: Handle, value: int) -> None:
    """Adds value after the last element.

    handle: handle of a Slice_int8
    """

def Slice_int8_elem(handle: Handle, idx: int) -> int:
    """The element at position idx (0 is the first).

    handle: handle of a Slice_int8
    """

def Slice_int8_len(handle: Handle) -> int:
    """The list's length; 0 when the handle names no list.

    handle: handle of the receiver, a Slice_int8
    """

def Slice_int8_set(handle: Handle, idx: int, value: int) -> None:
    """Replaces the element at position idx.

    handle: handle of a Slice_int8
    """

def Slice_int8_subslice(handle: Handle, st: int, ed: int) -> Handle:
    """A new list viewing positions st to ed - 1 of the source's storage.

    handle: handle of a Slice_int8 list
    Returns a new handle of a Slice_int8.
    """

def Slice_int_CTor() -> Handle:
    """A new empty Slice_int list (length 0, capacity 0).

    Returns a new handle of a Slice_int.
    """

def Slice_int_append(handle: Handle, value: int) -> None:
    """Adds value after the last element.

    handle: handle of a Slice_int
    """

def Slice_int_elem(handle: Handle, idx: int) -> int:
    """The element at position idx (0 is the first).

    handle: handle of a Slice_int
    """

def Slice_int_len(handle: Handle) -> int:
    """The list's length; 0 when the handle names no list.

    handle: handle of the receiver, a Slice_int
    """

def Slice_int_set(handle: Handle, idx: int, value: int) -> None:
    """Replaces the element at position idx.

    handle: handle of a Slice_int
    """

def Slice_int_subslice(handle: Handle, st: int, ed: int) -> Handle:
    """A new list viewing positions st to ed - 1 of the source's storage.

    handle: handle of a Slice_int list
    Returns a new handle of a Slice_int.
    """

def Slice_rune_CTor() -> Handle:
    """A new empty Slice_rune list (length 0, capacity 0).

    Returns a new handle of a Slice_rune.
    """

def Slice_rune_append(handle: Handle, value: int) -> None:
    """Adds value after the last element.

    handle: handle of a Slice_rune
    """

def Slice_rune_elem(handle: Handle, idx: int) -> int:
    """The element at position idx (0 is the first).

    handle: handle of a Slice_rune
    """

def Slice_rune_len(handle: Handle) -> int:
    """The list's length; 0 when the handle names no list.

    handle: handle of the receiver, a Slice_rune
    """

def Slice_rune_set(handle: Handle, idx: int, value: int) -> None:
    """Replaces the element at position idx.

    handle: handle of a Slice_rune
    """

def Slice_rune_subslice(handle: Handle, st: int, ed: int) -> Handle:
    """A new list viewing positions st to ed - 1 of the source's storage.

    handle: handle of a Slice_rune list
    Returns a new handle of a Slice_rune.
    """

def Slice_string_CTor() -> Handle:
    """A new empty Slice_string list (length 0, capacity 0).

    Returns a new handle of a Slice_string.
    """

def Slice_string_append(handle: Handle, value: str) -> None:
    """Adds value after the last element.

    handle: handle of a Slice_string
    """

def Slice_string_elem(handle: Handle, idx: int) -> str:
    """The element at position idx (0 is the first).

    handle: handle of a Slice_string
    """

def Slice_string_len(handle: Handle) -> int:
    """The list's length; 0 when the handle names no list.

    handle: handle of the receiver, a Slice_string
    """

def Slice_string_set(handle: Handle, idx: int, value: str) -> None:
    """Replaces the element at position idx.

    handle: handle of a Slice_string
    """

def Slice_string_subslice(handle: Handle, st: int, ed: int) -> Handle:
    """A new list viewing positions st to ed - 1 of the source's storage.

    handle: handle of a Slice_string list
    Returns a new handle of a Slice_string.
    """

def Slice_uint16_CTor() -> Handle:
    """A new empty Slice_uint16 list (length 0, capacity 0).

    Returns a new handle of a Slice_uint16.
    """

def Slice_uint16_append(handle: Handle, value: int) -> None:
    """Adds value after the last element.

    handle: handle of a Slice_uint16
    """

def Slice_uint16_elem(handle: Handle, idx: int) -> int:
    """The element at position idx (0 is the first).

    handle: handle of a Slice_uint16
    """

def Slice_uint16_len(handle: Handle) -> int:
    """The list's length; 0 when the handle names no list.

    handle: handle of the receiver, a Slice_uint16
    """

def Slice_uint16_set(handle: Handle, idx: int, value: int) -> None:
    """Replaces the element at position idx.

    handle: handle of a Slice_uint16
    """

def Slice_uint16_subslice(handle: Handle, st: int, ed: int) -> Handle:
    """A new list viewing positions st to ed - 1 of the source's storage.

    handle: handle of a Slice_uint16 list
    Returns a new handle of a Slice_uint16.
    """

def Slice_uint32_CTor() -> Handle:
    """A new empty Slice_uint32 list (length 0, capacity 0).

    Returns a new handle of a Slice_uint32.
    """

def Slice_uint32_append(handle: Handle, value: int) -> None:
    """Adds value after the last element.

    handle: handle of a Slice_uint32
    """

def Slice_uint32_elem(handle: Handle, idx: int) -> int:
    """The element at position idx (0 is the first).

    handle: handle of a Slice_uint32
    """

def Slice_uint32_len(handle: Handle) -> int:
    """The list's length; 0 when the handle names no list.

    handle: handle of the receiver, a Slice_uint32
    """

def Slice_uint32_set(handle: Handle, idx: int, value: int) -> None:
    """Replaces the element at position idx.

    handle: handle of a Slice_uint32
    """

def Slice_uint32_subslice(handle: Handle, st: int, ed: int) -> Handle:
    """A new list viewing positions st to ed - 1 of the source's storage.

    handle: handle of a Slice_uint32 list
    Returns a new handle of a Slice_uint32.
    """

def Slice_uint64_CTor() -> Handle:
    """A new empty Slice_uint64 list (length 0, capacity 0).

    Returns a new handle of a Slice_uint64.
    """

def Slice_uint64_append(handle: Handle, value: int) -> None:
    """Adds value after the last element.

    handle: handle of a Slice_uint64
    """

def Slice_uint64_elem(handle: Handle, idx: int) -> int:
    """The element at position idx (0 is the first).

    handle: handle of a Slice_uint64
    """

def Slice_uint64_len(handle: Handle) -> int:
    """The list's length; 0 when the handle names no list.

    handle: handle of the receiver, a Slice_uint64
    """

def Slice_uint64_set(handle: Handle, idx: int, value: int) -> None:
    """Replaces the element at position idx.

    handle: handle of a Slice_uint64
    """

def Slice_uint64_subslice(handle: Handle, st: int, ed: int) -> Handle:
    """A new list viewing positions st to ed - 1 of the source's storage.

    handle: handle of a Slice_uint64 list
    Returns a new handle of a Slice_uint64.
    """

def Slice_uint8_CTor() -> Handle:
    """A new empty Slice_uint8 list (length 0, capacity 0).

    Returns a new handle of a Slice_uint8.
    """

def Slice_uint8_append(handle: Handle, value: int) -> None:
    """Adds value after the last element.

    handle: handle of a Slice_uint8
    """

def Slice_uint8_elem(handle: Handle, idx: int) -> int:
    """The element at position idx (0 is the first).

    handle: handle of a Slice_uint8
    """

def Slice_uint8_len(handle: Handle) -> int:
    """The list's length; 0 when the handle names no list.

    handle: handle of the receiver, a Slice_uint8
    """

def Slice_uint8_set(handle: Handle, idx: int, value: int) -> None:
    """Replaces the element at position idx.

    handle: handle of a Slice_uint8
    """

def Slice_uint8_subslice(handle: Handle, st: int, ed: int) -> Handle:
    """A new list viewing positions st to ed - 1 of the source's storage.

    handle: handle of a Slice_uint8 list
    Returns a new handle of a Slice_uint8.
    """

def Slice_uint_CTor() -> Handle:
    """A new empty Slice_uint list (length 0, capacity 0).

    Returns a new handle of a Slice_uint.
    """

def Slice_uint_append(handle: Handle, value: int) -> None:
    """Adds value after the last element.

    handle: handle of a Slice_uint
    """

def Slice_uint_elem(handle: Handle, idx: int) -> int:
    """The element at position idx (0 is the first).

    handle: handle of a Slice_uint
    """

def Slice_uint_len(handle: Handle) -> int:
    """The list's length; 0 when the handle names no list.

    handle: handle of the receiver, a Slice_uint
    """

def Slice_uint_set(handle: Handle, idx: int, value: int) -> None:
    """Replaces the element at position idx.

    handle: handle of a Slice_uint
    """

def Slice_uint_subslice(handle: Handle, st: int, ed: int) -> Handle:
    """A new list viewing positions st to ed - 1 of the source's storage.

    handle: handle of a Slice_uint list
    Returns a new handle of a Slice_uint.
    """

def hv_Background() -> Handle:
    """A new handle of the empty background call context.

    Returns a new handle of a Context.
    """

def hv_Bind(operands: Handle) -> Handle:
    """The knot of the operands: their cores bound (offsets added segment by segment).

    operands: handle of a Slice_hv_HyperBinary list
    Returns a new handle of a Knot.
    """

def hv_BindDirect(operands: Handle) -> Handle:
    """The binding of plain vectors, as a plain vector.

    operands: handle of a Slice_hv_SparseSegmented list
    Returns a new handle of a SparseSegmented.
    """

def hv_Bundle(seed: Handle, operands: Handle) -> Handle:
    """The uniform bundle of the operands, drawn with the seed.

    seed: handle of a Seed128, or 0 for none
    operands: handle of a Slice_hv_HyperBinary list
    Returns a new handle of a Parcel.
    """

def hv_BundleDirect(seed: Handle, operands: Handle) -> Handle:
    """The core of the uniform bundle of plain vectors.

    seed: handle of a Seed128, or 0 for none
    operands: handle of a Slice_hv_SparseSegmented list
    Returns a new handle of a SparseSegmented.
    """

def hv_BundleSet(seed: Handle, hbs: Handle) -> Handle:
    """The bundle of a collection with its weights, drawn with the seed.

    seed: handle of a Seed128, or 0 for none
    hbs: handle of a HyperBinarySet
    Returns a new handle of a Parcel.
    """

def hv_Cardinality(model: int) -> int:
    """The number of segments, which is also the number of bits on."""

def hv_CurrTimeAsSeed() -> int:
    """The current time as nanoseconds since the Unix epoch."""

def hv_Cyclone_CTor() -> Handle:
    """An empty Cyclone (every part zero).

    Returns a new handle of a Cyclone.
    """

def hv_Cyclone_Exponent(_handle: Handle) -> int:
    """The power to which the Cyclone's base vector is raised.

    _handle: handle of the receiver, a Cyclone
    """

def hv_Cyclone_Hint(_handle: Handle) -> int:
    """The kind tag of the Cyclone (HyperBinaryProto.Hint).

    _handle: handle of the receiver, a Cyclone
    """

def hv_Cyclone_Period(_handle: Handle) -> int:
    """The period.

    _handle: handle of the receiver, a Cyclone
    """

def hv_Cyclone_Power(_handle: Handle, p: int) -> Handle:
    """The Cyclone raised to the power p, as its kind raises it.

    _handle: handle of the receiver, a Cyclone
    Returns a new handle of a HyperBinary.
    """

def hv_Cyclone_String(_handle: Handle) -> str:
    """The short text form of the Cyclone.

    _handle: handle of the receiver, a Cyclone
    """

def hv_Cyclone_ToProto(_handle: Handle, ctx: Handle) -> Handle:
    """The wire record of the Cyclone.

    _handle: handle of the receiver, a Cyclone
    ctx: handle of a call context, or 0 for none
    Returns a new handle of a HyperBinaryProto.
    """

def hv_D0() -> Handle:
    """The default domain.

    Returns a new handle of a Domain.
    """

def hv_Dart_CTor() -> Handle:
    """An empty Dart (every part zero).

    Returns a new handle of a Dart.
    """

def hv_Dart_Exponent(_handle: Handle) -> int:
    """The power to which the Dart's base vector is raised.

    _handle: handle of the receiver, a Dart
    """

def hv_Dart_Hint(_handle: Handle) -> int:
    """The kind tag of the Dart (HyperBinaryProto.Hint).

    _handle: handle of the receiver, a Dart
    """

def hv_Dart_Power(_handle: Handle, p: int) -> Handle:
    """The Dart raised to the power p, as its kind raises it.

    _handle: handle of the receiver, a Dart
    Returns a new handle of a HyperBinary.
    """

def hv_Dart_Repr(_handle: Handle, opts: int) -> str:
    """The detailed text form of the Dart under the options.

    _handle: handle of the receiver, a Dart
    """

def hv_Dart_String(_handle: Handle) -> str:
    """The short text form of the Dart.

    _handle: handle of the receiver, a Dart
    """

def hv_Dart_ToProto(_handle: Handle, ctx: Handle) -> Handle:
    """The wire record of the Dart.

    _handle: handle of the receiver, a Dart
    ctx: handle of a call context, or 0 for none
    Returns a new handle of a HyperBinaryProto.
    """

def hv_Domain_CTor() -> Handle:
    """An empty Domain (every part zero).

    Returns a new handle of a Domain.
    """

def hv_Domain_ID(_handle: Handle) -> int:
    """The domain's id.

    _handle: handle of the receiver, a Domain
    """

def hv_Domain_IsDefault(_handle: Handle) -> bool:
    """Whether the domain has id 0 and no name.

    _handle: handle of the receiver, a Domain
    """

def hv_Domain_Name(_handle: Handle) -> str:
    """The domain's name (empty when given by id).

    _handle: handle of the receiver, a Domain
    """

def hv_Domain_String(_handle: Handle) -> str:
    """The short text form of the Domain.

    _handle: handle of the receiver, a Domain
    """

def hv_Domain_ToProto(_handle: Handle, ctx: Handle) -> Handle:
    """The wire record of the Domain (naming records are written without a context).

    _handle: handle of the receiver, a Domain
    ctx: handle of a call context, or 0 for none
    Returns a new handle of a api.Domain.
    """

def hv_Equal(x: Handle, y: Handle) -> bool:
    """Whether the cores of x and y have equal stable hashes.

    x: handle of a HyperBinary
    y: handle of a HyperBinary
    """

def hv_Exp_CTor() -> Handle:
    """An empty Exp (every part zero).

    Returns a new handle of a Exp.
    """

def hv_Exp_Exponent(_handle: Handle) -> int:
    """The power to which the Exp's base vector is raised.

    _handle: handle of the receiver, a Exp
    """

def hv_Exp_String(_handle: Handle) -> str:
    """The short text form of the Exp.

    _handle: handle of the receiver, a Exp
    """

def hv_FrameCoefficient(hc: Handle, probe: Handle) -> float:
    """How much a probe is present in a frame beyond chance.

    hc: handle of a HyperBinarySet
    probe: handle of a HyperBinary
    """

def hv_FrameCorrelation(hc0: Handle, hc1: Handle) -> float:
    """The frame inner product normalised by the frames' own inner products.

    hc0: handle of a HyperBinarySet
    hc1: handle of a HyperBinarySet
    """

def hv_FrameCross(hc0: Handle, hc1: Handle) -> float:
    """How much two frames differ: 0 for equal single-vector frames, about 1 for unrelated ones.

    hc0: handle of a HyperBinarySet
    hc1: handle of a HyperBinarySet
    """

def hv_FrameCrossNoise(hc0: Handle, hc1: Handle) -> float:
    """The product of the member counts minus the frame inner product.

    hc0: handle of a HyperBinarySet
    hc1: handle of a HyperBinarySet
    """

def hv_FrameInnerProduct(hc0: Handle, hc1: Handle) -> float:
    """How much two frames share beyond chance: 1 for equal single-vector frames, about 0 for unrelated ones.

    hc0: handle of a HyperBinarySet
    hc1: handle of a HyperBinarySet
    """

def hv_FromSegmentOffset(model: int, seg: int, offset: int) -> int:
    """The bit index seg * 2^s + offset, in 32-bit arithmetic."""

def hv_Hamming(x: Handle, y: Handle) -> int:
    """The number of bits in which the cores of x and y differ.

    x: handle of a HyperBinary
    y: handle of a HyperBinary
    """

def hv_Hash64FromBytes(raw: Handle) -> int:
    """XXH64 (seed 0) of the byte list.

    raw: handle of a Slice_byte list
    """

def hv_Hash64FromString(s: str) -> int:
    """XXH64 (seed 0) of the text's UTF-8 bytes."""

def hv_HashFromPrewired(p: int) -> int:
    """64-bit FNV-1 of the label of the prewired symbol."""

def hv_HyperBinaryModel_Cardinality(_handle: Handle) -> int:
    """The number of segments of the HyperBinaryModel's model.

    _handle: handle of the receiver, a HyperBinaryModel
    """

def hv_HyperBinaryModel_Model(_handle: Handle) -> int:
    """The model of the HyperBinaryModel.

    _handle: handle of the receiver, a HyperBinaryModel
    """

def hv_HyperBinaryModel_Width(_handle: Handle) -> int:
    """The width of the HyperBinaryModel's model in bits.

    _handle: handle of the receiver, a HyperBinaryModel
    """

def hv_HyperBinarySet_Cardinality(_handle: Handle) -> int:
    """The number of segments of the HyperBinarySet's first member's model.

    _handle: handle of the receiver, a HyperBinarySet
    """

def hv_HyperBinarySet_Clone(_handle: Handle) -> Handle:
    """A collection of the HyperBinarySet's members' clones, with its weights.

    _handle: handle of the receiver, a HyperBinarySet
    Returns a new handle of a HyperBinarySet.
    """

def hv_HyperBinarySet_Count(_handle: Handle) -> int:
    """The number of members of the HyperBinarySet.

    _handle: handle of the receiver, a HyperBinarySet
    """

def hv_HyperBinarySet_InnerProd(_handle: Handle, hb: Handle) -> float:
    """The overlap of hb with the HyperBinarySet's members, weighted (the mean for a uniform collection).

    _handle: handle of the receiver, a HyperBinarySet
    hb: handle of a HyperBinary
    """

def hv_HyperBinarySet_Model(_handle: Handle) -> int:
    """The model of the HyperBinarySet's first member.

    _handle: handle of the receiver, a HyperBinarySet
    """

def hv_HyperBinarySet_String(_handle: Handle) -> str:
    """The short text form of the HyperBinarySet.

    _handle: handle of the receiver, a HyperBinarySet
    """

def hv_HyperBinarySet_ToProto(_handle: Handle, ctx: Handle) -> Handle:
    """The wire record of the HyperBinarySet.

    _handle: handle of the receiver, a HyperBinarySet
    ctx: handle of a call context, or 0 for none
    Returns a new handle of a HyperBinarySetProto.
    """

def hv_HyperBinarySet_Width(_handle: Handle) -> int:
    """The width of the HyperBinarySet's first member's model in bits.

    _handle: handle of the receiver, a HyperBinarySet
    """

def hv_HyperBinary_Cardinality(_handle: Handle) -> int:
    """The number of segments of the HyperBinary's model.

    _handle: handle of the receiver, a HyperBinary
    """

def hv_HyperBinary_Clone(_handle: Handle) -> Handle:
    """An independent copy, as the HyperBinary kind makes it.

    _handle: handle of the receiver, a HyperBinary
    Returns a new handle of a HyperBinary.
    """

def hv_HyperBinary_Core(_handle: Handle) -> Handle:
    """The plain vector that measures and operators use (a snapshot for a learner).

    _handle: handle of the receiver, a HyperBinary
    Returns a new handle of a SparseSegmented.
    """

def hv_HyperBinary_Exponent(_handle: Handle) -> int:
    """The power to which the HyperBinary's base vector is raised.

    _handle: handle of the receiver, a HyperBinary
    """

def hv_HyperBinary_Hint(_handle: Handle) -> int:
    """The kind tag of the HyperBinary (HyperBinaryProto.Hint).

    _handle: handle of the receiver, a HyperBinary
    """

def hv_HyperBinary_Model(_handle: Handle) -> int:
    """The model of the HyperBinary.

    _handle: handle of the receiver, a HyperBinary
    """

def hv_HyperBinary_Power(_handle: Handle, p: int) -> Handle:
    """The HyperBinary raised to the power p, as its kind raises it.

    _handle: handle of the receiver, a HyperBinary
    Returns a new handle of a HyperBinary.
    """

def hv_HyperBinary_Repr(_handle: Handle, opts: int) -> str:
    """The detailed text form of the HyperBinary under the options.

    _handle: handle of the receiver, a HyperBinary
    """

def hv_HyperBinary_StableHash(_handle: Handle) -> int:
    """The stable hash of the HyperBinary's core.

    _handle: handle of the receiver, a HyperBinary
    """

def hv_HyperBinary_String(_handle: Handle) -> str:
    """The short text form of the HyperBinary.

    _handle: handle of the receiver, a HyperBinary
    """

def hv_HyperBinary_ToProto(_handle: Handle, ctx: Handle) -> Handle:
    """The wire record of the HyperBinary.

    _handle: handle of the receiver, a HyperBinary
    ctx: handle of a call context, or 0 for none
    Returns a new handle of a HyperBinaryProto.
    """

def hv_HyperBinary_Width(_handle: Handle) -> int:
    """The width of the HyperBinary's model in bits.

    _handle: handle of the receiver, a HyperBinary
    """

def hv_InnerProd(x: Handle, y: Handle) -> int:
    """The inner product of the cores' bits, which is their overlap.

    x: handle of a HyperBinary
    y: handle of a HyperBinary
    """

def hv_Inverse(x: Handle) -> Handle:
    """The inverse under binding: x raised to -1, of x's kind.

    x: handle of a HyperBinary
    Returns a new handle of a HyperBinary.
    """

def hv_IsIdentity(x: Handle) -> bool:
    """Whether the core of x is the identity vector.

    x: handle of a HyperBinary
    """

def hv_JaccardDistance(x: Handle, y: Handle) -> float:
    """Hamming distance divided by overlap (+inf for overlap 0).

    x: handle of a HyperBinary
    y: handle of a HyperBinary
    """

def hv_JaccardIndex(x: Handle, y: Handle) -> float:
    """1 minus the Jaccard distance.

    x: handle of a HyperBinary
    y: handle of a HyperBinary
    """

def hv_Knot_CTor() -> Handle:
    """An empty Knot (every part zero).

    Returns a new handle of a Knot.
    """

def hv_Knot_Exponent(_handle: Handle) -> int:
    """The power to which the Knot's base vector is raised.

    _handle: handle of the receiver, a Knot
    """

def hv_Knot_Hint(_handle: Handle) -> int:
    """The kind tag of the Knot (HyperBinaryProto.Hint).

    _handle: handle of the receiver, a Knot
    """

def hv_Knot_Power(_handle: Handle, p: int) -> Handle:
    """The Knot raised to the power p, as its kind raises it.

    _handle: handle of the receiver, a Knot
    Returns a new handle of a HyperBinary.
    """

def hv_Knot_Repr(_handle: Handle, opts: int) -> str:
    """The detailed text form of the Knot under the options.

    _handle: handle of the receiver, a Knot
    """

def hv_Knot_String(_handle: Handle) -> str:
    """The short text form of the Knot.

    _handle: handle of the receiver, a Knot
    """

def hv_Knot_ToProto(_handle: Handle, ctx: Handle) -> Handle:
    """The wire record of the Knot.

    _handle: handle of the receiver, a Knot
    ctx: handle of a call context, or 0 for none
    Returns a new handle of a HyperBinaryProto.
    """

def hv_Learner_Age(_handle: Handle) -> int:
    """The total weight absorbed.

    _handle: handle of the receiver, a Learner
    """

def hv_Learner_Bundle(_handle: Handle, observed: Handle) -> str:
    """Absorbs one observation of weight 1.

    _handle: handle of the receiver, a Learner
    observed: handle of a HyperBinary
    """

def hv_Learner_BundleMultiple(_handle: Handle, observed: Handle, weight: int) -> str:
    """Absorbs one observation of the given weight.

    _handle: handle of the receiver, a Learner
    observed: handle of a HyperBinary
    """

def hv_Learner_BundleSet(_handle: Handle, hbs: Handle) -> str:
    """Absorbs a collection as one observation of weight 1.

    _handle: handle of the receiver, a Learner
    hbs: handle of a HyperBinarySet
    """

def hv_Learner_CTor() -> Handle:
    """An empty Learner (every part zero).

    Returns a new handle of a Learner.
    """

def hv_Learner_Clone(_handle: Handle) -> Handle:
    """An independent copy, as the Learner kind makes it.

    _handle: handle of the receiver, a Learner
    Returns a new handle of a HyperBinary.
    """

def hv_Learner_Hint(_handle: Handle) -> int:
    """The kind tag of the Learner (HyperBinaryProto.Hint).

    _handle: handle of the receiver, a Learner
    """

def hv_Learner_Repr(_handle: Handle, opts: int) -> str:
    """The detailed text form of the Learner under the options.

    _handle: handle of the receiver, a Learner
    """

def hv_Learner_Revitalize(_handle: Handle, age: int, runDetached: object) -> None:
    """Sets the age; with runDetached, in the background.

    _handle: handle of the receiver, a Learner
    """

def hv_Learner_String(_handle: Handle) -> str:
    """The short text form of the Learner.

    _handle: handle of the receiver, a Learner
    """

def hv_Learner_ToProto(_handle: Handle, ctx: Handle) -> Handle:
    """The wire record of the Learner.

    _handle: handle of the receiver, a Learner
    ctx: handle of a call context, or 0 for none
    Returns a new handle of a HyperBinaryProto.
    """

def hv_Learner_Weight(_handle: Handle, probe: Handle) -> float:
    """How strongly the probe is present: 1 for the learner's own core, about 0 if unrelated.

    _handle: handle of the receiver, a Learner
    probe: handle of a HyperBinary
    """

def hv_MarshalHyperBinaryProto(pb: Handle) -> Handle:
    """The standard binary encoding of a record, as a new byte list.

    pb: handle of a HyperBinaryProto, or 0 for none
    Returns a new handle of a Slice_byte.
    """

def hv_NewCyclone(model: int, d: Handle, pod: Handle, period: int) -> Handle:
    """A vector whose powers repeat with the period (which must divide the segment size).

    d: handle of a Domain, or 0 for none
    pod: handle of a Pod, or 0 for none
    Returns a new handle of a Cyclone.
    """

def hv_NewDart(d: Handle, pod: Handle, origin: Handle, axisX: Handle, axisY: Handle, x: float, y: float) -> Handle:
    """The point (x, y) of the frame spanned by an origin and two axes (coordinates in [0, 1]).

    d: handle of a Domain, or 0 for none
    pod: handle of a Pod, or 0 for none
    origin: handle of a HyperBinary
    axisX: handle of a HyperBinary
    axisY: handle of a HyperBinary
    Returns a new handle of a Dart.
    """

def hv_NewDomainByID(id: int) -> Handle:
    """A domain given by its id.

    Returns a new handle of a Domain.
    """

def hv_NewDomainByName(name: str) -> Handle:
    """A domain named by text (its id is the XXH64 of the name).

    Returns a new handle of a Domain.
    """

def hv_NewExp(exp: int) -> Handle:
    """An exponent record.

    Returns a new handle of a Exp.
    """

def hv_NewKnot(d: Handle, pod: Handle, parts: Handle) -> Handle:
    """The knot of the parts, named by the domain and pod.

    d: handle of a Domain, or 0 for none
    pod: handle of a Pod, or 0 for none
    parts: handle of a Slice_hv_HyperBinary list
    Returns a new handle of a Knot.
    """

def hv_NewLearner(model: int, d: Handle, pod: Handle) -> Handle:
    """A fresh learner whose stream is seeded with (domain id, pod seed).

    d: handle of a Domain, or 0 for none
    pod: handle of a Pod, or 0 for none
    Returns a new handle of a Learner.
    """

def hv_NewLearnerFull(model: int, d: Handle, pod: Handle, age: int, pcg: Handle, buffer: Handle) -> Handle:
    """Restores a saved learner (a fresh one for age 0).

    d: handle of a Domain, or 0 for none
    pod: handle of a Pod, or 0 for none
    pcg: handle of a PcgGenerator, or 0 for none
    buffer: handle of a Slice_byte list
    Returns a new handle of a Learner.
    """

def hv_NewLearnerWithSeed(model: int, seed: Handle) -> Handle:
    """A fresh learner whose stream starts at the seed.

    seed: handle of a Seed128, or 0 for none
    Returns a new handle of a Learner.
    """

def hv_NewOctopus(d: Handle, pod: Handle, keys: Handle, values: Handle) -> Handle:
    """The key/value record: each value bound with its key's sparkle, bundled, bound with the record marker.

    d: handle of a Domain, or 0 for none
    pod: handle of a Pod, or 0 for none
    keys: handle of a Slice_string list
    values: handle of a Slice_hv_HyperBinary list
    Returns a new handle of a Octopus.
    """

def hv_NewParcel(d: Handle, pod: Handle, parts: Handle) -> Handle:
    """The uniform bundle of the parts, drawn with (domain id, pod seed).

    d: handle of a Domain, or 0 for none
    pod: handle of a Pod, or 0 for none
    parts: handle of a Slice_hv_HyperBinary list
    Returns a new handle of a Parcel.
    """

def hv_NewParcelWithParts(d: Handle, pod: Handle, parts: Handle) -> Handle:
    """The bundle of a collection, drawn with (domain id, pod seed).

    d: handle of a Domain, or 0 for none
    pod: handle of a Pod, or 0 for none
    parts: handle of a HyperBinarySet
    Returns a new handle of a Parcel.
    """

def hv_NewPodByPrewired(prewired: int) -> Handle:
    """A pod of a prewired symbol.

    Returns a new handle of a Pod.
    """

def hv_NewPodBySeed(seed: int) -> Handle:
    """A pod given by its seed.

    Returns a new handle of a Pod.
    """

def hv_NewPodByWord(word: str) -> Handle:
    """A pod named by a word (its seed is the XXH64 of the word).

    Returns a new handle of a Pod.
    """

def hv_NewRandomLearner(so: Handle) -> Handle:
    """A fresh learner seeded with two draws of the operation.

    so: handle of a SparseOperation
    Returns a new handle of a Learner.
    """

def hv_NewRandomSeed128(so: Handle) -> Handle:
    """A seed of two draws from the operation, high then low.

    so: handle of a SparseOperation
    Returns a new handle of a Seed128.
    """

def hv_NewRandomSparkle(d: Handle, so: Handle) -> Handle:
    """A sparkle whose pod seed is one draw from the operation.

    d: handle of a Domain, or 0 for none
    so: handle of a SparseOperation
    Returns a new handle of a Sparkle.
    """

def hv_NewRandomSparseSegmented(so: Handle) -> Handle:
    """A random vector of the operation's model (two draws).

    so: handle of a SparseOperation
    Returns a new handle of a SparseSegmented.
    """

def hv_NewSeed128(high: int, low: int) -> Handle:
    """A 128-bit seed.

    Returns a new handle of a Seed128.
    """

def hv_NewSequence(d: Handle, pod: Handle, members: Handle) -> Handle:
    """The sequence of the members from position 0.

    d: handle of a Domain, or 0 for none
    pod: handle of a Pod, or 0 for none
    members: handle of a Slice_hv_HyperBinary list
    Returns a new handle of a Sequence.
    """

def hv_NewSequenceFull(d: Handle, pod: Handle, start: int, members: Handle) -> Handle:
    """The sequence of a collection from position start.

    d: handle of a Domain, or 0 for none
    pod: handle of a Pod, or 0 for none
    members: handle of a HyperBinarySet
    Returns a new handle of a Sequence.
    """

def hv_NewSet(d: Handle, pod: Handle, members: Handle) -> Handle:
    """The set of the members: their uniform bundle bound with the set marker.

    d: handle of a Domain, or 0 for none
    pod: handle of a Pod, or 0 for none
    members: handle of a Slice_hv_HyperBinary list
    Returns a new handle of a Set.
    """

def hv_NewSetFull(d: Handle, pod: Handle, members: Handle) -> Handle:
    """The set of a collection, with its weights.

    d: handle of a Domain, or 0 for none
    pod: handle of a Pod, or 0 for none
    members: handle of a HyperBinarySet
    Returns a new handle of a Set.
    """

def hv_NewSparkleFromDomainPod(model: int, d: Handle, pod: Handle) -> Handle:
    """The atomic vector of the model named by the domain and pod (0 for the default ones).

    d: handle of a Domain, or 0 for none
    pod: handle of a Pod, or 0 for none
    Returns a new handle of a Sparkle.
    """

def hv_NewSparkleIdentity(model: int, d: Handle, pod: Handle) -> Handle:
    """A sparkle with the identity core and exponent 0.

    d: handle of a Domain, or 0 for none
    pod: handle of a Pod, or 0 for none
    Returns a new handle of a Sparkle.
    """

def hv_NewSparkleWithPrewired(model: int, d: Handle, prewired: int) -> Handle:
    """The atomic vector of a prewired symbol in the domain.

    d: handle of a Domain, or 0 for none
    Returns a new handle of a Sparkle.
    """

def hv_NewSparkleWithSeed(model: int, d: Handle, seed: int) -> Handle:
    """The atomic vector of a pod seed in the domain.

    d: handle of a Domain, or 0 for none
    Returns a new handle of a Sparkle.
    """

def hv_NewSparkleWithWord(model: int, d: Handle, seedWord: str) -> Handle:
    """The atomic vector of a word in the domain.

    d: handle of a Domain, or 0 for none
    Returns a new handle of a Sparkle.
    """

def hv_NewSparseOperation(model: int, seedHigh: int, seedLow: int) -> Handle:
    """A seeded source of random vectors of the model.

    Returns a new handle of a SparseOperation.
    """

def hv_NewSparseSegmented(model: int, offsets: Handle) -> Handle:
    """A vector of the model from packed offsets (sharing the byte list); the identity when offsets is 0.

    offsets: handle of a Slice_byte, or 0 for none
    Returns a new handle of a SparseSegmented.
    """

def hv_NewSparseSegmentedIdentity(model: int) -> Handle:
    """The identity vector of the model (every offset 0).

    Returns a new handle of a SparseSegmented.
    """

def hv_NewTemplate(seed: Handle, roles: Handle) -> Handle:
    """The bundle of every role bound with itself, ready for ReplaceSingle and Replace.

    seed: handle of a Seed128, or 0 for none
    roles: handle of a Slice_hv_HyperBinary list
    Returns a new handle of a Parcel.
    """

def hv_NewUniformSet(members: Handle) -> Handle:
    """A collection of vectors of one model, each weighing 1/n (keeps the list).

    members: handle of a Slice_hv_HyperBinary list
    Returns a new handle of a UniformSet.
    """

def hv_NewWeightedParcel(d: Handle, pod: Handle, weights: Handle, parts: Handle) -> Handle:
    """The weighted bundle of the parts, drawn with (domain id, pod seed).

    d: handle of a Domain, or 0 for none
    pod: handle of a Pod, or 0 for none
    weights: handle of a Slice_float64 list
    parts: handle of a Slice_hv_HyperBinary list
    Returns a new handle of a Parcel.
    """

def hv_NewWeightedSet(weights: Handle, members: Handle) -> Handle:
    """A collection of vectors of one model with weights normalised to sum 1.

    weights: handle of a Slice_float64 list
    members: handle of a Slice_hv_HyperBinary list
    Returns a new handle of a WeightedSet.
    """

def hv_Octopus_CTor() -> Handle:
    """An empty Octopus (every part zero).

    Returns a new handle of a Octopus.
    """

def hv_Octopus_Exponent(_handle: Handle) -> int:
    """The power to which the Octopus's base vector is raised.

    _handle: handle of the receiver, a Octopus
    """

def hv_Octopus_Hint(_handle: Handle) -> int:
    """The kind tag of the Octopus (HyperBinaryProto.Hint).

    _handle: handle of the receiver, a Octopus
    """

def hv_Octopus_Power(_handle: Handle, p: int) -> Handle:
    """The Octopus raised to the power p, as its kind raises it.

    _handle: handle of the receiver, a Octopus
    Returns a new handle of a HyperBinary.
    """

def hv_Octopus_Repr(_handle: Handle, opts: int) -> str:
    """The detailed text form of the Octopus under the options.

    _handle: handle of the receiver, a Octopus
    """

def hv_Octopus_String(_handle: Handle) -> str:
    """The short text form of the Octopus.

    _handle: handle of the receiver, a Octopus
    """

def hv_Octopus_ToProto(_handle: Handle, ctx: Handle) -> Handle:
    """The wire record of the Octopus.

    _handle: handle of the receiver, a Octopus
    ctx: handle of a call context, or 0 for none
    Returns a new handle of a HyperBinaryProto.
    """

def hv_Octopus_ValueByKey(_handle: Handle, key: str) -> Handle:
    """The value under the first equal key; -1 when the key is absent.

    _handle: handle of the receiver, a Octopus
    Returns a new handle of a HyperBinary.
    """

def hv_OffsetsTotalByte(model: int) -> int:
    """The number of bytes of a vector's packed offsets."""

def hv_OrvanelleSeed() -> int:
    """The house seed: XXH64 of "Orvanelle"."""

def hv_Overlap(x: Handle, y: Handle) -> int:
    """The number of segments in which the cores of x and y have the same offset.

    x: handle of a HyperBinary
    y: handle of a HyperBinary
    """

def hv_P0() -> Handle:
    """The default pod.

    Returns a new handle of a Pod.
    """

def hv_Parcel_CTor() -> Handle:
    """An empty Parcel (every part zero).

    Returns a new handle of a Parcel.
    """

def hv_Parcel_Exponent(_handle: Handle) -> int:
    """The power to which the Parcel's base vector is raised.

    _handle: handle of the receiver, a Parcel
    """

def hv_Parcel_Hint(_handle: Handle) -> int:
    """The kind tag of the Parcel (HyperBinaryProto.Hint).

    _handle: handle of the receiver, a Parcel
    """

def hv_Parcel_Power(_handle: Handle, p_: int) -> Handle:
    """The parcel raised to p_ (its parts kept, its exponent multiplied).

    _handle: handle of the receiver, a Parcel
    Returns a new handle of a HyperBinary.
    """

def hv_Parcel_Repr(_handle: Handle, opts: int) -> str:
    """The detailed text form of the Parcel under the options.

    _handle: handle of the receiver, a Parcel
    """

def hv_Parcel_String(_handle: Handle) -> str:
    """The short text form of the Parcel.

    _handle: handle of the receiver, a Parcel
    """

def hv_Parcel_ToProto(_handle: Handle, ctx: Handle) -> Handle:
    """The wire record of the Parcel.

    _handle: handle of the receiver, a Parcel
    ctx: handle of a call context, or 0 for none
    Returns a new handle of a HyperBinaryProto.
    """

def hv_Pod_CTor() -> Handle:
    """An empty Pod (every part zero).

    Returns a new handle of a Pod.
    """

def hv_Pod_IsDefault(_handle: Handle) -> bool:
    """Whether the pod's seed is 0.

    _handle: handle of the receiver, a Pod
    """

def hv_Pod_Prewired(_handle: Handle) -> int:
    """The pod's prewired symbol (0 for none).

    _handle: handle of the receiver, a Pod
    """

def hv_Pod_Seed(_handle: Handle) -> int:
    """The pod's seed.

    _handle: handle of the receiver, a Pod
    """

def hv_Pod_String(_handle: Handle) -> str:
    """The short text form of the Pod.

    _handle: handle of the receiver, a Pod
    """

def hv_Pod_ToProto(_handle: Handle, ctx: Handle) -> Handle:
    """The wire record of the Pod (naming records are written without a context).

    _handle: handle of the receiver, a Pod
    ctx: handle of a call context, or 0 for none
    Returns a new handle of a api.Pod.
    """

def hv_Pod_Word(_handle: Handle) -> str:
    """The pod's word (empty for none).

    _handle: handle of the receiver, a Pod
    """

def hv_RandomOverlap(model: int) -> int:
    """The overlap expected between two unrelated random vectors (1)."""

def hv_Release(composite: Handle, role: Handle) -> Handle:
    """The composite bound with the inverse of the role: what the role was bound to.

    composite: handle of a HyperBinary
    role: handle of a HyperBinary
    Returns a new handle of a Knot.
    """

def hv_Replace(tmpl: Handle, seed: Handle, reps: Handle) -> Handle:
    """The template with several roles replaced at once.

    tmpl: handle of a HyperBinary
    seed: handle of a Seed128, or 0 for none
    reps: handle of a Slice_hv_Replacement list
    Returns a new handle of a Knot.
    """

def hv_ReplaceSingle(tmpl: Handle, old: Handle, new: Handle) -> Handle:
    """The template with the role old replaced by new: tmpl x new x old^-1.

    tmpl: handle of a HyperBinary
    old: handle of a HyperBinary
    new: handle of a HyperBinary
    Returns a new handle of a Knot.
    """

def hv_Replacement_CTor() -> Handle:
    """An empty Replacement (every part zero).

    Returns a new handle of a Replacement.
    """

def hv_Replacement_New_Get(handle: Handle) -> Handle:
    """The part that replaces it (-1 when absent).

    handle: handle of the receiver, a Replacement
    Returns a new handle of a HyperBinary.
    """

def hv_Replacement_New_Set(handle: Handle, val: Handle) -> None:
    """Sets the part that replaces it.

    handle: handle of the receiver, a Replacement
    val: handle of a HyperBinary, or 0 for none
    """

def hv_Replacement_Old_Get(handle: Handle) -> Handle:
    """The part to be replaced (-1 when absent).

    handle: handle of the receiver, a Replacement
    Returns a new handle of a HyperBinary.
    """

def hv_Replacement_Old_Set(handle: Handle, val: Handle) -> None:
    """Sets the part to be replaced.

    handle: handle of the receiver, a Replacement
    val: handle of a HyperBinary, or 0 for none
    """

def hv_Representer_Repr(_handle: Handle, opts: int) -> str:
    """The detailed text form of the Representer under the options.

    _handle: handle of the receiver, a Representer
    """

def hv_Seed128Zero() -> Handle:
    """The zero seed (0, 0).

    Returns a new handle of a Seed128.
    """

def hv_Seed128_CTor() -> Handle:
    """An empty Seed128 (every part zero).

    Returns a new handle of a Seed128.
    """

def hv_Seed128_High(_handle: Handle) -> int:
    """The high word of the seed.

    _handle: handle of the receiver, a Seed128
    """

def hv_Seed128_IsZero(_handle: Handle) -> bool:
    """Whether both words are 0.

    _handle: handle of the receiver, a Seed128
    """

def hv_Seed128_Low(_handle: Handle) -> int:
    """The low word of the seed.

    _handle: handle of the receiver, a Seed128
    """

def hv_Seed128_NewPCG(_handle: Handle) -> Handle:
    """A new PCG generator whose state is the seed.

    _handle: handle of the receiver, a Seed128
    Returns a new handle of a PcgGenerator.
    """

def hv_Seed128_String(_handle: Handle) -> str:
    """The short text form of the Seed128.

    _handle: handle of the receiver, a Seed128
    """

def hv_SegmentMask(model: int) -> int:
    """The mask of an offset, 2^s - 1; 0 for an unknown model."""

def hv_SegmentSize(model: int) -> int:
    """The number of bits of a segment, 2^s."""

def hv_Sequence_CTor() -> Handle:
    """An empty Sequence (every part zero).

    Returns a new handle of a Sequence.
    """

def hv_Sequence_Exponent(_handle: Handle) -> int:
    """The power to which the Sequence's base vector is raised.

    _handle: handle of the receiver, a Sequence
    """

def hv_Sequence_Hint(_handle: Handle) -> int:
    """The kind tag of the Sequence (HyperBinaryProto.Hint).

    _handle: handle of the receiver, a Sequence
    """

def hv_Sequence_Power(_handle: Handle, p: int) -> Handle:
    """The Sequence raised to the power p, as its kind raises it.

    _handle: handle of the receiver, a Sequence
    Returns a new handle of a HyperBinary.
    """

def hv_Sequence_Repr(_handle: Handle, opts: int) -> str:
    """The detailed text form of the Sequence under the options.

    _handle: handle of the receiver, a Sequence
    """

def hv_Sequence_Start(_handle: Handle) -> int:
    """The position of the first member.

    _handle: handle of the receiver, a Sequence
    """

def hv_Sequence_String(_handle: Handle) -> str:
    """The short text form of the Sequence.

    _handle: handle of the receiver, a Sequence
    """

def hv_Sequence_ToProto(_handle: Handle, ctx: Handle) -> Handle:
    """The wire record of the Sequence.

    _handle: handle of the receiver, a Sequence
    ctx: handle of a call context, or 0 for none
    Returns a new handle of a HyperBinaryProto.
    """

def hv_Set_CTor() -> Handle:
    """An empty Set (every part zero).

    Returns a new handle of a Set.
    """

def hv_Set_Exponent(_handle: Handle) -> int:
    """The power to which the Set's base vector is raised.

    _handle: handle of the receiver, a Set
    """

def hv_Set_Hint(_handle: Handle) -> int:
    """The kind tag of the Set (HyperBinaryProto.Hint).

    _handle: handle of the receiver, a Set
    """

def hv_Set_Power(_handle: Handle, p: int) -> Handle:
    """The Set raised to the power p, as its kind raises it.

    _handle: handle of the receiver, a Set
    Returns a new handle of a HyperBinary.
    """

def hv_Set_Repr(_handle: Handle, opts: int) -> str:
    """The detailed text form of the Set under the options.

    _handle: handle of the receiver, a Set
    """

def hv_Set_String(_handle: Handle) -> str:
    """The short text form of the Set.

    _handle: handle of the receiver, a Set
    """

def hv_Set_ToProto(_handle: Handle, ctx: Handle) -> Handle:
    """The wire record of the Set.

    _handle: handle of the receiver, a Set
    ctx: handle of a call context, or 0 for none
    Returns a new handle of a HyperBinaryProto.
    """

def hv_Sparkle_CTor() -> Handle:
    """An empty Sparkle (every part zero).

    Returns a new handle of a Sparkle.
    """

def hv_Sparkle_Clone(_handle: Handle) -> Handle:
    """An independent copy, as the Sparkle kind makes it.

    _handle: handle of the receiver, a Sparkle
    Returns a new handle of a HyperBinary.
    """

def hv_Sparkle_Exponent(_handle: Handle) -> int:
    """The power to which the Sparkle's base vector is raised.

    _handle: handle of the receiver, a Sparkle
    """

def hv_Sparkle_Hint(_handle: Handle) -> int:
    """The kind tag of the Sparkle (HyperBinaryProto.Hint).

    _handle: handle of the receiver, a Sparkle
    """

def hv_Sparkle_Power(_handle: Handle, p: int) -> Handle:
    """The Sparkle raised to the power p, as its kind raises it.

    _handle: handle of the receiver, a Sparkle
    Returns a new handle of a HyperBinary.
    """

def hv_Sparkle_Repr(_handle: Handle, opts: int) -> str:
    """The detailed text form of the Sparkle under the options.

    _handle: handle of the receiver, a Sparkle
    """

def hv_Sparkle_String(_handle: Handle) -> str:
    """The short text form of the Sparkle.

    _handle: handle of the receiver, a Sparkle
    """

def hv_Sparkle_ToProto(_handle: Handle, ctx: Handle) -> Handle:
    """The wire record of the Sparkle.

    _handle: handle of the receiver, a Sparkle
    ctx: handle of a call context, or 0 for none
    Returns a new handle of a HyperBinaryProto.
    """

def hv_SparseOperation_CTor() -> Handle:
    """An empty SparseOperation (every part zero).

    Returns a new handle of a SparseOperation.
    """

def hv_SparseOperation_Cardinality(_handle: Handle) -> int:
    """The number of segments of the SparseOperation's model.

    _handle: handle of the receiver, a SparseOperation
    """

def hv_SparseOperation_Model(_handle: Handle) -> int:
    """The model of the SparseOperation.

    _handle: handle of the receiver, a SparseOperation
    """

def hv_SparseOperation_RNG(_handle: Handle) -> Handle:
    """A random-number object drawing from the operation's stream.

    _handle: handle of the receiver, a SparseOperation
    Returns a new handle of a RNG.
    """

def hv_SparseOperation_Seed(_handle: Handle) -> Handle:
    """The seed the operation was made with.

    _handle: handle of the receiver, a SparseOperation
    Returns a new handle of a Seed128.
    """

def hv_SparseOperation_Sparsity(_handle: Handle) -> float:
    """The fraction of bits on in the operation's model.

    _handle: handle of the receiver, a SparseOperation
    """

def hv_SparseOperation_String(_handle: Handle) -> str:
    """The short text form of the SparseOperation.

    _handle: handle of the receiver, a SparseOperation
    """

def hv_SparseOperation_Uint64(_handle: Handle) -> int:
    """One 64-bit draw from the operation's stream.

    _handle: handle of the receiver, a SparseOperation
    """

def hv_SparseOperation_Width(_handle: Handle) -> int:
    """The width of the SparseOperation's model in bits.

    _handle: handle of the receiver, a SparseOperation
    """

def hv_SparseOperation_WidthOffset(_handle: Handle) -> int:
    """The width offset w of the operation's model.

    _handle: handle of the receiver, a SparseOperation
    """

def hv_SparseSegmented_CTor() -> Handle:
    """An empty SparseSegmented (every part zero).

    Returns a new handle of a SparseSegmented.
    """

def hv_SparseSegmented_Cardinality(_handle: Handle) -> int:
    """The number of segments of the SparseSegmented's model.

    _handle: handle of the receiver, a SparseSegmented
    """

def hv_SparseSegmented_Clone(_handle: Handle) -> Handle:
    """An independent copy, as the SparseSegmented kind makes it.

    _handle: handle of the receiver, a SparseSegmented
    Returns a new handle of a HyperBinary.
    """

def hv_SparseSegmented_Core(_handle: Handle) -> Handle:
    """The plain vector that measures and operators use (a snapshot for a learner).

    _handle: handle of the receiver, a SparseSegmented
    Returns a new handle of a SparseSegmented.
    """

def hv_SparseSegmented_Exponent(_handle: Handle) -> int:
    """The power to which the SparseSegmented's base vector is raised.

    _handle: handle of the receiver, a SparseSegmented
    """

def hv_SparseSegmented_Hamming(_handle: Handle, incoming: Handle) -> int:
    """The number of bits in which the two vectors differ.

    _handle: handle of the receiver, a SparseSegmented
    incoming: handle of a SparseSegmented
    """

def hv_SparseSegmented_Hint(_handle: Handle) -> int:
    """The kind tag of the SparseSegmented (HyperBinaryProto.Hint).

    _handle: handle of the receiver, a SparseSegmented
    """

def hv_SparseSegmented_IsIdentity(_handle: Handle) -> bool:
    """Whether the vector is the identity (has no stored offsets).

    _handle: handle of the receiver, a SparseSegmented
    """

def hv_SparseSegmented_Model(_handle: Handle) -> int:
    """The model of the SparseSegmented.

    _handle: handle of the receiver, a SparseSegmented
    """

def hv_SparseSegmented_Offset(_handle: Handle, seg: int) -> int:
    """The offset of segment seg.

    _handle: handle of the receiver, a SparseSegmented
    """

def hv_SparseSegmented_Offsets(_handle: Handle) -> Handle:
    """A new list of the offsets, one per segment in segment order.

    _handle: handle of the receiver, a SparseSegmented
    Returns a new handle of a Slice_uint32.
    """

def hv_SparseSegmented_On(_handle: Handle, idx: int) -> bool:
    """Whether bit idx is on.

    _handle: handle of the receiver, a SparseSegmented
    """

def hv_SparseSegmented_Overlap(_handle: Handle, incoming: Handle) -> int:
    """The number of segments in which the two vectors have the same offset.

    _handle: handle of the receiver, a SparseSegmented
    incoming: handle of a SparseSegmented
    """

def hv_SparseSegmented_Power(_handle: Handle, p: int) -> Handle:
    """The SparseSegmented raised to the power p, as its kind raises it.

    _handle: handle of the receiver, a SparseSegmented
    Returns a new handle of a HyperBinary.
    """

def hv_SparseSegmented_Repr(_handle: Handle, opts: int) -> str:
    """The detailed text form of the SparseSegmented under the options.

    _handle: handle of the receiver, a SparseSegmented
    """

def hv_SparseSegmented_StableHash(_handle: Handle) -> int:
    """The stable hash of the SparseSegmented's core.

    _handle: handle of the receiver, a SparseSegmented
    """

def hv_SparseSegmented_String(_handle: Handle) -> str:
    """The short text form of the SparseSegmented.

    _handle: handle of the receiver, a SparseSegmented
    """

def hv_SparseSegmented_ToProto(_handle: Handle, ctx: Handle) -> Handle:
    """The wire record of the SparseSegmented.

    _handle: handle of the receiver, a SparseSegmented
    ctx: handle of a call context, or 0 for none
    Returns a new handle of a HyperBinaryProto.
    """

def hv_SparseSegmented_Width(_handle: Handle) -> int:
    """The width of the SparseSegmented's model in bits.

    _handle: handle of the receiver, a SparseSegmented
    """

def hv_Sparsity(model: int) -> float:
    """The fraction of bits on, 1 / 2^s."""

def hv_SparsityOffset(model: int) -> int:
    """The sparsity offset s of the model (a segment has 2^s bits); 0 for an unknown model."""

def hv_ThresNoise(model: int) -> int:
    """The noise threshold of overlaps (8)."""

def hv_UniformSet_CTor() -> Handle:
    """A new empty hv_UniformSet list (length 0, capacity 0).

    Returns a new handle of a hv_UniformSet.
    """

def hv_UniformSet_Cardinality(_handle: Handle) -> int:
    """The number of segments of the UniformSet's first member's model.

    _handle: handle of the receiver, a UniformSet
    """

def hv_UniformSet_Clone(_handle: Handle) -> Handle:
    """A collection of the UniformSet's members' clones, with its weights.

    _handle: handle of the receiver, a UniformSet
    Returns a new handle of a HyperBinarySet.
    """

def hv_UniformSet_Count(_handle: Handle) -> int:
    """The number of members of the UniformSet.

    _handle: handle of the receiver, a UniformSet
    """

def hv_UniformSet_InnerProd(_handle: Handle, hb: Handle) -> float:
    """The overlap of hb with the UniformSet's members, weighted (the mean for a uniform collection).

    _handle: handle of the receiver, a UniformSet
    hb: handle of a HyperBinary
    """

def hv_UniformSet_Model(_handle: Handle) -> int:
    """The model of the UniformSet's first member.

    _handle: handle of the receiver, a UniformSet
    """

def hv_UniformSet_String(_handle: Handle) -> str:
    """The short text form of the UniformSet.

    _handle: handle of the receiver, a UniformSet
    """

def hv_UniformSet_ToProto(_handle: Handle, ctx: Handle) -> Handle:
    """The wire record of the UniformSet.

    _handle: handle of the receiver, a UniformSet
    ctx: handle of a call context, or 0 for none
    Returns a new handle of a HyperBinarySetProto.
    """

def hv_UniformSet_Width(_handle: Handle) -> int:
    """The width of the UniformSet's first member's model in bits.

    _handle: handle of the receiver, a UniformSet
    """

def hv_UniformSet_append(handle: Handle, value: int) -> None:
    """Adds value after the last element.

    handle: handle of a hv_UniformSet
    """

def hv_UniformSet_elem(handle: Handle, idx: int) -> Handle:
    """The element at position idx (0 is the first).

    handle: handle of a hv_UniformSet
    Returns a new handle of a HyperBinary.
    """

def hv_UniformSet_len(handle: Handle) -> int:
    """The list's length; 0 when the handle names no list.

    handle: handle of the receiver, a hv_UniformSet
    """

def hv_UniformSet_set(handle: Handle, idx: int, value: int) -> None:
    """Replaces the element at position idx.

    handle: handle of a hv_UniformSet
    """

def hv_UniformSet_subslice(handle: Handle, st: int, ed: int) -> Handle:
    """A new list viewing positions st to ed - 1 of the source's storage.

    handle: handle of a hv_UniformSet list
    Returns a new handle of a hv_UniformSet.
    """

def hv_UnloadDomain(ctx: Handle, d: Handle) -> Handle:
    """The domain a wire record names (the default domain for none).

    ctx: handle of a call context, or 0 for none
    d: handle of a api.Domain, or 0 for none
    Returns a new handle of a Domain.
    """

def hv_UnloadHyperBinary(ctx: Handle, p: Handle) -> Handle:
    """The vector a wire record holds, its stable hash checked.

    ctx: handle of a call context, or 0 for none
    p: handle of a HyperBinaryProto, or 0 for none
    Returns a new handle of a HyperBinary.
    """

def hv_UnloadHyperBinarySet(ctx: Handle, p: Handle) -> Handle:
    """The collection a wire record holds, its checksum checked.

    ctx: handle of a call context, or 0 for none
    p: handle of a HyperBinarySetProto, or 0 for none
    Returns a new handle of a HyperBinarySet.
    """

def hv_UnloadPod(ctx: Handle, pod: Handle) -> Handle:
    """The pod a wire record names (the default pod for none).

    ctx: handle of a call context, or 0 for none
    pod: handle of a api.Pod, or 0 for none
    Returns a new handle of a Pod.
    """

def hv_UnmarshalHyperBinaryProto(raw: Handle) -> Handle:
    """A new record decoded from a byte list.

    raw: handle of a Slice_byte list
    Returns a new handle of a HyperBinaryProto.
    """

def hv_WeightedSet_CTor() -> Handle:
    """An empty WeightedSet (every part zero).

    Returns a new handle of a WeightedSet.
    """

def hv_WeightedSet_Cardinality(_handle: Handle) -> int:
    """The number of segments of the WeightedSet's first member's model.

    _handle: handle of the receiver, a WeightedSet
    """

def hv_WeightedSet_Clone(_handle: Handle) -> Handle:
    """A collection of the WeightedSet's members' clones, with its weights.

    _handle: handle of the receiver, a WeightedSet
    Returns a new handle of a HyperBinarySet.
    """

def hv_WeightedSet_Count(_handle: Handle) -> int:
    """The number of members of the WeightedSet.

    _handle: handle of the receiver, a WeightedSet
    """

def hv_WeightedSet_InnerProd(_handle: Handle, hb: Handle) -> float:
    """The overlap of hb with the WeightedSet's members, weighted (the mean for a uniform collection).

    _handle: handle of the receiver, a WeightedSet
    hb: handle of a HyperBinary
    """

def hv_WeightedSet_Model(_handle: Handle) -> int:
    """The model of the WeightedSet's first member.

    _handle: handle of the receiver, a WeightedSet
    """

def hv_WeightedSet_String(_handle: Handle) -> str:
    """The short text form of the WeightedSet.

    _handle: handle of the receiver, a WeightedSet
    """

def hv_WeightedSet_ToProto(_handle: Handle, ctx: Handle) -> Handle:
    """The wire record of the WeightedSet.

    _handle: handle of the receiver, a WeightedSet
    ctx: handle of a call context, or 0 for none
    Returns a new handle of a HyperBinarySetProto.
    """

def hv_WeightedSet_Width(_handle: Handle) -> int:
    """The width of the WeightedSet's first member's model in bits.

    _handle: handle of the receiver, a WeightedSet
    """

def hv_Width(model: int) -> int:
    """The width in bits, 2^w in 32 bits (0 for MODEL_4G_16BIT, 1 for an unknown model)."""

def hv_WidthOffset(model: int) -> int:
    """The width offset w of the model (a vector has 2^w bits); 0 for an unknown model."""

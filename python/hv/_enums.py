"""The enumerations of the package: models, text-form options, kind tags and
prewired symbols. Their numbers are those of the wire schema."""

from __future__ import annotations

import enum

from . import _functions
from ._kinds import Hint

__all__ = ["Model", "ReprOptions", "Hint", "Prewired"]


class Model(enum.IntEnum):
    """A vector model: the width of a vector and the size of its segments.

    A vector of a model has `cardinality` segments of `segment_size` bits,
    exactly one bit on in each; the offset of that bit takes
    `offset_bits` bits.
    """

    MODEL_64K_8BIT = 1
    MODEL_1M_10BIT = 2
    MODEL_16M_12BIT = 3
    MODEL_256M_14BIT = 4
    MODEL_4G_16BIT = 5

    @property
    def width(self) -> int:
        """The number of bits of a vector (2**32 for MODEL_4G_16BIT)."""
        return 1 << _functions.hv_WidthOffset(self)

    @property
    def cardinality(self) -> int:
        """The number of segments, which is also the number of bits on."""
        return _functions.hv_Cardinality(self)

    @property
    def segment_size(self) -> int:
        """The number of bits of one segment."""
        return _functions.hv_SegmentSize(self)

    @property
    def offset_bits(self) -> int:
        """The number of bits of one packed offset (8 to 16)."""
        return _functions.hv_SparsityOffset(self)

    @property
    def sparsity(self) -> float:
        """The fraction of bits that are on."""
        return _functions.hv_Sparsity(self)

    @property
    def packed_size(self) -> int:
        """The number of bytes of a vector's packed offsets."""
        return _functions.hv_OffsetsTotalByte(self)


class ReprOptions(enum.IntFlag):
    """How the detailed text form shows 64-bit values (hashes, ids, seeds).

    With no option a value shows its low 16 bits ("0x..cdef");
    FULL_VALUES shows all 64 bits and wins over OMIT_VALUES, which leaves
    the values out.
    """

    FULL_VALUES = 1
    OMIT_VALUES = 2


class Prewired(enum.IntEnum):
    """Symbols with vectors of their own in every domain.

    The markers are bound into sets, sequences and records; the step names
    the positions of a sequence.
    """

    UNKNOWN = 0
    STEP = 1
    FALSE = 2
    TRUE = 3
    BEGIN = 4
    END = 5
    DOWN = 6
    UP = 7
    LEFT = 8
    RIGHT = 9
    SET_MARKER = 16
    SEQUENCE_MARKER = 17
    OCTOPUS_MARKER = 18

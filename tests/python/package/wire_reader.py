"""A small reader of the wire records that the native module writes, for
tests that look at a record's raw fields (the standard Protocol Buffers
encoding of `orvane.api.HyperBinaryProto`) without a Protocol Buffers
runtime."""

from __future__ import annotations

import struct

__all__ = ["Record", "varint_field"]

_VARINT, _FIXED64, _LEN, _FIXED32 = 0, 1, 2, 5


def _read_varint(data: bytes, pos: int) -> tuple[int, int]:
    result = shift = 0
    while True:
        if pos >= len(data):
            raise ValueError("truncated record")
        byte = data[pos]
        pos += 1
        result |= (byte & 0x7F) << shift
        if not byte & 0x80:
            return result, pos
        shift += 7
        if shift >= 70:
            raise ValueError("malformed varint in record")


def _encode_varint(value: int) -> bytes:
    value &= (1 << 64) - 1
    out = bytearray()
    while True:
        low = value & 0x7F
        value >>= 7
        if value:
            out.append(low | 0x80)
        else:
            out.append(low)
            return bytes(out)


def varint_field(number: int, value: int) -> bytes:
    """The encoding of one varint field; appended to a record it overrides
    an earlier value of the same field."""
    return _encode_varint(number << 3 | _VARINT) + _encode_varint(value)


def _zigzag(value: int) -> int:
    value &= 0xFFFFFFFF
    return (value >> 1) ^ -(value & 1)


class Record:
    """The fields of one encoded message, by field number, in order."""

    __slots__ = ("_fields",)

    def __init__(self, data: bytes) -> None:
        fields: dict[int, list[tuple[int, object]]] = {}
        pos = 0
        while pos < len(data):
            key, pos = _read_varint(data, pos)
            number, wire = key >> 3, key & 7
            value: object
            if wire == _VARINT:
                value, pos = _read_varint(data, pos)
            elif wire == _FIXED64:
                value, pos = data[pos:pos + 8], pos + 8
            elif wire == _LEN:
                size, pos = _read_varint(data, pos)
                value, pos = data[pos:pos + size], pos + size
            elif wire == _FIXED32:
                value, pos = data[pos:pos + 4], pos + 4
            else:
                raise ValueError(f"unsupported wire type {wire} in record")
            if pos > len(data):
                raise ValueError("truncated record")
            fields.setdefault(number, []).append((wire, value))
        self._fields = fields

    def has(self, number: int) -> bool:
        return number in self._fields

    def _last(self, number: int) -> tuple[int, object] | None:
        values = self._fields.get(number)
        return values[-1] if values else None

    def uint(self, number: int) -> int:
        """A varint field (0 when absent)."""
        found = self._last(number)
        return found[1] if found and found[0] == _VARINT else 0  # type: ignore[return-value]

    def int32(self, number: int) -> int:
        """An int32 field, which negative values fill with ten bytes."""
        value = self.uint(number) & 0xFFFFFFFF
        return value - (1 << 32) if value & 0x80000000 else value

    def sint32(self, number: int) -> int:
        """A zigzag-encoded sint32 field."""
        return _zigzag(self.uint(number))

    def fixed64(self, number: int) -> int:
        found = self._last(number)
        if not found or found[0] != _FIXED64:
            return 0
        return struct.unpack("<Q", found[1])[0]  # type: ignore[arg-type]

    def double(self, number: int) -> float:
        found = self._last(number)
        if not found or found[0] != _FIXED64:
            return 0.0
        return struct.unpack("<d", found[1])[0]  # type: ignore[arg-type]

    def raw(self, number: int) -> bytes:
        """A bytes field, or a nested message left encoded (empty when absent)."""
        found = self._last(number)
        return found[1] if found and found[0] == _LEN else b""  # type: ignore[return-value]

    def string(self, number: int) -> str:
        return self.raw(number).decode("utf-8")

    def message(self, number: int) -> Record | None:
        """A nested message, or None when absent."""
        found = self._last(number)
        if not found or found[0] != _LEN:
            return None
        return Record(found[1])  # type: ignore[arg-type]

    def repeated_bytes(self, number: int) -> list[bytes]:
        return [v for w, v in self._fields.get(number, []) if w == _LEN]  # type: ignore[misc]

    def repeated_strings(self, number: int) -> list[str]:
        return [b.decode("utf-8") for b in self.repeated_bytes(number)]

    def repeated_doubles(self, number: int) -> list[float]:
        """A repeated double field, packed or not."""
        out: list[float] = []
        for wire, value in self._fields.get(number, []):
            if wire == _LEN:
                raw = value
                out.extend(struct.unpack(f"<{len(raw) // 8}d", raw))  # type: ignore[arg-type]
            elif wire == _FIXED64:
                out.append(struct.unpack("<d", value)[0])  # type: ignore[arg-type]
        return out

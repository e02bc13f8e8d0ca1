"""An independent pure-Python model of the vector drawing, used to check the
module's bits: the 128-bit PCG with DXSM output, and the cutting of each
64-bit output into four 16-bit fields for the four segments of a group."""

MASK64 = (1 << 64) - 1
MASK128 = (1 << 128) - 1
MULTIPLIER = (0x2360ED051FC65DA4 << 64) | 0x4385DF649FCCF645
INCREMENT = (0x5851F42D4C957F2D << 64) | 0x14057B7EF767814F


class Pcg:
    def __init__(self, high: int, low: int):
        self.state = (high << 64) | low

    def next(self) -> int:
        self.state = (self.state * MULTIPLIER + INCREMENT) & MASK128
        hi, lo = self.state >> 64, self.state & MASK64
        x = hi
        x ^= x >> 32
        x = (x * 0xDA942042E4DD58B5) & MASK64
        x ^= x >> 48
        return (x * (lo | 1)) & MASK64


def random_offsets(segments: int, bits: int, high: int, low: int, exponent: int = 1) -> list:
    pcg, out = Pcg(high, low), []
    for _ in range(segments // 4):
        v = pcg.next()
        for shift in (48, 32, 16, 0):
            out.append((((v >> shift) & 0xFFFF) * exponent) % (1 << bits))
    return out


def pack(offsets: list, bits: int) -> bytes:
    """The packed layout: groups of four offsets as big-endian 4*bits integers."""
    out = bytearray()
    for g in range(0, len(offsets), 4):
        v = 0
        for o in offsets[g:g + 4]:
            v = (v << bits) | (o % (1 << bits))
        out += v.to_bytes(bits // 2, "big")
    return bytes(out)

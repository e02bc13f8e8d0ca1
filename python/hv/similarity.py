"""How alike hypervectors are.

Every measure looks at the vectors' bits only, whatever their kinds. The
overlap counts the segments in which two vectors agree: a vector overlaps
itself in every segment and an unrelated one in about one. The frame
measures compare collections, each standing for the frame its members span.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import TYPE_CHECKING, TypeVar

from . import _functions
from ._base import call
from ._collections import HyperBinarySet, UniformSet
from ._vectors import HyperBinary, _as_vector, _numpy, _vectors

if TYPE_CHECKING:
    import numpy as np

__all__ = [
    "overlap", "hamming", "jaccard_distance", "jaccard_index", "equal", "inner_product",
    "overlaps", "nearest", "frame_inner_product", "frame_cross", "frame_correlation",
    "frame_cross_noise", "frame_coefficient",
]

V = TypeVar("V", bound=HyperBinary)


def _pair(x: object, y: object) -> tuple[int, int]:
    # The callers hold both vectors for the length of the call.
    return _as_vector(x, "the first vector")._h, _as_vector(y, "the second vector")._h


def overlap(x: HyperBinary, y: HyperBinary) -> int:
    """The number of segments in which the two vectors have the same offset."""
    return call(_functions.hv_Overlap, *_pair(x, y))


def hamming(x: HyperBinary, y: HyperBinary) -> int:
    """The number of bits in which the two vectors differ."""
    return call(_functions.hv_Hamming, *_pair(x, y))


def jaccard_distance(x: HyperBinary, y: HyperBinary) -> float:
    """The Hamming distance divided by the overlap: 0 for equal vectors,
    +inf for vectors that agree in no segment. It is not bounded by 1: two
    unrelated vectors of the default model, overlapping in one segment,
    are 510 apart."""
    return call(_functions.hv_JaccardDistance, *_pair(x, y))


def jaccard_index(x: HyperBinary, y: HyperBinary) -> float:
    """1 minus the Jaccard distance: 1 for equal vectors, negative for
    vectors that agree in fewer than about two thirds of their segments."""
    return call(_functions.hv_JaccardIndex, *_pair(x, y))


def equal(x: HyperBinary, y: HyperBinary) -> bool:
    """Whether the two vectors have the same bits (equal stable hashes)."""
    return call(_functions.hv_Equal, *_pair(x, y))


def inner_product(x: HyperBinary, y: HyperBinary) -> int:
    """The inner product of the vectors' bits, which is their overlap."""
    return call(_functions.hv_InnerProd, *_pair(x, y))


def overlaps(probe: HyperBinary, vectors: Iterable[HyperBinary]) -> np.ndarray:
    """The overlap of a probe with each vector, as an int32 array."""
    np = _numpy()
    p = _as_vector(probe, "the probe")._h
    vs = _vectors(vectors, "vectors to compare")
    return np.array([call(_functions.hv_Overlap, p, v._h) for v in vs], dtype=np.int32)


def nearest(probe: HyperBinary, candidates: Iterable[V]) -> V:
    """The candidate that overlaps the probe most (the first of equals):
    the clean-up step that turns a noisy vector into a known one."""
    vs = _vectors(candidates, "candidates")
    if not vs:
        raise ValueError("nearest() needs at least one candidate")
    scores = overlaps(probe, vs)
    return vs[int(scores.argmax())]  # type: ignore[return-value]


def _frame(value: object, what: str) -> HyperBinarySet:
    if isinstance(value, HyperBinarySet):
        return value
    return UniformSet(_vectors(value, what))  # type: ignore[arg-type]


def frame_inner_product(a: HyperBinarySet | Iterable[HyperBinary],
                        b: HyperBinarySet | Iterable[HyperBinary]) -> float:
    """How much two frames share beyond chance: 1 for equal single-vector
    frames, about 0 for unrelated ones."""
    first, second = _frame(a, "the first frame"), _frame(b, "the second frame")
    return call(_functions.hv_FrameInnerProduct, first._h, second._h)


def frame_cross(a: HyperBinarySet | Iterable[HyperBinary],
                b: HyperBinarySet | Iterable[HyperBinary]) -> float:
    """How much two frames differ: 0 for equal single-vector frames, about 1
    for unrelated ones."""
    first, second = _frame(a, "the first frame"), _frame(b, "the second frame")
    return call(_functions.hv_FrameCross, first._h, second._h)


def frame_correlation(a: HyperBinarySet | Iterable[HyperBinary],
                      b: HyperBinarySet | Iterable[HyperBinary]) -> float:
    """The frame inner product normalised by the frames' own:
    FIP(a, b) / sqrt(FIP(a, a) * FIP(b, b)); 1 for equal frames."""
    first, second = _frame(a, "the first frame"), _frame(b, "the second frame")
    return call(_functions.hv_FrameCorrelation, first._h, second._h)


def frame_cross_noise(a: HyperBinarySet | Iterable[HyperBinary],
                      b: HyperBinarySet | Iterable[HyperBinary]) -> float:
    """The product of the member counts minus the frame inner product."""
    first, second = _frame(a, "the first frame"), _frame(b, "the second frame")
    return call(_functions.hv_FrameCrossNoise, first._h, second._h)


def frame_coefficient(frame: HyperBinarySet | Iterable[HyperBinary], probe: HyperBinary) -> float:
    """How much a probe is present in a frame beyond chance."""
    collection = _frame(frame, "the frame")
    return call(_functions.hv_FrameCoefficient, collection._h, _as_vector(probe, "the probe")._h)

"""Encoders of numbers: values and feature rows to vectors whose overlap
follows the distance of what they encode.

Every encoder is drawn from sparkles of its `domain` (and `model`), so the
same parameters give the same bits in every process, on every machine.
Values are turned into segment choices with integer arithmetic and IEEE
float64 operations that are exactly rounded (subtraction, multiplication,
division, `numpy.rint`, which rounds half to even); nothing that decides
a bit goes through a transcendental function or a platform's BLAS.

`encode(values)` encodes a one-dimensional array (one value per row of the
`hv.Block` it answers) and calling an encoder encodes one value as a plain
vector. The profiles, overlap / cardinality against the distance of two
values, are drawn in `docs/img/` by `docs/plot_encoders.py`:

- `Level`: a ramp between two unrelated vectors; overlap falls linearly
  with the level distance, from C at the same level to chance between the
  first and the last.
- `Thermometer`: the same ramp with the segments taken in their own order,
  so level i is the "high" vector's segments 0 .. cut(i) - 1 and the "low"
  vector's rest.
- `Circular`: a ramp around a circle: overlap falls linearly with the
  circular distance and wraps (0 and `period` encode alike, `period / 2`
  apart is the least similar).
- `FractionalPower`: segment i holds floor(x · scale · b_i + u_i) mod S
  for a random integer b_i and a random dither u_i in [0, 1): binding adds
  values (`enc(x) * enc(y) == enc(x + y)` for integers at scale 1), and
  nearby values agree where the rounding agrees.
- `RandomProjection`: dense feature vectors to block codes by the signs of
  random projections; overlap / C is about (1 - angle / pi) ** bits.
- `FeatureEncoder`: tabular rows to one vector per row, the bundle of each
  feature's key bound with the encoding of its value (a scikit-learn style
  transformer).
"""

from __future__ import annotations

import os
import weakref
from collections.abc import Callable, Hashable
from typing import TYPE_CHECKING, Any

from . import _native_ext
from ._base import check_int
from ._block import Block, sparkles, threads
from ._enums import Model
from ._estimator import Params, not_fitted
from ._naming import Domain, DomainLike, SeedLike, as_domain, as_seed
from ._vectors import DEFAULT_MODEL, SparseSegmented, _numpy, as_model

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

__all__ = ["Level", "Thermometer", "Circular", "FractionalPower", "RandomProjection",
           "FeatureEncoder", "bundle_choices", "auto_levels", "auto_model", "AUTO_LEVELS",
           "INTEGER_LEVELS", "SEGMENTS_PER_FEATURE"]

# Offsets handled at once, to bound the memory of big batches.
_CHUNK_ELEMENTS = 1 << 22
# Projections summed at once: small enough for the sums to stay in cache.
_PROJECTION_ELEMENTS = 1 << 16
# The largest table of every level's vector that a graded encoder keeps.
_TABLE_BYTES = 64 << 20
# Random integers drawn at once for a projection's planes (int64 each).
_PLANE_ELEMENTS = 1 << 21


def _empty(shape: tuple[int, ...], dtype: Any) -> np.ndarray | None:
    """An uninitialised array, or None when it cannot be had. A size past
    the machine's physical memory is refused before the allocator is asked:
    an allocator may not answer a request of petabytes with a clean failure
    (a sanitizer's aborts the process)."""
    xp = _numpy()
    need = int(xp.dtype(dtype).itemsize)
    for n in shape:
        need *= int(n)
    try:
        physical = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (AttributeError, ValueError, OSError):
        physical = 0  # unknown: the allocator decides
    if physical > 0 and need > physical:
        return None
    try:
        made: np.ndarray = xp.empty(shape, dtype=dtype)
    except (MemoryError, ValueError):
        return None
    return made
# The most levels of a graded encoder: its exact integer arithmetic
# (level · C, positions · 2 · levels · C) stays far inside int64.
_MAX_LEVELS = 1 << 32
# The most features of a projection: the native code counts them in an int.
_MAX_FEATURES = (1 << 31) - 1
# The most operands of `bundle_choices`: the draws take about 12 bytes per
# operand (16M: 200 MB), and a bundle of more is nothing one could store.
_MAX_OPERANDS = 1 << 24

# The random material of encoders (sparkle offsets and what is derived from
# them), shared by the encoders that hold it and freed with the last of
# them: the dictionary holds its arrays weakly, so nothing outlives its
# owners and no count of entries needs a bound. It takes no lock (which a
# fork could leave held): two threads that miss at once compute the same
# array, and the first one stored is kept.
_shared: weakref.WeakValueDictionary[Hashable, Any] = weakref.WeakValueDictionary()


def _shared_array(key: Hashable, make: Callable[[], np.ndarray]) -> np.ndarray:
    """The array cached under `key`, made (read-only) if no live owner holds it."""
    found: np.ndarray | None = _shared.get(key)
    if found is not None:
        return found
    made = make()
    made.setflags(write=False)
    kept: np.ndarray = _shared.setdefault(key, made)
    return kept


def _sparkle_offsets(domain: Domain, model: Model, *words: str) -> np.ndarray:
    """The offsets of the sparkles of `words` in a domain, as a read-only
    (len(words), C) int64 array: the random material of an encoder."""
    def make() -> np.ndarray:
        offsets: np.ndarray = sparkles(list(words), domain=domain, model=model).offsets.astype(
            _numpy().int64)
        return offsets
    return _shared_array(("sparkles", domain.name, domain.id, int(model), words), make)


def _random_order(domain: Domain, model: Model) -> np.ndarray:
    """A random rank for every segment (a permutation of 0 .. C - 1), from
    two sparkles: segments sorted by the pair of their offsets, ties (rare)
    by segment number."""
    def make() -> np.ndarray:
        xp = _numpy()
        first, second = sparkles(["order.first", "order.second"], domain=domain,
                                 model=model).offsets.astype(xp.int64)
        key = first * model.segment_size + second
        order = xp.argsort(key, kind="stable")
        rank: np.ndarray = xp.empty(model.cardinality, dtype=xp.int64)
        rank[order] = xp.arange(model.cardinality, dtype=xp.int64)
        return rank
    return _shared_array(("order", domain.name, domain.id, int(model)), make)


def _finite(value: object, what: str) -> float:
    """A finite float from a real number (int, float, numpy scalar, 0-d
    array, Fraction, Decimal); bools, complex numbers, text and arrays of
    several values are not numbers here."""
    xp = _numpy()
    if (isinstance(value, (bool, complex, str, bytes, xp.bool_, xp.complexfloating))
            or not hasattr(value, "__float__") or xp.ndim(value) != 0):
        raise TypeError(f"{what} must be a number, not {type(value).__name__}")
    try:
        number = float(value)
    except OverflowError:
        number = float("inf")
    except (TypeError, ValueError):
        raise TypeError(f"{what} must be a number, not {type(value).__name__}") from None
    if number != number or number in (float("inf"), float("-inf")):
        raise ValueError(f"{what} must be finite, got {number}")
    return number


def _integer(value: object, what: str) -> int:
    """An int from anything with __index__ but a bool."""
    if isinstance(value, (bool, _numpy().bool_)) or not hasattr(value, "__index__"):
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}")
    number: int = value.__index__()
    return number


def _integer_in(value: object, what: str, low: int, high: int) -> int:
    """An int from anything with __index__ but a bool, in [low, high]."""
    return check_int(_integer(value, what), what, (low, high))


def _levels(value: object) -> int:
    return _integer_in(value, "levels", 2, _MAX_LEVELS)


def _numbers(values: npt.ArrayLike, what: str) -> np.ndarray:
    """An array of the values as float64: booleans, integers, floats, or
    objects that convert to float (Fraction, Decimal); complex numbers,
    text, dates and records are refused (TypeError) rather than cast."""
    xp = _numpy()
    try:
        arr = xp.asarray(values)
    except (TypeError, ValueError):
        raise TypeError(f"{what} must be real numbers") from None
    if arr.dtype.kind not in "biufO":
        raise TypeError(f"{what} must be real numbers, got an array of {arr.dtype}")
    try:
        result: np.ndarray = arr.astype(xp.float64, copy=False)
    except (TypeError, ValueError, OverflowError) as error:
        raise TypeError(f"{what} must be real numbers ({error})") from None
    return result


def _values(values: npt.ArrayLike) -> np.ndarray:
    """A one-dimensional float64 array of values, none NaN."""
    xp = _numpy()
    arr = _numbers(values, "values")
    if arr.ndim == 0:
        arr = arr.reshape(1)
    if arr.ndim != 1:
        raise ValueError(f"values must be a one-dimensional array, got shape {arr.shape}")
    nan = xp.flatnonzero(xp.isnan(arr))
    if nan.size:
        raise ValueError(f"values must not be NaN (found at index {int(nan[0])})")
    result: np.ndarray = arr
    return result


def _block(offsets: np.ndarray, model: Model) -> Block:
    """The block of an (n, C) array of offsets already reduced modulo S."""
    made: Block = _native_ext.block_from_offsets(Block, int(model), offsets.shape[0],
                                                 _numpy().ascontiguousarray(offsets, dtype=_numpy().uint16))
    return made


class _Encoder:
    """What every value encoder shares: a model, `encode` and `__call__`."""

    _model: Model

    @property
    def model(self) -> Model:
        """The model of the vectors the encoder makes."""
        return self._model

    def _offsets(self, values: np.ndarray, segments: np.ndarray | None = None) -> np.ndarray:
        """The offsets of the encodings of checked values: (n, C) int64, or
        only the columns `segments`."""
        raise NotImplementedError

    def offsets(self, values: npt.ArrayLike) -> np.ndarray:
        """The offsets of the encodings of the values, an (n, C) int64
        array: `encode(values).offsets` without the block."""
        return self._offsets(_values(values))

    def encode(self, values: npt.ArrayLike) -> Block:
        """The block whose row i encodes values[i] (a one-dimensional array
        of numbers; a single number gives one row)."""
        arr = _values(values)
        xp = _numpy()
        c = self._model.cardinality
        step = max(1, _CHUNK_ELEMENTS // c)
        out = xp.empty((arr.shape[0], c), dtype=xp.uint16)  # offsets lie below 2**16
        for start in range(0, arr.shape[0], step):
            out[start:start + step] = self._offsets(arr[start:start + step])
        return _block(out, self._model)

    def __call__(self, value: float) -> SparseSegmented:
        """The encoding of one value, as a plain vector."""
        row: SparseSegmented = self.encode([value])[0]
        return row


class _Graded(_Encoder):
    """Encoders of a finite number of levels. A level's vector is computed
    when a value needs it, so the encoder holds nothing per level. While
    every level's vector takes at most 64 MiB, they are made once, as a
    block, at the first encoding, and encoding takes its rows: a copy of
    packed bytes per value (`Block` indexing, in native code). Two threads
    that make the table at once make the same one."""

    _count: int
    _table: Block | None = None

    def _index(self, values: np.ndarray) -> np.ndarray:
        """The level of each of the checked values."""
        raise NotImplementedError

    def _index_offsets(self, levels: np.ndarray, segments: np.ndarray | None) -> np.ndarray:
        """The offsets of levels: (n, C) int64, or only the columns `segments`."""
        raise NotImplementedError

    def _offsets(self, values: np.ndarray, segments: np.ndarray | None = None) -> np.ndarray:
        return self._index_offsets(self._index(values), segments)

    def table(self) -> Block:
        """Every level's vector: row i is level i. Its offsets are allocated
        at once, so that a table that cannot fit fails at once
        (MemoryError), before any level is computed."""
        if self._table is None:
            xp = _numpy()
            c = self._model.cardinality
            out = _empty((self._count, c), xp.uint16)  # offsets lie below 2**16
            if out is None:
                raise MemoryError(f"a table of {self._count} levels x {c} segments does not fit in "
                                  "memory")
            step = max(1, _CHUNK_ELEMENTS // c)
            for start in range(0, self._count, step):
                levels = xp.arange(start, min(self._count, start + step), dtype=xp.int64)
                out[start:start + step] = self._index_offsets(levels, None)
            self._table = _block(out, self._model)
        return self._table

    def encode(self, values: npt.ArrayLike) -> Block:
        """The block whose row i encodes values[i] (a one-dimensional array
        of numbers; a single number gives one row)."""
        if self._count * self._model.packed_size > _TABLE_BYTES:
            return super().encode(values)
        rows: Block = self.table()[self._index(_values(values))]
        return rows


class _Ramp(_Graded):
    """Levels between two unrelated sparkles, "low" and "high": level i
    takes the high vector's offset in the segments whose rank is below
    cut(i) = i · C // (levels - 1) (exact integers) and the low vector's in
    the others. Two levels i and j differ in |cut(i) - cut(j)| segments, so
    their overlap is C - |cut(i) - cut(j)| plus the chance agreements of
    low and high there (about 1 in S): linear in the level distance, chance
    between the first and the last level. Levels are distinct while
    levels - 1 <= C."""

    def __init__(self, low: float, high: float, levels: int, domain: DomainLike,
                 model: Model | int, ordered: bool) -> None:
        self._low = _finite(low, "low")
        self._high = _finite(high, "high")
        if not self._low < self._high:
            raise ValueError(f"low must be below high, got low={self._low} and high={self._high}")
        if self._high - self._low == float("inf"):
            raise ValueError(f"the range from low={self._low} to high={self._high} is too wide "
                             "for float64")
        self._count = _levels(levels)
        self._model = as_model(model)
        self._domain = as_domain(domain)
        xp = _numpy()
        self._ends = _sparkle_offsets(self._domain, self._model, "low", "high")
        self._rank = (xp.arange(self._model.cardinality, dtype=xp.int64) if ordered
                      else _random_order(self._domain, self._model))

    @property
    def low(self) -> float:
        return self._low

    @property
    def high(self) -> float:
        return self._high

    @property
    def levels(self) -> int:
        return self._count

    def level(self, values: npt.ArrayLike) -> np.ndarray:
        """The level of each value (int64): values clipped to [low, high],
        then round((x - low) / (high - low) · (levels - 1)), half to even.
        NaN is refused (ValueError)."""
        return self._index(_values(values))

    def _index(self, arr: np.ndarray) -> np.ndarray:
        xp = _numpy()
        clipped = xp.clip(arr, self._low, self._high)
        t = (clipped - self._low) / (self._high - self._low) * float(self._count - 1)
        result: np.ndarray = xp.clip(xp.rint(t), 0, self._count - 1).astype(xp.int64)
        return result

    def _index_offsets(self, levels: np.ndarray, segments: np.ndarray | None) -> np.ndarray:
        xp = _numpy()
        low, high = self._ends
        rank = self._rank
        if segments is not None:
            low, high, rank = low[segments], high[segments], rank[segments]
        cuts = levels * self._model.cardinality // (self._count - 1)  # exact: levels <= 2**32
        on = rank[None, :] < cuts[:, None]
        result: np.ndarray = xp.where(on, high[None, :], low[None, :])
        return result


class Level(_Ramp):
    """Graded levels for values in [low, high]: neighbouring levels share
    all but about C / (levels - 1) segments, the first and last are
    unrelated.

    Level i takes the offsets of the sparkle "high" of `domain` in the
    segments whose rank in a random order of the segments (drawn from two
    more sparkles of the domain) is below i · C // (levels - 1), and those
    of the sparkle "low" in the others. The overlap of two levels is C
    minus the segments between their cuts (plus chance agreements, about
    one in S of them): it falls linearly with the level distance.

    A value x is clipped to [low, high] (values outside the range encode
    as the nearest end) and goes to level round((x - low) / (high - low) ·
    (levels - 1)), half to even; NaN raises ValueError.

        >>> enc = Level(0.0, 1.0, levels=5)
        >>> enc(0.5) @ enc(0.75) > enc(0.5) @ enc(1.0)
        True
    """

    def __init__(self, low: float, high: float, levels: int, *, domain: DomainLike = "level",
                 model: Model | int = DEFAULT_MODEL) -> None:
        super().__init__(low, high, levels, domain, model, ordered=False)

    def __repr__(self) -> str:
        return (f"hv.encoders.Level({self._low!r}, {self._high!r}, levels={self._count}, "
                f"domain={self._domain.name!r}, model={self._model.name})")


class Thermometer(_Ramp):
    """The thermometer code of block codes: level i holds the offsets of the
    sparkle "high" of `domain` in segments 0 .. i · C // (levels - 1) - 1
    and those of the sparkle "low" in the rest, so the level is where the
    "high" run ends. The profile is that of `Level` (linear in the level
    distance, chance between the ends), with the changing segments in
    their own order instead of a random one: any prefix of segments is a
    coarser thermometer of the same value. Values are clipped to [low,
    high] and rounded to levels as `Level` does; NaN raises ValueError."""

    def __init__(self, low: float, high: float, levels: int, *,
                 domain: DomainLike = "thermometer", model: Model | int = DEFAULT_MODEL) -> None:
        super().__init__(low, high, levels, domain, model, ordered=True)

    def __repr__(self) -> str:
        return (f"hv.encoders.Thermometer({self._low!r}, {self._high!r}, levels={self._count}, "
                f"domain={self._domain.name!r}, model={self._model.name})")


class Circular(_Graded):
    """Periodic values (angles, hours, days of the year): `levels` positions
    around a circle of length `period`, overlap falling linearly with the
    circular distance and wrapping round.

    Each segment has a rank r in a random order of the segments (from two
    sparkles of `domain`) and is "on" for half of the circle, starting at
    its own place: position p takes the offset of the sparkle "high" where
    (2·p·C - r·levels) mod (2·levels·C) < levels·C and that of "low"
    elsewhere (exact integers). Two positions k steps apart (circularly,
    k <= levels / 2) differ in about 2·k·C / levels segments: the same
    value encodes alike, neighbours share most segments, and positions half
    a circle apart differ in every segment (for an even number of levels).

    A value x goes to position round((x mod period) / period · levels) mod
    levels, half to even, so x and x + period encode alike; NaN and
    infinities raise ValueError."""

    def __init__(self, period: float, levels: int, *, domain: DomainLike = "circular",
                 model: Model | int = DEFAULT_MODEL) -> None:
        self._period = _finite(period, "period")
        if not self._period > 0:
            raise ValueError(f"period must be positive, got {self._period}")
        self._count = _levels(levels)
        self._model = as_model(model)
        self._domain = as_domain(domain)
        self._ends = _sparkle_offsets(self._domain, self._model, "low", "high")
        self._rank = _random_order(self._domain, self._model)

    @property
    def period(self) -> float:
        return self._period

    @property
    def levels(self) -> int:
        return self._count

    def position(self, values: npt.ArrayLike) -> np.ndarray:
        """The position of each value on the circle (int64, 0 .. levels - 1)."""
        return self._index(_values(values))

    def _index(self, arr: np.ndarray) -> np.ndarray:
        xp = _numpy()
        if not xp.isfinite(arr).all():
            raise ValueError("circular values must be finite")
        turned = xp.mod(arr, self._period) / self._period * float(self._count)
        result: np.ndarray = xp.mod(xp.rint(turned).astype(xp.int64), self._count)
        return result

    def _index_offsets(self, positions: np.ndarray, segments: np.ndarray | None) -> np.ndarray:
        xp = _numpy()
        low, high = self._ends
        rank = self._rank
        if segments is not None:
            low, high, rank = low[segments], high[segments], rank[segments]
        c, m = self._model.cardinality, self._count
        phase = xp.mod(2 * c * positions[:, None] - rank[None, :] * m, 2 * m * c)
        result: np.ndarray = xp.where(phase < m * c, high[None, :], low[None, :])
        return result

    def __repr__(self) -> str:
        return (f"hv.encoders.Circular({self._period!r}, levels={self._count}, "
                f"domain={self._domain.name!r}, model={self._model.name})")


class FractionalPower(_Encoder):
    """Continuous values as real powers of a base vector.

    Segment i of the encoding of x holds floor((x · scale) · b_i + u_i)
    mod S, where b_i is the offset of segment i of the sparkle "base" of
    `domain` (a random integer in [0, S)) and u_i = o_i / S a random dither
    in [0, 1) from the sparkle "dither" (o_i its offsets); the product and
    the sum are IEEE float64, each exactly rounded. So at scale 1 an integer
    n encodes as `base ** n`, and binding adds values: `enc(x) * enc(y) ==
    enc(x + y)` exactly whenever x · scale · b_i and y · scale · b_i are
    integers (integers x and y at scale 1), and nearly else. The dither
    makes the profile the same everywhere on the line: two values d apart
    agree in segment i with probability max(0, 1 - d · scale · b_i), so
    overlap / C is about 1 - D / 2 for D = d · scale · S up to 1, then
    1 / (2·D) down to chance: `scale` sets the bandwidth, values
    1 / (scale · S) apart keep about half their segments.

    |x · scale| · S must stay below 2**53, where float64 holds integers
    exactly (ValueError beyond); NaN and infinities raise ValueError."""

    def __init__(self, scale: float = 1.0, *, domain: DomainLike = "fractional",
                 model: Model | int = DEFAULT_MODEL) -> None:
        self._scale = _finite(scale, "scale")
        if self._scale == 0:
            raise ValueError("scale must not be 0")
        self._model = as_model(model)
        self._domain = as_domain(domain)
        self._base, dither = _sparkle_offsets(self._domain, self._model, "base", "dither")
        self._dither = dither.astype(_numpy().float64) / self._model.segment_size

    @property
    def scale(self) -> float:
        return self._scale

    @property
    def base(self) -> SparseSegmented:
        """The vector whose real powers the encodings are (the encoding of
        1 / scale)."""
        row: SparseSegmented = _block(self._base[None, :], self._model)[0]
        return row

    def _scaled(self, values: np.ndarray) -> np.ndarray:
        scaled: np.ndarray = values * self._scale
        limit = float(2 ** 53 // self._model.segment_size)
        if not (_numpy().abs(scaled) < limit).all():
            raise ValueError(f"values times scale must be finite and below {limit:.0f} in "
                             "magnitude to encode exactly")
        return scaled

    def encode(self, values: npt.ArrayLike) -> Block:
        """The block whose row i encodes values[i] (a one-dimensional array
        of numbers; a single number gives one row), made in native code
        (hv/batch/fractional_power.h) with the same bits as `offsets`."""
        scaled = _numpy().ascontiguousarray(self._scaled(_values(values)))
        vectors = sparkles(["base", "dither"], domain=self._domain, model=self._model)
        made: Block = _native_ext.fractional_power_rows(Block, scaled, vectors[0], vectors[1], threads())
        return made

    def _offsets(self, values: np.ndarray, segments: np.ndarray | None = None) -> np.ndarray:
        xp = _numpy()
        scaled = self._scaled(values)
        base, dither = self._base, self._dither
        if segments is not None:
            base, dither = base[segments], dither[segments]
        products = xp.floor(scaled[:, None] * base[None, :].astype(xp.float64)
                            + dither[None, :]).astype(xp.int64)
        result: np.ndarray = xp.mod(products, self._model.segment_size)
        return result

    def __repr__(self) -> str:
        return (f"hv.encoders.FractionalPower({self._scale!r}, domain={self._domain.name!r}, "
                f"model={self._model.name})")


class RandomProjection:
    """Dense feature vectors (n_samples × n_features floats) to block codes
    whose overlap tracks the inputs' cosine similarity.

    Each segment has `bits` random hyperplanes through the origin; the
    signs of the input's projections on them (1 where positive) make a
    `bits`-bit code c, and the segment holds (o + c) mod S, o being the
    segment's offset in the sparkle "base" of `domain`. Two inputs at an
    angle θ fall on the same side of a random hyperplane with probability
    1 - θ / π, so their overlap / C is about (1 - θ / π) ** bits: 1 for the
    same direction, 1/2 ** bits for orthogonal inputs (at one bit), 0 for
    opposite ones; more bits make the profile steeper. Scaling an input
    changes nothing.

    The hyperplanes' coefficients are sums of four centred uniform
    integers (from sparkles of the domain), nearly Gaussian and the same
    everywhere; the projections are summed feature by feature in a fixed
    order with float64 operations, each rounded once (in native code,
    hv/batch/random_projection.h; `offsets` does the same with numpy), so the
    signs, and the bits, do not depend on the machine. Features must be
    finite (ValueError)."""

    def __init__(self, n_features: int, *, bits: int = 1, domain: DomainLike = "projection",
                 model: Model | int = DEFAULT_MODEL) -> None:
        self._features = _integer_in(n_features, "n_features", 1, _MAX_FEATURES)
        self._model = as_model(model)
        self._bits = _integer_in(bits, "bits", 1, self._model.offset_bits)
        self._domain = as_domain(domain)
        self._planes = self._make_planes()
        self._base = _sparkle_offsets(self._domain, self._model, "base")[0]

    def _make_planes(self) -> np.ndarray:
        """The coefficients, (features, bits, C) float64 exact integers: each
        the sum of four centred uniform integers, the offsets of the
        sparkles "plane.j.b.0" to "plane.j.b.3". The array is the encoder's
        own (it goes with it); the sparkles are drawn a few features at a
        time, so that making it takes little more memory than it holds."""
        xp = _numpy()
        f, bits, c = self._features, self._bits, self._model.cardinality
        planes = _empty((f, bits, c), xp.float64)  # an impossible size fails here, before any drawing
        if planes is None:
            raise MemoryError(f"the planes of {f} features x {bits} bits x {c} segments "
                              f"({f * bits * c * 8} bytes) do not fit in memory")
        step = max(1, _PLANE_ELEMENTS // (4 * bits * c))
        for start in range(0, f, step):
            stop = min(f, start + step)
            words = [f"plane.{j}.{b}.{t}" for j in range(start, stop) for b in range(bits)
                     for t in range(4)]
            uniform = sparkles(words, domain=self._domain, model=self._model).offsets.astype(xp.int64)
            centred = 2 * uniform - (self._model.segment_size - 1)
            planes[start:stop] = centred.reshape(stop - start, bits, 4, c).sum(axis=2)
        planes.setflags(write=False)
        return planes

    @property
    def model(self) -> Model:
        return self._model

    @property
    def n_features(self) -> int:
        return self._features

    @property
    def bits(self) -> int:
        return self._bits

    def _rows(self, X: npt.ArrayLike) -> np.ndarray:
        xp = _numpy()
        given = _numbers(X, "features")
        arr = given.reshape(1, -1) if given.ndim == 1 else given
        if arr.ndim != 2 or arr.shape[1] != self._features:
            raise ValueError(f"features must be an array of shape (n_samples, {self._features}), "
                             f"got shape {given.shape}")
        if not xp.isfinite(arr).all():
            raise ValueError("features must be finite (no NaN or infinity)")
        result: np.ndarray = arr
        return result

    def offsets(self, X: npt.ArrayLike) -> np.ndarray:
        """The offsets of the encodings, an (n_samples, C) int64 array,
        computed with numpy (the reference of `encode`)."""
        arr = self._rows(X)
        step = max(1, _PROJECTION_ELEMENTS // self._model.cardinality)
        parts = [self._offsets(arr[start:start + step]) for start in range(0, arr.shape[0], step)]
        result: np.ndarray = (_numpy().concatenate(parts) if parts
                              else _numpy().zeros((0, self._model.cardinality), dtype=_numpy().int64))
        return result

    def _offsets(self, arr: np.ndarray) -> np.ndarray:
        xp = _numpy()
        code = xp.zeros((arr.shape[0], self._model.cardinality), dtype=xp.int64)
        projection = xp.empty(code.shape, dtype=xp.float64)
        term = xp.empty(code.shape, dtype=xp.float64)
        for b in range(self._bits):
            projection.fill(0.0)
            for j in range(self._features):  # a fixed order of exactly rounded sums
                xp.multiply(arr[:, j:j + 1], self._planes[j, b][None, :], out=term)
                projection += term
            code |= (projection > 0).astype(xp.int64) << b
        result: np.ndarray = xp.mod(self._base[None, :] + code, self._model.segment_size)
        return result

    def encode(self, X: npt.ArrayLike) -> Block:
        """The block whose row i encodes X[i] (an (n_samples, n_features)
        array; one row of features gives one row), made in native code
        (hv/batch/random_projection.h) with the same bits as `offsets`."""
        arr = _numpy().ascontiguousarray(self._rows(X))
        base = sparkles(["base"], domain=self._domain, model=self._model)[0]
        made: Block = _native_ext.projection_rows(Block, arr, arr.shape[0], self._features, self._planes,
                                                  self._bits, base, threads())
        return made

    def __call__(self, features: npt.ArrayLike) -> SparseSegmented:
        """The encoding of one row of features, as a plain vector."""
        arr = self._rows(features)
        if arr.shape[0] != 1:
            raise ValueError(f"one row of features is encoded at a time, got {arr.shape[0]}")
        row: SparseSegmented = self.encode(arr)[0]
        return row

    def __repr__(self) -> str:
        return (f"hv.encoders.RandomProjection({self._features}, bits={self._bits}, "
                f"domain={self._domain.name!r}, model={self._model.name})")


def bundle_choices(n: int, *, seed: SeedLike = None, model: Model | int = DEFAULT_MODEL) -> np.ndarray:
    """For each segment, which operand `hv.bundle` of n operands (equal
    weights, drawn with `seed`) copies there: an int32 array of C entries,
    n where the segment keeps offset 0. The draws do not depend on the
    operands, so one answer bundles every row of a table alike. n lies in
    [1, 2**24]."""
    count = _integer_in(n, "n", 1, _MAX_OPERANDS)
    s = as_seed(seed)
    m = as_model(model)
    result: np.ndarray = _numpy().asarray(_native_ext.bundle_choices(int(m), s.high, s.low, count))
    return result


_KINDS = ("level", "thermometer", "circular", "fractional")

#: The most levels `levels="auto"` gives a feature of values other than
#: few integers.
AUTO_LEVELS = 16
#: The widest span of integer values that `levels="auto"` gives one level
#: per integer.
INTEGER_LEVELS = 32
#: The segments per feature `model=None` asks of the model it chooses.
SEGMENTS_PER_FEATURE = 32
# The models `model=None` chooses from, smallest first. Wider segments
# keep their counts hashed, slower to train for little gain on tables.
_AUTO_MODELS = (Model.MODEL_64K_8BIT, Model.MODEL_1M_10BIT)


def auto_levels(values: npt.ArrayLike) -> int:
    """The levels `FeatureEncoder(levels="auto")` gives a feature of these
    values: one per integer when the values are integers spanning at most
    `INTEGER_LEVELS` of them, else min(distinct values, `AUTO_LEVELS`), and
    at least 2."""
    xp = _numpy()
    arr = _values(values)
    finite = arr[xp.isfinite(arr)]
    if finite.size == 0:
        return 2
    low, high = float(finite.min()), float(finite.max())
    if (finite == xp.rint(finite)).all() and high - low < INTEGER_LEVELS:
        return max(2, int(high - low) + 1)
    return max(2, min(int(xp.unique(finite).size), AUTO_LEVELS))


def auto_model(n_features: int) -> Model:
    """The model `FeatureEncoder(model=None)` chooses for a table of
    `n_features` features: the smallest with at least
    `SEGMENTS_PER_FEATURE` segments per feature, else the largest of
    `MODEL_64K_8BIT` and `MODEL_1M_10BIT`."""
    for model in _AUTO_MODELS:
        if model.cardinality >= SEGMENTS_PER_FEATURE * n_features:
            return model
    return _AUTO_MODELS[-1]


class FeatureEncoder(Params):
    """Tabular rows (n_samples × n_features numbers) to one vector per row,
    as a scikit-learn style transformer (`fit`, `transform`,
    `fit_transform`, `get_params`, `set_params`; it works with
    `sklearn.base.clone` and in a `Pipeline`, and needs no scikit-learn).

    Feature j has a key, `hv.sparkle(keys[j], domain=domain)` (keys default
    to "0", "1", ...), and a value encoder, `encoders_[j]`: a `Level`,
    `Thermometer` or `Circular` over the feature's range [low_[j],
    high_[j]] with `levels` levels (period high_[j] - low_[j] for a circular
    one, so give low and high for a periodic feature: low=0, high=24 for
    hours) or a `FractionalPower` of `scale`, all drawn from
    `values_domain`.
    Row i of `transform(X)` is

        hv.bundle(*(key_j * encoders_[j](X[i, j]) for j in range(n_features)), seed=seed)

    bit for bit: one fixed bundle seed for every row, which is what keeps
    rows comparable (see the guide's section on the bundle seed). The
    bundle's draws do not depend on the operands, so they are made once
    (`bundle_choices`) and every row takes, in each segment, the bound pair
    of the feature drawn there.

    `fit(X)` learns each feature's range (min and max) where `low` or
    `high` is None (a constant feature gets a range of width 1); given
    values, scalars or one per feature, are kept. NaN raises ValueError.

    Defaults derived from the data in `fit` (measured on scikit-learn's
    digits, wine, breast cancer and the penguins table; `bench/
    learning_tasks.py --defaults` repeats the measurement):

    - `levels="auto"`: each feature its own number of levels, from the
      values seen: a feature of integers spanning at most `INTEGER_LEVELS`
      (32) values gets one level per integer (digits' pixels, 0 to 16, get
      17; a flag gets 2), any other feature min(distinct values,
      `AUTO_LEVELS`) (16: finer levels measured worse on every table).
      `levels_` holds the levels of each feature.
    - `model=None`: the smallest model with at least
      `SEGMENTS_PER_FEATURE` (32) segments per feature, up to
      `MODEL_1M_10BIT` (`MODEL_64K_8BIT` up to 8 features,
      `MODEL_1M_10BIT` beyond): fewer segments per feature leave each
      feature too few segments to grade its value (wine's 13 features gain
      a point at 1,024 segments; iris' and the penguins' 4 do not).
      `model_` holds the model chosen.

    Parameters are checked when the encoder is made (low below high, both
    finite; levels an integer from 2 to 2**32; a finite non-zero scale; a
    known kind; keys a sequence of str; a valid seed, domain and model),
    raising ValueError or TypeError, and again by `fit`, since `set_params`
    takes any value (scikit-learn's searches set them one at a time). A
    range learnt on the wrong side of a given bound raises ValueError.
    """

    def __init__(self, kind: str = "level", levels: int | str = "auto", low: Any = None,
                 high: Any = None, scale: float = 1.0, keys: Any = None,
                 domain: DomainLike = "features", values_domain: DomainLike = "values",
                 seed: SeedLike = 0, model: Model | int | None = None) -> None:
        self.kind = kind
        self.levels = levels
        self.low = low
        self.high = high
        self.scale = scale
        self.keys = keys
        self.domain = domain
        self.values_domain = values_domain
        self.seed = seed
        self.model = model
        self._check_params()

    def __sklearn_tags__(self) -> Any:
        """The estimator tags of scikit-learn (1.6 and later ask every step
        of a pipeline for them): a transformer that needs no target."""
        from sklearn.utils import Tags, TargetTags, TransformerTags  # type: ignore[import-untyped,unused-ignore]

        return Tags(estimator_type=None, target_tags=TargetTags(required=False),
                    transformer_tags=TransformerTags())

    # -- checking
    def _check_params(self) -> None:
        """Refuses parameters that no fit could use (at construction, and
        again at fit for those changed by `set_params`, which takes any
        value as scikit-learn's searches set them one at a time)."""
        if not isinstance(self.kind, str) or self.kind not in _KINDS:
            raise ValueError(f"kind must be one of {', '.join(_KINDS)}, got {self.kind!r}")
        if not (isinstance(self.levels, str) and self.levels == "auto"):
            if isinstance(self.levels, str):
                raise ValueError(f"levels must be an integer or 'auto', got {self.levels!r}")
            _levels(self.levels)
        if _finite(self.scale, "scale") == 0:
            raise ValueError("scale must not be 0")
        low = self._given_bound(self.low, "low")
        high = self._given_bound(self.high, "high")
        if low is not None and high is not None:
            xp = _numpy()
            try:
                low, high = xp.broadcast_arrays(low, high)
            except ValueError:
                raise ValueError(f"low and high must have one shape, got {low.shape} and "
                                 f"{high.shape}") from None
            wrong = xp.flatnonzero(~(low < high))
            if wrong.size:
                at = int(wrong[0])
                where = f" (feature {at})" if low.ndim else ""
                raise ValueError(f"low must be below high, got low={float(low.flat[at])} and "
                                 f"high={float(high.flat[at])}{where}")
        if self.keys is not None:
            if isinstance(self.keys, (str, bytes)) or not hasattr(self.keys, "__iter__"):
                raise TypeError(f"keys must be a sequence of str, one per feature, not "
                                f"{type(self.keys).__name__}")
            bad = [k for k in self.keys if not isinstance(k, str)]
            if bad:
                raise TypeError(f"keys must be str, not {type(bad[0]).__name__}")
        as_domain(self.domain)
        as_domain(self.values_domain)
        as_seed(self.seed)
        if self.model is not None:
            as_model(self.model)

    @staticmethod
    def _given_bound(given: Any, what: str) -> np.ndarray | None:
        """A given low or high as a float64 array (one value, or one per
        feature), every value finite; None where it is to be learnt."""
        if given is None:
            return None
        arr = _numbers(given, what)
        if arr.ndim > 1:
            raise ValueError(f"{what} must be a number or one per feature, got shape {arr.shape}")
        if not _numpy().isfinite(arr).all():
            raise ValueError(f"{what} must be finite, got {given!r}")
        return arr

    # -- fitting
    def _table(self, X: npt.ArrayLike) -> np.ndarray:
        xp = _numpy()
        if hasattr(X, "toarray") or type(X).__module__.startswith("scipy.sparse"):
            raise TypeError("Sparse data was passed for X, but dense data is required: "
                            "FeatureEncoder does not take sparse input. Use X.toarray() to "
                            "convert to a dense numpy array.")
        try:
            given = xp.asarray(X)
        except (TypeError, ValueError):
            given = X  # _numbers says what is wrong with it
        if getattr(given, "dtype", None) is not None and given.dtype.kind == "c":
            # scikit-learn's own transformers refuse complex input so, and
            # its pipelines and checks expect that error.
            raise ValueError("Complex data not supported: X must be real numbers")
        arr = _numbers(given, "X")
        if arr.ndim != 2:
            raise ValueError(f"X must be a two-dimensional array (n_samples, n_features), "
                             f"got shape {arr.shape}. Reshape your data either using "
                             "array.reshape(-1, 1) if your data has a single feature or "
                             "array.reshape(1, -1) if it contains a single sample.")
        if arr.shape[1] < 1:
            raise ValueError(f"X has 0 feature(s) (shape={arr.shape}) while a minimum of 1 is "
                             "required.")
        nan = xp.argwhere(xp.isnan(arr))
        if nan.size:
            raise ValueError(f"X must not hold NaN (found at row {int(nan[0][0])}, "
                             f"feature {int(nan[0][1])})")
        result: np.ndarray = arr
        return result

    def _bounds(self, given: Any, learnt: np.ndarray, what: str) -> np.ndarray:
        xp = _numpy()
        if given is None:
            return learnt
        checked = _numbers(given, what)
        arr = xp.broadcast_to(checked, learnt.shape) if checked.ndim == 0 else checked
        if arr.shape != learnt.shape:
            raise ValueError(f"{what} must be a number or one per feature ({learnt.shape[0]}), "
                             f"got shape {arr.shape}")
        return arr.astype(xp.float64)

    def fit(self, X: npt.ArrayLike, y: Any = None) -> FeatureEncoder:
        """Learns the features' ranges (where not given), makes the keys,
        the value encoders and the bundle's draws; answers the encoder."""
        xp = _numpy()
        self._check_params()
        arr = self._table(X)
        n_features = arr.shape[1]
        model = auto_model(n_features) if self.model is None else as_model(self.model)
        keys = [str(j) for j in range(n_features)] if self.keys is None else list(self.keys)
        if len(keys) != n_features:
            raise ValueError(f"keys must be {n_features} str, one per feature, got {len(keys)}")
        if arr.shape[0]:
            finite = xp.where(xp.isfinite(arr), arr, xp.nan)
            seen_low, seen_high = xp.nanmin(finite, axis=0), xp.nanmax(finite, axis=0)
        else:
            seen_low = seen_high = xp.full(n_features, xp.nan)
        low = self._bounds(self.low, seen_low, "low")
        high = self._bounds(self.high, seen_high, "high")
        if self.kind != "fractional":
            if not (xp.isfinite(low).all() and xp.isfinite(high).all()):
                raise ValueError("every feature needs a finite range: give low and high, or fit "
                                 "on finite values")
            inverted = xp.flatnonzero(high < low)
            if inverted.size:
                j = int(inverted[0])
                raise ValueError(f"feature {j} has low={float(low[j])} above high={float(high[j])}: "
                                 "give both, or fit on values inside the given one")
            high = xp.where(high > low, high, low + 1.0)  # a constant feature
        if isinstance(self.levels, str):
            levels = [auto_levels(arr[:, j]) for j in range(n_features)]
        else:
            levels = [_levels(self.levels)] * n_features
        encoders: list[_Encoder] = []
        for j in range(n_features):
            if self.kind == "level":
                encoders.append(Level(low[j], high[j], levels[j], domain=self.values_domain,
                                      model=model))
            elif self.kind == "thermometer":
                encoders.append(Thermometer(low[j], high[j], levels[j],
                                            domain=self.values_domain, model=model))
            elif self.kind == "circular":
                encoders.append(Circular(high[j] - low[j], levels[j], domain=self.values_domain,
                                         model=model))
            else:
                encoders.append(FractionalPower(self.scale, domain=self.values_domain,
                                                model=model))
        self.n_features_in_ = n_features
        self.low_ = low
        self.high_ = high
        self.levels_ = xp.asarray(levels, dtype=xp.int64)
        self.encoders_ = encoders
        self.keys_ = sparkles(keys, domain=self.domain, model=model)
        self.choices_ = bundle_choices(n_features, seed=self.seed, model=model)
        self.model_ = model
        return self

    def transform(self, X: npt.ArrayLike) -> Block:
        """The block whose row i is the bundle of row i's bound pairs."""
        if not hasattr(self, "encoders_"):
            raise not_fitted(self)
        xp = _numpy()
        arr = self._table(X)
        if arr.shape[1] != self.n_features_in_:
            raise ValueError(f"X has {arr.shape[1]} features, but FeatureEncoder is expecting "
                             f"{self.n_features_in_} features as input.")
        model: Model = self.model_
        key_offsets = self.keys_.offsets.astype(xp.int64)
        out = xp.zeros((arr.shape[0], model.cardinality), dtype=xp.uint16)
        for j, encoder in enumerate(self.encoders_):
            segments = xp.flatnonzero(self.choices_ == j)
            if segments.size == 0:
                continue
            values = encoder._offsets(arr[:, j], segments)
            out[:, segments] = xp.mod(values + key_offsets[j, segments][None, :],
                                      model.segment_size)
        return _block(out, model)

    def fit_transform(self, X: npt.ArrayLike, y: Any = None) -> Block:
        """`fit(X)`, then `transform(X)`."""
        return self.fit(X, y).transform(X)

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
- `Category`: categories (text, bools, numbers) as the sparkles of words
  naming them: equal categories encode alike, others at chance, an
  unseen one included.
- `Sinusoid`: dense feature vectors by a random projection whose phase
  wraps round each segment's offsets; overlap falls with the Euclidean
  distance of the inputs.
- `FeatureEncoder`: tabular rows (numbers, text, bools, pandas DataFrames)
  to one vector per row, the bundle of each feature's key bound with the
  encoding of its value, a kind per column (a scikit-learn style
  transformer).
"""

from __future__ import annotations

import os
import warnings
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
           "Category", "Sinusoid", "FeatureEncoder", "bundle_choices", "auto_levels", "auto_model", "AUTO_LEVELS",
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
        self._planes = _planes(self._domain, self._model, self._features, self._bits)
        self._base = _sparkle_offsets(self._domain, self._model, "base")[0]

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


def _category_word(value: object) -> str | None:
    """The word whose sparkle encodes a category, None for a missing value
    (None, NaN, pandas' NA). The word carries the value's kind, so the text
    "1", the number 1 and True are three categories; an integral float is
    its integer (1.0 and 1 are one category, as a table's column read as
    floats or as integers holds the same values)."""
    xp = _numpy()
    if value is None or type(value).__name__ in ("NAType", "NaTType"):
        return None
    if isinstance(value, str):
        return "str:" + value
    if isinstance(value, (bool, xp.bool_)):
        return f"bool:{bool(value)}"
    if isinstance(value, (int, xp.integer)):
        return f"int:{int(value)}"
    if isinstance(value, (float, xp.floating)):
        number = float(value)
        if number != number:
            return None
        if number in (float("inf"), float("-inf")) or number != int(number):
            return f"float:{number!r}"
        return f"int:{int(number)}"
    raise TypeError(f"categories must be str, bool or real numbers, not {type(value).__name__}")


def _category_values(values: object) -> np.ndarray:
    """A one-dimensional object array of categories (a single str, bool or
    number gives one)."""
    xp = _numpy()
    if isinstance(values, (str, bytes)) or xp.ndim(values) == 0:
        arr = xp.empty(1, dtype=object)
        arr[0] = values
        return arr
    result: np.ndarray = xp.asarray(values, dtype=object)
    if result.ndim != 1:
        raise ValueError(f"categories must be a one-dimensional array, got shape {result.shape}")
    return result


class Category:
    """Categories (text, bools, integers, floats) as unrelated vectors: a
    category is the sparkle of a word naming it in `domain`, "str:red",
    "bool:True", "int:3" or "float:2.5" (an integral float is its integer:
    1.0 and 1 are one category; the text "1" is another). Every value has
    its vector whether or not it was seen before: no table of categories is
    kept, so an unseen category encodes, the same in every process, as a
    vector of its own, at chance overlap with every other category. Missing
    values (None, NaN, pandas' NA) raise ValueError; other types raise
    TypeError.

        >>> colour = Category(domain="colour")
        >>> colour("red") == colour("red"), colour("red") @ colour("blue") < 8
        (True, True)
    """

    def __init__(self, *, domain: DomainLike = "category", model: Model | int = DEFAULT_MODEL) -> None:
        self._model = as_model(model)
        self._domain = as_domain(domain)

    @property
    def model(self) -> Model:
        """The model of the vectors the encoder makes."""
        return self._model

    @staticmethod
    def word(value: object) -> str:
        """The word whose sparkle encodes `value`."""
        word = _category_word(value)
        if word is None:
            raise ValueError(f"a category must not be missing, got {value!r}")
        return word

    def _rows(self, values: np.ndarray) -> tuple[Block, np.ndarray]:
        """The sparkles of the distinct categories and, for each value,
        its row among them."""
        xp = _numpy()
        index: dict[str, int] = {}
        rows = xp.empty(values.shape[0], dtype=xp.int64)
        for i, value in enumerate(values.tolist()):
            word = _category_word(value)
            if word is None:
                raise ValueError(f"categories must not be missing (found {value!r} at index {i})")
            rows[i] = index.setdefault(word, len(index))
        return sparkles(list(index), domain=self._domain, model=self._model), rows

    def _offsets(self, values: np.ndarray, segments: np.ndarray | None = None) -> np.ndarray:
        """The offsets of the encodings of an object array of categories:
        (n, C) int64, or only the columns `segments`."""
        xp = _numpy()
        distinct, rows = self._rows(values)
        if len(distinct) == 0:
            width = self._model.cardinality if segments is None else segments.shape[0]
            return xp.zeros((0, width), dtype=xp.int64)
        offsets = distinct.offsets.astype(xp.int64)
        if segments is not None:
            offsets = offsets[:, segments]
        result: np.ndarray = offsets[rows]
        return result

    def offsets(self, values: Any) -> np.ndarray:
        """The offsets of the encodings of the categories, an (n, C) int64
        array: `encode(values).offsets` without the block."""
        return self._offsets(_category_values(values))

    def encode(self, values: Any) -> Block:
        """The block whose row i encodes values[i] (a one-dimensional array
        of categories; a single one gives one row)."""
        distinct, rows = self._rows(_category_values(values))
        if len(distinct) == 0:
            return _block(_numpy().zeros((0, self._model.cardinality), dtype=_numpy().int64),
                          self._model)
        made: Block = distinct[rows]
        return made

    def __call__(self, value: object) -> SparseSegmented:
        """The encoding of one category, as a plain vector."""
        row: SparseSegmented = self.encode([value])[0]
        return row

    def __repr__(self) -> str:
        return f"hv.encoders.Category(domain={self._domain.name!r}, model={self._model.name})"


def _planes(domain: Domain, model: Model, features: int, bits: int) -> np.ndarray:
    """Random projection coefficients, (features, bits, C) float64 exact
    integers: each the sum of four centred uniform integers, the offsets of
    the sparkles "plane.j.b.0" to "plane.j.b.3" of the domain (nearly
    Gaussian, standard deviation about 1.15 · S). The sparkles are drawn a
    few features at a time, so that making the array takes little more
    memory than it holds; an impossible size fails before any drawing."""
    xp = _numpy()
    c = model.cardinality
    planes = _empty((features, bits, c), xp.float64)
    if planes is None:
        raise MemoryError(f"the planes of {features} features x {bits} bits x {c} segments "
                          f"({features * bits * c * 8} bytes) do not fit in memory")
    step = max(1, _PLANE_ELEMENTS // (4 * bits * c))
    for start in range(0, features, step):
        stop = min(features, start + step)
        words = [f"plane.{j}.{b}.{t}" for j in range(start, stop) for b in range(bits)
                 for t in range(4)]
        uniform = sparkles(words, domain=domain, model=model).offsets.astype(xp.int64)
        centred = 2 * uniform - (model.segment_size - 1)
        planes[start:stop] = centred.reshape(stop - start, bits, 4, c).sum(axis=2)
    planes.setflags(write=False)
    return planes


class Sinusoid:
    """Dense feature vectors (n_samples × n_features floats) to vectors
    whose overlap falls with the Euclidean distance of the inputs: the
    nonlinear random projection of torchhd's `Sinusoid` embedding (a random
    projection whose phase wraps round), on segments.

    Segment i has a random projection w_i (coefficients the sums of four
    centred uniform integers, nearly Gaussian with a standard deviation σ
    of about 1.15 · S, from sparkles of `domain`), a random offset o_i and a
    random dither u_i = d_i / S in [0, 1) (the sparkles "base" and
    "dither"). It holds

        (o_i + floor(x · w_i · (scale / S) + u_i)) mod S

    the projection summed feature by feature in a fixed order with float64
    operations, each exactly rounded, so the bits do not depend on the
    machine. The phase x · w_i · scale / S is a random linear function of x;
    its floor wraps round the segment's S offsets as a sinusoid's phase
    wraps round the circle. Two inputs x and y agree in segment i with
    probability max(0, 1 - |(x - y) · w_i| · scale / S) (the dither makes
    it the same everywhere), so what is preserved is the distance ‖x − y‖,
    not the direction (unlike `RandomProjection`, scaling an input changes
    its code; adding the same vector to two inputs changes neither's
    overlap): overlap / C is about E[max(0, 1 - 1.15 · scale · ‖x − y‖ · |Z|)]
    for a standard normal Z: 1 at the same input, about 1/2 at ‖x − y‖ =
    0.6 / scale and 1/3 at 1 / scale, then falling as 0.35 / (scale ·
    ‖x − y‖) down to chance. `scale` sets the bandwidth. Features must be
    finite and the phases below 2**53 / S in magnitude (ValueError)."""

    def __init__(self, n_features: int, *, scale: float = 1.0, domain: DomainLike = "sinusoid",
                 model: Model | int = DEFAULT_MODEL) -> None:
        self._features = _integer_in(n_features, "n_features", 1, _MAX_FEATURES)
        self._scale = _finite(scale, "scale")
        if self._scale <= 0:
            raise ValueError(f"scale must be positive, got {self._scale}")
        self._model = as_model(model)
        self._domain = as_domain(domain)
        self._planes = _planes(self._domain, self._model, self._features, 1)[:, 0, :]
        self._base, dither = _sparkle_offsets(self._domain, self._model, "base", "dither")
        self._dither = dither.astype(_numpy().float64) / self._model.segment_size

    @property
    def model(self) -> Model:
        return self._model

    @property
    def n_features(self) -> int:
        return self._features

    @property
    def scale(self) -> float:
        return self._scale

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

    def _offsets(self, arr: np.ndarray, segments: np.ndarray | None = None) -> np.ndarray:
        """The offsets of checked rows: (n, C) int64, or only the columns
        `segments`."""
        xp = _numpy()
        planes, base, dither = self._planes, self._base, self._dither
        if segments is not None:
            planes, base, dither = planes[:, segments], base[segments], dither[segments]
        width = base.shape[0]
        out = xp.empty((arr.shape[0], width), dtype=xp.int64)
        step = max(1, _PROJECTION_ELEMENTS // max(1, width))
        factor = self._scale / self._model.segment_size
        limit = float(2 ** 53 // self._model.segment_size)
        for start in range(0, arr.shape[0], step):
            rows = arr[start:start + step]
            projection = xp.zeros((rows.shape[0], width), dtype=xp.float64)
            for j in range(self._features):  # a fixed order of exactly rounded sums
                projection += rows[:, j:j + 1] * planes[j][None, :]
            phase = projection * factor
            if not (xp.abs(phase) < limit).all():
                raise ValueError(f"the phases of these features exceed {limit:.0f} in magnitude: "
                                 "scale them down or lower scale")
            out[start:start + step] = xp.mod(base[None, :] + xp.floor(phase + dither[None, :])
                                             .astype(xp.int64), self._model.segment_size)
        return out

    def offsets(self, X: npt.ArrayLike) -> np.ndarray:
        """The offsets of the encodings, an (n_samples, C) int64 array."""
        return self._offsets(self._rows(X))

    def encode(self, X: npt.ArrayLike) -> Block:
        """The block whose row i encodes X[i] (an (n_samples, n_features)
        array; one row of features gives one row)."""
        return _block(self._offsets(self._rows(X)), self._model)

    def __call__(self, features: npt.ArrayLike) -> SparseSegmented:
        """The encoding of one row of features, as a plain vector."""
        arr = self._rows(features)
        if arr.shape[0] != 1:
            raise ValueError(f"one row of features is encoded at a time, got {arr.shape[0]}")
        row: SparseSegmented = self.encode(arr)[0]
        return row

    def __repr__(self) -> str:
        return (f"hv.encoders.Sinusoid({self._features}, scale={self._scale!r}, "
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


_KINDS = ("level", "thermometer", "circular", "fractional", "sinusoid", "category")
# The kinds that encode a value within a range learnt or given.
_RANGED = ("level", "thermometer", "circular", "sinusoid")
# What `set_output` takes (scikit-learn's words).
_OUTPUTS = (None, "default", "pandas", "polars")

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


def _is_frame(X: object) -> bool:
    """Whether X is a pandas DataFrame (told without importing pandas)."""
    return (type(X).__module__.split(".")[0] == "pandas" and hasattr(X, "columns")
            and hasattr(X, "dtypes") and hasattr(X, "iloc"))


def _holds_categories(column: np.ndarray) -> bool:
    """Whether an object column holds text or bools: a categorical one."""
    xp = _numpy()
    return any(isinstance(v, (str, bool, xp.bool_)) for v in column.tolist())


class _Table:
    """The columns of a table as the encoder reads them: float64 arrays
    (numeric dtypes) or object arrays (text, bools, mixed values), whether
    each is categorical by its type (text, bools, pandas categoricals),
    and the column labels of a DataFrame."""

    def __init__(self, columns: list[np.ndarray], typed: list[bool], labels: list[Any] | None,
                 rows: int) -> None:
        self.columns = columns
        self.typed = typed
        self.labels = labels
        self.rows = rows

    @property
    def names(self) -> np.ndarray | None:
        """The feature names in scikit-learn's sense: a DataFrame's column
        labels when every one is a str."""
        if self.labels is None or not all(isinstance(label, str) for label in self.labels):
            return None
        names: np.ndarray = _numpy().asarray(self.labels, dtype=object)
        return names


class FeatureEncoder(Params):
    """Tables (n_samples × n_features: numbers, text, bools, a pandas
    DataFrame) to one vector per row, as a scikit-learn style transformer
    (`fit`, `transform`, `fit_transform`, `get_params`, `set_params`,
    `get_feature_names_out`, `set_output`; it works with
    `sklearn.base.clone` and in a `Pipeline`, and needs no scikit-learn nor
    pandas).

    Feature j has a key, `hv.sparkle(keys[j], domain=domain)` (keys default
    to "0", "1", ..., for a DataFrame as for an array, so that a DataFrame
    and its `to_numpy()` give the same vectors), a kind, `kinds_[j]`, and a
    value encoder, `encoders_[j]`, all drawn from `values_domain`:

    - "level", "thermometer", "circular": a `Level`, `Thermometer` or
      `Circular` over the feature's range [low_[j], high_[j]] with
      `levels` levels (period high_[j] - low_[j] for a circular one, so give
      low and high for a periodic feature: low=0, high=24 for hours);
    - "fractional": a `FractionalPower` of `scale`;
    - "category": a `Category`, the sparkle of each value's word (see
      `Category`): categories need no fitting, so a category unseen in
      `fit` encodes, the same in every process, as a vector of its own, at
      chance overlap with every seen one (`categories_[j]` lists those
      seen, sorted by their words);
    - "sinusoid": the features of this kind are encoded together, each
      scaled to [0, 1] by its range, by one `Sinusoid` of `sinusoid_scale`
      (`encoders_[j]` is that one encoder for each of them): one operand of
      the bundle, at the place of the first of them, keyed by its key. The
      best scale depends on the table (with `RetrainingClassifier`, wine's
      13 features score best at 4 to 8, 0.993, digits' 64 at 1/4, 0.951);
      the default, 1, scores 0.978 and 0.942.

    Row i of `transform(X)` is

        hv.bundle(*(key_j * encoders_[j](X[i, j]) for j in range(n_features)), seed=seed)

    bit for bit (the sinusoid features making one operand): one fixed
    bundle seed for every row, which is what keeps rows comparable (see
    the guide's section on the bundle seed). The bundle's draws do not
    depend on the operands, so they are made once (`bundle_choices`) and
    every row takes, in each segment, the bound pair of the operand drawn
    there.

    Kinds. `kind` is one kind for every numeric feature, or a list of one
    per feature, or a dict from columns to kinds (the others numeric ones
    "level"); `categorical` names columns to encode as categories whatever
    their values (integer codes, say). A column is named by its label in a
    DataFrame, its key when `keys` are given, or its index. A feature no
    list, dict or `categorical` names is "category" when it holds text or
    bools or is a pandas categorical, else `kind`'s (or "level"). Numbers
    in a categorical feature are categories; text in a numeric one raises
    TypeError.

    Input. A numeric array, an object array or nested lists of mixed
    values (a list mixing text and numbers is read as objects, not as
    text), or a pandas DataFrame (pandas is imported only to read one:
    categoricals give their values, nullable numbers their floats, bools
    are categories). A DataFrame whose labels are all str sets
    `feature_names_in_`, and `transform` then checks the names as
    scikit-learn does. Missing values (NaN, None, pandas' NA) raise
    ValueError, in any feature: fill or drop them first.

    `fit(X)` learns each ranged feature's range (min and max) where `low`
    or `high` is None (a constant feature gets a range of width 1); given
    values, scalars or one per feature, are kept (and ignored for
    categorical and fractional features).

    Defaults derived from the data in `fit` (measured on scikit-learn's
    digits, wine, breast cancer and the penguins table; `bench/
    learning_tasks.py --defaults` repeats the measurement):

    - `levels="auto"`: each feature its own number of levels, from the
      values seen: a feature of integers spanning at most `INTEGER_LEVELS`
      (32) values gets one level per integer (digits' pixels, 0 to 16, get
      17; a flag gets 2), any other feature min(distinct values,
      `AUTO_LEVELS`) (16: finer levels measured worse on every table).
      `levels_` holds the levels of each feature (0 for a categorical one).
    - `model=None`: the smallest model with at least
      `SEGMENTS_PER_FEATURE` (32) segments per feature, up to
      `MODEL_1M_10BIT` (`MODEL_64K_8BIT` up to 8 features,
      `MODEL_1M_10BIT` beyond): fewer segments per feature leave each
      feature too few segments to grade its value (wine's 13 features gain
      a point at 1,024 segments; iris' and the penguins' 4 do not).
      `model_` holds the model chosen.

    Output. `transform` answers an `hv.Block`, n rows of vectors, not an
    array of features: `get_feature_names_out()` names its C segments
    ("featureencoder0", ...), the columns of `transform(X).offsets`, and
    `set_output` takes scikit-learn's settings ("default", "pandas",
    "polars") so that a pipeline's `set_output` configures the steps
    around this one, but leaves this output a Block: the classifiers of
    `hv.learn` take vectors, and a DataFrame of segment offsets is no
    table of features a model of numbers could use.

    Parameters are checked when the encoder is made (low below high, both
    finite; levels an integer from 2 to 2**32; a finite non-zero scale, a
    positive sinusoid_scale; known kinds; keys a sequence of str; a valid
    seed, domain and model), raising ValueError or TypeError, and again by
    `fit`, since `set_params` takes any value (scikit-learn's searches set
    them one at a time). A range learnt on the wrong side of a given bound
    raises ValueError.
    """

    def __init__(self, kind: Any = "level", levels: int | str = "auto", low: Any = None,
                 high: Any = None, scale: float = 1.0, keys: Any = None,
                 domain: DomainLike = "features", values_domain: DomainLike = "values",
                 seed: SeedLike = 0, model: Model | int | None = None, categorical: Any = None,
                 sinusoid_scale: float = 1.0) -> None:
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
        self.categorical = categorical
        self.sinusoid_scale = sinusoid_scale
        self._check_params()

    def __sklearn_tags__(self) -> Any:
        """The estimator tags of scikit-learn (1.6 and later ask every step
        of a pipeline for them): a transformer that needs no target and
        takes categorical and text features."""
        from sklearn.utils import (  # type: ignore[import-untyped,unused-ignore]
            InputTags, Tags, TargetTags, TransformerTags)

        return Tags(estimator_type=None, target_tags=TargetTags(required=False),
                    transformer_tags=TransformerTags(),
                    input_tags=InputTags(categorical=True, string=True))

    # -- checking
    @staticmethod
    def _check_kind(kind: object, what: str) -> str:
        if not isinstance(kind, str) or kind not in _KINDS:
            raise ValueError(f"{what} must be one of {', '.join(_KINDS)}, got {kind!r}")
        return kind

    def _check_params(self) -> None:
        """Refuses parameters that no fit could use (at construction, and
        again at fit for those changed by `set_params`, which takes any
        value as scikit-learn's searches set them one at a time)."""
        if isinstance(self.kind, dict):
            for column, kind in self.kind.items():
                self._check_kind(kind, f"kind[{column!r}]")
        elif isinstance(self.kind, (list, tuple)):
            for j, kind in enumerate(self.kind):
                self._check_kind(kind, f"kind[{j}]")
        else:
            self._check_kind(self.kind, "kind")
        if self.categorical is not None and (isinstance(self.categorical, (str, bytes, dict))
                                             or not hasattr(self.categorical, "__iter__")):
            raise TypeError(f"categorical must be a sequence of columns (labels or indices), not "
                            f"{type(self.categorical).__name__}")
        if not (isinstance(self.levels, str) and self.levels == "auto"):
            if isinstance(self.levels, str):
                raise ValueError(f"levels must be an integer or 'auto', got {self.levels!r}")
            _levels(self.levels)
        if _finite(self.scale, "scale") == 0:
            raise ValueError("scale must not be 0")
        if not _finite(self.sinusoid_scale, "sinusoid_scale") > 0:
            raise ValueError(f"sinusoid_scale must be positive, got {self.sinusoid_scale!r}")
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

    # -- reading tables
    @staticmethod
    def _frame(X: Any) -> _Table:
        """The columns of a pandas DataFrame."""
        import pandas as pd  # type: ignore[import-untyped,unused-ignore]  # a DataFrame was given

        xp = _numpy()
        columns: list[np.ndarray] = []
        typed: list[bool] = []
        for j in range(X.shape[1]):
            column = X.iloc[:, j]
            dtype = column.dtype
            if isinstance(dtype, pd.CategoricalDtype):
                columns.append(xp.asarray(column.astype(object).to_numpy(dtype=object), dtype=object))
                typed.append(True)
            elif pd.api.types.is_bool_dtype(dtype):
                columns.append(column.to_numpy(dtype=object))
                typed.append(True)
            elif pd.api.types.is_complex_dtype(dtype):
                raise ValueError("Complex data not supported: X must be real numbers")
            elif pd.api.types.is_numeric_dtype(dtype):
                columns.append(column.to_numpy(dtype=xp.float64, na_value=xp.nan))
                typed.append(False)
            else:
                columns.append(column.to_numpy(dtype=object))
                typed.append(False)
        return _Table(columns, typed, list(X.columns), int(X.shape[0]))

    def _read(self, X: Any) -> _Table:
        """The columns of X, checked for shape and type."""
        xp = _numpy()
        if hasattr(X, "toarray") or type(X).__module__.startswith("scipy.sparse"):
            raise TypeError("Sparse data was passed for X, but dense data is required: "
                            "FeatureEncoder does not take sparse input. Use X.toarray() to "
                            "convert to a dense numpy array.")
        if _is_frame(X):
            if X.shape[1] < 1:
                raise ValueError(f"X has 0 feature(s) (shape={X.shape}) while a minimum of 1 is "
                                 "required.")
            return self._frame(X)
        try:
            # Nested lists are read as objects: numbers beside text stay
            # numbers and bools beside numbers stay bools, as in a DataFrame.
            given = xp.array(X, dtype=object) if isinstance(X, (list, tuple)) else xp.asarray(X)
        except (TypeError, ValueError):
            given = X  # _numbers says what is wrong with it
        kind = getattr(given, "dtype", None) and given.dtype.kind
        if kind == "c":
            # scikit-learn's own transformers refuse complex input so, and
            # its pipelines and checks expect that error.
            raise ValueError("Complex data not supported: X must be real numbers")
        arr = given if kind in ("b", "U", "O") else _numbers(given, "X")
        if arr.ndim != 2:
            raise ValueError(f"X must be a two-dimensional array (n_samples, n_features), "
                             f"got shape {arr.shape}. Reshape your data either using "
                             "array.reshape(-1, 1) if your data has a single feature or "
                             "array.reshape(1, -1) if it contains a single sample.")
        if arr.shape[1] < 1:
            raise ValueError(f"X has 0 feature(s) (shape={arr.shape}) while a minimum of 1 is "
                             "required.")
        if kind in ("b", "U", "O"):
            columns = [arr[:, j].astype(object) for j in range(arr.shape[1])]
            return _Table(columns, [kind != "O"] * arr.shape[1], None, arr.shape[0])
        return _Table([arr[:, j] for j in range(arr.shape[1])], [False] * arr.shape[1], None,
                      arr.shape[0])

    def _column(self, label: object, n_features: int, labels: list[Any] | None, what: str) -> int:
        """The index of a column named by its label, its key or its index."""
        xp = _numpy()
        for names in (labels, self.keys):
            if names is not None:
                found = [j for j, name in enumerate(names) if _same_label(name, label)]
                if found:
                    return found[0]
        if (isinstance(label, (int, xp.integer)) and not isinstance(label, (bool, xp.bool_))
                and 0 <= int(label) < n_features):
            return int(label)
        raise ValueError(f"{what} names a column that X does not have: {label!r}")

    def _resolve_kinds(self, table: _Table) -> list[str]:
        """The kind of each feature (see the class's docstring)."""
        n = len(table.columns)
        explicit: list[str | None] = [None] * n
        default = "level"
        if isinstance(self.kind, dict):
            for label, kind in self.kind.items():
                explicit[self._column(label, n, table.labels, "kind")] = kind
        elif isinstance(self.kind, (list, tuple)):
            if len(self.kind) != n:
                raise ValueError(f"kind must name one kind per feature ({n}), got {len(self.kind)}")
            explicit = list(self.kind)
        elif self.kind == "category":
            explicit = ["category"] * n
        else:
            default = self.kind
        for label in self.categorical if self.categorical is not None else ():
            j = self._column(label, n, table.labels, "categorical")
            if explicit[j] not in (None, "category"):
                raise ValueError(f"feature {j} is named in categorical but given kind "
                                 f"{explicit[j]!r}")
            explicit[j] = "category"
        kinds = []
        for j, given in enumerate(explicit):
            if given is not None:
                kinds.append(given)
            elif table.typed[j] or (table.columns[j].dtype == object
                                    and _holds_categories(table.columns[j])):
                kinds.append("category")
            else:
                kinds.append(default)
        return kinds

    @staticmethod
    def _convert(table: _Table, kinds: list[str]) -> list[np.ndarray]:
        """Each column as its kind reads it: float64 numbers, or object
        categories; missing values refused."""
        xp = _numpy()
        out = []
        for j, (column, kind) in enumerate(zip(table.columns, kinds, strict=True)):
            if kind == "category":
                for i, value in enumerate(column.tolist()):
                    if _category_word(value) is None:
                        raise ValueError(f"X must not hold missing values (found {value!r} at row "
                                         f"{i}, feature {j})")
                out.append(column)
                continue
            if column.dtype == object:
                text = next((v for v in column.tolist() if isinstance(v, (str, bytes))), None)
                if text is not None:
                    raise TypeError(f"feature {j} holds text ({text!r}), which kind {kind!r} "
                                    "cannot encode: make it categorical")
                if any(isinstance(v, (complex, xp.complexfloating)) for v in column.tolist()):
                    raise ValueError("Complex data not supported: X must be real numbers")
            numbers = _numbers(column, "X")
            nan = xp.flatnonzero(xp.isnan(numbers))
            if nan.size:
                raise ValueError(f"X must not hold NaN (found at row {int(nan[0])}, feature {j})")
            out.append(numbers)
        return out

    # -- fitting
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

    def fit(self, X: Any, y: Any = None) -> FeatureEncoder:
        """Reads the table, decides each feature's kind, learns the ranges
        (where not given), makes the keys, the value encoders and the
        bundle's draws; answers the encoder."""
        xp = _numpy()
        self._check_params()
        table = self._read(X)
        kinds = self._resolve_kinds(table)
        columns = self._convert(table, kinds)
        n_features = len(columns)
        model = auto_model(n_features) if self.model is None else as_model(self.model)
        keys = [str(j) for j in range(n_features)] if self.keys is None else list(self.keys)
        if len(keys) != n_features:
            raise ValueError(f"keys must be {n_features} str, one per feature, got {len(keys)}")
        seen_low = xp.full(n_features, xp.nan)
        seen_high = xp.full(n_features, xp.nan)
        for j, column in enumerate(columns):
            if kinds[j] != "category" and table.rows:
                finite = column[xp.isfinite(column)]
                if finite.size:
                    seen_low[j], seen_high[j] = finite.min(), finite.max()
        low = self._bounds(self.low, seen_low, "low")
        high = self._bounds(self.high, seen_high, "high")
        ranged = xp.asarray([kind in _RANGED for kind in kinds])
        if not (xp.isfinite(low[ranged]).all() and xp.isfinite(high[ranged]).all()):
            raise ValueError("every feature needs a finite range: give low and high, or fit "
                             "on finite values")
        inverted = xp.flatnonzero(ranged & (high < low))
        if inverted.size:
            j = int(inverted[0])
            raise ValueError(f"feature {j} has low={float(low[j])} above high={float(high[j])}: "
                             "give both, or fit on values inside the given one")
        high = xp.where(ranged & ~(high > low), low + 1.0, high)  # a constant feature
        numeric = [kind != "category" for kind in kinds]
        if isinstance(self.levels, str):
            levels = [auto_levels(columns[j]) if numeric[j] else 0 for j in range(n_features)]
        else:
            levels = [_levels(self.levels) if numeric[j] else 0 for j in range(n_features)]
        group = [j for j in range(n_features) if kinds[j] == "sinusoid"]
        sinusoid = (Sinusoid(len(group), scale=self.sinusoid_scale, domain=self.values_domain,
                             model=model) if group else None)
        encoders: list[Any] = []
        categories: list[list[Any] | None] = []
        for j in range(n_features):
            kind = kinds[j]
            categories.append(None)
            if kind == "level":
                encoders.append(Level(low[j], high[j], levels[j], domain=self.values_domain,
                                      model=model))
            elif kind == "thermometer":
                encoders.append(Thermometer(low[j], high[j], levels[j],
                                            domain=self.values_domain, model=model))
            elif kind == "circular":
                encoders.append(Circular(high[j] - low[j], levels[j], domain=self.values_domain,
                                         model=model))
            elif kind == "fractional":
                encoders.append(FractionalPower(self.scale, domain=self.values_domain,
                                                model=model))
            elif kind == "sinusoid":
                encoders.append(sinusoid)
            else:
                encoders.append(Category(domain=self.values_domain, model=model))
                seen: dict[str, Any] = {}
                for value in columns[j].tolist():
                    seen.setdefault(Category.word(value), value)
                categories[j] = [seen[word] for word in sorted(seen)]
        # One operand per feature, the sinusoid features making one.
        operands = [j for j in range(n_features) if kinds[j] != "sinusoid" or j == group[0]]
        self.n_features_in_ = n_features
        names = table.names
        if names is not None:
            self.feature_names_in_ = names
        elif hasattr(self, "feature_names_in_"):
            del self.feature_names_in_
        self.kinds_ = kinds
        self.low_ = low
        self.high_ = high
        self.levels_ = xp.asarray(levels, dtype=xp.int64)
        self.encoders_ = encoders
        self.categories_ = categories
        self.keys_ = sparkles(keys, domain=self.domain, model=model)
        self.choices_ = bundle_choices(len(operands), seed=self.seed, model=model)
        self.model_ = model
        self._operands = operands
        return self

    def _check_names(self, table: _Table) -> None:
        """scikit-learn's check of a DataFrame's column names against those
        seen in `fit` (its words, which its tools look for)."""
        fitted = getattr(self, "feature_names_in_", None)
        names = table.names
        if fitted is None and names is None:
            return
        if names is None:
            warnings.warn("X does not have valid feature names, but FeatureEncoder was fitted "
                          "with feature names", UserWarning, stacklevel=3)
            return
        if fitted is None:
            warnings.warn("X has feature names, but FeatureEncoder was fitted without feature "
                          "names", UserWarning, stacklevel=3)
            return
        if len(fitted) == len(names) and all(a == b for a, b in zip(fitted, names, strict=True)):
            return
        unexpected = sorted(set(names) - set(fitted))
        missing = sorted(set(fitted) - set(names))

        def listed(found: list[str]) -> str:
            text = "".join(f"- {name}\n" for name in found[:5])
            return text + ("- ...\n" if len(found) > 5 else "")

        message = "The feature names should match those that were passed during fit.\n"
        if unexpected:
            message += "Feature names unseen at fit time:\n" + listed(unexpected)
        if missing:
            message += "Feature names seen at fit time, yet now missing:\n" + listed(missing)
        if not unexpected and not missing:
            message += "Feature names must be in the same order as they were in fit.\n"
        raise ValueError(message)

    def transform(self, X: Any) -> Block:
        """The block whose row i is the bundle of row i's bound pairs."""
        if not hasattr(self, "encoders_"):
            raise not_fitted(self)
        xp = _numpy()
        table = self._read(X)
        self._check_names(table)
        if len(table.columns) != self.n_features_in_:
            raise ValueError(f"X has {len(table.columns)} features, but FeatureEncoder is expecting "
                             f"{self.n_features_in_} features as input.")
        kinds: list[str] = self.kinds_
        columns = self._convert(table, kinds)
        model: Model = self.model_
        group = [j for j, kind in enumerate(kinds) if kind == "sinusoid"]
        scaled = None
        if group:
            scaled = xp.empty((table.rows, len(group)), dtype=xp.float64)
            for g, j in enumerate(group):
                scaled[:, g] = (columns[j] - self.low_[j]) / (self.high_[j] - self.low_[j])
            bad = xp.argwhere(~xp.isfinite(scaled))
            if bad.size:
                i, j = int(bad[0][0]), group[int(bad[0][1])]
                raise ValueError(f"sinusoid features must be finite (found {columns[j][i]} at row "
                                 f"{i}, feature {j})")
        key_offsets = self.keys_.offsets.astype(xp.int64)
        out = xp.zeros((table.rows, model.cardinality), dtype=xp.uint16)
        for k, j in enumerate(self._operands):
            segments = xp.flatnonzero(self.choices_ == k)
            if segments.size == 0:
                continue
            if kinds[j] == "sinusoid":
                values = self.encoders_[j]._offsets(scaled, segments)
            else:
                values = self.encoders_[j]._offsets(columns[j], segments)
            out[:, segments] = xp.mod(values + key_offsets[j, segments][None, :],
                                      model.segment_size)
        return _block(out, model)

    def fit_transform(self, X: Any, y: Any = None) -> Block:
        """`fit(X)`, then `transform(X)`."""
        return self.fit(X, y).transform(X)

    def get_feature_names_out(self, input_features: Any = None) -> np.ndarray:
        """The names of the output's columns, one per segment:
        "featureencoder0" to "featureencoder{C-1}", the columns of
        `transform(X).offsets` (the vectors' segments, not the input's
        features). `input_features`, when given, must be the features seen
        in `fit` (ValueError otherwise), as scikit-learn checks them."""
        if not hasattr(self, "encoders_"):
            raise not_fitted(self)
        xp = _numpy()
        if input_features is not None:
            given = list(input_features)
            if len(given) != self.n_features_in_:
                raise ValueError(f"input_features should have length equal to number of features "
                                 f"({self.n_features_in_}), got {len(given)}")
            fitted = getattr(self, "feature_names_in_", None)
            if fitted is not None and list(fitted) != given:
                raise ValueError("input_features is not equal to feature_names_in_")
        names: np.ndarray = xp.asarray([f"featureencoder{i}" for i in range(self.model_.cardinality)],
                                       dtype=object)
        return names

    def set_output(self, *, transform: str | None = None) -> FeatureEncoder:
        """Takes scikit-learn's output settings (None, "default", "pandas",
        "polars"; ValueError otherwise) and answers the encoder; its output
        stays an `hv.Block` (see the class's docstring: a pipeline's
        `set_output` sets the steps around it)."""
        if transform not in _OUTPUTS:
            raise ValueError(f"output config must be in {{'default', 'pandas', 'polars'}}, got "
                             f"{transform!r}")
        return self


def _same_label(a: object, b: object) -> bool:
    """Whether two column labels are one (never by a bool equal to 0 or 1)."""
    if isinstance(a, bool) != isinstance(b, bool):
        return False
    try:
        return bool(a == b)
    except Exception:
        return False

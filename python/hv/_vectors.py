"""Hypervectors: the base class of every kind, plain vectors, atomic
vectors (sparkles) and cyclic vectors, and the conversions of the package
(handles to objects, vectors to records, offsets to and from numpy).

Every object here holds its library object, and a handle of the native
module once one is needed (see `_base`). The package's native module
answers vectors as objects of the class its kind tag (`Hint`) names; the
classes are registered with it in `_composites`, which defines the last of
them. Records are read back in `_records`, above every kind they hold.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Iterable
from typing import TYPE_CHECKING, Any, ClassVar, SupportsIndex

from . import _functions, _native_ext
from ._base import UINT64, Owner, Scope, call, check_int
from ._enums import Hint, Model, Prewired, ReprOptions
from ._errors import HvError
from ._naming import Domain, DomainLike, Pod, PodLike, as_domain, as_pod

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

__all__ = [
    "HyperBinary", "SparseSegmented", "Sparkle", "Cyclone", "DEFAULT_MODEL", "as_model", "wrap",
    "model_mismatch", "segment_shift", "set_record_reader",
]

#: The model that constructors use when none is given.
DEFAULT_MODEL = Model.MODEL_64K_8BIT

#: The class of each kind tag, filled as the classes are defined.
VECTOR_CLASSES: dict[int, type[HyperBinary]] = {}

# Objects are shared between threads, and the interpreter may switch threads
# between any two bytecodes, so the lazy caches follow two rules:
#   - an object's `_info` dict only grows, and a cache entry is stored with
#     `setdefault`: when two threads fill one entry at once, the first value
#     stays and both answer it;
#   - nothing iterates `_info` itself (another thread may add an entry
#     meanwhile, which ends the iteration with "dictionary changed size");
#     `dict.copy()` takes a snapshot in one step.


def _cache(info: dict[str, Any], key: str, compute: Callable[[], Any]) -> Any:
    """The cached value under key, computed and stored on first use."""
    value = info.get(key)
    if value is None:
        value = info.setdefault(key, compute())
    return value


_np: Any
try:
    import numpy as _np
except ImportError:  # pragma: no cover - numpy is a dependency
    _np = None


def _numpy() -> Any:
    """numpy, imported once with the package (a dependency of it)."""
    if _np is None:  # pragma: no cover
        raise ImportError("hv needs numpy for offsets as arrays: pip install numpy")
    return _np


def as_model(value: Model | int) -> Model:
    """A model from a Model or its number (1 to 5)."""
    if isinstance(value, bool) or not hasattr(value, "__index__"):
        raise TypeError(f"a model must be a hv.Model or its number, not {type(value).__name__}")
    number = value.__index__()
    try:
        return Model(number)
    except ValueError:
        raise ValueError(f"unknown model {number}: the models are 1 (MODEL_64K_8BIT) "
                         "to 5 (MODEL_4G_16BIT)") from None


def model_mismatch(holder: str, held: Model, what: str, given: Model) -> ValueError:
    """The error of a holder of one model given something of another (the
    package's own checks; the library's are `hv.FailedPrecondition`)."""
    return ValueError(f"{holder} of {held.name} cannot take {what} of {given.name}")


def segment_shift(k: object, model: Model) -> int:
    """A shift of segments (`hv.permute`, `Block.permute`) as a number in
    [0, cardinality)."""
    if isinstance(k, bool) or not hasattr(k, "__index__"):
        raise TypeError(f"a shift must be an integer, not {type(k).__name__}")
    shift: int = k.__index__() % model.cardinality
    return shift


def _as_vector(value: object, what: str) -> HyperBinary:
    if not isinstance(value, HyperBinary):
        raise TypeError(f"{what} must be a hypervector, not {type(value).__name__}")
    return value


def _vectors(values: Iterable[object], what: str) -> list[HyperBinary]:
    if isinstance(values, (str, bytes)) or not hasattr(values, "__iter__"):
        raise TypeError(f"{what} must be an iterable of hypervectors, not {type(values).__name__}")
    return [_as_vector(v, f"each of the {what}") for v in values]


def _weights(values: Iterable[object], what: str = "weights") -> list[float]:
    if isinstance(values, (str, bytes)) or not hasattr(values, "__iter__"):
        raise TypeError(f"{what} must be an iterable of numbers, not {type(values).__name__}")
    out = []
    for w in values:
        if isinstance(w, bool) or not isinstance(w, (int, float)) and not hasattr(w, "__float__"):
            raise TypeError(f"each of the {what} must be a number, not {type(w).__name__}")
        f = float(w)
        if not math.isfinite(f) or f < 0:
            raise ValueError(f"{what} must be finite and not negative, got {f}")
        out.append(f)
    if out and not any(out):
        raise ValueError(f"{what} must not all be 0")
    # The library sums the weights in order to normalise them; a sum that
    # overflows would leave nothing to divide by.
    total = 0.0
    for f in out:
        total += f
    if math.isinf(total):
        raise ValueError(f"the sum of the {what} must be finite, got {total}")
    return out


def _hb_list(scope: Scope, vectors: Iterable[HyperBinary]) -> int:
    """A list of the vectors inside the module, for the length of the scope."""
    return scope(_native_ext.vector_list(vectors if isinstance(vectors, (list, tuple)) else list(vectors)))


def _float_list(scope: Scope, values: Iterable[float]) -> int:
    return scope(_native_ext.float_list(values if isinstance(values, (list, tuple)) else list(values)))


def _string_list(scope: Scope, values: Iterable[str]) -> int:
    return scope(_native_ext.string_list(values if isinstance(values, (list, tuple)) else list(values)))


def wrap(handle: int) -> HyperBinary:
    """The object of the class of a vector handle's kind, taking a reference."""
    if handle <= 0:
        raise HvError("the native module answered no vector: Internal")
    result: HyperBinary = _native_ext.wrap(handle)
    return result


def _marshal(record: int, scope: Scope) -> bytes:
    raw = scope(call(_functions.hv_MarshalHyperBinaryProto, record))
    return _functions.Slice_byte_to_bytes(raw)


# The reader of records, `hv.loads`, which a vector that pickles as its
# record (a learner) names in its pickle. It lives in `_records`, a layer
# above every kind a record can hold, and hands itself here when it is
# imported (the package imports it with the rest).
_record_reader: list[Callable[[bytes], Any]] = []


def set_record_reader(reader: Callable[[bytes], Any]) -> None:
    """Sets the function that pickles of records name to read them back."""
    _record_reader[:] = [reader]


def _domain_of(naming: tuple[str, int, str, int, int] | None) -> Domain:
    if naming is None or not (naming[0] or naming[1]):
        return Domain()
    return Domain(naming[0]) if naming[0] else Domain(naming[1])


def _pod_of(naming: tuple[str, int, str, int, int] | None) -> Pod:
    if naming is None:
        return Pod()
    _, _, word, seed, prewired = naming
    if prewired:
        return Pod(prewired=prewired)
    return Pod(word) if word else Pod(seed) if seed else Pod()


# ---- vectors ---------------------------------------------------------------

class HyperBinary(Owner):
    """A hypervector of any kind.

    Operators: `a * b` binds, `a / b` releases the role b from a, `~a` is
    the inverse under binding, `a ** p` raises to an integer power, `a @ b`
    is the overlap (the number of segments in which the two agree), and
    `a == b` compares stable hashes (the vectors' bits), whatever their
    kinds. `str(a)` is the short text form, `repr(a)` the detailed one
    with full 64-bit values, and `bytes(a)` the wire record.
    """

    __slots__ = ()

    if TYPE_CHECKING:
        # Declared for type checkers only: the base class has no kind tag of
        # its own, and a bare annotation would be a member without a value.
        _hint: ClassVar[Hint]

    def __init__(self, *args: object, **kwargs: object) -> None:
        raise TypeError("hv.HyperBinary is the base of the vector kinds; make vectors with "
                        "hv.sparkle(), hv.set_of(), hv.bind(), ...")

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        if "_hint" in cls.__dict__:
            VECTOR_CLASSES[int(cls._hint)] = cls

    # -- queries
    @property
    def model(self) -> Model:
        """The model: the vector's width and segment size."""
        return Model(_functions.hv_HyperBinary_Model(self._h))

    @property
    def width(self) -> int:
        """The number of bits of the vector."""
        return self.model.width

    @property
    def cardinality(self) -> int:
        """The number of segments, which is also the number of bits on."""
        return _functions.hv_HyperBinary_Cardinality(self._h)

    @property
    def hint(self) -> Hint:
        """The kind tag."""
        return self._hint

    @property
    def exponent(self) -> int:
        """The power to which the kind's base vector is raised."""
        return _functions.hv_HyperBinary_Exponent(self._h)

    @property
    def stable_hash(self) -> int:
        """The 64-bit hash of the vector's bits, stable across runs and machines."""
        return _functions.hv_HyperBinary_StableHash(self._h)

    @property
    def is_identity(self) -> bool:
        """Whether every offset is 0: the neutral element of binding."""
        return _functions.hv_IsIdentity(self._h)

    @property
    def core(self) -> SparseSegmented:
        """The plain vector that the measures and operators use."""
        result: SparseSegmented = _native_ext.core(self)
        return result

    @property
    def offsets(self) -> np.ndarray:
        """The offset of the bit that is on in each segment, one per segment.

        A read-only array. Where the packed layout is a plain array of
        bytes (MODEL_64K_8BIT, dtype uint8) or of big-endian 16-bit words
        (MODEL_4G_16BIT, dtype '>u2') it is a view of the vector's own
        bytes; for the other models it is one unpacked copy (uint16).
        """
        result: np.ndarray = _numpy().asarray(_native_ext.offsets(self))
        return result

    @property
    def packed(self) -> memoryview:
        """The packed offsets as the library stores them and records write
        them (read-only; shared with the vector where it stores them)."""
        view = _native_ext.packed(self)
        if view is None:
            return memoryview(bytes(self.model.packed_size))
        return memoryview(view)

    def offset(self, segment: int) -> int:
        """The offset of the bit that is on in one segment."""
        segment = check_int(segment, "a segment", (-(1 << 31), (1 << 31) - 1))
        count = self.cardinality
        if not 0 <= segment < count:
            raise IndexError(f"segment {segment} out of range for a vector of {count} segments")
        return call(_functions.hv_SparseSegmented_Offset, self._h, segment)

    def is_on(self, bit: int) -> bool:
        """Whether one bit of the vector is on."""
        bit = check_int(bit, "a bit index", (-(1 << 63), (1 << 63) - 1))
        width = self.width
        if not 0 <= bit < width:
            raise IndexError(f"bit {bit} out of range for a vector of {width} bits")
        return call(_functions.hv_SparseSegmented_On, self._h, bit)

    def _naming(self) -> tuple[str, int, str, int, int] | None:
        # A plain vector has no naming records: cached as ().
        naming = _cache(self._info, "naming", lambda: _native_ext.naming(self) or ())
        return naming or None

    @property
    def domain(self) -> Domain:
        """The domain that names the vector (the default one for none)."""
        return _cache(self._info, "domain", lambda: _domain_of(self._naming()))

    @property
    def pod(self) -> Pod:
        """The pod that names the vector (the default one for none)."""
        return _cache(self._info, "pod", lambda: _pod_of(self._naming()))

    # -- operations
    def clone(self) -> HyperBinary:
        """An independent copy; composites answer a plain vector of their bits."""
        return wrap(call(_functions.hv_HyperBinary_Clone, self._h))

    def power(self, p: int) -> HyperBinary:
        """The vector raised to the power p: every offset times p modulo the
        segment size. Composites keep their parts and multiply their exponent."""
        result: HyperBinary = _native_ext.power(self, check_int(p, "a power"))
        return result

    def inverse(self) -> HyperBinary:
        """The inverse under binding: `x * x.inverse()` is the identity."""
        result: HyperBinary = _native_ext.power(self, -1)
        return result

    def text(self, options: ReprOptions | int = 0) -> str:
        """The detailed text form under the options."""
        return call(_functions.hv_HyperBinary_Repr, self._h, check_int(options, "the options", (0, (1 << 32) - 1)))

    def _record_bytes(self) -> bytes:
        with Scope() as s:
            return _marshal(s(call(_functions.hv_HyperBinary_ToProto, self._h, 0)), s)

    # -- operators
    def __mul__(self, other: object) -> HyperBinary:
        if not isinstance(other, HyperBinary):
            return NotImplemented
        result: HyperBinary = _native_ext.bind((self, other))
        return result

    def __truediv__(self, other: object) -> HyperBinary:
        if not isinstance(other, HyperBinary):
            return NotImplemented
        result: HyperBinary = _native_ext.release(self, other)
        return result

    def __invert__(self) -> HyperBinary:
        result: HyperBinary = _native_ext.power(self, -1)
        return result

    def __pow__(self, p: int, modulo: None = None) -> HyperBinary:
        if modulo is not None:
            raise TypeError("pow() of a hypervector takes no modulus")
        if isinstance(p, bool) or not hasattr(p, "__index__"):
            return NotImplemented
        return self.power(p)

    def __matmul__(self, other: object) -> int:
        if not isinstance(other, HyperBinary):
            return NotImplemented
        return _native_ext.overlap(self, other)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, HyperBinary):
            return NotImplemented
        return _native_ext.equal(self, other)

    def __hash__(self) -> int:
        return hash(self.stable_hash)

    def __str__(self) -> str:
        return _functions.hv_HyperBinary_String(self._h)

    def __repr__(self) -> str:
        return _functions.hv_HyperBinary_Repr(self._h, ReprOptions.FULL_VALUES)

    def __bytes__(self) -> bytes:
        return self._record_bytes()

    def __copy__(self) -> HyperBinary:
        # Vectors are immutable values: a copy is the vector itself, as for
        # a tuple. (A learner, which changes in place, copies itself.)
        return self

    def __deepcopy__(self, memo: dict[int, Any]) -> HyperBinary:
        return self

    def __reduce_ex__(self, protocol: SupportsIndex) -> tuple[Any, ...]:
        # A pickle carries the parts as objects (shared ones once, by the
        # pickle's memo) and the core beside them, so loading checks the
        # core's hash instead of bundling again; protocol 5 moves large cores
        # out of band. A learner, which changes in place, pickles as its
        # record. Records (`bytes(x)`) are the format for storage.
        reduced = _native_ext.reduce(self, int(protocol))
        if reduced is None:
            return (_record_reader[0], (self._record_bytes(),))
        return reduced


class SparseSegmented(HyperBinary):
    """A plain vector: a model and one offset per segment.

    `SparseSegmented(offsets)` and
    `SparseSegmented.from_offsets(offsets, model)` make one from an array of
    offsets, `SparseSegmented.from_packed(data, model)` from packed offsets;
    `SparseSegmented.identity(model)` is the vector whose offsets are all 0.
    """

    __slots__ = ()
    _hint = Hint.SPARSE_SEGMENTED

    def __init__(self, offsets: npt.ArrayLike, model: Model | int | None = None) -> None:
        made = SparseSegmented.from_offsets(offsets, model)
        self._adopt(made._h)

    @classmethod
    def identity(cls, model: Model | int = DEFAULT_MODEL) -> SparseSegmented:
        """The identity vector of the model (every offset 0)."""
        return wrap(call(_functions.hv_NewSparseSegmentedIdentity, as_model(model)))  # type: ignore[return-value]

    @classmethod
    def from_offsets(cls, offsets: npt.ArrayLike, model: Model | int | None = None) -> SparseSegmented:
        """The vector whose segments have the given offsets.

        `offsets` is a one-dimensional array of integers, one per segment;
        without a model, the model is the one with that many segments. The
        offsets are copied once.
        """
        np = _numpy()
        arr = np.asarray(offsets)
        if arr.dtype == np.bool_ or not np.issubdtype(arr.dtype, np.integer):
            raise TypeError(f"offsets must be an array of integers, not of {arr.dtype}")
        if arr.ndim != 1:
            raise ValueError(f"offsets must be a one-dimensional array, got shape {arr.shape}")
        if model is None:
            found = [m for m in Model if m.cardinality == arr.shape[0]]
            if not found:
                raise ValueError(f"{arr.shape[0]} offsets fit no model: a vector has "
                                 "256, 1024, 4096, 16384 or 65536 segments")
            m = found[0]
        else:
            m = as_model(model)
            if arr.shape != (m.cardinality,):
                raise ValueError(f"offsets of {m.name} must have shape ({m.cardinality},), "
                                 f"got {arr.shape}")
        # One copy, checked and packed by the library: a later (or
        # concurrent) write to the caller's array cannot reach the vector.
        values = np.array(arr, dtype=np.int64, copy=True)
        low, high = int(values.min()), int(values.max())
        if low < 0 or high >= m.segment_size:
            bad = low if low < 0 else high
            raise ValueError(f"offsets of {m.name} must lie in [0, {m.segment_size}), found {bad}")
        result: SparseSegmented = _native_ext.from_offsets(int(m), values.astype(np.uint32))
        return result

    @classmethod
    def from_packed(cls, data: bytes | bytearray | memoryview, model: Model | int) -> SparseSegmented:
        """The vector of packed offsets, as `x.packed` gives them (copied)."""
        m = as_model(model)
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError(f"packed offsets must be bytes, not {type(data).__name__}")
        if len(memoryview(data).cast("B")) != m.packed_size:
            raise ValueError(f"packed offsets of {m.name} take {m.packed_size} bytes, "
                             f"got {len(memoryview(data).cast('B'))}")
        result: SparseSegmented = _native_ext.from_packed(int(m), data)
        return result


class Sparkle(HyperBinary):
    """An atomic vector: drawn from a stream seeded with its domain's id and
    its pod's seed, so equal names give equal vectors anywhere, any time.

    `Sparkle("cat", domain="animals")` names a word; `seed=` gives a bare
    pod seed, `prewired=` a prewired symbol and `pod=` a pod.
    """

    __slots__ = ()
    _hint = Hint.SPARKLE

    def __init__(self, word: str | None = None, *, domain: DomainLike = None,
                 model: Model | int = DEFAULT_MODEL, seed: int | None = None,
                 prewired: Prewired | int | None = None, pod: PodLike = None) -> None:
        given = [name for name, v in (("word", word), ("seed", seed), ("prewired", prewired),
                                      ("pod", pod)) if v is not None]
        if len(given) > 1:
            raise TypeError(f"a sparkle is named by one of word, seed, prewired and pod; got {', '.join(given)}")
        m, d = as_model(model), as_domain(domain)
        if word is not None:
            if not isinstance(word, str):
                raise TypeError(f"a sparkle's word must be a str, not {type(word).__name__}")
            p = Pod(word)
        elif seed is not None:
            p = Pod(check_int(seed, "a pod seed", UINT64))
        elif prewired is not None:
            p = Pod(prewired=prewired)
        else:
            p = as_pod(pod)
        self._adopt(call(_functions.hv_NewSparkleFromDomainPod, m, d._h, p._h))
        info = self._info
        info["domain"] = d
        info["pod"] = p

    @classmethod
    def identity(cls, model: Model | int = DEFAULT_MODEL, *, domain: DomainLike = None,
                 pod: PodLike = None) -> Sparkle:
        """A sparkle with the identity vector and exponent 0."""
        d, p = as_domain(domain), as_pod(pod)
        return wrap(call(_functions.hv_NewSparkleIdentity, as_model(model), d._h, p._h))  # type: ignore[return-value]

    @property
    def word(self) -> str:
        """The word that names the sparkle; empty when it was named otherwise."""
        return self.pod.word

    @property
    def seed(self) -> int:
        """The seed of the sparkle's pod (the hash of its word, for a word)."""
        return self.pod.seed

    @property
    def prewired(self) -> Prewired | int:
        """The prewired symbol the sparkle is (UNKNOWN for none)."""
        return self.pod.prewired


class Cyclone(HyperBinary):
    """A vector whose powers repeat with a period: `c ** period` is the
    identity, so `c ** k` names position k of a cycle. The period must
    divide the segment size (a power of two, up to it)."""

    __slots__ = ()
    _hint = Hint.CYCLONE

    def __init__(self, period: int, *, model: Model | int = DEFAULT_MODEL,
                 domain: DomainLike = None, pod: PodLike = None) -> None:
        d, p = as_domain(domain), as_pod(pod)
        self._adopt(call(_functions.hv_NewCyclone, as_model(model), d._h, p._h, check_int(period, "a period")))
        info = self._info
        info["domain"] = d
        info["pod"] = p

    @property
    def period(self) -> int:
        """The period: `c ** period` is the identity."""
        return _functions.hv_Cyclone_Period(self._h)

"""The hypervector kinds and the collections of hypervectors.

Every class here owns one handle of the native module (see `_base`). The
native module answers vectors of any kind as handles; `wrap` puts each into
the class that its kind tag (`Hint`) names.
"""

from __future__ import annotations

import math
import threading
from collections.abc import Callable, Iterable, Iterator, Mapping
from typing import TYPE_CHECKING, Any, ClassVar, overload

from . import _budget, _ext
from . import _native as _n
from . import _wire
from ._base import UINT64, Owner, Scope, call, check_int
from ._enums import Hint, Model, Prewired, ReprOptions
from ._errors import HvError, OutOfRange
from ._naming import Domain, DomainLike, Pod, PodLike, Seed128, SeedLike, as_domain, as_pod, as_seed

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

__all__ = [
    "HyperBinary", "SparseSegmented", "Sparkle", "Learner", "Set", "Sequence", "Octopus",
    "Knot", "Parcel", "Cyclone", "Dart", "HyperBinarySet", "UniformSet", "WeightedSet",
    "SparseOperation", "DEFAULT_MODEL", "as_model", "wrap", "loads", "dumps",
]

#: The model that constructors use when none is given.
DEFAULT_MODEL = Model.MODEL_64K_8BIT

_BY_HINT: dict[int, type[HyperBinary]] = {}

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


def _naming_of(info: dict[str, Any]) -> dict[str, Any]:
    """What a derived vector of the same kind inherits: everything cached but
    the wire record, which differs."""
    return {k: v for k, v in info.copy().items() if k != "record"}


def _numpy() -> Any:
    try:
        import numpy
    except ImportError as exc:  # pragma: no cover - numpy is a dependency
        raise ImportError("hv needs numpy for offsets as arrays: pip install numpy") from exc
    return numpy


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
    lst = scope(call(_n.Slice_hv_HyperBinary_CTor))
    for v in vectors:
        _n.Slice_hv_HyperBinary_append(lst, v._h)
    return lst


def _float_list(scope: Scope, values: Iterable[float]) -> int:
    lst = scope(call(_n.Slice_float64_CTor))
    for v in values:
        _n.Slice_float64_append(lst, v)
    return lst


def _string_list(scope: Scope, values: Iterable[str]) -> int:
    lst = scope(call(_n.Slice_string_CTor))
    for v in values:
        _n.Slice_string_append(lst, v)
    return lst


def wrap(handle: int) -> HyperBinary:
    """Wraps a handle of a vector in the class of its kind, taking a reference."""
    if handle <= 0:
        raise HvError("the native module answered no vector: Internal")
    _n.IncRef(handle)
    try:
        cls = _BY_HINT[_n.hv_HyperBinary_Hint(handle)]
    except BaseException:
        _n.DecRef(handle)
        raise
    obj = object.__new__(cls)
    obj._info = {}
    obj._h = handle
    return obj


def _marshal(record: int, scope: Scope) -> bytes:
    raw = scope(call(_n.hv_MarshalHyperBinaryProto, record))
    return _n.Slice_byte_to_bytes(raw)


def loads(data: bytes | bytearray | memoryview, *, max_bytes: int | None = None,
          max_members: int | None = None, max_depth: int | None = None) -> HyperBinary:
    """The vector that a wire record holds (the bytes that `bytes(x)` gives).

    The record is an `orvane.api.HyperBinaryProto` message in the standard
    Protocol Buffers encoding. The vector is rebuilt from it and checked
    against the recorded stable hash.

    Before anything is built, the record is measured against the load
    budget (`hv.LoadBudget`): the memory its objects would take
    (`max_bytes`, 1 GiB by default), its member records (`max_members`) and
    its nesting (`max_depth`). The keywords replace the limits of the
    current budget (see `hv.load_budget`); a record over budget raises
    `hv.ResourceExhausted` and builds nothing.
    """
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"loads takes bytes, not {type(data).__name__}")
    data = bytes(data)  # a copy of a caller's buffer, taken once
    budget = _budget.resolve(max_bytes, max_members, max_depth)
    with Scope() as s:
        ctx = 0
        if budget != _budget.DEFAULT:
            ctx = s(call(_ext.load_budget_context, 0, budget.max_bytes, budget.max_members,
                         budget.max_depth))
        raw = s(call(_n.Slice_byte_from_bytes, data))
        record = s(call(_n.hv_UnmarshalHyperBinaryProto, raw))
        return wrap(call(_n.hv_UnloadHyperBinary, ctx, record))


def dumps(vector: HyperBinary) -> bytes:
    """The wire record of a vector as bytes; the same as `bytes(vector)`."""
    return bytes(_as_vector(vector, "dumps' argument"))


def _load_member(data: bytes, model: int) -> HyperBinary:
    # A member record leaves its model to the collection; appending the
    # model field gives it back, as the collection loader would.
    return loads(data + _wire.varint_field(2, model))


def _collection(record: _wire.Record | None) -> HyperBinarySet:
    """The collection a HyperBinarySetProto record holds."""
    if record is None:
        raise HvError("the record holds no collection: Internal")
    model = record.uint(2)
    members = [_load_member(m, model) for m in record.repeated_bytes(3)]
    if record.uint(1) == 1:
        weights = record.repeated_doubles(5)
        collection: HyperBinarySet = WeightedSet(members, weights)
        collection._weights = tuple(weights)
        return collection
    return UniformSet(members)


def _domain_of(record: _wire.Record | None) -> Domain:
    if record is None:
        return Domain()
    name = record.string(1)
    return Domain(name) if name else Domain(record.fixed64(2))


def _pod_of(record: _wire.Record | None) -> Pod:
    if record is None:
        return Pod()
    prewired = record.uint(2)
    if prewired:
        return Pod(prewired=prewired)
    word = record.string(1)
    return Pod(word) if word else Pod(record.fixed64(3))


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

    __slots__ = ("_info",)

    _hint: ClassVar[Hint]
    _info: dict[str, Any]

    def __init__(self, *args: object, **kwargs: object) -> None:
        raise TypeError("hv.HyperBinary is the base of the vector kinds; make vectors with "
                        "hv.sparkle(), hv.set_of(), hv.bind(), ...")

    def _init_slots(self) -> None:
        self._info = {}

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        if "_hint" in cls.__dict__:
            _BY_HINT[int(cls._hint)] = cls

    # -- queries
    @property
    def model(self) -> Model:
        return Model(_n.hv_HyperBinary_Model(self._h))

    @property
    def width(self) -> int:
        """The number of bits of the vector."""
        return self.model.width

    @property
    def cardinality(self) -> int:
        """The number of segments, which is also the number of bits on."""
        return _n.hv_HyperBinary_Cardinality(self._h)

    @property
    def hint(self) -> Hint:
        """The kind tag."""
        return Hint(_n.hv_HyperBinary_Hint(self._h))

    @property
    def exponent(self) -> int:
        """The power to which the kind's base vector is raised."""
        return _n.hv_HyperBinary_Exponent(self._h)

    @property
    def stable_hash(self) -> int:
        """The 64-bit hash of the vector's bits, stable across runs and machines."""
        return _n.hv_HyperBinary_StableHash(self._h)

    @property
    def is_identity(self) -> bool:
        """Whether every offset is 0: the neutral element of binding."""
        return _n.hv_IsIdentity(self._h)

    @property
    def core(self) -> SparseSegmented:
        """The plain vector that the measures and operators use."""
        return wrap(call(_n.hv_HyperBinary_Core, self._h))  # type: ignore[return-value]

    @property
    def offsets(self) -> np.ndarray:
        """The offset of the bit that is on in each segment, as a uint16 array."""
        np = _numpy()
        with Scope() as s:
            lst = s(call(_n.hv_SparseSegmented_Offsets, self._h))
            count = _n.Slice_uint32_len(lst)
            elem = _n.Slice_uint32_elem
            return np.fromiter((elem(lst, i) for i in range(count)), dtype=np.uint16, count=count)

    def offset(self, segment: int) -> int:
        """The offset of the bit that is on in one segment."""
        segment = check_int(segment, "a segment", (-(1 << 31), (1 << 31) - 1))
        count = self.cardinality
        if not 0 <= segment < count:
            raise IndexError(f"segment {segment} out of range for a vector of {count} segments")
        return call(_n.hv_SparseSegmented_Offset, self._h, segment)

    def is_on(self, bit: int) -> bool:
        """Whether one bit of the vector is on."""
        bit = check_int(bit, "a bit index", (-(1 << 63), (1 << 63) - 1))
        width = self.width
        if not 0 <= bit < width:
            raise IndexError(f"bit {bit} out of range for a vector of {width} bits")
        return call(_n.hv_SparseSegmented_On, self._h, bit)

    @property
    def domain(self) -> Domain:
        """The domain that names the vector (the default one for none)."""
        return _cache(self._info, "domain", lambda: _domain_of(self._record().message(4)))

    @property
    def pod(self) -> Pod:
        """The pod that names the vector (the default one for none)."""
        return _cache(self._info, "pod", lambda: _pod_of(self._record().message(5)))

    # -- operations
    def clone(self) -> HyperBinary:
        """An independent copy; composites answer a plain vector of their bits."""
        return wrap(call(_n.hv_HyperBinary_Clone, self._h))

    def power(self, p: int) -> HyperBinary:
        """The vector raised to the power p: every offset times p modulo the
        segment size. Composites keep their parts and multiply their exponent."""
        result = wrap(call(_n.hv_HyperBinary_Power, self._h, check_int(p, "a power")))
        if type(result) is type(self) and not isinstance(self, (Learner, SparseSegmented)):
            result._info.update(_naming_of(self._info))
        return result

    def inverse(self) -> HyperBinary:
        """The inverse under binding: `x * x.inverse()` is the identity."""
        result = wrap(call(_n.hv_Inverse, self._h))
        if type(result) is type(self) and not isinstance(self, (Learner, SparseSegmented)):
            result._info.update(_naming_of(self._info))
        return result

    def text(self, options: ReprOptions | int = 0) -> str:
        """The detailed text form under the options."""
        return call(_n.hv_HyperBinary_Repr, self._h, check_int(options, "the options", (0, (1 << 32) - 1)))

    def _record_bytes(self) -> bytes:
        with Scope() as s:
            return _marshal(s(call(_n.hv_HyperBinary_ToProto, self._h, 0)), s)

    def _record(self) -> _wire.Record:
        return _cache(self._info, "record", lambda: _wire.Record(self._record_bytes()))

    # -- operators
    def __mul__(self, other: object) -> Knot:
        if not isinstance(other, HyperBinary):
            return NotImplemented
        from ._ops import bind
        return bind(self, other)

    def __truediv__(self, other: object) -> Knot:
        if not isinstance(other, HyperBinary):
            return NotImplemented
        from ._ops import release
        return release(self, other)

    def __invert__(self) -> HyperBinary:
        return self.inverse()

    def __pow__(self, p: int, modulo: None = None) -> HyperBinary:
        if modulo is not None:
            raise TypeError("pow() of a hypervector takes no modulus")
        if isinstance(p, bool) or not hasattr(p, "__index__"):
            return NotImplemented
        return self.power(p)

    def __matmul__(self, other: object) -> int:
        if not isinstance(other, HyperBinary):
            return NotImplemented
        return call(_n.hv_Overlap, self._h, other._h)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, HyperBinary):
            return NotImplemented
        return _n.hv_Equal(self._h, other._h)

    def __hash__(self) -> int:
        return hash(self.stable_hash)

    def __str__(self) -> str:
        return _n.hv_HyperBinary_String(self._h)

    def __repr__(self) -> str:
        return _n.hv_HyperBinary_Repr(self._h, ReprOptions.FULL_VALUES)

    def __bytes__(self) -> bytes:
        return self._record_bytes()

    def __reduce__(self) -> tuple[Any, ...]:
        return (loads, (self._record_bytes(),))


class SparseSegmented(HyperBinary):
    """A plain vector: a model and one offset per segment.

    `SparseSegmented(offsets)` and `SparseSegmented.from_offsets(offsets,
    model)` make one from an array of offsets; `SparseSegmented.identity
    (model)` is the vector whose offsets are all 0.
    """

    __slots__ = ()
    _hint = Hint.SPARSE_SEGMENTED

    def __init__(self, offsets: npt.ArrayLike, model: Model | int | None = None) -> None:
        made = SparseSegmented.from_offsets(offsets, model)
        self._info = {}
        self._adopt(made._h)

    @classmethod
    def identity(cls, model: Model | int = DEFAULT_MODEL) -> SparseSegmented:
        """The identity vector of the model (every offset 0)."""
        return wrap(call(_n.hv_NewSparseSegmentedIdentity, as_model(model)))  # type: ignore[return-value]

    @classmethod
    def from_offsets(cls, offsets: npt.ArrayLike, model: Model | int | None = None) -> SparseSegmented:
        """The vector whose segments have the given offsets.

        `offsets` is a one-dimensional array of integers, one per segment;
        without a model, the model is the one with that many segments.
        """
        np = _numpy()
        # A copy first: the vector must not follow later writes to the
        # caller's buffer, nor see one made while it is checked and packed.
        arr = np.array(offsets, copy=True)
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
        low, high = int(arr.min()), int(arr.max())
        if low < 0 or high >= m.segment_size:
            bad = low if low < 0 else high
            raise ValueError(f"offsets of {m.name} must lie in [0, {m.segment_size}), found {bad}")
        data = _pack(arr.astype(np.uint32), m.offset_bits)
        with Scope() as s:
            raw = s(call(_n.Slice_byte_from_bytes, data))
            return wrap(call(_n.hv_NewSparseSegmented, m, raw))  # type: ignore[return-value]


def _pack(values: np.ndarray, bits: int) -> bytes:
    """Packs offsets as the module stores them: one big-endian run of
    `bits`-bit fields, the lowest segment first (so every group of four
    offsets is a big-endian integer of 4 * bits bits)."""
    np = _numpy()
    shifts = np.arange(bits - 1, -1, -1, dtype=np.uint32)
    field_bits = ((values[:, None] >> shifts) & 1).astype(np.uint8)
    return np.packbits(field_bits.ravel()).tobytes()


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
        self._info = {"domain": d}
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
        self._info["pod"] = p
        self._adopt(call(_n.hv_NewSparkleFromDomainPod, m, d._h, p._h))

    @classmethod
    def identity(cls, model: Model | int = DEFAULT_MODEL, *, domain: DomainLike = None,
                 pod: PodLike = None) -> Sparkle:
        """A sparkle with the identity vector and exponent 0."""
        d, p = as_domain(domain), as_pod(pod)
        return wrap(call(_n.hv_NewSparkleIdentity, as_model(model), d._h, p._h))  # type: ignore[return-value]

    @property
    def word(self) -> str:
        return self.pod.word

    @property
    def seed(self) -> int:
        return self.pod.seed

    @property
    def prewired(self) -> Prewired | int:
        return self.pod.prewired


def _index(members: tuple[HyperBinary, ...], index: int | slice) -> HyperBinary | tuple[HyperBinary, ...]:
    if isinstance(index, slice):
        return members[index]
    index = check_int(index, "an index", (-(1 << 63), (1 << 63) - 1))
    try:
        return members[index]
    except IndexError:
        raise IndexError(f"index {index} out of range for {len(members)} members") from None


class _Members:
    """Indexing and iteration over a composite's members."""

    __slots__ = ()

    def _member_tuple(self) -> tuple[HyperBinary, ...]:
        raise NotImplementedError

    def __len__(self) -> int:
        return len(self._member_tuple())

    def __iter__(self) -> Iterator[HyperBinary]:
        return iter(self._member_tuple())

    @overload
    def __getitem__(self, index: int) -> HyperBinary: ...
    @overload
    def __getitem__(self, index: slice) -> tuple[HyperBinary, ...]: ...
    def __getitem__(self, index: int | slice) -> HyperBinary | tuple[HyperBinary, ...]:
        return _index(self._member_tuple(), index)

    def __contains__(self, vector: object) -> bool:
        return isinstance(vector, HyperBinary) and any(vector == m for m in self._member_tuple())


class _Collected(_Members):
    """A composite that keeps a collection of members (set, sequence, parcel)."""

    __slots__ = ()
    _payload: ClassVar[int]
    _info: dict[str, Any]
    if TYPE_CHECKING:
        def _record(self) -> _wire.Record: ...

    @property
    def members(self) -> HyperBinarySet:
        """The members with their weights, as a collection."""
        def decode() -> HyperBinarySet:
            payload = self._record().message(self._payload)
            return _collection(payload.message(1) if payload else None)
        return _cache(self._info, "collection", decode)

    @property
    def weights(self) -> tuple[float, ...]:
        """The members' weights, which add up to 1."""
        return self.members.weights

    def _member_tuple(self) -> tuple[HyperBinary, ...]:
        return _cache(self._info, "members", lambda: tuple(self.members))


def _kept(vectors: Iterable[HyperBinary]) -> list[HyperBinary]:
    """The parts a composite is made from and remembers: learners, which
    change in place, are copied as they are now (the library keeps such a
    copy too), so that training the caller's learner later changes neither
    the composite nor what it says its parts are."""
    return [v.clone() if isinstance(v, Learner) else v for v in vectors]


def _keep_collection(info: dict[str, Any], collection: HyperBinarySet) -> None:
    """Remembers the caller's collection unless it holds a learner: then the
    composite's own copy, read back from its record, is the truth."""
    if not any(isinstance(v, Learner) for v in collection):
        info["collection"] = collection


def _set_members(scope: Scope, info: dict[str, Any], members: object, what: str) -> tuple[int, bool]:
    """The handle of the list or collection of a set's or sequence's members,
    and whether it is a collection."""
    if isinstance(members, HyperBinarySet):
        _keep_collection(info, members)
        return members._h, True
    vectors = _kept(_vectors(members, what))  # type: ignore[arg-type]
    info["members"] = tuple(vectors)
    return _hb_list(scope, vectors), False


class Set(_Collected, HyperBinary):
    """An unordered collection of vectors: the bundle of its members bound
    with the set marker of its domain. `len`, iteration, indexing and `in`
    reach the members."""

    __slots__ = ()
    _hint = Hint.SET
    _payload = 13

    def __init__(self, members: Iterable[HyperBinary] | HyperBinarySet, *,
                 domain: DomainLike = None, pod: PodLike = None) -> None:
        d, p = as_domain(domain), as_pod(pod)
        self._info = {"domain": d, "pod": p}
        with Scope() as s:
            handle, full = _set_members(s, self._info, members, "members of a set")
            fn = _n.hv_NewSetFull if full else _n.hv_NewSet
            self._adopt(call(fn, d._h, p._h, handle))


class Sequence(_Collected, HyperBinary):
    """An ordered collection of vectors: each member bound with the step
    vector raised to its position, bundled, and bound with the sequence
    marker. `len`, iteration, indexing and `in` reach the members."""

    __slots__ = ()
    _hint = Hint.SEQUENCE
    _payload = 14

    def __init__(self, members: Iterable[HyperBinary] | HyperBinarySet, *, start: int = 0,
                 domain: DomainLike = None, pod: PodLike = None) -> None:
        d, p = as_domain(domain), as_pod(pod)
        start = check_int(start, "a sequence's start")
        self._info = {"domain": d, "pod": p}
        with Scope() as s:
            handle, full = _set_members(s, self._info, members, "members of a sequence")
            if not full:
                handle = s(call(_n.hv_NewUniformSet, handle))
            self._adopt(call(_n.hv_NewSequenceFull, d._h, p._h, start, handle))

    @property
    def start(self) -> int:
        """The position of the first member."""
        return _n.hv_Sequence_Start(self._h)


class Octopus(HyperBinary):
    """A key/value record: each value bound with the sparkle of its key,
    bundled, and bound with the record marker.

    `record["key"]` answers the value under the first equal key; `keys()`,
    `values()`, `items()`, `len`, iteration (over the keys) and `in` work
    as on a mapping.
    """

    __slots__ = ()
    _hint = Hint.OCTOPUS

    def __init__(self, items: Mapping[str, HyperBinary] | Iterable[tuple[str, HyperBinary]], *,
                 domain: DomainLike = None, pod: PodLike = None) -> None:
        if isinstance(items, Mapping):
            pairs = list(items.items())
        elif isinstance(items, (str, bytes)) or not hasattr(items, "__iter__"):
            raise TypeError(f"a record takes a mapping or (key, value) pairs, not {type(items).__name__}")
        else:
            pairs = []
            for pair in items:
                if not isinstance(pair, tuple) or len(pair) != 2:
                    raise TypeError(f"a record's items must be (key, value) pairs, got {pair!r}")
                pairs.append(pair)
        keys, values = [], []
        for key, value in pairs:
            if not isinstance(key, str):
                raise TypeError(f"a record's keys must be str, not {type(key).__name__}")
            if "\0" in key:
                raise ValueError("a record's keys must not contain a NUL character")
            keys.append(key)
            values.append(_as_vector(value, f"the value of key {key!r}"))
        values = _kept(values)
        d, p = as_domain(domain), as_pod(pod)
        self._info = {"domain": d, "pod": p, "pairs": (tuple(keys), tuple(values))}
        with Scope() as s:
            self._adopt(call(_n.hv_NewOctopus, d._h, p._h, _string_list(s, keys), _hb_list(s, values)))

    def _payload(self) -> tuple[tuple[str, ...], tuple[HyperBinary, ...]]:
        payload = self._record().message(15)
        if payload is None:
            raise HvError("the record's wire form holds no keys and values: Internal")
        return tuple(payload.repeated_strings(1)), tuple(_collection(payload.message(2)))

    def _pairs(self) -> tuple[tuple[str, ...], tuple[HyperBinary, ...]]:
        # Keys and values are cached as one entry, so no thread sees one
        # without the other.
        return _cache(self._info, "pairs", self._payload)

    def keys(self) -> tuple[str, ...]:
        return self._pairs()[0]

    def values(self) -> tuple[HyperBinary, ...]:
        return self._pairs()[1]

    def items(self) -> tuple[tuple[str, HyperBinary], ...]:
        return tuple(zip(self.keys(), self.values(), strict=True))

    def get(self, key: str, default: Any = None) -> Any:
        try:
            return self[key]
        except KeyError:
            return default

    def __getitem__(self, key: str) -> HyperBinary:
        if not isinstance(key, str):
            raise TypeError(f"a record's keys are str, not {type(key).__name__}")
        if "\0" in key:
            raise KeyError(key)
        handle = call(_n.hv_Octopus_ValueByKey, self._h, key)
        if handle < 0:
            raise KeyError(key)
        return wrap(handle)

    def __contains__(self, key: object) -> bool:
        return isinstance(key, str) and key in self.keys()

    def __iter__(self) -> Iterator[str]:
        return iter(self.keys())

    def __len__(self) -> int:
        return len(self.keys())


class Knot(_Members, HyperBinary):
    """A binding that remembers its parts: their offsets added segment by
    segment. `a * b` and `hv.bind(a, b)` make knots; `len`, iteration and
    indexing reach the parts."""

    __slots__ = ()
    _hint = Hint.KNOT

    def __init__(self, parts: Iterable[HyperBinary], *, domain: DomainLike = None,
                 pod: PodLike = None) -> None:
        vectors = _kept(_vectors(parts, "parts of a knot"))
        d, p = as_domain(domain), as_pod(pod)
        self._info = {"domain": d, "pod": p, "members": tuple(vectors)}
        with Scope() as s:
            self._adopt(call(_n.hv_NewKnot, d._h, p._h, _hb_list(s, vectors)))

    @property
    def parts(self) -> tuple[HyperBinary, ...]:
        """The bound parts, in order."""
        return self._member_tuple()

    def _member_tuple(self) -> tuple[HyperBinary, ...]:
        def decode() -> tuple[HyperBinary, ...]:
            payload = self._record().message(16)
            return tuple(_collection(payload.message(1) if payload else None))
        return _cache(self._info, "members", decode)

    @property
    def domain(self) -> Domain:
        """The knot's domain. A knot's wire record carries no naming, so a
        knot read back from bytes has the default one."""
        return self._info.setdefault("domain", Domain())

    @property
    def pod(self) -> Pod:
        return self._info.setdefault("pod", Pod())


class Parcel(_Collected, HyperBinary):
    """A bundle that remembers its parts: each segment takes the offset of
    one part, chosen with a stream seeded by the domain and pod, with the
    parts' weights as probabilities."""

    __slots__ = ()
    _hint = Hint.PARCEL
    _payload = 17

    def __init__(self, parts: Iterable[HyperBinary] | HyperBinarySet, *,
                 weights: Iterable[float] | None = None, domain: DomainLike = None,
                 pod: PodLike = None) -> None:
        d, p = as_domain(domain), as_pod(pod)
        self._info = {"domain": d, "pod": p}
        with Scope() as s:
            if isinstance(parts, HyperBinarySet):
                if weights is not None:
                    raise TypeError("the weights of a parcel made from a collection are the collection's")
                _keep_collection(self._info, parts)
                self._adopt(call(_n.hv_NewParcelWithParts, d._h, p._h, parts._h))
                return
            vectors = _kept(_vectors(parts, "parts of a parcel"))
            self._info["members"] = tuple(vectors)
            if weights is None:
                self._adopt(call(_n.hv_NewParcel, d._h, p._h, _hb_list(s, vectors)))
            else:
                w = _float_list(s, _weights(weights))
                self._adopt(call(_n.hv_NewWeightedParcel, d._h, p._h, w, _hb_list(s, vectors)))

    @property
    def parts(self) -> HyperBinarySet:
        """The bundled parts with their weights."""
        return self.members


class Cyclone(HyperBinary):
    """A vector whose powers repeat with a period: `c ** period` is the
    identity, so `c ** k` names position k of a cycle. The period must
    divide the segment size (a power of two, up to it)."""

    __slots__ = ()
    _hint = Hint.CYCLONE

    def __init__(self, period: int, *, model: Model | int = DEFAULT_MODEL,
                 domain: DomainLike = None, pod: PodLike = None) -> None:
        d, p = as_domain(domain), as_pod(pod)
        self._info = {"domain": d, "pod": p}
        self._adopt(call(_n.hv_NewCyclone, as_model(model), d._h, p._h, check_int(period, "a period")))

    @property
    def period(self) -> int:
        return _n.hv_Cyclone_Period(self._h)


class Dart(HyperBinary):
    """A point (x, y), both in [0, 1], of the frame spanned by an origin and
    two axes: their weighted bundle, so that nearby points share most
    segments."""

    __slots__ = ()
    _hint = Hint.DART

    def __init__(self, origin: HyperBinary, x_axis: HyperBinary, y_axis: HyperBinary,
                 x: float, y: float, *, domain: DomainLike = None, pod: PodLike = None) -> None:
        o = _as_vector(origin, "a point's origin")
        ax = _as_vector(x_axis, "a point's x axis")
        ay = _as_vector(y_axis, "a point's y axis")
        coords = []
        for value in (x, y):
            if isinstance(value, bool) or not isinstance(value, (int, float)):
                raise TypeError(f"a point's coordinates must be numbers, not {type(value).__name__}")
            if math.isnan(value):
                raise OutOfRange("out-of-bound value (nan) found: OutOfRange")
            coords.append(float(value))
        o, ax, ay = _kept((o, ax, ay))
        d, p = as_domain(domain), as_pod(pod)
        self._info = {"domain": d, "pod": p, "origin": o, "x_axis": ax, "y_axis": ay,
                      "coords": tuple(coords)}
        self._adopt(call(_n.hv_NewDart, d._h, p._h, o._h, ax._h, ay._h, *coords))

    def _field(self, name: str) -> Any:
        info = self._info
        if name in info:
            return info[name]

        def decode() -> dict[str, Any]:
            payload = self._record().message(19)
            if payload is None:
                raise HvError("the point's wire form holds no frame: Internal")
            return {"origin": loads(payload.raw(1)), "x_axis": loads(payload.raw(2)),
                    "y_axis": loads(payload.raw(3)),
                    "coords": (payload.double(4), payload.double(5))}
        return _cache(info, "frame", decode)[name]

    @property
    def origin(self) -> HyperBinary:
        return self._field("origin")

    @property
    def x_axis(self) -> HyperBinary:
        return self._field("x_axis")

    @property
    def y_axis(self) -> HyperBinary:
        return self._field("y_axis")

    @property
    def coords(self) -> tuple[float, float]:
        return self._field("coords")

    @property
    def x(self) -> float:
        return self.coords[0]

    @property
    def y(self) -> float:
        return self.coords[1]


class Learner(HyperBinary):
    """A running bundle fed with observations over time.

    Unlike the other kinds a learner changes in place: `bundle` absorbs an
    observation, so that the learner's vector holds each observation in
    about its share of all the weight absorbed (`age`). Its equality is
    that of its current vector; as it changes, it is not hashable.
    """

    __slots__ = ()
    _hint = Hint.LEARNER
    __hash__ = None  # type: ignore[assignment]

    def __init__(self, model: Model | int = DEFAULT_MODEL, *, domain: DomainLike = None,
                 pod: PodLike = None, seed: SeedLike = None) -> None:
        m = as_model(model)
        if seed is not None:
            if domain is not None or pod is not None:
                raise TypeError("a learner is seeded either by a seed or by a domain and pod, not both")
            self._info = {}
            s128 = as_seed(seed)
            self._adopt(call(_n.hv_NewLearnerWithSeed, m, s128._h))
            return
        d, p = as_domain(domain), as_pod(pod)
        self._info = {"domain": d, "pod": p}
        self._adopt(call(_n.hv_NewLearner, m, d._h, p._h))

    def _record(self) -> _wire.Record:
        # A learner changes; its record is read afresh every time.
        return _wire.Record(self._record_bytes())

    @property
    def age(self) -> int:
        """The total weight absorbed so far."""
        return _n.hv_Learner_Age(self._h)

    def bundle(self, observed: HyperBinary, weight: int = 1) -> None:
        """Absorbs one observation with an integer weight."""
        v = _as_vector(observed, "an observation")
        weight = check_int(weight, "an observation's weight")
        if weight < 1:
            raise ValueError(f"an observation's weight must be at least 1, got {weight}")
        if self.age + weight > (1 << 31) - 1:
            raise ValueError("the learner's age would overflow 32 bits; revitalize it first")
        call(_n.hv_Learner_BundleMultiple, self._h, v._h, weight)

    def bundle_set(self, members: Iterable[HyperBinary] | HyperBinarySet) -> None:
        """Absorbs a collection (uniform for a plain iterable) as one
        observation of weight 1."""
        collection = members if isinstance(members, HyperBinarySet) else UniformSet(members)
        if self.age + 1 > (1 << 31) - 1:
            raise ValueError("the learner's age would overflow 32 bits; revitalize it first")
        call(_n.hv_Learner_BundleSet, self._h, collection._h)

    def weight(self, probe: HyperBinary) -> float:
        """How strongly a probe is present: 1 for the learner's own vector,
        about 0 for an unrelated one."""
        return call(_n.hv_Learner_Weight, self._h, _as_vector(probe, "a probe")._h)

    def revitalize(self, age: int, *, detached: bool = False) -> None:
        """Sets the age; a lower age makes new observations weigh more. With
        `detached`, the age is set in the background. A trained learner set
        to age 0 cannot be written or pickled (FailedPrecondition) until it
        absorbs another observation: a record of age 0 is a fresh learner."""
        age = check_int(age, "an age")
        if age < 0:
            raise ValueError(f"an age must not be negative, got {age}")
        _n.hv_Learner_Revitalize(self._h, age, bool(detached))

    def clone(self) -> Learner:
        """A deep copy that evolves independently."""
        return wrap(call(_n.hv_Learner_Clone, self._h))  # type: ignore[return-value]


# ---- collections -----------------------------------------------------------

class HyperBinarySet(Owner):
    """An ordered collection of vectors of one model, each with a weight.
    `len`, iteration, indexing and `in` reach the members."""

    __slots__ = ("_members", "_weights")

    _members: tuple[HyperBinary, ...] | None
    _weights: tuple[float, ...] | None

    def __init__(self, *args: object, **kwargs: object) -> None:
        raise TypeError("hv.HyperBinarySet is the base of hv.UniformSet and hv.WeightedSet")

    def _init_slots(self) -> None:
        self._members = None
        self._weights = None

    @staticmethod
    def _from_handle(handle: int) -> HyperBinarySet:
        """Wraps a collection handle in the class of its kind."""
        try:
            _n.hv_UniformSet_len(handle)
        except TypeError:
            return WeightedSet._wrap(handle)
        return UniformSet._wrap(handle)

    @property
    def model(self) -> Model:
        return Model(call(_n.hv_HyperBinarySet_Model, self._h))

    @property
    def cardinality(self) -> int:
        return call(_n.hv_HyperBinarySet_Cardinality, self._h)

    @property
    def width(self) -> int:
        return self.model.width

    @property
    def weights(self) -> tuple[float, ...]:
        raise NotImplementedError

    def _member_tuple(self) -> tuple[HyperBinary, ...]:
        raise NotImplementedError

    def __len__(self) -> int:
        return _n.hv_HyperBinarySet_Count(self._h)

    def __iter__(self) -> Iterator[HyperBinary]:
        return iter(self._member_tuple())

    @overload
    def __getitem__(self, index: int) -> HyperBinary: ...
    @overload
    def __getitem__(self, index: slice) -> tuple[HyperBinary, ...]: ...
    def __getitem__(self, index: int | slice) -> HyperBinary | tuple[HyperBinary, ...]:
        return _index(self._member_tuple(), index)

    def __contains__(self, vector: object) -> bool:
        return isinstance(vector, HyperBinary) and any(vector == m for m in self._member_tuple())

    def inner_product(self, probe: HyperBinary) -> float:
        """The weighted overlap of the members with a probe."""
        return call(_n.hv_HyperBinarySet_InnerProd, self._h, _as_vector(probe, "a probe")._h)

    def clone(self) -> HyperBinarySet:
        """A collection of the same kind holding the members' clones."""
        return HyperBinarySet._from_handle(call(_n.hv_HyperBinarySet_Clone, self._h))

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, HyperBinarySet):
            return NotImplemented
        if type(self) is not type(other) or len(self) != len(other):
            return False
        return (all(a == b for a, b in zip(self, other, strict=True))
                and (isinstance(self, UniformSet) or self.weights == other.weights))

    def __hash__(self) -> int:
        return hash((type(self), tuple(m.stable_hash for m in self), self.weights))

    def __str__(self) -> str:
        return _n.hv_HyperBinarySet_String(self._h)


class UniformSet(HyperBinarySet):
    """A collection whose members weigh 1/n each."""

    __slots__ = ()

    def __init__(self, members: Iterable[HyperBinary]) -> None:
        vectors = _vectors(members, "members of a collection")
        self._members = tuple(vectors)
        self._weights = None
        with Scope() as s:
            self._adopt(call(_n.hv_NewUniformSet, _hb_list(s, vectors)))

    @property
    def weights(self) -> tuple[float, ...]:
        n = len(self)
        return (1.0 / n,) * n

    def _member_tuple(self) -> tuple[HyperBinary, ...]:
        if self._members is None:
            self._members = tuple(wrap(call(_n.hv_UniformSet_elem, self._h, i)) for i in range(len(self)))
        return self._members

    def __repr__(self) -> str:
        return f"hv.UniformSet([{', '.join(str(m) for m in self)}])"

    def __reduce__(self) -> tuple[Any, ...]:
        return (UniformSet, (list(self),))


class WeightedSet(HyperBinarySet):
    """A collection with explicit weights, normalised to add up to 1."""

    __slots__ = ()

    def __init__(self, members: Iterable[HyperBinary], weights: Iterable[float]) -> None:
        vectors = _vectors(members, "members of a collection")
        self._members = tuple(vectors)
        self._weights = None
        with Scope() as s:
            self._adopt(call(_n.hv_NewWeightedSet, _float_list(s, _weights(weights)), _hb_list(s, vectors)))

    def _decode(self) -> None:
        # No module function reads a weighted collection's members or
        # weights; a parcel of the collection writes both into its record.
        with Scope() as s:
            parcel = s(call(_n.hv_NewParcelWithParts, 0, 0, self._h))
            data = _marshal(s(call(_n.hv_Parcel_ToProto, parcel, 0)), s)
        payload = _wire.Record(data).message(17)
        parts = payload.message(1) if payload else None
        if parts is None:
            raise HvError("the collection's wire form holds no members: Internal")
        self._weights = tuple(parts.repeated_doubles(5))
        if self._members is None:
            model = parts.uint(2)
            self._members = tuple(_load_member(m, model) for m in parts.repeated_bytes(3))

    @property
    def weights(self) -> tuple[float, ...]:
        """The weights as stored: normalised to add up to 1."""
        if self._weights is None:
            self._decode()
        return self._weights  # type: ignore[return-value]

    def _member_tuple(self) -> tuple[HyperBinary, ...]:
        if self._members is None:
            self._decode()
        return self._members  # type: ignore[return-value]

    def __repr__(self) -> str:
        items = ", ".join(f"{m} ({w:.2f})" for m, w in zip(self, self.weights, strict=True))
        return f"hv.WeightedSet([{items}])"

    def __reduce__(self) -> tuple[Any, ...]:
        return (WeightedSet, (list(self), list(self.weights)))


# ---- random sources --------------------------------------------------------

class SparseOperation(Owner):
    """A seeded source of random vectors, sparkles, learners and seeds of
    one model. Equal models and seeds give equal sequences of draws."""

    __slots__ = ("_draws", "_draws_lock", "_origin")

    _draws: int
    _draws_lock: threading.Lock
    # The construction seed of an operation restored mid-stream, whose
    # native generator was made at the restored state instead; None otherwise.
    _origin: Seed128 | None

    def __init__(self, model: Model | int = DEFAULT_MODEL, seed: SeedLike = None) -> None:
        m, s = as_model(model), as_seed(seed)
        self._init_slots()
        self._adopt(call(_n.hv_NewSparseOperation, m, s.high, s.low))

    def _init_slots(self) -> None:
        self._draws = 0
        self._origin = None
        # `+=` on an attribute is a read and a write, between which another
        # thread may draw; the count is kept exact under a lock of its own.
        self._draws_lock = threading.Lock()

    def _drew(self, count: int) -> None:
        with self._draws_lock:
            self._draws += count

    @property
    def model(self) -> Model:
        return Model(_n.hv_SparseOperation_Model(self._h))

    @property
    def seed(self) -> Seed128:
        """The seed the operation was made with (however far it has drawn)."""
        if self._origin is not None:
            return self._origin
        return Seed128._wrap(call(_n.hv_SparseOperation_Seed, self._h))

    @property
    def draws(self) -> int:
        """How many 64-bit values the operation has drawn."""
        return self._draws

    def uint64(self) -> int:
        """One 64-bit draw."""
        value = call(_n.hv_SparseOperation_Uint64, self._h)
        self._drew(1)
        return value

    def random_vector(self) -> SparseSegmented:
        """A random plain vector (two draws)."""
        result = wrap(call(_n.hv_NewRandomSparseSegmented, self._h))
        self._drew(2)
        return result  # type: ignore[return-value]

    def random_sparkle(self, domain: DomainLike = None) -> Sparkle:
        """A sparkle of the domain whose pod seed is one draw."""
        d = as_domain(domain)
        result = wrap(call(_n.hv_NewRandomSparkle, d._h, self._h))
        self._drew(1)
        return result  # type: ignore[return-value]

    def random_learner(self) -> Learner:
        """A fresh learner seeded with two draws."""
        result = wrap(call(_n.hv_NewRandomLearner, self._h))
        self._drew(2)
        return result  # type: ignore[return-value]

    def random_seed(self) -> Seed128:
        """A seed of two draws, high then low."""
        result = Seed128._wrap(call(_n.hv_NewRandomSeed128, self._h))
        self._drew(2)
        return result

    def __str__(self) -> str:
        if self._origin is not None:
            return str(SparseOperation(self.model, self._origin))
        return _n.hv_SparseOperation_String(self._h)

    def __repr__(self) -> str:
        seed = self.seed
        return (f"<hv.SparseOperation {self.model.name} seed=(0x{seed.high:016x}, "
                f"0x{seed.low:016x}) after {self._draws} draws>")

    def __reduce__(self) -> tuple[Any, ...]:
        seed = self.seed
        return (_restore_operation, (int(self.model), seed.high, seed.low, self._draws))


_PCG_MULTIPLIER = (0x2360ED051FC65DA4 << 64) | 0x4385DF649FCCF645
_PCG_INCREMENT = (0x5851F42D4C957F2D << 64) | 0x14057B7EF767814F
_MASK128 = (1 << 128) - 1


def _pcg_advance(state: int, delta: int) -> int:
    """The 128-bit generator state `delta` draws after `state`, in O(log delta)
    steps: the jump-ahead of hv::PcgGenerator::Advance (Brown's method: the
    affine step s -> M s + C squared once per bit of delta)."""
    step_mult, step_plus = _PCG_MULTIPLIER, _PCG_INCREMENT
    acc_mult, acc_plus = 1, 0
    delta &= _MASK128
    while delta:
        if delta & 1:
            acc_mult = (acc_mult * step_mult) & _MASK128
            acc_plus = (acc_plus * step_mult + step_plus) & _MASK128
        step_plus = ((step_mult + 1) * step_plus) & _MASK128
        step_mult = (step_mult * step_mult) & _MASK128
        delta >>= 1
    return (acc_mult * state + acc_plus) & _MASK128


def _restore_operation(model: int, high: int, low: int, draws: int) -> SparseOperation:
    """An operation made with the model and seed, advanced by `draws` draws.

    The generator state after the draws is computed by jumping ahead, not by
    replaying them, and the native operation is made at that state (its seed
    is the state a stream starts from); the construction seed is kept beside
    it for `seed`, `str` and pickling."""
    check_int(draws, "a number of draws", UINT64)
    state = _pcg_advance((check_int(high, "a seed word", UINT64) << 64)
                         | check_int(low, "a seed word", UINT64), draws)
    op = SparseOperation(model, (state >> 64, state & ((1 << 64) - 1)))
    if draws:
        op._origin = Seed128(high, low)
    op._draws = draws
    return op

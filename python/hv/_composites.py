"""Composite hypervectors, which remember what they are made of: sets,
sequences, key/value records, knots (bindings), parcels (bundles), points
and learners. What a composite holds is read from the library object
itself, never from its record."""

from __future__ import annotations

import math
from collections.abc import Iterable, Iterator, Mapping
from typing import Any

from . import _functions, _native_ext
from ._base import Scope, call, check_int
from ._collections import HyperBinarySet, MemberAccess, UniformSet, WeightedSet
from ._enums import Hint, Model
from ._errors import OutOfRange
from ._naming import DomainLike, PodLike, SeedLike, as_domain, as_pod, as_seed
from ._vectors import (DEFAULT_MODEL, VECTOR_CLASSES, HyperBinary, _as_vector, _cache, _float_list,
                       _hb_list, _string_list, _vectors, _weights, as_model, wrap)

__all__ = ["Set", "Sequence", "Octopus", "Knot", "Parcel", "Dart", "Learner"]


class _Members(MemberAccess, HyperBinary):
    """A composite whose members are read from the library object."""

    __slots__ = ()

    def _member_tuple(self) -> tuple[HyperBinary, ...]:
        return _cache(self._info, "members", lambda: _native_ext.parts(self))


class _Collected(_Members):
    """A composite that keeps a collection of members (set, sequence, parcel)."""

    __slots__ = ()

    @property
    def members(self) -> HyperBinarySet:
        """The members with their weights, as a collection."""
        return _cache(self._info, "collection", lambda: _native_ext.collection(self))

    @property
    def weights(self) -> tuple[float, ...]:
        """The members' weights, which add up to 1."""
        return _cache(self._info, "weights", lambda: _native_ext.weights(self))


def _keep_collection(composite: HyperBinary, collection: HyperBinarySet) -> None:
    """Answers the caller's collection as the composite's members, unless it
    holds a learner: the composite keeps a copy of a learner as it is now
    (a learner changes in place), so its own collection is the truth then."""
    if not any(isinstance(v, Learner) for v in collection):
        composite._info["collection"] = collection


def _member_handle(scope: Scope, members: object, what: str) -> tuple[int, bool]:
    """The handle of the list or collection of a set's or sequence's members,
    and whether it is a collection."""
    if isinstance(members, HyperBinarySet):
        return members._h, True
    return _hb_list(scope, _vectors(members, what)), False  # type: ignore[arg-type]


class Set(_Collected):
    """An unordered collection of vectors: the bundle of its members bound
    with the set marker of its domain. `len`, iteration, indexing and `in`
    reach the members."""

    __slots__ = ()
    _hint = Hint.SET

    def __init__(self, members: Iterable[HyperBinary] | HyperBinarySet, *,
                 domain: DomainLike = None, pod: PodLike = None) -> None:
        d, p = as_domain(domain), as_pod(pod)
        with Scope() as s:
            handle, full = _member_handle(s, members, "members of a set")
            fn = _functions.hv_NewSetFull if full else _functions.hv_NewSet
            self._adopt(call(fn, d._h, p._h, handle))
        if isinstance(members, HyperBinarySet):
            _keep_collection(self, members)


class Sequence(_Collected):
    """An ordered collection of vectors: each member bound with the step
    vector raised to its position, bundled, and bound with the sequence
    marker. `len`, iteration, indexing and `in` reach the members."""

    __slots__ = ()
    _hint = Hint.SEQUENCE

    def __init__(self, members: Iterable[HyperBinary] | HyperBinarySet, *, start: int = 0,
                 domain: DomainLike = None, pod: PodLike = None) -> None:
        d, p = as_domain(domain), as_pod(pod)
        start = check_int(start, "a sequence's start")
        with Scope() as s:
            handle, full = _member_handle(s, members, "members of a sequence")
            if not full:
                handle = s(call(_functions.hv_NewUniformSet, handle))
            self._adopt(call(_functions.hv_NewSequenceFull, d._h, p._h, start, handle))
        if isinstance(members, HyperBinarySet):
            _keep_collection(self, members)

    @property
    def start(self) -> int:
        """The position of the first member."""
        return _functions.hv_Sequence_Start(self._h)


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
        d, p = as_domain(domain), as_pod(pod)
        with Scope() as s:
            self._adopt(call(_functions.hv_NewOctopus, d._h, p._h, _string_list(s, keys), _hb_list(s, values)))

    def keys(self) -> tuple[str, ...]:
        """The keys, in the order the record was made with."""
        return _cache(self._info, "keys", lambda: _native_ext.keys(self))

    def values(self) -> tuple[HyperBinary, ...]:
        """The values, in the order of the keys."""
        return _cache(self._info, "members", lambda: _native_ext.parts(self))

    def items(self) -> tuple[tuple[str, HyperBinary], ...]:
        """The (key, value) pairs, in order."""
        return tuple(zip(self.keys(), self.values(), strict=True))

    def get(self, key: str, default: Any = None) -> Any:
        """The value under the first equal key, or `default` when there is none."""
        try:
            return self[key]
        except KeyError:
            return default

    def __getitem__(self, key: str) -> HyperBinary:
        if not isinstance(key, str):
            raise TypeError(f"a record's keys must be str, not {type(key).__name__}")
        if "\0" in key:
            raise KeyError(key)
        handle = call(_functions.hv_Octopus_ValueByKey, self._h, key)
        if handle < 0:
            raise KeyError(key)
        return wrap(handle)

    def __contains__(self, key: object) -> bool:
        return isinstance(key, str) and key in self.keys()

    def __iter__(self) -> Iterator[str]:
        return iter(self.keys())

    def __len__(self) -> int:
        return len(self.keys())


class Knot(_Members):
    """A binding that remembers its parts: their offsets added segment by
    segment. `a * b` and `hv.bind(a, b)` make knots; `len`, iteration and
    indexing reach the parts."""

    __slots__ = ()
    _hint = Hint.KNOT

    def __init__(self, parts: Iterable[HyperBinary], *, domain: DomainLike = None,
                 pod: PodLike = None) -> None:
        vectors = _vectors(parts, "parts of a knot")
        d, p = as_domain(domain), as_pod(pod)
        with Scope() as s:
            self._adopt(call(_functions.hv_NewKnot, d._h, p._h, _hb_list(s, vectors)))

    @property
    def parts(self) -> tuple[HyperBinary, ...]:
        """The bound parts, in order."""
        return self._member_tuple()


class Parcel(_Collected):
    """A bundle that remembers its parts: each segment takes the offset of
    one part, chosen with a stream seeded by the domain and pod, with the
    parts' weights as probabilities."""

    __slots__ = ()
    _hint = Hint.PARCEL

    def __init__(self, parts: Iterable[HyperBinary] | HyperBinarySet, *,
                 weights: Iterable[float] | None = None, domain: DomainLike = None,
                 pod: PodLike = None) -> None:
        d, p = as_domain(domain), as_pod(pod)
        with Scope() as s:
            if isinstance(parts, HyperBinarySet):
                if weights is not None:
                    raise TypeError("the weights of a parcel made from a collection are the collection's")
                self._adopt(call(_functions.hv_NewParcelWithParts, d._h, p._h, parts._h))
                _keep_collection(self, parts)
                return
            vectors = _vectors(parts, "parts of a parcel")
            if weights is None:
                self._adopt(call(_functions.hv_NewParcel, d._h, p._h, _hb_list(s, vectors)))
            else:
                w = _float_list(s, _weights(weights))
                self._adopt(call(_functions.hv_NewWeightedParcel, d._h, p._h, w, _hb_list(s, vectors)))

    @property
    def parts(self) -> HyperBinarySet:
        """The bundled parts with their weights."""
        return self.members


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
        d, p = as_domain(domain), as_pod(pod)
        self._adopt(call(_functions.hv_NewDart, d._h, p._h, o._h, ax._h, ay._h, *coords))

    def _frame(self) -> tuple[HyperBinary, ...]:
        return _cache(self._info, "members", lambda: _native_ext.parts(self))

    @property
    def origin(self) -> HyperBinary:
        """The origin of the point's frame: the point (0, 0)."""
        return self._frame()[0]

    @property
    def x_axis(self) -> HyperBinary:
        """The vector of the frame's x axis."""
        return self._frame()[1]

    @property
    def y_axis(self) -> HyperBinary:
        """The vector of the frame's y axis."""
        return self._frame()[2]

    @property
    def coords(self) -> tuple[float, float]:
        """The coordinates (x, y), each in [0, 1]."""
        return _cache(self._info, "coords", lambda: _native_ext.coords(self))

    @property
    def x(self) -> float:
        """The x coordinate, in [0, 1]."""
        return self.coords[0]

    @property
    def y(self) -> float:
        """The y coordinate, in [0, 1]."""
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
            s128 = as_seed(seed)
            self._adopt(call(_functions.hv_NewLearnerWithSeed, m, s128._h))
            return
        d, p = as_domain(domain), as_pod(pod)
        self._adopt(call(_functions.hv_NewLearner, m, d._h, p._h))

    @property
    def age(self) -> int:
        """The total weight absorbed so far."""
        return _functions.hv_Learner_Age(self._h)

    def bundle(self, observed: HyperBinary, weight: int = 1) -> None:
        """Absorbs one observation with an integer weight."""
        v = _as_vector(observed, "an observation")
        weight = check_int(weight, "an observation's weight")
        if weight < 1:
            raise ValueError(f"an observation's weight must be at least 1, got {weight}")
        if self.age + weight > (1 << 31) - 1:
            raise ValueError("the learner's age would overflow 32 bits; revitalize it first")
        call(_functions.hv_Learner_BundleMultiple, self._h, v._h, weight)

    def bundle_set(self, members: Iterable[HyperBinary] | HyperBinarySet) -> None:
        """Absorbs a collection (uniform for a plain iterable) as one
        observation of weight 1."""
        collection = members if isinstance(members, HyperBinarySet) else UniformSet(members)
        if self.age + 1 > (1 << 31) - 1:
            raise ValueError("the learner's age would overflow 32 bits; revitalize it first")
        call(_functions.hv_Learner_BundleSet, self._h, collection._h)

    def weight(self, probe: HyperBinary) -> float:
        """How strongly a probe is present: 1 for the learner's own vector,
        about 0 for an unrelated one. It is the probe's overlap with the
        learner less 1 (the overlap of chance), over C * (1 - 1/S) for C
        segments of S bits."""
        return call(_functions.hv_Learner_Weight, self._h, _as_vector(probe, "a probe")._h)

    def revitalize(self, age: int, *, detached: bool = False) -> None:
        """Sets the age; a lower age makes new observations weigh more. With
        `detached`, the age is set in the background. A trained learner set
        to age 0 cannot be written or pickled (FailedPrecondition) until it
        absorbs another observation: a record of age 0 is a fresh learner."""
        age = check_int(age, "an age")
        if age < 0:
            raise ValueError(f"an age must not be negative, got {age}")
        _functions.hv_Learner_Revitalize(self._h, age, bool(detached))

    def clone(self) -> Learner:
        """A deep copy that evolves independently."""
        return wrap(call(_functions.hv_Learner_Clone, self._h))  # type: ignore[return-value]

    def __copy__(self) -> Learner:
        return self.clone()

    def __deepcopy__(self, memo: dict[int, Any]) -> Learner:
        return self.clone()


# The one map from kinds to classes, handed to the native module, which
# makes every vector it answers as an object of its kind's class.
_missing = [hint.name for hint in Hint if int(hint) not in VECTOR_CLASSES]
if _missing:  # pragma: no cover - a kind added without its class
    raise ImportError(f"no package class for the kinds {', '.join(_missing)}")
_native_ext.register_classes(dict(VECTOR_CLASSES), UniformSet, WeightedSet)

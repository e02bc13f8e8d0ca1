"""Exact bundles and learners split over rows: bundle plans, partial
bundles and learner parts (the building blocks of `hv.dask`).

A bundle takes each segment from one operand, and which operand wins a
segment depends only on the seed, the number of operands and their weights,
never on the operands themselves. A `BundlePlan` computes the winners once,
without any operand; each run of rows contributes just the segments it
wins (`BundlePlan.contribute`, a `PartialBundle`); partials merge in any
order (`PartialBundle.merge`) and finish as the bundle of all rows, bit for
bit.

A `LearnerPart` absorbs a run of consecutive observations of a learner from
wherever the run starts (its stream jumped ahead by the draws of the
observations before it) and records the segments it replaced; parts merge
in order and apply to the learner they started from, giving the learner
that saw every observation in order.

Plans, partials and parts are values held as bytes: they pickle small and
travel between processes as they are. The bytes end with a checksum and
are checked whenever an object is made from them (`PartialBundle(data)`,
`LearnerPart(data)`, unpickling): damaged, cut or foreign bytes raise
`hv.FailedPrecondition` there, and an object that exists answers every
accessor.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import TYPE_CHECKING, Any

from . import _native_ext
from ._base import check_int
from ._block import Block
from ._composites import Learner
from ._enums import Model, Prewired
from ._errors import FailedPrecondition
from ._naming import Domain, DomainLike, Pod, PodLike, SeedLike, as_domain, as_pod, as_seed
from ._vectors import DEFAULT_MODEL, Sparkle, SparseSegmented, _numpy, _weights, as_model

if TYPE_CHECKING:
    import numpy as np

__all__ = ["BundlePlan", "PartialBundle", "LearnerPart"]

_KINDS = ("bundle", "set", "sequence")


def _form_bytes(data: object, what: str) -> bytes:
    """The bytes of a form argument: bytes-like objects only (`bytes(n)`
    of an integer would make n zero bytes)."""
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"{what} must be bytes, not {type(data).__name__}")
    return bytes(data)


def _damaged(text: str) -> FailedPrecondition:
    return FailedPrecondition(f"{text}: FailedPrecondition")


def _int_weights(values: Iterable[object], count: int) -> list[int]:
    out = []
    for w in values:
        if isinstance(w, bool) or not hasattr(w, "__index__"):
            raise TypeError(f"each weight must be an integer, not {type(w).__name__}")
        out.append(w.__index__())
    if len(out) != count:
        raise ValueError(f"the weights must be {count} integers, one per row, got {len(out)}")
    return out


class BundlePlan:
    """The winning operand of every segment of a bundle of `count` operands.

    `BundlePlan(count, seed=, weights=)` plans `hv.bundle` of `count`
    vectors with that seed and those weights (equal by default);
    `BundlePlan.for_set` and `BundlePlan.for_sequence` plan `hv.set_of` and
    `hv.sequence_of` in a domain and pod. A plan is cheap to make (one draw
    per four segments) and to send (four bytes a segment).

    With more than 65,535 operands several share one 16-bit anchor and only
    the first of them can win a segment: the later ones never show in the
    bundle (they win nothing in the plan either).
    """

    __slots__ = ("_form", "_kind", "_domain", "_pod", "_start", "_model", "_count")

    def __init__(self, count: int, *, model: Model | int = DEFAULT_MODEL, seed: SeedLike = None,
                 weights: Iterable[float] | None = None) -> None:
        s128 = as_seed(seed)
        self._init(count, model, s128.high, s128.low, weights, "bundle", None, None, 0)

    def _init(self, count: int, model: Model | int, high: int, low: int,
              weights: Iterable[float] | None, kind: str, domain: Domain | None,
              pod: Pod | None, start: int) -> None:
        count = check_int(count, "a count")
        if count < 1:
            raise ValueError(f"a bundle needs at least one operand, got a count of {count}")
        w = None if weights is None else _weights(weights)
        self._set_form(_native_ext.bundle_plan(as_model(model), high, low, count, w, kind == "sequence"))
        self._kind = kind
        self._domain = domain
        self._pod = pod
        self._start = start

    def _set_form(self, form: bytes) -> None:
        """Keeps the form, read and checked: the accessors answer from it."""
        model, count = _native_ext.bundle_plan_fields(form)
        self._form: bytes = form
        self._model = Model(model)
        self._count: int = count

    @classmethod
    def for_set(cls, count: int, *, model: Model | int = DEFAULT_MODEL, domain: DomainLike = None,
                pod: PodLike = None, weights: Iterable[float] | None = None) -> BundlePlan:
        """The plan of `hv.set_of` of `count` members in the domain and pod."""
        d, p = as_domain(domain), as_pod(pod)
        plan = cls.__new__(cls)
        plan._init(count, model, d.id, p.seed, weights, "set", d, p, 0)
        return plan

    @classmethod
    def for_sequence(cls, count: int, *, model: Model | int = DEFAULT_MODEL, start: int = 0,
                     domain: DomainLike = None, pod: PodLike = None,
                     weights: Iterable[float] | None = None) -> BundlePlan:
        """The plan of `hv.sequence_of` of `count` members from position
        `start`. Its rows must be positioned (`position`) before they
        contribute."""
        d, p = as_domain(domain), as_pod(pod)
        plan = cls.__new__(cls)
        plan._init(count, model, d.id, p.seed, weights, "sequence", d, p,
                   check_int(start, "a start"))
        return plan

    @property
    def kind(self) -> str:
        """"bundle", "set" or "sequence"."""
        return self._kind

    @property
    def model(self) -> Model:
        return self._model

    @property
    def count(self) -> int:
        """The number of operands."""
        return self._count

    @property
    def winners(self) -> np.ndarray:
        """Per segment, the index of the operand it takes (uint32), or
        `count` when it takes none (it keeps offset 0)."""
        return _numpy().frombuffer(self._form, dtype="<u4", offset=24,
                                   count=self._model.cardinality)

    def position(self, rows: Block, first_row: int) -> Block:
        """For a sequence plan: rows `first_row`, `first_row + 1`, ... bound
        with the sequence's step raised to their positions, as
        `hv.sequence_of` binds its members. Other plans answer the rows."""
        if self._kind != "sequence":
            return rows
        first_row = check_int(first_row, "a first row")
        assert self._domain is not None
        step = Sparkle(prewired=Prewired.STEP, domain=self._domain, model=self.model)
        # Positions wrap in 32 bits, as the library's do.
        powers = []
        for i in range(len(rows)):
            p = (self._start + first_row + i + (1 << 31)) % (1 << 32) - (1 << 31)
            powers.append(step ** p)
        if not powers:
            return rows
        return rows.bind(Block.of(powers))

    def contribute(self, rows: Block, first_row: int) -> PartialBundle:
        """The segments that `rows`, operands `first_row`, `first_row + 1`,
        ..., win (for a sequence plan, the rows as given: they are
        positioned here)."""
        if not isinstance(rows, Block):
            raise TypeError(f"the rows must be a hv.Block, not {type(rows).__name__}")
        first_row = check_int(first_row, "a first row")
        return PartialBundle(_native_ext.bundle_contribute(self._form, self.position(rows, first_row),
                                                           first_row))

    def finish(self, partial: PartialBundle) -> SparseSegmented:
        """The bundle, once the partial covers every operand: equal bit for
        bit to `hv.bundle` (or the set's or sequence's vector) of all rows.
        FailedPrecondition when rows are missing or the partial belongs to
        another plan."""
        if not isinstance(partial, PartialBundle):
            raise TypeError(f"the partial must be a hv.PartialBundle, not {type(partial).__name__}")
        core: SparseSegmented = _native_ext.bundle_finish(self._form, partial._form)
        if self._kind == "bundle":
            return core
        assert self._domain is not None
        marker = Prewired.SET_MARKER if self._kind == "set" else Prewired.SEQUENCE_MARKER
        mark = Sparkle(prewired=marker, domain=self._domain, model=self.model)
        bound: SparseSegmented = _native_ext.core(_native_ext.bind((core, mark)))
        return bound

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, BundlePlan):
            return NotImplemented
        return (self._form, self._kind, self._start) == (other._form, other._kind, other._start)

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return f"hv.BundlePlan({self._kind}, {self.model.name}, count={self.count})"

    def __reduce__(self) -> tuple[Any, ...]:
        return (_restore_plan, (self._form, self._kind, self._domain, self._pod, self._start))


def _restore_plan(form: bytes, kind: str, domain: Domain | None, pod: Pod | None,
                  start: int) -> BundlePlan:
    """The plan of a pickle, checked as a whole: a set or sequence plan
    needs its domain and pod (its finish binds their marker)."""
    plan = BundlePlan.__new__(BundlePlan)
    plan._set_form(_form_bytes(form, "a plan's bytes"))
    if kind not in _KINDS:
        raise _damaged(f"damaged bundle plan: kind {kind!r} is not one of {', '.join(_KINDS)}?")
    if kind != "bundle" and not (isinstance(domain, Domain) and isinstance(pod, Pod)):
        raise _damaged(f"damaged bundle plan: a {kind} plan without its domain and pod?")
    if isinstance(start, bool) or not isinstance(start, int) or not -(1 << 31) <= start < 1 << 31:
        raise _damaged(f"damaged bundle plan: start {start!r} is not a 32-bit integer?")
    plan._kind = kind
    plan._domain, plan._pod, plan._start = domain, pod, start
    return plan


class PartialBundle:
    """The segments of a bundle won by some of its rows, with their
    offsets. Partials of one plan own disjoint segments and merge in any
    order and grouping; a row counted twice is refused
    (FailedPrecondition "partials overlap at segment ...")."""

    __slots__ = ("_form", "_model", "_owned")

    def __init__(self, form: bytes) -> None:
        """The partial of bytes that `bytes(partial)` gave: FailedPrecondition
        when they are damaged or not a partial bundle's."""
        data = _form_bytes(form, "a partial bundle's bytes")
        model, owned = _native_ext.partial_bundle_fields(data)
        self._form = data
        self._model = Model(model)
        self._owned: int = owned

    def merge(self, *others: PartialBundle) -> PartialBundle:
        """This partial united with the others."""
        form = self._form
        for other in others:
            if not isinstance(other, PartialBundle):
                raise TypeError(f"each partial must be a hv.PartialBundle, not {type(other).__name__}")
            form = _native_ext.bundle_merge(form, other._form)
        return PartialBundle(form)

    @property
    def model(self) -> Model:
        return self._model

    @property
    def owned(self) -> int:
        """The number of segments this partial owns."""
        return self._owned

    def __bytes__(self) -> bytes:
        return self._form

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, PartialBundle):
            return NotImplemented
        return self._form == other._form

    __hash__ = None  # type: ignore[assignment]

    def __reduce__(self) -> tuple[Any, ...]:
        return (PartialBundle, (self._form,))

    def __repr__(self) -> str:
        return f"hv.PartialBundle({self.owned} segments)"


class LearnerPart:
    """A run of consecutive observations of a learner, absorbed apart.

    `LearnerPart.start(learner, before, age_before)` begins after `before`
    observations of total weight `age_before - learner.age` (by default
    each of weight 1); `observe` absorbs rows in order; `merge` joins a part
    with the one right after it; `apply` gives the learner after the whole
    run. Every weight must be 1 or more.
    """

    __slots__ = ("_form", "_model", "_first", "_end", "_start_age", "_age")

    def __init__(self, form: bytes) -> None:
        """The part of bytes that `bytes(part)` gave: FailedPrecondition when
        they are damaged or not a learner part's."""
        data = _form_bytes(form, "a learner part's bytes")
        model, first, end, start_age, age = _native_ext.learner_part_fields(data)
        self._form = data
        self._model = Model(model)
        self._first: int = first
        self._end: int = end
        self._start_age: int = start_age
        self._age: int = age

    @classmethod
    def start(cls, learner: Learner, before: int = 0, age_before: int | None = None) -> LearnerPart:
        if not isinstance(learner, Learner):
            raise TypeError(f"the learner must be a hv.Learner, not {type(learner).__name__}")
        before = check_int(before, "an observation count")
        age = learner.age + before if age_before is None else check_int(age_before, "an age")
        return cls(_native_ext.learner_part_start(learner, before, age))

    def observe(self, rows: Block, weights: Iterable[int] | None = None) -> LearnerPart:
        """The part after `rows`, in order, with integer weights (1 each by
        default)."""
        if not isinstance(rows, Block):
            raise TypeError(f"the rows must be a hv.Block, not {type(rows).__name__}")
        w = None if weights is None else _int_weights(weights, len(rows))
        return LearnerPart(_native_ext.learner_part_observe(self._form, rows, w))

    def merge(self, later: LearnerPart) -> LearnerPart:
        """This part followed by `later`, which must start where this one
        ends."""
        if not isinstance(later, LearnerPart):
            raise TypeError(f"the later part must be a hv.LearnerPart, not {type(later).__name__}")
        return LearnerPart(_native_ext.learner_part_merge(self._form, later._form))

    def apply(self, learner: Learner) -> Learner:
        """A new learner: `learner` (unchanged) after this part, which must
        start at its first observation from its current state."""
        if not isinstance(learner, Learner):
            raise TypeError(f"the learner must be a hv.Learner, not {type(learner).__name__}")
        result: Learner = _native_ext.learner_part_apply(learner, self._form)
        return result

    @property
    def model(self) -> Model:
        return self._model

    @property
    def first(self) -> int:
        """The observations before the part."""
        return self._first

    @property
    def end(self) -> int:
        """The observations up to the part's end."""
        return self._end

    @property
    def start_age(self) -> int:
        return self._start_age

    @property
    def age(self) -> int:
        """The learner's age at the part's end."""
        return self._age

    def __bytes__(self) -> bytes:
        return self._form

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, LearnerPart):
            return NotImplemented
        return self._form == other._form

    __hash__ = None  # type: ignore[assignment]

    def __reduce__(self) -> tuple[Any, ...]:
        return (LearnerPart, (self._form,))

    def __repr__(self) -> str:
        return f"hv.LearnerPart(observations {self.first} to {self.end}, age {self.age})"

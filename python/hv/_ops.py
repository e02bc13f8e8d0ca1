"""The operators and the friendly constructors of the package."""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from typing import TYPE_CHECKING

from . import _functions, _native_ext
from ._base import Scope, call, check_int
from ._block import Block, threads
from ._collections import HyperBinarySet, WeightedSet
from ._composites import Dart, Knot, Learner, Octopus, Parcel, Sequence, Set
from ._enums import Model, Prewired
from ._counting import _weights_array
from ._naming import DomainLike, PodLike, SeedLike, as_seed
from ._vectors import (DEFAULT_MODEL, Cyclone, HyperBinary, Sparkle, SparseSegmented, _as_vector,
                       _hb_list, _vectors, _weights, segment_shift, wrap)

if TYPE_CHECKING:
    import numpy.typing as npt

__all__ = [
    "bind", "bundle", "majority", "release", "permute", "replace", "replace_all", "template", "sparkle", "identity",
    "set_of", "sequence_of", "record", "point", "cyclone", "learner",
]


def bind(*vectors: HyperBinary) -> Knot:
    """Binds vectors: their offsets added segment by segment. The result is
    unlike each operand, and `release` gets any operand back from it."""
    vs = _vectors(vectors, "operands of bind")
    if not vs:
        raise TypeError("bind() needs at least one vector")
    result: Knot = _native_ext.bind(vs)
    return result


def release(composite: HyperBinary, role: HyperBinary) -> Knot:
    """What the role was bound to in the composite: the composite bound with
    the inverse of the role."""
    c = _as_vector(composite, "the composite")
    r = _as_vector(role, "the role")
    result: Knot = _native_ext.release(c, r)
    return result


def permute(x: HyperBinary, k: int) -> SparseSegmented:
    """The vector x with its segments turned by k: segment i's offset moves
    to segment (i + k) mod C (C the model's cardinality), as a plain vector
    of x's model. k is any integer, negative allowed, taken modulo C:
    `permute(permute(x, k), -k) == x`, and shifts add up. A shift keeps the
    overlap of two vectors shifted alike and commutes with binding, while a
    vector and its shift are nearly unrelated: a cheap way to mark a
    position or a role without another vector."""
    v = _as_vector(x, "the vector to permute")
    made: SparseSegmented = _native_ext.permute(v, segment_shift(k, v.model))
    return made


def bundle(*vectors: HyperBinary | Iterable[HyperBinary], seed: SeedLike = None,
           weights: Iterable[float] | None = None) -> Parcel:
    """Bundles vectors: each segment of the result takes the offset of one
    operand, chosen with a stream seeded by `seed` (the zero seed by
    default), with the operands' weights (equal by default) as
    probabilities. The result is similar to every operand. Weights must be
    finite and not negative, with a finite sum that is not 0 (ValueError
    otherwise).

    The operands are given one by one (`hv.bundle(a, b, c)`) or as one
    iterable (`hv.bundle(vectors)`). `hv.majority` bundles the same
    operands by majority: per segment the offset most of them share,
    which holds more members and keeps what they agree on (see
    docs/capacity.md)."""
    operands: Iterable[object] = vectors
    if len(vectors) == 1 and not isinstance(vectors[0], HyperBinary):
        operands = vectors[0]
    vs = _vectors(operands, "operands of bundle")
    if not vs:
        raise TypeError("bundle() needs at least one vector")
    s128 = as_seed(seed)
    w = None if weights is None else _weights(weights)
    result: Parcel = _native_ext.bundle(s128.high, s128.low, vs, w)
    return result


def majority(*vectors: HyperBinary | Iterable[HyperBinary] | Block, seed: SeedLike = None,
             weights: npt.ArrayLike | None = None) -> SparseSegmented:
    """The majority bundle: each segment takes the offset that most
    operands share (the largest summed weight, with integer `weights`, 1
    each by default), where `hv.bundle` takes one operand's at random. It
    keeps what the operands agree on: noisy copies of one vector bundle
    back into it, and a member of many bundled vectors keeps every segment
    it shares with another.

    Where several offsets share the largest weight (every segment, when
    the operands are unrelated and few), the segment takes the offset of
    the operand that `hv.bundle(vectors, seed=seed, weights=weights)`
    copies there, if that one holds a tied offset, or else of the next
    operand, in order and round to the first, that does: the result equals
    that random bundle wherever the random bundle already holds a most
    common offset, and ties never favour an offset for its value (two
    majority bundles of unrelated vectors overlap by chance only). The
    same operands, weights and seed give the same bits on every machine.

    The result is a plain vector: unlike a bundle (`hv.Parcel`) it keeps
    no operands. The operands are given one by one, as one iterable or as
    a `hv.Block` of rows, all of one model. Weights are integers of at
    least 0, one per operand, adding up to 1 to 2**40
    (`hv.InvalidArgument` otherwise). `hv.CountingBundle.of(vectors)
    .majority()` is the same vector wherever no offsets tie."""
    rows: Block
    if len(vectors) == 1 and isinstance(vectors[0], Block):
        rows = vectors[0]
    else:
        operands: Iterable[object] = vectors
        if len(vectors) == 1 and not isinstance(vectors[0], HyperBinary):
            operands = vectors[0]
        vs = _vectors(operands, "operands of majority")
        if not vs:
            raise TypeError("majority() needs at least one vector")
        rows = Block.of(vs)
    if not len(rows):
        raise TypeError("majority() needs at least one vector")
    w = None if weights is None else _weights_array(weights, len(rows))
    s128 = as_seed(seed)
    made: SparseSegmented = _native_ext.majority_bundle(rows, w, s128.high, s128.low, threads())
    return made


def template(*roles: HyperBinary, seed: SeedLike = None) -> Parcel:
    """A template: the bundle, drawn with `seed`, of every role bound with
    itself, whose roles `replace` and `replace_all` fill in."""
    rs = _vectors(roles, "roles of a template")
    if not rs:
        raise TypeError("template() needs at least one role")
    s128 = as_seed(seed)
    with Scope() as s:
        return wrap(call(_functions.hv_NewTemplate, s128._h, _hb_list(s, rs)))  # type: ignore[return-value]


def replace(template: HyperBinary, old: HyperBinary, new: HyperBinary) -> Knot:
    """The template with the role `old` replaced by `new`: `template * new * ~old`.

    Where the template holds `old * old`, the result holds `old * new`, so
    releasing `old` from it gives `new` there; the segments of the other
    roles become noise. Use `replace_all` to fill several roles."""
    t = _as_vector(template, "the template")
    o = _as_vector(old, "the role to replace")
    n = _as_vector(new, "the replacement")
    return wrap(call(_functions.hv_ReplaceSingle, t._h, o._h, n._h))  # type: ignore[return-value]


def replace_all(template: HyperBinary,
                replacements: Mapping[HyperBinary, HyperBinary] | Iterable[tuple[HyperBinary, HyperBinary]],
                *, seed: SeedLike = None) -> Knot:
    """The template with several roles replaced at once, given as
    (old, new) pairs or a mapping from old to new: the template bound with
    the bundle, drawn with `seed`, of every `new * ~old`.

    Each role comes back in full where the template holds it when the
    replacements are drawn like the template's roles: the template's seed,
    and every role in the template's order (a role that keeps its value
    replaced by itself)."""
    t = _as_vector(template, "the template")
    pairs = list(replacements.items()) if isinstance(replacements, Mapping) else list(replacements)
    if not pairs:
        raise TypeError("replace_all() needs at least one replacement")
    with Scope() as s:
        reps = s(call(_functions.Slice_hv_Replacement_CTor))
        for pair in pairs:
            if not isinstance(pair, tuple) or len(pair) != 2:
                raise TypeError(f"replacements must be (old, new) pairs, got {pair!r}")
            old = _as_vector(pair[0], "a role to replace")
            new = _as_vector(pair[1], "a replacement")
            rep = s(call(_functions.hv_Replacement_CTor))
            _functions.hv_Replacement_Old_Set(rep, old._h)
            _functions.hv_Replacement_New_Set(rep, new._h)
            _functions.Slice_hv_Replacement_append(reps, rep)
        s128 = as_seed(seed)
        return wrap(call(_functions.hv_Replace, t._h, s128._h, reps))  # type: ignore[return-value]


def sparkle(word: str | None = None, *, domain: DomainLike = None,
            model: Model | int = DEFAULT_MODEL, seed: int | None = None,
            prewired: Prewired | int | None = None, pod: PodLike = None) -> Sparkle:
    """An atomic vector named by a word (or a pod seed, a prewired symbol or
    a pod) in a domain: `hv.sparkle("cat", domain="animals")`."""
    return Sparkle(word, domain=domain, model=model, seed=seed, prewired=prewired, pod=pod)


def identity(model: Model | int = DEFAULT_MODEL) -> SparseSegmented:
    """The identity vector of a model: every offset 0, neutral under binding."""
    return SparseSegmented.identity(model)


def set_of(*members: HyperBinary, weights: Iterable[float] | None = None,
           domain: DomainLike = None, pod: PodLike = None) -> Set:
    """The set of the members (with weights, if given)."""
    collection = _collection_of(members, weights, "members of a set")
    return Set(collection, domain=domain, pod=pod)


def sequence_of(*members: HyperBinary, start: int = 0, weights: Iterable[float] | None = None,
                domain: DomainLike = None, pod: PodLike = None) -> Sequence:
    """The sequence of the members, the first at position `start`."""
    collection = _collection_of(members, weights, "members of a sequence")
    return Sequence(collection, start=start, domain=domain, pod=pod)


def _collection_of(members: tuple[HyperBinary, ...], weights: Iterable[float] | None,
                   what: str) -> list[HyperBinary] | HyperBinarySet:
    vs = _vectors(members, what)
    if weights is None:
        return vs
    return WeightedSet(vs, _weights(weights))


def record(items: Mapping[str, HyperBinary] | Iterable[tuple[str, HyperBinary]], *,
           domain: DomainLike = None, pod: PodLike = None) -> Octopus:
    """A key/value record: `hv.record({"name": alice, "age": thirty})`."""
    return Octopus(items, domain=domain, pod=pod)


def point(origin: HyperBinary, x_axis: HyperBinary, y_axis: HyperBinary, x: float, y: float, *,
          domain: DomainLike = None, pod: PodLike = None) -> Dart:
    """The point (x, y), each in [0, 1], of the frame of an origin and two axes."""
    return Dart(origin, x_axis, y_axis, x, y, domain=domain, pod=pod)


def cyclone(period: int, *, model: Model | int = DEFAULT_MODEL, domain: DomainLike = None,
            pod: PodLike = None) -> Cyclone:
    """A vector whose powers repeat with the period, which must divide the
    segment size (a power of two up to it)."""
    return Cyclone(check_int(period, "a period"), model=model, domain=domain, pod=pod)


def learner(model: Model | int = DEFAULT_MODEL, *, domain: DomainLike = None,
            pod: PodLike = None, seed: SeedLike = None) -> Learner:
    """A fresh learner (a running bundle) of the model."""
    return Learner(model, domain=domain, pod=pod, seed=seed)

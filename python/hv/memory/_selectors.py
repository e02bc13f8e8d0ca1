"""Builders of selectors and producers, the expressions of the service.

Each returns a message (`ChunkSelectorProto` or `ChunkProducerProto`) that
the client's calls take; they can be nested as the schema allows
(docs/service.md says what each means). Names are given as the package
gives them elsewhere: a domain name and a word, or `hv.Domain` / `hv.Pod`.
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from typing import Any

from .._base import INT32, check_int
from .._errors import InvalidArgument
from .._naming import Domain, Pod
from .._vectors import HyperBinary
from . import _messages as m

INT64 = (-(1 << 63), (1 << 63) - 1)

__all__ = [
    "literal", "sparkle", "key", "selectors", "range_of", "labelled", "near", "terminal", "set_of",
    "sequence_of", "octopus", "learner", "producers",
]

_S = m.ChunkSelectorProto
_P = m.ChunkProducerProto


def _domain(out: Any, domain: str | Domain | None) -> None:
    if domain is None:
        return
    if isinstance(domain, Domain):
        if domain.name:
            out.name = domain.name
        else:
            out.id = domain.id
    elif isinstance(domain, str):
        if domain:
            out.name = domain
    else:
        raise TypeError(f"a domain is a str or hv.Domain, not {type(domain).__name__}")


def _pod(out: Any, pod: str | Pod | None) -> None:
    if pod is None:
        return
    if isinstance(pod, Pod):
        if pod.word:
            out.word = pod.word
        elif pod.prewired:
            out.prewired = int(pod.prewired)
        else:
            out.seed = pod.seed
    elif isinstance(pod, str):
        if pod:
            out.word = pod
    else:
        raise TypeError(f"a pod is a str or hv.Pod, not {type(pod).__name__}")


def _record(out: Any, vector: HyperBinary | bytes) -> None:
    if isinstance(vector, HyperBinary):
        out.ParseFromString(bytes(vector))
    elif isinstance(vector, (bytes, bytearray, memoryview)):
        # Numbers out of their field's range and bytes that are not a record
        # fail here with the package's errors, not protobuf's.
        try:
            out.ParseFromString(bytes(vector))
        except Exception:  # noqa: BLE001 - protobuf's DecodeError, the only one it raises here
            raise InvalidArgument("the bytes given for a vector are not a vector record", 3) from None
    else:
        raise TypeError(f"a vector is an hv vector or its record, not {type(vector).__name__}")


def _selector(value: Any) -> Any:
    if isinstance(value, _S):
        return value
    if isinstance(value, HyperBinary):
        return literal(code=value)
    raise TypeError(f"expected a selector or a vector, not {type(value).__name__}")


def literal(code: HyperBinary | bytes | None = None, *, id: HyperBinary | bytes | None = None,
            note: str = "") -> Any:
    """A chunk given in the request: `code` (and `id`) as they are."""
    s = _S(hint=_S.LITERAL)
    chunk = s.literal.chunk
    chunk.SetInParent()
    if id is not None:
        _record(chunk.id, id)
    if code is not None:
        _record(chunk.code, code)
    chunk.note = note
    return s


def sparkle(domain: str | Domain | None, pod: str | Pod | None) -> Any:
    """The chunk whose id and code are the sparkle of `domain` and `pod`,
    made on the server (nothing is read)."""
    s = _S(hint=_S.WITH_SPARKLE)
    s.with_sparkle.SetInParent()
    _domain(s.with_sparkle.domain, domain)
    _pod(s.with_sparkle.pod, pod)
    return s


def key(domain: str | Domain | None, pod: str | Pod | None) -> Any:
    """The stored chunk named by `domain` and `pod`."""
    s = _S(hint=_S.ITEM_MEMORY_KEY)
    s.item_memory_key.SetInParent()
    _domain(s.item_memory_key.domain, domain)
    _pod(s.item_memory_key.pod, pod)
    return s


def selectors(*inner: Any) -> Any:
    """What each of `inner` yields, one after the other."""
    s = _S(hint=_S.SELECTORS)
    for i in inner:
        s.selectors.append(_selector(i))
    return s


def range_of(inner: Any, start: int = 0, limit: int = 0) -> Any:
    """`inner`'s results from `start` on, at most `limit` (all for 0)."""
    s = _S(hint=_S.RANGE)
    s.range.inner.CopyFrom(_selector(inner))
    s.range.start = check_int(start, "a range's start", INT32)
    s.range.limit = check_int(limit, "a range's limit", INT32)
    return s


def labelled(inner: Any) -> Any:
    """`inner`, with a chunk noted "not found" for each missing one."""
    s = _S(hint=_S.NOT_FOUND_LABELLER)
    s.not_found.inner.CopyFrom(_selector(inner))
    return s


def near(*attractors: Any) -> Any:
    """The stored chunks nearest to the attractors' codes (vectors or
    selectors), best first."""
    s = _S(hint=_S.NEAR_NEIGHBOR_SEARCH)
    s.near.SetInParent()
    for a in attractors:
        s.near.attractors.append(_selector(a))
    return s


def _producer(hint: int, domain: str | Domain | None, pod: str | Pod | None, note: str,
              bundle_seed: tuple[str | Domain | None, str | Pod | None] | None,
              expiration: int) -> Any:
    p = _P(hint=hint)
    p.args.SetInParent()
    _domain(p.args.domain, domain)
    _pod(p.args.pod, pod)
    p.args.note = note
    if bundle_seed is not None:
        p.args.bundle_seed.SetInParent()
        _domain(p.args.bundle_seed.domain, bundle_seed[0])
        _pod(p.args.bundle_seed.pod, bundle_seed[1])
    if check_int(expiration, "an expiration", INT64):
        p.session.expiration = expiration
    return p


def terminal(domain: str | Domain | None, pod: str | Pod | None, *, note: str = "",
             expiration: int = 0) -> Any:
    """Writes the chunk whose id and code are the sparkle of domain and pod."""
    return _producer(_P.TERMINAL, domain, pod, note, None, expiration)


def set_of(domain: str | Domain | None, pod: str | Pod | None, members: Any, *, note: str = "",
           bundle_seed: tuple[str | Domain | None, str | Pod | None] | None = None,
           expiration: int = 0) -> Any:
    """Writes a chunk whose code is the set of the codes `members` yields."""
    p = _producer(_P.SET, domain, pod, note, bundle_seed, expiration)
    p.set.members.CopyFrom(_members(members))
    return p


def sequence_of(domain: str | Domain | None, pod: str | Pod | None, members: Any, *, start: int = 0,
                note: str = "", bundle_seed: tuple[str | Domain | None, str | Pod | None] | None = None,
                expiration: int = 0) -> Any:
    """Writes a chunk whose code is the sequence of the codes `members` yields."""
    p = _producer(_P.SEQUENCE, domain, pod, note, bundle_seed, expiration)
    p.sequence.members.CopyFrom(_members(members))
    p.sequence.start = check_int(start, "a sequence's start", INT32)
    return p


def octopus(domain: str | Domain | None, pod: str | Pod | None, keys: Sequence[str], values: Any, *,
            note: str = "", bundle_seed: tuple[str | Domain | None, str | Pod | None] | None = None,
            expiration: int = 0) -> Any:
    """Writes a chunk whose code binds `keys` to the codes `values` yields."""
    p = _producer(_P.OCTOPUS, domain, pod, note, bundle_seed, expiration)
    if isinstance(keys, str):
        raise TypeError("the keys of an octopus are a sequence of str, not one str")
    for k in keys:
        if not isinstance(k, str):
            raise TypeError(f"the keys of an octopus are str, not {type(k).__name__}")
    p.octopus.keys.extend(keys)
    p.octopus.values.CopyFrom(_members(values))
    return p


def learner(domain: str | Domain | None, pod: str | Pod | None, *, note: str = "",
            expiration: int = 0) -> Any:
    """Writes a fresh learner named by domain and pod."""
    return _producer(_P.LEARNER, domain, pod, note, None, expiration)


def producers(primary: Any, *others: Any) -> Any:
    """Writes `primary` and `others` in one transaction."""
    p = _P(hint=_P.PRODUCERS)
    p.producers.primary.CopyFrom(primary)
    for o in others:
        p.producers.others.append(o)
    return p


def _members(members: Any) -> Any:
    """One selector for a selector, a vector, or an iterable of either."""
    if isinstance(members, (_S, HyperBinary)):
        return _selector(members)
    if isinstance(members, Iterable):
        return selectors(*members)
    raise TypeError(f"members are a selector, a vector or an iterable of them, not {type(members).__name__}")

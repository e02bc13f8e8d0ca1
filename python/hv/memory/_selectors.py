"""Builders of selectors and producers, the expressions of the service.

Each returns a message (`ChunkSelectorProto` or `ChunkProducerProto`) that
the client's calls take; they can be nested as the schema allows
(docs/service.md says what each means). Names are given as the package
gives them elsewhere: a domain name and a word, or `hv.Domain` / `hv.Pod`.
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from typing import Any, TypeAlias

from .._base import INT32, check_int
from .._errors import InvalidArgument
from .._naming import Domain, Pod
from .._vectors import HyperBinary
from . import _messages as m

INT64 = (-(1 << 63), (1 << 63) - 1)

__all__ = [
    "literal", "sparkle", "key", "selectors", "range_of", "labelled", "near", "terminal", "set_of",
    "sequence_of", "octopus", "learner", "producers", "set_members", "sequence_members",
    "sequence_member", "tentacle", "set_attractor", "sequence_attractor", "octopus_attractor",
    "analogy", "learner_sampler", "learning_tentacle", "picker", "cluster_update",
    "semantic_update", "BundleSeed",
]

#: The domain and pod a composite is bundled under (`args.bundle_seed`).
BundleSeed: TypeAlias = tuple[str | Domain | None, str | Pod | None]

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
              bundle_seed: BundleSeed | None, expiration: int,
              semantic_indexing: bool = False) -> Any:
    p = _P(hint=hint)
    p.args.SetInParent()
    _domain(p.args.domain, domain)
    _pod(p.args.pod, pod)
    if not isinstance(note, str):
        raise TypeError(f"a note is a str, not {type(note).__name__}")
    p.args.note = note
    if bundle_seed is not None:
        # A bare str would be taken apart letter by letter.
        if not isinstance(bundle_seed, tuple) or len(bundle_seed) != 2:
            raise TypeError("a bundle seed is a (domain, pod) tuple; either may be None")
        p.args.bundle_seed.SetInParent()
        _domain(p.args.bundle_seed.domain, bundle_seed[0])
        _pod(p.args.bundle_seed.pod, bundle_seed[1])
    if not isinstance(semantic_indexing, bool):
        raise TypeError(f"semantic_indexing is a bool, not {type(semantic_indexing).__name__}")
    p.args.semantic_indexing = semantic_indexing
    if check_int(expiration, "an expiration", INT64):
        p.session.expiration = expiration
    return p


def terminal(domain: str | Domain | None, pod: str | Pod | None, *, note: str = "",
             expiration: int = 0) -> Any:
    """Writes the chunk whose id and code are the sparkle of domain and pod."""
    return _producer(_P.TERMINAL, domain, pod, note, None, expiration)


def set_of(domain: str | Domain | None, pod: str | Pod | None, members: Any, *, note: str = "",
           bundle_seed: BundleSeed | None = None,
           expiration: int = 0) -> Any:
    """Writes a chunk whose code is the set of the codes `members` yields."""
    p = _producer(_P.SET, domain, pod, note, bundle_seed, expiration)
    p.set.members.CopyFrom(_members(members))
    return p


def sequence_of(domain: str | Domain | None, pod: str | Pod | None, members: Any, *, start: int = 0,
                note: str = "", bundle_seed: BundleSeed | None = None,
                expiration: int = 0) -> Any:
    """Writes a chunk whose code is the sequence of the codes `members` yields."""
    p = _producer(_P.SEQUENCE, domain, pod, note, bundle_seed, expiration)
    p.sequence.members.CopyFrom(_members(members))
    p.sequence.start = check_int(start, "a sequence's start", INT32)
    return p


def octopus(domain: str | Domain | None, pod: str | Pod | None, keys: Sequence[str], values: Any, *,
            note: str = "", bundle_seed: BundleSeed | None = None,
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
            bundle_seed: BundleSeed | None = None, semantic_indexing: bool = False,
            expiration: int = 0) -> Any:
    """Writes a fresh learner named by domain and pod. With
    `semantic_indexing`, near searches compare its current vector; a
    cluster learner of records of domain D is made in D (`domain`, or
    `bundle_seed`'s domain)."""
    return _producer(_P.LEARNER, domain, pod, note, bundle_seed, expiration, semantic_indexing)


def producers(primary: Any, *others: Any) -> Any:
    """Writes `primary` and `others` in one transaction."""
    p = _P(hint=_P.PRODUCERS)
    p.producers.primary.CopyFrom(_producer_of(primary))
    for o in others:
        p.producers.others.append(_producer_of(o))
    return p


def _members(members: Any) -> Any:
    """One selector for a selector, a vector, or an iterable of either."""
    if isinstance(members, (_S, HyperBinary)):
        return _selector(members)
    if isinstance(members, Iterable):
        return selectors(*members)
    raise TypeError(f"members are a selector, a vector or an iterable of them, not {type(members).__name__}")


def _producer_of(value: Any) -> Any:
    if not isinstance(value, _P):
        raise TypeError(f"expected a producer, not {type(value).__name__}")
    return value


def _key(value: object) -> str:
    # An empty key is the field left unset: the server could not tell it
    # from a request that forgot it.
    if not isinstance(value, str):
        raise TypeError(f"a key is a str, not {type(value).__name__}")
    if not value:
        raise ValueError("a key must not be empty")
    return value


def _candidate(out: Any, candidate: str | Domain) -> None:
    """The domain whose chunks a cleanup compares: a name or an hv.Domain;
    "" is the memory's own."""
    if candidate is None:
        raise TypeError("a candidate domain is a str or hv.Domain, not None")
    out.SetInParent()
    _domain(out, candidate)


# Structured queries. Each inner argument is a selector, a vector (a
# literal) or an iterable of either (their results one after the other).

def set_members(set: Any) -> Any:  # noqa: A002 - the schema's name
    """The stored chunks that are members of the sets `set` yields, best
    first."""
    s = _S(hint=_S.SET_MEMBERS_ATTRACTOR)
    s.set_members.set.CopyFrom(_members(set))
    return s


def sequence_members(sequence: Any) -> Any:
    """The member at each position of the sequences `sequence` yields, in
    order."""
    s = _S(hint=_S.SEQUENCE_MEMBERS)
    s.sequence_members.sequence.CopyFrom(_members(sequence))
    return s


def sequence_member(sequence: Any, pos: int) -> Any:
    """The member at position `pos` of the sequences `sequence` yields."""
    s = _S(hint=_S.SEQUENCE_MEMBER_ATTRACTOR)
    s.sequence_member.sequence.CopyFrom(_members(sequence))
    s.sequence_member.pos = check_int(pos, "a position", INT32)
    return s


def tentacle(octopus: Any, key: str) -> Any:
    """The value that `key` holds in the records `octopus` yields."""
    s = _S(hint=_S.TENTACLE_ATTRACTOR)
    s.tentacle.octopus.CopyFrom(_members(octopus))
    s.tentacle.key = _key(key)
    return s


def set_attractor(member: Any, candidate: str | Domain) -> Any:
    """The sets of domain `candidate` that hold every code `member` yields,
    best first."""
    s = _S(hint=_S.SET_ATTRACTOR)
    s.set_attractor.member.CopyFrom(_members(member))
    _candidate(s.set_attractor.candidate, candidate)
    return s


def sequence_attractor(member: Any, pos: int, candidate: str | Domain) -> Any:
    """The sequences of domain `candidate` that hold the codes `member`
    yields at position `pos`, best first."""
    s = _S(hint=_S.SEQUENCE_ATTRACTOR)
    s.sequence_attractor.member.CopyFrom(_members(member))
    s.sequence_attractor.pos = check_int(pos, "a position", INT32)
    _candidate(s.sequence_attractor.candidate, candidate)
    return s


def octopus_attractor(key: str, value: Any, candidate: str | Domain) -> Any:
    """The records of domain `candidate` whose `key` holds one of the codes
    `value` yields, best first."""
    s = _S(hint=_S.OCTOPUS_ATTRACTOR)
    s.octopus_attractor.key = _key(key)
    s.octopus_attractor.value.CopyFrom(_members(value))
    _candidate(s.octopus_attractor.candidate, candidate)
    return s


def analogy(dst: Any, src: HyperBinary | bytes, feature: HyperBinary | bytes) -> Any:
    """"What is the `feature` of `src` in `dst`?": the stored chunk nearest
    to feature * dst / src, for each code `dst` yields. `src` and `feature`
    are vectors."""
    s = _S(hint=_S.ANALOGICAL_REASONER_ATTRACTOR)
    s.analogical_reasoner.dst.CopyFrom(_members(dst))
    _record(s.analogical_reasoner.src, src)
    _record(s.analogical_reasoner.feature, feature)
    return s


def learner_sampler(learner: Any) -> Any:
    """Each learner `learner` yields, with its current vector as a plain
    vector for code."""
    s = _S(hint=_S.LEARNER_SAMPLER)
    s.learner_sampler.learner.CopyFrom(_members(learner))
    return s


def learning_tentacle(cluster: Any, key: str, candidate: str | Domain) -> Any:
    """The chunk of domain `candidate` that `key` holds in the prototype
    of the cluster learners `cluster` yields."""
    s = _S(hint=_S.LEARNING_TENTACLE_ATTRACTOR)
    s.learning_tentacle.cluster.CopyFrom(_members(cluster))
    s.learning_tentacle.key = _key(key)
    _candidate(s.learning_tentacle.candidate, candidate)
    return s


def picker(producer: Any, domain: str | Domain | None = None, pod: str | Pod | None = None) -> Any:
    """What `producer` would write (its primary chunk first), named by
    `domain` and `pod` when either is given; nothing is written."""
    s = _S(hint=_S.PRODUCER_PICKER)
    s.producer_picker.producer.CopyFrom(_producer_of(producer))
    _domain(s.producer_picker.domain, domain)
    _pod(s.producer_picker.pod, pod)
    return s


def _update(hint: int, field: str, learner: Any, observed: Any, multiple: int | None,
            domain: str | Domain | None, pod: str | Pod | None, note: str,
            semantic_indexing: bool, expiration: int) -> Any:
    p = _producer(hint, domain, pod, note, None, expiration, semantic_indexing)
    update = getattr(p, field)
    update.learner.CopyFrom(_selector(learner))
    update.observed.CopyFrom(_members(observed))
    if multiple is not None:
        update.multiple = check_int(multiple, "an update's multiple", (1, INT32[1]))
    return p


def cluster_update(learner: Any, observed: Any, *, multiple: int | None = None,
                   domain: str | Domain | None = None, pod: str | Pod | None = None,
                   note: str = "", semantic_indexing: bool = False, expiration: int = 0) -> Any:
    """Updates the stored learner `learner` names (`key(domain, pod)`) with
    each code `observed` yields, in order, as an observation of weight
    `multiple` (1 when None)."""
    return _update(_P.CLUSTER_UPDATER, "cluster_update", learner, observed, multiple, domain, pod,
                   note, semantic_indexing, expiration)


def semantic_update(learner: Any, observed: Any, *, multiple: int | None = None,
                    domain: str | Domain | None = None, pod: str | Pod | None = None,
                    note: str = "", semantic_indexing: bool = False, expiration: int = 0) -> Any:
    """Updates the stored learner `learner` names with the codes `observed`
    yields together, as one observation (a context) of weight `multiple`
    (1 when None)."""
    return _update(_P.SEMANTIC_UPDATER, "semantic_update", learner, observed, multiple, domain,
                   pod, note, semantic_indexing, expiration)

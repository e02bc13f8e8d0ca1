"""The builders of structured queries and learner updates: the messages they
make (as protobuf JSON, field by field) and the arguments they refuse. No
server is needed."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import pytest
from google.protobuf import json_format

import hv
import hv.memory as hm

from .service_support import MODEL

KEY = {"hint": "ITEM_MEMORY_KEY", "itemMemoryKey": {"domain": {"name": "world"}, "pod": {"word": "USA"}}}
LEARNER_KEY = {"hint": "ITEM_MEMORY_KEY", "itemMemoryKey": {"domain": {"name": "people"}, "pod": {"word": "L"}}}
SPARKLE = {"hint": "WITH_SPARKLE", "withSparkle": {"domain": {"name": "world"}, "pod": {"word": "peso"}}}


def as_dict(message: Any) -> dict[str, Any]:
    return json_format.MessageToDict(message)  # type: ignore[no-any-return]


def usa() -> Any:
    return hm.key("world", "USA")


CASES: list[tuple[str, Callable[[], Any], dict[str, Any]]] = [
    ("set members", lambda: hm.set_members(usa()),
     {"hint": "SET_MEMBERS_ATTRACTOR", "setMembers": {"set": KEY}}),
    ("set members of two sets", lambda: hm.set_members([usa(), usa()]),
     {"hint": "SET_MEMBERS_ATTRACTOR", "setMembers": {"set": {"hint": "SELECTORS", "selectors": [KEY, KEY]}}}),
    ("sequence members", lambda: hm.sequence_members(usa()),
     {"hint": "SEQUENCE_MEMBERS", "sequenceMembers": {"sequence": KEY}}),
    ("sequence member", lambda: hm.sequence_member(usa(), -3),
     {"hint": "SEQUENCE_MEMBER_ATTRACTOR", "sequenceMember": {"sequence": KEY, "pos": -3}}),
    ("tentacle", lambda: hm.tentacle(usa(), "capital"),
     {"hint": "TENTACLE_ATTRACTOR", "tentacle": {"octopus": KEY, "key": "capital"}}),
    ("set attractor", lambda: hm.set_attractor(hm.sparkle("world", "peso"), "sets"),
     {"hint": "SET_ATTRACTOR", "setAttractor": {"member": SPARKLE, "candidate": {"name": "sets"}}}),
    ("set attractor of the memory's own domain", lambda: hm.set_attractor(usa(), ""),
     {"hint": "SET_ATTRACTOR", "setAttractor": {"member": KEY, "candidate": {}}}),
    ("set attractor of a domain by id", lambda: hm.set_attractor(usa(), hv.Domain(77)),
     {"hint": "SET_ATTRACTOR", "setAttractor": {"member": KEY, "candidate": {"id": "77"}}}),
    ("sequence attractor", lambda: hm.sequence_attractor(usa(), 2, "seqs"),
     {"hint": "SEQUENCE_ATTRACTOR",
      "sequenceAttractor": {"member": KEY, "pos": 2, "candidate": {"name": "seqs"}}}),
    ("octopus attractor", lambda: hm.octopus_attractor("currency", hm.sparkle("world", "peso"), "countries"),
     {"hint": "OCTOPUS_ATTRACTOR",
      "octopusAttractor": {"key": "currency", "value": SPARKLE, "candidate": {"name": "countries"}}}),
    ("learner sampler", lambda: hm.learner_sampler(hm.key("people", "L")),
     {"hint": "LEARNER_SAMPLER", "learnerSampler": {"learner": LEARNER_KEY}}),
    ("learning tentacle", lambda: hm.learning_tentacle(hm.key("people", "L"), "age", "values"),
     {"hint": "LEARNING_TENTACLE_ATTRACTOR",
      "learningTentacle": {"cluster": LEARNER_KEY, "key": "age", "candidate": {"name": "values"}}}),
    ("picker", lambda: hm.picker(hm.terminal("world", "peso"), "elsewhere", "coin"),
     {"hint": "PRODUCER_PICKER",
      "producerPicker": {"domain": {"name": "elsewhere"}, "pod": {"word": "coin"},
                         "producer": {"hint": "TERMINAL", "args": {"domain": {"name": "world"},
                                                                   "pod": {"word": "peso"}}}}}),
    ("picker keeping the producer's name", lambda: hm.picker(hm.terminal("world", "peso")),
     {"hint": "PRODUCER_PICKER",
      "producerPicker": {"producer": {"hint": "TERMINAL", "args": {"domain": {"name": "world"},
                                                                   "pod": {"word": "peso"}}}}}),
    ("cluster update", lambda: hm.cluster_update(hm.key("people", "L"), [usa(), usa()]),
     {"hint": "CLUSTER_UPDATER", "args": {},
      "clusterUpdate": {"learner": LEARNER_KEY, "observed": {"hint": "SELECTORS", "selectors": [KEY, KEY]}}}),
    ("cluster update with every argument",
     lambda: hm.cluster_update(hm.key("people", "L"), usa(), multiple=3, domain="people", pod="L",
                               note="n", semantic_indexing=True, expiration=99),
     {"hint": "CLUSTER_UPDATER",
      "args": {"domain": {"name": "people"}, "pod": {"word": "L"}, "note": "n", "semanticIndexing": True},
      "session": {"expiration": "99"},
      "clusterUpdate": {"learner": LEARNER_KEY, "observed": KEY, "multiple": 3}}),
    ("semantic update", lambda: hm.semantic_update(hm.key("people", "L"), usa(), multiple=1),
     {"hint": "SEMANTIC_UPDATER", "args": {},
      "semanticUpdate": {"learner": LEARNER_KEY, "observed": KEY, "multiple": 1}}),
    ("learner in a domain, searchable",
     lambda: hm.learner("people", "L", bundle_seed=("world", None), semantic_indexing=True),
     {"hint": "LEARNER", "args": {"domain": {"name": "people"}, "pod": {"word": "L"},
                                  "semanticIndexing": True, "bundleSeed": {"domain": {"name": "world"}}}}),
    ("producers of a record and its value",
     lambda: hm.producers(hm.octopus("world", "USA", ["currency"], [hm.sparkle("world", "peso")],
                                     bundle_seed=("world", "")),
                          hm.terminal("world", "peso")),
     {"hint": "PRODUCERS", "producers": {
         "primary": {"hint": "OCTOPUS", "args": {"domain": {"name": "world"}, "pod": {"word": "USA"},
                                                 "bundleSeed": {"domain": {"name": "world"}}},
                     "octopus": {"keys": ["currency"],
                                 "values": {"hint": "SELECTORS", "selectors": [SPARKLE]}}},
         "others": [{"hint": "TERMINAL", "args": {"domain": {"name": "world"}, "pod": {"word": "peso"}}}]}}),
]


@pytest.mark.parametrize(("build", "expected"), [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_builders_make_the_schema_messages(build: Callable[[], Any], expected: dict[str, Any]) -> None:
    assert as_dict(build()) == expected


def test_multiple_left_unset_is_absent_not_zero() -> None:
    # `multiple` is an optional field: unset means 1 to the server, and a
    # builder must not send an explicit value nobody gave.
    update = hm.cluster_update(hm.key("people", "L"), usa()).cluster_update
    assert not update.HasField("multiple")
    assert hm.semantic_update(hm.key("people", "L"), usa(), multiple=5).semantic_update.HasField("multiple")


def test_analogy_carries_its_vectors_as_records() -> None:
    src = hv.sparkle("USA", domain="world", model=MODEL)
    feature = hv.sparkle("dollar", domain="world", model=MODEL)
    s = hm.analogy([hm.key("world", "Mexico"), hm.key("world", "Japan")], src, bytes(feature))
    assert s.hint == s.ANALOGICAL_REASONER_ATTRACTOR
    assert [i.item_memory_key.pod.word for i in s.analogical_reasoner.dst.selectors] == ["Mexico", "Japan"]
    assert hv.loads(s.analogical_reasoner.src.SerializeToString()) == src
    assert hv.loads(s.analogical_reasoner.feature.SerializeToString()) == feature
    # A vector stands for a literal of that code wherever a selector is asked.
    literal = hm.tentacle(src, "currency").tentacle.octopus
    assert literal.hint == literal.LITERAL and hv.loads(literal.literal.chunk.code.SerializeToString()) == src


ERRORS: list[tuple[str, Callable[[], Any], type[Exception], str]] = [
    ("position beyond int32", lambda: hm.sequence_member(usa(), 1 << 31), ValueError,
     r"a position must be between -2147483648 and 2147483647, got 2147483648"),
    ("position below int32", lambda: hm.sequence_attractor(usa(), -(1 << 31) - 1, "s"), ValueError,
     r"a position must be between"),
    ("position not an int", lambda: hm.sequence_member(usa(), 1.0), TypeError,  # type: ignore[arg-type]
     r"a position must be an integer, not float"),
    ("position a bool", lambda: hm.sequence_member(usa(), True), TypeError,
     r"a position must be an integer, not bool"),
    ("key not a str", lambda: hm.tentacle(usa(), b"capital"), TypeError,  # type: ignore[arg-type]
     r"a key is a str, not bytes"),
    ("key empty", lambda: hm.octopus_attractor("", usa(), "c"), ValueError, r"a key must not be empty"),
    ("learning tentacle key empty", lambda: hm.learning_tentacle(usa(), "", "c"), ValueError,
     r"a key must not be empty"),
    ("candidate missing", lambda: hm.set_attractor(usa(), None), TypeError,  # type: ignore[arg-type]
     r"a candidate domain is a str or hv.Domain, not None"),
    ("candidate of another type", lambda: hm.octopus_attractor("k", usa(), 7), TypeError,  # type: ignore[arg-type]
     r"a domain is a str or hv.Domain, not int"),
    ("inner not a selector", lambda: hm.set_members(3), TypeError,
     r"members are a selector, a vector or an iterable of them, not int"),
    ("inner list holding a str", lambda: hm.tentacle(["USA"], "k"), TypeError,
     r"expected a selector or a vector, not str"),
    ("analogy src not a vector", lambda: hm.analogy(usa(), usa(), b""), TypeError,
     r"a vector is an hv vector or its record, not ChunkSelectorProto"),
    ("analogy feature not a record", lambda: hm.analogy(usa(), b"", b"\xff\xff"), hv.InvalidArgument,
     r"the bytes given for a vector are not a vector record"),
    ("picker of a selector", lambda: hm.picker(usa()), TypeError, r"expected a producer, not ChunkSelectorProto"),
    ("producers holding a selector", lambda: hm.producers(hm.terminal("a", "b"), usa()), TypeError,
     r"expected a producer, not ChunkSelectorProto"),
    ("multiple zero", lambda: hm.cluster_update(usa(), usa(), multiple=0), ValueError,
     r"an update's multiple must be between 1 and 2147483647, got 0"),
    ("multiple beyond int32", lambda: hm.semantic_update(usa(), usa(), multiple=1 << 31), ValueError,
     r"an update's multiple must be between 1 and 2147483647"),
    ("update's learner a list", lambda: hm.cluster_update([usa()], usa()), TypeError,
     r"expected a selector or a vector, not list"),
    ("semantic_indexing not a bool", lambda: hm.learner("a", "b", semantic_indexing=1), TypeError,  # type: ignore[arg-type]
     r"semantic_indexing is a bool, not int"),
    ("bundle seed a bare str", lambda: hm.octopus("a", "b", ["k"], usa(), bundle_seed="world"), TypeError,  # type: ignore[arg-type]
     r"a bundle seed is a \(domain, pod\) tuple"),
    ("bundle seed of one part", lambda: hm.set_of("a", "b", usa(), bundle_seed=("world",)), TypeError,  # type: ignore[arg-type]
     r"a bundle seed is a \(domain, pod\) tuple"),
    ("expiration beyond int64", lambda: hm.cluster_update(usa(), usa(), expiration=1 << 63), ValueError,
     r"an expiration must be between"),
    ("update named by a bad domain", lambda: hm.semantic_update(usa(), usa(), domain=3), TypeError,  # type: ignore[arg-type]
     r"a domain is a str or hv.Domain, not int"),
]


@pytest.mark.parametrize(("build", "error", "message"), [c[1:] for c in ERRORS], ids=[c[0] for c in ERRORS])
def test_builders_refuse_bad_arguments(build: Callable[[], Any], error: type[Exception], message: str) -> None:
    with pytest.raises(error, match=message):
        build()

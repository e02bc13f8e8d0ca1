"""The structured selectors and the learner updaters of the memory service:
each decodes what a client computes locally with the package (the same
records, the same algebra), answers the significant chunks with their
overlaps, refuses wrong kinds and inputs without code, and treats missing
inputs and empty candidate domains as documented."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import pytest

import hv
import hv.memory as hm
from hv.memory import messages as m

from .service_support import MODEL

S = m.ChunkSelectorProto
P = m.ChunkProducerProto
W = "world"
KEYS = ("country", "currency", "capital")
COUNTRIES = {
    "USA": ("usa", "dollar", "washington"),
    "Mexico": ("mexico", "peso", "mexico city"),
    "Sweden": ("sweden", "krona", "stockholm"),
    "Japan": ("japan", "yen", "tokyo"),
}
WORDS = [w for entry in COUNTRIES.values() for w in entry]
SEGMENTS = hv.sparkle("x", model=MODEL).cardinality


def sp(word: str, domain: str = W) -> hv.Sparkle:
    return hv.sparkle(word, domain=domain, model=MODEL)


def word_of(found: hm.Found) -> str:
    if found.note == "not found":
        return "~"
    for domain in (W, "sets", "seqs", "cards", "learners"):
        for w in WORDS + list(COUNTRIES) + ["s1", "s2", "q1", "L", "M"]:
            if found.id == sp(w, domain):
                return w
    return "?"


def sel(hint: int, field: str | None = None, **payload: Any) -> Any:
    s = S(hint=hint)
    if field is not None:
        getattr(s, field).SetInParent()
        for name, value in payload.items():
            target = getattr(getattr(s, field), name)
            if hasattr(target, "CopyFrom"):
                target.CopyFrom(value)
            else:
                setattr(getattr(s, field), name, value)
    return s


def domain(name: str) -> Any:
    return m.Domain(name=name)


def record_vector(name: str) -> hv.HyperBinary:
    values = {k: sp(v) for k, v in zip(KEYS, COUNTRIES[name], strict=True)}
    return hv.record(values, domain=W, pod=name)


@pytest.fixture
def world(trainer: hm.Client) -> hm.Client:
    """The values as terminal chunks, each country as a record, two sets
    and a sequence of values."""
    for w in WORDS:
        trainer.set(hm.terminal(W, w))
    for name, entry in COUNTRIES.items():
        written = trainer.set(hm.octopus(W, name, KEYS, [hm.key(W, w) for w in entry]))
        assert written.code == record_vector(name)
    trainer.set(hm.set_of("sets", "s1", [hm.key(W, w) for w in ("dollar", "peso", "yen")]))
    trainer.set(hm.set_of("sets", "s2", [hm.key(W, w) for w in ("peso", "krona")]))
    trainer.set(hm.sequence_of("seqs", "q1", [hm.key(W, w) for w in ("tokyo", "usa", "peso")],
                               start=5))
    return trainer


def answers(client: hm.Client, selector: Any, **kwargs: Any) -> list[tuple[str, int | None]]:
    return [(word_of(f), f.overlap) for f in client.get(selector, **kwargs)]


def test_decoders_read_back_what_was_stored(world: hm.Client) -> None:
    tentacle = sel(S.TENTACLE_ATTRACTOR, "tentacle", octopus=hm.key(W, "Mexico"), key="currency")
    ((word, overlap),) = answers(world, tentacle)
    assert word == "peso" and overlap is not None and overlap >= SEGMENTS // 4
    # The overlap is the one the package's own algebra gives.
    marker = hv.sparkle(prewired=hv.Prewired.OCTOPUS_MARKER, domain=W, model=MODEL)
    assert overlap == (record_vector("Mexico") / marker / sp("currency")) @ sp("peso")

    members = sel(S.SET_MEMBERS_ATTRACTOR, "set_members", set=hm.key("sets", "s1"))
    assert sorted(w for w, _ in answers(world, members)) == ["dollar", "peso", "yen"]

    sequence = sel(S.SEQUENCE_MEMBERS, "sequence_members", sequence=hm.key("seqs", "q1"))
    assert [w for w, _ in answers(world, sequence)] == ["tokyo", "usa", "peso"]
    for pos, want in ((5, "tokyo"), (7, "peso")):
        member = sel(S.SEQUENCE_MEMBER_ATTRACTOR, "sequence_member", sequence=hm.key("seqs", "q1"),
                     pos=pos)
        assert [w for w, _ in answers(world, member)] == [want]


def test_attractors_find_the_composites_among_candidates(world: hm.Client) -> None:
    holding_peso = sel(S.SET_ATTRACTOR, "set_attractor", member=hm.key(W, "peso"),
                       candidate=domain("sets"))
    # s2 holds two members and s1 three: peso takes a larger share of s2.
    assert [w for w, _ in answers(world, holding_peso)] == ["s2", "s1"]
    both = sel(S.SET_ATTRACTOR, "set_attractor",
               member=hm.selectors(hm.key(W, "peso"), hm.key(W, "krona")), candidate=domain("sets"))
    assert [w for w, _ in answers(world, both)] == ["s2"]

    at_6 = sel(S.SEQUENCE_ATTRACTOR, "sequence_attractor", member=hm.key(W, "usa"), pos=6,
               candidate=domain("seqs"))
    assert [w for w, _ in answers(world, at_6)] == ["q1"]
    at_5 = sel(S.SEQUENCE_ATTRACTOR, "sequence_attractor", member=hm.key(W, "usa"), pos=5,
               candidate=domain("seqs"))
    assert answers(world, at_5) == []

    # The world domain holds records and values: only records are read.
    yen_country = sel(S.OCTOPUS_ATTRACTOR, "octopus_attractor", key="currency",
                      value=hm.key(W, "yen"), candidate=domain(W))
    assert [w for w, _ in answers(world, yen_country)] == ["Japan"]
    either = sel(S.OCTOPUS_ATTRACTOR, "octopus_attractor", key="currency",
                 value=hm.selectors(hm.key(W, "yen"), hm.key(W, "krona")), candidate=domain(W))
    assert sorted(w for w, _ in answers(world, either)) == ["Japan", "Sweden"]


def test_analogies_between_every_pair_of_countries(world: hm.Client) -> None:
    questions, expected = [], []
    for a, entry_a in COUNTRIES.items():
        for b, entry_b in COUNTRIES.items():
            if a == b:
                continue
            for value_a, value_b in zip(entry_a, entry_b, strict=True):
                questions.append(sel(S.ANALOGICAL_REASONER_ATTRACTOR, "analogical_reasoner",
                                     dst=hm.key(W, b), src=_record(record_vector(a)),
                                     feature=_record(sp(value_a))))
                expected.append(value_b)
    got = [w for w, _ in answers(world, hm.selectors(*questions))]
    assert got == expected  # 36 of 36


def _record(vector: hv.HyperBinary) -> Any:
    record = m.HyperBinaryProto()
    record.ParseFromString(bytes(vector))
    return record


def test_structured_selectors_compose(world: hm.Client) -> None:
    # The capital of the country whose currency is the yen, in one request.
    capital = sel(S.TENTACLE_ATTRACTOR, "tentacle", key="capital",
                  octopus=sel(S.OCTOPUS_ATTRACTOR, "octopus_attractor", key="currency",
                              value=hm.key(W, "yen"), candidate=domain(W)))
    assert [w for w, _ in answers(world, capital)] == ["tokyo"]
    # A record made on the fly and never written, read by key.
    picked = sel(S.PRODUCER_PICKER, "producer_picker",
                 producer=hm.octopus(W, "Nowhere", KEYS, [hm.key(W, w) for w in ("usa", "yen", "tokyo")]))
    (made,) = world.get(picked)
    assert made.code == hv.record({k: sp(v) for k, v in zip(KEYS, ("usa", "yen", "tokyo"), strict=True)},
                                  domain=W, pod="Nowhere")
    assert world.get(hm.labelled(hm.key(W, "Nowhere")))[0].note == "not found"
    value = sel(S.TENTACLE_ATTRACTOR, "tentacle", octopus=picked, key="currency")
    assert [w for w, _ in answers(world, value)] == ["yen"]
    # Paging reads the best of several answers.
    holding_peso = sel(S.SET_ATTRACTOR, "set_attractor", member=hm.key(W, "peso"),
                       candidate=domain("sets"))
    assert [w for w, _ in answers(world, holding_peso, start=1, limit=1)] == ["s1"]


def test_debug_explains_each_structured_result(world: hm.Client) -> None:
    tentacle = sel(S.TENTACLE_ATTRACTOR, "tentacle", octopus=hm.key(W, "USA"), key="capital")
    (line,) = hm.explanation(world.get_response(tentacle, debug=True))
    assert line.startswith("#0 TENTACLE_ATTRACTOR capital: overlap ") and line.endswith(f"of {SEGMENTS}")


NO_CODE = hm.literal(id=sp("usa"))


@pytest.mark.parametrize("selector, code, message", [
    (sel(S.TENTACLE_ATTRACTOR, "tentacle", octopus=hm.key("sets", "s1"), key="currency"),
     "InvalidArgument", "TENTACLE_ATTRACTOR: record 0 is of kind SET, not OCTOPUS"),
    (sel(S.SET_MEMBERS_ATTRACTOR, "set_members", set=hm.key(W, "USA")),
     "InvalidArgument", "SET_MEMBERS_ATTRACTOR: set 0 is of kind OCTOPUS, not SET"),
    (sel(S.SEQUENCE_MEMBERS, "sequence_members", sequence=hm.key("sets", "s1")),
     "InvalidArgument", "SEQUENCE_MEMBERS: sequence 0 is of kind SET, not SEQUENCE"),
    (sel(S.LEARNER_SAMPLER, "learner_sampler", learner=hm.key(W, "usa")),
     "InvalidArgument", "LEARNER_SAMPLER: learner 0 is of kind SPARKLE, not LEARNER"),
    (sel(S.TENTACLE_ATTRACTOR, "tentacle", octopus=NO_CODE, key="k"),
     "InvalidArgument", "record 0 has no code"),
    (sel(S.SET_ATTRACTOR, "set_attractor", member=NO_CODE, candidate=domain("sets")),
     "InvalidArgument", "member 0 has no code"),
    (sel(S.TENTACLE_ATTRACTOR, "tentacle", octopus=hm.key(W, "Atlantis"), key="currency"),
     "NotFound", "no chunk"),
    (sel(S.TENTACLE_ATTRACTOR, "tentacle", octopus=hm.key(W, "USA"), key="anthem"),
     "NotFound", "TENTACLE_ATTRACTOR anthem: no stored chunk is near enough"),
    (sel(S.SEQUENCE_MEMBER_ATTRACTOR, "sequence_member", sequence=hm.key("seqs", "q1"), pos=8),
     "NotFound", "SEQUENCE_MEMBER_ATTRACTOR position 8: no stored chunk is near enough"),
    (sel(S.TENTACLE_ATTRACTOR), "InvalidArgument", "TENTACLE_ATTRACTOR selector without its payload"),
    (sel(S.ANALOGICAL_REASONER_ATTRACTOR, "analogical_reasoner", dst=hm.key(W, "USA")),
     "InvalidArgument", "ANALOGICAL_REASONER_ATTRACTOR: src and feature are required"),
    (sel(S.PRODUCER_PICKER, "producer_picker"), "InvalidArgument",
     "PRODUCER_PICKER selector without its producer"),
])
def test_refusals(world: hm.Client, selector: Any, code: str, message: str) -> None:
    with pytest.raises(hv.HvError, match=message) as info:
        world.get(selector)
    assert info.value.code_name == code


def test_missing_answers_are_labelled_in_place(world: hm.Client) -> None:
    tentacles = hm.labelled(hm.selectors(
        sel(S.TENTACLE_ATTRACTOR, "tentacle", octopus=hm.key(W, "USA"), key="anthem"),
        sel(S.TENTACLE_ATTRACTOR, "tentacle", octopus=hm.key(W, "Atlantis"), key="currency"),
        sel(S.TENTACLE_ATTRACTOR, "tentacle", octopus=hm.key(W, "Japan"), key="currency")))
    assert [w for w, _ in answers(world, tentacles)] == ["~", "~", "yen"]


def test_empty_and_foreign_candidate_domains(world: hm.Client) -> None:
    empty = sel(S.SET_ATTRACTOR, "set_attractor", member=hm.key(W, "peso"), candidate=domain("none"))
    assert answers(world, empty) == []
    # A member of another model cannot be compared: refused, not answered.
    other = hv.sparkle("peso", domain=W, model=hv.Model.MODEL_64K_8BIT)
    foreign = sel(S.SET_ATTRACTOR, "set_attractor", member=hm.literal(other), candidate=domain("sets"))
    with pytest.raises(hv.HvError, match="the literal's code is of model MODEL_64K_8BIT"):
        world.get(foreign)


def learner_vector(updates: list[list[str]], semantic: bool = False) -> hv.HyperBinary:
    learner = hv.Learner(domain="learners", pod="L", model=MODEL)
    for observed in updates:
        if semantic:
            learner.bundle_set([sp(w) for w in observed])
        else:
            for w in observed:
                learner.bundle(sp(w))
    return learner


@pytest.mark.parametrize("hint, field, semantic", [
    (P.CLUSTER_UPDATER, "cluster_update", False),
    (P.SEMANTIC_UPDATER, "semantic_update", True),
])
def test_updaters_learn_in_the_store(world: hm.Client, hint: int, field: str, semantic: bool) -> None:
    world.set(hm.learner("learners", "L", note="mine"))
    updates = [["peso", "yen"], ["dollar"], ["peso", "krona", "yen"]]
    for observed in updates:
        p = P(hint=hint)
        getattr(p, field).learner.CopyFrom(hm.key("learners", "L"))
        getattr(p, field).observed.CopyFrom(hm.selectors(*[hm.key(W, w) for w in observed]))
        written = world.set(p)
    want = learner_vector(updates, semantic)
    assert written.code == want and written.note == "mine"
    (stored,) = world.get(hm.key("learners", "L"))
    assert stored.code == want
    (sample,) = world.get(sel(S.LEARNER_SAMPLER, "learner_sampler", learner=hm.key("learners", "L")))
    assert isinstance(sample.code, hv.SparseSegmented) and sample.code == want.core
    # Not searchable by default: a near search of its own vector misses it.
    assert all(word_of(f) != "L" for f in world.get(hm.near(sample.code)))


def test_a_cluster_learner_answers_for_its_cluster(world: hm.Client) -> None:
    # Made in the records' domain: their keys are sparkles of it.
    world.set(hm.learner(W, "M"))
    p = P(hint=P.CLUSTER_UPDATER)
    p.cluster_update.learner.CopyFrom(hm.key(W, "M"))
    p.cluster_update.observed.CopyFrom(hm.selectors(hm.key(W, "Mexico"), hm.key(W, "USA"),
                                                    hm.key(W, "Mexico")))
    world.set(p)
    currency = sel(S.LEARNING_TENTACLE_ATTRACTOR, "learning_tentacle", cluster=hm.key(W, "M"),
                   key="currency", candidate=domain(W))
    ((word, overlap),) = answers(world, currency)
    assert word == "peso" and overlap is not None and overlap >= 16
    nowhere = sel(S.LEARNING_TENTACLE_ATTRACTOR, "learning_tentacle", cluster=hm.key(W, "M"),
                  key="currency", candidate=domain("none"))
    with pytest.raises(hv.HvError, match="no stored chunk is near enough"):
        world.get(nowhere)


@pytest.mark.parametrize("change, message", [
    (lambda p: setattr(p.cluster_update, "multiple", 0), "CLUSTER_UPDATER: multiple 0 is below 1"),
    (lambda p: p.cluster_update.learner.CopyFrom(hm.key(W, "USA")),
     "CLUSTER_UPDATER: the learner is of kind OCTOPUS, not LEARNER"),
    (lambda p: p.cluster_update.learner.CopyFrom(hm.key("learners", "nobody")), "no chunk"),
    (lambda p: p.cluster_update.learner.CopyFrom(hm.selectors(hm.key("learners", "L"),
                                                              hm.key("learners", "L"))),
     "the learner selector yields 2 chunks, not one learner"),
    (lambda p: p.args.pod.CopyFrom(m.Pod(word="other")), "args name"),
    (lambda p: p.cluster_update.observed.CopyFrom(NO_CODE), "observation 0 has no code"),
])
def test_updater_refusals_change_nothing(world: hm.Client, change: Callable[[Any], None],
                                         message: str) -> None:
    world.set(hm.learner("learners", "L"))
    before = world.get(hm.key("learners", "L"))[0].code
    p = P(hint=P.CLUSTER_UPDATER)
    p.cluster_update.learner.CopyFrom(hm.key("learners", "L"))
    p.cluster_update.observed.CopyFrom(hm.key(W, "peso"))
    change(p)
    with pytest.raises(hv.HvError, match=message):
        world.set(p)
    assert world.get(hm.key("learners", "L"))[0].code == before


def test_semantic_indexing_makes_a_learner_searchable(world: hm.Client) -> None:
    world.set(hm.learner("learners", "L"))
    p = P(hint=P.SEMANTIC_UPDATER)
    p.semantic_update.learner.CopyFrom(hm.key("learners", "L"))
    p.semantic_update.observed.CopyFrom(hm.selectors(hm.key(W, "peso"), hm.key(W, "yen")))
    p.semantic_update.multiple = 3
    p.args.semantic_indexing = True
    written = world.set(p)
    assert written.code.age == 3
    hits = world.get(hm.near(written.code.core), limit=1)
    assert [word_of(f) for f in hits] == ["L"] and hits[0].overlap == SEGMENTS


def test_limits_of_the_structured_queries(world: hm.Client) -> None:
    tentacle = sel(S.TENTACLE_ATTRACTOR, "tentacle", octopus=hm.key(W, "USA"), key="currency")
    with pytest.raises(hv.HvError, match="the request cleans up more than 1000 probes"):
        world.get(hm.selectors(*[tentacle] * 1001))
    values = hm.selectors(*[hm.sparkle(W, f"v{i}") for i in range(1001)])
    many = sel(S.OCTOPUS_ATTRACTOR, "octopus_attractor", key="currency", value=values,
               candidate=domain(W))
    with pytest.raises(hv.HvError, match="OCTOPUS_ATTRACTOR: more than 1000 values"):
        world.get(many)

    # A learner's age is an int32: an update past it is refused whole.
    world.set(hm.learner("learners", "L"))
    p = P(hint=P.CLUSTER_UPDATER)
    p.cluster_update.learner.CopyFrom(hm.key("learners", "L"))
    p.cluster_update.observed.CopyFrom(hm.key(W, "peso"))
    p.cluster_update.multiple = (1 << 31) - 1
    assert world.set(p).code.age == (1 << 31) - 1
    p.cluster_update.multiple = 1
    with pytest.raises(hv.HvError, match=r"the learner's age 2147483647 and the update's weight 1 pass") as info:
        world.set(p)
    assert info.value.code_name == "FailedPrecondition"
    assert world.get(hm.key("learners", "L"))[0].code.age == (1 << 31) - 1

"""The memory service through its client and on the wire: what every
selector yields, what every producer writes (the very code the package
computes locally), paging, near search, expiry, streams, the HTTP routes,
statistics and a restart."""

from __future__ import annotations

import json
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

import hv
import hv.memory as hm
from hv.memory import messages as m

from .service_support import MODEL, memory_config
from .service_wire import (Wire, code_of, get_request, http, http_json, http_stream, set_request,
                          stream_get, stream_set, to_json)

D = "d"
WORDS = ["a", "b", "c", "d", "e"]


def sp(pod: str, domain: str | hv.Domain | None = D, model: hv.Model = MODEL) -> hv.Sparkle:
    return hv.sparkle(pod, domain=domain, model=model)


def names(found: list[hm.Found]) -> list[str]:
    """Each result by its pod's word ("~w" for a chunk labelled missing,
    "?" for one whose id is not a sparkle of D)."""
    out = []
    for f in found:
        word = next((w for w in WORDS + ["x", "y", "gone"] if f.id == sp(w)), "?")
        out.append(("~" if f.note == "not found" else "") + word)
    return out


def error_of(call: Callable[[], Any]) -> hv.HvError:
    with pytest.raises(hv.HvError) as info:
        call()
    return info.value


@pytest.fixture
def filled(trainer: hm.Client) -> hm.Client:
    for w in WORDS:
        trainer.set(hm.terminal(D, w, note=f"note {w}"))
    return trainer


def test_set_then_get_by_name(trainer: hm.Client, reader: hm.Client) -> None:
    written = trainer.set(hm.terminal("countries", "France", note="fr"))
    france = hv.sparkle("France", domain="countries", model=MODEL)
    assert written.id == france and written.code == france and written.note == "fr"
    (found,) = reader.get(hm.key("countries", "France"))
    assert found.id == france and found.code == france and found.note == "fr"


def test_missing_chunk_is_not_found_unless_labelled(reader: hm.Client) -> None:
    with pytest.raises(hm.ServiceError, match="no chunk") as error:
        reader.get(hm.key("countries", "Atlantis"))
    assert error.value.code_name == "NotFound"
    (labelled,) = reader.get(hm.labelled(hm.key("countries", "Atlantis")))
    assert labelled.note == "not found" and labelled.code is None
    assert labelled.id == hv.sparkle("Atlantis", domain="countries", model=MODEL)


# --- selectors ---------------------------------------------------------------

ABCDE = [hm.key(D, w) for w in WORDS]

SELECTOR_CASES = [
    ("key", hm.key(D, "b"), ["b"]),
    ("sparkle, nothing read", hm.sparkle(D, "x"), ["x"]),
    ("selectors in order", hm.selectors(hm.key(D, "c"), hm.sparkle(D, "y"), hm.key(D, "a")), ["c", "y", "a"]),
    ("range all", hm.range_of(hm.selectors(*ABCDE)), WORDS),
    ("range middle", hm.range_of(hm.selectors(*ABCDE), 1, 2), ["b", "c"]),
    ("range limit past the end", hm.range_of(hm.selectors(*ABCDE), 3, 10), ["d", "e"]),
    ("range start at the end", hm.range_of(hm.selectors(*ABCDE), 5, 1), []),
    ("range start past the end", hm.range_of(hm.selectors(*ABCDE), 9, 0), []),
    ("range of range", hm.range_of(hm.range_of(hm.selectors(*ABCDE), 1, 3), 1, 1), ["c"]),
    ("labelled keeps positions",
     hm.labelled(hm.selectors(hm.key(D, "a"), hm.key(D, "gone"), hm.key(D, "c"))), ["a", "~gone", "c"]),
    ("labelled at depth",
     hm.labelled(hm.range_of(hm.selectors(hm.key(D, "a"), hm.selectors(hm.key(D, "gone"))), 1, 1)),
     ["~gone"]),
    ("labelled missing attractor is passed over",
     hm.range_of(hm.labelled(hm.near(hm.key(D, "gone"), hm.key(D, "e"))), 0, 1), ["e"]),
]


@pytest.mark.parametrize("selector, expected", [c[1:] for c in SELECTOR_CASES],
                         ids=[c[0] for c in SELECTOR_CASES])
def test_selector_yields(filled: hm.Client, selector: Any, expected: list[str]) -> None:
    found = filled.get(selector)
    assert names(found) == expected
    for f, name in zip(found, expected):
        if name.startswith("~"):
            assert f.code is None
        elif name in WORDS:
            assert f.code == sp(name) and f.note == f"note {name}"
        else:  # a sparkle made on the server: id and code are equal, nothing stored
            assert f.code == f.id and f.note == ""


def test_literal_is_returned_as_given(reader: hm.Client) -> None:
    code = hv.set_of(sp("a"), sp("b"), domain=D, pod="s")
    (found,) = reader.get(hm.literal(code, id=sp("x"), note="given"))
    assert found.code == code and found.id == sp("x") and found.note == "given"
    assert reader.stats()["chunks"] == 0


SELECTOR_ERRORS = [
    ("missing key", hm.key(D, "gone"), "NotFound", "no chunk"),
    ("missing key inside selectors", hm.selectors(hm.key(D, "a"), hm.key(D, "gone")), "NotFound", "no chunk"),
    ("negative range start", hm.range_of(hm.key(D, "a"), -1, 0), "InvalidArgument", "must not be negative"),
    ("negative range limit", hm.range_of(hm.key(D, "a"), 0, -1), "InvalidArgument", "must not be negative"),
    ("near without coded attractor", hm.labelled(hm.near(hm.key(D, "gone"))), "InvalidArgument", "no attractor"),
    ("structured query without payload", m.ChunkSelectorProto(hint=m.ChunkSelectorProto.SET_ATTRACTOR),
     "InvalidArgument", "SET_ATTRACTOR selector without its payload"),
]


@pytest.mark.parametrize("selector, code_name, message", [c[1:] for c in SELECTOR_ERRORS],
                         ids=[c[0] for c in SELECTOR_ERRORS])
def test_selector_errors(filled: hm.Client, selector: Any, code_name: str, message: str) -> None:
    error = error_of(lambda: filled.get(selector))
    assert error.code_name == code_name and message in str(error)


PAGES = [
    (None, None, WORDS), (2, None, ["c", "d", "e"]), (None, 2, ["a", "b"]), (4, 5, ["e"]),
    (5, None, []), (7, 1, []), (0, 0, []), (1, 3, ["b", "c", "d"]),
]


@pytest.mark.parametrize("start, limit, expected", PAGES)
def test_session_pages(filled: hm.Client, start: int | None, limit: int | None, expected: list[str]) -> None:
    assert names(filled.get(hm.selectors(*ABCDE), start=start, limit=limit)) == expected


@pytest.mark.parametrize("start, limit", [(-1, None), (None, -1), (-5, 2)])
def test_negative_session_page(filled: hm.Client, start: int | None, limit: int | None) -> None:
    error = error_of(lambda: filled.get(hm.selectors(*ABCDE), start=start, limit=limit))
    assert error.code_name == "InvalidArgument" and "negative" in str(error)


def test_get_without_selector(server: hm.Server, tokens: Any) -> None:
    wire = Wire(server)
    code, response = wire.get(m.GetRequest(), tokens.reader)
    assert code == 3 and "selector is required" in response.status.message


# --- near search -------------------------------------------------------------

def ranking(queries: list[hv.HyperBinary], chunks: dict[str, hv.HyperBinary]) -> list[tuple[str, int]]:
    """The order the service must give: by overlap with the nearest query,
    higher first, then the chunk written first (`chunks` is in the order
    they were written)."""
    written = {name: i for i, name in enumerate(chunks)}
    scored = [(name, max(hv.overlap(q, code) for q in queries)) for name, code in chunks.items()]
    return sorted(scored, key=lambda item: (-item[1], written[item[0]]))


@pytest.fixture
def crowd(trainer: hm.Client) -> dict[str, hv.HyperBinary]:
    """40 chunks: sparkles and sets of them, written through one stream."""
    chunks: dict[str, hv.HyperBinary] = {}
    requests: list[Any] = []
    for i in range(30):
        requests.append(hm.terminal(D, f"w{i}"))
        chunks[f"w{i}"] = sp(f"w{i}")
    for i in range(10):
        requests.append(hm.set_of(D, f"s{i}", [hm.key(D, f"w{i}"), hm.key(D, f"w{i + 1}")]))
        chunks[f"s{i}"] = hv.set_of(sp(f"w{i}"), sp(f"w{i + 1}"), domain=D, pod=f"s{i}")
    for answer in trainer.stream(requests):
        assert isinstance(answer, hm.Found)
    return chunks


def crowd_names(found: list[hm.Found], chunks: dict[str, hv.HyperBinary]) -> list[tuple[str, int | None]]:
    by_id = {sp(name).stable_hash: name for name in chunks}
    return [(by_id[f.id.stable_hash], f.overlap) for f in found]  # type: ignore[union-attr]


def test_near_ranks_best_first_and_reports_overlaps(trainer: hm.Client, crowd: dict[str, hv.HyperBinary]) -> None:
    query = crowd["s3"]
    expected = ranking([query], crowd)
    found = trainer.near(query, k=40)
    assert crowd_names(found, crowd) == expected
    assert found[0].overlap == MODEL_SEGMENTS and found[0].code == query
    assert len(trainer.near(query)) == 10  # nothing asks for a number


MODEL_SEGMENTS = 1024


def test_near_several_attractors_score_by_the_nearest(trainer: hm.Client,
                                                      crowd: dict[str, hv.HyperBinary]) -> None:
    queries = [crowd["w5"], crowd["s8"], hv.sparkle("elsewhere", model=MODEL)]
    expected = ranking(queries, crowd)
    found = trainer.get(hm.near(*(hm.literal(q) for q in queries)), limit=40)
    assert crowd_names(found, crowd) == expected
    assert [n for n, _ in expected[:2]] == ["w5", "s8"]  # w5 was written first


@pytest.mark.parametrize("start, limit", [(0, 3), (10, 5), (37, 10), (39, 1)])
def test_near_wants_travel_through_range_and_session(trainer: hm.Client, crowd: dict[str, hv.HyperBinary],
                                                     start: int, limit: int) -> None:
    query = crowd["w0"]
    expected = ranking([query], crowd)[start:start + limit]
    near = hm.near(hm.literal(query))
    assert crowd_names(trainer.get(near, start=start, limit=limit), crowd) == expected
    assert crowd_names(trainer.get(hm.range_of(near, start, limit)), crowd) == expected
    # An enclosing selectors and page: the near search must rank enough for
    # the positions after the literal in front of it.
    paged = trainer.get(hm.selectors(hm.literal(query), near), start=start + 1, limit=limit)
    assert crowd_names(paged, crowd) == expected


def test_near_ties_go_to_the_chunk_written_first(start_server: Callable[..., hm.Server], tokens: Any,
                                                  tmp_path: Path) -> None:
    # Sets of the same members bundled under the same seed have one code:
    # every one of them ties with every query. They are written in an order
    # that is not the order of their keys; the order of writes outlives a
    # restart, and a chunk written again counts as written last.
    server = start_server(tmp_path / "ties")
    tied = [f"t{i}" for i in range(12)]
    code = hv.set_of(sp("m1"), sp("m2"), domain="seeds", pod="one")

    def check(trainer: hm.Client, order: list[str]) -> None:
        for k in (1, 2, 5, 11, 12):
            found = trainer.near(code, k=k)
            assert [f.id for f in found] == [sp(n) for n in order[:k]], k
            assert {f.overlap for f in found} == {MODEL_SEGMENTS}
        # Past the ties, the members follow (lower overlaps).
        assert [f.overlap for f in trainer.near(code, k=14)][:12] == [MODEL_SEGMENTS] * 12
        # Ties at the cut of a page in the middle of them.
        found = trainer.get(hm.near(hm.literal(code)), start=3, limit=4)
        assert [f.id for f in found] == [sp(n) for n in order[3:7]]

    def tie(name: str) -> Any:
        return hm.set_of(D, name, [hm.key(D, "m1"), hm.key(D, "m2")], bundle_seed=("seeds", "one"))

    with hm.Client(server.grpc or "", token=tokens.trainer) as trainer:
        trainer.set(hm.terminal(D, "m1"))
        trainer.set(hm.terminal(D, "m2"))
        for name in tied:
            trainer.set(tie(name))
        assert sorted(tied, key=lambda n: sp(n).stable_hash) != tied
        check(trainer, tied)
    server.close()
    server = start_server(tmp_path / "ties")
    with hm.Client(server.grpc or "", token=tokens.trainer) as trainer:
        check(trainer, tied)
        trainer.set(tie("t0"))
        check(trainer, tied[1:] + ["t0"])


def test_near_returns_at_most_1000(start_server: Callable[..., hm.Server], tokens: Any) -> None:
    small = hv.Model.MODEL_64K_8BIT
    server = start_server(config=memory_config(small))
    assert server.grpc is not None
    with hm.Client(server.grpc, token=tokens.trainer, timeout=60) as client:
        answers = list(client.stream(hm.terminal(D, f"n{i}") for i in range(1010)))
        assert all(isinstance(a, hm.Found) for a in answers)
        probe = hv.sparkle("n0", domain=D, model=small)
        assert len(client.get(hm.near(hm.literal(probe)), limit=5000)) == 1000
        assert len(client.get(hm.near(hm.literal(probe)), start=995, limit=100)) == 5
        assert len(client.get(hm.range_of(hm.near(hm.literal(probe)), 0, 1005))) == 1000


def test_debug_explains_each_result(filled: hm.Client) -> None:
    selector = hm.selectors(hm.key(D, "a"), hm.range_of(hm.near(hm.literal(sp("c"))), 0, 1))
    response = filled.get_response(selector, debug=True)
    lines = hm.explanation(response)
    assert len(lines) == 2
    assert lines[0].startswith("#0 ITEM_MEMORY_KEY")
    assert lines[1].startswith("#1 NEAR_NEIGHBOR_SEARCH: overlap 1024 with attractor 0")
    assert hm.explanation(filled.get_response(selector)) == []
    # A selector's own session asks for it too.
    selector.session.debug = True
    assert len(hm.explanation(filled.get_response(selector))) == 2
    # Pages number their own results.
    lines = hm.explanation(filled.get_response(hm.selectors(*ABCDE), start=3, debug=True))
    assert [line.split()[0] for line in lines] == ["#0", "#1"]


# --- producers ---------------------------------------------------------------

def members_of(*words: str) -> list[Any]:
    return [hm.key(D, w) for w in words]


PRODUCER_CASES: list[tuple[str, Callable[[], Any], Callable[[], hv.HyperBinary]]] = [
    ("terminal", lambda: hm.terminal(D, "P"), lambda: sp("P")),
    ("set", lambda: hm.set_of(D, "P", members_of("a", "b", "c")),
     lambda: hv.set_of(sp("a"), sp("b"), sp("c"), domain=D, pod="P")),
    ("set of one", lambda: hm.set_of(D, "P", members_of("a")), lambda: hv.set_of(sp("a"), domain=D, pod="P")),
    ("set under a bundle seed", lambda: hm.set_of(D, "P", members_of("a", "b"), bundle_seed=("seeds", "s")),
     lambda: hv.set_of(sp("a"), sp("b"), domain="seeds", pod="s")),
    ("sequence", lambda: hm.sequence_of(D, "P", members_of("c", "a", "b")),
     lambda: hv.sequence_of(sp("c"), sp("a"), sp("b"), domain=D, pod="P")),
    ("sequence from 5", lambda: hm.sequence_of(D, "P", members_of("a", "b"), start=5),
     lambda: hv.sequence_of(sp("a"), sp("b"), start=5, domain=D, pod="P")),
    ("sequence from -3, bundle seed",
     lambda: hm.sequence_of(D, "P", members_of("a", "b", "a"), start=-3, bundle_seed=("seeds", "q")),
     lambda: hv.sequence_of(sp("a"), sp("b"), sp("a"), start=-3, domain="seeds", pod="q")),
    ("octopus", lambda: hm.octopus(D, "P", ["k1", "k2"], members_of("a", "b")),
     lambda: hv.record({"k1": sp("a"), "k2": sp("b")}, domain=D, pod="P")),
    ("octopus under a bundle seed",
     lambda: hm.octopus(D, "P", ["z", "y"], members_of("b", "a"), bundle_seed=("seeds", "o")),
     lambda: hv.record([("z", sp("b")), ("y", sp("a"))], domain="seeds", pod="o")),
    ("members made on the server", lambda: hm.set_of(D, "P", [hm.sparkle(D, "a"), hm.literal(sp("x"))]),
     lambda: hv.set_of(sp("a"), sp("x"), domain=D, pod="P")),
    ("learner", lambda: hm.learner(D, "P"), lambda: hv.learner(MODEL, domain=D, pod="P")),
]


@pytest.mark.parametrize("producer, local", [c[1:] for c in PRODUCER_CASES], ids=[c[0] for c in PRODUCER_CASES])
def test_producer_writes_the_packages_code(filled: hm.Client, producer: Callable[[], Any],
                                           local: Callable[[], hv.HyperBinary]) -> None:
    expected = local()
    written = filled.set(producer())
    assert written.id == sp("P") and written.code == expected
    (stored,) = filled.get(hm.key(D, "P"))
    assert stored.code == expected and stored.code.stable_hash == expected.stable_hash
    assert bytes(stored.code) == bytes(expected)


def test_learner_is_not_searchable(filled: hm.Client) -> None:
    before = filled.stats()
    learner = filled.set(hm.learner(D, "L")).code
    assert learner is not None
    after = filled.stats()
    assert after["chunks"] == before["chunks"] + 1 and after["searchable"] == before["searchable"]
    assert all(f.id != sp("L") for f in filled.near(learner.core, k=50))
    filled.set(hm.set_of(D, "S", members_of("a")))
    assert filled.stats()["searchable"] == before["searchable"] + 1


PRODUCER_ERRORS = [
    ("octopus with more keys", lambda: hm.octopus(D, "P", ["k1", "k2", "k3"], members_of("a", "b")),
     "InvalidArgument", "3 keys and 2 values"),
    ("octopus with more values", lambda: hm.octopus(D, "P", ["k1"], members_of("a", "b")),
     "InvalidArgument", "1 keys and 2 values"),
    ("member without code", lambda: hm.set_of(D, "P", hm.labelled(hm.selectors(*members_of("a", "gone")))),
     "InvalidArgument", "member 1 has no code"),
    ("missing member", lambda: hm.set_of(D, "P", members_of("a", "gone")), "NotFound", "no chunk"),
    ("no members", lambda: hm.sequence_of(D, "P", hm.range_of(hm.key(D, "a"), 1, 0)), "InvalidArgument",
     "no members"),
    ("a part of producers fails",
     lambda: hm.producers(hm.terminal(D, "P"), hm.terminal(D, "Q"), hm.set_of(D, "R", members_of("gone"))),
     "NotFound", "no chunk"),
    ("producers naming one chunk twice", lambda: hm.producers(hm.terminal(D, "P"), hm.learner(D, "P")),
     "InvalidArgument", "twice"),
    ("producers without primary", lambda: m.ChunkProducerProto(hint=m.ChunkProducerProto.PRODUCERS),
     "InvalidArgument", "without its payload"),
    ("set without members", lambda: m.ChunkProducerProto(hint=m.ChunkProducerProto.SET),
     "InvalidArgument", "without its payload"),
    ("cluster updater without payload", lambda: m.ChunkProducerProto(hint=m.ChunkProducerProto.CLUSTER_UPDATER),
     "InvalidArgument", "CLUSTER_UPDATER producer without its payload"),
    ("negative expiration", lambda: hm.terminal(D, "P", expiration=-5), "InvalidArgument", "negative"),
]


@pytest.mark.parametrize("producer, code_name, message", [c[1:] for c in PRODUCER_ERRORS],
                         ids=[c[0] for c in PRODUCER_ERRORS])
def test_producer_errors_write_nothing(filled: hm.Client, producer: Callable[[], Any], code_name: str,
                                       message: str) -> None:
    before = filled.stats()["chunks"]
    error = error_of(lambda: filled.set(producer()))
    assert error.code_name == code_name and message in str(error)
    assert filled.stats()["chunks"] == before
    for name in ("P", "Q", "R"):
        assert names(filled.get(hm.labelled(hm.key(D, name)))) == ["~?"]
    # The search structures are whole: every stored chunk is still found.
    assert {f.overlap for f in filled.near(sp("a"), k=1)} == {MODEL_SEGMENTS}


def test_producers_write_everything_in_one_go(filled: hm.Client) -> None:
    written = filled.set(hm.producers(
        hm.set_of(D, "P", members_of("a", "b")), hm.terminal(D, "Q", note="q"),
        hm.producers(hm.learner(D, "R"), hm.octopus(D, "S", ["k"], members_of("c")))))
    assert written.id == sp("P") and written.code == hv.set_of(sp("a"), sp("b"), domain=D, pod="P")
    found = filled.get(hm.selectors(*members_of("P", "Q", "R", "S")))
    assert [f.id for f in found] == [sp(w) for w in "PQRS"]
    assert found[1].note == "q" and isinstance(found[2].code, hv.Learner)


def test_note_and_extra_round_trip(filled: hm.Client, server: hm.Server, tokens: Any) -> None:
    producer = hm.terminal(D, "P", note="ünïcode ✨ note")
    pod = m.Pod(word="packed", seed=7)
    producer.args.extra.Pack(pod)
    written = filled.set(producer)
    assert written.note == "ünïcode ✨ note" and written.extra.type_url.endswith("orvane.api.Pod")
    (found,) = filled.get(hm.key(D, "P"))
    assert found.note == "ünïcode ✨ note"
    unpacked = m.Pod()
    assert found.extra.Unpack(unpacked) and unpacked == pod
    # The same through HTTP, where the extra is protobuf JSON with its @type.
    status, answer = http_json(server, "/api/v1/get", get_request(hm.key(D, "P")), tokens.reader)
    assert status == 200
    assert answer["read"][0]["extra"] == {"@type": "type.googleapis.com/orvane.api.Pod", "word": "packed",
                                          "seed": "7"}
    # A chunk without extra has none.
    (plain,) = filled.get(hm.key(D, "a"))
    assert plain.extra is None


def test_extra_of_a_type_the_server_does_not_know(filled: hm.Client, server: hm.Server, tokens: Any) -> None:
    producer = hm.terminal(D, "P")
    producer.args.extra.type_url = "type.googleapis.com/someone.else.Message"
    producer.args.extra.value = b"\x08\x01"
    filled.set(producer)
    (found,) = filled.get(hm.key(D, "P"))
    assert found.extra.type_url.endswith("someone.else.Message") and found.extra.value == b"\x08\x01"
    # JSON cannot show it: the HTTP answer says so with a status of its own.
    status, answer = http_json(server, "/api/v1/get", get_request(hm.key(D, "P")), tokens.reader)
    assert status == 500 and code_of(answer) == 13


# --- expiry --------------------------------------------------------------------

EXPIRIES = [
    # (request's expiration, producer's expiration, visible)
    ("past", 0, -10, False),
    ("now", 0, 0, False),
    ("future", 0, 3600, True),
    ("request past", -10, None, False),
    ("producer wins over request (future)", -10, 3600, True),
    ("producer wins over request (past)", 3600, -10, False),
]


@pytest.mark.parametrize("request_offset, producer_offset, visible", [c[1:] for c in EXPIRIES],
                         ids=[c[0] for c in EXPIRIES])
def test_expiration(filled: hm.Client, request_offset: int, producer_offset: int | None, visible: bool) -> None:
    now = int(time.time())
    producer = hm.terminal(D, "P", expiration=now + producer_offset if producer_offset is not None else 0)
    filled.set(producer, expiration=now + request_offset if request_offset else 0)
    got = names(filled.get(hm.labelled(hm.key(D, "P"))))
    assert got == (["?"] if visible else ["~?"])
    near_ids = [f.id for f in filled.near(sp("P"), k=10)]
    assert (sp("P") in near_ids) == visible
    assert filled.stats()["chunks"] == len(WORDS) + visible


def test_expiration_of_producers_goes_down_to_its_parts(filled: hm.Client) -> None:
    now = int(time.time())
    inner = hm.terminal(D, "Q", expiration=now + 3600)
    filled.set(_producers_expiring(now - 1, hm.terminal(D, "P"), inner, hm.terminal(D, "R")))
    assert names(filled.get(hm.labelled(hm.selectors(*members_of("P", "Q", "R"))))) == ["~?", "?", "~?"]


def _producers_expiring(expiration: int, *parts: Any) -> Any:
    p = hm.producers(*parts)
    p.session.expiration = expiration
    return p


def test_a_chunk_expiring_later_goes_when_its_time_comes(filled: hm.Client) -> None:
    filled.set(hm.terminal(D, "P"), expiration=int(time.time()) + 2)
    assert len(filled.get(hm.key(D, "P"))) == 1
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            filled.get(hm.key(D, "P"))
        except hv.HvError as error:
            assert error.code_name == "NotFound"
            break
        time.sleep(0.2)
    else:
        pytest.fail("the chunk outlived its expiration")
    assert sp("P") not in [f.id for f in filled.near(sp("P"), k=10)]


# --- the memory's own domain -----------------------------------------------------

@pytest.mark.parametrize("seed1", [0, 1234567, 0xFEDCBA9876543211, "18364758544493064721"])
def test_empty_domain_is_the_memorys_seed1(start_server: Callable[..., hm.Server], tokens: Any,
                                           seed1: int | str) -> None:
    server = start_server(config=memory_config(seed1=seed1))
    domain = hv.Domain(int(seed1)) if int(seed1) else hv.Domain()
    expected = hv.sparkle("x", domain=domain, model=MODEL)
    assert server.grpc is not None
    with hm.Client(server.grpc, token=tokens.trainer) as client:
        assert client.set(hm.terminal(None, "x")).id == expected
        assert client.get(hm.key("", "x"))[0].code == expected
        assert client.get(hm.sparkle(None, "x"))[0].id == expected
        # A set bundled under the memory's domain too.
        written = client.set(hm.set_of(None, "s", [hm.key(None, "x")]))
        assert written.code == hv.set_of(expected, domain=domain, pod="s")


# --- streams -----------------------------------------------------------------------

def test_stream_answers_in_order_and_goes_on_after_a_failure(trainer: hm.Client) -> None:
    answers = list(trainer.stream([
        hm.terminal(D, "a"),
        hm.key(D, "a"),                      # sees the set before it
        hm.key(D, "gone"),                   # fails; the stream goes on
        hm.set_of(D, "s", members_of("gone")),
        hm.terminal(D, "b", note="bee"),
        hm.selectors(*members_of("b", "a")),
    ]))
    assert isinstance(answers[0], hm.Found) and answers[0].id == sp("a")
    assert isinstance(answers[1], list) and [f.id for f in answers[1]] == [sp("a")]
    assert isinstance(answers[2], hv.HvError) and answers[2].code_name == "NotFound"
    assert isinstance(answers[3], hv.HvError) and answers[3].code_name == "NotFound"
    assert isinstance(answers[4], hm.Found) and answers[4].note == "bee"
    assert isinstance(answers[5], list) and [f.id for f in answers[5]] == [sp("b"), sp("a")]


def test_stream_of_many_writes_then_reads(trainer: hm.Client) -> None:
    requests: list[Any] = []
    for i in range(300):
        requests.append(hm.terminal(D, f"w{i}", note=str(i)))
        if i % 50 == 49:
            requests.append(hm.selectors(*members_of(*(f"w{j}" for j in range(i - 49, i + 1)))))
    answers = list(trainer.stream(requests))
    assert len(answers) == len(requests)
    reads = [a for a in answers if isinstance(a, list)]
    assert len(reads) == 6 and all(len(r) == 50 for r in reads)
    assert [f.note for f in reads[-1]] == [str(j) for j in range(250, 300)]


def test_stream_request_without_get_or_set(server: hm.Server, tokens: Any) -> None:
    responses = Wire(server).stream([m.StreamRequest(), stream_get(hm.sparkle(D, "a"))], tokens.reader)
    assert responses[0].get.status.code == 3 and "one of get and set" in responses[0].get.status.message
    assert responses[1].get.status.code == 0 and len(responses[1].get.read) == 1


# --- HTTP ----------------------------------------------------------------------------

def test_http_set_get_and_stats(server: hm.Server, tokens: Any) -> None:
    status, answer = http_json(server, "/api/v1/set", set_request(hm.terminal(D, "a", note="n")), tokens.trainer)
    assert status == 200 and code_of(answer) == 0
    assert answer["written"]["id"]["pod"] == {"word": "a"} and answer["written"]["note"] == "n"
    status, answer = http_json(server, "/api/v1/get", get_request(hm.key(D, "a")), tokens.reader)
    assert status == 200 and answer["read"][0]["note"] == "n"
    # The JSON is the message's protobuf JSON: it reads back into the message.
    response = m.GetResponse()
    from google.protobuf import json_format
    json_format.ParseDict(answer, response, descriptor_pool=m.POOL)
    assert hv.loads(response.read[0].code.SerializeToString()) == sp("a")
    # Near search scores come in the status's details.
    status, answer = http_json(server, "/api/v1/get", get_request(hm.near(hm.literal(sp("a")))), tokens.reader)
    assert status == 200
    (detail,) = answer["status"]["details"]
    assert detail["@type"].endswith("orvane.api.SelectorExtra") and detail["weight"] == MODEL_SEGMENTS
    status, body = http(server, "GET", "/api/v1/stats", None, tokens.reader)
    stats = json.loads(body)
    assert status == 200 and stats["itemEntryCount"] == 1 and stats["indexEntryCount"] == 1
    assert stats["count"] == {"chunks": 1, "searchable": 1}


HTTP_CODES = [
    ("not found", "/api/v1/get", lambda: get_request(hm.key(D, "gone")), "reader", 404, 5),
    ("invalid", "/api/v1/get", lambda: get_request(hm.range_of(hm.key(D, "a"), -1)), "reader", 400, 3),
    ("no token", "/api/v1/get", lambda: get_request(hm.key(D, "a")), None, 401, 16),
    ("reader sets", "/api/v1/set", lambda: set_request(hm.terminal(D, "a")), "reader", 403, 7),
    ("update of no learner", "/api/v1/set", lambda: set_request(m.ChunkProducerProto(
        hint=m.ChunkProducerProto.SEMANTIC_UPDATER,
        semantic_update={"learner": hm.key(D, "gone"), "observed": hm.sparkle(D, "a")})), "trainer", 404, 5),
    ("too deep", "/api/v1/get", lambda: get_request(_chain(40)), "reader", 429, 8),
]


def _chain(depth: int) -> Any:
    s = hm.sparkle(D, "a")
    for _ in range(depth - 1):
        s = hm.range_of(s)
    return s


@pytest.mark.parametrize("path, request_, who, http_status, code", [c[1:] for c in HTTP_CODES],
                         ids=[c[0] for c in HTTP_CODES])
def test_http_status_codes(server: hm.Server, tokens: Any, path: str, request_: Callable[[], Any],
                           who: str | None, http_status: int, code: int) -> None:
    token = getattr(tokens, who) if who else None
    status, answer = http_json(server, path, request_(), token)
    assert (status, code_of(answer)) == (http_status, code)
    assert answer["status"]["message"]


def test_http_unknown_route_and_method(server: hm.Server, tokens: Any) -> None:
    status, body = http(server, "POST", "/api/v1/nothing", "{}", tokens.reader)
    assert status == 404 and code_of(json.loads(body)) == 5
    status, body = http(server, "GET", "/api/v1/get", None, tokens.reader)
    assert status in (404, 405) and json.loads(body)["status"]["code"] in (5, 12)


def test_http_stream(server: hm.Server, tokens: Any) -> None:
    lines = [to_json(stream_set(hm.terminal(D, "a"))), to_json(stream_get(hm.key(D, "a"))),
             to_json(stream_get(hm.key(D, "gone"))), "",
             to_json(stream_set(hm.set_of(D, "s", members_of("a")))), to_json(stream_get(hm.key(D, "s")))]
    status, answers = http_stream(server, lines, tokens.trainer)
    assert status == 200 and len(answers) == 5
    assert [next(iter(a)) for a in answers] == ["set", "get", "get", "set", "get"]
    assert [code_of(next(iter(a.values()))) for a in answers] == [0, 0, 5, 0, 0]
    assert answers[1]["get"]["read"][0]["id"]["pod"] == {"word": "a"}
    assert answers[4]["get"]["read"][0]["code"]["hint"] == "SET"


# --- statistics and restart ------------------------------------------------------------

def test_stats_count_chunks(trainer: hm.Client, reader: hm.Client) -> None:
    assert reader.stats()["chunks"] == 0
    trainer.set(hm.terminal(D, "a"))
    trainer.set(hm.terminal(D, "a"))  # replaced, not added
    trainer.set(hm.learner(D, "l"))
    trainer.set(hm.terminal(D, "old"), expiration=int(time.time()) - 1)
    stats = reader.stats()
    assert stats["chunks"] == 2
    assert stats["store_bytes"] > 0 and stats["index_memory_bytes"] > 0
    reader.near(sp("a"))  # takes the expired chunk out of the search structures
    assert reader.stats()["searchable"] == 1


def test_stats_do_not_count_an_expired_chunk_as_searchable(trainer: hm.Client) -> None:
    trainer.set(hm.terminal(D, "old"), expiration=int(time.time()) - 1)
    assert trainer.stats()["searchable"] == 0


def test_restart_keeps_everything(start_server: Callable[..., hm.Server], tokens: Any, tmp_path: Path) -> None:
    first = start_server(tmp_path / "store")
    assert first.grpc is not None
    with hm.Client(first.grpc, token=tokens.trainer) as client:
        for w in WORDS:
            client.set(hm.terminal(D, w, note=w))
        client.set(hm.set_of(D, "x", members_of("a", "b")))
        client.set(hm.learner(D, "y"))
        before = client.stats()
        near_before = [(f.id, f.overlap) for f in client.near(sp("c"), k=7)]
    assert first.close() == 0
    second = start_server(tmp_path / "store")
    assert second.grpc is not None
    with hm.Client(second.grpc, token=tokens.reader) as client:
        after = client.stats()
        assert (after["chunks"], after["searchable"]) == (before["chunks"], before["searchable"])
        assert [f.note for f in client.get(hm.selectors(*ABCDE))] == WORDS
        assert [(f.id, f.overlap) for f in client.near(sp("c"), k=7)] == near_before
        assert isinstance(client.get(hm.key(D, "y"))[0].code, hv.Learner)


# --- the client's own checks -------------------------------------------------------------

BAD_ARGUMENTS: list[tuple[str, Callable[[], Any], type[Exception], str]] = [
    ("range start beyond int32", lambda: hm.range_of(hm.key(D, "a"), 1 << 40), ValueError, "range's start"),
    ("range limit not an int", lambda: hm.range_of(hm.key(D, "a"), 0, 1.5), TypeError, "range's limit"),
    ("sequence start beyond int32", lambda: hm.sequence_of(D, "s", [hm.key(D, "a")], start=1 << 33), ValueError,
     "sequence's start"),
    ("expiration beyond int64", lambda: hm.terminal(D, "a", expiration=1 << 70), ValueError, "expiration"),
    ("bytes that are not a record", lambda: hm.literal(b"\xff\xff\xff"), hv.InvalidArgument, "not a vector record"),
    ("octopus key not a str", lambda: hm.octopus(D, "o", [1], [hm.key(D, "a")]), TypeError, "keys of an octopus"),
    ("octopus keys as one str", lambda: hm.octopus(D, "o", "ab", [hm.key(D, "a")]), TypeError, "not one str"),
    ("pod not a str", lambda: hm.key(D, 5), TypeError, "a pod is a str"),
]


@pytest.mark.parametrize("make, error, message", [c[1:] for c in BAD_ARGUMENTS], ids=[c[0] for c in BAD_ARGUMENTS])
def test_builders_refuse_bad_arguments(make: Callable[[], Any], error: type[Exception], message: str) -> None:
    with pytest.raises(error, match=message):
        make()


def test_client_refuses_bad_arguments(filled: hm.Client) -> None:
    with pytest.raises(ValueError, match="start must be between"):
        filled.get(hm.key(D, "a"), start=1 << 40)
    with pytest.raises(ValueError, match="limit must be between"):
        filled.get(hm.key(D, "a"), limit=-(1 << 40))
    with pytest.raises(ValueError, match="expiration"):
        filled.set(hm.terminal(D, "x"), expiration=1 << 64)
    # A stream with something that is not a request answers those before it,
    # then raises the caller's error (not a cancelled call).
    answers: list[Any] = []
    with pytest.raises(TypeError, match="a stream takes selectors and producers, not int"):
        for answer in filled.stream([hm.terminal(D, "x"), hm.key(D, "x"), 5, hm.terminal(D, "y")]):
            answers.append(answer)
    assert len(answers) == 2 and isinstance(answers[1], list)
    assert names(filled.get(hm.labelled(hm.key(D, "y")))) == ["~y"]


def test_http_stream_longer_than_the_requests_in_flight(server: hm.Server, tokens: Any) -> None:
    # More lines than a stream keeps in flight (1,024): the route answers
    # part of them while it reads on.
    lines = [to_json(stream_set(hm.terminal(D, f"w{i}", note=str(i)))) for i in range(2500)]
    lines.append(to_json(stream_get(hm.selectors(*(hm.key(D, f"w{i}") for i in (0, 1234, 2499))))))
    status, answers = http_stream(server, lines, tokens.trainer)
    assert status == 200 and len(answers) == 2501
    assert all(code_of(a["set"]) == 0 for a in answers[:2500])
    assert [answers[i]["set"]["written"]["note"] for i in (0, 1023, 1024, 2499)] == ["0", "1023", "1024", "2499"]
    assert [c["note"] for c in answers[2500]["get"]["read"]] == ["0", "1234", "2499"]

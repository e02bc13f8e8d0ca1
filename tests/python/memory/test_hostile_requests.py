"""Requests that try to hurt the server: too large, too deep, too broad,
damaged vector records, unknown enum values, bad JSON, silent and idle
connections, garbage on the gRPC port. After each the server still serves
and nothing was written."""

from __future__ import annotations

import json
import os
import random
import threading
import time
from collections.abc import Callable, Iterator
from typing import Any

import pytest

import hv
import hv.memory as hm
from hv.memory import messages as m

from .service_support import MODEL
from .service_wire import (Wire, code_of, connect, get_request, http, http_json, http_stream, set_request,
                          stream_get, stream_set, to_json)

D = "d"
RESOURCE_EXHAUSTED, INVALID_ARGUMENT = 8, 3
S = m.ChunkSelectorProto
P = m.ChunkProducerProto


@pytest.fixture
def wire(server: hm.Server, trainer: hm.Client) -> Iterator[Wire]:
    """A raw connection to a server holding one chunk; afterwards the server
    must still answer and hold that one chunk only."""
    trainer.set(hm.terminal(D, "a"))
    w = Wire(server)
    yield w
    assert server.process.poll() is None, "the server died"
    (found,) = trainer.get(hm.key(D, "a"))
    assert found.id == hv.sparkle("a", domain=D, model=MODEL)
    assert trainer.stats()["chunks"] == 1 + w.written
    w.close()


def chain(depth: int, wrap: Callable[[Any], Any] = hm.range_of) -> Any:
    """A selector `depth` levels deep: wraps around a sparkle."""
    s = hm.sparkle(D, "a")
    for _ in range(depth - 1):
        s = wrap(s)
    return s


def producers_chain(depth: int) -> Any:
    p = hm.terminal(D, "deep")
    for _ in range(depth - 1):
        p = hm.producers(p)
    return p


# --- size ------------------------------------------------------------------------

def test_grpc_request_beyond_16_mib(wire: Wire, tokens: Any) -> None:
    big = hm.literal(hv.sparkle("a", domain=D, model=MODEL), note="x" * (16 << 20))
    code, response = wire.get(get_request(big), tokens.reader)
    assert code == RESOURCE_EXHAUSTED
    code, _ = wire.set(set_request(hm.terminal(D, "b", note="x" * (17 << 20))), tokens.trainer)
    assert code == RESOURCE_EXHAUSTED
    # Just below the limit is served.
    fits = hm.literal(hv.sparkle("a", domain=D, model=MODEL), note="x" * ((16 << 20) - 1000))
    code, response = wire.get(get_request(fits), tokens.reader)
    assert code == 0 and len(response.read[0].note) == (16 << 20) - 1000


def test_grpc_stream_message_beyond_16_mib(wire: Wire, tokens: Any) -> None:
    import grpc
    with pytest.raises(grpc.RpcError) as info:
        wire.stream([stream_get(hm.sparkle(D, "a")), stream_set(hm.terminal(D, "b", note="x" * (17 << 20)))],
                    tokens.trainer)
    assert info.value.code() == grpc.StatusCode.RESOURCE_EXHAUSTED  # type: ignore[attr-defined]


def test_http_body_beyond_16_mib(wire: Wire, server: hm.Server, tokens: Any) -> None:
    body = b'{"selector": {"hint": "LITERAL", "literal": {"chunk": {"note": "' + b"x" * (17 << 20) + b'"}}}}'
    sock = connect(server.http or "")
    try:
        sock.sendall(b"POST /api/v1/get HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     b"Authorization: Bearer " + tokens.reader.encode() + b"\r\n"
                     b"Content-Length: " + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n")
        try:
            sock.sendall(body)
        except OSError:
            pass  # the server may answer and close before taking the whole body
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
    finally:
        sock.close()
    head, _, payload = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 413")
    assert b'"code":8' in payload


def test_response_beyond_64_mib(wire: Wire, server: hm.Server, tokens: Any) -> None:
    code, _ = wire.set(set_request(hm.terminal(D, "big", note="x" * (15 << 20))), tokens.trainer)
    assert code == 0
    wire.written = 1
    five = get_request(hm.selectors(*[hm.key(D, "big")] * 5))
    code, response = wire.get(five, tokens.reader)
    assert code == RESOURCE_EXHAUSTED and "at most" in response.status.message
    status, answer = http_json(server, "/api/v1/get", five, tokens.reader)
    assert (status, code_of(answer)) == (429, RESOURCE_EXHAUSTED)
    responses = wire.stream([m.StreamRequest(get=five), stream_get(hm.key(D, "a"))], tokens.reader)
    assert [r.get.status.code for r in responses] == [RESOURCE_EXHAUSTED, 0]
    # Four fit.
    code, response = wire.get(get_request(hm.selectors(*[hm.key(D, "big")] * 4)), tokens.reader)
    assert code == 0 and len(response.read) == 4


# --- depth and breadth ------------------------------------------------------------

NESTING = [
    ("range chain", lambda d: chain(d)),
    ("labeller chain", lambda d: chain(d, hm.labelled)),
    ("selectors chain", lambda d: chain(d, hm.selectors)),
    ("mixed chain", lambda d: chain(d, lambda s: hm.labelled(s) if id(s) % 2 else hm.range_of(s))),
    ("near attractor chain", lambda d: hm.near(chain(d - 1))),
]


@pytest.mark.parametrize("make", [c[1] for c in NESTING], ids=[c[0] for c in NESTING])
def test_selector_nesting_beyond_32(wire: Wire, tokens: Any, make: Callable[[int], Any]) -> None:
    code, response = wire.get(get_request(make(32)), tokens.reader)
    assert code == 0, response.status.message
    code, response = wire.get(get_request(make(33)), tokens.reader)
    assert code == RESOURCE_EXHAUSTED and "32 levels" in response.status.message
    status, answer = http_json(wire.server, "/api/v1/get", get_request(make(40)), tokens.reader)
    assert (status, code_of(answer)) == (429, RESOURCE_EXHAUSTED)


def test_producer_nesting_beyond_32(wire: Wire, tokens: Any) -> None:
    code, response = wire.set(set_request(producers_chain(33)), tokens.trainer)
    assert code == RESOURCE_EXHAUSTED and "32 levels" in response.status.message
    # A producer's members count from the producer's level.
    code, response = wire.set(set_request(hm.set_of(D, "s", chain(32))), tokens.trainer)
    assert code == RESOURCE_EXHAUSTED


def _varint(n: int) -> bytes:
    out = b""
    while True:
        low, n = n & 0x7F, n >> 7
        if not n:
            return out + bytes([low])
        out += bytes([low | 0x80])


def raw_range_chain(depth: int) -> bytes:
    """A GetRequest of `depth` nested RANGEs, encoded by hand (no protobuf
    library builds one this deep)."""
    inner = bytes([0x08, 17]) + b"\x8a\x01\x00"  # WITH_SPARKLE, empty payload
    for _ in range(depth - 1):
        rng = b"\x0a" + _varint(len(inner)) + inner
        inner = bytes([0x08, 20]) + b"\xa2\x01" + _varint(len(rng)) + rng
    return b"\x0a" + _varint(len(inner)) + inner


@pytest.mark.parametrize("depth, code", [(45, RESOURCE_EXHAUSTED), (60, RESOURCE_EXHAUSTED),
                                         (400, RESOURCE_EXHAUSTED), (5_000, INVALID_ARGUMENT)])
def test_nesting_beyond_what_protobuf_decodes(wire: Wire, tokens: Any, depth: int, code: int) -> None:
    # Protobuf decodes 100 levels of messages (about 50 of selectors); the
    # server tells a deeper request (up to 1,000 levels of messages) from
    # one that is not a request at all, and decodes nothing deeper.
    got, response = wire.get(raw_range_chain(depth), tokens.reader)
    assert got == code, (got, response.status.message)
    request = raw_range_chain(depth)
    in_stream = b"\x0a" + _varint(len(request)) + request  # StreamRequest.get
    responses = wire.stream([in_stream, stream_get(hm.key(D, "a"))], tokens.reader, raw=True)
    assert [r.get.status.code for r in responses] == [code, 0]
    status, body = http(wire.server, "POST", "/api/v1/get",
                        '{"selector":{"hint":"RANGE","range":{"inner":' * depth + "{}" + "}}}" * depth,
                        tokens.reader)
    assert (status, json.loads(body)["status"]["code"]) == (429, RESOURCE_EXHAUSTED)


def test_a_stream_goes_on_after_requests_that_do_not_decode(wire: Wire, tokens: Any) -> None:
    good = stream_get(hm.key(D, "a"))
    responses = wire.stream([b"\xff\xff\xff", good, b"\x0a\x05\x0a", good], tokens.reader, raw=True)
    assert [r.get.status.code for r in responses] == [INVALID_ARGUMENT, 0, INVALID_ARGUMENT, 0]
    assert "does not decode" in responses[0].get.status.message


@pytest.mark.parametrize("hint, field", [(S.SELECTORS, "selectors"), (S.NEAR_NEIGHBOR_SEARCH, "near")])
def test_huge_fan_out(wire: Wire, tokens: Any, hint: int, field: str) -> None:
    s = S(hint=hint)
    children = s.selectors if field == "selectors" else s.near.attractors
    children.extend([hm.sparkle(D, "a")] * 200_000)
    started = time.monotonic()
    code, response = wire.get(get_request(s), tokens.reader)
    assert code == RESOURCE_EXHAUSTED and "more than" in response.status.message
    assert time.monotonic() - started < 15
    # A fan-out within the limits is served.
    del children[1000:]
    code, response = wire.get(get_request(s), tokens.reader)
    assert code == 0 and len(response.read) == (1000 if field == "selectors" else 1)


def test_producers_fan_out(wire: Wire, tokens: Any) -> None:
    p = hm.producers(hm.terminal(D, "p0"), *(hm.terminal(D, f"p{i}") for i in range(1, 100_002)))
    code, response = wire.set(set_request(p), tokens.trainer)
    assert code == RESOURCE_EXHAUSTED


# --- damaged records ---------------------------------------------------------------

def record_of(vector: hv.HyperBinary) -> Any:
    return m.HyperBinaryProto.FromString(bytes(vector))


def changed(vector: hv.HyperBinary, **fields: Any) -> Any:
    """The record of `vector` with `fields` set (dotted names reach inside:
    `pod__prewired`)."""
    record = record_of(vector)
    for name, value in fields.items():
        *path, last = name.split("__")
        target = record
        for part in path:
            target = getattr(target, part)
        setattr(target, last, value)
    return record


def damaged_records() -> list[tuple[str, Any]]:
    rng = random.Random(7)
    a = hv.sparkle("a", domain=D, model=MODEL)
    offsets = record_of(a.core).offsets
    a_set = hv.set_of(hv.sparkle("a", model=MODEL), hv.sparkle("b", model=MODEL), pod="s")
    return [
        ("random offsets", changed(a.core, offsets=bytes(rng.randrange(256) for _ in range(len(offsets))))),
        ("truncated offsets", changed(a.core, offsets=offsets[: len(offsets) // 2])),
        ("no offsets", changed(a.core, offsets=b"")),
        ("wrong model", record_of(hv.sparkle("a", domain=D, model=hv.Model.MODEL_64K_8BIT))),
        ("set with bad stable hash", changed(a_set, stable_hash=a_set.stable_hash ^ 1)),
        ("sparkle with bad stable hash", changed(a, stable_hash=a.stable_hash ^ 1)),
        ("unknown model", changed(a, model=99)),
        ("unknown record hint", changed(a, hint=99)),
        ("set without payload", m.HyperBinaryProto(hint=m.HyperBinaryProto.SET, model=MODEL.value)),
        ("unknown prewired", changed(a, pod__prewired=99)),
    ]


DAMAGED = damaged_records()


@pytest.mark.parametrize("record", [c[1] for c in DAMAGED], ids=[c[0] for c in DAMAGED])
@pytest.mark.parametrize("where", ["code", "id", "attractor", "member"])
def test_damaged_records_are_invalid_argument(wire: Wire, tokens: Any, record: Any, where: str) -> None:
    literal = S(hint=S.LITERAL)
    literal.literal.chunk.SetInParent()
    if where == "id":
        literal.literal.chunk.id.CopyFrom(record)
    else:
        literal.literal.chunk.code.CopyFrom(record)
    if where == "member":
        producer = hm.set_of(D, "s", literal)
        code, response = wire.set(set_request(producer), tokens.trainer)
    else:
        selector = hm.near(literal) if where == "attractor" else literal
        code, response = wire.get(get_request(selector), tokens.reader)
    assert code == INVALID_ARGUMENT, (code, response.status.message)


# --- enums and hints ---------------------------------------------------------------------

def _key_with_prewired(value: int) -> Any:
    s = hm.key(D, None)
    s.item_memory_key.pod.prewired = value
    return s


BAD_SELECTORS = [
    ("unknown hint", S(hint=99), "unknown selector hint 99"),
    ("no hint", S(), "unknown selector hint 0"),
    ("unknown hint inside", hm.selectors(hm.sparkle(D, "a"), S(hint=99)), "unknown selector hint 99"),
    ("unknown prewired", _key_with_prewired(99), ""),
    *((f"{S.Hint.Name(h)} without payload", S(hint=h), "") for h in
      (S.LITERAL, S.WITH_SPARKLE, S.ITEM_MEMORY_KEY, S.SELECTORS, S.NOT_FOUND_LABELLER, S.RANGE,
       S.NEAR_NEIGHBOR_SEARCH)),
    ("payload of another hint", S(hint=S.RANGE, with_sparkle={}), "without its payload"),
]


@pytest.mark.parametrize("selector, message", [c[1:] for c in BAD_SELECTORS], ids=[c[0] for c in BAD_SELECTORS])
def test_bad_selectors_are_invalid_argument(wire: Wire, tokens: Any, selector: Any, message: str) -> None:
    code, response = wire.get(get_request(selector), tokens.reader)
    assert code == INVALID_ARGUMENT and message in response.status.message


BAD_PRODUCERS = [
    ("unknown hint", P(hint=99), "unknown producer hint 99"),
    ("no hint", P(), "unknown producer hint 0"),
    ("unknown hint among producers", hm.producers(hm.terminal(D, "x"), P(hint=99)), "unknown producer hint"),
    ("sequence without payload", P(hint=P.SEQUENCE), "without its payload"),
    ("octopus without payload", P(hint=P.OCTOPUS), "without its payload"),
    ("producers without payload", P(hint=P.PRODUCERS), "without its payload"),
]


@pytest.mark.parametrize("producer, message", [c[1:] for c in BAD_PRODUCERS], ids=[c[0] for c in BAD_PRODUCERS])
def test_bad_producers_are_invalid_argument(wire: Wire, tokens: Any, producer: Any, message: str) -> None:
    code, response = wire.set(set_request(producer), tokens.trainer)
    assert code == INVALID_ARGUMENT and message in response.status.message


# --- HTTP ------------------------------------------------------------------------------

BAD_JSON = [
    ("truncated", b'{"selector": {"hint": "WITH_SPARKLE"'),
    ("wrong type", b'{"selector": 5}'),
    ("wrong type inside", b'{"selector": {"hint": "RANGE", "range": {"start": "many"}}}'),
    ("unknown field", b'{"selektor": {}}'),
    ("unknown enum name", b'{"selector": {"hint": "EVERYTHING"}}'),
    ("not UTF-8", b'{"selector": {"hint": "WITH_SPARKLE", "withSparkle": {"pod": {"word": "\xff\xfe"}}}}'),
    ("array", b"[]"),
    ("array of a request", b'[{"selector": {}}]'),
    ("null", b"null"),
    ("empty", b""),
    ("string", b'"get"'),
    ("duplicate oneof", b'{"get": {}, "set": {}}'),
]


@pytest.mark.parametrize("body", [c[1] for c in BAD_JSON], ids=[c[0] for c in BAD_JSON])
def test_bad_json_is_400(wire: Wire, server: hm.Server, tokens: Any, body: bytes) -> None:
    for path in ("/api/v1/get", "/api/v1/set"):
        status, answer = http(server, "POST", path, body, tokens.trainer)
        assert status == 400, (path, answer)
        assert json.loads(answer)["status"]["code"] == INVALID_ARGUMENT


def test_http_stream_with_bad_lines_goes_on(wire: Wire, server: hm.Server, tokens: Any) -> None:
    lines: list[str | bytes] = [to_json(stream_get(hm.key(D, "a"))), b"{not json", b"\xff\xfe\xfd",
                                "[]", to_json(stream_set(hm.terminal(D, "b"))), to_json(stream_get(hm.key(D, "b")))]
    status, answers = http_stream(server, lines, tokens.trainer)
    assert status == 200 and len(answers) == 6
    codes = [code_of(next(iter(a.values()))) for a in answers]
    assert codes == [0, INVALID_ARGUMENT, INVALID_ARGUMENT, INVALID_ARGUMENT, 0, 0]
    assert answers[5]["get"]["read"][0]["id"]["pod"] == {"word": "b"}
    wire.written = 1


# --- connections -----------------------------------------------------------------------

def test_half_a_request_is_dropped_and_others_are_served(wire: Wire, server: hm.Server, tokens: Any) -> None:
    silent = connect(server.http or "", timeout=25)
    silent.sendall(b"POST /api/v1/get HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"sel")
    started = time.monotonic()
    result: dict[str, Any] = {}

    def wait_for_close() -> None:
        try:
            result["data"] = silent.recv(65536)
        except OSError as error:
            result["error"] = error
        result["after"] = time.monotonic() - started

    waiter = threading.Thread(target=wait_for_close)
    waiter.start()
    # Served meanwhile, on both transports.
    status, answer = http_json(server, "/api/v1/get", get_request(hm.key(D, "a")), tokens.reader)
    assert status == 200 and time.monotonic() - started < 5
    code, _ = wire.get(get_request(hm.key(D, "a")), tokens.reader)
    assert code == 0
    waiter.join(timeout=25)
    silent.close()
    assert not waiter.is_alive(), "the silent connection was never closed"
    assert 8 <= result["after"] <= 15
    assert result.get("data", b"") in (b"",) or result["data"].startswith(b"HTTP/1.1 4")


def test_idle_connections_do_not_block_a_request(wire: Wire, server: hm.Server, tokens: Any) -> None:
    idle = [connect(server.http or "", timeout=20) for _ in range(50)]
    try:
        # Each of them has said a little, then nothing.
        for sock in idle[::2]:
            sock.sendall(b"GET /api/v1/stats HTTP/1.1\r\n")
        started = time.monotonic()
        status, answer = http_json(server, "/api/v1/get", get_request(hm.key(D, "a")), tokens.reader)
        assert status == 200
        assert time.monotonic() - started < 3
    finally:
        for sock in idle:
            sock.close()


def test_garbage_on_the_grpc_port(wire: Wire, server: hm.Server, tokens: Any) -> None:
    rng = random.Random(11)
    payloads = [os.urandom(4096), b"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
                b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes(rng.randrange(256) for _ in range(2000)),
                b"\x00" * 100_000]
    for payload in payloads:
        sock = connect(server.grpc or "", timeout=10)
        try:
            try:
                sock.sendall(payload)
                sock.recv(1024)
            except OSError:
                pass
        finally:
            sock.close()
    code, _ = wire.get(get_request(hm.key(D, "a")), tokens.reader)
    assert code == 0


def test_random_request_bytes(wire: Wire, tokens: Any) -> None:
    rng = random.Random(3)
    good = get_request(hm.selectors(hm.key(D, "a"), hm.near(hm.literal(hv.sparkle("a", domain=D, model=MODEL)))))
    data = bytearray(good.SerializeToString())
    for _ in range(200):
        damaged = bytearray(data)
        for _ in range(rng.randrange(1, 8)):
            damaged[rng.randrange(len(damaged))] = rng.randrange(256)
        code, _ = wire.get(bytes(damaged), tokens.reader)
        assert code in (0, 3, 5, 8, 12)
        code, _ = wire.set(bytes(damaged), tokens.reader)  # a reader: refused whatever it says
        assert code in (3, 7)

"""Who may call what: tokens on every transport and inside streams, what a
refused call leaves behind (nothing), the log (never a token), a tokens file
that does not read, listening beyond loopback, and TLS."""

from __future__ import annotations

import dataclasses
import json
import socket
import ssl
import subprocess
from collections.abc import Callable
from http.client import HTTPSConnection
from pathlib import Path

import grpc
import pytest

import hv
import hv.memory as hm

from .service_support import memory_config
from .service_wire import (Wire, code_of, get_request, http, http_json, http_stream, set_request,
                          split_address, stream_get, stream_set, to_json)

D = "d"
OK, UNAUTHENTICATED, PERMISSION_DENIED = 0, 16, 7


@dataclasses.dataclass
class AllTokens:
    file: Path
    by_name: dict[str, str]


@pytest.fixture
def all_tokens(tmp_path: Path) -> AllTokens:
    file = tmp_path / "all_tokens.txt"
    names = {"zero": 0, "reader": "READER_CLASS", "trainer": "TRAINER_CLASS", "root": "ROOT_CLASS"}
    return AllTokens(file, {name: hm.add_token(file, p) for name, p in names.items()})


@pytest.fixture
def guarded(start_server: Callable[..., hm.Server], all_tokens: AllTokens) -> hm.Server:
    server = start_server(tokens=all_tokens.file)
    assert server.grpc is not None
    with hm.Client(server.grpc, token=all_tokens.by_name["trainer"]) as client:
        client.set(hm.terminal(D, "a"))
    return server


def token_of(all_tokens: AllTokens, who: str) -> str | None:
    if who == "none":
        return None
    if who == "wrong":
        return "not-a-token-of-this-server"
    return all_tokens.by_name[who]


# (who, code of a Get, code of a Set)
WHO = [
    ("none", UNAUTHENTICATED, UNAUTHENTICATED),
    ("wrong", UNAUTHENTICATED, UNAUTHENTICATED),
    ("zero", PERMISSION_DENIED, PERMISSION_DENIED),
    ("reader", OK, PERMISSION_DENIED),
    ("trainer", OK, OK),
    ("root", OK, OK),
]
HTTP_OF = {OK: 200, UNAUTHENTICATED: 401, PERMISSION_DENIED: 403}


def stored(server: hm.Server, all_tokens: AllTokens) -> list[str]:
    """The words of D stored, as a trainer sees them."""
    assert server.grpc is not None
    with hm.Client(server.grpc, token=all_tokens.by_name["trainer"]) as client:
        found = client.get(hm.labelled(hm.selectors(*(hm.key(D, w) for w in ("a", "g", "h", "s", "t")))))
        return [w for w, f in zip("aghst", found) if f.note != "not found"]


@pytest.mark.parametrize("who, get_code, set_code", WHO)
def test_privileges_on_every_transport(guarded: hm.Server, all_tokens: AllTokens, who: str, get_code: int,
                                       set_code: int) -> None:
    token = token_of(all_tokens, who)
    wire = Wire(guarded)
    # gRPC unary calls.
    code, response = wire.get(get_request(hm.key(D, "a")), token)
    assert (code, response.status.code) == (get_code, get_code)
    assert len(response.read) == (1 if get_code == OK else 0)
    code, response = wire.set(set_request(hm.terminal(D, "g")), token)
    assert (code, response.status.code) == (set_code, set_code)
    # HTTP.
    status, answer = http_json(guarded, "/api/v1/get", get_request(hm.key(D, "a")), token)
    assert (status, code_of(answer)) == (HTTP_OF[get_code], get_code)
    status, answer = http_json(guarded, "/api/v1/set", set_request(hm.terminal(D, "h")), token)
    assert (status, code_of(answer)) == (HTTP_OF[set_code], set_code)
    status, body = http(guarded, "GET", "/api/v1/stats", None, token)
    assert status == HTTP_OF[get_code]
    # Inside a gRPC stream and an HTTP stream: each request on its own.
    responses = wire.stream([stream_get(hm.key(D, "a")), stream_set(hm.terminal(D, "s"))], token)
    assert [responses[0].get.status.code, responses[1].set.status.code] == [get_code, set_code]
    assert responses[1].set.HasField("written") == (set_code == OK)
    status, answers = http_stream(guarded, [to_json(stream_get(hm.key(D, "a"))),
                                            to_json(stream_set(hm.terminal(D, "t")))], token)
    assert status == 200
    assert [code_of(answers[0]["get"]), code_of(answers[1]["set"])] == [get_code, set_code]
    # A refused write wrote nothing.
    assert stored(guarded, all_tokens) == (["a", "g", "h", "s", "t"] if set_code == OK else ["a"])
    # The client raises the package's errors.
    assert guarded.grpc is not None
    with hm.Client(guarded.grpc, token=token) as client:
        if set_code != OK:
            with pytest.raises(hv.HvError) as info:
                client.set(hm.terminal(D, "x"))
            assert info.value.code_name == (
                "Unauthenticated" if set_code == UNAUTHENTICATED else "PermissionDenied")
        if get_code != OK:
            with pytest.raises(hv.HvError) as info:
                client.stats()
            assert info.value.code_name == (
                "Unauthenticated" if get_code == UNAUTHENTICATED else "PermissionDenied")
        else:
            assert client.stats()["chunks"] >= 1


@pytest.mark.parametrize("header", ["Bearer", "Bearer ", "Basic {t}", "Bearer  {t}", "{t}", "Bearer {t}x"])
def test_malformed_authorization_is_unauthenticated(guarded: hm.Server, all_tokens: AllTokens,
                                                    header: str) -> None:
    value = header.format(t=all_tokens.by_name["root"])
    status, body = http(guarded, "POST", "/api/v1/get", to_json(get_request(hm.key(D, "a"))),
                        headers={"Authorization": value})
    assert status == 401 and code_of(json.loads(body)) == UNAUTHENTICATED
    wire = Wire(guarded)
    call = wire.channel.unary_unary("/orvane.api.CalyxorService/Get")
    with pytest.raises(grpc.RpcError) as info:
        call(get_request(hm.key(D, "a")).SerializeToString(), timeout=20, metadata=[("authorization", value)])
    assert info.value.code() == grpc.StatusCode.UNAUTHENTICATED  # type: ignore[attr-defined]


@pytest.mark.parametrize("scheme", ["bearer", "BEARER", "bEaReR"])
def test_the_scheme_name_is_case_insensitive(guarded: hm.Server, all_tokens: AllTokens, scheme: str) -> None:
    value = f"{scheme} {all_tokens.by_name['reader']}"
    status, body = http(guarded, "POST", "/api/v1/get", to_json(get_request(hm.key(D, "a"))),
                        headers={"Authorization": value})
    assert status == 200, body


def test_tokens_never_reach_the_log(start_server: Callable[..., hm.Server], all_tokens: AllTokens,
                                    tmp_path: Path) -> None:
    log = tmp_path / "server.log"
    config = {**memory_config(), "logger": {"logFile": str(log), "level": "DEBUG"}}
    server = start_server(tokens=all_tokens.file, config=config)
    wire = Wire(server)
    tokens = [*all_tokens.by_name.values(), "not-a-token-of-this-server"]
    for token in tokens:
        wire.get(get_request(hm.key(D, "gone")), token)
        wire.set(set_request(hm.terminal(D, "a")), token)
        http_json(server, "/api/v1/get", get_request(hm.key(D, "a")), token)
        http_stream(server, [to_json(stream_set(hm.terminal(D, "b"))), "{bad json"], token)
    assert server.close() == 0
    text = log.read_text()
    assert "listening" in text and "stopped" in text
    for token in tokens:
        assert token not in text


MALFORMED_TOKENS = [
    ("not hexadecimal", "sha256:{zz} READER_CLASS", 2),
    ("no privilege", "sha256:{hex}", 2),
    ("unknown privilege", "sha256:{hex} {secret}", 2),
    ("privilege too high", "sha256:{hex} 70000", 2),
    ("a field too many", "sha256:{hex} READER_CLASS {secret}", 2),
    ("the token itself", "{secret} READER_CLASS", 2),
    ("short digest", "sha256:abcd READER_CLASS", 2),
]


@pytest.mark.parametrize("line, number", [c[1:] for c in MALFORMED_TOKENS], ids=[c[0] for c in MALFORMED_TOKENS])
def test_malformed_tokens_file_fails_naming_the_line(tmp_path: Path, line: str, number: int) -> None:
    secret = "s3cr3t-T0ken-value"
    text = "# tokens\nsha256:" + "ab" * 32 + " TRAINER_CLASS\n" + line.format(
        hex="cd" * 32, zz="z" * 64, secret=secret) + "\n"
    tokens = tmp_path / "tokens.txt"
    tokens.write_text(text)
    config = tmp_path / "config.json"
    config.write_text(json.dumps(memory_config()))
    (tmp_path / "data").mkdir()
    result = subprocess.run([hm.server_path(), "--data", str(tmp_path / "data"), "--tokens", str(tokens),
                             "--config", str(config), "--grpc", "127.0.0.1:0"],
                            capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
    assert result.returncode == 2 and result.stdout == b""
    message = result.stderr.decode()
    assert f"line {number + 1}" in message
    assert secret not in message and "cd" * 32 not in message


@pytest.mark.parametrize("address", ["0.0.0.0:0", "[::]:0", "192.0.2.1:0", "localhostx:0"])
@pytest.mark.parametrize("transport", ["--grpc", "--http"])
def test_listening_beyond_loopback_needs_tls_or_consent(tmp_path: Path, all_tokens: AllTokens, address: str,
                                                        transport: str) -> None:
    config = tmp_path / "config.json"
    config.write_text(json.dumps(memory_config()))
    (tmp_path / "data").mkdir()
    other = "--http" if transport == "--grpc" else "--grpc"
    result = subprocess.run([hm.server_path(), "--data", str(tmp_path / "data"), "--tokens", str(all_tokens.file),
                             "--config", str(config), transport, address, other, "127.0.0.1:0"],
                            capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
    # Refused while reading the arguments: before the store is opened or a
    # port bound.
    assert result.returncode == 2 and result.stdout == b""
    assert "not a loopback address" in result.stderr.decode()
    assert not (tmp_path / "data" / "chunks.db").exists()


def test_insecure_listen_says_so(start_server: Callable[..., hm.Server], all_tokens: AllTokens,
                                 tmp_path: Path) -> None:
    log = tmp_path / "server.log"
    config = {**memory_config(), "logger": {"logFile": str(log)}}
    server = start_server(tokens=all_tokens.file, config=config, extra_args=["--insecure-listen"])
    assert server.grpc is not None and server.grpc.startswith("127.0.0.1:")
    with hm.Client(server.grpc, token=all_tokens.by_name["reader"]) as client:
        assert client.get(hm.sparkle(D, "a"))
    server.close()
    assert "WARN" in log.read_text() and "without TLS" in log.read_text()


@pytest.fixture
def certificate(tmp_path: Path) -> tuple[Path, Path]:
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
                    str(cert), "-days", "1", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    return cert, key


def test_tls_on_both_transports(start_server: Callable[..., hm.Server], all_tokens: AllTokens,
                                certificate: tuple[Path, Path]) -> None:
    cert, key = certificate
    server = start_server(tokens=all_tokens.file, extra_args=["--tls-cert", str(cert), "--tls-key", str(key)])
    assert server.grpc is not None and server.http is not None
    _, grpc_port = split_address(server.grpc)
    with hm.Client(f"localhost:{grpc_port}", token=all_tokens.by_name["trainer"],
                   root_certificates=cert.read_bytes(), timeout=20) as client:
        assert client.set(hm.terminal(D, "a", note="over TLS")).note == "over TLS"
    host, port = split_address(server.http)
    context = ssl.create_default_context(cafile=str(cert))
    connection = HTTPSConnection("localhost", port, context=context, timeout=20)
    try:
        connection.request("POST", "/api/v1/get", body=to_json(get_request(hm.key(D, "a"))),
                           headers={"Authorization": f"Bearer {all_tokens.by_name['reader']}"})
        response = connection.getresponse()
        answer = json.loads(response.read())
    finally:
        connection.close()
    assert response.status == 200 and answer["read"][0]["note"] == "over TLS"
    # Plain text is not served on either port.
    with pytest.raises((ConnectionError, OSError)):
        http(server, "GET", "/api/v1/stats", None, all_tokens.by_name["reader"], timeout=5)
    with hm.Client(server.grpc, token=all_tokens.by_name["reader"], timeout=5) as plain:
        with pytest.raises(hv.HvError, match="Unavailable"):
            plain.get(hm.sparkle(D, "a"))
    # And the server still serves TLS clients afterwards.
    with socket.create_connection((host, port), timeout=5) as raw:
        raw.sendall(b"GET / HTTP/1.1\r\n\r\n")
    assert server.process.poll() is None


def test_learner_updates_need_a_trainer_and_a_picker_writes_nothing(guarded: hm.Server,
                                                                      all_tokens: AllTokens) -> None:
    update = hm.messages.ChunkProducerProto(hint=hm.messages.ChunkProducerProto.CLUSTER_UPDATER)
    update.cluster_update.learner.CopyFrom(hm.key(D, "L"))
    update.cluster_update.observed.CopyFrom(hm.sparkle(D, "a"))
    picker = hm.messages.ChunkSelectorProto(hint=hm.messages.ChunkSelectorProto.PRODUCER_PICKER)
    picker.producer_picker.producer.CopyFrom(update)
    assert guarded.grpc is not None
    with hm.Client(guarded.grpc, token=all_tokens.by_name["trainer"]) as trainer, \
            hm.Client(guarded.grpc, token=all_tokens.by_name["reader"]) as reader:
        trainer.set(hm.learner(D, "L"))
        with pytest.raises(hv.HvError) as info:
            reader.set(update)
        assert info.value.code_name == "PermissionDenied"
        status, answer = http_json(guarded, "/api/v1/set", set_request(update), all_tokens.by_name["reader"])
        assert (status, code_of(answer)) == (403, PERMISSION_DENIED)
        # A reader may ask what an update would make; the learner stays fresh.
        (would,) = reader.get(picker)
        assert isinstance(would.code, hv.Learner) and would.code.age == 1
        (learner,) = reader.get(hm.key(D, "L"))
        assert isinstance(learner.code, hv.Learner) and learner.code.age == 0
        assert trainer.set(update).code.age == 1

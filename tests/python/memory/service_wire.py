"""The memory service on the wire, below the package's client: raw gRPC
calls (with the server's own status details), HTTP requests and raw
sockets. Every call here is bounded in time."""

from __future__ import annotations

from http.client import HTTPConnection
import json
import socket
from typing import Any

import grpc
from google.protobuf import json_format

import hv.memory as hm
from hv.memory import messages as m

TIMEOUT = 20.0
_SERVICE = "/orvane.api.CalyxorService/"


def bearer(token: str | None) -> list[tuple[str, str]]:
    return [("authorization", f"Bearer {token}")] if token is not None else []


class Wire:
    """Raw calls to one server: `get`/`set` return (code, response, details)
    where `code` is the gRPC status code's number and `response` the
    response message (the server's google.rpc.Status for a failure)."""

    def __init__(self, server: hm.Server, *, max_send: int = 64 << 20) -> None:
        assert server.grpc is not None
        self.server = server
        self.written = 0  # chunks a test wrote on purpose through this connection
        self.channel = grpc.insecure_channel(server.grpc, options=[
            ("grpc.max_send_message_length", max_send), ("grpc.max_receive_message_length", 128 << 20)])

    def close(self) -> None:
        self.channel.close()

    def _unary(self, method: str, request: bytes, response_class: Any, token: str | None) -> tuple[int, Any]:
        call = self.channel.unary_unary(_SERVICE + method)
        try:
            raw = call(request, timeout=TIMEOUT, metadata=bearer(token))
        except grpc.RpcError as error:
            code = error.code().value[0]  # type: ignore[attr-defined]
            for key, value in error.trailing_metadata() or ():  # type: ignore[attr-defined]
                if key == "grpc-status-details-bin":
                    response = response_class()
                    response.status.ParseFromString(value)
                    return code, response
            response = response_class()
            response.status.code = code
            response.status.message = error.details() or ""  # type: ignore[attr-defined]
            return code, response
        return 0, response_class.FromString(raw)

    def get(self, request: Any, token: str | None) -> tuple[int, Any]:
        data = request if isinstance(request, bytes) else request.SerializeToString()
        return self._unary("Get", data, m.GetResponse, token)

    def set(self, request: Any, token: str | None) -> tuple[int, Any]:
        data = request if isinstance(request, bytes) else request.SerializeToString()
        return self._unary("Set", data, m.SetResponse, token)

    def stream(self, requests: list[Any], token: str | None, *, raw: bool = False) -> list[Any]:
        """The responses of a stream; with `raw`, bytes among the requests
        are sent as they are."""
        def serialize(r: Any) -> bytes:
            return r if raw and isinstance(r, bytes) else r.SerializeToString()  # type: ignore[no-any-return]

        call = self.channel.stream_stream(_SERVICE + "Stream", request_serializer=serialize,
                                          response_deserializer=m.StreamResponse.FromString)
        return list(call(iter(requests), timeout=TIMEOUT, metadata=bearer(token)))


def get_request(selector: Any, **session: Any) -> Any:
    request = m.GetRequest()
    request.selector.CopyFrom(selector)
    for name, value in session.items():
        setattr(request.session, name, value)
    return request


def set_request(producer: Any, expiration: int = 0) -> Any:
    request = m.SetRequest()
    request.producer.CopyFrom(producer)
    if expiration:
        request.session.expiration = expiration
    return request


def stream_get(selector: Any, **session: Any) -> Any:
    request = m.StreamRequest()
    request.get.CopyFrom(get_request(selector, **session))
    return request


def stream_set(producer: Any) -> Any:
    request = m.StreamRequest()
    request.set.CopyFrom(set_request(producer))
    return request


def to_json(message: Any) -> str:
    return json_format.MessageToJson(message, descriptor_pool=m.POOL, indent=None)


def split_address(address: str) -> tuple[str, int]:
    host, _, port = address.rpartition(":")
    return host.strip("[]"), int(port)


def http(server: hm.Server, method: str, path: str, body: bytes | str | None = None,
         token: str | None = None, *, headers: dict[str, str] | None = None,
         timeout: float = TIMEOUT) -> tuple[int, bytes]:
    """One HTTP request on a connection of its own: (status, body)."""
    assert server.http is not None
    host, port = split_address(server.http)
    connection = HTTPConnection(host, port, timeout=timeout)
    try:
        all_headers = {"Content-Type": "application/json", **(headers or {})}
        if token is not None:
            all_headers["Authorization"] = f"Bearer {token}"
        data = body.encode() if isinstance(body, str) else body
        connection.request(method, path, body=data, headers=all_headers)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def http_json(server: hm.Server, path: str, message: Any, token: str | None) -> tuple[int, dict[str, Any]]:
    """POSTs a message as protobuf JSON; (HTTP status, the JSON answer)."""
    status, body = http(server, "POST", path, to_json(message), token)
    return status, json.loads(body)


def http_stream(server: hm.Server, lines: list[str | bytes], token: str | None) -> tuple[int, list[dict[str, Any]]]:
    body = b"\n".join(line.encode() if isinstance(line, str) else line for line in lines) + b"\n"
    status, answer = http(server, "POST", "/api/v1/stream", body, token,
                          headers={"Content-Type": "application/x-ndjson"})
    return status, [json.loads(line) for line in answer.decode().splitlines() if line.strip()]


def code_of(answer: dict[str, Any]) -> int:
    """The gRPC code of a JSON response (absent when OK)."""
    status = answer.get("status", {})
    return int(status.get("code", 0))


def connect(address: str, timeout: float = TIMEOUT) -> socket.socket:
    host, port = split_address(address)
    return socket.create_connection((host, port), timeout=timeout)

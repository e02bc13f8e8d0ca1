"""A client of the memory service over gRPC.

    >>> with hv.memory.Client("127.0.0.1:50051", token=token) as client:
    ...     client.set(hv.memory.terminal("countries", "France"))
    ...     client.get(hv.memory.key("countries", "France"))

Calls take the expressions of `hv.memory` (selectors and producers) and
give `hv.memory.Found` chunks whose vectors are package objects. A failure
raises the package's error for its status code (`hv.HvError` and its
subclasses; `code_name` says which: "NotFound", "PermissionDenied", ...).
"""

from __future__ import annotations

import dataclasses
from collections.abc import Iterable, Iterator
from typing import Any

import grpc

from .._base import INT32, check_int
from .._errors import _BY_CODE, CODE_NAMES, HvError
from .._records import loads
from .._vectors import HyperBinary
from . import _messages as m
from ._selectors import literal, near as near_selector

__all__ = ["Client", "Found", "ServiceError"]

_SERVICE = "/orvane.api.CalyxorService/"


class ServiceError(HvError):
    """A call the service refused or could not do; `code` is its gRPC code."""


def _error(code: int, message: str) -> HvError:
    name = CODE_NAMES.get(code, f"Code({code})")
    cls = _BY_CODE.get(code, ServiceError)
    return cls(f"{message}: {name}", code)


@dataclasses.dataclass
class Found:
    """A chunk as the service returned it: `id` and `code` as vectors (None
    when absent), its `note` and `extra` (a `google.protobuf.Any`, None when
    absent), and the `overlap` that ranked it when a near search did."""

    id: HyperBinary | None
    code: HyperBinary | None
    note: str
    extra: Any = None
    overlap: int | None = None

    @classmethod
    def from_message(cls, chunk: Any, overlap: int | None = None) -> Found:
        ident = loads(chunk.id.SerializeToString()) if chunk.HasField("id") else None
        code = loads(chunk.code.SerializeToString()) if chunk.HasField("code") else None
        extra = chunk.extra if chunk.HasField("extra") else None
        return cls(ident, code, chunk.note, extra, overlap)  # type: ignore[arg-type]


def _results(response: Any) -> list[Found]:
    overlaps: dict[int, int] = {}
    for detail in response.status.details:
        if detail.type_url.endswith("/orvane.api.SelectorExtra"):
            extra = m.SelectorExtra.FromString(detail.value)
            overlaps[extra.idx] = extra.weight
    return [Found.from_message(chunk, overlaps.get(i)) for i, chunk in enumerate(response.read)]


def explanation(response: Any) -> list[str]:
    """The lines of a debug explanation in a response's status."""
    from google.rpc import error_details_pb2
    for detail in response.status.details:
        if detail.type_url.endswith("/google.rpc.DebugInfo"):
            return list(error_details_pb2.DebugInfo.FromString(detail.value).stack_entries)
    return []


class Client:
    """A connection to a memory server at `address` ("host:port").

    `token` is the bearer token of the caller; `timeout` bounds every call
    in seconds; `root_certificates` (PEM bytes) switches to TLS. The client
    may be shared by threads; close it (or use it as a context manager) to
    release the connection.
    """

    def __init__(self, address: str, token: str | None = None, *, timeout: float = 30.0,
                 root_certificates: bytes | None = None) -> None:
        # Each client keeps its connections to itself: with gRPC's shared
        # pool, a client made in a forked child took over the parent's
        # connection and failed ("Wrong file descriptor generation").
        options = [("grpc.max_receive_message_length", 64 << 20),
                   ("grpc.max_send_message_length", 16 << 20),
                   ("grpc.use_local_subchannel_pool", 1)]
        if root_certificates is None:
            self._channel = grpc.insecure_channel(address, options=options)
        else:
            credentials = grpc.ssl_channel_credentials(root_certificates)
            self._channel = grpc.secure_channel(address, credentials, options=options)
        self._metadata = (("authorization", f"Bearer {token}"),) if token else ()
        self.timeout = timeout
        self._get = self._channel.unary_unary(
            _SERVICE + "Get", request_serializer=m.GetRequest.SerializeToString,
            response_deserializer=m.GetResponse.FromString)
        self._set = self._channel.unary_unary(
            _SERVICE + "Set", request_serializer=m.SetRequest.SerializeToString,
            response_deserializer=m.SetResponse.FromString)
        self._stream = self._channel.stream_stream(
            _SERVICE + "Stream", request_serializer=m.StreamRequest.SerializeToString,
            response_deserializer=m.StreamResponse.FromString)
        self._stats = self._channel.unary_unary(
            "/hv.memory.Admin/Stats", request_serializer=lambda _: b"",
            response_deserializer=m.MemoryStats.FromString)

    def __enter__(self) -> Client:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        self._channel.close()

    def _call(self, method: Any, request: Any) -> Any:
        try:
            return method(request, timeout=self.timeout, metadata=self._metadata)
        except grpc.RpcError as error:
            code = error.code()
            raise _error(code.value[0], error.details() or "") from None

    def get_response(self, selector: Any, *, start: int | None = None, limit: int | None = None,
                     debug: bool = False) -> Any:
        """The raw `GetResponse` of a selector (raises on failure)."""
        request = m.GetRequest()
        request.selector.CopyFrom(selector)
        if start is not None:
            request.session.start = check_int(start, "start", INT32)
        if limit is not None:
            request.session.limit = check_int(limit, "limit", INT32)
        if debug:
            request.session.debug = True
        return self._call(self._get, request)

    def get(self, selector: Any, *, start: int | None = None, limit: int | None = None,
            debug: bool = False) -> list[Found]:
        """The chunks `selector` yields, paged by `start` and `limit`."""
        return _results(self.get_response(selector, start=start, limit=limit, debug=debug))

    def set(self, producer: Any, *, expiration: int = 0) -> Found:
        """Writes what `producer` makes, durably; returns the chunk written.
        `expiration` is a Unix time in seconds after which it is gone."""
        request = m.SetRequest()
        request.producer.CopyFrom(producer)
        if check_int(expiration, "an expiration", (-(1 << 63), (1 << 63) - 1)):
            request.session.expiration = expiration
        return Found.from_message(self._call(self._set, request).written)

    def near(self, vectors: HyperBinary | Iterable[HyperBinary], k: int = 10) -> list[Found]:
        """The `k` stored chunks whose codes overlap `vectors` most (a chunk
        scores its overlap with the nearest of them), best first, with
        `overlap` set."""
        if isinstance(vectors, HyperBinary):
            vectors = [vectors]
        return self.get(near_selector(*(literal(code=v) for v in vectors)), limit=k)

    def stream(self, requests: Iterable[Any], *,
               timeout: float | None = None) -> Iterator[list[Found] | Found | HvError]:
        """Sends selectors (gets) and producers (sets) over one stream and
        yields, in order, each get's chunks, each set's written chunk, or the
        error of a request that failed (the stream goes on). A request that is
        neither raises its TypeError once the answers before it are given.
        A stream lasts as long as its requests come, so it has no deadline
        unless `timeout` (seconds, for the whole stream) gives one."""
        refused: list[BaseException] = []

        def messages() -> Iterator[Any]:
            # gRPC swallows what a request iterator raises and cancels the
            # call ("Exception iterating requests!"): the stream is ended
            # here instead, and the error raised after its answers.
            try:
                yield from convert()
            except Exception as error:  # noqa: BLE001 - raised again below
                refused.append(error)

        def convert() -> Iterator[Any]:
            for r in requests:
                request = m.StreamRequest()
                if isinstance(r, m.ChunkSelectorProto):
                    request.get.selector.CopyFrom(r)
                elif isinstance(r, m.ChunkProducerProto):
                    request.set.producer.CopyFrom(r)
                elif isinstance(r, m.GetRequest):
                    request.get.CopyFrom(r)
                elif isinstance(r, m.SetRequest):
                    request.set.CopyFrom(r)
                else:
                    raise TypeError(f"a stream takes selectors and producers, not {type(r).__name__}")
                yield request

        try:
            for response in self._stream(messages(), timeout=timeout, metadata=self._metadata):
                which = response.WhichOneof("response")
                status = response.get.status if which == "get" else response.set.status
                if status.code != 0:
                    yield _error(status.code, status.message)
                elif which == "get":
                    yield _results(response.get)
                else:
                    yield Found.from_message(response.set.written)
        except grpc.RpcError as error:
            code = error.code()
            raise _error(code.value[0], error.details() or "") from None
        if refused:
            raise refused[0]

    def stats(self) -> dict[str, int]:
        """The memory's statistics: chunks, searchable chunks, bytes of the
        store on disk and of the search index in memory."""
        s = self._call(self._stats, None)
        return {"chunks": s.item_entry_count, "searchable": s.index_entry_count,
                "store_bytes": s.item_disk_size_in_bytes, **{k: v for k, v in s.size.items()}}

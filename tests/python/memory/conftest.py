"""Servers for the memory service's tests: each test that asks for one gets
a fresh store in its own temporary directory, loopback ports chosen by the
system, and tokens of every privilege; the server is stopped (SIGTERM, then
SIGKILL) when the test ends, whatever happened."""

from __future__ import annotations

from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest

import hv.memory as hm

from .service_support import Tokens, memory_config


@pytest.fixture
def tokens(tmp_path: Path) -> Tokens:
    file = tmp_path / "tokens.txt"
    return Tokens(file, hm.add_token(file, "READER_CLASS"), hm.add_token(file, "TRAINER_CLASS"),
                  hm.add_token(file, "ROOT_CLASS"))


@pytest.fixture
def start_server(tmp_path: Path, tokens: Tokens) -> Iterator[Callable[..., hm.Server]]:
    """Starts servers (keyword arguments go to hm.Server; `config` defaults
    to a memory of MODEL) and stops every one of them at the end."""
    started: list[hm.Server] = []

    def start(data: Path | None = None, **kwargs: Any) -> hm.Server:
        kwargs.setdefault("config", memory_config())
        kwargs.setdefault("tokens", tokens.file)
        server = hm.Server(data or tmp_path / "data", **kwargs)
        started.append(server)
        return server

    yield start
    for server in started:
        server.close()


@pytest.fixture
def server(start_server: Callable[..., hm.Server]) -> hm.Server:
    return start_server()


@pytest.fixture
def trainer(server: hm.Server, tokens: Tokens) -> Iterator[hm.Client]:
    assert server.grpc is not None
    with hm.Client(server.grpc, token=tokens.trainer, timeout=20) as client:
        yield client


@pytest.fixture
def reader(server: hm.Server, tokens: Tokens) -> Iterator[hm.Client]:
    assert server.grpc is not None
    with hm.Client(server.grpc, token=tokens.reader, timeout=20) as client:
        yield client

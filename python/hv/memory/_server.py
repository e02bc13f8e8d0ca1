"""Running the memory server: the program, its tokens, a handle to a running
server.

The server is a program of its own, `hv-memory-server`, installed beside
this module; `python -m hv.memory serve` runs it. The environment variable
`HV_MEMORY_SERVER` names another copy (a build tree's, for example).
"""

from __future__ import annotations

import hashlib
import json
import os
import secrets
import selectors
import signal
import subprocess
import time
from pathlib import Path
from typing import IO, Any

from . import _messages as m

__all__ = ["server_path", "add_token", "Server"]


def server_path() -> str:
    """The path of the server program."""
    override = os.environ.get("HV_MEMORY_SERVER")
    if override:
        return override
    here = Path(__file__).resolve().parent / "hv-memory-server"
    if here.exists():
        return str(here)
    raise FileNotFoundError(
        "hv-memory-server is not installed beside hv.memory; set HV_MEMORY_SERVER to its path")


def privilege_value(privilege: str | int) -> int:
    """The number of a privilege given by name ("READER_CLASS") or number."""
    if isinstance(privilege, int) and not isinstance(privilege, bool):
        value = privilege
    elif isinstance(privilege, str) and privilege in m.Privilege:
        value = m.Privilege[privilege]
    elif isinstance(privilege, str) and privilege.isdigit():
        value = int(privilege)
    else:
        names = ", ".join(m.Privilege)
        raise ValueError(f"unknown privilege {privilege!r} (one of {names}, or 0 to 65536)")
    if not 0 <= value <= m.Privilege["MAX"]:
        raise ValueError(f"privilege {value} is outside 0 to 65536")
    return value


def add_token(tokens_file: str | os.PathLike[str], privilege: str | int) -> str:
    """Adds a new random token of `privilege` to a tokens file (made, with
    access for its owner only, when missing) and returns the token. Only
    the token's SHA-256 digest is written."""
    value = privilege_value(privilege)
    token = secrets.token_urlsafe(32)
    digest = hashlib.sha256(token.encode()).hexdigest()
    fd = os.open(os.fspath(tokens_file), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    with os.fdopen(fd, "a") as f:
        f.write(f"sha256:{digest} {value}\n")
    return token


class Server:
    """A memory server started as a child process; stops when closed (or at
    the end of a `with` block), with SIGTERM and then, after `stop_timeout`
    seconds, SIGKILL.

    `grpc` and `http` are the addresses it listens on, as it reported them
    (loopback ports chosen by the system unless given).
    """

    def __init__(self, data: str | os.PathLike[str], *, tokens: str | os.PathLike[str],
                 config: dict[str, Any] | str | os.PathLike[str], grpc: str | None = "127.0.0.1:0",
                 http: str | None = "127.0.0.1:0", extra_args: list[str] | None = None,
                 start_timeout: float = 30.0, stop_timeout: float = 15.0,
                 stderr: int | IO[bytes] | None = None) -> None:
        data = Path(data)
        data.mkdir(parents=True, exist_ok=True)
        if isinstance(config, dict):
            path = data.parent / f"{data.name}.config.json"
            path.write_text(json.dumps(config))
            config = path
        args = [server_path(), "--data", str(data), "--tokens", os.fspath(tokens), "--config", os.fspath(config)]
        if grpc:
            args += ["--grpc", grpc]
        if http:
            args += ["--http", http]
        args += extra_args or []
        self.stop_timeout = stop_timeout
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=stderr, stdin=subprocess.DEVNULL)
        ready = self._ready_line(start_timeout)
        self.grpc: str | None = ready.get("grpc")
        self.http: str | None = ready.get("http")

    def _ready_line(self, timeout: float) -> dict[str, str]:
        assert self.process.stdout is not None
        sel = selectors.DefaultSelector()
        sel.register(self.process.stdout, selectors.EVENT_READ)
        deadline = time.monotonic() + timeout
        line = b""
        try:
            while not line.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not sel.select(left):
                    raise TimeoutError(f"the memory server did not report ready within {timeout} s")
                chunk = os.read(self.process.stdout.fileno(), 4096)
                if not chunk:
                    code = self.process.wait(timeout=5)
                    raise RuntimeError(f"the memory server exited with status {code} before it was ready")
                line += chunk
        except BaseException:
            self.kill()
            raise
        finally:
            sel.close()
        ready: dict[str, str] = json.loads(line.decode())
        return ready

    def __enter__(self) -> Server:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def pid(self) -> int:
        return self.process.pid

    def close(self) -> int | None:
        """Stops the server (SIGTERM, then SIGKILL after `stop_timeout`);
        returns its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=self.stop_timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process.stdout is not None:
            self.process.stdout.close()
        return self.process.returncode

    def kill(self) -> None:
        """Kills the server at once (SIGKILL), as a crash would."""
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        if self.process.stdout is not None:
            self.process.stdout.close()

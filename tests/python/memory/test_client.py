"""The client as programs use it: one client shared by threads, a client
made in a forked child, the command line."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import hv
import hv.memory as hm
from .service_support import MODEL, Tokens, memory_config


def test_one_client_shared_by_threads(trainer: hm.Client) -> None:
    errors: list[BaseException] = []

    def work(t: int) -> None:
        try:
            for i in range(40):
                trainer.set(hm.terminal("threads", f"{t}-{i}", note=str(i)))
                (found,) = trainer.get(hm.key("threads", f"{t}-{i}"))
                assert found.note == str(i)
                for r in trainer.stream([hm.terminal("threads", f"s{t}-{i}"), hm.key("threads", f"s{t}-{i}")]):
                    assert not isinstance(r, BaseException), r
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads), "a thread hung"
    assert not errors, errors[0]
    assert trainer.stats()["chunks"] == 4 * 40 * 2


def test_a_forked_child_makes_its_own_client(server: hm.Server, tokens: object) -> None:
    # A child forked after the parent used its client talks to the server
    # through a client of its own, and the parent's client still works.
    token = tokens.trainer  # type: ignore[attr-defined]
    with hm.Client(server.grpc or "", token=token) as parent:
        parent.set(hm.terminal("fork", "parent"))
        pid = os.fork()
        if pid == 0:  # the child: no pytest machinery, exit with the outcome
            code = 1
            try:
                with hm.Client(server.grpc or "", token=token, timeout=20) as child:
                    child.set(hm.terminal("fork", "child"))
                    code = 0 if child.get(hm.key("fork", "parent")) else 1
            except BaseException as error:  # noqa: BLE001 - reported to the parent by the exit code
                sys.stderr.write(f"child: {error!r}\n")
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        assert [f.id for f in parent.get(hm.key("fork", "child"))] == [hv.sparkle("child", domain="fork", model=MODEL)]


def test_command_line(server: hm.Server, tokens: object, tmp_path: object) -> None:
    token = tokens.trainer  # type: ignore[attr-defined]
    env = {**os.environ, "HV_MEMORY_TOKEN": token}
    run = [sys.executable, "-m", "hv.memory"]
    out = subprocess.run([*run, "set", "--address", server.grpc or "", "cities", "Paris", "--note", "capital"],
                         capture_output=True, text=True, env=env, timeout=60)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout)["note"] == "capital"
    out = subprocess.run([*run, "get", "--address", server.grpc or "", "cities", "Paris"],
                         capture_output=True, text=True, env=env, timeout=60)
    assert out.returncode == 0, out.stderr
    assert [c["note"] for c in json.loads(out.stdout)] == ["capital"]
    out = subprocess.run([*run, "get", "--address", server.grpc or "", "cities", "Rome"],
                         capture_output=True, text=True, env=env, timeout=60)
    assert out.returncode == 1 and "NotFound" in out.stderr
    out = subprocess.run([*run, "stats", "--address", server.grpc or ""], capture_output=True, text=True,
                         env=env, timeout=60)
    assert out.returncode == 0 and json.loads(out.stdout)["chunks"] == 1
    tokens_file = tmp_path / "more.txt"  # type: ignore[operator]
    out = subprocess.run([*run, "token", "add", "--tokens", str(tokens_file), "--privilege", "READER_CLASS"],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and len(out.stdout.split()[-1]) >= 40
    out = subprocess.run([*run, "token", "add", "--tokens", str(tokens_file), "--privilege", "KING"],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 2 and "unknown privilege 'KING'" in out.stderr


@pytest.mark.skipif("LD_PRELOAD" in os.environ,
                    reason="the sanitizer run preloads its runtimes into the interpreter that execs the server")
def test_serve_runs_the_server_until_sigterm(tmp_path: Path, tokens: Tokens) -> None:
    config = tmp_path / "memory.json"
    config.write_text(json.dumps(memory_config()))
    process = subprocess.Popen(
        [sys.executable, "-m", "hv.memory", "serve", "--data", str(tmp_path / "data"), "--grpc", "127.0.0.1:0",
         "--http", "127.0.0.1:0", "--tokens", str(tokens.file), "--config", str(config)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = process.stdout.readline()  # type: ignore[union-attr]
        ready = json.loads(line)
        assert set(ready) == {"grpc", "http"} and ready["grpc"].startswith("127.0.0.1:")
        with hm.Client(ready["grpc"], token=tokens.trainer) as client:
            client.set(hm.terminal("served", "x"))
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=30) == 0
        assert (tmp_path / "data" / "chunks.db").exists()  # serve made the store's directory
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()

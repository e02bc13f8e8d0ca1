"""What the memory server keeps when it dies: killed (SIGKILL) at random
moments while writers keep writing, every acknowledged chunk is there and
intact after a restart, a PRODUCERS transaction is all there or not at all,
and the store passes its own check; stopped (SIGTERM) while writes are in
flight, it finishes them and exits cleanly; expired chunks go."""

from __future__ import annotations

import dataclasses
import random
import subprocess
import threading
import time
from collections.abc import Iterator
from pathlib import Path

import pytest

import hv
import hv.memory as hm

from .service_support import Tokens, memory_config

MODEL = hv.Model.MODEL_64K_8BIT
DOMAIN = "durable"
KILLS = 50
# Every call of the writers is bounded, so that a dead server fails them
# quickly rather than holding them.
CALL_TIMEOUT = 5.0
# A restarted server of a few thousand small chunks is ready well within this.
RESTART_SECONDS = 10.0
# The server's own bound for calls in flight at SIGTERM is 10 s.
SHUTDOWN_SECONDS = 15.0
# The gRPC codes of a call whose server went away: CANCELLED, UNKNOWN,
# DEADLINE_EXCEEDED, UNAVAILABLE.
GONE = (1, 2, 4, 14)


def check_store(data: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run([hm.server_path(), "--check", "--data", str(data)], capture_output=True,
                          text=True, timeout=60)


def code_of(pod: str) -> hv.HyperBinary:
    return hv.sparkle(pod, domain=DOMAIN, model=MODEL)


@dataclasses.dataclass
class Write:
    pods: list[str]
    notes: list[str]
    transaction: bool = False


class Ledger:
    """What the writers sent and what the server acknowledged."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.acked: list[Write] = []
        self.attempted: list[Write] = []  # acknowledged or not
        self.failed_calls = 0
        self.unexpected: list[str] = []

    def attempt(self, write: Write) -> None:
        with self.lock:
            self.attempted.append(write)

    def ack(self, write: Write) -> None:
        with self.lock:
            self.acked.append(write)

    def snapshot(self) -> tuple[list[Write], list[Write]]:
        with self.lock:
            return list(self.acked), list(self.attempted)


class Life:
    """The address of the server currently up, and a generation number that
    changes at every restart; writers wait on it after a failed call."""

    def __init__(self) -> None:
        self.cond = threading.Condition()
        self.address: str | None = None
        self.generation = 0
        self.stopping = False

    def publish(self, address: str | None) -> None:
        with self.cond:
            self.address = address
            self.generation += 1
            self.cond.notify_all()

    def stop(self) -> None:
        with self.cond:
            self.stopping = True
            self.cond.notify_all()

    def next(self, seen: int) -> tuple[str, int] | None:
        """The first address after generation `seen`; None when stopping."""
        with self.cond:
            self.cond.wait_for(lambda: self.stopping or (self.generation > seen and self.address is not None),
                               timeout=60)
            if self.stopping or self.address is None:
                return None
            return self.address, self.generation


def note_for(pod: str, rng: random.Random) -> str:
    # Notes of varied length: rows of different sizes in the store's pages.
    return f"{pod}:" + "n" * rng.randrange(0, 600)


def writer(kind: str, number: int, life: Life, ledger: Ledger, token: str) -> None:
    """Writes unique chunks until told to stop: `single` Sets, `stream`s of
    many Sets in flight, or `transaction`s (PRODUCERS of several chunks)."""
    rng = random.Random(f"{kind}{number}")
    seq = 0
    seen = 0

    def pods(n: int) -> list[str]:
        nonlocal seq
        seq += 1
        return [f"{kind}{number}-{seq}-{i}" for i in range(n)]

    while True:
        current = life.next(seen)
        if current is None:
            return
        address, seen = current
        with hm.Client(address, token=token, timeout=CALL_TIMEOUT) as client:
            try:
                while not life.stopping and life.generation == seen:
                    if kind == "single":
                        (pod,) = pods(1)
                        write = Write([pod], [note_for(pod, rng)])
                        ledger.attempt(write)
                        client.set(hm.terminal(DOMAIN, pod, note=write.notes[0]))
                        ledger.ack(write)
                    elif kind == "stream":
                        writes = [Write([p], [note_for(p, rng)]) for p in pods(rng.randrange(5, 40))]
                        for w in writes:
                            ledger.attempt(w)
                        requests = [hm.terminal(DOMAIN, w.pods[0], note=w.notes[0]) for w in writes]
                        for w, answer in zip(writes, client.stream(requests)):
                            if isinstance(answer, Exception):
                                raise answer
                            ledger.ack(w)
                    else:
                        names = pods(rng.randrange(2, 8))
                        write = Write(names, [note_for(p, rng) for p in names], transaction=True)
                        ledger.attempt(write)
                        made = [hm.terminal(DOMAIN, p, note=n) for p, n in zip(names, write.notes)]
                        client.set(hm.producers(*made))
                        ledger.ack(write)
            except hv.HvError as error:
                # The server went away under the call (or stopped taking
                # calls): the expected failures. Anything else is not.
                with ledger.lock:
                    ledger.failed_calls += 1
                    if error.code not in GONE:
                        ledger.unexpected.append(f"{kind}: {error} ({error.code_name})")


class Verifier:
    """Reads back what the writers sent. A chunk's records are compared as
    vectors the first time it is seen, as bytes after that: a check after
    every kill stays cheap as the store grows."""

    def __init__(self) -> None:
        self.records: dict[str, tuple[bytes, bytes]] = {}  # pod -> (id, code) records seen intact

    def present(self, client: hm.Client, pods: list[str]) -> dict[str, object]:
        """The stored chunks of `pods` (missing ones left out), a few hundred
        per request, as messages."""
        found: dict[str, object] = {}
        for start in range(0, len(pods), 500):
            part = pods[start:start + 500]
            response = client.get_response(hm.labelled(hm.selectors(*(hm.key(DOMAIN, p) for p in part))))
            assert len(response.read) == len(part)
            for pod, chunk in zip(part, response.read):
                if chunk.HasField("code") or chunk.note != "not found":
                    found[pod] = chunk
        return found

    def intact(self, pod: str, chunk: object) -> bool:
        records = (chunk.id.SerializeToString(), chunk.code.SerializeToString())  # type: ignore[attr-defined]
        known = self.records.get(pod)
        if known is not None:
            return known == records
        found = hm.Found.from_message(chunk)
        if found.id != code_of(pod) or found.code != code_of(pod):
            return False
        self.records[pod] = records
        return True

    def verify(self, client: hm.Client, acked: list[Write], attempted: list[Write]) -> dict[str, int]:
        """Every acknowledged chunk is there and intact; every chunk there
        is intact (id, code and note of the one write of its name); a
        transaction is there whole or not at all."""
        notes = {p: n for w in attempted for p, n in zip(w.pods, w.notes)}
        found = self.present(client, list(notes))
        for pod, chunk in found.items():
            assert chunk.note == notes[pod], f"{pod}: note damaged"  # type: ignore[attr-defined]
            assert self.intact(pod, chunk), f"{pod}: id or code damaged"
        for w in acked:
            missing = [p for p in w.pods if p not in found]
            assert not missing, f"acknowledged chunks lost: {missing}"
        for w in attempted:
            if w.transaction:
                there = sum(p in found for p in w.pods)
                assert there in (0, len(w.pods)), f"transaction half there: {there} of {w.pods}"
        acked_chunks = sum(len(w.pods) for w in acked)
        return {"found": len(found), "unacknowledged_found": len(found) - acked_chunks}


@pytest.fixture
def durable_config() -> dict[str, object]:
    return memory_config(MODEL)


def start(data: Path, tokens: Tokens, config: dict[str, object], **kwargs: object) -> hm.Server:
    return hm.Server(data, tokens=tokens.file, config=config, http=None, start_timeout=RESTART_SECONDS,
                     **kwargs)  # type: ignore[arg-type]


@pytest.fixture
def servers() -> Iterator[list[hm.Server]]:
    """Servers to kill at the end whatever happened."""
    alive: list[hm.Server] = []
    yield alive
    for s in alive:
        s.kill()


def run_writers(life: Life, ledger: Ledger, token: str) -> list[threading.Thread]:
    threads = [threading.Thread(target=writer, args=(kind, n, life, ledger, token), daemon=True)
               for kind, n in [("single", 0), ("single", 1), ("stream", 0), ("stream", 1),
                               ("transaction", 0), ("transaction", 1)]]
    for t in threads:
        t.start()
    return threads


def test_sigkill_at_random_moments_loses_no_acknowledged_write(
        tmp_path: Path, tokens: Tokens, durable_config: dict[str, object], servers: list[hm.Server]) -> None:
    data = tmp_path / "data"
    rng = random.Random(2026)
    life, ledger = Life(), Ledger()
    server = start(data, tokens, durable_config)
    servers.append(server)
    life.publish(server.grpc)
    threads = run_writers(life, ledger, tokens.trainer)
    restarts: list[float] = []
    checked = 0
    verifier = Verifier()
    try:
        for _ in range(KILLS):
            time.sleep(rng.uniform(0.02, 0.2))
            server.kill()
            life.publish(None)
            checked_store = check_store(data)
            assert checked_store.returncode == 0, checked_store.stderr
            began = time.monotonic()
            server = start(data, tokens, durable_config)
            restarts.append(time.monotonic() - began)
            servers.append(server)
            acked, attempted = ledger.snapshot()
            assert server.grpc is not None
            with hm.Client(server.grpc, token=tokens.reader, timeout=30) as reader:
                verifier.verify(reader, acked, attempted)
            life.publish(server.grpc)
            checked = len(acked)
    finally:
        life.stop()
        for t in threads:
            t.join(timeout=30)
    assert not any(t.is_alive() for t in threads)
    assert not ledger.unexpected, ledger.unexpected[:5]

    # Everything, once the writers are done, against a clean restart.
    assert server.close() == 0
    checked_store = check_store(data)
    assert checked_store.returncode == 0, checked_store.stderr
    server = start(data, tokens, durable_config)
    servers.append(server)
    acked, attempted = ledger.snapshot()
    assert server.grpc is not None
    with hm.Client(server.grpc, token=tokens.reader, timeout=30) as reader:
        outcome = verifier.verify(reader, acked, attempted)
    chunks = sum(len(w.pods) for w in acked)
    transactions = sum(w.transaction for w in acked)
    print(f"\nkills {KILLS}: {len(acked)} acknowledged writes ({chunks} chunks, {transactions} transactions), "
          f"{len(attempted) - len(acked)} unacknowledged, {ledger.failed_calls} calls failed by a kill, "
          f"{outcome['unacknowledged_found']} unacknowledged chunks found stored; "
          f"restart {min(restarts):.3f}-{max(restarts):.3f} s; checked {checked} at the last kill")
    # Kills that came before writers had written anything would prove little.
    assert transactions > KILLS and chunks > 10 * KILLS


def test_sigterm_finishes_writes_in_flight_and_exits_cleanly(
        tmp_path: Path, tokens: Tokens, durable_config: dict[str, object], servers: list[hm.Server]) -> None:
    data = tmp_path / "data"
    life, ledger = Life(), Ledger()
    server = start(data, tokens, durable_config)
    servers.append(server)
    life.publish(server.grpc)
    threads = run_writers(life, ledger, tokens.trainer)
    deadline = time.monotonic() + 10
    while len(ledger.snapshot()[0]) < 100 and time.monotonic() < deadline:
        time.sleep(0.01)
    began = time.monotonic()
    server.process.terminate()
    code = server.process.wait(timeout=SHUTDOWN_SECONDS)
    stopped = time.monotonic() - began
    life.stop()
    for t in threads:
        t.join(timeout=30)
    assert code == 0 and stopped < SHUTDOWN_SECONDS
    assert not ledger.unexpected, ledger.unexpected[:5]

    checked_store = check_store(data)
    assert checked_store.returncode == 0, checked_store.stderr
    began = time.monotonic()
    server = start(data, tokens, durable_config)
    restart = time.monotonic() - began
    servers.append(server)
    acked, attempted = ledger.snapshot()
    assert server.grpc is not None
    with hm.Client(server.grpc, token=tokens.reader, timeout=30) as reader:
        outcome = Verifier().verify(reader, acked, attempted)
        stats = reader.stats()
    assert stats["chunks"] == outcome["found"]
    assert restart < RESTART_SECONDS
    print(f"\nSIGTERM: stopped in {stopped:.3f} s with {len(acked)} writes acknowledged, "
          f"{len(attempted) - len(acked)} not; restarted in {restart:.3f} s")


def test_check_refuses_a_store_in_use_and_a_damaged_one(
        tmp_path: Path, tokens: Tokens, durable_config: dict[str, object], servers: list[hm.Server]) -> None:
    data = tmp_path / "data"
    server = start(data, tokens, durable_config)
    servers.append(server)
    assert server.grpc is not None
    with hm.Client(server.grpc, token=tokens.trainer, timeout=30) as client:
        for i in range(200):
            client.set(hm.terminal(DOMAIN, f"c{i}", note="x" * 2000))
    in_use = check_store(data)
    assert in_use.returncode == 1 and "in use by another process" in in_use.stderr
    assert server.close() == 0

    sound = check_store(data)
    assert sound.returncode == 0 and "200 chunks" in sound.stdout
    assert subprocess.run([hm.server_path(), "--check"], capture_output=True, timeout=30).returncode == 2
    missing = check_store(tmp_path / "nowhere")
    assert missing.returncode == 1 and "does not exist" in missing.stderr

    # Damage a page in the middle of the file: the check says so.
    db = data / "chunks.db"
    raw = bytearray(db.read_bytes())
    middle = len(raw) // 2
    raw[middle:middle + 4096] = bytes(random.Random(1).randrange(256) for _ in range(4096))
    db.write_bytes(bytes(raw))
    damaged = check_store(data)
    assert damaged.returncode == 1 and damaged.stderr.strip()


def test_expired_chunks_are_collected(
        tmp_path: Path, tokens: Tokens, servers: list[hm.Server]) -> None:
    data = tmp_path / "data"
    config = memory_config(MODEL, substrateOpt={"gcIntervalSecs": 1})
    server = start(data, tokens, config)
    servers.append(server)
    assert server.grpc is not None
    expires = int(time.time()) + 2
    with hm.Client(server.grpc, token=tokens.trainer, timeout=30) as client:
        for i in range(20):
            client.set(hm.terminal(DOMAIN, f"keep{i}"))
        for i in range(30):
            client.set(hm.terminal(DOMAIN, f"brief{i}"), expiration=expires)
        client.set(hm.producers(*(hm.terminal(DOMAIN, f"brief-t{i}") for i in range(5))), expiration=expires)
        assert client.stats()["chunks"] == 55
        deadline = time.monotonic() + 15
        while client.stats()["chunks"] != 20 and time.monotonic() < deadline:
            time.sleep(0.2)
        assert client.stats()["chunks"] == 20
        assert client.stats()["searchable"] == 20
        with pytest.raises(hm.ServiceError, match="no chunk"):
            client.get(hm.key(DOMAIN, "brief3"))
        near = client.near(code_of("brief3"), k=50)
        assert {f.note for f in near} == {""} and len(near) == 20
        # The collector deletes them from the store within its interval.
        time.sleep(max(0.0, expires + 2.5 - time.time()))
    assert server.close() == 0
    checked = check_store(data)
    assert checked.returncode == 0 and "20 chunks (0 of them expire)" in checked.stdout, checked.stdout


def update_of(i: int) -> object:
    p = hm.messages.ChunkProducerProto(hint=hm.messages.ChunkProducerProto.CLUSTER_UPDATER)
    p.cluster_update.learner.CopyFrom(hm.key(DOMAIN, "learner"))
    p.cluster_update.observed.CopyFrom(hm.sparkle(DOMAIN, f"o{i}"))
    return p


def test_a_learner_update_killed_is_applied_whole_or_not_at_all(
        tmp_path: Path, tokens: Tokens, durable_config: dict[str, object], servers: list[hm.Server]) -> None:
    """One writer updates a learner, one update after the other, while the
    server is killed at random moments: after every restart the learner is
    exactly the first `age` updates applied in order, and `age` lies
    between the updates acknowledged and those sent."""
    data = tmp_path / "data"
    rng = random.Random(7)
    server = start(data, tokens, durable_config)
    servers.append(server)
    assert server.grpc is not None
    with hm.Client(server.grpc, token=tokens.trainer, timeout=CALL_TIMEOUT) as client:
        client.set(hm.learner(DOMAIN, "learner"))
    life, sent, acked = Life(), [0], [0]

    def update() -> None:
        seen = 0
        while (current := life.next(seen)) is not None:
            address, seen = current
            with hm.Client(address, token=tokens.trainer, timeout=CALL_TIMEOUT) as client:
                try:
                    while not life.stopping and life.generation == seen:
                        sent[0] += 1
                        client.set(update_of(acked[0]))
                        acked[0] += 1
                except hv.HvError as error:
                    assert error.code in GONE, error
                    sent[0] = acked[0] + 1

    def replay(age: int) -> hv.HyperBinary:
        local = hv.Learner(MODEL, domain=DOMAIN, pod="learner")
        for i in range(age):
            local.bundle(hv.sparkle(f"o{i}", domain=DOMAIN, model=MODEL))
        return local

    life.publish(server.grpc)
    thread = threading.Thread(target=update, daemon=True)
    thread.start()
    try:
        for _ in range(10):
            time.sleep(rng.uniform(0.02, 0.2))
            server.kill()
            life.publish(None)
            server = start(data, tokens, durable_config)
            servers.append(server)
            assert server.grpc is not None
            with hm.Client(server.grpc, token=tokens.reader, timeout=30) as reader:
                (stored,) = reader.get(hm.key(DOMAIN, "learner"))
            assert isinstance(stored.code, hv.Learner)
            age = stored.code.age
            assert acked[0] <= age <= sent[0], (acked[0], age, sent[0])
            assert stored.code == replay(age)
            # The writer goes on from what the store holds.
            acked[0] = sent[0] = age
            life.publish(server.grpc)
    finally:
        life.stop()
        thread.join(timeout=30)
    assert not thread.is_alive() and acked[0] > 10

"""Many clients at once on one memory server: Sets of overlapping names,
Gets, near searches and streams for a few seconds; then the memory holds
what the same requests applied one at a time would leave, and each client
read its own writes all along."""

from __future__ import annotations

import collections
import random
import threading
import time
from collections.abc import Callable

import hv
import hv.memory as hm

from .service_support import Tokens, memory_config

MODEL = hv.Model.MODEL_64K_8BIT
DOMAIN = "busy"
CLIENTS = 16
SECONDS = 5.0
OWN_NAMES = 6      # names only one client writes
SHARED_NAMES = 4   # names every client writes
MODEL_SEGMENTS = 256  # segments of a MODEL_64K_8BIT vector


def producer(name: str, note: str) -> object:
    # The code depends on the note: every write of a name gives it a new
    # code, so a search structure left behind by an overwrite shows.
    return hm.set_of(DOMAIN, name, [hm.sparkle("values", note)], note=note)


class Record:
    def __init__(self) -> None:
        self.lock = threading.Lock()
        # name -> client -> (note, code) of that client's last acknowledged write
        self.last: dict[str, dict[int, tuple[str, hv.HyperBinary]]] = collections.defaultdict(dict)
        self.notes: set[str] = set()  # every note sent
        self.requests: collections.Counter[str] = collections.Counter()
        self.errors: list[str] = []


def client_loop(number: int, address: str, token: str, until: float, record: Record) -> None:
    rng = random.Random(number)
    own = {f"own{number}-{j}": ("", None) for j in range(OWN_NAMES)}  # name -> last (note, code)
    shared = [f"shared-{j}" for j in range(SHARED_NAMES)]
    seq = 0
    counts: collections.Counter[str] = collections.Counter()

    def fail(what: str) -> None:
        with record.lock:
            record.errors.append(f"client {number}: {what}")

    def wrote(name: str, note: str, found: hm.Found) -> None:
        assert found.code is not None
        if found.note != note:
            fail(f"{name}: written note {found.note!r}, sent {note!r}")
        if name in own:
            own[name] = (note, found.code)
        with record.lock:
            record.last[name][number] = (note, found.code)

    with hm.Client(address, token=token, timeout=30) as client:
        while time.monotonic() < until:
            op = rng.randrange(10)
            try:
                if op < 4:
                    name = rng.choice(list(own) + shared)
                    seq += 1
                    note = f"{number}:{seq}"
                    with record.lock:
                        record.notes.add(note)
                    wrote(name, note, client.set(producer(name, note)))
                    counts["set"] += 1
                elif op < 6:
                    # Read your own writes: only this client writes its own names.
                    name = rng.choice(list(own))
                    note, code = own[name]
                    if code is None:
                        continue
                    (found,) = client.get(hm.key(DOMAIN, name))
                    counts["get"] += 1
                    if found.note != note or found.code != code:
                        fail(f"get {name}: {found.note!r}, last written {note!r}")
                    (found,) = client.get(hm.key(DOMAIN, rng.choice(shared)) if rng.random() < 0.5 else
                                          hm.labelled(hm.key(DOMAIN, rng.choice(shared))))
                    counts["get"] += 1
                elif op < 8:
                    name = rng.choice(list(own))
                    note, code = own[name]
                    if code is None:
                        continue
                    hits = client.near(code, k=3)
                    counts["near"] += 1
                    best = hits[0]
                    if best.note != note or best.code != code:
                        fail(f"near {name}: best {best.note!r} (overlap {best.overlap}), last written {note!r}")
                else:
                    # A stream: Sets in flight, each followed by a Get that
                    # must see it.
                    names = rng.sample(list(own), 3)
                    requests: list[object] = []
                    notes = []
                    for name in names:
                        seq += 1
                        note = f"{number}:{seq}"
                        notes.append(note)
                        with record.lock:
                            record.notes.add(note)
                        requests += [producer(name, note), hm.key(DOMAIN, name)]
                    answers = list(client.stream(requests))
                    counts["stream"] += 1
                    counts["stream set"] += len(names)
                    counts["stream get"] += len(names)
                    for i, name in enumerate(names):
                        written, read = answers[2 * i], answers[2 * i + 1]
                        if isinstance(written, Exception) or isinstance(read, Exception):
                            fail(f"stream {name}: {written!r} {read!r}")
                            continue
                        assert isinstance(written, hm.Found) and isinstance(read, list)
                        wrote(name, notes[i], written)
                        if read[0].note != notes[i]:
                            fail(f"stream get {name} after its set: {read[0].note!r}, wrote {notes[i]!r}")
            except hm.ServiceError as error:
                fail(f"op {op}: {error}")
    with record.lock:
        record.requests.update(counts)


def test_many_clients_leave_the_state_of_their_last_writes(
        start_server: Callable[..., hm.Server], tokens: Tokens) -> None:
    server = start_server(config=memory_config(MODEL), http=None)
    assert server.grpc is not None
    record = Record()
    until = time.monotonic() + SECONDS
    threads = [threading.Thread(target=client_loop, args=(n, server.grpc, tokens.trainer, until, record),
                                daemon=True) for n in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=SECONDS + 60)
    assert not any(t.is_alive() for t in threads), "a client hung"
    assert not record.errors, record.errors[:10]

    with hm.Client(server.grpc, token=tokens.reader, timeout=30) as reader:
        names = sorted(record.last)
        finals = reader.get(hm.selectors(*(hm.key(DOMAIN, n) for n in names)))
        for name, final in zip(names, finals):
            last = record.last[name]
            if name.startswith("own"):
                # One writer: its last acknowledged write.
                (expected,) = last.values()
                assert (final.note, final.code) == expected, name
            else:
                # Several writers: one of their last writes, whole.
                assert (final.note, final.code) in last.values(), name
            # The search structures agree with the store: the final code
            # finds this chunk first, with every segment in common.
            assert final.code is not None
            (best,) = reader.near(final.code, k=1)
            assert best.note == final.note and best.overlap == MODEL_SEGMENTS
        stats = reader.stats()
        assert stats["chunks"] == len(names) and stats["searchable"] == len(names)
        assert all(n in record.notes for n in (f.note for f in finals))

    # Still serving.
    with hm.Client(server.grpc, token=tokens.trainer, timeout=30) as client:
        client.set(hm.terminal(DOMAIN, "after"))
        assert client.get(hm.key(DOMAIN, "after"))[0].code == hv.sparkle("after", domain=DOMAIN, model=MODEL)
    assert server.close() == 0
    total = sum(v for k, v in record.requests.items() if k in ("set", "get", "near", "stream"))
    print(f"\n{CLIENTS} clients for {SECONDS} s: {total} requests ({dict(record.requests)}), "
          f"{len(names)} names at the end, no error")
    assert record.requests["set"] > CLIENTS and record.requests["stream"] > CLIENTS


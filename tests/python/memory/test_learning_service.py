"""Learners updated in the store by clients at once: no update is lost, and
the learner the server keeps is the same updates applied locally, in the
order the server committed them (which each answer's age tells)."""

from __future__ import annotations

import threading
from collections.abc import Callable
from typing import Any

import pytest

import hv
import hv.memory as hm

from .service_support import MODEL

DOMAIN = "learning"
THREADS = 4


def observation(name: str) -> hv.HyperBinary:
    return hv.sparkle(name, domain="observed", model=MODEL)


def stream_updates(client: hm.Client, updates: dict[int, list[tuple[str, Any, list[hv.HyperBinary]]]],
                   ) -> dict[int, list[hm.Found]]:
    """Each thread streams its own updates (learner name, producer, what
    it observes); the answers of every thread, in its order."""
    answers: dict[int, list[hm.Found]] = {}
    errors: list[BaseException] = []

    def work(t: int) -> None:
        try:
            got = list(client.stream([u[1] for u in updates[t]], timeout=60))
            failed = [a for a in got if isinstance(a, BaseException)]
            if failed:
                raise failed[0]
            answers[t] = got  # type: ignore[assignment]
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=work, args=(t,)) for t in updates]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=90)
    assert not any(thread.is_alive() for thread in threads), "a stream hung"
    assert not errors, errors[0]
    return answers


def check_commit_order(trainer: hm.Client, updates: dict[int, list[tuple[str, Any, list[hv.HyperBinary]]]],
                       answers: dict[int, list[hm.Found]],
                       apply: Callable[[hv.Learner, list[hv.HyperBinary]], None]) -> None:
    by_learner: dict[str, dict[int, tuple[list[hv.HyperBinary], hv.Learner]]] = {}
    for t, mine in updates.items():
        assert len(answers[t]) == len(mine)
        for (name, _, observed), written in zip(mine, answers[t], strict=True):
            assert written.id == hv.sparkle(name, domain=DOMAIN, model=MODEL)
            assert isinstance(written.code, hv.Learner)
            ages = by_learner.setdefault(name, {})
            assert written.code.age not in ages, f"two updates of {name} answered age {written.code.age}"
            ages[written.code.age] = (observed, written.code)
    for name, ages in by_learner.items():
        # Ages 1..N, each once: every update applied, none lost or doubled.
        assert sorted(ages) == list(range(1, len(ages) + 1))
        local = hv.learner(MODEL, domain=DOMAIN, pod=name)
        for age in sorted(ages):
            observed, written = ages[age]
            apply(local, observed)
            assert written == local, f"{name} after its update of age {age}"
        (stored,) = trainer.get(hm.key(DOMAIN, name))
        assert isinstance(stored.code, hv.Learner) and stored.code.age == len(ages)
        assert stored.code == local


def test_cluster_updates_from_threads_at_once_are_committed_in_one_order(trainer: hm.Client) -> None:
    names = ("A", "B")
    trainer.set(hm.producers(*(hm.learner(DOMAIN, n) for n in names)))
    updates = {}
    for t in range(THREADS):
        mine = []
        for i in range(24):
            name = names[(t + i) % 2]
            seen = [observation(f"{t}-{i}")]
            mine.append((name, hm.cluster_update(hm.key(DOMAIN, name), seen), seen))
        updates[t] = mine
    answers = stream_updates(trainer, updates)

    def apply(learner: hv.Learner, observed: list[hv.HyperBinary]) -> None:
        for v in observed:
            learner.bundle(v)

    check_commit_order(trainer, updates, answers, apply)


def test_semantic_updates_from_threads_at_once_are_committed_in_one_order(trainer: hm.Client) -> None:
    names = ("A", "B")
    trainer.set(hm.producers(*(hm.learner(DOMAIN, n) for n in names)))
    updates = {}
    for t in range(THREADS):
        mine = []
        for i in range(6):
            name = names[(t + i) % 2]
            context = [observation(f"{t}-{i}-{j}") for j in range(3)]
            mine.append((name, hm.semantic_update(hm.key(DOMAIN, name), context), context))
        updates[t] = mine
    answers = stream_updates(trainer, updates)
    check_commit_order(trainer, updates, answers, lambda learner, context: learner.bundle_set(context))


def test_an_update_of_weight_multiple_and_the_learner_sampler(trainer: hm.Client) -> None:
    trainer.set(hm.learner(DOMAIN, "W", note="weighted"))
    seen = [observation("x"), observation("y")]
    written = trainer.set(hm.cluster_update(hm.key(DOMAIN, "W"), seen, multiple=3))
    local = hv.learner(MODEL, domain=DOMAIN, pod="W")
    for v in seen:
        local.bundle(v, 3)
    assert isinstance(written.code, hv.Learner) and written.code.age == 6 and written.code == local
    assert written.note == "weighted"  # the learner's own note, none given
    # The sampler answers the learner's vector as a plain vector.
    (sampled,) = trainer.get(hm.learner_sampler(hm.key(DOMAIN, "W")))
    assert sampled.id == written.id and sampled.note == "weighted"
    assert sampled.code is not None and not isinstance(sampled.code, hv.Learner)
    assert sampled.code @ local == local.cardinality


def raw_update(multiple: int) -> Any:
    p = hm.cluster_update(hm.key(DOMAIN, "L"), observation("x"))
    p.cluster_update.multiple = multiple  # past the builder's check
    return p


@pytest.mark.parametrize(("update", "error", "message"), [
    (lambda: hm.cluster_update(hm.key(DOMAIN, "missing"), observation("x")), hm.ServiceError, "NotFound"),
    (lambda: hm.semantic_update(hm.key(DOMAIN, "value"), observation("x")), hv.InvalidArgument, "InvalidArgument"),
    (lambda: raw_update(0), hv.InvalidArgument, "multiple"),
    (lambda: hm.cluster_update(hm.key(DOMAIN, "L"), observation("x"), domain=DOMAIN, pod="other"),
     hv.InvalidArgument, "InvalidArgument"),
], ids=["missing learner", "not a learner", "multiple 0", "named another chunk"])
def test_refused_updates_change_nothing(trainer: hm.Client, update: Callable[[], Any],
                                        error: type[Exception], message: str) -> None:
    trainer.set(hm.producers(hm.learner(DOMAIN, "L"), hm.terminal(DOMAIN, "value")))
    before = trainer.get(hm.key(DOMAIN, "L"))[0].code
    with pytest.raises(error, match=message):
        trainer.set(update())
    after = trainer.get(hm.key(DOMAIN, "L"))[0].code
    assert isinstance(after, hv.Learner) and after.age == 0 and after == before

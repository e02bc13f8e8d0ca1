"""Seeded sources of random vectors, and the jump-ahead of their streams."""

from __future__ import annotations

import threading
from typing import Any

from . import _functions
from ._base import UINT64, Owner, call, check_int
from ._composites import Learner
from ._enums import Model
from ._naming import DomainLike, Seed128, SeedLike, as_domain, as_seed
from ._vectors import DEFAULT_MODEL, Sparkle, SparseSegmented, as_model, wrap

__all__ = ["SparseOperation"]


class SparseOperation(Owner):
    """A seeded source of random vectors, sparkles, learners and seeds of
    one model. Equal models and seeds give equal sequences of draws."""

    __slots__ = ("_draws", "_draws_lock", "_origin")

    _draws: int
    _draws_lock: threading.Lock
    # The construction seed of an operation restored mid-stream, whose
    # native generator was made at the restored state instead; None otherwise.
    _origin: Seed128 | None

    def __init__(self, model: Model | int = DEFAULT_MODEL, seed: SeedLike = None) -> None:
        m, s = as_model(model), as_seed(seed)
        self._init_slots()
        self._adopt(call(_functions.hv_NewSparseOperation, m, s.high, s.low))

    def _init_slots(self) -> None:
        self._draws = 0
        self._origin = None
        # `+=` on an attribute is a read and a write, between which another
        # thread may draw; the count is kept exact under a lock of its own.
        self._draws_lock = threading.Lock()

    def _drew(self, count: int) -> None:
        with self._draws_lock:
            self._draws += count

    @property
    def model(self) -> Model:
        """The model of the vectors the operation draws."""
        return Model(_functions.hv_SparseOperation_Model(self._h))

    @property
    def seed(self) -> Seed128:
        """The seed the operation was made with (however far it has drawn)."""
        if self._origin is not None:
            return self._origin
        return Seed128._wrap(call(_functions.hv_SparseOperation_Seed, self._h))

    @property
    def draws(self) -> int:
        """How many 64-bit values the operation has drawn."""
        return self._draws

    def uint64(self) -> int:
        """One 64-bit draw."""
        value = call(_functions.hv_SparseOperation_Uint64, self._h)
        self._drew(1)
        return value

    def random_vector(self) -> SparseSegmented:
        """A random plain vector (two draws)."""
        result = wrap(call(_functions.hv_NewRandomSparseSegmented, self._h))
        self._drew(2)
        return result  # type: ignore[return-value]

    def random_sparkle(self, domain: DomainLike = None) -> Sparkle:
        """A sparkle of the domain whose pod seed is one draw."""
        d = as_domain(domain)
        result = wrap(call(_functions.hv_NewRandomSparkle, d._h, self._h))
        self._drew(1)
        return result  # type: ignore[return-value]

    def random_learner(self) -> Learner:
        """A fresh learner seeded with two draws."""
        result = wrap(call(_functions.hv_NewRandomLearner, self._h))
        self._drew(2)
        return result  # type: ignore[return-value]

    def random_seed(self) -> Seed128:
        """A seed of two draws, high then low."""
        result = Seed128._wrap(call(_functions.hv_NewRandomSeed128, self._h))
        self._drew(2)
        return result

    def __str__(self) -> str:
        if self._origin is not None:
            return str(SparseOperation(self.model, self._origin))
        return _functions.hv_SparseOperation_String(self._h)

    def __repr__(self) -> str:
        seed = self.seed
        return (f"<hv.SparseOperation {self.model.name} seed=(0x{seed.high:016x}, "
                f"0x{seed.low:016x}) after {self._draws} draws>")

    def __reduce__(self) -> tuple[Any, ...]:
        seed = self.seed
        return (_restore_operation, (int(self.model), seed.high, seed.low, self._draws))


_PCG_MULTIPLIER = (0x2360ED051FC65DA4 << 64) | 0x4385DF649FCCF645
_PCG_INCREMENT = (0x5851F42D4C957F2D << 64) | 0x14057B7EF767814F
_MASK128 = (1 << 128) - 1


def _pcg_advance(state: int, delta: int) -> int:
    """The 128-bit generator state `delta` draws after `state`, in O(log delta)
    steps: the jump-ahead of hv::PcgGenerator::Advance (Brown's method: the
    affine step s -> M s + C squared once per bit of delta)."""
    step_mult, step_plus = _PCG_MULTIPLIER, _PCG_INCREMENT
    acc_mult, acc_plus = 1, 0
    delta &= _MASK128
    while delta:
        if delta & 1:
            acc_mult = (acc_mult * step_mult) & _MASK128
            acc_plus = (acc_plus * step_mult + step_plus) & _MASK128
        step_plus = ((step_mult + 1) * step_plus) & _MASK128
        step_mult = (step_mult * step_mult) & _MASK128
        delta >>= 1
    return (acc_mult * state + acc_plus) & _MASK128


def _restore_operation(model: int, high: int, low: int, draws: int) -> SparseOperation:
    """An operation made with the model and seed, advanced by `draws` draws.

    The generator state after the draws is computed by jumping ahead, not by
    replaying them, and the native operation is made at that state (its seed
    is the state a stream starts from); the construction seed is kept beside
    it for `seed`, `str` and pickling."""
    check_int(draws, "a number of draws", UINT64)
    state = _pcg_advance((check_int(high, "a seed word", UINT64) << 64)
                         | check_int(low, "a seed word", UINT64), draws)
    op = SparseOperation(model, (state >> 64, state & ((1 << 64) - 1)))
    if draws:
        op._origin = Seed128(high, low)
    op._draws = draws
    return op

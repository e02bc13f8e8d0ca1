"""The load budget: what loading one record may cost.

A record is small next to what it describes (a member record of two bytes
stands for a vector of up to 128 KiB), so a service that loads records from
outside must be able to bound the work. Before anything is built, the
native loader measures the record against a budget and refuses it with
`hv.ResourceExhausted` when it would pass a limit.
"""

from __future__ import annotations

import contextvars
import dataclasses

__all__ = ["LoadBudget", "load_budget", "current_budget", "resolve"]

#: The deepest nesting a composite may have.
MAX_NESTING = 500


@dataclasses.dataclass(frozen=True)
class LoadBudget:
    """The limits of one load.

    - `max_bytes`: memory the load may allocate for the objects it builds,
      estimated from the record before building (1 GiB by default);
    - `max_members`: member records in all the record's collections
      together (1,048,576 by default);
    - `max_depth`: levels of composite nesting (500 by default, which is also
      the most any composite has).
    """

    max_bytes: int = 1 << 30
    max_members: int = 1 << 20
    max_depth: int = MAX_NESTING

    def __post_init__(self) -> None:
        for name in ("max_bytes", "max_members", "max_depth"):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, int):
                raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
            if value < 1:
                raise ValueError(f"{name} must be at least 1, not {value}")
        if self.max_bytes >= 1 << 63 or self.max_members >= 1 << 63:
            raise ValueError("max_bytes and max_members must be below 2**63")
        if self.max_depth > MAX_NESTING:
            raise ValueError(f"max_depth must be at most {MAX_NESTING} (no composite nests "
                             f"deeper), not {self.max_depth}")


DEFAULT = LoadBudget()
_current: contextvars.ContextVar[LoadBudget] = contextvars.ContextVar("hv_load_budget",
                                                                      default=DEFAULT)


def current_budget() -> LoadBudget:
    """The budget that loading records uses here and now."""
    return _current.get()


class load_budget:  # noqa: N801 - used as a function, like contextlib.suppress
    """Within the block, loads of records (`hv.loads`, and unpickling a
    learner, whose pickle is its record) use this budget; limits not given
    stay as they were. Other vectors unpickle from their parts, already
    built, without the record loader.

        with hv.load_budget(max_bytes=4 << 30):
            big = hv.loads(data)

    The setting belongs to the current thread (and asyncio task), and ends
    with the block. Entering gives the budget in force.
    """

    __slots__ = ("_budget", "_tokens")

    def __init__(self, max_bytes: int | None = None, max_members: int | None = None,
                 max_depth: int | None = None) -> None:
        self._budget = resolve(max_bytes, max_members, max_depth)
        self._tokens: list[contextvars.Token[LoadBudget]] = []

    def __enter__(self) -> LoadBudget:
        self._tokens.append(_current.set(self._budget))
        return self._budget

    def __exit__(self, *exc: object) -> None:
        _current.reset(self._tokens.pop())


def resolve(max_bytes: int | None, max_members: int | None,
            max_depth: int | None) -> LoadBudget:
    """The current budget with the limits given replaced."""
    base = _current.get()
    if max_bytes is None and max_members is None and max_depth is None:
        return base
    return LoadBudget(
        max_bytes=base.max_bytes if max_bytes is None else max_bytes,
        max_members=base.max_members if max_members is None else max_members,
        max_depth=base.max_depth if max_depth is None else max_depth,
    )

"""Handle ownership and the calling convention of the native module.

Every object that `_hv` makes lives in its handle registry and reaches
Python as an integer handle. An object of the package that stands for a
library object (an `Owner`: vectors, collections, domains, pods, seeds,
random sources) holds the library object itself and at most one handle:
one made by a `_hv` function takes a reference (`IncRef`) on the handle it
came from when it wraps it; one made by the package's own native functions
gets a handle only when its `_h` is first read, which every call of `_hv`
with the object does. Either way the handle is dropped (`DecRef`) when the
object is collected. Handles that are needed only for the length of one
call (lists of operands, wire records, byte lists) are taken and dropped
by a `Scope`.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any, TypeVar

from . import _functions, _native_ext
from ._errors import HvError, translate

__all__ = ["Owner", "Scope", "call", "check_int", "INT32", "UINT64"]

R = TypeVar("R")

INT32 = (-(1 << 31), (1 << 31) - 1)
UINT64 = (0, (1 << 64) - 1)


def call(fn: Callable[..., R], *args: Any) -> R:
    """Calls a module function, re-raising its failure as an `HvError`."""
    try:
        return fn(*args)
    except RuntimeError as exc:
        if isinstance(exc, HvError):
            raise
        raise translate(exc) from None


def check_int(value: object, what: str, bounds: tuple[int, int] = INT32) -> int:
    """An integer argument, checked against the bounds of its C type."""
    if isinstance(value, bool) or not hasattr(value, "__index__"):
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}")
    number = value.__index__()
    low, high = bounds
    if not low <= number <= high:
        raise ValueError(f"{what} must be between {low} and {high}, got {number}")
    return number


class Owner(_native_ext.Object):
    """Base of every class whose objects may hold a handle of the native
    module.

    The reference on a handle is taken when the object adopts it (or when
    its `_h` is first read) and dropped when the object is deallocated (by
    the native base class).
    """

    __slots__ = ()

    def _adopt(self, handle: int) -> None:
        """Takes a reference on a handle that a module function answered."""
        if handle <= 0:
            raise HvError(f"the native module answered no object for {type(self).__name__}: Internal")
        self._adopt_handle(handle)

    @classmethod
    def _wrap(cls: type[_O], handle: int) -> _O:
        """A new instance owning the handle, made without `__init__`."""
        obj = _native_ext.Object.__new__(cls)
        obj._init_slots()
        obj._adopt(handle)
        return obj

    def _init_slots(self) -> None:
        """Sets the subclasses' own slots to their empty values."""

    @property
    def handle(self) -> int:
        """The handle of the object in the native module's registry (made
        on first use when the object has none).

        It stays valid while this Python object lives; take a reference
        of your own (`_hv.IncRef`) to keep it longer.
        """
        return self._h


_O = TypeVar("_O", bound=Owner)


class Scope:
    """Takes references on handles for the length of a `with` block.

        with Scope() as s:
            lst = s(_functions.Slice_hv_HyperBinary_CTor())
            ...
    """

    __slots__ = ("_handles",)

    def __init__(self) -> None:
        self._handles: list[int] = []

    def __enter__(self) -> Scope:
        return self

    def __call__(self, handle: int) -> int:
        if handle > 0:
            _functions.IncRef(handle)
            self._handles.append(handle)
        return handle

    def __exit__(self, *exc: object) -> None:
        while self._handles:
            _functions.DecRef(self._handles.pop())

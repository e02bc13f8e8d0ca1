"""Labels of groups and classes (`hv.count_groups`, `hv.dask.count_groups`,
the classifiers of `hv.learn`): one rule for all of them.

A label is any hashable value and keeps its identity: `1` stays the int 1
(never the string '1' that `numpy.asarray([1, 'a'])` would make of it), a
tuple stays a tuple. Labels are told apart as a dict tells keys apart
(`1`, `1.0` and `True` are one label, `numpy.int64(1)` and `1` too) and
come back sorted, so that the order of the groups depends on the labels
alone, never on the order of the rows. Hence what is refused, with a clear
error and before anything changes:

- labels that do not sort together (`1` and `'a'`, `None` and `2`,
  tuples whose items do not compare): TypeError, as scikit-learn refuses a
  mix of string and number labels;
- labels with no total order (sets, where neither of `{1}` and `{2}` comes
  first): TypeError;
- NaN, which equals nothing, not even itself, and the infinities:
  ValueError (scikit-learn refuses them as targets too); complex numbers,
  which do not sort: ValueError;
- unhashable labels (lists): TypeError.

Arrays of numbers or strings (numpy dtypes of kind b, i, u, f, U, S) take
numpy's vectorised path; anything else (lists, object arrays) is read item
by item.
"""

from __future__ import annotations

import math
from collections.abc import Hashable, Iterable
from typing import TYPE_CHECKING, Any

from ._vectors import _numpy

if TYPE_CHECKING:
    import numpy as np

__all__ = ["label_codes", "sorted_labels", "label_array"]

_TYPED_KINDS = "biufUS"


def _plain(value: Any) -> Any:
    """A numpy scalar as the Python value it holds."""
    item = getattr(value, "item", None)
    return item() if item is not None and type(value).__module__ == "numpy" else value


def _check_values(distinct: Iterable[Any], what: str) -> None:
    for value in distinct:
        if isinstance(value, complex):
            raise ValueError(f"{what} hold complex numbers: Complex data not supported as "
                             "labels (they do not sort)")
        if isinstance(value, float) and not math.isfinite(value):
            raise ValueError(f"{what} hold NaN or an infinity: a label that is a number "
                             "must be finite (NaN equals nothing, not even itself)")


def sorted_labels(values: Iterable[Hashable], what: str = "labels") -> list[Hashable]:
    """Distinct labels in sorted order; refuses what has no order (see the
    module's notes)."""
    distinct = list(dict.fromkeys(_plain(v) for v in values))
    return [distinct[i] for i in _order(distinct, what)]


def _order(distinct: list[Any], what: str) -> list[int]:
    """The positions of distinct labels in sorted order."""
    _check_values(distinct, what)
    try:
        order = sorted(range(len(distinct)), key=distinct.__getitem__)
        ordered = all(distinct[a] < distinct[b] for a, b in zip(order, order[1:], strict=False))
    except TypeError:
        kinds = sorted({type(v).__name__ for v in distinct})
        raise TypeError(f"{what} of types {', '.join(kinds)} do not sort together: give "
                        "labels of one kind (all numbers, all strings, tuples of "
                        "one layout, ...)") from None
    if not ordered:
        kinds = sorted({type(v).__name__ for v in distinct})
        raise TypeError(f"{what} of types {', '.join(kinds)} have no total order, so the "
                        "order of the groups would depend on the order of the rows")
    return order


def _sequence(labels: Any, count: int, what: str, per: str) -> Any:
    """The labels as a one-dimensional numpy array of a typed kind, or as
    a list of `count` values."""
    np = _numpy()
    if isinstance(labels, (str, bytes)) or not (hasattr(labels, "__iter__")
                                                or hasattr(labels, "__array__")):
        raise TypeError(f"{what} must be a sequence of {count} labels, one per {per}, not "
                        f"{type(labels).__name__}")
    if hasattr(labels, "__array__") and not isinstance(labels, (list, tuple)):
        array = np.asarray(labels)
        if array.ndim != 1 or array.shape[0] != count:
            raise ValueError(f"{what} must be {count} values, one per {per}, got shape "
                             f"{array.shape}")
        return array if array.dtype.kind in _TYPED_KINDS else list(array)
    items = list(labels)
    if len(items) != count:
        raise ValueError(f"{what} must be {count} values, one per {per}, got shape "
                         f"({len(items)},)")
    return items


def label_codes(labels: Any, count: int, what: str = "labels",
                per: str = "row") -> tuple[list[Hashable], np.ndarray]:
    """The distinct labels, sorted, and the position in that list of each
    row's label (int64, one per row). Refusals as the module says."""
    np = _numpy()
    sequence = _sequence(labels, count, what, per)
    if isinstance(sequence, np.ndarray):
        if sequence.dtype.kind == "f" and not np.isfinite(sequence).all():
            _check_values([float("nan")], what)
        distinct, codes = np.unique(sequence, return_inverse=True)
        return distinct.tolist(), np.ascontiguousarray(codes.reshape(-1), dtype=np.int64)
    index: dict[Any, int] = {}
    try:
        codes = np.fromiter((index.setdefault(v, len(index)) for v in sequence),
                            dtype=np.int64, count=count)
    except TypeError as error:
        bad = next((v for v in sequence if not isinstance(v, Hashable)), None)
        if bad is None:
            raise
        raise TypeError(f"{what} must be hashable, got {type(bad).__name__}") from error
    distinct = [_plain(v) for v in index]
    order = _order(distinct, what)
    rank = np.empty(len(order), dtype=np.int64)
    rank[np.asarray(order, dtype=np.int64)] = np.arange(len(order), dtype=np.int64)
    return [distinct[i] for i in order], rank[codes]


def label_array(labels: list[Hashable]) -> np.ndarray:
    """Sorted labels as an array: of numpy's type for them when every label
    comes back from it as it went in (ints as int64, strings as str_, ...),
    otherwise of objects (tuples, big ints, a mix of ints and floats)."""
    np = _numpy()
    try:
        typed = np.array(labels)
    except (ValueError, TypeError, OverflowError):
        typed = None
    if (typed is not None and typed.ndim == 1 and typed.dtype.kind in _TYPED_KINDS
            and all(type(a) is type(b) and a == b
                    for a, b in zip(typed.tolist(), labels, strict=True))):
        return typed
    out = np.empty(len(labels), dtype=object)
    out[:] = [None] * len(labels)
    for i, label in enumerate(labels):
        out[i] = label
    return out

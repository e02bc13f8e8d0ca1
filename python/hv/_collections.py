"""Collections of hypervectors: ordered members of one model, each with a
weight. Sets, sequences and parcels keep one; `hv.bundle` and the frame
measures take them."""

from __future__ import annotations

from collections.abc import Iterable, Iterator
from typing import Any, overload

from . import _functions, _native_ext
from ._base import Owner, Scope, call, check_int
from ._enums import Model
from ._vectors import HyperBinary, _as_vector, _cache, _float_list, _hb_list, _vectors, _weights

__all__ = ["HyperBinarySet", "UniformSet", "WeightedSet"]


def _index(members: tuple[HyperBinary, ...], index: int | slice) -> HyperBinary | tuple[HyperBinary, ...]:
    if isinstance(index, slice):
        return members[index]
    index = check_int(index, "an index", (-(1 << 63), (1 << 63) - 1))
    try:
        return members[index]
    except IndexError:
        raise IndexError(f"index {index} out of range for {len(members)} members") from None


class MemberAccess:
    """`len`, iteration, indexing and `in` over the members that
    `_member_tuple` answers; shared by collections and composites."""

    __slots__ = ()

    def _member_tuple(self) -> tuple[HyperBinary, ...]:
        raise NotImplementedError

    def __len__(self) -> int:
        return len(self._member_tuple())

    def __iter__(self) -> Iterator[HyperBinary]:
        return iter(self._member_tuple())

    @overload
    def __getitem__(self, index: int) -> HyperBinary: ...
    @overload
    def __getitem__(self, index: slice) -> tuple[HyperBinary, ...]: ...
    def __getitem__(self, index: int | slice) -> HyperBinary | tuple[HyperBinary, ...]:
        return _index(self._member_tuple(), index)

    def __contains__(self, vector: object) -> bool:
        return isinstance(vector, HyperBinary) and any(vector == m for m in self._member_tuple())


class HyperBinarySet(MemberAccess, Owner):
    """An ordered collection of vectors of one model, each with a weight.
    `len`, iteration, indexing and `in` reach the members."""

    __slots__ = ()

    def __init__(self, *args: object, **kwargs: object) -> None:
        raise TypeError("hv.HyperBinarySet is the base of hv.UniformSet and hv.WeightedSet")

    @staticmethod
    def _from_handle(handle: int) -> HyperBinarySet:
        """Wraps a collection handle in the class of its kind."""
        result: HyperBinarySet = _native_ext.wrap_collection(handle)
        return result

    @property
    def model(self) -> Model:
        """The model of the members."""
        return Model(call(_functions.hv_HyperBinarySet_Model, self._h))

    @property
    def cardinality(self) -> int:
        """The number of segments of the members' model."""
        return call(_functions.hv_HyperBinarySet_Cardinality, self._h)

    @property
    def width(self) -> int:
        """The number of bits of the members' model."""
        return self.model.width

    @property
    def weights(self) -> tuple[float, ...]:
        """The members' weights as stored (for a weighted collection,
        normalised to add up to 1)."""
        return _cache(self._info, "weights", lambda: _native_ext.member_weights(self))

    def _member_tuple(self) -> tuple[HyperBinary, ...]:
        return _cache(self._info, "members", lambda: _native_ext.members(self))

    def __len__(self) -> int:
        return _functions.hv_HyperBinarySet_Count(self._h)

    def inner_product(self, probe: HyperBinary) -> float:
        """The weighted overlap of the members with a probe."""
        return call(_functions.hv_HyperBinarySet_InnerProd, self._h, _as_vector(probe, "a probe")._h)

    def clone(self) -> HyperBinarySet:
        """A collection of the same kind holding the members' clones."""
        return HyperBinarySet._from_handle(call(_functions.hv_HyperBinarySet_Clone, self._h))

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, HyperBinarySet):
            return NotImplemented
        if type(self) is not type(other) or len(self) != len(other):
            return False
        return (all(a == b for a, b in zip(self, other, strict=True))
                and (isinstance(self, UniformSet) or self.weights == other.weights))

    def __hash__(self) -> int:
        return hash((type(self), tuple(m.stable_hash for m in self), self.weights))

    def __str__(self) -> str:
        return _functions.hv_HyperBinarySet_String(self._h)


class UniformSet(HyperBinarySet):
    """A collection whose members weigh 1/n each."""

    __slots__ = ()

    def __init__(self, members: Iterable[HyperBinary]) -> None:
        vectors = tuple(_vectors(members, "members of a collection"))
        with Scope() as s:
            self._adopt(call(_functions.hv_NewUniformSet, _hb_list(s, vectors)))
        self._info["members"] = vectors

    @property
    def weights(self) -> tuple[float, ...]:
        n = len(self)
        return (1.0 / n,) * n

    def _member_tuple(self) -> tuple[HyperBinary, ...]:
        # A uniform set is also a list container of the module, which may
        # change it: its members are read afresh unless this object made it.
        members = self._info.get("members")
        return members if members is not None else _native_ext.members(self)

    def __repr__(self) -> str:
        return f"hv.UniformSet([{', '.join(str(m) for m in self)}])"

    def __reduce__(self) -> tuple[Any, ...]:
        return (UniformSet, (list(self),))


class WeightedSet(HyperBinarySet):
    """A collection with explicit weights, normalised to add up to 1."""

    __slots__ = ()

    def __init__(self, members: Iterable[HyperBinary], weights: Iterable[float]) -> None:
        vectors = tuple(_vectors(members, "members of a collection"))
        with Scope() as s:
            self._adopt(call(_functions.hv_NewWeightedSet, _float_list(s, _weights(weights)),
                             _hb_list(s, vectors)))
        self._info["members"] = vectors

    def __repr__(self) -> str:
        items = ", ".join(f"{m} ({w:.2f})" for m, w in zip(self, self.weights, strict=True))
        return f"hv.WeightedSet([{items}])"

    def __reduce__(self) -> tuple[Any, ...]:
        return (WeightedSet, (list(self), list(self.weights)))

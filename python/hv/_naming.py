"""The naming records: domains, pods and 128-bit seeds.

A named vector is drawn from a random stream seeded with its domain's id
(the high half) and its pod's seed (the low half). A domain is usually
given by a name and a pod by a word; both are hashed into their numbers.
"""

from __future__ import annotations

from typing import Any

from . import _functions
from ._base import UINT64, Owner, call, check_int
from ._enums import Prewired

__all__ = ["Domain", "Pod", "Seed128", "DomainLike", "PodLike", "SeedLike",
           "as_domain", "as_pod", "as_seed", "hash64"]


class Domain(Owner):
    """A namespace of vectors.

    `Domain("animals")` names a domain (its id is the XXH64 hash of the
    name), `Domain(1234)` gives one by its id, and `Domain()` is the
    default domain (id 0, no name).
    """

    __slots__ = ()

    def __init__(self, value: str | int | None = None) -> None:
        if value is None:
            self._adopt(call(_functions.hv_D0))
        elif isinstance(value, str):
            _check_text(value, "a domain name")
            self._adopt(call(_functions.hv_NewDomainByName, value))
        else:
            self._adopt(call(_functions.hv_NewDomainByID, check_int(value, "a domain id", UINT64)))

    @property
    def id(self) -> int:
        """The high half of the seed of every vector named in the domain."""
        return _functions.hv_Domain_ID(self._h)

    @property
    def name(self) -> str:
        """The domain's name; empty when it was given by id."""
        return _functions.hv_Domain_Name(self._h)

    @property
    def is_default(self) -> bool:
        """Whether this is the default domain (id 0)."""
        return _functions.hv_Domain_IsDefault(self._h)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Domain):
            return NotImplemented
        return (self.id, self.name) == (other.id, other.name)

    def __hash__(self) -> int:
        return hash((Domain, self.id, self.name))

    def __str__(self) -> str:
        return _functions.hv_Domain_String(self._h)

    def __repr__(self) -> str:
        if self.name:
            return f"hv.Domain({self.name!r})"
        if self.id:
            return f"hv.Domain(0x{self.id:016x})"
        return "hv.Domain()"

    def __reduce__(self) -> tuple[Any, ...]:
        if self.name:
            return (Domain, (self.name,))
        return (Domain, (self.id,) if self.id else ())


class Pod(Owner):
    """The name of one vector within a domain.

    `Pod("cat")` names a word (its seed is the XXH64 hash of the word),
    `Pod(42)` gives a bare seed, `Pod(prewired=hv.Prewired.TRUE)` one of
    the prewired symbols, and `Pod()` is the default pod (seed 0).
    """

    __slots__ = ()

    def __init__(self, value: str | int | None = None, prewired: Prewired | int | None = None) -> None:
        if prewired is not None:
            if value is not None:
                raise TypeError("give a pod either a word or seed, or a prewired symbol, not both")
            self._adopt(call(_functions.hv_NewPodByPrewired, check_int(prewired, "a prewired symbol")))
        elif value is None:
            self._adopt(call(_functions.hv_P0))
        elif isinstance(value, str):
            _check_text(value, "a pod's word")
            self._adopt(call(_functions.hv_NewPodByWord, value))
        else:
            self._adopt(call(_functions.hv_NewPodBySeed, check_int(value, "a pod seed", UINT64)))

    @property
    def seed(self) -> int:
        """The low half of the seed of the vector the pod names."""
        return _functions.hv_Pod_Seed(self._h)

    @property
    def prewired(self) -> Prewired | int:
        """The prewired symbol the pod was made from (UNKNOWN for none)."""
        value = _functions.hv_Pod_Prewired(self._h)
        try:
            return Prewired(value)
        except ValueError:
            return value

    @property
    def word(self) -> str:
        """The word the pod was made from; empty for none."""
        return _functions.hv_Pod_Word(self._h)

    @property
    def is_default(self) -> bool:
        """Whether the pod's seed is 0."""
        return _functions.hv_Pod_IsDefault(self._h)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Pod):
            return NotImplemented
        return (self.seed, int(self.prewired), self.word) == (other.seed, int(other.prewired), other.word)

    def __hash__(self) -> int:
        return hash((Pod, self.seed, int(self.prewired), self.word))

    def __str__(self) -> str:
        return _functions.hv_Pod_String(self._h)

    def __repr__(self) -> str:
        prewired = self.prewired
        if prewired:
            name = f"hv.Prewired.{prewired.name}" if isinstance(prewired, Prewired) else str(prewired)
            return f"hv.Pod(prewired={name})"
        if self.word:
            return f"hv.Pod({self.word!r})"
        if self.seed:
            return f"hv.Pod(0x{self.seed:016x})"
        return "hv.Pod()"

    def __reduce__(self) -> tuple[Any, ...]:
        if self.prewired:
            return (Pod, (None, int(self.prewired)))
        if self.word:
            return (Pod, (self.word,))
        return (Pod, (self.seed,) if self.seed else ())


class Seed128(Owner):
    """A 128-bit seed of a random stream: a high and a low 64-bit word.

    `Seed128(high, low)`; `Seed128.of(x)` also takes a 128-bit integer or
    a (high, low) pair.
    """

    __slots__ = ()

    def __init__(self, high: int = 0, low: int = 0) -> None:
        self._adopt(call(_functions.hv_NewSeed128, check_int(high, "the high word of a seed", UINT64),
                         check_int(low, "the low word of a seed", UINT64)))

    @classmethod
    def of(cls, value: SeedLike) -> Seed128:
        """A seed from a Seed128, a (high, low) pair, a 128-bit integer or None (zero)."""
        return as_seed(value)

    @property
    def high(self) -> int:
        """The high 64-bit word."""
        return _functions.hv_Seed128_High(self._h)

    @property
    def low(self) -> int:
        """The low 64-bit word."""
        return _functions.hv_Seed128_Low(self._h)

    @property
    def is_zero(self) -> bool:
        """Whether both words are 0."""
        return _functions.hv_Seed128_IsZero(self._h)

    def __int__(self) -> int:
        return self.high << 64 | self.low

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Seed128):
            return NotImplemented
        return int(self) == int(other)

    def __hash__(self) -> int:
        return hash((Seed128, int(self)))

    def __str__(self) -> str:
        return _functions.hv_Seed128_String(self._h)

    def __repr__(self) -> str:
        return f"hv.Seed128(0x{self.high:016x}, 0x{self.low:016x})"

    def __reduce__(self) -> tuple[Any, ...]:
        return (Seed128, (self.high, self.low))


DomainLike = Domain | str | int | None
PodLike = Pod | str | int | None
SeedLike = Seed128 | tuple[int, int] | int | None


def _check_text(text: str, what: str) -> None:
    if "\0" in text:
        raise ValueError(f"{what} must not contain a NUL character")


def as_domain(value: DomainLike) -> Domain:
    """A domain from a Domain, a name, an id or None (the default domain)."""
    if isinstance(value, Domain):
        return value
    if value is None or isinstance(value, str) or (hasattr(value, "__index__") and not isinstance(value, bool)):
        return Domain(value)
    raise TypeError(f"a domain must be a hv.Domain, a name or an id, not {type(value).__name__}")


def as_pod(value: PodLike) -> Pod:
    """A pod from a Pod, a word, a seed or None (the default pod)."""
    if isinstance(value, Pod):
        return value
    if isinstance(value, Prewired):
        return Pod(prewired=value)
    if value is None or isinstance(value, str) or (hasattr(value, "__index__") and not isinstance(value, bool)):
        return Pod(value)
    raise TypeError(f"a pod must be a hv.Pod, a word or a seed, not {type(value).__name__}")


def as_seed(value: SeedLike) -> Seed128:
    """A seed from a Seed128, a (high, low) pair, a 128-bit integer or None (zero)."""
    if isinstance(value, Seed128):
        return value
    if value is None:
        return Seed128()
    if isinstance(value, tuple):
        if len(value) != 2:
            raise ValueError(f"a seed pair must be (high, low), got {len(value)} values")
        return Seed128(*value)
    number = check_int(value, "a seed", (0, (1 << 128) - 1))
    return Seed128(number >> 64, number & ((1 << 64) - 1))


def hash64(data: str | bytes) -> int:
    """The XXH64 hash (seed 0) that names domains and pods: of a text's UTF-8
    bytes, or of bytes."""
    if isinstance(data, str):
        _check_text(data, "the hashed text")
        return call(_functions.hv_Hash64FromString, data)
    if isinstance(data, (bytes, bytearray, memoryview)):
        handle = call(_functions.Slice_byte_from_bytes, bytes(data))
        _functions.IncRef(handle)
        try:
            return call(_functions.hv_Hash64FromBytes, handle)
        finally:
            _functions.DecRef(handle)
    raise TypeError(f"hash64() takes a str or bytes, not {type(data).__name__}")

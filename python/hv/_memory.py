"""Item memory: known vectors under labels, for turning a noisy vector into
the known one it is closest to ("clean-up")."""

from __future__ import annotations

import os
from collections.abc import Hashable, Iterable, Iterator, Mapping
from typing import TYPE_CHECKING, Any

from ._block import Block
from ._enums import Model
from ._vectors import HyperBinary, _as_vector, _numpy, as_model

if TYPE_CHECKING:
    import numpy as np

__all__ = ["ItemMemory"]


class ItemMemory:
    """Labels (any hashable) with their vectors, kept in one block.

    `memory[label] = vector` (or `add`, `extend`) stores a vector; `cleanup
    (vector)` answers the label of the stored vector with the highest
    overlap and that overlap; `topk` the k best, ties to the one stored
    first. `in`, `len`, iteration over the labels, `memory[label]` and `del
    memory[label]` work as on a dict. All vectors have one model.

    Not safe for use by several threads at once while it changes.
    """

    __slots__ = ("_labels", "_index", "_block", "_pending", "_model")

    def __init__(self, items: Mapping[Hashable, HyperBinary]
                 | Iterable[tuple[Hashable, HyperBinary]] | None = None, *,
                 model: Model | int | None = None) -> None:
        self._labels: list[Hashable] = []
        self._index: dict[Hashable, int] = {}
        self._block: Block | None = None
        self._pending: list[HyperBinary] = []  # rows added since the block was built
        self._model: Model | None = None if model is None else as_model(model)
        if items is not None:
            self.extend(items)

    # -- storing
    def __setitem__(self, label: Hashable, vector: HyperBinary) -> None:
        hash(label)  # an unhashable label raises TypeError before anything changes
        v = _as_vector(vector, "an item memory's vector")
        if self._model is None:
            self._model = v.model
        elif v.model != self._model:
            raise ValueError(f"an item memory of {self._model.name} cannot hold a vector of "
                             f"{v.model.name}")
        if label in self._index:
            # Replacing a vector rebuilds the block with the new row in place.
            rows = self._rows()
            rows[self._index[label]] = v
            self._block, self._pending = Block.of(rows), []
            return
        self._index[label] = len(self._labels)
        self._labels.append(label)
        self._pending.append(v)

    def add(self, label: Hashable, vector: HyperBinary) -> None:
        """Stores a vector under a label (replacing one stored under it)."""
        self[label] = vector

    def extend(self, items: Mapping[Hashable, HyperBinary]
               | Iterable[tuple[Hashable, HyperBinary]]) -> None:
        """Stores (label, vector) pairs, or a mapping's items."""
        pairs = items.items() if isinstance(items, Mapping) else items
        for pair in pairs:
            if not isinstance(pair, tuple) or len(pair) != 2:
                raise TypeError(f"an item memory takes (label, vector) pairs, got {pair!r}")
            self[pair[0]] = pair[1]

    def __delitem__(self, label: Hashable) -> None:
        position = self._index.pop(label)
        keep = [i for i in range(len(self._labels)) if i != position]
        block = self._full()
        self._labels.pop(position)
        self._index = {lab: i for i, lab in enumerate(self._labels)}
        self._block = block[keep] if keep else None
        self._pending = []

    def remove(self, label: Hashable) -> None:
        """Removes the vector stored under a label (KeyError if none is)."""
        del self[label]

    # -- reading
    def _full(self) -> Block:
        """The block of every stored vector, in the order they were stored."""
        if self._pending:
            added = Block.of(self._pending)
            self._block = added if self._block is None else Block.concat(self._block, added)
            self._pending = []
        if self._block is None:
            raise LookupError("the item memory is empty")
        return self._block

    def _rows(self) -> list[HyperBinary]:
        return list(self._full()) if self._labels else []

    @property
    def block(self) -> Block:
        """The stored vectors as a block, row i under `labels[i]`."""
        return self._full()

    @property
    def labels(self) -> list[Hashable]:
        return list(self._labels)

    @property
    def model(self) -> Model | None:
        return self._model

    def __len__(self) -> int:
        return len(self._labels)

    def __contains__(self, label: object) -> bool:
        try:
            return label in self._index
        except TypeError:
            return False

    def __iter__(self) -> Iterator[Hashable]:
        return iter(list(self._labels))

    def __getitem__(self, label: Hashable) -> HyperBinary:
        position = self._index[label]
        row: HyperBinary = self._full()[position]
        return row

    # -- clean-up
    def cleanup(self, vector: HyperBinary) -> tuple[Hashable, int]:
        """The label of the stored vector closest to `vector` (highest
        overlap, the first stored on ties) and that overlap."""
        indices, scores = self._full().topk(_as_vector(vector, "the vector to clean up"), 1)
        return self._labels[int(indices[0])], int(scores[0])

    def topk(self, vector: HyperBinary, k: int) -> list[tuple[Hashable, int]]:
        """The k stored vectors closest to `vector`, best first: (label,
        overlap) pairs."""
        indices, scores = self._full().topk(_as_vector(vector, "the vector to clean up"), k)
        return [(self._labels[int(i)], int(s)) for i, s in zip(indices, scores, strict=True)]

    def cleanup_many(self, vectors: Block | Iterable[HyperBinary]) -> tuple[list[Hashable], np.ndarray]:
        """`cleanup` of many vectors at once: their labels, and their
        overlaps as an int32 array."""
        indices, scores = self._full().topk(vectors if isinstance(vectors, Block) else list(vectors), 1)
        return [self._labels[int(i)] for i in indices[:, 0]], scores[:, 0]

    # -- persistence
    def save(self, path: str | os.PathLike[str]) -> None:
        """Writes the memory to a `.npz` file: the model, the packed rows and
        the labels (pickled: load only files you trust)."""
        np = _numpy()
        block = self._full() if self._labels else None
        labels = np.empty(len(self._labels), dtype=object)
        labels[:] = self._labels
        np.savez(path, model=np.int32(int(self._model) if self._model else 0),
                 packed=np.frombuffer(bytes(block.packed) if block is not None else b"", np.uint8),
                 labels=labels)

    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> ItemMemory:
        """The memory `save` wrote, exactly."""
        np = _numpy()
        with np.load(path, allow_pickle=True) as data:
            model = int(data["model"])
            labels = list(data["labels"])
            packed = data["packed"].tobytes()
        memory = cls(model=model if model else None)
        if labels:
            block = Block.from_packed(packed, model, len(labels))
            memory._labels = labels
            memory._index = {label: i for i, label in enumerate(labels)}
            if len(memory._index) != len(labels):
                raise ValueError("the file's labels are not unique")
            memory._block = block
        return memory

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, ItemMemory):
            return NotImplemented
        if self._labels != other._labels or self._model != other._model:
            return False
        return not self._labels or self._full() == other._full()

    __hash__ = None  # type: ignore[assignment]

    def __reduce__(self) -> tuple[Any, ...]:
        block = self._full() if self._labels else None
        return (_restore_memory, (self._model and int(self._model), list(self._labels), block))

    def __repr__(self) -> str:
        model = self._model.name if self._model else "no model yet"
        return f"<hv.ItemMemory of {len(self)} items, {model}>"


def _restore_memory(model: int | None, labels: list[Hashable], block: Block | None) -> ItemMemory:
    memory = ItemMemory(model=model)
    if block is not None:
        memory._labels = labels
        memory._index = {label: i for i, label in enumerate(labels)}
        memory._block = block
    return memory

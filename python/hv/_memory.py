"""Item memory: known vectors under labels, for turning a noisy vector into
the known one it is closest to ("clean-up")."""

from __future__ import annotations

import json
import os
import pickle
import threading
import weakref
import zipfile
from collections.abc import Hashable, Iterable, Iterator, Mapping
from typing import TYPE_CHECKING, Any, TypeAlias, overload

from . import _budget, _native_ext
from ._block import Block, many_queries, query_block, threads
from ._enums import Model
from ._errors import FailedPrecondition, ResourceExhausted
from ._search import SearchIndex
from ._vectors import HyperBinary, _as_vector, _numpy, as_model, model_mismatch

if TYPE_CHECKING:
    import numpy as np

__all__ = ["ItemMemory"]

# What a reader sees, replaced whole by each write: the block of every stored
# row (None while there is none), its row count, the labels and the index
# (label -> row). A write that only adds rows appends to the labels list and
# the index in place before it publishes the longer block; a reader keeps
# to the first `count` labels and to index entries below `count`, so it
# sees its snapshot whole. Any other write makes a new list and a new index.
_State: TypeAlias = tuple[Block | None, int, list[Hashable], dict[Hashable, int]]
_EMPTY_MESSAGE = "the item memory is empty"

# The memories whose write lock a fork may have copied while another thread
# held it: the child gets fresh locks (it has only the forking thread).
# (A memory is unhashable, as a dict is, so they go by id.)
_memories: weakref.WeakValueDictionary[int, ItemMemory] = weakref.WeakValueDictionary()


def _after_fork_in_child() -> None:
    for memory in list(_memories.values()):
        memory._lock = threading.RLock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


class ItemMemory:
    """Labels (any hashable) with their vectors, kept in one block.

    `memory[label] = vector` (or `add`, `extend`) stores a vector; `cleanup
    (vector)` answers the label of the stored vector with the highest
    overlap and that overlap; `topk` the k best, ties to the one stored
    first. Both take many vectors too (a block or an iterable of them) and
    then answer one item per vector, as every search of the package does.
    `in`, `len`, iteration over the labels, `memory[label]` and `del
    memory[label]` work as on a dict. All vectors have one model.

    Adding a vector costs the same whether or not the memory is searched in
    between: the block grows in room left behind its rows, so n adds copy
    O(n) rows in all. Replacing or removing a vector copies the block.

    With `index=True` the memory keeps a `hv.SearchIndex` of its rows beside
    them, which answers clean-ups and `topk` without reading every row
    (the same answers: the index is exact), for about twice the rows'
    memory more. Adding vectors grows the index as it grows the block;
    replacing one builds it afresh. Worth it from a few thousand vectors,
    or from a few hundred at the widest models.

    Threads: any number of threads may read a memory (clean-up, `topk`,
    lookups, iteration, `block`, `save`, pickling) while others write to it.
    A read never changes the memory and sees it as it was between two whole
    writes. Writes (`add`, `extend`, `memory[label] = v`, `del`) take the
    memory's lock, so they happen one at a time, each whole, in the order
    they get the lock; an `extend` is one write. A series of calls is not
    one step: a thread that reads and then writes on what it read needs its
    own lock.
    """

    __slots__ = ("_state", "_model", "_lock", "_indexed", "_search", "__weakref__")

    def __init__(self, items: Mapping[Hashable, HyperBinary]
                 | Iterable[tuple[Hashable, HyperBinary]] | None = None, *,
                 model: Model | int | None = None, index: bool = False) -> None:
        self._state: _State = (None, 0, [], {})
        self._model: Model | None = None if model is None else as_model(model)
        self._lock = threading.RLock()
        if not isinstance(index, bool):
            raise TypeError(f"index must be True or False, not {type(index).__name__}")
        self._indexed = index
        # The search index of one block of the state, and that block: a
        # reader whose state holds another block (a write in between) scans
        # instead, with the same answer.
        self._search: tuple[Block, SearchIndex] | None = None
        _memories[id(self)] = self
        if items is not None:
            self.extend(items)

    # -- storing
    def __setitem__(self, label: Hashable, vector: HyperBinary) -> None:
        self._write([(label, vector)])

    def add(self, label: Hashable, vector: HyperBinary) -> None:
        """Stores a vector under a label (replacing one stored under it)."""
        self._write([(label, vector)])

    def extend(self, items: Mapping[Hashable, HyperBinary]
               | Iterable[tuple[Hashable, HyperBinary]]) -> None:
        """Stores (label, vector) pairs, or a mapping's items, in one write:
        all of them, or none when one of them is refused."""
        pairs = list(items.items()) if isinstance(items, Mapping) else list(items)
        for pair in pairs:
            if not isinstance(pair, tuple) or len(pair) != 2:
                raise TypeError(f"an item memory takes (label, vector) pairs, got {pair!r}")
        self._write(pairs)

    def _write(self, pairs: list[tuple[Any, Any]]) -> None:
        """Stores the pairs in order (a later vector under a label replaces
        an earlier one), after checking all of them."""
        checked = []
        for label, vector in pairs:
            hash(label)  # an unhashable label raises TypeError before anything changes
            checked.append((label, _as_vector(vector, "an item memory's vector")))
        if not checked:
            return
        with self._lock:
            model = checked[0][1].model if self._model is None else self._model
            for _, v in checked:
                if v.model != model:
                    raise model_mismatch("an item memory", model, "a vector", v.model)
            block, count, labels, index = self._whole()
            added: dict[Hashable, int] = {}  # new label -> row
            rows: list[HyperBinary] = []  # the new rows, in order
            replacing: dict[int, HyperBinary] = {}  # stored row -> its new vector
            for label, v in checked:
                row = added[label] if label in added else index.get(label, count)
                if row < count:
                    replacing[row] = v
                elif label in added:
                    rows[row - count] = v
                else:
                    added[label] = count + len(rows)
                    rows.append(v)
            # Build first: a failure here leaves the memory as it was.
            if replacing:
                assert block is not None  # the replaced rows are stored
                np = _numpy()
                # The new rows, then the replacing ones, behind the stored
                # rows; one take puts each where it belongs.
                joined = _native_ext.block_concat(block, Block.of(rows + list(replacing.values())))
                order = np.arange(count + len(rows), dtype=np.int64)
                order[list(replacing)] = np.arange(count + len(rows),
                                                   count + len(rows) + len(replacing))
                block = _native_ext.block_take(joined, order)
                self._index_afresh(block)
            elif block is None:
                block = Block.of(rows)
                self._index_afresh(block)
            else:
                old, new = block, Block.of(rows)
                block = _native_ext.block_append(block, new)
                self._index_added(old, block, new)
            fresh = len(rows)
            self._model = model
            labels.extend(added)
            index.update(added)
            self._state = (block, count + fresh, labels, index)

    # -- the search index: made before the state it serves is published
    def _index_afresh(self, block: Block | None) -> None:
        if self._indexed:
            self._search = None if block is None else (block, SearchIndex(block))

    def _index_added(self, old: Block, block: Block, rows: Block) -> None:
        search = self._search
        if not self._indexed:
            return
        if search is None or search[0] is not old:
            self._index_afresh(block)
            return
        # Indexed now, not by a background merge: each state's index is a
        # value of its own, which a merge would leave behind.
        grown = _native_ext.index_add(search[1]._index, rows, threads(), False)
        self._search = (block, SearchIndex._of_capsule(grown))

    def _searcher(self, block: Block) -> Block | SearchIndex:
        search = self._search
        return search[1] if search is not None and search[0] is block else block

    @property
    def indexed(self) -> bool:
        """Whether the memory keeps a search index of its rows."""
        return self._indexed

    def _whole(self) -> _State:
        """The state for a write, rid of labels a write cut short left
        behind its rows (a fork in the middle of one, say). Under the lock."""
        block, count, labels, index = self._state
        if len(labels) > count:
            for label in labels[count:]:
                if index.get(label, -1) >= count:
                    del index[label]
            del labels[count:]
        return block, count, labels, index

    def __delitem__(self, label: Hashable) -> None:
        with self._lock:
            block, count, labels, index = self._whole()
            position = index[label]
            if block is None or count == 1:
                self._index_afresh(None)
                self._state = (None, 0, [], {})
                return
            np = _numpy()
            keep = np.delete(np.arange(count, dtype=np.int64), position)
            smaller = _native_ext.block_take(block, keep)
            search = self._search
            if self._indexed and search is not None and search[0] is block:
                fewer = SearchIndex._of_capsule(search[1]._index)
                fewer.remove([position])
                self._search = (smaller, fewer)
            else:
                self._index_afresh(smaller)
            rest = labels[:position] + labels[position + 1:]
            self._state = (smaller, count - 1, rest, {lab: i for i, lab in enumerate(rest)})

    def remove(self, label: Hashable) -> None:
        """Removes the vector stored under a label (KeyError if none is)."""
        del self[label]

    # -- reading: one snapshot of the state per call
    def _full(self) -> tuple[Block, list[Hashable]]:
        """The block of every stored vector and the list whose first rows
        are their labels."""
        block, _, labels, _ = self._state
        if block is None:
            raise LookupError(_EMPTY_MESSAGE)
        return block, labels

    @property
    def block(self) -> Block:
        """The stored vectors as a block, row i under `labels[i]`."""
        return self._full()[0]

    @property
    def labels(self) -> list[Hashable]:
        _, count, labels, _ = self._state
        return labels[:count]

    @property
    def model(self) -> Model | None:
        return self._model

    def __len__(self) -> int:
        return self._state[1]

    def __contains__(self, label: object) -> bool:
        _, count, _, index = self._state
        try:
            return index.get(label, count) < count
        except TypeError:
            return False

    def __iter__(self) -> Iterator[Hashable]:
        return iter(self.labels)

    def __getitem__(self, label: Hashable) -> HyperBinary:
        block, count, _, index = self._state
        position = index.get(label, count)
        if block is None or position >= count:
            raise KeyError(label)
        row: HyperBinary = block[position]
        return row

    # -- clean-up
    @overload
    def cleanup(self, vectors: HyperBinary) -> tuple[Hashable, int]: ...
    @overload
    def cleanup(self, vectors: Block | Iterable[HyperBinary]) -> tuple[list[Hashable], np.ndarray]: ...
    def cleanup(self, vectors: HyperBinary | Block | Iterable[HyperBinary]
                ) -> tuple[Hashable, int] | tuple[list[Hashable], np.ndarray]:
        """The label of the stored vector closest to a vector (highest
        overlap, the first stored on ties) and that overlap, an int. For
        many vectors (a block or an iterable of them) it answers as
        `cleanup_many`: their labels as a list, their overlaps as an int32
        array of shape (queries,)."""
        if isinstance(vectors, HyperBinary):
            block, labels = self._full()
            indices, scores = self._searcher(block).topk(vectors, 1)
            return labels[int(indices[0])], int(scores[0])
        return self.cleanup_many(vectors)

    @overload
    def topk(self, vectors: HyperBinary, k: int) -> list[tuple[Hashable, int]]: ...
    @overload
    def topk(self, vectors: Block | Iterable[HyperBinary], k: int) -> list[list[tuple[Hashable, int]]]: ...
    def topk(self, vectors: HyperBinary | Block | Iterable[HyperBinary], k: int
             ) -> list[tuple[Hashable, int]] | list[list[tuple[Hashable, int]]]:
        """The k stored vectors closest to a vector, best first: (label,
        overlap) pairs, ties to the one stored first; fewer when fewer are
        stored. For many vectors (a block or an iterable of them), one such
        list per vector."""
        block, labels = self._full()
        queries = query_block(vectors, block.model, "the vectors to clean up")
        indices, scores = self._searcher(block).topk(queries, k)
        found = [[(labels[int(i)], int(s)) for i, s in zip(row_i, row_s, strict=True)]
                 for row_i, row_s in zip(indices, scores, strict=True)]
        return found[0] if isinstance(vectors, HyperBinary) else found

    def cleanup_many(self, vectors: Block | Iterable[HyperBinary]) -> tuple[list[Hashable], np.ndarray]:
        """`cleanup` of many vectors at once (a block or an iterable of
        them, even of one or none): their labels as a list, and their
        overlaps as an int32 array of shape (queries,)."""
        block, labels = self._full()
        queries = query_block(many_queries(vectors, "cleanup_many"), block.model, "the vectors to clean up")
        indices, scores = self._searcher(block).topk(queries, 1)
        return [labels[int(i)] for i in indices[:, 0]], scores[:, 0]

    # -- persistence
    def save(self, path: str | os.PathLike[str]) -> None:
        """Writes the memory to a `.npz` file: the model, the packed rows and
        the labels. Labels of plain types (str, int, float, bool, None,
        bytes, and tuples of them) are written as text; a memory with any
        other label has its labels pickled, and loading it then takes
        `allow_pickle=True`."""
        np = _numpy()
        block, count, labels, _ = self._state
        labels = labels[:count]
        packed = np.frombuffer(bytes(block.packed) if block is not None else b"", np.uint8)
        model = np.int32(int(self._model) if self._model else 0)
        text = _labels_as_text(labels)
        if text is not None:
            np.savez(path, model=model, packed=packed,
                     label_text=np.frombuffer(text.encode("ascii"), np.uint8))
        else:
            pickled = np.empty(count, dtype=object)
            pickled[:] = labels
            np.savez(path, model=model, packed=packed, labels=pickled)

    @classmethod
    def load(cls, path: str | os.PathLike[str], *, allow_pickle: bool = False,
             max_bytes: int | None = None, index: bool = False) -> ItemMemory:
        """The memory `save` wrote, exactly.

        A file whose labels are pickled (labels of other types than the
        plain ones, or any file of earlier versions) loads only with
        `allow_pickle=True`: unpickling runs code that the file chooses, so
        pass it only for files you trust. A file that is not a memory's, or
        is damaged, raises `hv.FailedPrecondition`; one whose arrays would
        take more than the load budget's `max_bytes` (see `hv.LoadBudget`)
        raises `hv.ResourceExhausted` before they are read. `index=True`
        gives the loaded memory a search index, as the constructor's.
        """
        budget = _budget.resolve(max_bytes, None, None).max_bytes
        arrays = _read_npz(path, allow_pickle, budget)
        np = _numpy()
        model_array, packed = arrays["model"], arrays["packed"]
        if model_array.shape != () or model_array.dtype.kind not in "iu":
            raise _damaged(path, "the model is not an integer")
        model = int(model_array)
        if model != 0 and model not in {int(m) for m in Model}:
            raise _damaged(path, f"unknown model {model}")
        if packed.dtype != np.uint8 or packed.ndim != 1:
            raise _damaged(path, "the packed rows are not bytes")
        if "label_text" in arrays:
            text = arrays["label_text"]
            if text.dtype != np.uint8 or text.ndim != 1:
                raise _damaged(path, "the labels' text is not bytes")
            labels = _labels_from_text(path, text.tobytes())
        else:
            objects = arrays["labels"]
            if objects.ndim != 1:
                raise _damaged(path, "the labels are not a list")
            labels = objects.tolist()
        try:
            positions = {label: i for i, label in enumerate(labels)}
        except TypeError as e:
            raise _damaged(path, f"a label is not hashable ({e})") from None
        if len(positions) != len(labels):
            raise _damaged(path, "the file's labels are not unique")
        memory = cls(model=model if model else None, index=index)
        if not labels and packed.size == 0:
            return memory
        if model == 0:
            raise _damaged(path, f"{len(labels)} labels without a model")
        row_bytes = Model(model).packed_size
        if packed.size != len(labels) * row_bytes:
            raise _damaged(path, f"{packed.size} bytes of rows for {len(labels)} labels of "
                                 f"{row_bytes} bytes")
        block = Block.from_packed(packed, model, len(labels))
        memory._index_afresh(block)
        memory._state = (block, len(labels), labels, positions)
        return memory

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, ItemMemory):
            return NotImplemented
        mine, theirs = self._state, other._state
        if mine[2][:mine[1]] != theirs[2][:theirs[1]] or self._model != other._model:
            return False
        return mine[0] == theirs[0]

    __hash__ = None  # type: ignore[assignment]

    def __reduce__(self) -> tuple[Any, ...]:
        block, count, labels, _ = self._state
        return (_restore_memory, (self._model and int(self._model), labels[:count], block,
                                  self._indexed))

    def __repr__(self) -> str:
        model = self._model.name if self._model else "no model yet"
        return f"<hv.ItemMemory of {len(self)} items, {model}>"


def _restore_memory(model: int | None, labels: list[Hashable], block: Block | None,
                    indexed: bool = False) -> ItemMemory:
    memory = ItemMemory(model=model, index=indexed)
    if block is not None:
        memory._index_afresh(block)
        memory._state = (block, len(labels), labels, {label: i for i, label in enumerate(labels)})
    return memory


# -- the labels as text: JSON with a tag for what JSON has not

class _NotPlain(Exception):
    pass


def _plain(label: object) -> object:
    """A label of a plain type as a JSON value; _NotPlain for any other.
    Types are matched exactly: a subclass (a numpy scalar, an enum) would
    come back as its base type."""
    kind = type(label)
    if label is None or kind in (str, int, float, bool):
        return label
    if kind is bytes:
        assert isinstance(label, bytes)
        return {"b": label.hex()}
    if kind is tuple:
        assert isinstance(label, tuple)
        return {"t": [_plain(item) for item in label]}
    raise _NotPlain


def _labels_as_text(labels: list[Hashable]) -> str | None:
    """The labels as ASCII JSON, or None when one is of no plain type."""
    try:
        return json.dumps([_plain(label) for label in labels], ensure_ascii=True,
                          separators=(",", ":"))
    except (_NotPlain, RecursionError, ValueError):  # ValueError: an int too long for text
        return None


def _label(value: object) -> Hashable:
    if isinstance(value, dict):
        if value.keys() == {"b"} and isinstance(value["b"], str):
            return bytes.fromhex(value["b"])
        if value.keys() == {"t"} and isinstance(value["t"], list):
            return tuple(_label(item) for item in value["t"])
        raise ValueError(f"no label is written as {value!r:.60}")
    if isinstance(value, list):
        raise ValueError(f"no label is written as {value!r:.60}")
    assert value is None or isinstance(value, (str, int, float))
    return value


def _labels_from_text(path: str | os.PathLike[str], data: bytes) -> list[Hashable]:
    try:
        values = json.loads(data.decode("ascii"))
        if not isinstance(values, list):
            raise ValueError("the labels' text is not a list")
        return [_label(value) for value in values]
    except (ValueError, RecursionError) as e:  # UnicodeDecodeError and JSONDecodeError too
        raise _damaged(path, f"the labels' text does not read ({e})") from None


# -- reading the file

def _damaged(path: str | os.PathLike[str], why: str) -> FailedPrecondition:
    return FailedPrecondition(f"damaged item memory file {os.fspath(path)!r}: {why}?", 9)


_ARRAYS = ("model", "packed")
_PICKLE_ADVICE = ("its labels are pickled, and unpickling runs code that the file chooses: "
                  "pass allow_pickle=True to load it if you trust it")


def _read_npz(path: str | os.PathLike[str], allow_pickle: bool,
              max_bytes: int) -> dict[str, np.ndarray]:
    """The arrays of a memory's file, each checked against the budget by its
    header before it is read."""
    np = _numpy()
    fmt = np.lib.format
    arrays: dict[str, Any] = {}
    try:
        with open(path, "rb") as file:
            if file.read(4) != b"PK\x03\x04":  # np.load would take other files for pickles
                raise _damaged(path, "not an .npz file")
            file.seek(0)
            with zipfile.ZipFile(file) as archive:
                names = set(archive.namelist())
                if "label_text.npy" in names:
                    wanted = (*_ARRAYS, "label_text")
                elif "labels.npy" in names:
                    wanted = (*_ARRAYS, "labels")
                else:
                    raise _damaged(path, "no labels")
                total = 0
                for name in wanted:
                    if name + ".npy" not in names:
                        raise _damaged(path, f"no array {name!r}")
                    with archive.open(name + ".npy") as member:
                        version = fmt.read_magic(member)
                        if version == (1, 0):
                            shape, fortran, dtype = fmt.read_array_header_1_0(member)
                        elif version == (2, 0):
                            shape, fortran, dtype = fmt.read_array_header_2_0(member)
                        else:
                            raise _damaged(path, f"array {name!r} of format {version}")
                        if dtype.hasobject and name != "labels":
                            # Only labels are ever pickled: nothing else is unpickled, allowed or not.
                            raise _damaged(path, f"array {name!r} holds objects")
                        if dtype.hasobject and not allow_pickle:
                            raise ValueError(f"cannot load {os.fspath(path)!r}: {_PICKLE_ADVICE}")
                        items = 1
                        for n in shape:
                            items *= n
                        # The packed rows are read, then copied into the block.
                        size = items * (8 if dtype.hasobject else dtype.itemsize)
                        total += 2 * size if name == "packed" else size
                        if fortran or (not dtype.hasobject and
                                       size > archive.getinfo(name + ".npy").file_size):
                            raise _damaged(path, f"array {name!r} is cut short")
                        if total > max_bytes:
                            raise ResourceExhausted(
                                f"the item memory file {os.fspath(path)!r} holds more than the "
                                f"load budget's max_bytes ({max_bytes})", 8)
                    with archive.open(name + ".npy") as member:
                        arrays[name] = fmt.read_array(member, allow_pickle=allow_pickle)
    except (FailedPrecondition, ResourceExhausted, FileNotFoundError, IsADirectoryError,
            PermissionError):
        raise
    except ValueError as e:
        if "allow_pickle" in str(e):
            raise
        raise _damaged(path, str(e)) from None
    except (zipfile.BadZipFile, EOFError, OSError, pickle.UnpicklingError, TypeError,
            AttributeError, ImportError, IndexError, KeyError) as e:
        raise _damaged(path, f"{type(e).__name__}: {e}") from None
    return arrays

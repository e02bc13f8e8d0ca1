"""Item memory: labels with their vectors in a block, and clean-up of noisy
vectors to the stored ones."""

import io
import json
import pickle
import threading
import zipfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import hv

MODEL = hv.Model.MODEL_16M_12BIT


def animals():
    return {name: hv.sparkle(name, model=MODEL, domain="zoo") for name in ("cat", "dog", "cow", "emu")}


def noisy(vector, seed):
    # Half the segments from the vector, half from noise.
    return hv.bundle(vector, hv.sparkle(f"noise{seed}", model=MODEL), seed=seed)


def test_cleanup_finds_the_stored_vector_under_noise():
    items = animals()
    memory = hv.ItemMemory(items)
    assert len(memory) == 4 and "cat" in memory and "yak" not in memory and [] not in memory
    assert list(memory) == list(items) and memory["dog"] == items["dog"]
    for i, (name, vector) in enumerate(items.items()):
        label, score = memory.cleanup(noisy(vector, i))
        assert label == name and score > MODEL.cardinality // 3
    labels, scores = memory.cleanup_many([noisy(v, 9) for v in items.values()])
    assert labels == list(items) and scores.dtype.kind == "i"
    best = memory.topk(items["cow"], 2)
    assert best[0] == ("cow", MODEL.cardinality) and len(best) == 2


def test_labels_are_any_hashable_and_ties_go_to_the_first_stored():
    a = hv.sparkle("a", model=MODEL)
    memory = hv.ItemMemory([((1, "x"), a), (frozenset({2}), a), (None, hv.sparkle("b", model=MODEL))])
    assert memory.cleanup(a) == ((1, "x"), MODEL.cardinality)
    memory[(1, "x")] = hv.sparkle("c", model=MODEL)  # replaces in place
    assert memory.cleanup(a)[0] == frozenset({2}) and memory.labels[0] == (1, "x")
    del memory[frozenset({2})]
    assert memory.labels == [(1, "x"), None] and memory.cleanup(a)[1] < MODEL.cardinality


def test_growing_one_by_one_equals_building_at_once():
    items = animals()
    memory = hv.ItemMemory()
    for name, vector in items.items():
        memory.add(name, vector)
        assert memory.cleanup(vector) == (name, MODEL.cardinality)
    assert memory == hv.ItemMemory(items) and memory.block == hv.Block.of(items.values())


def test_a_memory_saves_loads_and_pickles_exactly(tmp_path):
    memory = hv.ItemMemory(animals())
    memory.remove("dog")
    path = tmp_path / "memory.npz"
    memory.save(path)
    assert hv.ItemMemory.load(path) == memory
    assert pickle.loads(pickle.dumps(memory)) == memory
    empty = hv.ItemMemory(model=MODEL)
    empty.save(tmp_path / "empty.npz")
    assert hv.ItemMemory.load(tmp_path / "empty.npz") == empty


@pytest.mark.parametrize("act, error, message", [
    (lambda m: m.cleanup(hv.sparkle("a", model=MODEL)), LookupError, "the item memory is empty"),
    (lambda m: m.add([1], hv.sparkle("a", model=MODEL)), TypeError, "unhashable type: 'list'"),
    (lambda m: m.add("x", 3), TypeError, "an item memory's vector must be a hypervector, not int"),
    (lambda m: (m.add("x", hv.sparkle("a", model=MODEL)), m.add("y", hv.sparkle("a"))), ValueError,
     "an item memory of MODEL_16M_12BIT cannot take a vector of MODEL_64K_8BIT"),
    (lambda m: m.extend([("x",)]), TypeError, "an item memory takes (label, vector) pairs, got ('x',)"),
    (lambda m: m.remove("nothing"), KeyError, "'nothing'"),
])
def test_memory_mistakes_raise_and_change_nothing(act, error, message):
    memory = hv.ItemMemory()
    with pytest.raises(error) as caught:
        act(memory)
    assert str(caught.value) == message
    assert len(memory) <= 1


def test_readers_at_once_leave_a_fresh_memory_whole(tmp_path):
    # Rows just added and read by several threads at the same moment: each
    # read must see them, and none may store them a second time.
    words = [f"w{i}" for i in range(3000)]
    block = hv.sparkles(words, model=hv.Model.MODEL_64K_8BIT)
    memory = hv.ItemMemory()
    for word, vector in zip(words, block):
        memory.add(word, vector)
    start = threading.Barrier(4)

    def read(i):
        start.wait(timeout=10)
        return memory.cleanup(block[i * 700])

    with ThreadPoolExecutor(4) as pool:
        found = list(pool.map(read, range(4), timeout=60))
    assert found == [(words[i * 700], 256) for i in range(4)]
    assert len(memory.block) == len(memory) == 3000 and memory.block == block
    assert memory.topk(block[2999], 2)[0] == ("w2999", 256)
    memory.save(tmp_path / "m.npz")
    assert hv.ItemMemory.load(tmp_path / "m.npz") == memory


def test_adds_between_searches_grow_the_block_in_place():
    # A search after each add must not copy the whole block each time: the
    # block grows into room behind its rows, so its buffer moves only now
    # and then (each new buffer has room for half as many rows again).
    words = [f"w{i}" for i in range(400)]
    block = hv.sparkles(words, model=MODEL)
    memory, buffers, earlier = hv.ItemMemory(), set(), []
    for word, vector in zip(words, block):
        memory.add(word, vector)
        assert memory.cleanup(vector) == (word, MODEL.cardinality)
        buffers.add(np.frombuffer(memory.block.packed, np.uint8).ctypes.data)
        earlier.append(memory.block)
    assert len(buffers) < 20 and memory.block == block
    # Blocks handed out before still hold the rows they had.
    assert all(b == block[:i + 1] for i, b in enumerate(earlier) if i % 37 == 0)


def test_extend_is_one_write_all_or_nothing():
    a, b, c = (hv.sparkle(w, model=MODEL) for w in "abc")
    memory = hv.ItemMemory([("a", a)])
    with pytest.raises(TypeError, match="an item memory's vector must be a hypervector, not str"):
        memory.extend([("b", b), ("c", "not a vector")])
    with pytest.raises(ValueError, match="cannot take a vector of MODEL_64K_8BIT"):
        memory.extend([("b", b), ("x", hv.sparkle("x"))])
    assert memory.labels == ["a"] and memory.block == hv.Block([a])
    # Later pairs under a label replace earlier ones, stored or new.
    memory.extend([("b", a), ("a", c), ("b", b), ("a", b)])
    assert memory.labels == ["a", "b"] and memory.block == hv.Block([b, b])


LABEL_SETS = {
    "numbers and text": [1, "1", b"1", -7, 2 ** 80, None, False, "", b""],
    "floats and bools": [1.5, -0.0, float("inf"), True, "True", b"\0\xff"],
    "tuples": [(1, "1"), (1.0, b"1"), (), ((True,), (None, (2 ** 70, "x"))), "ü\u2603\U0001f600"],
    "text that looks like tags": ['{"b": "00"}', '{"t": []}', "[1]", "null", "\ud800"],
}


@pytest.mark.parametrize("labels", LABEL_SETS.values(), ids=LABEL_SETS)
def test_plain_labels_round_trip_as_themselves_without_pickle(labels, tmp_path):
    vectors = hv.sparkles([str(i) for i in range(len(labels))], model=MODEL)
    memory = hv.ItemMemory(zip(labels, vectors))
    memory.save(tmp_path / "m.npz")
    with np.load(tmp_path / "m.npz", allow_pickle=False) as data:
        assert sorted(data.files) == ["label_text", "model", "packed"]
        for name in data.files:
            data[name]  # noqa: B018 - every array reads without pickle
    back = hv.ItemMemory.load(tmp_path / "m.npz")
    assert back == memory
    assert [(type(x), repr(x)) for x in back.labels] == [(type(x), repr(x)) for x in labels]


def test_other_labels_are_pickled_and_load_only_when_allowed(tmp_path):
    labels = [np.int64(3), frozenset({1}), hv.Model.MODEL_64K_8BIT, "plain"]
    memory = hv.ItemMemory(zip(labels, hv.sparkles(list("abcd"), model=MODEL)))
    memory.save(tmp_path / "m.npz")
    with pytest.raises(ValueError, match="pass allow_pickle=True to load it if you trust it"):
        hv.ItemMemory.load(tmp_path / "m.npz")
    back = hv.ItemMemory.load(tmp_path / "m.npz", allow_pickle=True)
    assert back == memory and [type(x) for x in back.labels] == [type(x) for x in labels]


def test_files_of_the_earlier_format_load_with_allow_pickle(tmp_path):
    # Earlier versions pickled every label, in an object array "labels".
    memory = hv.ItemMemory(animals())
    labels = np.empty(len(memory), dtype=object)
    labels[:] = memory.labels
    np.savez(tmp_path / "old.npz", model=np.int32(int(MODEL)),
             packed=np.frombuffer(bytes(memory.block.packed), np.uint8), labels=labels)
    with pytest.raises(ValueError, match="allow_pickle=True"):
        hv.ItemMemory.load(tmp_path / "old.npz")
    assert hv.ItemMemory.load(tmp_path / "old.npz", allow_pickle=True) == memory


class _Boom:
    def __reduce__(self):
        return (open, (str(_Boom.marker), "w"))


def _npz(path, **arrays):
    np.savez(path, **arrays)
    return path


def _text(labels):
    return np.frombuffer(json.dumps(labels).encode(), np.uint8)


ONE_ROW = np.zeros(MODEL.packed_size, np.uint8)
M = np.int32(int(MODEL))


@pytest.mark.parametrize("make, error, message", [
    (lambda p: p.write_bytes(b"not a zip at all") and p, hv.FailedPrecondition, "not an .npz file"),
    (lambda p: p.write_bytes(pickle.dumps(_Boom())) and p, hv.FailedPrecondition, "not an .npz file"),
    (lambda p: p.write_bytes(b"PK\x03\x04" + b"\0" * 40) and p, hv.FailedPrecondition, "BadZipFile"),
    (lambda p: _npz(p, model=M, packed=ONE_ROW), hv.FailedPrecondition, "no labels"),
    (lambda p: _npz(p, model=M, label_text=_text(["a"])), hv.FailedPrecondition, "no array 'packed'"),
    (lambda p: _npz(p, packed=ONE_ROW, label_text=_text(["a"])), hv.FailedPrecondition,
     "no array 'model'"),
    (lambda p: _npz(p, model=np.float64(3), packed=ONE_ROW, label_text=_text(["a"])),
     hv.FailedPrecondition, "the model is not an integer"),
    (lambda p: _npz(p, model=np.int32(9), packed=ONE_ROW, label_text=_text(["a"])),
     hv.FailedPrecondition, "unknown model 9"),
    (lambda p: _npz(p, model=M, packed=ONE_ROW.astype(np.uint16), label_text=_text(["a"])),
     hv.FailedPrecondition, "the packed rows are not bytes"),
    (lambda p: _npz(p, model=M, packed=ONE_ROW, label_text=_text(["a", "b"])), hv.FailedPrecondition,
     f"{MODEL.packed_size} bytes of rows for 2 labels of {MODEL.packed_size} bytes"),
    (lambda p: _npz(p, model=np.int32(0), packed=ONE_ROW, label_text=_text(["a"])),
     hv.FailedPrecondition, "1 labels without a model"),
    (lambda p: _npz(p, model=M, packed=np.tile(ONE_ROW, 2), label_text=_text(["a", "a"])),
     hv.FailedPrecondition, "the file's labels are not unique"),
    (lambda p: _npz(p, model=M, packed=ONE_ROW, label_text=np.frombuffer(b"[oops", np.uint8)),
     hv.FailedPrecondition, "the labels' text does not read"),
    (lambda p: _npz(p, model=M, packed=ONE_ROW, label_text=_text({"a": 1})), hv.FailedPrecondition,
     "the labels' text is not a list"),
    (lambda p: _npz(p, model=M, packed=ONE_ROW, label_text=_text([{"x": 1}])), hv.FailedPrecondition,
     "no label is written as"),
    (lambda p: _npz(p, model=M, packed=ONE_ROW, label_text=_text([[1]])), hv.FailedPrecondition,
     "no label is written as"),
    (lambda p: _npz(p, model=M, packed=ONE_ROW, label_text=np.frombuffer(b"[" * 100000, np.uint8)),
     hv.FailedPrecondition, "the labels' text does not read"),
    (lambda p: _npz(p, model=M, packed=ONE_ROW, label_text=np.array([1.0])), hv.FailedPrecondition,
     "the labels' text is not bytes"),
    (lambda p: _npz(p, model=M, packed=ONE_ROW, labels=np.array([_Boom()], dtype=object)), ValueError,
     "pass allow_pickle=True"),
    (lambda p: _npz(p, model=M, packed=ONE_ROW, labels=np.array([[1]])), hv.FailedPrecondition,
     "the labels are not a list"),
    (lambda p: _npz(p, model=np.array(_Boom(), dtype=object), packed=ONE_ROW, label_text=_text(["a"])),
     hv.FailedPrecondition, "array 'model' holds objects"),
])
@pytest.mark.parametrize("allow_pickle", [False, True])
def test_hostile_files_are_refused_clearly_and_run_no_code(make, error, message, allow_pickle, tmp_path):
    _Boom.marker = tmp_path / "ran"
    path = make(tmp_path / "hostile.npz")
    if allow_pickle and error is ValueError:  # pickled labels: trusted, so they are unpickled
        return
    with pytest.raises(error) as caught:
        hv.ItemMemory.load(path, allow_pickle=allow_pickle)
    assert message in str(caught.value)
    assert not _Boom.marker.exists()


def test_a_compressed_file_loads_too(tmp_path):
    memory = hv.ItemMemory(animals())
    np.savez_compressed(tmp_path / "m.npz", model=np.int32(int(MODEL)),
                        packed=np.frombuffer(bytes(memory.block.packed), np.uint8),
                        label_text=_text(memory.labels))
    assert hv.ItemMemory.load(tmp_path / "m.npz") == memory


def test_a_file_is_measured_against_the_load_budget_before_it_is_read(tmp_path):
    memory = hv.ItemMemory(animals())
    memory.save(tmp_path / "m.npz")
    with pytest.raises(hv.ResourceExhausted, match="more than the load budget's max_bytes"):
        hv.ItemMemory.load(tmp_path / "m.npz", max_bytes=1000)
    assert hv.ItemMemory.load(tmp_path / "m.npz", max_bytes=1 << 20) == memory
    # An array header that claims more than its member holds is refused
    # before anything of that size is taken.
    path = tmp_path / "liar.npz"
    with zipfile.ZipFile(path, "w") as archive:
        for name, array in [("model", M), ("label_text", _text(["a"]))]:
            buffer = io.BytesIO()
            np.save(buffer, array)
            archive.writestr(name + ".npy", buffer.getvalue())
        header = io.BytesIO()
        np.lib.format.write_array_header_1_0(header, {"descr": "|u1", "fortran_order": False,
                                                      "shape": (1 << 29,)})
        archive.writestr("packed.npy", header.getvalue() + bytes(16))
    with pytest.raises(hv.FailedPrecondition, match="array 'packed' is cut short"):
        hv.ItemMemory.load(path)

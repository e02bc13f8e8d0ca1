"""Item memory: labels with their vectors in a block, and clean-up of noisy
vectors to the stored ones."""

import pickle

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
     "an item memory of MODEL_16M_12BIT cannot hold a vector of MODEL_64K_8BIT"),
    (lambda m: m.extend([("x",)]), TypeError, "an item memory takes (label, vector) pairs, got ('x',)"),
    (lambda m: m.remove("nothing"), KeyError, "'nothing'"),
])
def test_memory_mistakes_raise_and_change_nothing(act, error, message):
    memory = hv.ItemMemory()
    with pytest.raises(error) as caught:
        act(memory)
    assert str(caught.value) == message
    assert len(memory) <= 1

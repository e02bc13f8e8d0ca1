"""Blocks: many vectors of one model in one buffer, with batch operations
that give the same bits as the one-at-a-time ones."""

import pickle
import random

import numpy as np
import pytest

import hv

MODELS = list(hv.Model)


def rows(model, n=6):
    vs = [hv.sparkle(f"w{i}", model=model, domain="blocks") for i in range(n - 2)]
    return vs + [hv.bundle(vs[:3], seed=1), hv.identity(model)]


@pytest.mark.parametrize("model", MODELS, ids=lambda m: m.name)
def test_a_block_holds_its_vectors_row_by_row(model):
    vs = rows(model)
    block = hv.Block(vs)
    assert len(block) == len(vs) and block.model == model
    for i, v in enumerate(vs):
        row = block[i]
        assert type(row) is hv.SparseSegmented and row == v and row.stable_hash == v.stable_hash
    assert block[-1].is_identity and list(block) == vs
    offsets = block.offsets
    assert offsets.shape == (len(vs), model.cardinality) and not offsets.flags.writeable
    assert all((offsets[i] == v.offsets).all() for i, v in enumerate(vs))
    assert len(block.packed) == len(vs) * model.packed_size
    # Every way in gives the same block.
    assert hv.Block.from_offsets(offsets) == block
    assert hv.Block.from_offsets(offsets.astype(np.uint32), model) == block
    assert hv.Block.from_packed(block.packed, model, len(vs)) == block


@pytest.mark.parametrize("model", MODELS, ids=lambda m: m.name)
def test_batch_operations_equal_the_single_ones(model):
    vs = rows(model)
    block, other = hv.Block(vs), hv.Block(list(reversed(vs)))
    x = hv.sparkle("x", model=model)
    for i, v in enumerate(vs):
        assert block.bind(x)[i] == v * x
        assert block.bind(other)[i] == v * vs[len(vs) - 1 - i]
        assert block.release(x)[i] == v / x
        assert block.power(-3)[i] == v ** -3 and block.inverse()[i] == ~v
    queries = [x, vs[1], vs[4]]
    expected = [[q @ v for v in vs] for q in queries]
    assert block.overlaps(queries).tolist() == expected
    assert block.overlaps(hv.Block(queries)).dtype == np.int32
    assert block.overlaps(x).tolist() == expected[0]


def brute_topk(scores, k):
    order = sorted(range(len(scores)), key=lambda r: (-scores[r], r))[:k]
    return order, [scores[r] for r in order]


def test_topk_is_the_brute_force_order_with_ties_to_the_lower_row():
    rng = random.Random(5)
    model = hv.Model.MODEL_64K_8BIT
    base = [hv.sparkle(f"b{i}", model=model) for i in range(5)]
    # Duplicates and bundles of the same parts make ties on purpose.
    vs = [rng.choice(base) if rng.random() < 0.4 else hv.bundle(rng.sample(base, 3), seed=rng.randrange(4))
          for _ in range(40)]
    block, queries = hv.Block(vs), base[:3]
    previous = hv.set_threads(3)
    try:
        for k in (1, 5, 40, 60):
            indices, scores = block.topk(queries, k)
            for q, query in enumerate(queries):
                want_i, want_s = brute_topk([query @ v for v in vs], k)
                assert indices[q].tolist() == want_i and scores[q].tolist() == want_s
        threaded = block.overlaps(queries)
        hv.set_threads(1)
        assert (block.overlaps(queries) == threaded).all()
    finally:
        hv.set_threads(previous)
    single_i, single_s = block.topk(base[0], 2)
    assert single_i.shape == (2,) and single_s[0] == max(base[0] @ v for v in vs)


def test_slicing_fancy_indexing_and_concatenation_make_blocks():
    vs = rows(hv.Model.MODEL_1M_10BIT, 8)
    block = hv.Block(vs)
    cases = [(slice(2, 5), vs[2:5]), (slice(None, None, 3), vs[::3]), (slice(5, 2), []),
             ([7, 0, 0], [vs[7], vs[0], vs[0]]), (np.array([-1]), [vs[-1]]),
             (np.arange(8) % 2 == 0, vs[::2])]
    for index, want in cases:
        got = block[index]
        assert isinstance(got, hv.Block) and list(got) == want, index
    assert hv.Block.concat(block[:3], block[3:]) == block
    assert len(hv.Block.empty(hv.Model.MODEL_1M_10BIT)) == 0


INTEGER_DTYPES = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64]


@pytest.mark.parametrize("dtype", INTEGER_DTYPES, ids=lambda d: np.dtype(d).name)
def test_rows_are_indexed_by_arrays_of_any_integer_dtype(dtype):
    block = hv.sparkles([f"w{i}" for i in range(300)], model=hv.Model.MODEL_64K_8BIT)
    info = np.iinfo(dtype)
    # The farthest rows the dtype can name, from both ends.
    wanted = [0, 1, min(299, info.max)] + ([-1, max(-300, info.min)] if info.min < 0 else [])
    assert block[np.array(wanted, dtype)] == hv.Block([block[i] for i in wanted])
    assert len(block[np.array([], dtype)]) == 0
    small = block[:3]
    for bad in {3, info.max} | ({-4, info.min} if info.min < 0 else set()):
        with pytest.raises(IndexError, match=rf"^row {bad} \(at position 1\) out of range for a block of 3 rows$"):
            small[np.array([0, bad], dtype)]


@pytest.mark.parametrize("model", MODELS, ids=lambda m: m.name)
def test_offsets_have_one_dtype_per_model_empty_or_not(model):
    full = hv.Block(rows(model, 3)).offsets
    for block in (hv.Block.empty(model), hv.Block(rows(model, 3))[:0]):
        empty = block.offsets
        assert empty.dtype == full.dtype and empty.shape == (0, model.cardinality)


@pytest.mark.parametrize("protocol", [2, 4, 5])
def test_a_block_pickles(protocol):
    block = hv.Block(rows(hv.Model.MODEL_4G_16BIT))
    assert pickle.loads(pickle.dumps(block, protocol)) == block
    if protocol == 5:
        buffers = []
        data = pickle.dumps(block, protocol, buffer_callback=buffers.append)
        assert len(buffers) == 1 and len(data) < 200
        assert pickle.loads(data, buffers=buffers) == block


def test_the_offsets_view_keeps_the_block_alive():
    block = hv.Block(rows(hv.Model.MODEL_4G_16BIT))
    expected = block.offsets.copy()
    view = block.offsets
    del block
    assert (view == expected).all()


M1, M2 = hv.Model.MODEL_64K_8BIT, hv.Model.MODEL_1M_10BIT


@pytest.mark.parametrize("make, error, message", [
    (lambda: hv.Block([]), hv.FailedPrecondition, "no rows to take the model from?"),
    (lambda: hv.Block([hv.sparkle("a", model=M1), hv.sparkle("a", model=M2)]), hv.FailedPrecondition,
     "model mismatch (MODEL_64K_8BIT vs. MODEL_1M_10BIT)"),
    (lambda: hv.Block([1, 2]), TypeError, "each row of a block must be a hypervector, not int"),
    (lambda: hv.Block.from_offsets(np.zeros((2, 100), np.uint8)), ValueError,
     "rows of 100 offsets fit no model"),
    (lambda: hv.Block.from_offsets(np.full((1, 256), 256)), ValueError,
     "offsets of MODEL_64K_8BIT must lie in [0, 256), found 256"),
    (lambda: hv.Block.from_offsets(np.zeros(256, np.uint8)), ValueError,
     "offsets must be a two-dimensional array"),
    (lambda: hv.Block.from_packed(b"\0" * 100, M1, 1), hv.InvalidArgument,
     "100 bytes are not 1 rows of 256 bytes?"),
    (lambda: hv.Block([hv.sparkle("a")])[3], IndexError, "row 3 out of range for a block of 1 rows"),
    (lambda: hv.Block([hv.sparkle("a")])[[0, 4]], IndexError,
     "row 4 (at position 1) out of range for a block of 1 rows"),
    (lambda: hv.Block([hv.sparkle("a")]).overlaps([hv.sparkle("a", model=M2)]), hv.FailedPrecondition,
     "model mismatch"),
    (lambda: hv.Block([hv.sparkle("a")]).topk([hv.sparkle("b")], 0), hv.InvalidArgument,
     "k 0 is not positive?"),
    (lambda: hv.Block([hv.sparkle("a")]).bind(hv.Block([hv.sparkle("a")] * 2)), hv.FailedPrecondition,
     "row count mismatch (1 vs. 2)?"),
    (lambda: hv.set_threads(0), ValueError, "the number of threads must be between 1 and 1024, got 0"),
])
def test_block_mistakes_raise_clear_errors(make, error, message):
    with pytest.raises(error) as caught:
        make()
    assert str(caught.value).startswith(message)


@pytest.mark.parametrize("model", MODELS, ids=lambda m: m.name)
def test_sparkles_are_the_single_sparkles_bit_for_bit(model):
    words = ["cat", "dog", "", "émile", "w" * 40] + [f"w{i}" for i in range(30)]
    previous = hv.set_threads(3)
    try:
        for domain in (None, "animals", 12345):
            block = hv.sparkles(words, domain=domain, model=model)
            for i, word in enumerate(words):
                single = hv.sparkle(word, domain=domain, model=model)
                assert block[i] == single and block[i].stable_hash == single.stable_hash
        threaded = hv.sparkles(words, model=model)
        hv.set_threads(1)
        assert hv.sparkles(iter(words), model=model) == threaded
    finally:
        hv.set_threads(previous)


@pytest.mark.parametrize("words, error, message", [
    ("cat", TypeError, "sparkles() takes an iterable of words, not str"),
    (["a", 3], TypeError, "word 1 must be a str, not int"),
    (["a\0b"], ValueError, "word 0 contains a NUL character"),
])
def test_sparkles_refuse_what_is_no_word(words, error, message):
    with pytest.raises(error) as caught:
        hv.sparkles(words)
    assert str(caught.value) == message


@pytest.mark.parametrize("model", MODELS, ids=lambda m: m.name)
def test_records_are_the_single_records_bit_for_bit(model):
    tables = [(["name", "colour", ""],
               [["cat", "black", "x"], ("dog", "brown", "y"), ["émile", "", "z"]] * 3),
              (["only"], [["a"], ["b"], ["a"]]),
              ([f"k{j}" for j in range(9)], [[f"v{i}{j}" for j in range(9)] for i in range(4)])]
    previous = hv.set_threads(2)
    try:
        for keys, rows in tables:
            for domain, values_domain in ((None, None), ("people", "things")):
                block = hv.records(rows, keys, domain=domain, values_domain=values_domain,
                                   model=model)
                for i, row in enumerate(rows):
                    values = [hv.sparkle(label, domain=values_domain, model=model)
                              for label in row]
                    single = hv.record(list(zip(keys, values)), domain=domain)
                    assert block[i] == single and block[i].stable_hash == single.stable_hash
    finally:
        hv.set_threads(previous)


@pytest.mark.parametrize("rows, keys, error, message", [
    ([["a", "b"], ["a"]], ["k", "l"], hv.InvalidArgument, "row 1 has 1 labels for 2 keys?"),
    ([["a", 1]], ["k", "l"], TypeError, "each label must be a str, not int"),
    ([["a"]], "k", TypeError, "records() takes a sequence of keys, not str"),
    ([["a\0"]], ["k"], hv.FailedPrecondition, "pod word contains a NUL character?"),
    ([], ["k"], None, None),
])
def test_records_refuse_malformed_tables(rows, keys, error, message):
    if error is None:
        assert len(hv.records(rows, keys)) == 0
        return
    with pytest.raises(error) as caught:
        hv.records(rows, keys)
    assert str(caught.value).startswith(message)


@pytest.mark.parametrize("model", MODELS, ids=lambda m: m.name)
def test_a_block_record_loads_back(model):
    block = hv.Block(rows(model))
    data = bytes(block)
    assert data[:8] == b"\0hvblock" and len(data) == 32 + len(block) * model.packed_size
    back = hv.loads(data)
    assert isinstance(back, hv.Block) and back == block
    assert hv.loads(bytes(hv.Block.empty(model))) == hv.Block.empty(model)


def _damaged(change):
    data = bytearray(bytes(hv.Block(rows(hv.Model.MODEL_64K_8BIT))))
    change(data)
    return bytes(data)


@pytest.mark.parametrize("data, error, message", [
    (_damaged(lambda d: d.__setitem__(40, d[40] ^ 1)), hv.FailedPrecondition,
     "damaged block record: checksum"),
    (_damaged(lambda d: d.__delitem__(slice(-1, None))), hv.FailedPrecondition,
     "damaged block record: 1535 bytes of rows for 6 rows of 256 bytes?"),
    (_damaged(lambda d: d.__setitem__(16, 200)), hv.FailedPrecondition,
     "damaged block record: 1536 bytes of rows for 200 rows of 256 bytes?"),
    (_damaged(lambda d: d.__setitem__(9, 9)), hv.FailedPrecondition, "unknown model"),
    (_damaged(lambda d: d.__setitem__(8, 2)), hv.FailedPrecondition, "not a block record?"),
    (b"\0hvblock", hv.FailedPrecondition, "not a block record?"),
])
def test_damaged_block_records_are_refused(data, error, message):
    with pytest.raises(error) as caught:
        hv.loads(data)
    assert caught.value.message.startswith(message)


def test_a_block_record_is_measured_against_the_load_budget():
    data = bytes(hv.Block(rows(hv.Model.MODEL_4G_16BIT)))
    with pytest.raises(hv.ResourceExhausted, match="more than the load budget's max_bytes"):
        hv.loads(data, max_bytes=1 << 16)
    assert len(hv.loads(data)) == 6


@pytest.mark.parametrize("model", MODELS, ids=lambda m: m.name)
def test_ngram_sequences_are_the_single_sequences_bit_for_bit(model):
    texts = ["hello world", "ab", "émile", "a b c d e f g"] * 2
    block = hv.ngrams(texts, 3, domain="text", letters_domain="letters", model=model)
    for i, text in enumerate(texts):
        grams = [text[j:j + 3] for j in range(len(text) - 2)] or [text]
        single = hv.sequence_of(*[hv.sparkle(g, domain="letters", model=model) for g in grams],
                                domain="text")
        assert block[i] == single
    rows = [["a", "b"], ("c",)]
    assert hv.sequences(rows, model=model)[1] == hv.sequence_of(hv.sparkle("c", model=model))


@pytest.mark.parametrize("make, error, message", [
    (lambda: hv.ngrams(["abc"], 0), ValueError, "n must be a positive integer, got 0"),
    (lambda: hv.ngrams("abc", 2), TypeError, "ngrams() takes an iterable of texts, not str"),
    (lambda: hv.ngrams(["abc", 5], 2), TypeError, "each text must be a str, not int"),
    (lambda: hv.sequences([["a"], []]), hv.FailedPrecondition, "no members?"),
])
def test_sequence_encoders_refuse_what_they_cannot_encode(make, error, message):
    with pytest.raises(error) as caught:
        make()
    assert str(caught.value).startswith(message)

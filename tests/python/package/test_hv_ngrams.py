"""hv.ngrams over any sequence of symbols: the counts, over the windows, of
the binding of each window's vectors permuted by their distance to the
window's end, and their majority, checked against that construction one
vector at a time; and the letters' n-grams of texts, whose bits do not
change."""

from __future__ import annotations

import hashlib
import random

import pytest

import hv
from hv import _ngrams

MODELS = [hv.Model.MODEL_64K_8BIT, hv.Model.MODEL_1M_10BIT]


def symbols(count: int, model: hv.Model, seed: int = 0) -> list[hv.SparseSegmented]:
    rng = random.Random(seed)
    vocabulary = [hv.sparkle(f"s{i}", domain="ngram-symbols", model=model) for i in range(5)]
    return [rng.choice(vocabulary) for _ in range(count)]


def brute_counts(xs: list[hv.SparseSegmented], n: int) -> hv.CountingBundle:
    width = min(n, len(xs))
    grams = [hv.bind(*[hv.permute(xs[j + i], width - 1 - i) for i in range(width)]).core
             for j in range(len(xs) - width + 1)]
    return hv.CountingBundle.of(grams)


def brute_force(xs: list[hv.SparseSegmented], n: int) -> hv.SparseSegmented:
    return brute_counts(xs, n).majority()


@pytest.mark.parametrize("model", MODELS + [hv.Model.MODEL_4G_16BIT], ids=lambda m: m.name)
@pytest.mark.parametrize("length, n", [(1, 1), (1, 3), (2, 3), (3, 3), (4, 3), (12, 1), (12, 2),
                                       (12, 5), (40, 3)])
def test_the_n_gram_vector_is_the_majority_of_permuted_bindings(model, length, n, monkeypatch) -> None:
    xs = symbols(length, model, seed=length * 7 + n)
    expected = brute_force(xs, n)
    got = hv.ngrams(xs, n)
    assert isinstance(got, hv.SparseSegmented) and got.model == model
    assert got == expected
    counted = hv.ngrams(xs, n, counts=True)
    assert isinstance(counted, hv.CountingBundle) and counted == brute_counts(xs, n)
    # The majority through a counting bundle, as long sequences take it.
    monkeypatch.setattr(_ngrams, "MAJORITY_IN_NUMPY", 0)
    assert hv.ngrams(xs, n) == expected


def test_the_majority_in_numpy_breaks_ties_as_a_counting_bundle() -> None:
    model = hv.Model.MODEL_64K_8BIT
    rng = random.Random(5)
    # Few distinct offsets a segment, so that counts tie often.
    offsets = [[rng.choice([0, 3, 7, 255]) for _ in range(model.cardinality)] for _ in range(9)]
    rows = hv.Block.from_offsets(offsets, model)
    for count in range(1, 10):
        assert (_ngrams._majority(rows[:count].offsets).tolist()
                == hv.CountingBundle.of(rows[:count]).majority().offsets.tolist())


def test_every_form_of_one_sequence_gives_the_same_vector() -> None:
    xs = symbols(9, hv.Model.MODEL_64K_8BIT, seed=3)
    labels = [f"s{int(x == xs[0])}-{i % 4}" for i, x in enumerate(xs)]
    book = {label: hv.sparkle(label, domain="book") for label in set(labels)}
    memory = hv.ItemMemory(book.items())
    expected = hv.ngrams(xs, 3)
    assert hv.ngrams(hv.Block.of(xs), 3) == expected
    assert hv.ngrams(tuple(xs), 3) == expected
    assert hv.ngrams(iter(xs), 3) == expected
    by_label = brute_force([book[label] for label in labels], 3)
    assert hv.ngrams(labels, 3, codebook=book) == by_label
    assert hv.ngrams(labels, 3, codebook=memory) == by_label
    assert hv.ngrams(labels, 3, codebook=lambda w: hv.sparkle(w, domain="book")) == by_label
    # An encoder is a codebook too: a series of numbers, through levels.
    levels = hv.encoders.Level(0.0, 1.0, levels=5, domain="series")
    series = [0.0, 0.25, 0.5, 0.25, 1.0]
    assert hv.ngrams(series, 2, codebook=levels) == hv.ngrams(levels.encode(series), 2)


def test_order_within_a_gram_matters_and_shared_grams_show_wherever_they_are() -> None:
    a, b, c, d, e = (hv.sparkle(w, domain="order") for w in "abcde")
    assert hv.ngrams([a, b], 2) != hv.ngrams([b, a], 2)
    # No gram in common: chance; grams in common, at any window: about the
    # Jaccard index of the sets of grams (1/3 here, 85 of 256 segments).
    assert hv.ngrams([a, b, c], 2) @ hv.ngrams([c, b, a], 2) < 16
    assert 55 < hv.ngrams([a, b, c], 2) @ hv.ngrams([a, b, d], 2) < 115
    assert 55 < hv.ngrams([a, b, c], 2) @ hv.ngrams([d, e, a, b], 2) < 115
    # The grams' order does not count: ab, bc, ca and bc, ca, ab are one
    # multiset of grams.
    assert hv.ngrams([a, b, c, a], 2) == hv.ngrams([b, c, a, b], 2)
    assert hv.ngrams([a, b, c, a], 2, counts=True) == hv.ngrams([b, c, a, b], 2, counts=True)


def test_many_sequences_give_a_block_of_their_vectors() -> None:
    model = hv.Model.MODEL_1M_10BIT
    sequences = [symbols(5, model, 1), hv.Block.of(symbols(2, model, 2)), tuple(symbols(7, model, 3))]
    block = hv.ngrams(sequences, 3)
    assert isinstance(block, hv.Block) and len(block) == 3 and block.model == model
    bundles = hv.ngrams(sequences, 3, counts=True)
    assert isinstance(bundles, list) and len(bundles) == 3
    for row, counted, sequence in zip(block, bundles, sequences):
        assert row == hv.ngrams(sequence, 3) == counted.majority()


def test_the_letters_n_grams_keep_their_bits() -> None:
    texts = ["hello world", "hi", ""]
    assert hashlib.sha256(bytes(hv.ngrams(texts, 3))).hexdigest() == \
        "420d1e0137815312c8e92a5be293a51332b9259509d9afbbe66afc8798f9cc42"
    assert hashlib.sha256(bytes(hv.ngrams(["abcabc", "xyz"], 2, domain="d", letters_domain="l",
                                          model=hv.Model.MODEL_1M_10BIT))).hexdigest() == \
        "94e660a5ee84e7ebb0be42844c935f3990a10c4c076ce54cda4358b063c40bda"
    # As documented: the sequences of each text's letter n-grams.
    assert hv.ngrams(texts, 3) == hv.sequences([["hel", "ell", "llo", "lo ", "o w", " wo", "wor", "orl", "rld"],
                                               ["hi"], [""]])


OTHER = hv.sparkle("other", model=hv.Model.MODEL_1M_10BIT)


@pytest.mark.parametrize("call, error, message", [
    (lambda xs: hv.ngrams(xs, 0), ValueError, "n must be a positive integer, got 0"),
    (lambda xs: hv.ngrams(xs, True), ValueError, "n must be a positive integer, got True"),
    (lambda xs: hv.ngrams(xs[0], 2), TypeError, r"ngrams\(\) takes an iterable of texts, not Sparkle"),
    (lambda xs: hv.ngrams(hv.set_of(*xs), 2), TypeError, r"ngrams\(\) takes an iterable of texts, not Set"),
    (lambda xs: hv.ngrams("text", 2), TypeError, r"ngrams\(\) takes an iterable of texts, not str"),
    (lambda xs: hv.ngrams(hv.Block.empty(hv.Model.MODEL_64K_8BIT), 2), ValueError,
     "n-grams need at least one symbol"),
    (lambda xs: hv.ngrams([xs, []], 2), ValueError, r"n-grams need at least one symbol \(sequence 1\)"),
    (lambda xs: hv.ngrams([xs[0], "b"], 2), TypeError, "each symbol must be a hypervector, not str"),
    (lambda xs: hv.ngrams([xs[0], OTHER], 2), hv.FailedPrecondition, "model"),
    (lambda xs: hv.ngrams(["a", xs[0]], 2), TypeError, "each text must be a str, not Sparkle"),
    (lambda xs: hv.ngrams([xs, [OTHER]], 2), ValueError,
     "n-grams of MODEL_64K_8BIT cannot take sequence 1 of MODEL_1M_10BIT"),
    (lambda xs: hv.ngrams(xs, 2, model=hv.Model.MODEL_64K_8BIT), TypeError,
     "domain, letters_domain and model apply to n-grams of letters"),
    (lambda xs: hv.ngrams(xs, 2, domain="d"), TypeError, "apply to n-grams of letters"),
    (lambda xs: hv.ngrams(["ab"], 2, counts=True), TypeError, "counts applies to n-grams of symbols"),
    (lambda xs: hv.ngrams(xs, 2, counts=1), TypeError, "counts must be True or False, not int"),
    (lambda xs: hv.ngrams(["a", "zz"], 2, codebook={"a": xs[0]}), KeyError,
     r"label 'zz' \(at position 1\) is not in the codebook"),
    (lambda xs: hv.ngrams(["a"], 2, codebook=3), TypeError, "a codebook is a mapping"),
    (lambda xs: hv.ngrams(["a"], 2, codebook={"a": "not a vector"}), TypeError,
     "the codebook's vector of label 'a' must be a hypervector"),
])
def test_what_ngrams_refuses(call, error, message) -> None:
    with pytest.raises(error, match=message):
        call(symbols(3, hv.Model.MODEL_64K_8BIT))

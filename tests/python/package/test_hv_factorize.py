"""hv.factorize: the factors of bound products, checked against a search of
every combination; the same answers for any seed of threads; bad codebooks
and options refused with the package's errors."""

from __future__ import annotations

import itertools
import threading

import numpy as np
import pytest

import hv

M1 = hv.Model.MODEL_64K_8BIT
M2 = hv.Model.MODEL_1M_10BIT


def codebook(model: hv.Model, rows: int, seed: int) -> hv.Block:
    rng = np.random.default_rng(seed)
    return hv.Block.from_offsets(
        rng.integers(0, model.cardinality, size=(rows, model.cardinality), dtype=np.uint32), model)


def bound(books: list[hv.Block], combos: np.ndarray) -> hv.Block:
    """Row i: the binding of row combos[i, f] of each codebook f."""
    model = books[0].model
    total = sum(book.offsets[combos[:, f]].astype(np.int64) for f, book in enumerate(books))
    return hv.Block.from_offsets((total % model.cardinality).astype(np.uint32), model)


def brute_force(books: list[hv.Block], products: hv.Block) -> list[list[tuple[int, ...]]]:
    """For each product, every combination of rows that binds to it."""
    everything = np.array(list(itertools.product(*(range(len(b)) for b in books))))
    table = bound(books, everything).offsets
    want = products.offsets
    return [[tuple(int(i) for i in everything[j]) for j in np.flatnonzero((table == row).all(axis=1))]
            for row in want]


@pytest.mark.parametrize("model, sizes", [
    (M1, (16, 16)), (M1, (5, 6, 7)), (M2, (4, 3, 4, 3)), (M2, (40, 30)),
])
def test_finds_the_one_combination_a_full_search_finds(model, sizes):
    books = [codebook(model, n, seed) for seed, n in enumerate(sizes)]
    rng = np.random.default_rng(9)
    combos = np.stack([rng.integers(0, n, size=60) for n in sizes], axis=1)
    products = bound(books, combos)
    found = hv.factorize(products, books, max_iterations=500)
    for i, answers in enumerate(brute_force(books, products)):
        assert answers == [tuple(combos[i])]
        assert tuple(found.indices[i]) == answers[0]
    assert found.indices.shape == (60, len(sizes)) and found.indices.dtype == np.int64
    assert (found.overlaps == model.cardinality).all() and found.converged.all()
    assert ((found.iterations >= 1) & (found.iterations <= 500)).all()


def test_single_vector_answers_scalars_and_sparkles_factor():
    colors = hv.sparkles(["red", "green", "blue", "grey"], domain="colors")
    shapes = hv.sparkles(["disc", "square", "star"], domain="shapes")
    sizes = hv.sparkles(["small", "large"], domain="sizes")
    s = hv.bind(colors[3], shapes[0], sizes[1])
    found = hv.factorize(s, [colors, shapes, sizes])
    assert found.indices.tolist() == [3, 0, 1]
    assert bool(found.converged) and int(found.overlaps) == s.model.cardinality
    assert np.ndim(found.iterations) == 0


def test_a_noisy_product_settles_on_the_nearest_binding():
    books = [codebook(M2, 64, 1), codebook(M2, 64, 2)]
    product = bound(books, np.array([[10, 50]])).offsets.astype(np.uint32)
    product[0, ::3] = (product[0, ::3] + 7) % M2.cardinality  # a third of the segments lost
    found = hv.factorize(hv.Block.from_offsets(product, M2), books)
    assert found.indices.tolist() == [[10, 50]]
    assert found.converged.all()
    assert found.overlaps[0] == M2.cardinality - len(range(0, M2.cardinality, 3))


def test_answers_depend_on_the_seed_only():
    books = [codebook(M1, 24, s) for s in range(3)]
    rng = np.random.default_rng(4)
    products = bound(books, rng.integers(0, 24, size=(40, 3)))
    runs = [hv.factorize(products, books, max_iterations=30, noise=1.5, seed=5, threads=t)
            for t in (1, 2, 3, 1)]
    for run in runs[1:]:
        for got, want in zip(run, runs[0]):
            np.testing.assert_array_equal(got, want)
    other = hv.factorize(products, books, max_iterations=30, noise=1.5, seed=6)
    assert not np.array_equal(other.iterations, runs[0].iterations)


def test_threads_share_the_codebooks():
    books = [codebook(M1, 16, s) for s in range(2)]
    products = bound(books, np.array([[i % 16, (3 * i) % 16] for i in range(64)]))
    want = hv.factorize(products, books, threads=1)
    results: list[np.ndarray] = []

    def work() -> None:
        results.append(hv.factorize(products, books, threads=2).indices)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
        assert not t.is_alive()
    assert len(results) == 4
    for got in results:
        np.testing.assert_array_equal(got, want.indices)


BOOK = codebook(M1, 4, 0)
WIDE = codebook(M2, 4, 0)
VECTOR = BOOK[0]


@pytest.mark.parametrize("product, books, options, error, match", [
    (VECTOR, [], {}, hv.InvalidArgument, r"^no codebooks to factorize over\?"),
    (VECTOR, [BOOK] * 17, {}, hv.InvalidArgument, r"^17 codebooks are more than 16\?"),
    (VECTOR, [BOOK, WIDE], {}, hv.FailedPrecondition,
     r"^inconsistent model, MODEL_64K_8BIT vs\. MODEL_1M_10BIT"),
    (WIDE, [BOOK, BOOK], {}, hv.FailedPrecondition,
     r"^model mismatch \(MODEL_1M_10BIT vs\. MODEL_64K_8BIT\)"),
    (VECTOR, [BOOK, BOOK[:0]], {}, hv.InvalidArgument, r"^codebook 1 is empty\?"),
    (VECTOR, [BOOK], {"max_iterations": 0}, hv.InvalidArgument,
     r"^max_iterations 0 is outside \[1, 1000000\]\?"),
    (VECTOR, [BOOK], {"threshold": 300}, hv.InvalidArgument,
     r"^threshold 300 is outside \[0, 256\]\?"),
    (VECTOR, [BOOK], {"threshold": -1}, ValueError,
     r"^threshold must be between 0 and 2147483647, got -1$"),
    (VECTOR, [BOOK], {"top": 2000}, hv.InvalidArgument, r"^top 2000 is outside \[1, 1024\]\?"),
    (VECTOR, [BOOK], {"noise": float("inf")}, hv.InvalidArgument,
     r"^noise inf is outside \[0, 256\]\?"),
    (VECTOR, [BOOK], {"threads": 0}, hv.InvalidArgument, r"^threads 0 is not positive\?"),
    (VECTOR, [BOOK], {"max_bytes": 100}, hv.ResourceExhausted,
     r"^factorizing needs \d+ bytes of working memory, more than max_bytes 100\?"),
    (VECTOR, BOOK, {}, TypeError, r"^the codebooks must be a sequence of hv\.Block, one per factor"),
    (VECTOR, [BOOK, [VECTOR]], {}, TypeError, r"^each codebook must be a hv\.Block, not list$"),
    (VECTOR, "ab", {}, TypeError, r"^the codebooks must be a sequence of hv\.Block"),
    ([VECTOR], [BOOK], {}, TypeError, r"^the product must be a hypervector or a hv\.Block, not list$"),
    (VECTOR, [BOOK], {"seed": -1}, ValueError, r"^seed must be between 0 and"),
    (VECTOR, [BOOK], {"noise": "1"}, TypeError, r"^noise must be a number, not str$"),
    (VECTOR, [BOOK], {"max_iterations": 1.5}, TypeError, r"^max_iterations must be an integer"),
    (VECTOR, [BOOK], {"max_iterations": 1 << 40}, ValueError, r"^max_iterations must be between"),
])
def test_refuses_bad_arguments(product, books, options, error, match):
    with pytest.raises(error, match=match):
        hv.factorize(product, books, **options)


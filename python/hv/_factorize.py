"""Factorization: the factors of a bound product, each from its codebook.

`factorize(s, [A, B, C])` finds the rows a of A, b of B and c of C whose
binding is s, searching the len(A) x len(B) x len(C) combinations in
superposition with a resonator network adapted to block codes: each factor
in turn releases the other factors' estimates from s, compares what is
left with its codebook, and makes its next estimate from its few best rows
weighted by how far their overlap passes a threshold, projected back to one
offset per segment. It stops when the rows found bind to s exactly, when
the estimates stop changing, or after `max_iterations` sweeps. The search
runs in native code, batched over the rows of a block of products, and
each product's answer depends only on it, the codebooks, the options and
its row index: the same on every machine for any number of threads.
"""

import collections.abc
from typing import NamedTuple

# numpy is loaded with the package anyway; at run time here, and the
# annotations evaluated (no postponed annotations in this module), so that
# the result's fields are real types for the reference.
import numpy as np

from . import _block, _native_ext
from ._base import INT32, UINT64, check_int
from ._block import Block
from ._vectors import HyperBinary, _numpy

__all__ = ["factorize", "Factorization"]

#: The most working memory a call takes unless told otherwise.
DEFAULT_MAX_BYTES = 1 << 30


class Factorization(NamedTuple):
    """What `factorize` found, per product (arrays over the products of a
    block; scalars and a 1-d `indices` for a single vector)."""

    #: The row of each codebook found, int64 of shape (products, factors).
    indices: np.ndarray
    #: The sweeps run, int32.
    iterations: np.ndarray
    #: The overlap of the bound rows found with the product, int32: the
    #: segment count when they bind to it exactly.
    overlaps: np.ndarray
    #: Whether the rows bind to the product exactly or the estimates reached
    #: a fixed point before `max_iterations` (bool).
    converged: np.ndarray


def factorize(product: HyperBinary | Block, codebooks: collections.abc.Sequence[Block], *,
              max_iterations: int = 100, threshold: int | None = None, top: int = 8,
              noise: float = 0.0, seed: int = 0, threads: int | None = None,
              max_bytes: int = DEFAULT_MAX_BYTES) -> Factorization:
    """The factors of a bound product, one row of each codebook.

    `product` is a vector, or a block of products factorized at once;
    `codebooks` a sequence of blocks, one per factor (1 to 16), all of the
    product's model, each of 1 to 65,536 rows.

    Options: `max_iterations` sweeps at most (1 to 1,000,000); `threshold`,
    the overlap a row must pass to weigh in fully (None: the random overlap
    plus 3, that is 4); `top`, the rows of highest overlap that make each
    estimate (1 to 1,024); `noise`, the units of uniform jitter added to
    every overlap (0 to the segment count), which turns the search
    stochastic and lets it leave limit cycles; `seed`, the random stream's
    seed; `threads`, how many threads share the products (default
    `hv.threads()`; the answers do not depend on it); `max_bytes`, the most
    working memory the call may take (the codebooks take 6 bytes per row
    and segment), past which it raises `hv.ResourceExhausted`.

    Raises TypeError for a product that is not a vector or block and for
    codebooks that are not blocks, `hv.FailedPrecondition` for codebooks or
    products of different models, and `hv.InvalidArgument` for an empty
    list of codebooks, an empty codebook and options out of range.

        >>> import hv
        >>> colors = hv.sparkles(["red", "green", "blue"], domain="colors")
        >>> shapes = hv.sparkles(["disc", "square"], domain="shapes")
        >>> s = colors[2] * shapes[1]
        >>> found = hv.factorize(s, [colors, shapes])
        >>> found.indices.tolist(), bool(found.converged)
        ([2, 1], True)
    """
    single = False
    if isinstance(product, HyperBinary):
        single, products = True, Block([product])
    elif isinstance(product, Block):
        products = product
    else:
        raise TypeError(f"the product must be a hypervector or a hv.Block, not {type(product).__name__}")
    if isinstance(codebooks, (Block, str, bytes)) or not isinstance(codebooks, collections.abc.Sequence):
        raise TypeError("the codebooks must be a sequence of hv.Block, one per factor, not "
                        f"{type(codebooks).__name__}")
    for book in codebooks:
        if not isinstance(book, Block):
            raise TypeError(f"each codebook must be a hv.Block, not {type(book).__name__}")
    iterations = check_int(max_iterations, "max_iterations")
    limit = -1 if threshold is None else check_int(threshold, "threshold", (0, INT32[1]))
    rows = check_int(top, "top")
    if isinstance(noise, bool) or not isinstance(noise, (int, float)):
        raise TypeError(f"noise must be a number, not {type(noise).__name__}")
    stream = check_int(seed, "seed", UINT64)
    workers = _block.threads() if threads is None else check_int(threads, "threads")
    budget = check_int(max_bytes, "max_bytes", (0, (1 << 63) - 1))
    factors, indices, sweeps, overlaps, converged = _native_ext.factorize(
        products, list(codebooks), iterations, limit, rows, float(noise), stream, workers, budget)
    np = _numpy()
    found = np.asarray(indices).reshape(len(products), factors)
    done = np.asarray(converged).astype(bool)
    if single:
        return Factorization(found[0], np.asarray(sweeps)[0], np.asarray(overlaps)[0], done[0])
    return Factorization(found, np.asarray(sweeps), np.asarray(overlaps), done)

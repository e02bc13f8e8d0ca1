"""N-grams: of the letters of texts, and of any sequence of symbols.

The n-grams of a sequence of vectors are torchhd's: each window of n
consecutive vectors is bound into one gram, every vector first permuted by
its distance to the window's end (`hv.permute`), so that the gram depends
on the order within the window; the sequence is the sum of its grams. Here
the sum is a counting bundle (exact), and the n-gram vector its majority.
A majority, unlike a bundle by random selection, does not depend on the
order of the grams: two streams that share grams at different windows (a
shifted time series, a reordered sentence) still agree where those grams
win.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import TYPE_CHECKING, Any

from ._block import Block, sequences
from ._counting import CountingBundle
from ._enums import Model
from ._naming import DomainLike
from ._vectors import DEFAULT_MODEL, HyperBinary, SparseSegmented, _as_vector, _numpy, model_mismatch

if TYPE_CHECKING:
    import numpy as np

__all__ = ["ngrams"]

# Up to this many offsets (grams times segments) the majority is taken
# with numpy on the grams' offsets; beyond, through a counting bundle,
# whose memory does not grow with the grams. Both give the same bits.
MAJORITY_IN_NUMPY = 1 << 22


def ngrams(texts: Iterable[str] | Block | Iterable[HyperBinary] | Iterable[Any], n: int, *,
           domain: DomainLike = None, letters_domain: DomainLike = None,
           model: Model | int | None = None, codebook: Any = None,
           counts: bool = False) -> Block | SparseSegmented | CountingBundle | list[CountingBundle]:
    """The n-grams of texts, or of any sequence of symbols.

    *Letters.* For texts (an iterable of str), the block whose row i is the
    sequence of the letter n-grams of texts[i] (`text[j:j + n]` for every
    j, or the whole text when it is shorter than n), each the sparkle of
    its letters in `letters_domain`: `hv.sequences` of the texts' n-grams,
    in `domain`, of `model` (`hv.DEFAULT_MODEL` by default).

    *Symbols.* For one sequence of vectors x_0, ..., x_{L-1} (a `hv.Block`
    or an iterable of hypervectors, all of one model), the grams of the
    windows j = 0, ..., L - n bind the window's vectors, each permuted by
    its distance to the window's end: `hv.bind(hv.permute(x_j, n - 1),
    hv.permute(x_{j+1}, n - 2), ..., x_{j+n-1})`, as torchhd's `ngrams`
    does; a sequence shorter than n is one gram of all its symbols. The
    answer is their sum, the counting bundle of the grams, with
    `counts=True`, and otherwise its majority: a plain vector of the
    symbols' model, the same bits as `hv.CountingBundle.of(grams).majority()`.
    The majority does not depend on the grams' order, so sequences sharing
    grams anywhere are similar: while grams seldom repeat, the overlap of
    two n-gram vectors over the segments is about the Jaccard index of
    their sets of grams.

    Symbols that are labels (tokens, levels, ...) take a `codebook`: a
    mapping or `hv.ItemMemory` from label to vector, or a function of the
    label, such as an encoder of `hv.encoders`; the sequence is then one
    sequence of labels (strings too). An iterable of sequences of vectors
    (blocks or iterables of hypervectors) gives the block of their n-gram
    vectors, row i for sequence i (a list of counting bundles with
    `counts=True`).

    `domain`, `letters_domain` and `model` are the letters' only, `codebook`
    and `counts` the symbols' only: TypeError otherwise.
    """
    if isinstance(n, bool) or not isinstance(n, int) or n < 1:
        raise ValueError(f"n must be a positive integer, got {n!r}")
    if not isinstance(counts, bool):
        raise TypeError(f"counts must be True or False, not {type(counts).__name__}")
    if isinstance(texts, (str, HyperBinary)) or not hasattr(texts, "__iter__"):
        raise TypeError(f"ngrams() takes an iterable of texts, not {type(texts).__name__} (or a "
                        f"sequence of symbols: a hv.Block or an iterable of hypervectors)")
    letters_only = (domain, letters_domain, model)
    if codebook is not None:
        return _of_symbols([_looked_up(texts, codebook)], n, counts, letters_only, one=True)
    if isinstance(texts, Block):
        return _of_symbols([texts], n, counts, letters_only, one=True)
    items = texts if isinstance(texts, (list, tuple)) else list(texts)
    if items and isinstance(items[0], HyperBinary):
        return _of_symbols([items], n, counts, letters_only, one=True)
    if items and not isinstance(items[0], (str, bytes)) and hasattr(items[0], "__iter__"):
        return _of_symbols(list(items), n, counts, letters_only, one=False)
    if counts:
        raise TypeError("counts applies to n-grams of symbols (vectors), not of letters")
    grams = []
    for text in items:
        if not isinstance(text, str):
            raise TypeError(f"each text must be a str, not {type(text).__name__}")
        grams.append([text[j:j + n] for j in range(len(text) - n + 1)] if len(text) >= n else [text])
    return sequences(grams, domain=domain, words_domain=letters_domain,
                     model=DEFAULT_MODEL if model is None else model)


def _looked_up(labels: Any, codebook: Any) -> list[HyperBinary]:
    """The vector of each label: `codebook(label)` for a function,
    `codebook[label]` for a mapping or an item memory."""
    if not callable(codebook) and not hasattr(codebook, "__getitem__"):
        raise TypeError(f"a codebook is a mapping, an item memory or a function from labels to "
                        f"vectors, not {type(codebook).__name__}")
    out = []
    for i, label in enumerate(labels):
        try:
            vector = codebook(label) if callable(codebook) else codebook[label]
        except KeyError:
            raise KeyError(f"label {label!r} (at position {i}) is not in the codebook") from None
        out.append(_as_vector(vector, f"the codebook's vector of label {label!r}"))
    return out


def _sequence(symbols: Any, where: str) -> Block:
    """One sequence of vectors as a block of at least one row."""
    if isinstance(symbols, Block):
        rows = symbols
    elif isinstance(symbols, (str, bytes, HyperBinary)) or not hasattr(symbols, "__iter__"):
        raise TypeError(f"a sequence of symbols is a hv.Block or an iterable of hypervectors, not "
                        f"{type(symbols).__name__}{where}")
    else:
        vectors = [_as_vector(v, f"each symbol{where}") for v in symbols]
        rows = Block.of(vectors) if vectors else Block.empty(DEFAULT_MODEL)
    if len(rows) == 0:
        raise ValueError(f"n-grams need at least one symbol{where}")
    return rows


def _grams(blocks: list[Block], n: int) -> tuple[Block, list[tuple[int, int]]]:
    """The grams of every sequence, sequence after sequence, and the rows
    of each sequence's grams. Window j of a sequence binds its vectors, the
    one i places before the window's end turned by i; all the sequences'
    windows of one width go through one gather, permutation and binding a
    place, so that many short sequences cost a few batch calls."""
    np = _numpy()
    model = blocks[0].model
    rows = Block.from_packed(b"".join(bytes(b.packed) for b in blocks), model,
                             sum(len(b) for b in blocks))
    starts = np.cumsum([0] + [len(b) for b in blocks[:-1]])
    by_width: dict[int, list[int]] = {}
    for s, b in enumerate(blocks):
        by_width.setdefault(min(n, len(b)), []).append(s)
    parts: list[Block] = []
    spans: list[tuple[int, int]] = [(0, 0)] * len(blocks)
    done = 0
    for width, members in sorted(by_width.items()):
        windows = [len(blocks[s]) - width + 1 for s in members]
        firsts = np.concatenate([starts[s] + np.arange(w, dtype=np.int64)
                                 for s, w in zip(members, windows, strict=True)])
        grams = rows[firsts].permute(width - 1)
        for i in range(1, width):
            shifted = rows[firsts + i]
            grams = grams.bind(shifted.permute(width - 1 - i) if width - 1 - i else shifted)
        parts.append(grams)
        for s, w in zip(members, windows, strict=True):
            spans[s] = (done, done + w)
            done += w
    joined = parts[0] if len(parts) == 1 else Block.from_packed(
        b"".join(bytes(p.packed) for p in parts), model, done)
    return joined, spans


def _of_symbols(sequences: list[Any], n: int, counts: bool, letters_only: tuple[Any, ...], *,
                one: bool) -> SparseSegmented | CountingBundle | Block | list[CountingBundle]:
    """The n-gram vectors (or counting bundles) of sequences of vectors:
    of the one sequence, or a block (a list) of all."""
    if any(option is not None for option in letters_only):
        raise TypeError("domain, letters_domain and model apply to n-grams of letters (texts), "
                        "not of symbols: the vectors carry their model")
    blocks = [_sequence(s, "" if one else f" (sequence {i})") for i, s in enumerate(sequences)]
    model = blocks[0].model
    for i, b in enumerate(blocks):
        if b.model != model:
            raise model_mismatch("n-grams", model, f"sequence {i}", b.model)
    grams, spans = _grams(blocks, n)
    if counts:
        bundles = [CountingBundle.of(grams[first:end]) for first, end in spans]
        return bundles[0] if one else bundles
    np = _numpy()
    offsets = None
    majorities = []
    for first, end in spans:
        if (end - first) * model.cardinality > MAJORITY_IN_NUMPY:
            majorities.append(CountingBundle.of(grams[first:end]).majority().offsets)
        else:
            if offsets is None:
                offsets = grams.offsets
            majorities.append(_majority(offsets[first:end]))
    made = Block.from_offsets(np.stack(majorities), model)
    return made[0] if one else made


def _majority(offsets: np.ndarray) -> np.ndarray:
    """Per segment (column), the most frequent offset, ties to the smallest:
    what a counting bundle's majority answers."""
    numpy = _numpy()
    ordered = numpy.sort(offsets, axis=0)
    rows = ordered.shape[0]
    starts = numpy.ones(ordered.shape, dtype=bool)
    starts[1:] = ordered[1:] != ordered[:-1]
    # Each offset's count so far within its run of equals; the first row
    # where a column's largest count is reached ends the run of the
    # smallest offset with that count.
    first_of_run = numpy.maximum.accumulate(numpy.where(starts, numpy.arange(rows)[:, None], 0), axis=0)
    seen = numpy.arange(rows)[:, None] - first_of_run
    best = seen.argmax(axis=0)
    mode: np.ndarray = ordered[best, numpy.arange(ordered.shape[1])]
    return mode

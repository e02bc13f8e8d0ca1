"""Classifiers over hypervectors, with scikit-learn's conventions.

`CentroidClassifier` keeps one `hv.CountingBundle` per class: the exact
counts of the offsets of the class's training samples. A sample is scored
against each class by the normalised dot product of its vector (or of its
bag of vectors) with the class's counts. `RetrainingClassifier` then
corrects the counts on the training samples it gets wrong, epoch by epoch
(`verbose` and `callback` follow the epochs). `classifier.compact(top,
bits)` answers a `CompactClassifier` for prediction: per class and
segment the `top` offsets of the largest counts with `bits`-bit weights,
kilobytes a class where the exact counts take megabytes.

Samples (`X`) are one of:

- a `hv.Block`, one sample per row;
- an iterable of hypervectors, one sample each;
- `Bags`: samples that are bags of vectors (for instance every letter
  trigram of a text, so that each trigram counts rather than being
  bundled into one vector), kept in one block;
- a list of `hv.CountingBundle`, each a bag counted as one sample (as
  `Bags`, which is far more compact: a bundle holds a count per segment
  and vector).

Labels (`y`) are a sequence of one label per sample, each any hashable
value, kept as it is (as `hv.count_groups` keeps them: `1` stays an int,
never the string '1'); `classes_` holds the distinct labels sorted. Labels
that do not sort together (`1` and `'a'`, within one call or across
partial fits), NaN and unhashable labels are refused before anything
changes. The classes follow scikit-learn's estimator conventions
(`get_params`, `set_params`, `fit` answering the estimator,
`sklearn.base.clone`, `Pipeline`, `cross_val_score`, a binary
`decision_function` of one column for `roc_auc` scoring), without needing
scikit-learn: it is imported, lazily, only to raise its `NotFittedError`
and for its estimator tags. `sklearn.utils.estimator_checks` passes but
for the checks that feed float arrays as samples (the classifiers take
hypervectors); the tests list those with their reasons.
"""

from __future__ import annotations

import math
import os
import sys
import threading
import time
import warnings
from collections.abc import Callable, Hashable, Iterable
from fractions import Fraction
from typing import TYPE_CHECKING, Any, NamedTuple, SupportsIndex, cast, overload

from ._block import Block
from ._counting import CountingBundle, count_groups
from ._enums import Model
from ._estimator import NotFittedError, Params, not_fitted
from ._labels import label_array, label_codes, sorted_labels
from ._vectors import HyperBinary, _numpy, model_mismatch

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

__all__ = ["CentroidClassifier", "RetrainingClassifier", "CompactClassifier", "Bags",
           "NotFittedError", "NORMALIZATIONS"]

#: The normalisations of `decision_function`: `"cosine"` divides the dot
#: product of a sample with a class's counts by both norms; `"mean"` by the
#: class's total weight and the sample's (the share of the class's votes
#: that fall on the sample's offsets); `"dot"` by the sample's alone. On the
#: words of twelve languages (`examples/languages_real.py`: bags of letter
#: trigrams, 256 segments) they classify single words / three-word phrases
#: at 47.8% / 69.5% (cosine), 48.2% / 68.0% (mean) and 41.6% / 55.1% (dot,
#: which favours the classes with more training samples).
NORMALIZATIONS = ("cosine", "mean", "dot")


def _column_warning() -> type[Warning]:
    try:
        from sklearn.exceptions import (  # type: ignore[import-not-found,import-untyped,unused-ignore]
            DataConversionWarning)
    except ImportError:
        return UserWarning
    return cast(type[Warning], DataConversionWarning)


def _y(y: Any) -> Any:
    """y as a sequence of labels: a column vector (n, 1) is taken as its
    one column with scikit-learn's warning, as scikit-learn takes it."""
    if getattr(y, "ndim", None) == 2 and y.shape[1] == 1:
        warnings.warn("A column-vector y was passed when a 1d array was expected. Please change "
                      "the shape of y to (n_samples, ), for example using ravel().",
                      _column_warning(), stacklevel=3)
        return _numpy().asarray(y).ravel()
    return y


#: The largest bag whose norm is the sum of its pairwise overlaps (a
#: 256 x 256 matrix is 512 KiB); larger bags are counted.
_PAIRWISE_ROWS = 256


class Bags:
    """Samples that are bags of vectors, kept in one block: sample i is the
    `lengths[i]` rows that follow the rows of the samples before it.

    The compact form of a list of `hv.CountingBundle` samples: a bag scores
    exactly as the bundle of its rows does (the dot product of a class's
    counts with a bag is the sum of its rows' scores), and takes the rows'
    packed bytes rather than a count per segment and vector. `Bags.of`
    makes one from an iterable of bags (blocks or iterables of vectors);
    `len`, `bags[i]` (a block), slices and index arrays (new `Bags`) work
    as expected.
    """

    __slots__ = ("rows", "lengths", "_starts", "_norm2")
    rows: Block
    lengths: np.ndarray
    _starts: np.ndarray
    _norm2: np.ndarray | None

    def __init__(self, rows: Block, lengths: npt.ArrayLike) -> None:
        np = _numpy()
        if not isinstance(rows, Block):
            raise TypeError(f"the rows of bags must be a hv.Block, not {type(rows).__name__}")
        counts = np.asarray(lengths)
        if counts.ndim != 1 or (counts.size and (not np.issubdtype(counts.dtype, np.integer)
                                                 or counts.min() < 0)):
            raise ValueError("lengths must be a one-dimensional array of integers of at least 0")
        if int(counts.sum()) != len(rows):
            raise ValueError(f"the lengths add up to {int(counts.sum())}, the block has "
                             f"{len(rows)} rows")
        self.rows = rows
        self.lengths = counts.astype(np.int64)
        self._starts = np.concatenate([[0], np.cumsum(self.lengths)]).astype(np.int64)
        self._norm2 = None

    @classmethod
    def of(cls, bags: Iterable[Block | Iterable[HyperBinary]]) -> Bags:
        """The bags of an iterable of bags, each a block or an iterable of
        vectors (all of one model, at least one vector in all)."""
        blocks: list[Block | None] = []
        for bag in bags:
            if isinstance(bag, Block):
                blocks.append(bag)
                continue
            if isinstance(bag, (HyperBinary, str, bytes)) or not hasattr(bag, "__iter__"):
                raise TypeError("a bag is a hv.Block or an iterable of hypervectors, not "
                                f"{type(bag).__name__}")
            # Read once: a bag may be a generator.
            vectors = list(bag)
            blocks.append(Block.of(vectors) if vectors else None)
        found = [b for b in blocks if b is not None and len(b)]
        if not found:
            raise ValueError("the bags hold no vectors: at least one is needed for the model")
        lengths = [0 if b is None else len(b) for b in blocks]
        return cls(Block.concat(*found), lengths)

    @property
    def model(self) -> Model:
        return self.rows.model

    def __len__(self) -> int:
        return len(self.lengths)

    @overload
    def __getitem__(self, index: SupportsIndex) -> Block: ...  # type: ignore[overload-overlap]
    @overload
    def __getitem__(self, index: slice | np.ndarray | list[int]) -> Bags: ...
    def __getitem__(self, index: Any) -> Block | Bags:
        np = _numpy()
        if hasattr(index, "__index__") and getattr(index, "ndim", 0) == 0:
            i = range(len(self))[index.__index__()]
            return self.rows[int(self._starts[i]):int(self._starts[i + 1])]
        chosen = np.arange(len(self))[index]
        rows = np.concatenate([np.arange(self._starts[i], self._starts[i + 1])
                               for i in chosen.tolist()] or [np.zeros(0, np.int64)])
        out = Bags(self.rows[rows.astype(np.int64)], self.lengths[chosen])
        if self._norm2 is not None:
            out._norm2 = self._norm2[chosen]
        return out

    def scores(self, bundle: CountingBundle) -> np.ndarray:
        """The dot product of each bag's counts with the bundle's: the sum
        of its rows' scores (int64, one per bag)."""
        np = _numpy()
        per_row = bundle.scores(self.rows)
        sums = np.add.reduceat(np.concatenate([per_row, [0]]), self._starts[:-1])
        return np.where(self.lengths > 0, sums, 0)

    def norm2(self) -> np.ndarray:
        """Each bag's sum of squared counts (int64): the sum of the overlaps
        of every pair of its rows."""
        np = _numpy()
        if self._norm2 is None:
            out = np.zeros(len(self), dtype=np.int64)
            for i in np.flatnonzero(self.lengths).tolist():
                bag = self.rows[int(self._starts[i]):int(self._starts[i + 1])]
                # The overlaps of every pair take L*L int64 and time; past
                # _PAIRWISE_ROWS rows the bag's counts (memory linear in L,
                # at most the model's dense counts) give the same sum.
                out[i] = (int(bag.overlaps(bag).sum(dtype=np.int64))
                          if len(bag) <= _PAIRWISE_ROWS else CountingBundle.of(bag).norm2)
            self._norm2 = out
        return self._norm2

    def __repr__(self) -> str:
        return f"<hv.learn.Bags: {len(self)} bags of {len(self.rows)} vectors of {self.model.name}>"


#: What the classifiers take as samples.
SamplesLike = Block | Bags | Iterable[HyperBinary] | list[CountingBundle]


def _bag_sums(matrix: np.ndarray, bags: Bags, axis: int) -> np.ndarray:
    """The sums of `matrix` over each bag's rows along `axis` (0 for an
    empty bag)."""
    np = _numpy()
    pad = [(0, 0), (0, 0)]
    pad[axis] = (0, 1)
    sums = np.add.reduceat(np.pad(matrix, pad), bags._starts[:-1], axis=axis)
    empty = bags.lengths == 0
    if empty.any():
        if axis == 0:
            sums[empty, :] = 0
        else:
            sums[:, empty] = 0
    return sums


class _Samples:
    """Samples as the classifiers read them: a block of one vector per
    sample, bags in one block, or a list of counting bundles."""

    __slots__ = ("rows", "bags", "bundles")

    def __init__(self, X: Any) -> None:
        self.rows: Block | None = None
        self.bags: Bags | None = None
        self.bundles: list[CountingBundle] | None = None
        if isinstance(X, Block):
            self.rows = X
        elif isinstance(X, Bags):
            self.bags = X
        elif isinstance(X, HyperBinary) or isinstance(X, (str, bytes)) or not hasattr(
                X, "__iter__"):
            raise TypeError("X must be a hv.Block, hv.learn.Bags, an iterable of hypervectors "
                            f"or a list of hv.CountingBundle, not {type(X).__name__}")
        else:
            items = list(X)
            if items and all(isinstance(item, CountingBundle) for item in items):
                self.bundles = items
            elif any(isinstance(item, CountingBundle) for item in items):
                raise TypeError("X mixes bags (hv.CountingBundle) with other samples")
            elif items:
                self.rows = Block.of(items)
        if len(self) == 0:
            raise ValueError("X holds no samples: at least one is needed")

    def __len__(self) -> int:
        if self.rows is not None:
            return len(self.rows)
        if self.bags is not None:
            return len(self.bags)
        return len(self.bundles) if self.bundles is not None else 0

    @property
    def model(self) -> Model:
        if self.rows is not None:
            return self.rows.model
        if self.bags is not None:
            return self.bags.model
        return self.bundles[0].model  # type: ignore[index]

    def take(self, indices: np.ndarray) -> _Samples:
        out = _Samples.__new__(_Samples)
        out.rows = self.rows[indices] if self.rows is not None else None
        out.bags = self.bags[indices] if self.bags is not None else None
        out.bundles = ([self.bundles[i] for i in indices.tolist()]
                       if self.bundles is not None else None)
        return out

    def dots(self, bundles: list[CountingBundle]) -> np.ndarray:
        """The dot products of every sample with every bundle: float64 of
        shape (samples, bundles)."""
        np = _numpy()
        out = np.zeros((len(self), len(bundles)), dtype=np.float64)
        for j, bundle in enumerate(bundles):
            if self.rows is not None:
                out[:, j] = bundle.scores(self.rows)
            elif self.bags is not None:
                out[:, j] = self.bags.scores(bundle)
            else:
                out[:, j] = [float(s.dot(bundle)) for s in self.bundles]  # type: ignore[union-attr]
        return out

    def norms(self) -> np.ndarray:
        """Each sample's norm: sqrt(segments) for a vector, the square root
        of the sum of the squared counts for a bag."""
        np = _numpy()
        if self.rows is not None:
            return np.full(len(self), math.sqrt(self.rows.model.cardinality))
        if self.bags is not None:
            return np.sqrt(self.bags.norm2().astype(np.float64))
        return np.sqrt(np.array([float(s.norm2) for s in self.bundles]))  # type: ignore[union-attr]

    def totals(self) -> np.ndarray:
        """Each sample's total weight times the number of segments."""
        np = _numpy()
        card = float(self.model.cardinality)
        if self.rows is not None:
            return np.full(len(self), card)
        if self.bags is not None:
            return self.bags.lengths * card
        return np.array([float(s.total) * card for s in self.bundles])  # type: ignore[union-attr]

    def count(self, codes: np.ndarray,
              weights: np.ndarray | None = None) -> dict[int, CountingBundle]:
        """New bundles, one per code used: the samples i of that code
        (times weights[i])."""
        np = _numpy()
        w = np.ones(len(self), dtype=np.int64) if weights is None else weights
        if self.rows is not None or self.bags is not None:
            rows = self.rows if self.rows is not None else self.bags.rows  # type: ignore[union-attr]
            if self.bags is not None:
                codes = np.repeat(codes, self.bags.lengths)
                w = np.repeat(w, self.bags.lengths)
            if not len(rows):
                return {}
            return {cast(int, code): counts
                    for code, counts in count_groups(rows, codes, w).items()}
        out: dict[int, CountingBundle] = {}
        for bag, code, weight in zip(self.bundles, codes.tolist(), w.tolist(),  # type: ignore[arg-type]
                                     strict=True):
            if code not in out:
                out[code] = CountingBundle(bag.model)
            out[code].merge(bag, weight)
        return out

    def add_into(self, bundle: CountingBundle, indices: np.ndarray, weights: np.ndarray) -> None:
        """Adds the samples at `indices` to `bundle` in place, sample
        indices[k] times weights[k]: no new counts are made, so that the
        cost is that of the samples added."""
        np = _numpy()
        if self.rows is not None:
            bundle.add(self.rows[indices], weights)
        elif self.bags is not None:
            chosen = self.bags[indices]
            if len(chosen.rows):
                bundle.add(chosen.rows, np.repeat(weights, chosen.lengths))
        else:
            for i, w in zip(indices.tolist(), weights.tolist(), strict=True):
                bundle.merge(self.bundles[i], w)  # type: ignore[index]

    def exact_dots(self, bundles: list[CountingBundle]) -> np.ndarray | None:
        """The dot products of every sample with every bundle as exact
        int64 (samples, bundles), or None for samples that are bundles
        (whose dot products may pass int64)."""
        np = _numpy()
        if self.rows is not None:
            rows = self.rows
            return np.stack([bundle.scores(rows) for bundle in bundles], axis=1).astype(np.int64)
        if self.bags is not None:
            bags = self.bags
            return np.stack([bags.scores(bundle) for bundle in bundles], axis=1).astype(np.int64)
        return None

    def lengths(self, indices: np.ndarray | None = None) -> np.ndarray:
        """The vectors of each sample (those at `indices`), float64: 1 for a
        vector, its rows for a bag. Not for samples that are bundles."""
        np = _numpy()
        if self.bags is not None:
            lengths = self.bags.lengths if indices is None else self.bags.lengths[indices]
            return lengths.astype(np.float64)
        return np.ones(len(self) if indices is None else len(indices))

    def scored_rows(self, indices: np.ndarray | None = None) -> int:
        """The vectors that scoring the samples (those at `indices`) reads."""
        if self.rows is not None:
            return len(self.rows) if indices is None else len(indices)
        if self.bags is not None:
            lengths = self.bags.lengths
            return int(lengths.sum() if indices is None else lengths[indices].sum())
        return 0

    def cross(self, indices: np.ndarray) -> np.ndarray:
        """The exact dot product of every sample with each sample at
        `indices`: int64 (samples, len(indices)), the overlap of two
        vectors, or for bags the sum of the overlaps of their rows. Not
        for samples that are bundles."""
        np = _numpy()
        if self.rows is not None:
            return self.rows.overlaps(self.rows[indices]).T.astype(np.int64)
        bags = self.bags
        assert bags is not None
        chosen = bags[indices]
        if not len(chosen.rows):
            return np.zeros((len(bags), len(indices)), dtype=np.int64)
        # (chosen rows, rows), summed over each bag's rows on both sides.
        pairs = bags.rows.overlaps(chosen.rows).astype(np.int64)
        return _bag_sums(_bag_sums(pairs, chosen, 0), bags, 1).T


#: What scoring one vector's segment against one class's counts costs, in
#: comparisons of two vectors' segments (`Block.overlaps`), for dense
#: counts (a table lookup) and hashed ones (a probe): the measure by which
#: an epoch of retraining chooses between updating the scores by the
#: corrections and scoring afresh.
_LOOKUP_COST_DENSE = 12
_LOOKUP_COST_HASHED = 40
#: The most (samples' vectors, corrected vectors) overlaps an epoch
#: computes at once (int64 each): past it, the samples are scored afresh.
_CROSS_ENTRIES = 1 << 23


class _Corrected:
    """A retraining fit's class counts, corrected in place epoch by epoch,
    with what scoring needs kept exact alongside: each class's norm2 and,
    for vectors and bags, the int64 dot products of every training sample
    with every class.

    A correction adds w_j times mistaken sample j to its class and takes
    it from the class it was given, so the dot products of sample i move
    by w_j times its dot product with sample j (the overlaps of their
    vectors) and a class's norm2 by 2 <c, d> + <d, d> for its change d.
    Both are integers, computed exactly: the scores are those of counts
    scored afresh, bit for bit. An epoch takes that route when comparing
    every sample with the mistaken ones costs less than scoring every
    sample against every class; otherwise it scores afresh.
    """

    __slots__ = ("samples", "bundles", "norm2s", "_dots", "_dense")

    def __init__(self, samples: _Samples, bundles: list[CountingBundle]) -> None:
        self.samples = samples
        self.bundles = bundles
        self.norm2s: list[int] = [b.norm2 for b in bundles]
        self._dots: np.ndarray | None = None
        self._dense = samples.model.segment_size <= 1024

    def dots(self) -> np.ndarray:
        """The dot products of every sample with every class: float64
        (samples, classes)."""
        np = _numpy()
        if self.samples.bundles is not None:
            return self.samples.dots(self.bundles)
        if self._dots is None:
            self._dots = self.samples.exact_dots(self.bundles)
        assert self._dots is not None
        return self._dots.astype(np.float64)

    def correct(self, wrong: np.ndarray, truth: np.ndarray, predicted: np.ndarray,
                weights: np.ndarray) -> None:
        """Adds sample wrong[k] to class truth[k] and takes it from class
        predicted[k], weights[k] times, in place."""
        np = _numpy()
        classes = np.concatenate([truth, predicted])
        which = np.concatenate([wrong, wrong])
        signed = np.concatenate([weights, -weights])
        touched = np.unique(classes).tolist()
        samples = self.samples
        changes: dict[int, CountingBundle] = {}
        if self._dense or samples.bundles is not None:
            # In place: no dense table of 8 MiB a class made per epoch.
            for c in touched:
                chosen = classes == c
                samples.add_into(self.bundles[c], which[chosen], signed[chosen])
        else:
            # Hashed counts of the corrections alone are as small as they
            # are: counted apart in one pass over every class and merged
            # (which costs what they hold), they also give ||d||^2.
            # (Empty bags count nothing: a class may get no change.)
            changes = samples.take(which).count(classes, signed)
            for change_of, change in changes.items():
                self.bundles[change_of] += change
        corrected = samples.scored_rows(wrong)
        incremental = (self._dots is not None
                       and corrected < len(self.bundles) * (
                           _LOOKUP_COST_DENSE if self._dense else _LOOKUP_COST_HASHED)
                       and samples.scored_rows() * corrected <= _CROSS_ENTRIES)
        dots = self._dots
        if dots is not None:
            # Bounds of what the updates compute in int64: a class's change
            # d holds at most `heavy` vectors' weight, so |<x, d>| <= longest
            # * card * heavy for a sample x, |<c, d>| <= heavy * max |<x, c>|
            # and <d, d> <= heavy**2 * card.
            card = float(samples.model.cardinality)
            heavy = float(np.abs(weights).astype(np.float64) @ samples.lengths(wrong)) * 2
            longest = float(samples.lengths().max())
            top = float(np.abs(dots).max())
            if max(longest * card * heavy, 2 * heavy * top + heavy * heavy * card) >= 2.0**62:
                dots = None
        if dots is None or not incremental:
            self._dots = None
            for c in touched:
                if dots is None or self._dense:
                    # Dense counts: a pass over them (a millisecond at 1,024
                    # segments) costs less than counting the change apart.
                    self.norm2s[c] = self.bundles[c].norm2
                    continue
                # Hashed counts: a pass over every table would take tens of
                # milliseconds at 4,096 segments, the change's a pass over
                # its own. ||c + d||^2 = ||c||^2 + 2 <c, d> + ||d||^2, <c, d>
                # from the samples' dot products.
                chosen = classes == c
                moved = changes.get(c)
                self.norm2s[c] += (2 * int(signed[chosen] @ dots[which[chosen], c])
                                   + (moved.norm2 if moved is not None else 0))
            return
        dots = self._dots
        assert dots is not None
        cross = samples.cross(wrong)              # (samples, mistaken)
        among = cross[wrong]                      # (mistaken, mistaken)
        k = np.concatenate([np.arange(wrong.size), np.arange(wrong.size)])
        for c in touched:
            chosen = classes == c
            m, j = signed[chosen], k[chosen]
            self.norm2s[c] += (2 * int(m @ dots[wrong[j], c])
                               + int(m @ (among[np.ix_(j, j)] @ m)))
            dots[:, c] += cross[:, j] @ m


class _Fitted(NamedTuple):
    """What fitting learnt. Each fit and partial_fit makes a new one and
    stores it with one assignment, only once everything has succeeded: a
    call that fails leaves the classifier as it was, and a reader on
    another thread sees one state whole, never half of an update. The
    bundles of a stored state are never changed again (partial_fit adds
    to copies)."""

    labels: list[Hashable]              # the classes, sorted, as given
    classes: np.ndarray
    bundles: tuple[CountingBundle, ...]
    model: Model
    fixed: bool                         # partial_fit's `classes` fixed them


class CentroidClassifier(Params):
    """One counting bundle per class; a sample goes to the class of the
    highest normalised score.

    `fit(X, y)` counts the training samples of each class (from scratch);
    `partial_fit(X, y)` adds more, and fitting in parts gives exactly the
    counts of fitting everything at once (new labels become new classes).
    `decision_function(X)` is the (samples, classes) array of scores under
    `normalization` (one of `NORMALIZATIONS`, `"cosine"` by default) or,
    with two classes, as scikit-learn wants it, the (samples,) array of the
    second class's score minus the first's; `predict(X)` the label of the
    highest (ties to the first class), `score(X, y)` the accuracy.

    Labels are any hashable values and keep their identity (`1` stays an
    int, a tuple a tuple); labels that do not sort together (`1` and
    `'a'`, in one call or across calls), NaN and unhashable labels are
    refused. A call that fails leaves the classifier as it was. Calls may
    come from several threads: fits and partial fits on one classifier
    take turns, and a prediction uses the state of one of them whole.

    Attributes after fitting: `classes_` (the labels, sorted: an array of
    numpy's type for them, or of objects when they do not fit one),
    `bundles_` (one `hv.CountingBundle` per class, in that order),
    `model_`.
    """

    _estimator_type = "classifier"

    def __init__(self, normalization: str = "cosine") -> None:
        self.normalization = normalization

    def __getstate__(self) -> dict[str, Any]:
        # The writers' locks stay with the process that made them.
        state = dict(self.__dict__)
        state.pop("_locks", None)
        return state

    def __sklearn_tags__(self) -> Any:
        from sklearn.utils import (  # type: ignore[import-not-found,import-untyped,unused-ignore]
            ClassifierTags, Tags, TargetTags)

        return Tags(estimator_type="classifier", target_tags=TargetTags(required=True),
                    classifier_tags=ClassifierTags())

    # -- the fitted state
    def _state(self) -> _Fitted:
        state: _Fitted | None = self.__dict__.get("_fitted")
        if state is None:
            raise not_fitted(self)
        return state

    # The fitted attributes raise the not-fitted error, which is also an
    # AttributeError: `hasattr` answers False before fitting.
    @property
    def classes_(self) -> np.ndarray:
        return self._state().classes

    @property
    def bundles_(self) -> list[CountingBundle]:
        return list(self._state().bundles)

    @property
    def model_(self) -> Model:
        return self._state().model

    def __sklearn_is_fitted__(self) -> bool:
        return "_fitted" in self.__dict__

    def _writer(self) -> threading.Lock:
        """The lock that fits and partial fits of this classifier take
        turns with; one per process (a fork may have copied it held)."""
        locks: dict[int, threading.Lock] = self.__dict__.setdefault("_locks", {})
        return locks.setdefault(os.getpid(), threading.Lock())

    # -- fitting
    def _check_params(self) -> None:
        if self.normalization not in NORMALIZATIONS:
            raise ValueError(f"normalization must be one of {NORMALIZATIONS}, "
                             f"got {self.normalization!r}")

    def fit(self, X: SamplesLike,
            y: npt.ArrayLike) -> CentroidClassifier:
        """Counts the samples of each class, from scratch; answers self."""
        self._check_params()
        samples = _Samples(X)
        labels, codes = label_codes(_y(y), len(samples), "y", "sample")
        with self._writer():
            state = self._counted(None, samples, labels, codes)
            extra = self._refine(state, samples, codes)
            self.__dict__.update(extra)
            self.__dict__["_fitted"] = state
        return self

    def partial_fit(self, X: SamplesLike,
                    y: npt.ArrayLike, classes: npt.ArrayLike | None = None) -> CentroidClassifier:
        """Adds samples to the counts of their classes; answers self.
        `classes`, on the first call, fixes the labels allowed (otherwise
        each new label adds a class); on a later call it must name the
        classes there are."""
        self._check_params()
        samples = _Samples(X)
        labels, codes = label_codes(_y(y), len(samples), "y", "sample")
        fixed = None if classes is None else _labels_of(classes)
        with self._writer():
            state: _Fitted | None = self.__dict__.get("_fitted")
            if state is not None and fixed is not None and fixed != state.labels:
                raise ValueError(f"classes={fixed!r} differs from the classes there are: "
                                 f"{state.labels!r}")
            self.__dict__["_fitted"] = self._counted(state, samples, labels, codes,
                                                     fixed if state is None else None)
        return self

    def _counted(self, state: _Fitted | None, samples: _Samples, labels: list[Hashable],
                 codes: np.ndarray, fixed: list[Hashable] | None = None) -> _Fitted:
        """The state after adding the samples (labels[codes[i]] the label
        of sample i) to `state` (None: from nothing); `fixed`, the classes
        allowed from now on. Changes nothing that is stored."""
        np = _numpy()
        model = samples.model
        if state is not None and model != state.model:
            raise model_mismatch("a classifier", state.model, "X", model)
        known = fixed if fixed is not None else state.labels if state is not None else []
        if fixed is not None or (state is not None and state.fixed):
            allowed = set(known)
            unknown = [label for label in labels if label not in allowed]
            if unknown:
                raise ValueError(f"y holds labels outside classes: {unknown!r}")
        merged = sorted_labels(known + labels, "y's labels and the classes")
        position = {label: i for i, label in enumerate(merged)}
        new_codes = np.asarray([position[label] for label in labels], dtype=np.int64)[codes]
        weight = self._sample_weight()
        counted = samples.count(new_codes, None if weight == 1 else
                                np.full(len(samples), weight, dtype=np.int64))
        old = dict(zip(state.labels, state.bundles, strict=True)) if state is not None else {}
        bundles: list[CountingBundle] = []
        for i, label in enumerate(merged):
            before, added = old.get(label), counted.get(i)
            if added is None:
                bundles.append(before if before is not None else CountingBundle(model))
            else:
                # A copy: the stored `before` stays as it is.
                bundles.append(added if before is None else before + added)
        return _Fitted(merged, label_array(merged), tuple(bundles), model,
                       fixed is not None or (state is not None and state.fixed))

    def _sample_weight(self) -> int:
        """The weight of a training sample in the counts."""
        return 1

    def _refine(self, state: _Fitted, samples: _Samples, codes: np.ndarray) -> dict[str, Any]:
        """What fit does after counting, on the new state's bundles (not
        stored yet); answers the attributes to store with it. The centroid
        classifier stops there."""
        return {}

    # -- predicting
    def _scores(self, state: _Fitted, samples: _Samples) -> np.ndarray:
        if samples.model != state.model:
            raise model_mismatch("a classifier", state.model, "X", samples.model)
        bundles = list(state.bundles)
        return self._normalised(samples, samples.dots(bundles), bundles)

    def _normalised(self, samples: _Samples, dots: np.ndarray, bundles: list[CountingBundle],
                    norm2s: list[int] | None = None) -> np.ndarray:
        """The scores of the dot products `dots` of the samples with the
        bundles under the normalisation; `norm2s`, the bundles' norm2 when
        known."""
        np = _numpy()
        if self.normalization == "cosine":
            squares = norm2s if norm2s is not None else [b.norm2 for b in bundles]
            class_norms = np.sqrt(np.array([float(n) for n in squares]))
            scale = np.outer(samples.norms(), class_norms)
        elif self.normalization == "mean":
            scale = np.outer(samples.totals(), np.array([float(b.total) for b in bundles]))
        else:
            scale = np.outer(samples.norms(), np.ones(len(bundles)))
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.where(scale != 0, dots / np.where(scale == 0, 1, scale), 0.0)

    def decision_function(self, X: SamplesLike) -> np.ndarray:
        """The score of every sample for every class: float64 of shape
        (samples, classes), columns in the order of `classes_`. With two
        classes, scikit-learn's form: shape (samples,), the score of the
        second class minus that of the first (positive: the second class is
        predicted)."""
        scores = self._scores(self._state(), _Samples(X))
        if scores.shape[1] == 2:
            result: np.ndarray = scores[:, 1] - scores[:, 0]
            return result
        return scores

    def predict(self, X: SamplesLike) -> np.ndarray:
        """The label of the highest score of each sample."""
        state = self._state()
        scores = self._scores(state, _Samples(X))
        result: np.ndarray = state.classes[scores.argmax(axis=1)]
        return result

    def score(self, X: SamplesLike,
              y: npt.ArrayLike) -> float:
        """The share of the samples whose label is predicted right."""
        np = _numpy()
        predicted = self.predict(X)
        labels, codes = label_codes(_y(y), len(predicted), "y", "sample")
        truth = [labels[c] for c in codes.tolist()]
        return float(np.mean([p == t for p, t in zip(predicted.tolist(), truth, strict=True)]))


    def compact(self, top: int = 4, bits: int = 8) -> CompactClassifier:
        """The fitted classifier in a compact form for prediction: per class
        and segment, the `top` offsets of the largest |count| with their
        counts rounded to `bits`-bit signed weights (see
        `CompactClassifier`). The classifier keeps its exact counts."""
        return CompactClassifier(self, top=top, bits=bits)


def _labels_of(values: Any) -> list[Hashable]:
    """The distinct labels of a `classes` argument, sorted."""
    np = _numpy()
    if isinstance(values, (str, bytes)) or not hasattr(values, "__iter__"):
        raise TypeError(f"classes must be a sequence of labels, not {type(values).__name__}")
    items = (np.asarray(values) if hasattr(values, "__array__")
             and not isinstance(values, (list, tuple)) else list(values))
    count = len(items) if getattr(items, "ndim", 1) else 0
    labels, _ = label_codes(items, count, "classes", "class")
    return labels


class RetrainingClassifier(CentroidClassifier):
    """A centroid classifier whose counts are corrected on the training
    samples it gets wrong, as OnlineHD and AdaptHD retrain.

    `fit` first counts every sample into its class (as `CentroidClassifier`
    does), then runs up to `epochs` epochs. An epoch scores all training
    samples with the counts as they stand at its start and, for every
    sample predicted as a class p other than its own class t, adds the
    sample to t with weight w and subtracts it from p with weight w.

    Counts stay exact integers: `learning_rate` is taken as the fraction
    a/b nearest to it with b at most 1024, the counts of the first pass
    are multiplied by b (which changes no cosine) and each correction
    weighs w = a, so that a correction moves a class by `learning_rate`
    of a training sample. With `margin`, w = a * (1 + floor(4 * (s_p -
    s_t) / |s_p|)), s the scores of the two classes: the worse the
    mistake, the larger the correction (up to 5 a for cosine scores).

    The corrections of an epoch do not depend on the order of the samples,
    and fitting is deterministic. The epochs stop early when one finds no
    mistake. `partial_fit` only counts (no retraining), with the weight b.
    A fit whose corrections would take a class's counts past their bound
    (`hv.OutOfRange`: the mass of a bundle is at most 2**40) fails and
    leaves the classifier as it was before the call.

    Progress: with `verbose=True` each epoch prints a line to standard
    output (its number, the mistakes it found, the training accuracy of
    the counts at its start and the seconds so far); `callback`, when
    given, is called after each epoch's scoring with a dict of `epoch`
    (from 1), `epochs`, `mistakes`, `accuracy` (the same training
    accuracy) and `seconds`, and stops the epochs early when it answers
    True. An exception raised by the callback ends the fit, which leaves
    the classifier as it was.

    The defaults (30 epochs at rate 1/4, no margin) were chosen by
    measurement over five tables (`bench/learning_tasks.py --defaults`):
    ten epochs at 1/16, the former defaults, stop well short of the
    accuracy that 30 epochs at 1/4 reach, and the margin or a rate of 1/2
    gained nothing on average.

    `n_iter_` is the number of epochs that corrected something,
    `mistakes_` the mistakes each epoch found.
    """

    def __init__(self, normalization: str = "cosine", epochs: int = 30,
                 learning_rate: float = 1 / 4, margin: bool = False, verbose: bool = False,
                 callback: Callable[[dict[str, Any]], Any] | None = None) -> None:
        super().__init__(normalization=normalization)
        self.epochs = epochs
        self.learning_rate = learning_rate
        self.margin = margin
        self.verbose = verbose
        self.callback = callback

    def _check_params(self) -> None:
        super()._check_params()
        if isinstance(self.epochs, bool) or not isinstance(self.epochs, int) or self.epochs < 0:
            raise ValueError(f"epochs must be an integer of at least 0, got {self.epochs!r}")
        self._rate()
        if self.callback is not None and not callable(self.callback):
            raise TypeError(f"callback must be callable or None, not "
                            f"{type(self.callback).__name__}")

    def _rate(self) -> Fraction:
        rate = self.learning_rate
        if isinstance(rate, bool) or not isinstance(rate, (int, float, Fraction)) or not (
                0 < rate <= 1 << 20):
            raise ValueError(f"learning_rate must be a number in (0, 2**20], got {rate!r}")
        fraction = Fraction(rate).limit_denominator(1024)
        if fraction == 0:
            raise ValueError(f"learning_rate {rate!r} is below 1/1024")
        return fraction

    def _sample_weight(self) -> int:
        return self._rate().denominator

    def _refine(self, state: _Fitted, samples: _Samples, codes: np.ndarray) -> dict[str, Any]:
        np = _numpy()
        rate = self._rate()
        # This fit's own bundles (not stored yet): corrected in place.
        counts = _Corrected(samples, list(state.bundles))
        truth = codes
        mistakes: list[int] = []
        n_iter = 0
        start = time.perf_counter()
        for epoch in range(1, self.epochs + 1):
            scores = self._normalised(samples, counts.dots(), counts.bundles, counts.norm2s)
            predicted = scores.argmax(axis=1)
            wrong = np.flatnonzero(predicted != truth)
            mistakes.append(int(wrong.size))
            if self._report(epoch, int(wrong.size), len(truth), start) or not wrong.size:
                break
            n_iter += 1
            weights = np.full(wrong.size, rate.numerator, dtype=np.int64)
            if self.margin:
                s_p = scores[wrong, predicted[wrong]]
                s_t = scores[wrong, truth[wrong]]
                with np.errstate(divide="ignore", invalid="ignore"):
                    relative = np.where(s_p != 0, (s_p - s_t) / np.abs(np.where(s_p == 0, 1, s_p)),
                                        0.0)
                weights *= 1 + np.floor(4 * relative).astype(np.int64)
            # Each mistaken sample added to its class and taken from the
            # class it was given.
            counts.correct(wrong, truth[wrong], predicted[wrong], weights)
        return {"mistakes_": mistakes, "n_iter_": n_iter}

    def _report(self, epoch: int, mistakes: int, samples: int, start: float) -> bool:
        """Prints and calls back an epoch's progress; True to stop."""
        if not self.verbose and self.callback is None:
            return False
        info = {"epoch": epoch, "epochs": self.epochs, "mistakes": mistakes,
                "accuracy": 1.0 - mistakes / samples, "seconds": time.perf_counter() - start}
        if self.verbose:
            print(f"epoch {epoch}/{self.epochs}: {mistakes} mistakes, training accuracy "
                  f"{info['accuracy']:.2%}, {info['seconds']:.1f} s", file=sys.stdout, flush=True)
        return self.callback is not None and self.callback(info) is True


#: Up to this many counts a class (segments times offsets: both dense
#: models) a compact class is looked up in a dense table made per call;
#: beyond, by binary search in its sorted entries.
_DENSE_LOOKUP = 1 << 20
#: Rows scored at once: bounds the memory of the (rows, segments) keys.
_LOOKUP_ROWS = 4096


class CompactClassifier:
    """A fitted centroid or retraining classifier in a compact form for
    prediction: per class and segment, the `top` offsets of the largest
    |count|, each with its count rounded to a signed weight of `bits`
    bits.

    A class's counts c become weights q = round(c / scale) with scale =
    max(1, max |c| / (2**(bits - 1) - 1)), so that counts which fit the
    bits are kept exactly (for `bits=1`, q = sign(c): a binarised
    prototype when `top=1`); the offsets outside the top of a segment
    count 0. Scores are those of the classifier with each class's counts
    replaced by scale times its weights, under the same normalisation, so
    that the compact form predicts as the full one wherever the kept
    entries hold the counts (with `FeatureEncoder`'s level encodings a
    segment sees at most two offsets: `top=2` keeps every count). Made by
    `classifier.compact(top, bits)`; the classifier keeps its exact counts
    (training stays exact).

    It stores, per class, `top` offsets (uint8 up to 256 offsets a
    segment, else uint16) and `top` weights (int8 up to 8 bits, else int16)
    a segment, plus three float64: `nbytes` is that total, against
    segments x offsets x 8 bytes a class for the dense counts. It is
    immutable (its arrays are read-only), safe to share between threads,
    and pickles. `predict`, `decision_function` and `score` take what the
    classifier takes and answer as it does; `classes_`, `model_`,
    `normalization`, `top` and `bits` say what it is.
    """

    def __init__(self, classifier: CentroidClassifier, top: int = 4, bits: int = 8) -> None:
        np = _numpy()
        if not isinstance(classifier, CentroidClassifier):
            raise TypeError(f"a compact classifier is made from a hv.learn classifier, not "
                            f"{type(classifier).__name__}")
        for name, value, high in (("top", top, None), ("bits", bits, 16)):
            if isinstance(value, bool) or not hasattr(value, "__index__") or not (
                    1 <= value.__index__() and (high is None or value.__index__() <= high)):
                bound = f"from 1 to {high}" if high else "of at least 1"
                raise ValueError(f"{name} must be an integer {bound}, got {value!r}")
        classifier._check_params()
        state = classifier._state()
        model = state.model
        c, size = model.cardinality, model.segment_size
        k = min(int(top.__index__()), size)
        limit = max(1, (1 << (int(bits.__index__()) - 1)) - 1)
        offsets = np.zeros((len(state.bundles), c, k),
                           dtype=np.uint8 if size <= 256 else np.uint16)
        weights = np.zeros(offsets.shape, dtype=np.int8 if bits <= 8 else np.int16)
        scales = np.zeros(len(state.bundles))
        for i, bundle in enumerate(state.bundles):
            segments, offs, counts = bundle.entries()
            if not counts.size:
                continue
            # Per segment, the largest |count| first; its rank in the segment.
            order = np.lexsort((offs, -np.abs(counts), segments))
            segments, offs, counts = segments[order], offs[order], counts[order]
            first = np.searchsorted(segments, segments, side="left")
            rank = np.arange(segments.size) - first
            keep = rank < k
            segments, offs, counts, rank = segments[keep], offs[keep], counts[keep], rank[keep]
            largest = float(np.abs(counts).max())
            if bits == 1:
                q = np.sign(counts)
                scales[i] = largest
            else:
                # Counts that fit the bits are kept as they are.
                scales[i] = max(1.0, largest / limit)
                q = np.rint(counts / scales[i])
            offsets[i, segments, rank] = offs
            weights[i, segments, rank] = q
        self._labels = list(state.labels)
        self._classes = state.classes
        self._model = model
        self._normalization = classifier.normalization
        self._top, self._bits = k, int(bits.__index__())
        self._offsets = offsets
        self._weights = weights
        self._scales = scales
        self._norms = np.sqrt((weights.astype(np.float64) ** 2).sum(axis=(1, 2))) * scales
        self._totals = np.array([float(b.total) for b in state.bundles])
        for array in (offsets, weights, scales, self._norms, self._totals):
            array.setflags(write=False)

    # -- what it is
    @property
    def classes_(self) -> np.ndarray:
        return self._classes

    @property
    def model_(self) -> Model:
        return self._model

    @property
    def normalization(self) -> str:
        return self._normalization

    @property
    def top(self) -> int:
        return self._top

    @property
    def bits(self) -> int:
        return self._bits

    @property
    def nbytes(self) -> int:
        """The bytes of the stored model: offsets, weights and, per class,
        a scale, a norm and a total."""
        return int(self._offsets.nbytes + self._weights.nbytes + self._scales.nbytes
                   + self._norms.nbytes + self._totals.nbytes)

    def __repr__(self) -> str:
        return (f"<hv.learn.CompactClassifier: {len(self._labels)} classes of "
                f"{self._model.name}, top {self._top}, {self._bits} bits, {self.nbytes:,} bytes>")

    # -- scoring
    def _lookup(self, i: int, keys: np.ndarray) -> np.ndarray:
        """The weights of class i at flat (segment * size + offset) keys."""
        np = _numpy()
        model = self._model
        c, size = model.cardinality, model.segment_size
        flat = (np.arange(c, dtype=np.int64)[:, None] * size
                + self._offsets[i].astype(np.int64)).ravel()
        w = self._weights[i].ravel()
        nonzero = w != 0
        flat, w = flat[nonzero], w[nonzero]
        if c * size <= _DENSE_LOOKUP:
            table = np.zeros(c * size, dtype=np.int32)
            table[flat] = w
            return table[keys]
        order = np.argsort(flat)
        flat, w = flat[order], w[order]
        at = np.minimum(np.searchsorted(flat, keys), max(flat.size - 1, 0))
        if not flat.size:
            return np.zeros(keys.shape, dtype=np.int32)
        return np.where(flat[at] == keys, w[at], 0).astype(np.int32)

    def _row_dots(self, rows: Block) -> np.ndarray:
        """(rows, classes) float64: each row's dot with each class's weights."""
        np = _numpy()
        size = self._model.segment_size
        out = np.zeros((len(rows), len(self._labels)))
        base = np.arange(self._model.cardinality, dtype=np.int64) * size
        for start in range(0, len(rows), _LOOKUP_ROWS):
            keys = base[None, :] + np.asarray(
                rows[start:start + _LOOKUP_ROWS].offsets, dtype=np.int64)
            for i in range(len(self._labels)):
                out[start:start + len(keys), i] = self._lookup(i, keys).sum(axis=1,
                                                                            dtype=np.int64)
        return out

    def _scores(self, samples: _Samples) -> np.ndarray:
        np = _numpy()
        if samples.model != self._model:
            raise model_mismatch("a classifier", self._model, "X", samples.model)
        if samples.rows is not None:
            dots = self._row_dots(samples.rows)
        elif samples.bags is not None:
            bags = samples.bags
            per_row = self._row_dots(bags.rows)
            starts = bags._starts[:-1]
            sums = np.add.reduceat(np.concatenate([per_row, np.zeros((1, per_row.shape[1]))]),
                                   starts, axis=0)
            dots = np.where(bags.lengths[:, None] > 0, sums, 0.0)
        else:
            dots = np.zeros((len(samples), len(self._labels)))
            size = self._model.segment_size
            for r, bag in enumerate(samples.bundles):  # type: ignore[arg-type]
                segments, offs, counts = bag.entries()
                keys = segments.astype(np.int64) * size + offs.astype(np.int64)
                for i in range(len(self._labels)):
                    dots[r, i] = float(np.dot(self._lookup(i, keys).astype(np.int64), counts))
        dots = dots * self._scales[None, :]
        if self._normalization == "cosine":
            scale = np.outer(samples.norms(), self._norms)
        elif self._normalization == "mean":
            scale = np.outer(samples.totals(), self._totals)
        else:
            scale = np.outer(samples.norms(), np.ones(len(self._labels)))
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.where(scale != 0, dots / np.where(scale == 0, 1, scale), 0.0)

    def decision_function(self, X: SamplesLike) -> np.ndarray:
        """As the classifier's: (samples, classes) scores, or with two
        classes the second's minus the first's."""
        scores = self._scores(_Samples(X))
        if scores.shape[1] == 2:
            result: np.ndarray = scores[:, 1] - scores[:, 0]
            return result
        return scores

    def predict(self, X: SamplesLike) -> np.ndarray:
        """The label of the highest score of each sample (ties to the first
        class)."""
        result: np.ndarray = self._classes[self._scores(_Samples(X)).argmax(axis=1)]
        return result

    def score(self, X: SamplesLike, y: npt.ArrayLike) -> float:
        """The share of the samples whose label is predicted right."""
        np = _numpy()
        predicted = self.predict(X)
        labels, codes = label_codes(_y(y), len(predicted), "y", "sample")
        truth = [labels[c] for c in codes.tolist()]
        return float(np.mean([p == t for p, t in zip(predicted.tolist(), truth, strict=True)]))

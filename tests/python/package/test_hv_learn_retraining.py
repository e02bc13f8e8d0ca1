"""RetrainingClassifier's epochs correct the class counts in place and keep
the scores up to date by the corrections alone: pinned, bit for bit, to
the loop that counted every epoch's corrections afresh and scored every
sample against the counts again."""


import numpy as np
import pytest

import hv
import hv.learn
from hv import learn

MODELS = [hv.Model.MODEL_64K_8BIT, hv.Model.MODEL_1M_10BIT, hv.Model.MODEL_16M_12BIT]


class Rescoring(hv.learn.RetrainingClassifier):
    """The retraining loop as it was: each epoch scores every sample
    against the counts afresh and counts the corrections into new bundles
    (`hv.count_groups`) merged into the classes."""

    def _refine(self, state, samples, codes):
        rate = self._rate()
        bundles = list(state.bundles)
        truth = codes
        mistakes, n_iter = [], 0
        for epoch in range(1, self.epochs + 1):
            dots = samples.dots(bundles)
            if self.normalization == "cosine":
                scale = np.outer(samples.norms(),
                                 np.sqrt(np.array([float(b.norm2) for b in bundles])))
            elif self.normalization == "mean":
                scale = np.outer(samples.totals(), np.array([float(b.total) for b in bundles]))
            else:
                scale = np.outer(samples.norms(), np.ones(len(bundles)))
            with np.errstate(divide="ignore", invalid="ignore"):
                scores = np.where(scale != 0, dots / np.where(scale == 0, 1, scale), 0.0)
            predicted = scores.argmax(axis=1)
            wrong = np.flatnonzero(predicted != truth)
            mistakes.append(int(wrong.size))
            if self._report(epoch, int(wrong.size), len(truth), 0.0) or not wrong.size:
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
            twice = wrong.repeat(2)
            signed_codes = np.stack([truth[wrong], predicted[wrong]], axis=1).ravel()
            signed = np.stack([weights, -weights], axis=1).ravel()
            for code, counts in samples.take(twice).count(signed_codes, signed).items():
                bundles[code] += counts
        return {"mistakes_": mistakes, "n_iter_": n_iter}


def digits(model, rows, seed=0):
    from sklearn.datasets import load_digits

    X, y = load_digits(return_X_y=True)
    chosen = np.random.default_rng(seed).choice(len(X), rows, replace=False)
    block = hv.encoders.FeatureEncoder(model=model).fit(X).transform(X[chosen])
    return block, y[chosen]


def texts(model, count=60, seed=3):
    """Bags of letter bigrams of words of two made-up languages (one
    alphabet, different letter frequencies), some bags empty."""
    rng = np.random.default_rng(seed)
    words = []
    for p in ([0.4, 0.3, 0.2, 0.1], [0.1, 0.2, 0.3, 0.4], [0.25] * 4):
        words += ["".join(rng.choice(list("abcd"), size=int(rng.integers(1, 7)), p=p))
                  for _ in range(count)]
    labels = np.repeat(["first", "second", "third"], count)
    bags = [[w[i:i + 2] for i in range(len(w) - 1)] for w in words]
    return hv.learn.Bags.of([hv.sparkles(b, model=model) if b else [] for b in bags]), labels


def assert_same_fit(X, y, **params):
    fast = hv.learn.RetrainingClassifier(**params).fit(X, y)
    slow = Rescoring(**params).fit(X, y)
    assert fast.mistakes_ == slow.mistakes_ and fast.n_iter_ == slow.n_iter_
    assert fast.bundles_ == slow.bundles_
    for a, b in zip(fast.bundles_, slow.bundles_):
        assert (a.total, a.additions, a.mass, a.norm2) == (b.total, b.additions, b.mass, b.norm2)
    # Scores (and so predictions) bit for bit.
    assert np.array_equal(fast.decision_function(X), slow.decision_function(X))
    return fast


@pytest.mark.parametrize("model", MODELS, ids=lambda m: m.name)
@pytest.mark.parametrize("params", [{}, {"margin": True}, {"learning_rate": 1, "epochs": 8},
                                    {"normalization": "mean", "margin": True, "epochs": 10},
                                    {"normalization": "dot", "learning_rate": 3 / 7}],
                         ids=["defaults", "margin", "rate 1", "mean margin", "dot 3/7"])
def test_retraining_on_digits_is_the_rescoring_loop_bit_for_bit(model, params):
    X, y = digits(model, 80 if model == hv.Model.MODEL_16M_12BIT else 200)
    fast = assert_same_fit(X, y, **params)
    assert fast.n_iter_ > 1  # several epochs corrected something


@pytest.mark.parametrize("model", MODELS, ids=lambda m: m.name)
@pytest.mark.parametrize("margin", [False, True])
def test_retraining_on_bags_of_words_is_the_rescoring_loop_bit_for_bit(model, margin):
    bags, labels = texts(model)
    fast = assert_same_fit(bags, labels, epochs=12, margin=margin)
    assert fast.n_iter_ > 1
    # The same bags as a list of counting bundles (scored afresh each epoch,
    # merged in place).
    bundles = [hv.CountingBundle.of(bags[i]) if len(bags[i]) else hv.CountingBundle(model)
               for i in range(len(bags))]
    as_bundles = assert_same_fit(bundles, labels, epochs=12, margin=margin)
    assert as_bundles.bundles_ == fast.bundles_


@pytest.mark.parametrize("model", [hv.Model.MODEL_1M_10BIT, hv.Model.MODEL_16M_12BIT],
                         ids=["dense", "hashed"])
@pytest.mark.parametrize("route", ["update", "rescore"])
def test_both_routes_of_an_epoch_give_the_same_fit(monkeypatch, model, route):
    # Whichever way an epoch keeps its scores (updated by the corrections,
    # or scored afresh, with the norms of hashed counts moved by the
    # change), the fit is the same; so is a mix of both.
    X, y = digits(model, 200 if model == hv.Model.MODEL_1M_10BIT else 80, seed=1)
    cost = 10**9 if route == "update" else 0
    monkeypatch.setattr(learn, "_LOOKUP_COST_DENSE", cost)
    monkeypatch.setattr(learn, "_LOOKUP_COST_HASHED", cost)
    assert_same_fit(X, y, margin=True)
    monkeypatch.setattr(learn, "_CROSS_ENTRIES", len(X) * 10)  # small epochs only
    monkeypatch.setattr(learn, "_LOOKUP_COST_DENSE", 10**9)
    monkeypatch.setattr(learn, "_LOOKUP_COST_HASHED", 10**9)
    assert_same_fit(X, y)


def test_heavy_corrections_keep_the_norms_exact_past_int64(monkeypatch):
    # Samples that are bags of 128 copies of a vector, corrected with
    # weights of up to 5 * 2**20: a class's norm2 passes 2**62, where the
    # update counts the norm instead.
    monkeypatch.setattr(learn, "_LOOKUP_COST_DENSE", 10**9)
    monkeypatch.setattr(learn, "_CROSS_ENTRIES", 1 << 30)
    model = hv.Model.MODEL_64K_8BIT
    rows = hv.Block.from_offsets(np.random.default_rng(5).integers(
        0, model.segment_size, (12, model.cardinality)).astype(np.uint32), model)
    picked = np.arange(36) // 3
    bags = hv.learn.Bags(rows[np.repeat(picked, 128)], np.full(36, 128))
    labels = np.array([["a", "a", "b"], ["b", "b", "c"], ["c", "c", "a"]] * 4).ravel()
    fast = assert_same_fit(bags, labels, learning_rate=2**20, margin=True, epochs=3)
    assert max(b.norm2 for b in fast.bundles_) > 2**62


def test_a_callback_that_stops_the_fit_stops_the_corrections_there():
    X, y = digits(hv.Model.MODEL_1M_10BIT, 200)
    seen = []
    fast = hv.learn.RetrainingClassifier(
        callback=lambda info: seen.append(info["mistakes"]) or info["epoch"] == 3).fit(X, y)
    slow = Rescoring(epochs=3).fit(X, y)
    assert seen == fast.mistakes_ == slow.mistakes_ and len(seen) == 3 and fast.n_iter_ == 2
    assert fast.bundles_ == Rescoring(epochs=2).fit(X, y).bundles_


@pytest.mark.parametrize("model", MODELS, ids=lambda m: m.name)
def test_empty_bags_that_are_always_wrong_change_nothing(model):
    # An empty bag scores 0 everywhere and goes to the first class: labelled
    # otherwise it is a mistake every epoch, whose correction counts
    # nothing, alone in its epoch or beside others.
    bags, labels = texts(model, count=20)
    empty = hv.learn.Bags(bags.rows[:0], [0, 0])
    only = assert_same_fit(empty, ["first", "second"], epochs=3)
    assert only.mistakes_ == [1, 1, 1] and all(b.total == 0 for b in only.bundles_)
    mixed = hv.learn.Bags(hv.Block.concat(bags.rows, bags.rows[:0]),
                          np.concatenate([bags.lengths, [0]]))
    assert_same_fit(mixed, np.concatenate([labels, ["third"]]), epochs=6)

"""The defaults derived in fit, compact classifiers and the progress of
retraining."""

import pickle
import re
import threading

import numpy as np
import pytest

import hv
import hv.learn
from hv import encoders as E

M1 = hv.Model.MODEL_64K_8BIT


# -- defaults ----------------------------------------------------------------

@pytest.mark.parametrize("values, levels", [
    (np.arange(17.0), 17),                       # digits' pixels: one level per integer
    ([0, 1, 1, 0], 2),                           # a flag
    ([3.0, 3.0], 2),                             # a constant
    ([0.5, 1.5, 2.25, 0.5, 7.0], 4),             # few distinct values
    (np.linspace(0, 1, 100), 16),                # continuous: the cap
    (np.arange(0, 200, 2), 16),                  # integers of a wide span
    ([-3, 28], 32),                              # integers spanning 32 values
    ([-3, 29], 2),                               # spanning 33: as distinct values
])
def test_levels_follow_the_values_seen(values, levels):
    assert E.auto_levels(values) == levels


@pytest.mark.parametrize("features, model", [
    (1, M1), (8, M1), (9, hv.Model.MODEL_1M_10BIT), (64, hv.Model.MODEL_1M_10BIT),
    (100_000, hv.Model.MODEL_1M_10BIT)])
def test_the_model_follows_the_number_of_features(features, model):
    assert E.auto_model(features) == model


def test_the_encoder_derives_levels_and_model_and_keeps_given_ones():
    X = np.column_stack([np.arange(20.0) % 2, np.linspace(0, 1, 20)])
    enc = E.FeatureEncoder().fit(X)
    assert enc.model_ == M1 and enc.levels_.tolist() == [2, 16]
    assert [e.levels for e in enc.encoders_] == [2, 16]
    enc = E.FeatureEncoder(levels=5, model=hv.Model.MODEL_1M_10BIT).fit(X)
    assert enc.model_ == hv.Model.MODEL_1M_10BIT and enc.levels_.tolist() == [5, 5]
    assert E.FeatureEncoder().get_params()["levels"] == "auto"
    with pytest.raises(ValueError, match="^levels must be an integer or 'auto', got 'many'$"):
        E.FeatureEncoder(levels="many")
    enc = E.FeatureEncoder().set_params(levels="many")
    with pytest.raises(ValueError, match="^levels must be an integer or 'auto'"):
        enc.fit(X)
    assert not hasattr(enc, "encoders_")


def test_the_default_pipeline_classifies_digits():
    datasets = pytest.importorskip("sklearn.datasets")
    from sklearn.model_selection import train_test_split
    from sklearn.pipeline import make_pipeline

    X, y = datasets.load_digits(return_X_y=True)
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, random_state=0,
                                                        stratify=y)
    pipeline = make_pipeline(E.FeatureEncoder(), hv.learn.RetrainingClassifier())
    # 95.1% measured (1,024 segments, 17 levels, 30 epochs at 1/4); the
    # former defaults gave 88.9%.
    assert pipeline.fit(X_train, y_train).score(X_test, y_test) >= 0.94


# -- compact classifiers -----------------------------------------------------

def _noisy(prototypes, n, keep, seed):
    rng = np.random.default_rng(seed)
    labels = rng.integers(0, len(prototypes), n)
    offsets = prototypes[labels].copy()
    noise = rng.random(offsets.shape) > keep
    offsets[noise] = rng.integers(0, M1.segment_size, int(noise.sum()))
    return hv.Block.from_offsets(offsets.astype(np.uint32), M1), labels


PROTOTYPES = np.random.default_rng(5).integers(0, M1.segment_size, (3, M1.cardinality))
X_TRAIN, Y_TRAIN = _noisy(PROTOTYPES, 90, 0.3, 1)
X_TEST, Y_TEST = _noisy(PROTOTYPES, 60, 0.2, 2)


@pytest.fixture(scope="module")
def fitted():
    return hv.learn.RetrainingClassifier(epochs=3).fit(X_TRAIN, [f"c{v}" for v in Y_TRAIN])


def _samples(kind):
    """The test rows as rows, as bags of three, and as a list of bundles."""
    if kind == "rows":
        return X_TEST
    if kind == "bags":
        return hv.learn.Bags(X_TEST, [3] * 20)
    return [hv.CountingBundle.of(X_TEST[i:i + 3]) for i in range(0, 60, 3)]


@pytest.mark.parametrize("dense", [True, False], ids=["dense table", "binary search"])
@pytest.mark.parametrize("kind", ["rows", "bags", "bundles"])
@pytest.mark.parametrize("normalization", hv.learn.NORMALIZATIONS)
def test_a_compact_form_keeping_every_count_scores_as_the_classifier(
        fitted, kind, normalization, dense, monkeypatch):
    if not dense:
        monkeypatch.setattr(hv.learn, "_DENSE_LOOKUP", 0)
    classifier = hv.learn.RetrainingClassifier(normalization=normalization, epochs=3).fit(
        X_TRAIN, [f"c{v}" for v in Y_TRAIN])
    most = max(np.bincount(b.entries()[0]).max() for b in classifier.bundles_)
    compact = classifier.compact(top=int(most), bits=16)
    X = _samples(kind)
    assert np.allclose(compact.decision_function(X), classifier.decision_function(X),
                       rtol=1e-3, atol=1e-6)
    assert compact.predict(X).tolist() == classifier.predict(X).tolist()


def test_a_compact_form_is_small_and_close(fitted):
    full = fitted.score(X_TEST, [f"c{v}" for v in Y_TEST])
    for top, bits in [(1, 1), (2, 4), (8, 8)]:
        compact = fitted.compact(top, bits)
        assert compact.nbytes == 3 * M1.cardinality * top * 2 + 3 * 3 * 8
        assert compact.score(X_TEST, [f"c{v}" for v in Y_TEST]) >= full - 0.05
        assert (compact.top, compact.bits, compact.model_) == (top, bits, M1)
        assert compact.classes_.tolist() == ["c0", "c1", "c2"]
    # The prototype of a class binarised: its majority vector's offsets.
    binary = fitted.compact(1, 1)
    majority = np.array([b.majority().offsets for b in fitted.bundles_])
    assert (binary._offsets[:, :, 0] == majority).all() and set(binary._weights.ravel()) <= {1}


def test_a_compact_form_answers_the_binary_form_of_scikit_learn():
    classifier = hv.learn.CentroidClassifier().fit(X_TRAIN, Y_TRAIN % 2)
    compact = classifier.compact(top=256, bits=16)
    assert compact.decision_function(X_TEST).shape == (60,)
    assert np.allclose(compact.decision_function(X_TEST), classifier.decision_function(X_TEST),
                       atol=1e-6)


def test_a_compact_form_pickles_is_read_only_and_shared_by_threads(fitted):
    compact = fitted.compact(4, 8)
    again = pickle.loads(pickle.dumps(compact))
    assert again.predict(X_TEST).tolist() == compact.predict(X_TEST).tolist()
    assert again.nbytes == compact.nbytes
    with pytest.raises(ValueError, match="read-only"):
        compact._weights[0, 0, 0] = 1
    expected = compact.decision_function(X_TEST)
    results, errors = [], []

    def work():
        try:
            for _ in range(5):
                results.append(compact.decision_function(X_TEST))
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    workers = [threading.Thread(target=work) for _ in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(timeout=60)
    assert not errors and len(results) == 20 and all((r == expected).all() for r in results)
    # Refitting the classifier leaves the compact form as it was.
    fitted_again = hv.learn.RetrainingClassifier(epochs=1).fit(X_TRAIN, Y_TRAIN)
    assert fitted_again.compact().classes_.tolist() == [0, 1, 2]
    assert (compact.decision_function(X_TEST) == expected).all()


@pytest.mark.parametrize("call, error, message", [
    (lambda c: c.compact(top=0), ValueError, "top must be an integer of at least 1, got 0"),
    (lambda c: c.compact(top=2.0), ValueError, "top must be an integer of at least 1, got 2.0"),
    (lambda c: c.compact(bits=17), ValueError, "bits must be an integer from 1 to 16, got 17"),
    (lambda c: c.compact(bits=True), ValueError, "bits must be an integer from 1 to 16, got True"),
    (lambda c: hv.learn.CentroidClassifier().compact(), hv.learn.NotFittedError,
     "This CentroidClassifier instance is not fitted yet"),
    (lambda c: hv.learn.CompactClassifier("model"), TypeError,
     "a compact classifier is made from a hv.learn classifier, not str"),
    (lambda c: c.compact().predict(hv.sparkles(["a"], model=hv.Model.MODEL_1M_10BIT)),
     ValueError, "a classifier of MODEL_64K_8BIT cannot take X of MODEL_1M_10BIT"),
    (lambda c: c.compact().predict([]), ValueError, "X holds no samples"),
    (lambda c: c.compact().score(X_TEST, [1, 2]), ValueError, None),
])
def test_a_compact_form_refuses_what_it_cannot_use(fitted, call, error, message):
    with pytest.raises(error, match=None if message is None else "^" + re.escape(message)):
        call(fitted)


def test_a_top_above_the_segment_size_keeps_every_offset(fitted):
    assert fitted.compact(top=10**6).top == M1.segment_size


# -- progress ----------------------------------------------------------------

# A quarter of the labels moved to the next class: mistakes for two epochs
# (23, then 1), none on the third.
Y_MOVED = np.where(np.arange(90) % 4 == 0, (Y_TRAIN + 1) % 3, Y_TRAIN)

def test_verbose_prints_each_epoch(capsys):
    hv.learn.RetrainingClassifier(epochs=2, verbose=True).fit(X_TRAIN, Y_MOVED)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 2
    assert re.fullmatch(r"epoch 1/2: \d+ mistakes, training accuracy \d+\.\d\d%, \d+\.\d s",
                        lines[0])


def test_the_callback_sees_each_epoch_and_may_stop_the_fit():
    seen = []
    classifier = hv.learn.RetrainingClassifier(epochs=5, callback=seen.append).fit(X_TRAIN,
                                                                                    Y_MOVED)
    assert classifier.mistakes_ == [23, 1, 0]
    assert [info["epoch"] for info in seen] == list(range(1, len(classifier.mistakes_) + 1))
    assert [info["mistakes"] for info in seen] == classifier.mistakes_
    assert all(info["accuracy"] == 1 - info["mistakes"] / 90 and info["epochs"] == 5
               for info in seen)
    stopped = hv.learn.RetrainingClassifier(epochs=5, callback=lambda info: info["epoch"] == 2)
    assert stopped.fit(X_TRAIN, Y_MOVED).mistakes_ == classifier.mistakes_[:2]


def test_a_callback_that_raises_leaves_the_classifier_as_it_was(fitted):
    classifier = hv.learn.RetrainingClassifier(epochs=2).fit(X_TRAIN, Y_TRAIN)
    before = classifier.bundles_

    def fail(info):
        raise KeyboardInterrupt

    classifier.set_params(callback=fail)
    with pytest.raises(KeyboardInterrupt):
        classifier.fit(X_TEST, Y_TEST)
    assert classifier.bundles_ == before
    with pytest.raises(TypeError, match="^callback must be callable or None, not int$"):
        classifier.set_params(callback=3).fit(X_TRAIN, Y_TRAIN)


def test_a_class_never_seen_scores_zero_in_the_compact_form():
    X = hv.sparkles(["a", "b", "c"])
    classifier = hv.learn.CentroidClassifier().partial_fit(X, [1, 1, 2], classes=[1, 2, 3])
    compact = classifier.compact(top=2**70, bits=np.int64(3))
    assert compact.top == M1.segment_size
    assert (compact.decision_function(X)[:, 2] == 0).all()
    assert np.allclose(compact.decision_function(X), classifier.decision_function(X))

"""hv.learn: centroid classifiers on counting bundles, with scikit-learn's
conventions (checked against scikit-learn itself when it is installed)."""

import inspect
import os
import pickle
import re
import threading
import time

import numpy as np
import pytest

import hv
import hv.learn

MODEL = hv.Model.MODEL_1M_10BIT


def noisy_copies(prototypes, per_class, keep, seed):
    """Samples that keep about `keep` of their class prototype's segments."""
    rng = np.random.default_rng(seed)
    rows, labels = [], []
    for label, prototype in prototypes.items():
        for _ in range(per_class):
            offsets = prototype.copy()
            noise = rng.random(MODEL.cardinality) > keep
            offsets[noise] = rng.integers(0, MODEL.segment_size, noise.sum())
            rows.append(offsets)
            labels.append(label)
    return hv.Block.from_offsets(np.array(rows, dtype=np.uint32), MODEL), np.array(labels)


PROTOTYPES = {label: np.random.default_rng(i).integers(0, MODEL.segment_size, MODEL.cardinality)
              for i, label in enumerate(["cat", "ant", "bee"])}
X, Y = noisy_copies(PROTOTYPES, 12, keep=0.3, seed=1)
X_TEST, Y_TEST = noisy_copies(PROTOTYPES, 5, keep=0.3, seed=2)


@pytest.mark.parametrize("make", [hv.learn.CentroidClassifier,
                                  lambda: hv.learn.RetrainingClassifier(epochs=3)])
def test_separable_classes_are_told_apart(make):
    classifier = make()
    assert classifier.fit(X, Y) is classifier
    assert classifier.classes_.tolist() == ["ant", "bee", "cat"]
    assert classifier.score(X_TEST, Y_TEST) == 1.0
    assert (classifier.predict(list(X_TEST)) == Y_TEST).all()
    scores = classifier.decision_function(X_TEST)
    assert scores.shape == (len(X_TEST), 3) and scores.dtype == np.float64
    assert (scores.max(axis=1) > 0.15).all() and (np.sort(scores, axis=1)[:, 1] < 0.05).all()


def test_partial_fit_counts_what_fit_counts():
    whole = hv.learn.CentroidClassifier().fit(X, Y)
    parts = hv.learn.CentroidClassifier()
    first = Y != "bee"                  # the second part brings a new class
    parts.partial_fit(X[first], Y[first])
    assert parts.classes_.tolist() == ["ant", "cat"]
    assert parts.partial_fit(X[~first], Y[~first]) is parts
    assert parts.classes_.tolist() == whole.classes_.tolist()
    assert parts.bundles_ == whole.bundles_
    assert np.array_equal(parts.decision_function(X_TEST), whole.decision_function(X_TEST))
    fixed = hv.learn.CentroidClassifier()
    with pytest.raises(ValueError, match=re.escape("y holds labels outside classes: ['bee']")):
        fixed.partial_fit(X, Y, classes=["ant", "cat"])
    assert not hasattr(fixed, "classes_")                   # nothing changed
    fixed.partial_fit(X[:2], Y[:2], classes=["ant", "cat", "dog"])
    assert fixed.classes_.tolist() == ["ant", "cat", "dog"]
    with pytest.raises(ValueError, match=re.escape("y holds labels outside classes: ['bee']")):
        fixed.partial_fit(X, Y)
    refit = hv.learn.CentroidClassifier().fit(X[:3], Y[:3]).fit(X, Y)
    assert refit.bundles_ == whole.bundles_                 # fit starts from scratch


def test_every_form_of_samples_scores_alike():
    classifier = hv.learn.CentroidClassifier().fit(X, Y)
    # Vectors as a block or as a list.
    assert np.array_equal(classifier.decision_function(X_TEST),
                          classifier.decision_function(list(X_TEST)))
    # Bags as Bags or as counting bundles, in fitting and in scoring.
    lengths = [1, 3, 0, 2, 4, 5]
    bags = hv.learn.Bags(X_TEST[:15], lengths)
    bundles = [hv.CountingBundle.of(bags[i]) if lengths[i] else hv.CountingBundle(MODEL)
               for i in range(len(bags))]
    assert [int(b.norm2) for b in bundles] == bags.norm2().tolist()
    assert np.allclose(classifier.decision_function(bags), classifier.decision_function(bundles))
    assert (classifier.decision_function(bags)[2] == 0).all()        # an empty bag scores 0
    labels = ["ant", "bee", "ant", "cat", "cat", "bee"]
    assert (hv.learn.CentroidClassifier().fit(bags, labels).bundles_
            == hv.learn.CentroidClassifier().fit(bundles, labels).bundles_)
    # A bag of one vector is that vector.
    one = hv.learn.Bags(X_TEST, np.ones(len(X_TEST), dtype=int))
    assert np.allclose(classifier.decision_function(one), classifier.decision_function(X_TEST))
    assert bags[[0, 3]].lengths.tolist() == [1, 2] and bags[1] == X_TEST[1:4]
    assert hv.learn.Bags.of([X_TEST[:2], [], list(X_TEST[2:3])]).lengths.tolist() == [2, 0, 1]


@pytest.mark.parametrize("normalization", hv.learn.NORMALIZATIONS)
def test_the_normalisations_scale_the_dot_products(normalization):
    classifier = hv.learn.CentroidClassifier(normalization=normalization).fit(X, Y)
    dots = np.array([b.scores(X_TEST) for b in classifier.bundles_], dtype=float).T
    by = {"cosine": np.sqrt([float(b.norm2) for b in classifier.bundles_])
          * np.sqrt(MODEL.cardinality),
          "mean": np.array([b.total for b in classifier.bundles_]) * float(MODEL.cardinality),
          "dot": np.full(3, np.sqrt(MODEL.cardinality))}[normalization]
    assert np.allclose(classifier.decision_function(X_TEST), dots / by)


# Twelve vectors, each three times, with labels that disagree: (a, a, b),
# (b, b, c), (c, c, a), ... so the first epoch has mistakes to correct.
RANDOM_X = hv.Block.from_offsets(np.random.default_rng(5).integers(
    0, MODEL.segment_size, (12, MODEL.cardinality)).astype(np.uint32), MODEL)[np.arange(36) // 3]
RANDOM_Y = np.array([["a", "a", "b"], ["b", "b", "c"], ["c", "c", "a"]] * 4).ravel()


@pytest.mark.parametrize("learning_rate, margin", [(1, False), (0.25, False), (3 / 7, True)])
def test_one_epoch_of_retraining_applies_its_rule_exactly(learning_rate, margin):
    centroid = hv.learn.CentroidClassifier().fit(RANDOM_X, RANDOM_Y)
    scores = centroid.decision_function(RANDOM_X)
    truth = np.searchsorted(centroid.classes_, RANDOM_Y)
    predicted = scores.argmax(axis=1)
    retrained = hv.learn.RetrainingClassifier(epochs=1, learning_rate=learning_rate,
                                              margin=margin).fit(RANDOM_X, RANDOM_Y)
    a, b = (1, 1) if learning_rate == 1 else (1, 4) if learning_rate == 0.25 else (3, 7)
    expected = [hv.CountingBundle(MODEL) for _ in range(3)]
    for c in range(3):
        expected[c].merge(centroid.bundles_[c], b)
    wrong = np.flatnonzero(predicted != truth)
    assert retrained.mistakes_ == [wrong.size] and wrong.size > 0 and retrained.n_iter_ == 1
    for i in wrong.tolist():
        w = a
        if margin:
            s_p, s_t = scores[i, predicted[i]], scores[i, truth[i]]
            w *= 1 + int(np.floor(4 * (s_p - s_t) / abs(s_p)))
        expected[truth[i]].add(RANDOM_X[i], w)
        expected[predicted[i]].subtract(RANDOM_X[i], w)
    assert retrained.bundles_ == expected


WORDS = [f"{kind}{i}" for kind in ("red", "green") for i in range(12)]
KINDS = np.array(["red"] * 12 + ["green"] * 12)


def encode(words):
    """Each word as the counting bundle of its letter bigrams."""
    return hv.learn.Bags.of([hv.sparkles([w[j:j + 2] for j in range(len(w) - 1)], model=MODEL)
                             for w in words])


def letters_words(letters, weights, count, rng):
    return ["".join(rng.choice(list(letters), size=int(rng.integers(2, 6)), p=weights))
            for _ in range(count)]


def test_retraining_lowers_the_training_mistakes_and_is_deterministic():
    # Two made-up languages of one alphabet, with different letter
    # frequencies: many words could be of either.
    rng = np.random.default_rng(3)
    words = (letters_words("abcd", [0.4, 0.3, 0.2, 0.1], 60, rng)
             + letters_words("abcd", [0.1, 0.2, 0.3, 0.4], 60, rng))
    labels = ["first"] * 60 + ["second"] * 60
    bags = encode(words)
    fits = [hv.learn.RetrainingClassifier(epochs=10, learning_rate=0.25).fit(bags, labels)
            for _ in range(2)]
    assert fits[0].bundles_ == fits[1].bundles_ and fits[0].mistakes_ == fits[1].mistakes_
    assert fits[0].mistakes_[0] > 0 and min(fits[0].mistakes_[1:]) < fits[0].mistakes_[0]


def test_parameters_follow_scikit_learn():
    classifier = hv.learn.RetrainingClassifier(epochs=2)
    assert classifier.get_params() == {"epochs": 2, "learning_rate": 1 / 4, "margin": False,
                                       "normalization": "cosine", "verbose": False,
                                       "callback": None}
    assert classifier.set_params(margin=True, epochs=4) is classifier
    assert repr(classifier) == "RetrainingClassifier(epochs=4, margin=True)"
    with pytest.raises(ValueError, match=re.escape("Invalid parameter 'rate' for estimator "
                                                   "RetrainingClassifier")):
        classifier.set_params(rate=2)



# Every scikit-learn style class of the package follows one parameter
# protocol: the constructor's keyword arguments, in their order.
@pytest.mark.parametrize("cls, changes, text", [
    (hv.learn.CentroidClassifier, {"normalization": "mean"}, "CentroidClassifier(normalization='mean')"),
    (hv.learn.RetrainingClassifier, {"margin": True, "normalization": "dot"},
     "RetrainingClassifier(normalization='dot', margin=True)"),
    (hv.encoders.FeatureEncoder, {"high": np.array([2.0, 3.0]), "kind": "circular"},
     "FeatureEncoder(kind='circular', high=array([2., 3.]))"),
], ids=["centroid", "retraining", "feature-encoder"])
def test_the_estimators_share_one_parameter_protocol(cls, changes, text):
    estimator = cls()
    names = [name for name in inspect.signature(cls.__init__).parameters if name != "self"]
    assert list(estimator.get_params()) == names and repr(estimator) == f"{cls.__name__}()"
    before = estimator.get_params()
    with pytest.raises(ValueError, match=re.escape(f"Invalid parameter 'colour' for estimator {cls.__name__}. "
                                                   f"Valid parameters are: {names!r}.")):
        estimator.set_params(**changes, colour=1)
    assert estimator.get_params() == before  # a refused call sets nothing
    assert estimator.set_params(**changes) is estimator and repr(estimator) == text
    assert cls(**estimator.get_params()).get_params().keys() == before.keys()


M1 = hv.Model.MODEL_64K_8BIT


@pytest.mark.parametrize("make, error, message", [
    (lambda: hv.learn.CentroidClassifier().predict(X), hv.learn.NotFittedError,
     "This CentroidClassifier instance is not fitted yet. Call 'fit' with appropriate arguments "
     "before using this estimator."),
    (lambda: hv.learn.RetrainingClassifier().classes_, hv.learn.NotFittedError,
     "This RetrainingClassifier instance is not fitted yet. Call 'fit' with appropriate arguments "
     "before using this estimator."),
    (lambda: hv.learn.CentroidClassifier().fit(X, Y).predict(hv.Block([hv.sparkle("a", model=M1)])),
     ValueError, "a classifier of MODEL_1M_10BIT cannot take X of MODEL_64K_8BIT"),
    (lambda: hv.learn.CentroidClassifier().fit(X, Y).partial_fit([hv.sparkle("a", model=M1)], ["a"]),
     ValueError, "a classifier of MODEL_1M_10BIT cannot take X of MODEL_64K_8BIT"),
    (lambda: hv.learn.CentroidClassifier().fit([], []), ValueError,
     "X holds no samples: at least one is needed"),
    (lambda: hv.learn.CentroidClassifier().fit(hv.Block.empty(MODEL), []), ValueError,
     "X holds no samples: at least one is needed"),
    (lambda: hv.learn.CentroidClassifier().fit(X, Y[:3]), ValueError,
     "y must be 36 values, one per sample, got shape (3,)"),
    (lambda: hv.learn.CentroidClassifier().fit(X, Y.reshape(-1, 2)), ValueError,
     "y must be 36 values, one per sample, got shape (18, 2)"),
    (lambda: hv.learn.CentroidClassifier().fit(X[:2], "ab"), TypeError,
     "y must be a sequence of 2 labels, one per sample, not str"),
    (lambda: hv.learn.CentroidClassifier().partial_fit(X[:2], [1, 2], classes=3), TypeError,
     "classes must be a sequence of labels, not int"),
    (lambda: hv.learn.CentroidClassifier().fit(X, Y).partial_fit(X[:1], ["ant"], classes=["ant"]),
     ValueError, "classes=['ant'] differs from the classes there are: ['ant', 'bee', 'cat']"),
    (lambda: hv.learn.CentroidClassifier().fit("abc", ["a"]), TypeError,
     "X must be a hv.Block, hv.learn.Bags, an iterable of hypervectors or a list of "
     "hv.CountingBundle, not str"),
    (lambda: hv.learn.CentroidClassifier().fit([X[0], hv.CountingBundle(MODEL)], [1, 2]),
     TypeError, "X mixes bags (hv.CountingBundle) with other samples"),
    (lambda: hv.learn.CentroidClassifier(normalization="l1").fit(X, Y), ValueError,
     "normalization must be one of ('cosine', 'mean', 'dot'), got 'l1'"),
    (lambda: hv.learn.RetrainingClassifier(learning_rate=0).fit(X, Y), ValueError,
     "learning_rate must be a number in (0, 2**20], got 0"),
    (lambda: hv.learn.RetrainingClassifier(learning_rate=1e-4).fit(X, Y), ValueError,
     "learning_rate 0.0001 is below 1/1024"),
    (lambda: hv.learn.RetrainingClassifier(epochs=-1).fit(X, Y), ValueError,
     "epochs must be an integer of at least 0, got -1"),
    (lambda: hv.learn.Bags(X, [1, 2]), ValueError, "the lengths add up to 3, the block has 36 rows"),
    (lambda: hv.learn.Bags(X, [-1, 37]), ValueError,
     "lengths must be a one-dimensional array of integers of at least 0"),
    (lambda: hv.learn.Bags.of([[], []]), ValueError,
     "the bags hold no vectors: at least one is needed for the model"),
    (lambda: hv.learn.Bags.of([X[0], X[1]]), TypeError,
     "a bag is a hv.Block or an iterable of hypervectors, not SparseSegmented"),
])
def test_mistakes_raise_clear_errors(make, error, message):
    with pytest.raises(error, match=re.escape(message)):
        make()


def test_not_fitted_is_scikit_learns_error_too():
    sklearn_exceptions = pytest.importorskip("sklearn.exceptions")
    with pytest.raises(sklearn_exceptions.NotFittedError):
        hv.learn.CentroidClassifier().decision_function(X)


def test_clone_pipeline_and_cross_validation_of_scikit_learn():
    pytest.importorskip("sklearn")
    from sklearn.base import clone
    from sklearn.model_selection import cross_val_score
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import FunctionTransformer

    original = hv.learn.RetrainingClassifier(epochs=2, margin=True)
    copy = clone(original)
    assert copy is not original and copy.get_params() == original.get_params()
    pipeline = make_pipeline(FunctionTransformer(encode), hv.learn.CentroidClassifier())
    assert pipeline.fit(WORDS, KINDS).score(["red99", "green99"], ["red", "green"]) == 1.0
    scores = cross_val_score(pipeline, np.array(WORDS), KINDS, cv=3)
    assert scores.tolist() == [1.0, 1.0, 1.0]


# -- labels: any hashable, kept as given, refused when they do not sort

FOUR = X[[0, 12, 1, 13]]                # two rows of "cat", two of "ant"


@pytest.mark.parametrize("labels, classes", [
    ([1, 2, 1, 2], [1, 2]),
    ([(1, "a"), (0, "b"), (1, "a"), (0, "b")], [(0, "b"), (1, "a")]),
    ([2.5, 1, 2.5, 1], [1, 2.5]),                        # 1 stays an int
    (np.array([b"y", b"x", b"y", b"x"]), [b"x", b"y"]),
    (np.array([3, 1, 3, 1], dtype=np.uint8), [1, 3]),
    (["b", "a", "b", "a"], ["a", "b"]),
])
def test_labels_keep_their_identity(labels, classes):
    classifier = hv.learn.CentroidClassifier().fit(FOUR, labels)
    assert classifier.classes_.tolist() == classes
    assert [type(c) for c in classifier.classes_.tolist()] == [type(c) for c in classes]
    predicted = classifier.predict(FOUR).tolist()
    assert predicted == list(labels if not isinstance(labels, np.ndarray) else labels.tolist())
    assert classifier.score(FOUR, labels) == 1.0
    groups = hv.count_groups(FOUR, labels)
    assert list(groups) == classes and [type(k) for k in groups] == [type(c) for c in classes]
    assert list(groups.values()) == classifier.bundles_


@pytest.mark.parametrize("labels, error, message", [
    ([1, "a", 1, "a"], TypeError, "y of types int, str do not sort together"),
    ([None, 2, None, 2], TypeError, "y of types NoneType, int do not sort together"),
    ([(1, "a"), (1, 2), (1, "a"), (1, 2)], TypeError, "y of types tuple do not sort together"),
    ([frozenset({1}), frozenset({2})] * 2, TypeError, "y of types frozenset have no total order"),
    ([1.0, float("nan")] * 2, ValueError, "y hold NaN or an infinity: a label that is a number "
     "must be finite"),
    (np.array([1.0, np.nan] * 2), ValueError, "y hold NaN or an infinity"),
    (np.array([1.0, -np.inf] * 2), ValueError, "y hold NaN or an infinity"),
    (np.array([1j, 2j] * 2), ValueError, "y hold complex numbers: Complex data not supported"),
    ([[1], [2]] * 2, TypeError, "y must be hashable, got list"),
])
def test_labels_without_an_order_are_refused(labels, error, message):
    with pytest.raises(error, match=re.escape(message)):
        hv.learn.CentroidClassifier().fit(FOUR, labels)
    with pytest.raises(error, match=re.escape(message.replace("y ", "labels ", 1))):
        hv.count_groups(FOUR, labels)


def test_a_column_of_labels_is_taken_with_a_warning():
    classifier = hv.learn.CentroidClassifier()
    with pytest.warns(UserWarning, match="A column-vector y was passed"):
        classifier.fit(X, Y.reshape(-1, 1))
    assert classifier.bundles_ == hv.learn.CentroidClassifier().fit(X, Y).bundles_


def test_partial_fit_with_a_label_of_another_kind_changes_nothing():
    classifier = hv.learn.CentroidClassifier().fit(FOUR, [1, 2, 1, 2])
    before = classifier.bundles_
    with pytest.raises(TypeError, match=re.escape(
            "y's labels and the classes of types int, str do not sort together")):
        classifier.partial_fit(FOUR[:1], ["a"])
    assert classifier.classes_.tolist() == [1, 2] and classifier.bundles_ == before
    # Labels of a kind that sorts with the classes join them.
    classifier.partial_fit(FOUR[:1], [1.5])
    assert classifier.classes_.tolist() == [1, 1.5, 2] and classifier.bundles_[0] == before[0]


def test_dask_count_groups_refuses_keys_that_do_not_sort_across_partitions():
    pytest.importorskip("dask")
    import hv.dask

    parts = [FOUR[:2], FOUR[2:]]
    groups = hv.dask.count_groups(parts, [[1, 2], [1, 2.5]])
    assert list(groups) == [1, 2, 2.5] and groups == hv.count_groups(FOUR, [1, 2, 1, 2.5])
    with pytest.raises(TypeError, match=re.escape("keys of types int, str do not sort together")):
        hv.dask.count_groups(parts, [[1, 1], ["a", "a"]])


# -- a call that fails changes nothing

def heavy(rows, weight):
    """Each row as a bag counted with a large weight."""
    return [hv.CountingBundle.of(row, weight) for row in rows]


# RANDOM_X's rows and labels in the smallest model (a bundle of it takes
# 512 KiB).
SMALL_X = hv.Block.from_offsets(np.random.default_rng(5).integers(
    0, M1.segment_size, (12, M1.cardinality)).astype(np.uint32), M1)[np.arange(36) // 3]


def test_a_failed_fit_leaves_the_classifier_as_it_was():
    classifier = hv.learn.RetrainingClassifier(epochs=2).fit(X, Y)
    bundles, mistakes = classifier.bundles_, classifier.mistakes_
    # Samples of mass 2**30 corrected with weight 2**20 take the counts
    # past their bound in the first epoch.
    with pytest.raises(hv.OutOfRange, match="past 2\\^40"):
        classifier.set_params(learning_rate=2**20).fit(heavy(SMALL_X, 2**30), RANDOM_Y)
    assert classifier.classes_.tolist() == ["ant", "bee", "cat"]
    assert classifier.bundles_ == bundles and classifier.mistakes_ == mistakes
    assert classifier.set_params(learning_rate=1 / 16).score(X_TEST, Y_TEST) == 1.0
    fresh = hv.learn.RetrainingClassifier(learning_rate=2**20)
    with pytest.raises(hv.OutOfRange):
        fresh.fit(heavy(SMALL_X, 2**30), RANDOM_Y)
    assert not hasattr(fresh, "classes_") and not hasattr(fresh, "mistakes_")
    with pytest.raises(hv.learn.NotFittedError):
        fresh.predict(X)


def test_a_failed_partial_fit_leaves_the_classifier_as_it_was():
    classifier = hv.learn.CentroidClassifier().fit(heavy(SMALL_X[:6:3], 2**39 + 1), ["b", "c"])
    bundles = classifier.bundles_
    copies = [b.copy() for b in bundles]
    # "a" (new) and "b" count first; "c" then goes past the bound.
    with pytest.raises(hv.OutOfRange, match="past 2\\^40"):
        classifier.partial_fit(heavy(SMALL_X[6:8], 1) + heavy(SMALL_X[9:10], 2**39),
                               ["a", "b", "c"])
    assert classifier.classes_.tolist() == ["b", "c"]
    assert all(a is b for a, b in zip(classifier.bundles_, bundles, strict=True))
    assert classifier.bundles_ == copies


# -- threads, forks, copies

def run_threads(*targets, timeout=60):
    errors = []

    def guarded(target):
        def run():
            try:
                target()
            except BaseException as error:       # noqa: BLE001 - reported below
                errors.append(error)
        return run

    threads = [threading.Thread(target=guarded(t), daemon=True) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
        assert not t.is_alive(), "a thread hung"
    assert not errors, errors


def test_threads_share_one_classifier():
    whole = hv.learn.CentroidClassifier().fit(X, Y)
    shared = hv.learn.CentroidClassifier().partial_fit(X[:1], Y[:1])
    order = np.arange(1, len(X))
    done = threading.Event()

    def feed(indices):
        for i in indices.tolist():
            shared.partial_fit(X[[i]], Y[[i]])

    def watch():
        # Every prediction reads one whole state: a class's cosine never
        # exceeds 1, which a dot product of one state over the norm of
        # another could.
        while not done.is_set():
            scores = shared.decision_function(X_TEST)
            assert scores.shape[0] == len(X_TEST) and scores.max() <= 1 + 1e-12

    def feeders():
        try:
            run_threads(lambda: feed(order[0::2]), lambda: feed(order[1::2]))
        finally:
            done.set()

    run_threads(feeders, watch)
    assert shared.classes_.tolist() == ["ant", "bee", "cat"]
    assert shared.bundles_ == whole.bundles_          # no batch lost


def test_a_fork_while_another_thread_fits_leaves_the_child_a_working_classifier():
    classifier = hv.learn.CentroidClassifier().fit(X, Y)
    with classifier._writer():                        # as a thread inside fit holds it
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                classifier.partial_fit(X_TEST[:1], Y_TEST[:1])
                status = 0 if classifier.score(X_TEST, Y_TEST) == 1.0 else 2
            finally:
                os._exit(status)
    deadline = time.monotonic() + 30
    while (waited := os.waitpid(pid, os.WNOHANG))[0] == 0:
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            pytest.fail("the child hung on the lock held at the fork")
        time.sleep(0.01)
    assert os.waitstatus_to_exitcode(waited[1]) == 0


def test_fitted_classifiers_pickle_and_clone_unfitted():
    classifier = hv.learn.RetrainingClassifier(epochs=2).fit(X, Y)
    classifier.partial_fit(X_TEST[:1], Y_TEST[:1])   # makes its lock
    back = pickle.loads(pickle.dumps(classifier))
    assert back.bundles_ == classifier.bundles_ and back.mistakes_ == classifier.mistakes_
    assert np.array_equal(back.decision_function(X_TEST), classifier.decision_function(X_TEST))
    back.partial_fit(X_TEST[1:2], Y_TEST[1:2])
    sklearn_base = pytest.importorskip("sklearn.base")
    copy = sklearn_base.clone(classifier)
    assert copy.get_params() == classifier.get_params() and not hasattr(copy, "classes_")


# -- scikit-learn's shapes; bags

def test_two_classes_score_in_one_column_for_roc_auc():
    classifier = hv.learn.CentroidClassifier().fit(X[:24], Y[:24])
    assert classifier.classes_.tolist() == ["ant", "cat"]
    scores = classifier.decision_function(X_TEST[:10])
    full = classifier._scores(classifier._state(), hv.learn._Samples(X_TEST[:10]))
    assert scores.shape == (10,) and np.array_equal(scores, full[:, 1] - full[:, 0])
    assert (classifier.classes_[(scores > 0).astype(int)] == classifier.predict(X_TEST[:10])).all()
    pytest.importorskip("sklearn")
    from sklearn.model_selection import cross_val_score
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import FunctionTransformer

    pipeline = make_pipeline(FunctionTransformer(encode), hv.learn.CentroidClassifier())
    assert cross_val_score(pipeline, np.array(WORDS), KINDS, cv=3,
                           scoring="roc_auc").tolist() == [1.0, 1.0, 1.0]


def test_bags_of_generators():
    bags = hv.learn.Bags.of(iter(X_TEST[i:i + 2]) for i in range(0, 6, 2))
    assert bags.lengths.tolist() == [2, 2, 2] and bags.rows == X_TEST[:6]


@pytest.mark.parametrize("model", [M1, hv.Model.MODEL_16M_12BIT])   # dense and hashed counts
def test_a_large_bag_is_counted_to_the_same_norm(model):
    rows = hv.Block.from_offsets(np.random.default_rng(7).integers(
        0, 4, (300, model.cardinality)).astype(np.uint32), model)
    large = hv.learn.Bags(rows, [1, 299])
    big = rows[1:]
    assert large.norm2().tolist() == [model.cardinality,
                                      int(big.overlaps(big).sum(dtype=np.int64))]

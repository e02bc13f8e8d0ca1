"""Classifying numeric data: scikit-learn's digits (8x8 images, 64 pixel
intensities) and its breast cancer table (30 numeric measurements).

Each sample becomes one vector: every feature's key is bound to a level
vector of its value (`hv.encoders.FeatureEncoder`, levels graded so that
close values share most segments) and the bound pairs are bundled with one
fixed seed. A `hv.learn.RetrainingClassifier` counts every training vector
into its class (`hv.CountingBundle`s), then corrects the counts on the
training samples it gets wrong. Both are scikit-learn estimators, so they
sit in a `Pipeline`.

When torch and torchhd are installed, the nearest torchhd recipe runs
beside it: MAP vectors of 10,000 dimensions, keys bound to level
embeddings, a multiset per sample and a centroid model trained with
OnlineHD's online updates, then normalised (cosine).

Sizes: a sample is 1,280 bytes here (1,024 segments of 10 bits) against
40,000 for torchhd (10,000 float32); a class is 1,024 x 1,024 counts here
(dense int64, 8 MiB) while training, and 6 KiB in the compact form kept
for prediction (`classifier.compact(top=2, bits=8)`: a level encoding puts
at most two offsets in a segment), against 40,000 bytes there.

Needs scikit-learn (`pip install scikit-learn`, the `learn` extra), which
ships both data sets. Run: .venv/bin/python examples/classify.py [--skip-torchhd]
"""

import sys
import time

import numpy as np
from sklearn.datasets import load_breast_cancer, load_digits
from sklearn.model_selection import train_test_split
from sklearn.pipeline import make_pipeline

import hv
from hv import encoders, learn

MODEL = hv.Model.MODEL_1M_10BIT  # 1,024 segments


def data_sets():
    digits = load_digits()
    cancer = load_breast_cancer()
    return [("digits", digits.data, digits.target, 17),
            ("breast cancer", cancer.data, cancer.target, 16)]


def run_hv(X_train, y_train, X_test, y_test, levels):
    model = make_pipeline(
        encoders.FeatureEncoder(kind="level", levels=levels, model=MODEL, seed=7),
        learn.RetrainingClassifier(epochs=30, learning_rate=1 / 4))
    start = time.perf_counter()
    model.fit(X_train, y_train)
    trained = time.perf_counter()
    accuracy = model.score(X_test, y_test)
    return accuracy, trained - start, time.perf_counter() - trained


def run_defaults(X_train, y_train, X_test, y_test, levels):
    """The default pipeline: levels, model, epochs and rate all chosen in
    fit from the data (see FeatureEncoder's and RetrainingClassifier's
    docstrings)."""
    model = make_pipeline(encoders.FeatureEncoder(), learn.RetrainingClassifier())
    start = time.perf_counter()
    model.fit(X_train, y_train)
    trained = time.perf_counter()
    accuracy = model.score(X_test, y_test)
    return accuracy, trained - start, time.perf_counter() - trained


def run_compact(X_train, y_train, X_test, y_test, levels):
    """The tuned recipe's classifier in its compact form: per class and
    segment the two offsets a level encoding can put there, with 8-bit
    weights (6 KiB a class at 1,024 segments, against 8 MiB of counts)."""
    model = make_pipeline(
        encoders.FeatureEncoder(kind="level", levels=levels, model=MODEL, seed=7),
        learn.RetrainingClassifier(epochs=30, learning_rate=1 / 4))
    start = time.perf_counter()
    model.fit(X_train, y_train)
    compact = model[-1].compact(top=2, bits=8)
    trained = time.perf_counter()
    accuracy = compact.score(model[0].transform(X_test), y_test)
    return accuracy, trained - start, time.perf_counter() - trained


def run_torchhd(X_train, y_train, X_test, y_test, levels):
    import torch
    import torchhd
    from torchhd.models import Centroid

    torch.manual_seed(0)
    torch.set_num_threads(hv.threads())
    dimensions = 10_000
    features = X_train.shape[1]
    low, high = X_train.min(axis=0), X_train.max(axis=0)
    span = np.where(high > low, high - low, 1.0)
    keys = torchhd.random(features, dimensions, "MAP")
    values = torchhd.level(levels, dimensions, "MAP")
    classes = int(max(y_train.max(), y_test.max())) + 1

    def encode(X):
        index = np.clip(np.rint((X - low) / span * (levels - 1)), 0, levels - 1).astype(np.int64)
        bound = torchhd.bind(keys, values[torch.from_numpy(index)])
        return torchhd.normalize(torchhd.multiset(bound))

    start = time.perf_counter()
    model = Centroid(dimensions, classes)
    with torch.no_grad():
        train = encode(X_train)
        labels = torch.from_numpy(y_train.astype(np.int64))
        for _ in range(20):
            model.add_online(train, labels, lr=0.05)
        model.normalize()
        trained = time.perf_counter()
        predicted = model(encode(X_test), dot=True).argmax(1).numpy()
    return float((predicted == y_test).mean()), trained - start, time.perf_counter() - trained


def main():
    use_torchhd = "--skip-torchhd" not in sys.argv
    if use_torchhd:
        try:
            import torchhd  # noqa: F401
        except ImportError:
            use_torchhd = False
    print(f"{'data set':<15}{'recipe':<34}{'accuracy':>9}{'train':>9}{'test':>9}")
    for name, X, y, levels in data_sets():
        X_train, X_test, y_train, y_test = train_test_split(
            X, y, test_size=0.25, random_state=0, stratify=y)
        recipes = [("hv, 1,024 segments, retrained", run_hv),
                   ("hv compact, top 2 x 8 bits", run_compact),
                   ("hv defaults (chosen in fit)", run_defaults)]
        if use_torchhd:
            recipes.append(("torchhd MAP d=10,000, OnlineHD", run_torchhd))
        for recipe, run in recipes:
            accuracy, train, test = run(X_train, y_train, X_test, y_test, levels)
            print(f"{name:<15}{recipe:<34}{accuracy:>8.1%}{train:>8.2f}s{test:>8.2f}s")


if __name__ == "__main__":
    main()

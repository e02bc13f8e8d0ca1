"""Per-epoch time of `RetrainingClassifier`, now and as it was, beside
torchhd's OnlineHD on the same task in one run.

An epoch now corrects the class counts in place by the mistaken samples
alone and moves the exact scores by the corrections; before, each epoch
scored every sample against every class afresh and counted its
corrections into new bundles (a dense 1,024 x 1,024 int64 table a class
at 1,024 segments) merged into the classes. `Rescoring` below is that
former loop, kept to time it; both fit the same counts.

Tasks: scikit-learn's digits (1,797 rows, 64 features), and the digits
with four copies of each image shifted by one pixel (8,985 rows): no
table of 6,000 rows or more ships in an installed package, so that is
the larger table here. Each is split 80/20, encoded by
`FeatureEncoder(model=...)` at 1,024 segments (dense counts) and 4,096
segments (hashed counts), and fitted with the defaults (30 epochs at rate
1/4). Per epoch: the mean time between the ends of two consecutive
epochs' scoring (the corrections of one epoch and the scoring of the
next), from the fit's callback; "first" is the counting and first
scoring. OnlineHD (d = 10,000, its Sinusoid encoder, 30 epochs, batches
of 256) is timed by fit / epochs, its encoding included as it encodes
every epoch; hv's encoding is done once, before the fit, and not counted.

"hv before" is that loop on this build's native code, which also scores
hashed counts faster (small regions read as dense counts) and adds a few
rows on one thread: against the code before those changes the same digits
fit (all 1,797 rows, 30 epochs) took 4.95 s at 1,024 segments and 13.9 s
at 4,096, against 0.47 s and 1.46 s now.

One run (two cores shared with other work; times loose):

    task               segments   rows recipe                    first  per epoch  speed-up  accuracy
    digits                 1024   1437 hv before                  85.6       51.2               96.9%
    digits                 1024   1437 hv now                     89.0        7.8      6.6x     96.9%
    digits                 4096   1437 hv before                 122.2       86.4               97.5%
    digits                 4096   1437 hv now                    132.0       25.0      3.5x     97.5%
    digits             d=10,000   1437 torchhd OnlineHD                     612.7               95.8%
    digits + shifts        1024   7188 hv before                 193.4      151.4               76.6%
    digits + shifts        1024   7188 hv now                    174.2      114.8      1.3x     76.6%
    digits + shifts        4096   7188 hv before                 795.5      526.0               74.0%
    digits + shifts        4096   7188 hv now                    667.1      545.7      1.0x     74.0%
    digits + shifts    d=10,000   7188 torchhd OnlineHD                    2585.5               96.6%

An epoch costs what its corrections cost while they are few (digits: 8
ms against OnlineHD's 613); on the shifted digits, where level encodings
leave a fifth of the rows wrong every epoch, each epoch scores every row
afresh and the gain is small.

Run (torchhd from another environment):
    PYTHONPATH=python:build/dev/ext /work/benchenv/bin/python bench/retraining.py [--quick]
"""

from __future__ import annotations

import contextlib
import os
import sys
import time
from typing import Any

import numpy as np

import hv
import hv.learn
from hv import encoders

QUICK = "--quick" in sys.argv
EPOCHS = 30


class Rescoring(hv.learn.RetrainingClassifier):
    """The former loop: each epoch scores every sample afresh and counts
    its corrections into new bundles merged into the classes."""

    def _refine(self, state: Any, samples: Any, codes: np.ndarray) -> dict[str, Any]:
        rate = self._rate()
        bundles = list(state.bundles)
        mistakes, n_iter = [], 0
        start = time.perf_counter()
        for epoch in range(1, self.epochs + 1):
            scores = self._normalised(samples, samples.dots(bundles), bundles)
            predicted = scores.argmax(axis=1)
            wrong = np.flatnonzero(predicted != codes)
            mistakes.append(int(wrong.size))
            if self._report(epoch, int(wrong.size), len(codes), start) or not wrong.size:
                break
            n_iter += 1
            weights = np.full(wrong.size, rate.numerator, dtype=np.int64)
            twice = wrong.repeat(2)
            signed_codes = np.stack([codes[wrong], predicted[wrong]], axis=1).ravel()
            signed = np.stack([weights, -weights], axis=1).ravel()
            for code, counts in samples.take(twice).count(signed_codes, signed).items():
                bundles[code] += counts
        return {"mistakes_": mistakes, "n_iter_": n_iter}


def shifted_digits() -> tuple[np.ndarray, np.ndarray]:
    from sklearn.datasets import load_digits

    X, y = load_digits(return_X_y=True)
    images = X.reshape(-1, 8, 8)
    copies = [images]
    for axis, step in ((1, 1), (1, -1), (2, 1), (2, -1)):
        moved = np.roll(images, step, axis=axis)
        edge = [slice(None)] * 3
        edge[axis] = 0 if step == 1 else -1
        moved[tuple(edge)] = 0
        copies.append(moved)
    return np.concatenate(copies).reshape(-1, 64), np.tile(y, len(copies))


def tasks() -> list[tuple[str, np.ndarray, np.ndarray]]:
    from sklearn.datasets import load_digits

    X, y = load_digits(return_X_y=True)
    out = [("digits", X, y)]
    if not QUICK:
        out.append(("digits + shifts", *shifted_digits()))
    return out


def split(X: np.ndarray, y: np.ndarray) -> tuple[np.ndarray, ...]:
    order = np.random.default_rng(0).permutation(len(X))
    cut = len(X) * 4 // 5
    return X[order[:cut]], y[order[:cut]], X[order[cut:]], y[order[cut:]]


def hv_fit(make: type, train: hv.Block, y: np.ndarray) -> tuple[Any, float, float]:
    """The classifier, its first counting and scoring, and its mean epoch."""
    ends: list[float] = []
    start = time.perf_counter()
    classifier = make(callback=lambda info: ends.append(time.perf_counter()) and False)
    classifier.fit(train, y)
    epochs = np.diff(ends)
    return classifier, ends[0] - start, float(epochs.mean()) if epochs.size else float("nan")


def onlinehd(X: np.ndarray, y: np.ndarray, X_test: np.ndarray,
             y_test: np.ndarray) -> tuple[float, float] | None:
    try:
        import torch
        from torch.utils.data import DataLoader, TensorDataset
        from torchhd.classifiers import OnlineHD
    except ImportError:
        print("(no torchhd: OnlineHD left out)")
        return None
    torch.manual_seed(0)
    low, high = X.min(axis=0), X.max(axis=0)
    scale = np.where(high > low, high - low, 1.0)
    data = torch.tensor((X - low) / scale, dtype=torch.float32)
    test = torch.tensor((X_test - low) / scale, dtype=torch.float32)
    loader = DataLoader(TensorDataset(data, torch.tensor(y)), batch_size=256)
    model = OnlineHD(X.shape[1], 10_000, int(y.max()) + 1, epochs=EPOCHS)
    start = time.perf_counter()
    with open(os.devnull, "w") as quiet, contextlib.redirect_stderr(quiet):
        model.fit(loader)
    per_epoch = (time.perf_counter() - start) / EPOCHS
    with torch.no_grad():
        accuracy = float((model(test).argmax(dim=1).numpy() == y_test).mean())
    return per_epoch, accuracy


def main() -> None:
    print(f"threads {hv.threads()}; {EPOCHS} epochs at rate 1/4; times in ms")
    print(f"{'task':18} {'segments':>8} {'rows':>6} {'recipe':22} {'first':>8} "
          f"{'per epoch':>10} {'speed-up':>9} {'accuracy':>9}")
    for name, X, y in tasks():
        X_train, y_train, X_test, y_test = split(X, y)
        for model in (hv.Model.MODEL_1M_10BIT, hv.Model.MODEL_16M_12BIT):
            encoder = encoders.FeatureEncoder(model=model).fit(X_train)
            train, test = encoder.transform(X_train), encoder.transform(X_test)
            now, first, epoch = hv_fit(hv.learn.RetrainingClassifier, train, y_train)
            then, first_then, epoch_then = hv_fit(Rescoring, train, y_train)
            assert now.bundles_ == then.bundles_ and now.mistakes_ == then.mistakes_
            accuracy = now.score(test, y_test)
            rows = len(X_train)
            for recipe, f, e, ratio in (("hv before", first_then, epoch_then, ""),
                                        ("hv now", first, epoch, f"{epoch_then / epoch:.1f}x")):
                print(f"{name:18} {model.cardinality:>8} {rows:>6} {recipe:22} {f * 1e3:>8.1f} "
                      f"{e * 1e3:>10.1f} {ratio:>9} {accuracy:>9.1%}", flush=True)
        online = onlinehd(X_train, y_train, X_test, y_test)
        if online is not None:
            per_epoch, accuracy = online
            print(f"{name:18} {'d=10,000':>8} {len(X_train):>6} {'torchhd OnlineHD':22} "
                  f"{'':>8} {per_epoch * 1e3:>10.1f} {'':>9} {accuracy:>9.1%}", flush=True)


if __name__ == "__main__":
    main()

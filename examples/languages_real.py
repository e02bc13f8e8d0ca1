"""Telling real languages apart by the letter trigrams of single words.

The words are the frequency lists of twelve languages written in the Latin
alphabet, from the PyPI package `wordfreq` (installed here when missing).
Each language's words are shuffled; a few hundred are held out for testing
and the rest train. A word is the bag of its letter trigrams (with a space
at each end: " cat " gives " ca", "cat", "at "), each trigram the sparkle
of its three letters, so that every trigram counts on its own. A
`hv.learn` classifier keeps one counting bundle per language: the exact
counts of the offsets of every training trigram. A test word or a phrase
of three test words goes to the language whose counts its trigrams
overlap most (cosine).

Columns, side by side:
  - hv: the counting classifier (MODEL_64K_8BIT: 256 segments of 256
    offsets, so a language's counts are 65,536 integers), and the same
    after retraining on its mistakes;
  - exact: the trigram counts themselves (a dictionary per language),
    scored by cosine: what hashing the trigrams into vectors approximates;
  - torchhd: the nearest torchhd recipe (MAP vectors of d = 10,000, n-gram
    encoding, centroid classifier), when torch and torchhd are installed.

One full run (two shared cores):

                           words  phrases  train s  test s    memory
    hv centroid            47.8%    69.5%     1.04    0.46   6.0 MiB
    hv retrained           55.2%    80.4%    29.20    0.77   6.0 MiB
    exact counts           48.4%    71.0%        -    0.58         -
    torchhd MAP d=10,000   42.3%    67.9%   309.64   34.95   0.5 MiB

The counts take more memory than torchhd's float vectors (65,536 int64
counts per language, MODEL_64K_8BIT being the smallest model): the
trigrams hashed into them classify within a point of their exact counts.

Run: .venv/bin/python examples/languages_real.py [--fast] [--skip-torchhd]
"""

import importlib
import math
import random
import subprocess
import sys
import time
from collections import Counter

import numpy as np

import hv
import hv.learn

LANGUAGES = ["en", "de", "fr", "es", "it", "pt", "nl", "sv", "da", "pl", "fi", "cs"]
MODEL = hv.Model.MODEL_64K_8BIT
TRIGRAMS = hv.Domain("trigrams")


def word_lists(per_language):
    """The `per_language` most frequent alphabetic words of each language."""
    try:
        wordfreq = importlib.import_module("wordfreq")
    except ImportError:
        print("installing the word lists: pip install wordfreq")
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "wordfreq"], check=True)
        wordfreq = importlib.import_module("wordfreq")
    lists = {}
    for language in LANGUAGES:
        words = [w for w in wordfreq.top_n_list(language, 3 * per_language) if w.isalpha()]
        lists[language] = words[:per_language]
    return lists


def trigrams(text):
    padded = f" {text} "
    return [padded[i:i + 3] for i in range(len(padded) - 2)]


def split(lists, test_words, seed=1):
    """Per language, test_words held-out words and the rest for training;
    phrases of three held-out words."""
    rng = random.Random(seed)
    train, test, phrases = [], [], []
    for language, words in lists.items():
        shuffled = words[:]
        rng.shuffle(shuffled)
        held = shuffled[:test_words]
        train += [(w, language) for w in shuffled[test_words:]]
        test += [(w, language) for w in held]
        phrases += [(" ".join(rng.sample(held, 3)), language) for _ in range(test_words)]
    return train, test, phrases


class Encoder:
    """Texts to bags of trigram vectors; each distinct trigram's sparkle is
    made once, all in one call."""

    def __init__(self, texts):
        distinct = sorted({t for text in texts for t in trigrams(text)})
        self.index = {t: i for i, t in enumerate(distinct)}
        self.vectors = hv.sparkles(distinct, domain=TRIGRAMS, model=MODEL)

    def bags(self, texts):
        grams = [trigrams(text) for text in texts]
        rows = np.array([self.index[t] for g in grams for t in g], dtype=np.int64)
        return hv.learn.Bags(self.vectors[rows], [len(g) for g in grams])


def exact_counts(train, test_sets):
    """Accuracy of the trigram counts themselves, by cosine, and the times
    to count and to test."""
    start = time.perf_counter()
    profiles = {language: Counter() for language in LANGUAGES}
    for word, language in train:
        profiles[language].update(trigrams(word))
    norms = {lang: math.sqrt(sum(c * c for c in p.values())) for lang, p in profiles.items()}
    trained = time.perf_counter() - start
    start = time.perf_counter()
    results = []
    for samples in test_sets:
        right = 0
        for text, language in samples:
            counts = Counter(trigrams(text))
            scores = {lang: sum(c * p[t] for t, c in counts.items()) / norms[lang]
                      for lang, p in profiles.items()}
            right += max(scores, key=scores.get) == language
        results.append(right / len(samples))
    return results, trained, time.perf_counter() - start


def torchhd_column(train, test_sets, dimensions=10_000):
    """torchhd's language recipe: random MAP letter vectors, n-grams of 3,
    a centroid per class, dot products with the normalised centroids.
    None when torch or torchhd is missing."""
    try:
        torch = importlib.import_module("torch")
        torchhd = importlib.import_module("torchhd")
        from torchhd.models import Centroid
    except ImportError:
        return None
    torch.manual_seed(0)
    letters = sorted({ch for text, _ in train + [s for t in test_sets for s in t] for ch in f" {text} "})
    code = {ch: i + 1 for i, ch in enumerate(letters)}  # 0 pads
    symbols = torchhd.embeddings.Random(len(code) + 1, dimensions, padding_idx=0)
    classes = {language: i for i, language in enumerate(LANGUAGES)}

    def encode(samples, batch=512):
        out = []
        for start in range(0, len(samples), batch):
            texts = [f" {text} " for text, _ in samples[start:start + batch]]
            width = max(len(t) for t in texts)
            ids = torch.zeros((len(texts), width), dtype=torch.long)
            for i, text in enumerate(texts):
                ids[i, :len(text)] = torch.tensor([code[ch] for ch in text])
            with torch.no_grad():
                out.append(torchhd.hard_quantize(torchhd.ngrams(symbols(ids), n=3)))
        return torch.cat(out)

    start = time.perf_counter()
    model = Centroid(dimensions, len(LANGUAGES))
    with torch.no_grad():
        model.add(encode(train), torch.tensor([classes[lang] for _, lang in train]))
        model.normalize()
    trained = time.perf_counter() - start
    start = time.perf_counter()
    accuracy = []
    for samples in test_sets:
        with torch.no_grad():
            guesses = model(encode(samples), dot=True).argmax(dim=1)
        truth = torch.tensor([classes[lang] for _, lang in samples])
        accuracy.append(float((guesses == truth).float().mean()))
    return accuracy, trained, time.perf_counter() - start, len(LANGUAGES) * dimensions * 4


def main():
    fast = "--fast" in sys.argv
    per_language, test_words = (1_500, 100) if fast else (6_000, 200)
    lists = word_lists(per_language)
    train, test, phrases = split(lists, test_words)
    print(f"{len(LANGUAGES)} languages, {len(train):,} training words, {len(test):,} held-out "
          f"words and {len(phrases):,} three-word phrases")

    rows = []
    for name, classifier in [("hv centroid", hv.learn.CentroidClassifier()),
                             ("hv retrained", hv.learn.RetrainingClassifier(epochs=10,
                                                                       learning_rate=1 / 16))]:
        start = time.perf_counter()
        encoder = Encoder([text for text, _ in train + test + phrases])
        classifier.fit(encoder.bags([w for w, _ in train]), [lang for _, lang in train])
        trained = time.perf_counter() - start
        start = time.perf_counter()
        accuracy = [classifier.score(encoder.bags([t for t, _ in samples]),
                                     [lang for _, lang in samples])
                    for samples in (test, phrases)]
        tested = time.perf_counter() - start
        memory = len(LANGUAGES) * MODEL.cardinality * MODEL.segment_size * 8
        rows.append((name, accuracy, trained, tested, memory))
    # The retrained counts in a compact form for prediction: per language
    # and segment, the 16 offsets of the largest counts, with 8-bit weights.
    compact = classifier.compact(top=16, bits=8)
    start = time.perf_counter()
    accuracy = [compact.score(encoder.bags([t for t, _ in samples]), [lang for _, lang in samples])
                for samples in (test, phrases)]
    rows.append(("compact top 16, 8 bits", accuracy, trained, time.perf_counter() - start,
                 compact.nbytes))

    rows.append(("exact counts", *exact_counts(train, [test, phrases]), None))
    torch_row = None if "--skip-torchhd" in sys.argv else torchhd_column(train, [test, phrases])
    if torch_row is not None:
        rows.append(("torchhd MAP d=10,000", *torch_row))

    print(f"\n{'':22} {'words':>7} {'phrases':>8} {'train s':>8} {'test s':>7} {'memory':>9}")
    for name, (words, phrase), trained, tested, memory in rows:
        size = ("-" if not memory else f"{memory / 2**20:.1f} MiB" if memory >= 2**20
                 else f"{memory / 1024:.0f} KiB")
        print(f"{name:22} {words:7.1%} {phrase:8.1%} {trained:8.2f} {tested:7.2f} {size:>9}")
    if torch_row is None:
        print("(no torchhd column: torch and torchhd are not installed, or --skip-torchhd)")


if __name__ == "__main__":
    main()

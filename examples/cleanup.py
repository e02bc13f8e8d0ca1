"""Clean-up with an item memory: a real English vocabulary (the word list of
the PyPI package `english-words`, installed here when missing) encoded at
once into a block, then noisy vectors turned back into the words they came
from. Prints the accuracy and the time at several levels of noise, by a
scan of every word and through a search index (the same answers).

Run: .venv/bin/python examples/cleanup.py
"""

import importlib
import random
import subprocess
import sys
import time

import hv


def english_words(count):
    """The first `count` words (lower case, sorted) of the web2 word list."""
    try:
        module = importlib.import_module("english_words")
    except ImportError:
        print("installing the word list: pip install english-words")
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "english-words"], check=True)
        module = importlib.import_module("english_words")
    words = module.get_english_words_set(["web2"], lower=True, alpha=True)
    return sorted(words)[:count]


def main():
    model = hv.Model.MODEL_1M_10BIT
    words = english_words(20_000)
    start = time.perf_counter()
    block = hv.sparkles(words, domain="english", model=model)
    memory = hv.ItemMemory(zip(words, block))
    built = time.perf_counter() - start
    print(f"{len(memory):,} words of {model.cardinality:,} segments encoded and stored "
          f"in {built * 1e3:.0f} ms")
    start = time.perf_counter()
    indexed = hv.ItemMemory(zip(words, block), index=True)
    print(f"the same with a search index in {(time.perf_counter() - start) * 1e3:.0f} ms")

    rng = random.Random(7)
    asked = rng.sample(words, 200)
    noise = hv.sparkles([f"noise {i}" for i in range(255)], domain="static", model=model)
    for others in (3, 15, 63, 255):
        # Each query keeps about 1/(others + 1) of its word's segments.
        queries = [hv.bundle([memory[word], *(noise[j] for j in rng.sample(range(255), others))],
                             seed=i) for i, word in enumerate(asked)]
        start = time.perf_counter()
        labels, overlaps = memory.cleanup_many(queries)
        took = time.perf_counter() - start
        start = time.perf_counter()
        found, _ = indexed.cleanup_many(queries)
        fast = time.perf_counter() - start
        assert found == labels  # the index answers exactly as the scan
        right = sum(label == word for label, word in zip(labels, asked, strict=True))
        print(f"word kept in 1/{others + 1} of the segments: {right / len(asked):6.1%} right, "
              f"median overlap {sorted(overlaps.tolist())[len(asked) // 2]}, "
              f"{took / len(asked) * 1e3:.2f} ms a query, {fast / len(asked) * 1e3:.3f} ms "
              f"through the index")


if __name__ == "__main__":
    main()

"""Telling languages apart by their letter trigrams.

Three small made-up languages are generated from syllable rules: Tamuri
(open syllables of k, t, m, r, n and a, i, u), Elvesh (soft consonants and
long vowels) and Zorbak (closed syllables with hard codas). They share
letters, but not the order in which letters follow each other.

The encoder turns a text into the trigrams of its letters (with a space
at each end of the text and between words). A trigram is a sequence of
three letters: each letter's vector is bound with the step vector raised
to the letter's position, as a hv.Sequence does, and the three are bound
together, so that "kat", "akt" and "tak" are three unrelated vectors.

Each language's profile is a learner fed every trigram of its training
sentences: its vector holds each trigram in about its share of the
language's trigrams. A test sentence becomes the bundle of its trigrams
and is given the language whose profile it overlaps most.

The model is MODEL_16M_12BIT: its 4096 segments give a profile room for
the few hundred trigrams of a language, while two unrelated vectors still
share about one segment.
"""

import gc
import random

import hv

MODEL = hv.Model.MODEL_16M_12BIT
LETTERS = hv.Domain("letters")
TRAINING_SENTENCES = 60
TEST_SENTENCES = 30


def word(rng, onsets, nuclei, codas, syllables):
    return "".join(rng.choice(onsets) + rng.choice(nuclei) + rng.choice(codas)
                   for _ in range(rng.randint(*syllables)))


LANGUAGES = {
    "Tamuri": lambda rng: word(rng, ["k", "t", "m", "r", "n"], ["a", "i", "u"], [""], (2, 3)),
    "Elvesh": lambda rng: word(rng, ["l", "v", "s", "th", "n"], ["ae", "ie", "e", "ei"],
                               ["", "", "n", "l"], (1, 3)),
    "Zorbak": lambda rng: word(rng, ["z", "g", "b", "d", "kr", "r"], ["o", "a", "u"],
                               ["k", "g", "z", "rd"], (1, 2)),
}


def sentence(language, rng):
    return " ".join(LANGUAGES[language](rng) for _ in range(rng.randint(4, 7)))


class TrigramEncoder:
    """Vectors of letter trigrams, made once and reused."""

    def __init__(self, model):
        self.model = model
        self.step = hv.sparkle(prewired=hv.Prewired.STEP, domain=LETTERS, model=model)
        self.placed = {}    # (letter, position) -> the letter bound with step ** position
        self.trigrams = {}  # text -> vector

    def letter_at(self, letter, position):
        key = (letter, position)
        if key not in self.placed:
            self.placed[key] = hv.sparkle(letter, domain=LETTERS, model=self.model) * self.step ** position
        return self.placed[key]

    def trigram(self, text):
        if text not in self.trigrams:
            self.trigrams[text] = hv.bind(*(self.letter_at(ch, i) for i, ch in enumerate(text)))
        return self.trigrams[text]

    def encode(self, text):
        padded = f" {text} "
        return [self.trigram(padded[i:i + 3]) for i in range(len(padded) - 2)]


def train(encoder, rng):
    profiles = {}
    for language in LANGUAGES:
        profile = hv.learner(MODEL, domain=language)
        for _ in range(TRAINING_SENTENCES):
            for trigram in encoder.encode(sentence(language, rng)):
                profile.bundle(trigram)
        profiles[language] = profile
    return profiles


def classify(encoder, profiles, text):
    vector = hv.bundle(*encoder.encode(text))
    scores = {language: vector @ profile for language, profile in profiles.items()}
    return max(scores, key=scores.get), scores


def run():
    encoder = TrigramEncoder(MODEL)
    profiles = train(encoder, random.Random(1))
    print(f"Profiles of {len(profiles)} languages from {TRAINING_SENTENCES} sentences each "
          f"({len(encoder.trigrams)} distinct trigrams, {MODEL.cardinality} segments):")
    for language, profile in profiles.items():
        print(f"  {language}: {profile.age} trigrams absorbed")

    rng = random.Random(2)
    right = total = 0
    for language in LANGUAGES:
        correct = 0
        for i in range(TEST_SENTENCES):
            text = sentence(language, rng)
            guess, scores = classify(encoder, profiles, text)
            correct += guess == language
            if i == 0:
                shown = ", ".join(f"{name} {score}" for name, score in scores.items())
                print(f"\n  \"{text}\"\n    overlaps: {shown} -> {guess}")
        print(f"  {language}: {correct} of {TEST_SENTENCES} test sentences recognised")
        right += correct
        total += TEST_SENTENCES
    print(f"\naccuracy: {right}/{total} = {100.0 * right / total:.1f}%")


def main():
    start = hv.live_handles()
    run()
    gc.collect()
    print(f"All handles released: {hv.live_handles() - start} left over.")


if __name__ == "__main__":
    main()

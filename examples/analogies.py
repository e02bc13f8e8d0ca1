"""Analogical reasoning with key/value records: "what is the dollar of Mexico?"

Each country is a record (hv.record) with the keys country, currency and
capital. A record binds each value with the vector of its key, bundles the
bound pairs and binds the bundle with the record marker of its domain.

Two ways answer the question:

- Holistically, as one vector expression: dollar * Mexico / USA. All the
  records are drawn in the same domain with the same pod and list their
  keys in the same order, so in every segment the USA and Mexico records
  took the pair of the same key, and their markers are the same. Where
  they took the currency pair, the expression is
  dollar + (currency + peso) - (currency + dollar) = peso
  (binding adds offsets, releasing subtracts them): about a third of the
  segments say "peso", the rest is noise.
- Step by step: releasing the marker and the value "dollar" from the USA
  record leaves, in the currency segments, the key "currency"; releasing
  the marker and that key from the Mexico record leaves "peso".

Either way the noisy answer is cleaned up against the known values: the
value it overlaps most (hv.nearest) is the answer.
"""

import gc

import hv

DOMAIN = "world"
KEYS = ("country", "currency", "capital")
COUNTRIES = {
    "USA": ("usa", "dollar", "washington"),
    "Mexico": ("mexico", "peso", "mexico city"),
    "Sweden": ("sweden", "krona", "stockholm"),
    "Japan": ("japan", "yen", "tokyo"),
}


def ask() -> None:
    words = [w for entry in COUNTRIES.values() for w in entry]
    values = {w: hv.sparkle(w, domain=DOMAIN) for w in words}
    word_of = {v.stable_hash: w for w, v in values.items()}
    known = list(values.values())
    records = {name: hv.record(dict(zip(KEYS, (values[w] for w in entry))), domain=DOMAIN)
               for name, entry in COUNTRIES.items()}
    segments = known[0].cardinality

    print(f"{len(records)} countries as key/value records of {segments} segments "
          f"(keys {', '.join(KEYS)}):")
    for name, rec in records.items():
        print(f"  {name:<7} {rec}")

    print("\nWhat is the dollar of Mexico?")
    question = values["dollar"] * records["Mexico"] / records["USA"]
    scores = hv.overlaps(question, known)
    answer = hv.nearest(question, known)
    runner_up = sorted(scores)[-2]
    print(f"  dollar * Mexico / USA shares {question @ answer} of {segments} segments with "
          f"'{word_of[answer.stable_hash]}' (the next best value shares {runner_up})")
    print(f"  holistic answer: {word_of[answer.stable_hash]}")

    marker = hv.sparkle(prewired=hv.Prewired.OCTOPUS_MARKER, domain=DOMAIN)
    keys = {k: hv.sparkle(k, domain=DOMAIN) for k in KEYS}
    role = hv.nearest(records["USA"] / marker / values["dollar"], list(keys.values()))
    role_name = next(k for k, v in keys.items() if v == role)
    step = hv.nearest(records["Mexico"] / marker / role, known)
    print(f"  step by step: 'dollar' is the {role_name} of the USA; "
          f"the {role_name} of Mexico is {word_of[step.stable_hash]}")
    print(f"  (the Mexico record itself says: {word_of[records['Mexico'][role_name].stable_hash]})")

    print("\nEvery analogy between two countries, 'what is the <value of A> of B?':")
    right = total = 0
    for a, entry_a in COUNTRIES.items():
        for b, entry_b in COUNTRIES.items():
            if a == b:
                continue
            for _key, word_a, word_b in zip(KEYS, entry_a, entry_b, strict=True):
                guess = hv.nearest(values[word_a] * records[b] / records[a], known)
                right += word_of[guess.stable_hash] == word_b
                total += 1
    print(f"  {right} of {total} answered correctly")


def main() -> None:
    start = hv.live_handles()
    ask()
    # Every vector releases its handle of the native module when it is collected.
    gc.collect()
    print(f"\nAll handles released: {hv.live_handles() - start} left over.")


if __name__ == "__main__":
    main()

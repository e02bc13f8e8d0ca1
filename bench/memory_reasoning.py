"""Reasoning with records in the memory service, beside torchhd.

A real table: the 249 countries of ISO 3166 as pycountry ships them
(offline), each with six keys: name, alpha_2, alpha_3, numeric, flag and
subdivisions (how many ISO 3166-2 subdivisions pycountry lists for it, a
value many countries share). Every value is stored as a TERMINAL chunk and
every country as a record (OCTOPUS) of the six, all in one domain; the
records are bundled under one shared bundle seed, or (the second
configuration) each under its own name.

Three kinds of question, asked through the service:

- key lookup, "what is k of B?": TENTACLE_ATTRACTOR of B's record and k
  (every record and key: 1,494 questions);
- analogy, "what is the <value of A under k> of B?": ANALOGICAL_REASONER_
  ATTRACTOR with dst = B's record, src = A's record vector and feature = A's
  value (A, B and k drawn at random); right when it answers B's value
  under k;
- reverse lookup, "which countries have v under k?": OCTOPUS_ATTRACTOR of
  k and v over the records' domain (every distinct value of every key);
  right when the records it answers are exactly those.

torchhd answers the same questions in the same process: random keys and a
codebook of every value, each record `hash_table(keys, values)`; a key
lookup unbinds the key and cleans up against the codebook; an analogy is
value_A * record_A * record_B cleaned up likewise (MAP and BSC are their own
inverses); a reverse lookup decodes the key of every record (one batched
cleanup per key, its time shared by that key's questions) and answers the
records whose value is v. Dimensions: the memory a segmented vector takes
as offsets (256 segments of 8 bits: 256 bytes; 1,024 of 10 bits: 1,280
bytes) as float32 for MAP (d = 64, 320) and as bits for BSC (d = 2,048,
10,240), and d = 10,000.

Time per question: the service's is the wall time of its requests over
loopback (the Python client included; key lookups and analogies 100 to a
Get, reverse lookups one Get each, on one stream), torchhd's the batched
tensor work on the CPU.

Figures of one run (2 shared cores, loopback; accuracy, µs per question):

| configuration | key lookup | analogy | reverse lookup | analogy, no shared value | reverse, scored |
|---|---|---|---|---|---|
| service, 256 segments, one bundle seed | 100% (508) | 100% (452) | 100% (9,110) | 100% | 100% |
| service, 256 segments, a seed each | 100% (311) | 14.1% (467) | 100% (3,690) | 13.8% | 100% |
| torchhd MAP d=64 (256 B) | 53.2% (94) | 2.5% (161) | 46.6% (444) | 2.5% | |
| torchhd BSC d=2,048 (256 B) | 100% (353) | 82.2% (428) | 100% (1,295) | 84.3% | |
| service, 1,024 segments, one bundle seed | 100% (238) | 100% (548) | 100% (6,438) | 100% | 100% |
| service, 1,024 segments, a seed each | 100% (692) | 100% (929) | 100% (7,864) | 100% | 100% |
| torchhd MAP d=320 (1,280 B) | 100% (92) | 41.2% (164) | 100% (279) | 42.4% | |
| torchhd BSC d=10,240 (1,280 B) | 100% (1,539) | 96.7% (1,690) | 100% (4,195) | 100% | |
| torchhd MAP d=10,000 (40,000 B) | 100% (1,379) | 98.5% (1,546) | 100% (1,826) | 100% | |
| torchhd BSC d=10,000 (1,250 B) | 100% (1,591) | 97.6% (1,747) | 100% (3,737) | 100% | |

What they say:

- The service answers every question at 1,024 segments, and at 256 with
  records under one bundle seed: beside torchhd at equal memory (MAP 41%
  of analogies, BSC 97%) and at d = 10,000 (98.5%).
- Analogies between countries that share a value (58 of the 1,000, mostly
  "0 subdivisions") once failed: value_A * B / A holds value_A in the
  shared key's segments as fully as B's answer in the asked key's. The
  server leaves out the segments where dst and src agree, which carry only
  the feature, and answers from the others (docs/service.md).
- Records bundled each under its own seed do not line up segment by
  segment: an analogy then rests on the segments where both records took
  the asked key (1 in 36), about 28 at 1,024 segments (enough) and 7 at 256,
  below the significance floor of 12: nearly all are missed.
- Reverse lookups decode every chunk of the candidate domain (1,553:
  records and values); the server keeps decoded candidates between
  requests, 4-9 ms a question (26-36 ms when each was read and decoded
  again).

Run, from the repository (torch, torchhd, pycountry, grpcio and protobuf
in the environment; PYTHONPATH at this package and its native module;
HV_MEMORY_SERVER at a built server):

    PYTHONPATH=python:build/dev/ext HV_MEMORY_SERVER=build/dev/server/hv-memory-server \\
        /work/benchenv/bin/python bench/memory_reasoning.py [--quick]
"""

from __future__ import annotations

import argparse
import collections
import random
import tempfile
import time
from pathlib import Path
from typing import Any

import pycountry
import torch
from torchhd import functional as F

import hv
import hv.memory as hm

DOMAIN = "countries"
KEYS = ("name", "alpha_2", "alpha_3", "numeric", "flag", "subdivisions")
SHARED_SEED = (DOMAIN, "country")
BATCH = 100
KINDS = ("key lookup", "analogy", "reverse lookup")
# Accuracies also reported on a part of the questions or with another rule:
# analogies between countries that share no value (when A and B share one,
# the other key's segments of value_A * B / A hold value_A as strongly as the
# key asked holds B's answer: the holistic question is ambiguous), and the
# service's reverse lookups keeping only answers that score at least half
# the share of one key (segments / 12) instead of the significance floor
# of 8 segments (which lets about 1 in 100,000 unrelated records through).
EXTRA = ("analogy, no shared value", "reverse lookup, scored")


def table() -> tuple[list[str], list[tuple[str, ...]]]:
    """The countries (named by alpha_3) and their six values."""
    subdivisions = collections.Counter(s.country_code for s in pycountry.subdivisions)
    names, rows = [], []
    for c in pycountry.countries:
        row = (c.name, c.alpha_2, c.alpha_3, c.numeric, c.flag, f"{subdivisions[c.alpha_2]} subdivisions")
        assert len(set(row)) == len(row), row  # a value under two keys would make analogies ambiguous
        names.append(c.alpha_3)
        rows.append(row)
    owner: dict[str, int] = {}
    for row in rows:
        for k, v in enumerate(row):
            assert owner.setdefault(v, k) == k, f"{v!r} is a value of two keys"
    return names, rows


class Questions:
    def __init__(self, names: list[str], rows: list[tuple[str, ...]], analogies: int, reverse: int | None,
                 seed: int) -> None:
        self.names, self.rows = names, rows
        n = len(names)
        self.lookups = [(b, k) for b in range(n) for k in range(len(KEYS))]
        rng = random.Random(seed)
        self.analogies = []
        while len(self.analogies) < analogies:
            a, b = rng.sample(range(n), 2)
            self.analogies.append((a, b, rng.randrange(len(KEYS))))
        holders: dict[tuple[int, str], set[int]] = collections.defaultdict(set)
        for r, row in enumerate(rows):
            for k, v in enumerate(row):
                holders[(k, v)].add(r)
        self.reverse = sorted(holders.items())
        if reverse is not None:
            self.reverse = rng.sample(self.reverse, reverse)
        self.distinct = [not set(rows[a]) & set(rows[b]) for a, b, _ in self.analogies]
        self.values = sorted({v for row in rows for v in row})


def record_name(name: str) -> str:
    return f"record {name}"  # not a value: a country's record and its name are two chunks


# --- the service ---

def analogy_results(q: Questions, right: list[bool], elapsed: float) -> dict[str, tuple[float, float]]:
    distinct = [r for r, d in zip(right, q.distinct, strict=True) if d]
    return {"analogy": (sum(right) / len(right), elapsed / len(right)),
            "analogy, no shared value": (sum(distinct) / len(distinct), elapsed / len(right))}


def service_run(q: Questions, model: hv.Model, shared: bool, tmp: Path) -> dict[str, tuple[float, float]]:
    tokens = tmp / f"tokens-{model.name}-{shared}.txt"
    token = hm.add_token(tokens, "TRAINER_CLASS")
    config = {"memory": {"name": "countries", "model": model.name}, "logger": {"level": "WARN"}}
    with hm.Server(tmp / f"data-{model.name}-{shared}", tokens=tokens, config=config) as server, \
            hm.Client(server.grpc or "", token=token, timeout=120) as client:
        for i in range(0, len(q.values), 500):
            client.set(hm.producers(*(hm.terminal(DOMAIN, v) for v in q.values[i:i + 500])))
        for i in range(0, len(q.names), BATCH):
            client.set(hm.producers(*(
                hm.octopus(DOMAIN, record_name(name), KEYS, [hm.sparkle(DOMAIN, v) for v in row],
                           bundle_seed=SHARED_SEED if shared else None)
                for name, row in zip(q.names[i:i + BATCH], q.rows[i:i + BATCH], strict=True))))
        value_of = {hv.sparkle(v, domain=DOMAIN, model=model).stable_hash: v for v in q.values}
        record_of = {hv.sparkle(record_name(n), domain=DOMAIN, model=model).stable_hash: r
                     for r, n in enumerate(q.names)}
        records = []
        for i in range(0, len(q.names), BATCH):
            found = client.get(hm.selectors(*(hm.key(DOMAIN, record_name(n)) for n in q.names[i:i + BATCH])))
            records += [f.code for f in found]

        def answers(asked: list[Any]) -> list[str | None]:
            out: list[str | None] = []
            for i in range(0, len(asked), BATCH):
                found = client.get(hm.selectors(*(hm.labelled(s) for s in asked[i:i + BATCH])))
                assert len(found) == len(asked[i:i + BATCH])
                out += [value_of.get(f.id.stable_hash) if f.id is not None else None for f in found]
            return out

        result = {}
        t = time.perf_counter()
        got = answers([hm.tentacle(hm.key(DOMAIN, record_name(q.names[b])), KEYS[k]) for b, k in q.lookups])
        elapsed = time.perf_counter() - t
        right = sum(g == q.rows[b][k] for g, (b, k) in zip(got, q.lookups, strict=True))
        result["key lookup"] = (right / len(q.lookups), elapsed / len(q.lookups))

        t = time.perf_counter()
        got = answers([hm.analogy(hm.key(DOMAIN, record_name(q.names[b])), records[a],
                                  hv.sparkle(q.rows[a][k], domain=DOMAIN, model=model))
                       for a, b, k in q.analogies])
        elapsed = time.perf_counter() - t
        result.update(analogy_results(
            q, [g == q.rows[b][k] for g, (a, b, k) in zip(got, q.analogies, strict=True)], elapsed))

        t = time.perf_counter()
        asked = [hm.range_of(hm.octopus_attractor(KEYS[k], hm.sparkle(DOMAIN, v), DOMAIN), limit=1000)
                 for (k, v), _ in q.reverse]
        right = scored = 0
        floor = hv.sparkle("x", model=model).cardinality / (2 * len(KEYS))
        for r, ((_, _), holders) in zip(client.stream(asked, timeout=1200), q.reverse, strict=True):
            assert isinstance(r, list), r
            right += {record_of.get(f.id.stable_hash) for f in r if f.id is not None} == holders
            scored += {record_of.get(f.id.stable_hash) for f in r
                       if f.id is not None and (f.overlap or 0) >= floor} == holders
        elapsed = time.perf_counter() - t
        result["reverse lookup"] = (right / len(q.reverse), elapsed / len(q.reverse))
        result["reverse lookup, scored"] = (scored / len(q.reverse), elapsed / len(q.reverse))
    return result


# --- torchhd ---

def similarity(vsa: str, x: Any, codebook: Any) -> Any:
    if vsa == "BSC":
        # Agreeing bits, as one matrix product of the ±1 forms.
        return (x.float() * 2 - 1) @ (codebook.float() * 2 - 1).T
    return x @ codebook.T


def torchhd_run(q: Questions, vsa: str, d: int, seed: int) -> dict[str, tuple[float, float]]:
    torch.manual_seed(seed)
    index = {v: i for i, v in enumerate(q.values)}
    codebook = F.random(len(q.values), d, vsa)
    keys = F.random(len(KEYS), d, vsa)
    rows = torch.tensor([[index[v] for v in row] for row in q.rows])
    records = F.hash_table(keys.unsqueeze(0).expand(len(q.rows), -1, -1), codebook[rows])
    result = {}

    t = time.perf_counter()
    b = torch.tensor([b for b, _ in q.lookups])
    k = torch.tensor([k for _, k in q.lookups])
    guess = similarity(vsa, F.bind(records[b], keys[k]), codebook).argmax(dim=1)
    elapsed = time.perf_counter() - t
    result["key lookup"] = ((guess == rows[b, k]).float().mean().item(), elapsed / len(q.lookups))

    t = time.perf_counter()
    a = torch.tensor([a for a, _, _ in q.analogies])
    b = torch.tensor([b for _, b, _ in q.analogies])
    k = torch.tensor([k for _, _, k in q.analogies])
    probe = F.bind(F.bind(codebook[rows[a, k]], records[a]), records[b])
    guess = similarity(vsa, probe, codebook).argmax(dim=1)
    elapsed = time.perf_counter() - t
    result.update(analogy_results(q, (guess == rows[b, k]).tolist(), elapsed))

    t = time.perf_counter()
    decoded = torch.stack([similarity(vsa, F.bind(records, keys[k]), codebook).argmax(dim=1)
                           for k in range(len(KEYS))], dim=1)
    right = 0
    for (k, v), holders in q.reverse:
        answered = set(torch.nonzero(decoded[:, k] == index[v]).flatten().tolist())
        right += answered == holders
    elapsed = time.perf_counter() - t
    result["reverse lookup"] = (right / len(q.reverse), elapsed / len(q.reverse))
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="100 analogies instead of 1,000, 200 reverse lookups instead of all")
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()
    names, rows = table()
    q = Questions(names, rows, 100 if args.quick else 1000, 200 if args.quick else None, args.seed)
    print(f"{len(names)} countries of {len(KEYS)} keys ({', '.join(KEYS)}), {len(q.values)} distinct values; "
          f"questions: {len(q.lookups)} key lookups, {len(q.analogies)} analogies "
          f"({sum(q.distinct)} between countries that share no value), {len(q.reverse)} reverse lookups")
    print("accuracy, and in brackets µs per question:")
    print()
    print("| configuration | memory per vector | " + " | ".join(KINDS + EXTRA) + " |")
    print("|---|---|" + "---|" * len(KINDS + EXTRA))

    def row(label: str, size: str, result: dict[str, tuple[float, float]]) -> None:
        cells = [f"{100 * result[k][0]:.1f}% ({1e6 * result[k][1]:.0f})" for k in KINDS]
        cells += [f"{100 * result[k][0]:.1f}%" if k in result else "–" for k in EXTRA]
        print(f"| {label} | {size} | {' | '.join(cells)} |", flush=True)

    with tempfile.TemporaryDirectory() as tmp:
        for model, nbytes in ((hv.Model.MODEL_64K_8BIT, 256), (hv.Model.MODEL_1M_10BIT, 1280)):
            segments = hv.sparkle("x", model=model).cardinality
            for shared in (True, False):
                seed = "one shared bundle seed" if shared else "a bundle seed each"
                row(f"hv service, {segments} segments, {seed}", f"{nbytes} B",
                    service_run(q, model, shared, Path(tmp)))
            row(f"torchhd MAP, d={nbytes // 4}", f"{nbytes} B (float32)", torchhd_run(q, "MAP", nbytes // 4, args.seed))
            row(f"torchhd BSC, d={8 * nbytes}", f"{nbytes} B (bits)", torchhd_run(q, "BSC", 8 * nbytes, args.seed))
    row("torchhd MAP, d=10000", "40000 B (float32)", torchhd_run(q, "MAP", 10000, args.seed))
    row("torchhd BSC, d=10000", "1250 B (bits)", torchhd_run(q, "BSC", 10000, args.seed))


if __name__ == "__main__":
    main()

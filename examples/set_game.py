"""The set-matching game, played by the memory service.

A card has four attributes: colour, shape, shading and number. Three cards
make a *set* when, for each attribute, the three are all equal or all
different. The attributes and their labels are those of the schema
api/orvane/api/set_game.proto (read from it with grpc_tools.protoc); the
classic game deals three values of each (red/purple/green,
oval/diamond/squiggle, solid/striped/outlined, one/two/three): the schema's
fourth values (blue, triangle, dotted, four) are not dealt.

Each deal of 12 cards (seeded) is stored through the service as 12 records,
"card 0".."card 11" in the deal's domain, written in one request (a
`PRODUCERS`) that overwrites the previous deal's 12. A record binds the keys
colour, shape, shading and number to the sparkles of the card's labels, and
every card is bundled under one shared bundle seed, so that equal cards have
equal codes. The labels are also stored once, as chunks of their own, for
the service to clean answers up against.

The sets are then found through the service, from vectors only:

1. One Get of 48 `TENTACLE_ATTRACTOR`s reads every attribute of every card
   back (the record released from its marker and key, cleaned up against
   the memory: the nearest label).
2. For each of the 66 pairs of cards the rule fixes the third card: each
   attribute equal to the pair's when they agree, else the third value. One
   Get asks, per pair, for the nearest stored chunk (`RANGE` of limit 1 of a
   `NEAR_NEIGHBOR_SEARCH`) to the record of that third card, made by a
   `PRODUCER_PICKER` (same keys, values and bundle seed; nothing written).
   An overlap of every segment means the card is in the deal; a set is
   found from each of its three pairs, and counted once.

Every deal's sets are checked against brute force over its 220 triples.
`--deals N` plays more deals (200 take a few seconds).

Needs the extra [memory] (grpcio, protobuf) and grpcio-tools (to read the
schema), and the server (`HV_MEMORY_SERVER` names a build's copy).
"""

from __future__ import annotations

import argparse
import importlib.util
import itertools
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

import hv
import hv.memory as hm

MODEL = hv.Model.MODEL_1M_10BIT
CONFIG = {"memory": {"name": "set game", "model": MODEL.name}, "logger": {"level": "WARN"}}
KEYS = ("colour", "shape", "shading", "number")
FIELDS = ("color", "shape", "shading", "number")  # the schema's field of each key
DEAL = "set game deal"  # the cards' domain
VALUES = "set game"  # the labels' domain
SEED = (DEAL, "card")  # every card is bundled under this seed
CARDS = 12
SCHEMA = Path(__file__).resolve().parent.parent / "api"

Card = tuple[int, int, int, int]  # the index (0, 1, 2) of each attribute's value


def schema_labels() -> list[tuple[str, str, str]]:
    """The labels of the first three values of each attribute, from the
    schema's `(orvane.api.label)` options."""
    tools = importlib.util.find_spec("grpc_tools")
    if tools is None or tools.origin is None:
        sys.exit("reading the schema needs grpcio-tools: pip install grpcio-tools")
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "set_game.pb"
        subprocess.run([sys.executable, "-m", "grpc_tools.protoc", f"-I{SCHEMA}",
                        f"-I{Path(tools.origin).parent / '_proto'}", "--include_imports",
                        f"--descriptor_set_out={out}", "orvane/api/set_game.proto"], check=True)
        files = descriptor_pb2.FileDescriptorSet.FromString(out.read_bytes()).file
    pool = descriptor_pool.DescriptorPool()
    for file in files:
        pool.Add(file)
    label = pool.FindExtensionByName("orvane.api.label")
    # Options of the pool's own EnumValueOptions type carry the extension.
    options = message_factory.GetMessageClass(pool.FindMessageTypeByName("google.protobuf.EnumValueOptions"))
    card = pool.FindMessageTypeByName("orvane.api.SetGameCard")
    labels = []
    for name in FIELDS:
        values = sorted(card.fields_by_name[name].enum_type.values, key=lambda v: v.number)
        dealt = [options.FromString(v.GetOptions().SerializeToString()).Extensions[label]
                 for v in values if v.number in (1, 2, 3)]
        labels.append((dealt[0], dealt[1], dealt[2]))
    return labels


def is_set(a: Card, b: Card, c: Card) -> bool:
    return all(len({x, y, z}) != 2 for x, y, z in zip(a, b, c, strict=True))


def third(a: Card, b: Card) -> Card:
    """The card that makes a set with a and b: per attribute, the shared
    value, or the one neither has (values 0, 1, 2 sum to 0 modulo 3)."""
    t = tuple((-(x + y)) % 3 for x, y in zip(a, b, strict=True))
    return (t[0], t[1], t[2], t[3])


def brute_force(cards: list[Card]) -> set[tuple[int, int, int]]:
    return {(i, j, k) for i, j, k in itertools.combinations(range(len(cards)), 3)
            if is_set(cards[i], cards[j], cards[k])}


class Game:
    def __init__(self, client: hm.Client, labels: list[tuple[str, str, str]]) -> None:
        self.client = client
        self.labels = labels
        self.segments = hv.sparkle("x", model=MODEL).cardinality
        # What a stored chunk's id says: a label (attribute, value) or a card.
        self.value_of = {hv.sparkle(label, domain=VALUES, model=MODEL).stable_hash: (a, v)
                         for a, values in enumerate(labels) for v, label in enumerate(values)}
        self.card_of = {hv.sparkle(f"card {i}", domain=DEAL, model=MODEL).stable_hash: i
                        for i in range(CARDS)}
        client.set(hm.producers(*(hm.terminal(VALUES, label, note=f"a {key}")
                                  for key, values in zip(KEYS, labels, strict=True) for label in values)))

    def record(self, card: Card, name: str) -> object:
        values = [hm.sparkle(VALUES, self.labels[a][v]) for a, v in enumerate(card)]
        return hm.octopus(DEAL, name, KEYS, values, bundle_seed=SEED, note=self.describe(card))

    def describe(self, card: Card) -> str:
        return " ".join(self.labels[a][v] for a, v in enumerate(card))

    def store(self, cards: list[Card]) -> None:
        self.client.set(hm.producers(*(self.record(c, f"card {i}") for i, c in enumerate(cards))))

    def read_back(self) -> list[Card]:
        """Every card's attributes, decoded by the service."""
        asked = [hm.tentacle(hm.key(DEAL, f"card {i}"), k) for i in range(CARDS) for k in KEYS]
        found = self.client.get(hm.selectors(*asked))
        assert len(found) == len(asked), f"{len(found)} answers to {len(asked)} questions"
        cards = []
        for i in range(CARDS):
            card = []
            for a, f in enumerate(found[4 * i:4 * i + 4]):
                attribute, value = self.value_of[f.id.stable_hash] if f.id is not None else (-1, -1)
                if attribute != a:
                    raise AssertionError(f"card {i}'s {KEYS[a]} read back as {f.id}")
                card.append(value)
            cards.append((card[0], card[1], card[2], card[3]))
        return cards

    def find_sets(self, cards: list[Card]) -> set[tuple[int, int, int]]:
        pairs = list(itertools.combinations(range(CARDS), 2))
        wanted = [hm.range_of(hm.near(hm.picker(self.record(third(cards[i], cards[j]), "wanted"))), limit=1)
                  for i, j in pairs]
        found = self.client.get(hm.selectors(*wanted))
        assert len(found) == len(pairs)
        sets = set()
        for (i, j), f in zip(pairs, found, strict=True):
            if f.overlap == self.segments and f.id is not None:
                k = self.card_of[f.id.stable_hash]
                a, b, c = sorted((i, j, k))
                sets.add((a, b, c))
        return sets


def play(client: hm.Client, deals: int, seed: int) -> None:
    labels = schema_labels()
    print("attributes (from the schema): " + "; ".join(
        f"{key} {'/'.join(values)}" for key, values in zip(KEYS, labels, strict=True)))
    game = Game(client, labels)
    rng = random.Random(seed)
    deck = list(itertools.product(range(3), repeat=4))
    agree = sets_total = 0
    times = {"store": 0.0, "read back": 0.0, "find sets": 0.0}
    for d in range(deals):
        cards: list[Card] = [(c[0], c[1], c[2], c[3]) for c in rng.sample(deck, CARDS)]
        t0 = time.perf_counter()
        game.store(cards)
        t1 = time.perf_counter()
        read = game.read_back()
        t2 = time.perf_counter()
        found = game.find_sets(read)
        t3 = time.perf_counter()
        for name, t in zip(times, (t1 - t0, t2 - t1, t3 - t2), strict=True):
            times[name] += t
        expected = brute_force(cards)
        agree += read == cards and found == expected
        sets_total += len(found)
        if d < 2:
            print(f"deal {d}: " + ", ".join(f"{i}: {game.describe(c)}" for i, c in enumerate(cards)))
            print(f"  read back {'exactly' if read == cards else 'WRONG'}; sets found: "
                  + (", ".join(str(s) for s in sorted(found)) or "none")
                  + f" (brute force: {', '.join(str(s) for s in sorted(expected)) or 'none'})")
    total = sum(times.values())
    print(f"{deals} deals, {sets_total} sets found by the service; "
          f"agrees with brute force on {agree} of {deals} deals")
    print(f"time per deal: {1000 * total / deals:.1f} ms (" + ", ".join(
        f"{name} {1000 * t / deals:.1f} ms" for name, t in times.items()) + ")")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--deals", type=int, default=20, help="deals to play (default 20)")
    parser.add_argument("--seed", type=int, default=2024, help="seed of the deals")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        tokens = Path(tmp) / "tokens.txt"
        token = hm.add_token(tokens, "TRAINER_CLASS")
        with hm.Server(Path(tmp) / "data", tokens=tokens, config=CONFIG) as server, \
                hm.Client(server.grpc or "", token=token) as client:
            play(client, args.deals, args.seed)


if __name__ == "__main__":
    main()

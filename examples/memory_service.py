"""A memory that outlives the process: the countries of analogies.py, kept
by the memory server and asked about by two clients.

Starts `hv-memory-server` on a temporary directory (loopback ports chosen
by the system), writes every country as a key/value record and every value
as a chunk of its own from one client, reads them back and answers "what is
the dollar of Mexico?" from another client (a reader, which may not write),
shows the memory's statistics, restarts the server on the same directory to
show that the store is the memory, and stops it.

Needs the extra [memory] (grpcio, protobuf).
"""

import tempfile
from pathlib import Path

import hv
import hv.memory as hm
from analogies import COUNTRIES, DOMAIN, KEYS  # the countries, keys and domain of analogies.py

CONFIG = {"memory": {"name": "countries", "model": "MODEL_64K_8BIT"}, "logger": {"level": "WARN"}}


def load(client: hm.Client) -> None:
    """One transaction per country: its record, and each of its values."""
    for name, words in COUNTRIES.items():
        record = hm.octopus("countries", name, KEYS, [hm.sparkle(DOMAIN, w) for w in words],
                           note=f"the country {name}",
                           # Every record bundled under one seed, as analogies.py does,
                           # so that records line up segment by segment.
                           bundle_seed=(DOMAIN, None))
        values = [hm.terminal(DOMAIN, w, note=f"a value of {name}") for w in words]
        client.set(hm.producers(record, *values))


def ask(client: hm.Client) -> None:
    usa, mexico = (client.get(hm.key("countries", n))[0].code for n in ("USA", "Mexico"))
    local = hv.record(dict(zip(KEYS, (hv.sparkle(w, domain=DOMAIN) for w in COUNTRIES["Mexico"]))),
                      domain=DOMAIN)
    print(f"  Mexico as stored: {mexico}")
    print(f"  the same record made here: {'equal' if mexico == local else 'DIFFERENT'}")
    dollar = hv.sparkle("dollar", domain=DOMAIN)
    question = dollar * mexico / usa
    print("  what is the dollar of Mexico? the chunks nearest to dollar * Mexico / USA:")
    for found in client.near(question, k=3):
        print(f"    {found.overlap:4d} of {question.cardinality} segments: {found.id}  ({found.note})")


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        tokens = Path(tmp) / "tokens.txt"
        writer_token = hm.add_token(tokens, "TRAINER_CLASS")
        reader_token = hm.add_token(tokens, "READER_CLASS")
        data = Path(tmp) / "data"
        with hm.Server(data, tokens=tokens, config=CONFIG) as server:
            print(f"server ready: gRPC {server.grpc}, HTTP {server.http}")
            with hm.Client(server.grpc, token=writer_token) as writer:
                load(writer)
            with hm.Client(server.grpc, token=reader_token) as reader:
                ask(reader)
                try:
                    reader.set(hm.terminal(DOMAIN, "euro"))
                except hm.ServiceError as error:
                    print(f"  a reader may not write: {error.code_name}")
                print(f"  statistics: {reader.stats()}")
        print("server stopped; starting it again on the same store")
        with hm.Server(data, tokens=tokens, config=CONFIG) as server, \
                hm.Client(server.grpc, token=reader_token) as reader:
            (sweden,) = reader.get(hm.key("countries", "Sweden"))
            print(f"  Sweden after the restart: {sweden.code} ({sweden.note})")


if __name__ == "__main__":
    main()

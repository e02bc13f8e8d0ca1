"""The memory service: a durable associative memory of chunks, served over
gRPC and HTTP by `hv-memory-server`, and its Python client.

A chunk is an id vector that names it (the sparkle of a domain and a pod), a
code vector that holds its content, a note and an extra. Selectors read
chunks (by name, by nearness of codes, in ranges) and reason with their
codes (the members of sets and sequences, the values of records, analogies);
producers write them (sparkles, sets, sequences, records of keys and values,
learners) and update stored learners.

    python -m hv.memory token add --tokens tokens.txt --privilege TRAINER_CLASS
    python -m hv.memory serve --data DIR --grpc 127.0.0.1:0 --http 127.0.0.1:0 \\
        --tokens tokens.txt --config memory.json

    >>> client = hv.memory.Client(address, token=token)
    >>> client.set(hv.memory.terminal("countries", "France"))
    >>> client.get(hv.memory.key("countries", "France"))

docs/service.md defines what every selector and producer does. This module
needs the extra `[memory]` (grpcio and protobuf); `import hv` does not
import it.
"""

from __future__ import annotations

from . import _messages as messages
from ._client import Client, Found, ServiceError, explanation
from ._selectors import (BundleSeed, analogy, cluster_update, key, labelled, learner, learner_sampler,
                         learning_tentacle, literal, near, octopus, octopus_attractor, picker,
                         producers, range_of, selectors, semantic_update, sequence_attractor,
                         sequence_member, sequence_members, sequence_of, set_attractor, set_members,
                         set_of, sparkle, tentacle, terminal)
from ._server import Server, add_token, server_path

__all__ = [
    "BundleSeed", "Client", "Found", "ServiceError", "Server", "add_token", "analogy",
    "cluster_update", "explanation", "key", "labelled", "learner", "learner_sampler",
    "learning_tentacle", "literal", "messages", "near", "octopus", "octopus_attractor", "picker",
    "producers", "range_of", "selectors", "semantic_update", "sequence_attractor",
    "sequence_member", "sequence_members", "sequence_of", "server_path", "set_attractor",
    "set_members", "set_of", "sparkle", "tentacle", "terminal",
]

"""The neighbours of every node of a graph held as a counting bundle of
bound pairs: algebra on the counts against scoring every candidate.

A random graph of 77 nodes and 254 edges (the size of the Les Misérables
co-occurrence graph); the graph is `hv.CountingBundle.of(a * b for every
edge)`. For every node, the neighbour scores of all 77 nodes, three ways
that give the same numbers:

- release: `(graph / node).scores(nodes)`, the counts moved once by the
  node's offsets, then one scoring of the node block;
- bound block: `graph.scores(nodes.bind(node))`, every candidate bound
  with the node in one block, then scored;
- one by one: `graph.scores(node * candidate)` for each candidate, the
  workaround without algebra on the counts or blocks.

Printed: the time of all 77 queries per way and model (1,024 segments,
dense counts; 4,096 segments, hashed counts), best of five.

Run: .venv/bin/python bench/counting_algebra.py
"""

import time

import numpy as np

import hv

NODES, EDGES = 77, 254


def best_of(fn, runs=5):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def queries(graph, nodes):
    """The three ways, each answering the scores of every node for every node."""
    vectors = list(nodes)
    return {
        "release": lambda: [(graph / v).scores(nodes) for v in vectors],
        "bound block": lambda: [graph.scores(nodes.bind(v)) for v in vectors],
        "one by one": lambda: [[graph.scores(v * c) for c in vectors] for v in vectors],
    }


def main():
    rng = np.random.default_rng(1862)
    edges = set()
    while len(edges) < EDGES:
        a, b = sorted(rng.choice(NODES, size=2, replace=False).tolist())
        edges.add((a, b))
    pairs = np.array(sorted(edges))
    print(f"{'model':<18} {'way':<12} {'77 queries':>12} {'per query':>11}")
    for model in (hv.Model.MODEL_1M_10BIT, hv.Model.MODEL_16M_12BIT):
        nodes = hv.sparkles([f"node{i}" for i in range(NODES)], domain="lesmis", model=model)
        graph = hv.CountingBundle.of(nodes[pairs[:, 0]].bind(nodes[pairs[:, 1]]))
        ways = queries(graph, nodes)
        results = {name: np.array(fn()) for name, fn in ways.items()}
        first = results["release"]
        assert all((np.array(r) == first).all() for r in results.values())
        for name, fn in ways.items():
            t = best_of(fn, 5 if name != "one by one" else 2)
            print(f"{model.name:<18} {name:<12} {t * 1e3:>9.1f} ms {t / NODES * 1e6:>8.0f} µs",
                  flush=True)


if __name__ == "__main__":
    main()

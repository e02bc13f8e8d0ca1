"""Graphs held as vectors: how many edges before neighbour queries go wrong.

A random undirected graph of 500 nodes with E edges (no repeats); for
every node of at least one edge, its neighbours are read back three ways:

- hv exact: `hv.structures.Graph.neighbors` at 1,024 segments, the
  look-up of each node's edge in the counting bundle;
- hv vector: from the graph's one vector (`Graph.vector`, the majority of
  its counts) with the node released, the k nodes of highest overlap, k
  the node's true degree (told, a help a real query does not get);
- torchhd: its `structures.Graph` (MAP, d = 10,000), `node_neighbors`
  compared with every node by cosine, the top k likewise (when torchhd is
  installed).

Printed per E: the share of nodes whose neighbours come back exactly, and
the share of true neighbours among the k returned. Memory: the counting
bundle is 8 MiB at 1,024 segments (dense int64 counts); the vector 1,280
bytes; torchhd's graph 40 KB (float32).

Run: .venv/bin/python bench/structures.py [--edges 100,1000,...]
"""

import argparse
import random
import time

import numpy as np

import hv
from hv.structures import Graph

NODES = 500
MODEL = hv.Model.MODEL_1M_10BIT


def random_edges(count, rng):
    edges = set()
    while len(edges) < count:
        a, b = rng.randrange(NODES), rng.randrange(NODES)
        if a != b:
            edges.add((min(a, b), max(a, b)))
    return sorted(edges)


def truth_of(edges):
    neighbours = {}
    for a, b in edges:
        neighbours.setdefault(a, set()).add(b)
        neighbours.setdefault(b, set()).add(a)
    return neighbours


def top_k_scores(truth, scores_of):
    exact = recalled = total = 0
    for node, true in truth.items():
        scores = scores_of(node)
        best = set(np.argsort(-scores, kind="stable")[:len(true)].tolist())
        exact += best == true
        recalled += len(best & true)
        total += len(true)
    return exact / len(truth), recalled / total


def measure_hv(edges, truth):
    nodes = hv.sparkles([f"node{i}" for i in range(NODES)], domain="bench graph", model=MODEL)
    vectors = list(nodes)
    index = {v: i for i, v in enumerate(vectors)}
    graph = Graph([(vectors[a], vectors[b]) for a, b in edges])
    start = time.perf_counter()
    right = sum({index[v] for v in graph.neighbors(vectors[node])} == true for node, true in truth.items())
    per_query = (time.perf_counter() - start) / len(truth)
    whole = graph.vector
    approximate = top_k_scores(truth, lambda node: nodes.overlaps(hv.release(whole, vectors[node])))
    return right / len(truth), approximate, per_query


def measure_torchhd(edges, truth):
    try:
        import torch
        import torchhd
    except ImportError:
        return None
    torch.manual_seed(0)
    nodes = torchhd.random(NODES, 10_000, "MAP")
    graph = torchhd.structures.Graph(10_000, "MAP")
    for a, b in edges:
        graph.add_edge(nodes[a], nodes[b])
    return top_k_scores(truth, lambda node: torchhd.cosine_similarity(
        graph.node_neighbors(nodes[node]), nodes).numpy())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--edges", default="100,500,1000,2000,5000,10000")
    args = parser.parse_args()
    rng = random.Random(0)
    print(f"{'edges':>6} | {'hv exact: nodes right':>22} | {'hv vector: nodes right, recall':>31} | "
          f"{'torchhd MAP d=10,000: nodes right, recall':>42} | hv query")
    for count in (int(e) for e in args.edges.split(",")):
        edges = random_edges(count, rng)
        truth = truth_of(edges)
        exact, (vector_right, vector_recall), per_query = measure_hv(edges, truth)
        theirs = measure_torchhd(edges, truth)
        torch_cell = "not installed" if theirs is None else f"{theirs[0]:.1%}, {theirs[1]:.1%}"
        print(f"{count:>6} | {exact:>22.1%} | {f'{vector_right:.1%}, {vector_recall:.1%}':>31} | "
              f"{torch_cell:>42} | {per_query * 1e3:.1f} ms")


if __name__ == "__main__":
    main()

"""hv.structures against brute force: each structure, fed random content
within its capacity, answers every query as a plain Python model of the
same content does; errors are refused whole."""

import collections
import copy
import pickle
import random
import threading

import pytest

import hv
from hv.structures import Automaton, Graph, HashTable, Multiset, PermutedSequence, Tree

SMALL, WIDE = hv.Model.MODEL_64K_8BIT, hv.Model.MODEL_1M_10BIT
# The default model reads counts through a dense table, MODEL_16M_12BIT
# through sorted keys: both ways of the look-up.
MODELS = [pytest.param(SMALL, id="dense"), pytest.param(hv.Model.MODEL_16M_12BIT, id="sorted")]


def steps(n, model):
    """n random steps, a third of them for the wide model (each of its
    changes reads the counts again)."""
    return range(n if model == SMALL else n // 3)


def vocabulary(n, model=SMALL, domain="structures"):
    return list(hv.sparkles([f"w{i}" for i in range(n)], domain=domain, model=model))


@pytest.mark.parametrize("model", MODELS)
def test_a_multiset_counts_as_a_counter(model):
    rng = random.Random(1)
    items = vocabulary(60, model)
    multiset, counter = Multiset(model=model), collections.Counter()
    for _ in steps(300, model):
        i = rng.randrange(40)  # items 40..59 are never stored
        if counter[i] and rng.random() < 0.4:
            n = rng.randint(1, counter[i])
            multiset.remove(items[i], n)
            counter[i] -= n
        else:
            n = rng.randint(1, 3)
            multiset.add(items[i], n)
            counter[i] += n
    assert multiset.counts(items).tolist() == [counter[i] for i in range(60)]
    assert [multiset.count(x) for x in items[:5]] == [counter[i] for i in range(5)]
    assert [x in multiset for x in items] == [counter[i] > 0 for i in range(60)]
    assert len(multiset) == sum(counter.values())
    # Removal is exact: taking everything away leaves no count.
    for i, n in counter.items():
        if n:
            multiset.remove(items[i], n)
    assert multiset.bundle == hv.CountingBundle(model) and len(multiset) == 0


@pytest.mark.parametrize("model", MODELS)
@pytest.mark.parametrize("directed", [False, True])
def test_a_graph_answers_as_a_brute_force_graph(directed, model):
    rng = random.Random(2)
    nodes = vocabulary(40, model)
    graph, edges = Graph(directed=directed), collections.Counter()

    def key(a, b):
        return (a, b) if directed else tuple(sorted((a, b)))

    for _ in steps(250, model):  # about 150 edges stay (50 for the wide model), some repeated
        a, b = rng.randrange(40), rng.randrange(40)
        if edges and rng.random() < 0.3:
            a, b = rng.choice(sorted(edges))
            graph.remove_edge(nodes[a], nodes[b])
            edges[(a, b)] -= 1
            edges += collections.Counter()  # drops the zeros
        else:
            graph.add_edge(nodes[a], nodes[b])
            edges[key(a, b)] += 1
    assert graph.number_of_edges() == sum(edges.values())
    for a in range(40):
        for b in range(40):
            assert graph.number_of_edges(nodes[a], nodes[b]) == edges[key(a, b)], (a, b)
    index = {v: i for i, v in enumerate(nodes)}
    for a in range(40):
        out = {b for b in range(40) if edges[key(a, b)]}
        into = {b for b in range(40) if edges[key(b, a)]}
        assert {index[v] for v in graph.neighbors(nodes[a])} == out
        assert {index[v] for v in graph.successors(nodes[a])} == out
        assert {index[v] for v in graph.predecessors(nodes[a])} == into
    touched = {n for edge in edges for n in edge}
    assert {index[v] for v in graph.nodes} == touched and len(graph) == len(touched)
    # Candidates from outside the graph's own nodes, given in their order.
    some = nodes[::3]
    assert graph.neighbors(nodes[0], candidates=some) == [
        v for v in some if edges[key(0, index[v])]]
    assert graph.neighbors(nodes[0], candidates=hv.Block(some)) == [
        v for v in some if edges[key(0, index[v])]]


def test_a_directed_edge_has_a_direction_and_an_undirected_one_none():
    a, b = vocabulary(2)
    directed, undirected = Graph([(a, b)], directed=True), Graph([(a, b)])
    assert directed.has_edge(a, b) and not directed.has_edge(b, a)
    assert undirected.has_edge(b, a) and undirected.edge_vector(a, b) == a * b
    assert directed.edge_vector(a, b) == a * hv.permute(b, 1)
    assert directed.neighbors(b) == [] and directed.predecessors(b) == [a]
    with pytest.raises(AttributeError):
        directed.directed = False  # the edges stored depend on it
    loop = Graph([(a, a)])
    assert loop.neighbors(a) == [a] and len(loop) == 1


@pytest.mark.parametrize("model", MODELS)
def test_a_tree_answers_as_a_dict_of_paths(model):
    rng = random.Random(3)
    values = vocabulary(12, model)
    paths = ["".join(rng.choice("lr") for _ in range(rng.randint(1, 5))) for _ in steps(200, model)]
    every_path = sorted(set(paths))
    tree, truth = Tree(), {}
    for path in paths:
        if path in truth and rng.random() < 0.3:
            del tree[path]
            del truth[path]
        else:
            tree[path] = truth[path] = rng.choice(values)
    assert len(tree) == len(truth)
    for path in every_path:
        assert tree.get(path) == truth.get(path), path
        assert (path in tree) == (path in truth)
    # Steps may be words; a path of words is the same as a list of them.
    tree[("left", "right")] = values[0]
    assert tree[["left", "right"]] == values[0] and ("right", "left") not in tree


@pytest.mark.parametrize("model", MODELS)
def test_an_automaton_runs_as_a_transition_table(model):
    rng = random.Random(4)
    states, symbols = vocabulary(12, model, "states"), vocabulary(4, model, "symbols")
    automaton, table = Automaton(), {}
    for s in range(12):
        for a in range(4):
            if rng.random() < 0.8:
                table[(s, a)] = rng.randrange(12)
                automaton.add_transition(states[s], symbols[a], states[table[(s, a)]])
    for s, a in rng.sample(sorted(table), 8):
        assert automaton.remove_transition(states[s], symbols[a]) == states[table.pop((s, a))]
    assert len(automaton) == len(table)
    for s in range(12):
        for a in range(4):
            assert automaton.has_transition(states[s], symbols[a]) == ((s, a) in table)
            if (s, a) in table:
                assert automaton.next_state(states[s], symbols[a]) == states[table[(s, a)]]
    for _ in range(50):
        state, word = rng.randrange(12), [rng.randrange(4) for _ in range(6)]
        expected = state
        for a in word:
            expected = table.get((expected, a))
            if expected is None:
                break
        if expected is None:
            with pytest.raises(KeyError, match="no transition on the symbol at position"):
                automaton.run(states[state], [symbols[a] for a in word])
        else:
            assert automaton.run(states[state], [symbols[a] for a in word]) == states[expected]


def test_a_state_and_a_symbol_may_be_one_vector():
    x, y, z = vocabulary(3)
    # x on y goes to z, y on x goes to x: bound without shifts, both would be x * y.
    automaton = Automaton([(x, y, z), (y, x, x)])
    assert automaton.next_state(x, y) == z and automaton.next_state(y, x) == x
    assert automaton.states == [x, z, y] and z in automaton and len(automaton) == 2


@pytest.mark.parametrize("model", MODELS)
def test_a_hash_table_answers_as_a_dict(model):
    rng = random.Random(5)
    words = vocabulary(50, model)
    table, truth = HashTable(), {}
    for _ in steps(200, model):
        k = rng.randrange(50)
        if k in truth and rng.random() < 0.3:
            assert table.pop(words[k]) == words[truth.pop(k)]
        else:
            # Keys and values from one vocabulary: k -> v must not read as v -> k.
            truth[k] = rng.randrange(50)
            table[words[k]] = words[truth[k]]
    assert len(table) == len(truth)
    for k in range(50):
        assert table.get(words[k]) == (words[truth[k]] if k in truth else None)
        assert (words[k] in table) == (k in truth)
    for k in list(truth):
        del table[words[k]]
    assert len(table) == 0 and table.bundle == hv.CountingBundle(model)


@pytest.mark.parametrize("model", MODELS)
def test_a_permuted_sequence_answers_as_a_deque(model):
    rng = random.Random(6)
    words = vocabulary(10, model)  # few words: many repeats
    sequence, truth = PermutedSequence(), collections.deque()
    for _ in steps(150, model):
        op = rng.random()
        if truth and op < 0.15:
            assert sequence.pop() == words[truth.pop()]
        elif truth and op < 0.3:
            assert sequence.popleft() == words[truth.popleft()]
        elif truth and op < 0.4:
            i = rng.randrange(-len(truth), len(truth))
            truth[i] = rng.randrange(10)
            sequence[i] = words[truth[i]]
        elif op < 0.7:
            truth.appendleft(rng.randrange(10))
            sequence.appendleft(words[truth[0]])
        else:
            truth.append(rng.randrange(10))
            sequence.append(words[truth[-1]])
    assert len(sequence) == len(truth) > 10
    assert list(sequence) == [words[i] for i in truth]
    assert [sequence[i] for i in (0, -1, len(truth) // 2)] == [words[truth[i]] for i in
                                                               (0, -1, len(truth) // 2)]
    for w in range(10):
        assert sequence.count(words[w]) == truth.count(w)
        assert (words[w] in sequence) == (w in truth)
        if w in truth:
            assert sequence.index(words[w]) == truth.index(w)
    # The vector does not depend on where the positions start.
    assert sequence.vector == PermutedSequence([words[i] for i in truth]).vector


def test_a_permuted_sequence_fills_every_position_of_its_model():
    words = vocabulary(256)
    sequence = PermutedSequence(words[:200])
    for w in reversed(words[200:]):
        sequence.appendleft(w)
    assert len(sequence) == 256 and list(sequence) == words[200:] + words[:200]
    with pytest.raises(hv.OutOfRange, match="a permuted sequence of MODEL_64K_8BIT holds at most 256 "
                                            "elements"):
        sequence.append(words[0])
    assert len(sequence) == 256


def test_what_adds_and_removes_the_same_items_comes_back_to_no_counts():
    a, b, c = vocabulary(3)
    graph = Graph([(a, b), (b, c), (a, b)], directed=True)
    for u, v in [(a, b), (b, c), (a, b)]:
        graph.remove_edge(u, v)
    tree = Tree([("l", a), ("rr", b)])
    tree["l"] = c
    del tree["l"], tree["rr"]
    sequence = PermutedSequence([a, b])
    sequence.appendleft(c)
    sequence[1] = b
    for _ in range(3):
        sequence.pop()
    for structure in (graph, tree, sequence):
        assert structure.bundle == hv.CountingBundle(SMALL)
    assert graph.nodes == [] and len(tree) == 0 and len(sequence) == 0


def test_the_vector_of_a_structure_is_similar_to_its_items():
    nodes = vocabulary(8)
    graph = Graph([(nodes[i], nodes[i + 1]) for i in range(4)])
    # Four edges: each keeps about a quarter of the segments of the majority.
    overlaps = hv.overlaps(graph.vector, [graph.edge_vector(nodes[i], nodes[i + 1]) for i in range(4)])
    assert overlaps.min() > 30
    assert graph.vector @ graph.edge_vector(nodes[5], nodes[6]) < 8
    assert Graph([(nodes[0], nodes[1])]).vector == nodes[0] * nodes[1]


def test_clear_empties_a_structure_and_keeps_its_model():
    a, b, c = vocabulary(3)
    structures = [Graph([(a, b)]), Tree([("l", a)]), Automaton([(a, b, c)]), HashTable([(a, b)]),
                  PermutedSequence([a, b]), Multiset([a])]
    for structure in structures:
        structure.clear()
        assert len(structure) == 0 and structure.model == SMALL
        with pytest.raises(ValueError, match="has no vector"):
            structure.vector
    graph, tree, automaton, table, sequence, _ = structures
    assert graph.nodes == [] and not graph.has_edge(a, b) and "l" not in tree
    assert not automaton.has_transition(a, b) and a not in table and a not in sequence
    sequence.append(c)
    assert list(sequence) == [c]


a, b = vocabulary(2)
wide = hv.sparkle("wide", model=WIDE)
IDENTITY = hv.identity(SMALL)

ERRORS = [
    # multisets
    (lambda: Multiset().add("cat"), TypeError, "the vector must be a hypervector, not str"),
    (lambda: Multiset([a]).add(wide), ValueError,
     "a multiset of MODEL_64K_8BIT cannot take the vector of MODEL_1M_10BIT"),
    (lambda: Multiset([a]).remove(a, 2), KeyError, "the vector is stored 1 times, fewer than the 2 to remove"),
    (lambda: Multiset().remove(a), KeyError, "stored 0 times"),
    (lambda: Multiset().add(a, 0), ValueError, "the count must be at least 1, got 0"),
    (lambda: Multiset().add(a, 1.0), TypeError, "the count must be an integer, not float"),
    (lambda: Multiset("ab"), TypeError, "a multiset is made of an iterable of hypervectors, not str"),
    (lambda: Multiset([a]).counts([wide]), ValueError,
     "a multiset of MODEL_64K_8BIT cannot take vectors of MODEL_1M_10BIT"),
    (lambda: Multiset().bundle, ValueError, "an empty multiset without a model has no counts"),
    # graphs
    (lambda: Graph().add_edge(a, "b"), TypeError, "a node must be a hypervector, not str"),
    (lambda: Graph().add_edge(a, wide), ValueError,
     "a graph of MODEL_64K_8BIT cannot take a node of MODEL_1M_10BIT"),
    (lambda: Graph([(a, b)]).add_edge(wide, wide), ValueError,
     "a graph of MODEL_64K_8BIT cannot take a node of MODEL_1M_10BIT"),
    (lambda: Graph([(a, b)]).remove_edge(b, b), KeyError, "the graph has no such edge"),
    (lambda: Graph([(a, b)], directed=True).remove_edge(b, a), KeyError, "the graph has no such edge"),
    (lambda: Graph(directed=1), TypeError, "directed must be True or False, not int"),
    (lambda: Graph([(a, b, a)]), TypeError, r"an edge is a \(u, v\) pair, not tuple"),
    (lambda: Graph(a), TypeError, "edges must be an iterable of"),
    (lambda: Graph([(a, b)]).neighbors(a, candidates=[wide]), ValueError,
     "a graph of MODEL_64K_8BIT cannot take candidates of MODEL_1M_10BIT"),
    (lambda: Graph([(a, b)]).neighbors(a, candidates="ab"), TypeError,
     "the candidates must be a hv.Block or an iterable of hypervectors, not str"),
    (lambda: Graph([(a, b)]).neighbors(wide), ValueError,
     "a graph of MODEL_64K_8BIT cannot take the node of MODEL_1M_10BIT"),
    # trees
    (lambda: Tree().__setitem__("", a), ValueError, "a path has at least one step"),
    (lambda: Tree().__setitem__(3, a), TypeError, "a path is a str or a sequence of str, not int"),
    (lambda: Tree().__setitem__(["l", 1], a), TypeError, "each step of a path must be a str, not int"),
    (lambda: Tree().__setitem__("l", "leaf"), TypeError, "a leaf's value must be a hypervector, not str"),
    (lambda: Tree([("l", a)]).__setitem__("r", wide), ValueError,
     "a tree of MODEL_64K_8BIT cannot take a leaf's value of MODEL_1M_10BIT"),
    (lambda: Tree([("l", a)])["lr"], KeyError, r"no leaf at \('l', 'r'\)"),
    (lambda: Tree().__delitem__("l"), KeyError, r"no leaf at \('l',\)"),
    (lambda: Tree().path_vector("l"), ValueError, "a tree without a model has no path vectors: pass model="),
    (lambda: Tree([("l", a, b)]), TypeError, r"a leaf is a \(path, value\) pair, not tuple"),
    # automata
    (lambda: Automaton([(a, b, a)]).add_transition(a, b, b), ValueError,
     "the automaton has a transition from this state on this symbol already; remove it first"),
    (lambda: Automaton([(a, b, a)]).next_state(b, b), KeyError, "no transition from this state on this symbol"),
    (lambda: Automaton().remove_transition(a, b), KeyError, "no transition from this state on this symbol"),
    (lambda: Automaton([(a, b, a)]).run(a, [b, a]), KeyError, "no transition on the symbol at position 1"),
    (lambda: Automaton().add_transition(a, wide, b), ValueError,
     "an automaton of MODEL_64K_8BIT cannot take the symbol of MODEL_1M_10BIT"),
    (lambda: Automaton().add_transition(a, b, "c"), TypeError, "the target must be a hypervector, not str"),
    (lambda: Automaton().run(a, "ab"), TypeError, "symbols must be an iterable of hypervectors, not str"),
    (lambda: Automaton([(a, b)]), TypeError, r"a transition is a \(state, symbol, target\) triple, not tuple"),
    # hash tables
    (lambda: HashTable()[a], KeyError, "no value under this key"),
    (lambda: HashTable([(a, b)]).pop(b), KeyError, "no value under this key"),
    (lambda: HashTable().__setitem__("a", b), TypeError, "the key must be a hypervector, not str"),
    (lambda: HashTable().__setitem__(a, wide), ValueError,
     "a hash table of MODEL_64K_8BIT cannot take the value of MODEL_1M_10BIT"),
    (lambda: HashTable([(a, b)])[wide], ValueError,
     "a hash table of MODEL_64K_8BIT cannot take the key of MODEL_1M_10BIT"),
    (lambda: iter(HashTable()), TypeError, "'HashTable' object is not iterable"),
    (lambda: iter(Tree()), TypeError, "'Tree' object is not iterable"),
    # permuted sequences
    (lambda: PermutedSequence([IDENTITY]), ValueError,
     "the element looks the same under a shift of its segments, so its positions could not be told apart"),
    (lambda: PermutedSequence([a])[1], IndexError, "permuted sequence index out of range"),
    (lambda: PermutedSequence([a])[-2], IndexError, "permuted sequence index out of range"),
    (lambda: PermutedSequence([a])[0:1], TypeError, "a permuted sequence takes integer indices, not slices"),
    (lambda: PermutedSequence([a])["0"], TypeError, "sequence indices must be integers, not str"),
    (lambda: PermutedSequence().pop(), IndexError, "pop from an empty permuted sequence"),
    (lambda: PermutedSequence().popleft(), IndexError, "pop from an empty permuted sequence"),
    (lambda: PermutedSequence([a]).index(b), ValueError, "the vector is not in the permuted sequence"),
    (lambda: PermutedSequence([a, wide]), ValueError,
     "a permuted sequence of MODEL_64K_8BIT cannot take an element of MODEL_1M_10BIT"),
    (lambda: PermutedSequence([a]).appendleft(wide), ValueError,
     "a permuted sequence of MODEL_64K_8BIT cannot take an element of MODEL_1M_10BIT"),
    (lambda: PermutedSequence(a), TypeError, "elements must be an iterable of hypervectors"),
]


@pytest.mark.parametrize("call, error, message", ERRORS, ids=[str(i) for i in range(len(ERRORS))])
def test_errors_are_clear(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_a_refused_write_changes_nothing():
    x, y, z = vocabulary(3)
    graph = Graph()
    with pytest.raises(ValueError, match="cannot take a node of MODEL_1M_10BIT"):
        graph.add_edges_from([(x, y), (y, z), (z, wide)])
    assert graph.model is None and graph.number_of_edges() == 0 and graph.nodes == []
    sequence = PermutedSequence([x])
    with pytest.raises(ValueError, match="looks the same under a shift"):
        sequence.extend([y, IDENTITY])
    assert list(sequence) == [x]
    automaton = Automaton([(x, y, z)])
    with pytest.raises(ValueError, match="remove it first"):
        automaton.add_transition(x, y, x)
    assert automaton.next_state(x, y) == z and automaton.states == [x, z]
    # Queries of the wrong kind answer "not there" rather than raise.
    assert "l" not in Tree() and 3 not in Tree() and "x" not in HashTable() and wide not in HashTable([(x, y)])
    assert "x" not in Multiset([x]) and wide not in Multiset([x]) and wide not in PermutedSequence([x])


def test_structures_pickle_and_copy():
    x, y, z = vocabulary(3)
    structures = [Graph([(x, y)], directed=True), Tree([("lr", x)], domain="other"),
                  Automaton([(x, y, z)]), HashTable([(x, y)]), PermutedSequence([y, z]), Multiset([x, x])]
    for structure in structures:
        for twin in (pickle.loads(pickle.dumps(structure)), copy.deepcopy(structure)):
            assert type(twin) is type(structure) and twin.bundle == structure.bundle
    graph, tree, automaton, table, sequence, multiset = (pickle.loads(pickle.dumps(s)) for s in structures)
    assert graph.neighbors(x) == [y] and graph.directed
    assert tree["lr"] == x and tree.domain.name == "other"
    assert automaton.next_state(x, y) == z and table[x] == y and list(sequence) == [y, z]
    assert multiset.count(x) == 2
    graph.add_edge(y, x)  # the copy works on its own
    assert structures[0].number_of_edges() == 1 and graph.number_of_edges() == 2


def test_threads_sharing_a_graph_lose_no_edge():
    nodes = vocabulary(64)
    graph = Graph(directed=True)
    barrier = threading.Barrier(4)

    def work(t):
        barrier.wait(10)
        for i in range(t, 64, 4):
            graph.add_edge(nodes[i], nodes[(i + 1) % 64])
            assert graph.successors(nodes[i]) == [nodes[(i + 1) % 64]]

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not any(thread.is_alive() for thread in threads)
    assert graph.number_of_edges() == 64 and len(graph) == 64
    assert all(graph.has_edge(nodes[i], nodes[(i + 1) % 64]) for i in range(64))


FORK_WORKLOAD = r'''
import threading
import hv
from hv.structures import Graph

nodes = list(hv.sparkles([f"n{i}" for i in range(32)]))
graph = Graph()
stop, calls = threading.Event(), [0]


def spin():
    i = 0
    while not stop.is_set():
        graph.add_edge(nodes[i % 32], nodes[(i + 1) % 32])
        graph.neighbors(nodes[i % 32])
        graph.remove_edge(nodes[i % 32], nodes[(i + 1) % 32])
        i += 1
        calls[0] += 1


def child():
    graph.add_edge(nodes[0], nodes[5])
    return 0 if graph.has_edge(nodes[5], nodes[0]) and nodes[5] in graph.neighbors(nodes[0]) else 1


threads = [threading.Thread(target=spin) for _ in range(2)]
for t in threads:
    t.start()
failures = fork_children(20, child)
stop.set()
for t in threads:
    t.join(30)
print(failures, calls[0] > 2, any(t.is_alive() for t in threads))
'''


def test_fork_while_threads_change_a_graph():
    from fork_harness import run_fork_workload
    run_fork_workload(FORK_WORKLOAD)

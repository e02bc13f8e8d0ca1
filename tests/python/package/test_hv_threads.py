"""Objects of the package shared between threads.

The package fills lazy caches (a vector's domain, pod, wire record, members,
keys, a collection's weights) on first use. Threads that reach a fresh
object at the same moment, one filling a cache while another derives a new
vector from it (`x ** p`, `~x`) or reads another cache, must all succeed
and all see what a single thread sees. Objects read back from bytes start
with every cache empty, which is where the races are.

Real threads meet at a given point of the package's code only rarely, so
the interleaving tests place the other thread's work deterministically: a
trace function runs it at each step (line or loop iteration) of the
operation's Python code in turn, which is where the interpreter may switch
threads.
"""

import os
import sys
import threading

import pytest

import hv
from fork_harness import run_fork_workload
from hv_fixtures import COLLECTIONS, VECTORS, kind_id

ROUNDS = 30
THREADS = 4
REPEATS = 3  # passes of each thread over the reads


PACKAGE = os.path.dirname(hv.__file__)


def _members(x):
    return tuple(x) if hasattr(x, "__iter__") else ()


# What each thread does to the shared object; every answer is comparable.
READS = {
    "power": lambda x: (x ** 3).stable_hash,
    "inverse": lambda x: (~x).stable_hash,
    "power keeps naming": lambda x: ((x ** 5).domain, (x ** 5).pod),
    "domain": lambda x: x.domain,
    "pod": lambda x: x.pod,
    "members": lambda x: tuple(str(m) for m in _members(x)),
    "weights": lambda x: getattr(x, "weights", None),
    "keys": lambda x: x.keys() if isinstance(x, hv.Octopus) else None,
}
COLLECTION_READS = {
    "members": lambda c: tuple(m.stable_hash for m in c),
    "weights": lambda c: c.weights,
    "length": len,
}


@pytest.fixture
def fast_switching():
    """Threads switch after every few bytecodes, so that races show up."""
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(before)


def race(make_fresh, reads):
    """Runs every read on one fresh object from several threads at once,
    ROUNDS times; answers the errors and the answers that differ from one
    thread's."""
    expected = {name: read(make_fresh()) for name, read in reads.items()}
    problems = []
    for _ in range(ROUNDS):
        shared = make_fresh()
        start = threading.Barrier(THREADS)

        def work(offset):
            names = list(reads)
            names = names[offset:] + names[:offset]  # each thread in another order
            start.wait()
            for name in names * REPEATS:
                try:
                    got = reads[name](shared)
                except Exception as e:  # noqa: BLE001 - every failure is a finding
                    problems.append((name, repr(e)))
                    continue
                if got != expected[name]:
                    problems.append((name, got, expected[name]))

        threads = [threading.Thread(target=work, args=(i,), daemon=True) for i in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        assert not any(t.is_alive() for t in threads), "a thread did not finish in 60 s"
    return problems


@pytest.mark.parametrize("made", ["built", "loaded"])
@pytest.mark.parametrize("cls", [c for c in VECTORS if c is not hv.Learner], ids=kind_id)
def test_fresh_vectors_read_from_threads(cls, made, fast_switching):
    make = VECTORS[cls]
    if made == "loaded":
        data = bytes(make())
        make = lambda: hv.loads(data)  # noqa: E731
    assert race(make, READS) == []


@pytest.mark.parametrize("cls", list(COLLECTIONS), ids=kind_id)
def test_fresh_collections_read_from_threads(cls, fast_switching):
    make = COLLECTIONS[cls]
    # A collection that a set read back from bytes hands out starts empty.
    data = bytes(hv.set_of(*make()))
    fresh = (lambda: hv.loads(data).members) if cls is hv.UniformSet else make
    assert race(fresh, COLLECTION_READS) == []


def _read_everything(x):
    """What another thread does first to a fresh object: fill every cache."""
    for read in READS.values():
        read(x)


def _steps_of(operation, x):
    """The line events of the package's code while operation(x) runs."""
    def tracer(frame, event, arg):
        if not frame.f_code.co_filename.startswith(PACKAGE):
            return None

        def local(frame, event, arg):
            if event == "line":
                yield_points.append(frame.f_code.co_name)
            return local
        return local
    yield_points = []
    sys.settrace(tracer)
    try:
        operation(x)
    finally:
        sys.settrace(None)
    return len(yield_points)


def interleave(make, operation, other):
    """Runs operation(x) on a fresh x once for each of its steps, with
    other(x) slipped in at that step; answers the failures."""
    failures = []
    for step in range(1, _steps_of(operation, make()) + 1):
        x = make()
        seen = [0]

        def tracer(frame, event, arg):
            if not frame.f_code.co_filename.startswith(PACKAGE):
                return None

            def local(frame, event, arg):
                if event == "line":
                    seen[0] += 1
                    if seen[0] == step:
                        other(x)  # the tracer itself is not traced
                return local
            return local
        sys.settrace(tracer)
        try:
            operation(x)
        except Exception as e:  # noqa: BLE001 - every failure is a finding
            failures.append((step, repr(e)))
        finally:
            sys.settrace(None)
    return failures


@pytest.mark.parametrize("operation", [lambda x: x ** 3, lambda x: ~x], ids=["power", "inverse"])
@pytest.mark.parametrize("made", ["built", "loaded"])
@pytest.mark.parametrize("cls", [c for c in VECTORS if c is not hv.Learner], ids=kind_id)
def test_caches_filled_in_the_middle_of_an_operation(cls, made, operation):
    make = VECTORS[cls]
    if made == "loaded":
        data = bytes(make())
        make = lambda: hv.loads(data)  # noqa: E731
    assert interleave(make, operation, _read_everything) == []


@pytest.mark.parametrize("cls", [c for c in VECTORS if c is not hv.Learner], ids=kind_id)
def test_a_cache_read_in_the_middle_of_filling_it(cls):
    # One thread is filling the caches when another starts on the same ones.
    data = bytes(VECTORS[cls]())
    assert interleave(lambda: hv.loads(data), _read_everything, _read_everything) == []


# -- item memories: readers never change one, writers take turns

def test_an_item_memory_shared_by_writers_and_readers(fast_switching, tmp_path):
    # Two threads add (and replace and remove) while two others clean up,
    # look up and save. Every read must agree with some whole state, and
    # the end must hold exactly what the writers left.
    per_writer, model = 150, hv.Model.MODEL_64K_8BIT
    vectors = hv.sparkles([f"v{i}" for i in range(2 * per_writer)], model=model)
    spare = hv.sparkles([f"tmp{i}" for i in range(2 * per_writer)], model=model)
    memory = hv.ItemMemory([("seed", hv.sparkle("seed", model=model))])
    problems, writing = [], threading.Event()
    writing.set()

    start = threading.Barrier(4)

    def write(w):
        start.wait(timeout=30)
        for i in range(per_writer):
            row = w * per_writer + i
            memory.add((w, i), vectors[row])
            if i % 10 == 0:
                memory[(w, i)] = vectors[row]  # a replacement copies the block
            if i % 25 == 0 and i < per_writer - 30:  # the last adds stay, for the end to check
                memory.extend([(("tmp", w, i), spare[row])])
                memory.remove(("tmp", w, i))

    def read(r):
        start.wait(timeout=30)
        seen = 0
        while writing.is_set() or seen < 5:
            seen += 1
            try:
                labels = memory.labels
                fixed = [label for label in labels if label[0] != "tmp"]
                label = fixed[(seen * 7919 + r) % len(fixed)]
                want = vectors[label[0] * per_writer + label[1]] if label != "seed" else memory[label]
                if memory.cleanup(want) != (label, 256) or memory[label] != want:
                    problems.append(("cleanup", label))
                best = memory.topk(want, 3)
                if best[0] != (label, 256) or not min(3, len(fixed)) <= len(best) <= 3:
                    problems.append(("topk", label, best))
                if label not in memory or len(memory.block) < len(fixed):
                    problems.append(("size", label))
                if seen % 50 == 0:
                    memory.save(tmp_path / f"reader{r}.npz")
                    back = hv.ItemMemory.load(tmp_path / f"reader{r}.npz")
                    kept = [lab for lab in back.labels if lab != "seed" and lab[0] != "tmp"]
                    if len(back.block) != len(back) or any(
                            back[lab] != vectors[lab[0] * per_writer + lab[1]] for lab in kept):
                        problems.append(("save", len(back)))
            except Exception as e:  # noqa: BLE001 - every failure is a finding
                problems.append(("read", repr(e)))

    writers = [threading.Thread(target=write, args=(w,), daemon=True) for w in range(2)]
    readers = [threading.Thread(target=read, args=(r,), daemon=True) for r in range(2)]
    for t in writers + readers:
        t.start()
    for t in writers:
        t.join(timeout=120)
    writing.clear()
    for t in readers:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in writers + readers), "a thread did not finish in time"
    assert problems == []
    want = {(w, i): vectors[w * per_writer + i] for w in range(2) for i in range(per_writer)}
    assert len(memory) == len(memory.block) == 1 + len(want) and set(memory) == {"seed", *want}
    assert all(memory[label] == vector for label, vector in want.items())
    assert [memory.labels[int(i)] for i in memory.block.topk(vectors, 1)[0][:, 0]] == list(want)


FORK_WORKLOAD = r'''
import threading, time
import hv

model = hv.Model.MODEL_64K_8BIT
vectors = hv.sparkles([f"v{i}" for i in range(400)], model=model)
memory = hv.ItemMemory([("seed", hv.sparkle("seed", model=model))])
stop = threading.Event()
rounds = [0]


def churn():
    # Searches without pause, and adds and removes so that writes are in
    # flight too when the process forks.
    i = 0
    while not stop.is_set():
        label = ("v", i % 400)
        if label in memory:
            memory.remove(label)
        else:
            memory.add(label, vectors[i % 400])
        memory.cleanup(vectors[(i * 7) % 400])
        memory.topk(vectors[i % 400], 3)
        i += 1
        rounds[0] = i


def child():
    n = len(memory)
    if len(memory.block) != n or len(memory.labels) != n:
        return 2
    memory.add("child", hv.sparkle("child", model=model))  # the write lock is free
    if memory.cleanup(hv.sparkle("child", model=model)) != ("child", 256) or len(memory) != n + 1:
        return 3
    for label in memory.labels[:20]:
        if memory.cleanup(memory[label]) != (label, 256):
            return 4
    return 0


t = threading.Thread(target=churn, daemon=True)
t.start()
started = time.monotonic()
while rounds[0] < 50 and t.is_alive() and time.monotonic() < started + 60:
    time.sleep(0.001)
failures = fork_children(30, child)
stop.set()
t.join(30)
print(failures, rounds[0] > 50, t.is_alive())
'''


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_fork_while_a_thread_searches_and_writes_an_item_memory():
    run_fork_workload(FORK_WORKLOAD)


# -- counting bundles: one bundle changed and read by several threads


def _counting_block(model, rows, seed):
    import numpy as np

    rng = np.random.default_rng(seed)
    offsets = rng.integers(0, model.segment_size, (rows, model.cardinality))
    return hv.Block.from_offsets(offsets.astype(np.uint32), model)


@pytest.mark.parametrize("model", [hv.Model.MODEL_1M_10BIT, hv.Model.MODEL_16M_12BIT],
                         ids=lambda m: m.name)
def test_a_counting_bundle_added_to_merged_and_read_by_threads(model, fast_switching):
    # Adders add and take back rows, a merger merges another bundle in and
    # out and the bundle with itself (factor 0: the counts stay), readers
    # read every view. Every read sees a whole bundle (its record loads,
    # which checks that the counts add up), and at the end the counts are
    # those it started with.
    block = _counting_block(model, 24, seed=1)
    bundle = hv.CountingBundle.of(block[:8])
    other = hv.CountingBundle.of(block[8:16], 3)
    start = bundle.copy()
    problems = []
    barrier = threading.Barrier(5)

    def add():
        barrier.wait()
        for i in range(6):
            rows = block[16 + i % 8:]
            bundle.add(rows, list(range(1, len(rows) + 1)))
            bundle.subtract(rows, list(range(1, len(rows) + 1)))

    def merge():
        barrier.wait()
        for _ in range(6):
            bundle.merge(other)
            bundle.merge(bundle, 0)
            bundle.merge(other, -1)

    def read():
        barrier.wait()
        for _ in range(6):
            try:
                back = hv.loads(bytes(bundle))                 # one whole snapshot
                assert back.model == model and bundle == bundle
                assert back.dot(back) == back.norm2 and back.dot(other) == other.dot(back)
                assert len(bundle.scores(block)) == 24 and bundle.norm2 >= 0
                assert bundle.dot(other) is not None and bundle.copy().model == model
                bundle.majority()
                repr(bundle)
            except Exception as e:  # noqa: BLE001 - every failure is a finding
                problems.append(repr(e))

    workers = [threading.Thread(target=f, daemon=True) for f in (add, add, merge, read, read)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(timeout=120)
    assert not any(w.is_alive() for w in workers), "a thread did not finish in 120 s"
    assert problems == []
    assert bundle == start and bundle.total == start.total and bundle.mass >= start.mass


def test_a_counting_bundle_merged_with_itself_from_threads():
    # Doubling by merging with itself, from two threads at once: each merge
    # reads the whole bundle before changing it, so the counts end up
    # multiplied by exactly 2 ** merges.
    model = hv.Model.MODEL_16M_12BIT
    block = _counting_block(model, 4, seed=2)
    bundle = hv.CountingBundle.of(block)
    expected = hv.CountingBundle.of(block, 2 ** 6)

    def double():
        for _ in range(3):
            bundle.merge(bundle)

    workers = [threading.Thread(target=double, daemon=True) for _ in range(2)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(timeout=60)
    assert not any(w.is_alive() for w in workers)
    assert bundle == expected and bundle.total == 4 * 2 ** 6 and bundle.additions == 4 * 2 ** 6

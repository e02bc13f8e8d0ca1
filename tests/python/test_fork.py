"""Forking while other threads are inside library calls.

A fork copies only the forking thread; a lock another thread held at that
moment (a learner being trained, the handle registry, a list) would stay held
in the child for ever. Here a thread trains a learner of the largest model
and churns handles and lists without pause while the main thread forks over
and over; each child uses that same learner and other library objects and
exits with a status telling what it found. Every child must finish in time
with status 0. Everything runs in a child interpreter under a timeout
(fork_harness.py).
"""

import re

import pytest

from fork_harness import run_fork_workload

WORKLOAD = r'''
import threading, time
import _hv as hv

hv.ModuleInit()
M = 5  # MODEL_4G_16BIT: the longest learner updates
FORKS = 40

d = hv.hv_NewDomainByName("fork")
p = hv.hv_NewPodByWord("pod")
words = [hv.hv_NewSparkleWithWord(M, d, w) for w in "abcdef"]
learner = hv.hv_NewLearner(M, d, p)
stop = threading.Event()
trained = [0]


def train():
    i = 0
    while not stop.is_set():
        hv.hv_Learner_BundleMultiple(learner, words[i % len(words)], 1)
        lst = hv.Slice_hv_HyperBinary_CTor()
        hv.IncRef(lst)
        hv.Slice_hv_HyperBinary_append(lst, words[i % len(words)])
        hv.DecRef(lst)
        i += 1
        trained[0] = i


def child():
    """Status 0 when everything the child touches works and is whole."""
    age = hv.hv_Learner_Age(learner)
    hv.hv_Learner_BundleMultiple(learner, words[0], 2)
    if hv.hv_Learner_Age(learner) != age + 2:
        return 2
    twin = hv.hv_Learner_Clone(learner)
    if hv.hv_Learner_Weight(learner, twin) != 1.0 or not hv.hv_Learner_String(learner):
        return 3
    record = hv.hv_Learner_ToProto(learner, -1)
    back = hv.hv_UnmarshalHyperBinaryProto(hv.hv_MarshalHyperBinaryProto(record))
    if hv.hv_HyperBinary_Model(hv.hv_UnloadHyperBinary(-1, back)) != M:
        return 4
    lst = hv.Slice_hv_HyperBinary_CTor()
    hv.Slice_hv_HyperBinary_append(lst, words[1])
    if hv.Slice_hv_HyperBinary_len(lst) != 1 or hv.hv_Bundle(hv.hv_NewSeed128(0, 1), lst) <= 0:
        return 5
    return 0


t = threading.Thread(target=train, daemon=True)
t.start()
while trained[0] < 3:
    time.sleep(0.001)
failures = fork_children(FORKS, child)
stop.set()
t.join(30)
print(failures, trained[0] > 3, t.is_alive())
'''


def test_fork_while_a_thread_trains_a_learner():
    run_fork_workload(WORKLOAD)


# Forking while threads are inside calls on one counting bundle. Each such
# call holds the bundle's lock without the interpreter lock; a fork at that
# moment must wait until the lock is let go, or the child finds it held for
# ever and its first call on the bundle hangs. One workload per kind of
# call; each child then adds to, merges and reads the shared bundle.
COUNTING_WORKLOAD = r'''
import sys, threading, time
import numpy as np
import hv

KIND = sys.argv[1]
FORKS = 12
model = hv.Model.MODEL_16M_12BIT
rng = np.random.default_rng(1)
block = hv.Block.from_offsets(
    rng.integers(0, model.segment_size, (200, model.cardinality)).astype(np.uint32), model)
bundle = hv.CountingBundle.of(block)
other = hv.CountingBundle.of(block[:50])
record = bytes(bundle)
stop = threading.Event()
calls = [0]

CALLS = {
    "add": lambda: (bundle.add(block[:20]), bundle.subtract(block[:20])),
    "merge": lambda: (bundle.merge(other), bundle.merge(other, -1)),
    "reads": lambda: (bundle.norm2, bundle.total, bundle.additions, bundle == other,
                      bundle.dot(other)),
    "scores": lambda: (bundle.scores(block), bundle.majority()),
    "records": lambda: (bytes(bundle), hv.CountingBundle.load(record), bundle.copy(),
                        bundle.entries()),
}


def work():
    while not stop.is_set():
        CALLS[KIND]()
        calls[0] += 1


def child():
    """Status 0 when the shared bundle works in the child."""
    before = bundle.additions
    bundle.add(block[0])
    bundle.merge(other)
    if bundle.additions != before + 1 + other.additions or bundle.norm2 <= 0:
        return 2
    if bundle != hv.CountingBundle.load(bytes(bundle)) or len(bundle.scores(block)) != 200:
        return 3
    return 0


threads = [threading.Thread(target=work, daemon=True) for _ in range(2)]
for t in threads:
    t.start()
while calls[0] < 2:
    time.sleep(0.001)
# Between forks, the workers get back into their calls.
failures = fork_children(FORKS, child, pause=0.005)
stop.set()
for t in threads:
    t.join(30)
print(failures, calls[0] > 2, any(t.is_alive() for t in threads))
'''


@pytest.mark.parametrize("kind", ["add", "merge", "reads", "scores", "records"])
def test_fork_while_threads_call_a_counting_bundle(kind):
    run_fork_workload(COUNTING_WORKLOAD, kind)


# The harness itself: a child that fails, raises or hangs is reported.
HARNESS_CHECK = r'''
import time

HOW = sys.argv[1]


def child():
    if HOW == "raise":
        raise RuntimeError("broken")
    if HOW == "hang":
        time.sleep(30)
    return 3


print(fork_children(2, child, child_seconds=1), True, False)
'''


@pytest.mark.parametrize("how, failures", [("fail", "[(0, 3), (1, 3)]"), ("raise", "[(0, 9), (1, 9)]"),
                                           ("hang", "[(0, 'hung'), (1, 'hung')]")])
def test_the_harness_reports_children_that_fail_or_hang(how, failures):
    with pytest.raises(AssertionError, match=re.escape(f"{failures} True False")):
        run_fork_workload(HARNESS_CHECK, how)

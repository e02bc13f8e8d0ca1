"""Several Python threads at once.

The module lets go of the interpreter lock while the library works on
anything but small vectors, so Python threads really do run library calls
side by side. The workload runs twice: on the smallest model, where most
calls keep the lock and threads interleave between calls, and on a model
large enough that every call lets it go. Here worker threads
share vectors, collections, lists and naming records and run every pure
operation (binding, bundling, set and sequence construction, the similarity
measures, powers, text forms, the round trip through a wire record, frame
measures) over and over, while they create and release handles of their own
and take and drop extra references on the shared ones. Every result must
equal the one a single thread computed beforehand. Beside them:
- each worker also trains a learner of its own, which must end exactly as the
  same training ends on one thread;
- one thread starts a detached Revitalize of a learner and at once drops the
  learner's only handle, over and over;
- one thread keeps publishing and releasing a vector's handle while the
  workers use it: a call then either answers as for the live vector, answers
  the zero result of a receiver that is not found, or (for a released
  argument) raises TypeError naming the handle.

Everything runs in a child interpreter under a timeout, so a crash or a
deadlock fails the test instead of hanging or ending the run.
"""

import json
import subprocess
import sys

import pytest

THREADS = 4
SECONDS = 1.5  # how long the workers keep repeating; each finishes at least one full pass

WORKLOAD = r'''
import json, threading, time
import _hv as hv

hv.ModuleInit()


def keep(h):
    hv.IncRef(h)
    return h


def hb_list(items):
    lst = hv.Slice_hv_HyperBinary_CTor()
    for v in items:
        hv.Slice_hv_HyperBinary_append(lst, v)
    return lst


def released(fn):
    """Runs fn(take); every handle passed to take is released afterwards."""
    made = []

    def take(h):
        made.append(h)
        hv.IncRef(h)
        return h
    try:
        return fn(take)
    finally:
        for h in made:
            hv.DecRef(h)


def vec(take, h):
    """Everything observable of a vector: kind, hash, text forms and its record."""
    take(h)
    record = take(hv.hv_HyperBinary_ToProto(h, 0))
    raw = hv.Slice_byte_to_bytes(take(hv.hv_MarshalHyperBinaryProto(record)))
    return [hv.hv_HyperBinary_Hint(h), hv.hv_HyperBinary_StableHash(h), hv.hv_HyperBinary_String(h),
            hv.hv_HyperBinary_Repr(h, 1), hv.hv_HyperBinary_Repr(h, 2), raw.hex()]


start_handles = hv.NumHandles()
d = keep(hv.hv_NewDomainByName("shared"))
p = keep(hv.hv_NewPodByWord("pod"))
atoms = [keep(hv.hv_NewSparkleWithWord(M, d, w)) for w in ("a", "b", "c", "x")]
a, b, c, x = atoms
L3 = keep(hb_list([a, b, c]))
L2 = keep(hb_list([a, b]))
keys = keep(hv.Slice_string_CTor())
for k in ("k1", "k2"):
    hv.Slice_string_append(keys, k)
weights = keep(hv.Slice_float64_CTor())
for w in (0.5, 0.3, 0.2):
    hv.Slice_float64_append(weights, w)
U = keep(hv.hv_NewUniformSet(L3))
U2 = keep(hv.hv_NewUniformSet(L2))
Wt = keep(hv.hv_NewWeightedSet(weights, L3))
seed = keep(hv.hv_NewSeed128(1, 2))
plain = keep(hv.hv_NewRandomSparseSegmented(keep(hv.hv_NewSparseOperation(M, 3, 4))))
ctx = keep(hv.hv_Background())
# Heavier work, so that the threads spend most of their time inside the library.
big = [keep(hv.hv_NewSparkleWithSeed(3, d, s)) for s in range(24)]
BIG = keep(hb_list(big))
SHARED = {
    "set": keep(hv.hv_NewSet(d, p, L3)),
    "sequence": keep(hv.hv_NewSequenceFull(d, p, 2, U)),
    "octopus": keep(hv.hv_NewOctopus(d, p, keys, L2)),
    "knot": keep(hv.hv_NewKnot(d, p, L2)),
    "parcel": keep(hv.hv_NewParcel(d, p, L3)),
    "weighted_parcel": keep(hv.hv_NewWeightedParcel(d, p, weights, L3)),
    "cyclone": keep(hv.hv_NewCyclone(M, d, p, 8)),
    "dart": keep(hv.hv_NewDart(d, p, a, b, c, 0.5, 0.25)),
    "sparkle": a,
    "plain": plain,
}


def roundtrip(take, h):
    record = take(hv.hv_HyperBinary_ToProto(h, ctx))
    raw = take(hv.hv_MarshalHyperBinaryProto(record))
    copy = take(hv.Slice_byte_from_bytes(hv.Slice_byte_to_bytes(raw)))
    return vec(take, hv.hv_UnloadHyperBinary(ctx, take(hv.hv_UnmarshalHyperBinaryProto(copy))))


def collections(take):
    """Collections built from the shared lists, and loaded back from their records."""
    out = []
    for made in (take(hv.hv_NewUniformSet(L3)), take(hv.hv_NewWeightedSet(weights, L3)), U, Wt):
        loaded = take(hv.hv_UnloadHyperBinarySet(ctx, take(hv.hv_HyperBinarySet_ToProto(made, ctx))))
        out += [hv.hv_HyperBinarySet_String(made), hv.hv_HyperBinarySet_String(loaded),
                hv.hv_HyperBinarySet_InnerProd(loaded, x), hv.hv_FrameInnerProduct(made, loaded)]
    return out


def shared_refs(take):
    for h in atoms + list(SHARED.values()):
        hv.IncRef(h)
    for h in atoms + list(SHARED.values()):
        hv.DecRef(h)
    return [hv.hv_HyperBinary_StableHash(h) for h in atoms]


OPS = {
    "bind": lambda t: vec(t, hv.hv_Bind(L3)),
    "bundle": lambda t: vec(t, hv.hv_Bundle(seed, L3)),
    "bundle_big": lambda t: vec(t, hv.hv_Bundle(seed, BIG)),
    "bind_big": lambda t: vec(t, hv.hv_Bind(BIG)),
    "bundle_set": lambda t: vec(t, hv.hv_BundleSet(seed, Wt)),
    "new_set": lambda t: vec(t, hv.hv_NewSet(d, p, L3)),
    "new_set_big": lambda t: vec(t, hv.hv_NewSet(d, p, BIG)),
    "new_sequence": lambda t: vec(t, hv.hv_NewSequence(d, p, L3)),
    "new_sequence_full": lambda t: vec(t, hv.hv_NewSequenceFull(d, p, -1, Wt)),
    "new_octopus": lambda t: vec(t, hv.hv_NewOctopus(d, p, keys, L2)),
    "new_knot": lambda t: vec(t, hv.hv_NewKnot(d, p, L3)),
    "new_parcel": lambda t: vec(t, hv.hv_NewWeightedParcel(d, p, weights, L3)),
    "new_cyclone": lambda t: vec(t, hv.hv_NewCyclone(M, d, p, 16)),
    "new_dart": lambda t: vec(t, hv.hv_NewDart(d, p, a, b, c, 0.125, 0.75)),
    "new_sparkle": lambda t: vec(t, hv.hv_NewSparkleWithWord(M, d, "fresh")),
    "measures": lambda t: [[hv.hv_Overlap(u, v), hv.hv_Hamming(u, v), hv.hv_Equal(u, v),
                            hv.hv_InnerProd(u, v), hv.hv_JaccardIndex(u, v)]
                           for u in SHARED.values() for v in (a, plain, SHARED["set"])],
    "power": lambda t: [vec(t, hv.hv_HyperBinary_Power(h, k)) for h in SHARED.values() for k in (-1, 0, 3)],
    "text": lambda t: [hv.hv_HyperBinary_String(h) for h in SHARED.values()]
                      + [hv.hv_HyperBinary_Repr(h, o) for h in SHARED.values() for o in (0, 1, 2)]
                      + [hv.hv_UniformSet_String(U), hv.hv_WeightedSet_String(Wt), hv.hv_Domain_String(d),
                         hv.hv_Pod_String(p), hv.hv_Seed128_String(seed)],
    "roundtrip": lambda t: [roundtrip(t, h) for h in SHARED.values()],
    "frame": lambda t: [hv.hv_FrameCoefficient(U, a), hv.hv_FrameCorrelation(U, Wt), hv.hv_FrameCross(U, U2),
                        hv.hv_FrameCrossNoise(Wt, U2), hv.hv_FrameInnerProduct(Wt, Wt),
                        hv.hv_HyperBinarySet_InnerProd(Wt, x), hv.hv_UniformSet_InnerProd(U, b)],
    "collections": collections,
    "shared_refs": shared_refs,
}
OBSERVED = [a, b, a, c, x, b, a]


def train(take, word):
    learner = take(hv.hv_NewLearner(M, d, take(hv.hv_NewPodByWord(word))))
    for i, o in enumerate(OBSERVED):
        assert hv.hv_Learner_BundleMultiple(learner, o, 1 + i % 3) == ""
    assert hv.hv_Learner_BundleSet(learner, Wt) == ""
    return vec(take, learner) + [hv.hv_Learner_Age(learner), hv.hv_Learner_Weight(learner, a)]


# The single-threaded answers.
expected = {name: released(op) for name, op in OPS.items()}
expected_training = {i: released(lambda t: train(t, f"learner{i}")) for i in range(THREADS)}
CHURN_WORD = "churn"
churn_ref = released(lambda t: [hv.hv_HyperBinary_StableHash(t(hv.hv_NewSparkleWithWord(M, d, CHURN_WORD))),
                                hv.hv_HyperBinary_String(t(hv.hv_NewSparkleWithWord(M, d, CHURN_WORD)))])
churn_overlap = released(lambda t: hv.hv_Overlap(t(hv.hv_NewSparkleWithWord(M, d, CHURN_WORD)), a))
ready_handles = hv.NumHandles()

errors = []
ran = [set() for _ in range(THREADS)]
passes = [0] * THREADS
churn_slot = [-1]
churn_seen = {"live": 0, "gone": 0}
stop = threading.Event()
barrier = threading.Barrier(THREADS + 2)


def worker(i):
    try:
        barrier.wait()
        deadline = time.monotonic() + SECONDS
        names = list(OPS)
        while True:
            for k in range(len(names)):
                name = names[(i + k) % len(names)]
                got = released(OPS[name])
                if got != expected[name]:
                    errors.append([i, name, "differs from the single-threaded answer"])
                ran[i].add(name)
                h = churn_slot[0]
                try:
                    # The handle may go between any two calls: each call on its own
                    # answers for the live vector or as for a receiver not found.
                    for got, live in ((hv.hv_HyperBinary_StableHash(h), churn_ref[0]),
                                      (hv.hv_HyperBinary_String(h), churn_ref[1])):
                        if got == live:
                            churn_seen["live"] += 1
                        elif got == type(live)():
                            churn_seen["gone"] += 1
                        else:
                            errors.append([i, "churn", repr(got)])
                    ov = hv.hv_Overlap(h, a)
                    if ov != churn_overlap:
                        errors.append([i, "churn overlap", ov])
                except TypeError as e:
                    if str(e) != f"hv_Overlap: x: handle {h} names no object (expected a HyperBinary)":
                        errors.append([i, "churn", repr(e)])
            if released(lambda t: train(t, f"learner{i}")) != expected_training[i]:
                errors.append([i, "learner", "differs from the single-threaded training"])
            ran[i].add("learner")
            passes[i] += 1
            if time.monotonic() > deadline:
                break
    except BaseException as e:  # noqa: B902
        errors.append([i, "exception", repr(e)])


revitalized = {}


def revitalizer():
    try:
        barrier.wait()
        deadline = time.monotonic() + SECONDS
        while time.monotonic() < deadline:
            learner = keep(hv.hv_NewLearner(M, d, p))
            assert hv.hv_Learner_Revitalize(learner, 5, True) is None
            hv.DecRef(learner)
            if hv.hv_Learner_Age(learner) != 0:  # the handle is gone: the receiver is not found
                errors.append(["revitalize", "released handle still answers"])
        learner = keep(hv.hv_NewLearner(M, d, p))
        hv.hv_Learner_Revitalize(learner, 7, True)
        waited = time.monotonic()
        while hv.hv_Learner_Age(learner) != 7 and time.monotonic() - waited < 10:
            time.sleep(0.001)
        revitalized["age"] = hv.hv_Learner_Age(learner)
        hv.DecRef(learner)
    except BaseException as e:  # noqa: B902
        errors.append(["revitalize", repr(e)])


def churner():
    try:
        barrier.wait()
        while not stop.is_set():
            h = keep(hv.hv_NewSparkleWithWord(M, d, CHURN_WORD))
            churn_slot[0] = h
            time.sleep(0)
            hv.DecRef(h)
            time.sleep(0)
    except BaseException as e:  # noqa: B902
        errors.append(["churn", repr(e)])


threads = [threading.Thread(target=worker, args=(i,), daemon=True) for i in range(THREADS)]
threads.append(threading.Thread(target=revitalizer, daemon=True))
threads.append(threading.Thread(target=churner, daemon=True))
began, cpu = time.monotonic(), time.process_time()
for t in threads:
    t.start()
for t in threads[:-1]:
    t.join(timeout=SECONDS + 60)
stop.set()
threads[-1].join(timeout=30)
print(json.dumps({
    "errors": errors[:50], "alive": [t.name for t in threads if t.is_alive()],
    "ran": [sorted(r) for r in ran], "ops": sorted(list(OPS) + ["learner"]),
    "passes": passes, "revitalized": revitalized, "churn": churn_seen,
    "handles": {"start": start_handles, "ready": ready_handles, "end": hv.NumHandles()},
    "seconds": time.monotonic() - began, "cpu_seconds": time.process_time() - cpu,
}))
'''


def run_workload(threads=THREADS, seconds=SECONDS, timeout=120, model=1):
    """Runs the workload in a child interpreter; answers (returncode, stdout, stderr)."""
    code = f"THREADS = {threads}\nSECONDS = {seconds}\nM = {model}\n" + WORKLOAD
    try:
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        return None, e.stdout or "", f"no answer within {timeout} s: a deadlock?\n{e.stderr or ''}"
    return proc.returncode, proc.stdout, proc.stderr


# MODEL_64K_8BIT (256 segments, light calls) and MODEL_16M_12BIT (4,096).
@pytest.fixture(scope="module", params=[1, 3], ids=["light-calls", "released-calls"])
def run(request):
    returncode, stdout, stderr = run_workload(model=request.param)
    assert returncode == 0, f"the child interpreter failed (exit {returncode}):\n{stderr[-3000:]}"
    return json.loads(stdout)


def test_no_thread_hangs(run):
    assert run["alive"] == []


def test_every_result_equals_the_single_threaded_one(run):
    assert run["errors"] == []


def test_every_worker_ran_every_operation(run):
    assert run["ran"] == [run["ops"]] * THREADS


def test_handles_end_where_they_began(run):
    # The workers released every handle they made; the shared ones are still held.
    assert run["handles"]["end"] == run["handles"]["ready"]


def test_a_detached_revitalize_outlives_the_dropped_handle(run):
    assert run["revitalized"] == {"age": 7}


# One learner shared by every thread: some feed it, others read it (overlap,
# weight against itself, text, clone, its record loaded back). Updates are
# applied one at a time, so the age counts every one of them, and every
# record a reader takes describes one state between two updates, so it loads
# (a torn record fails its hash check). The 4G model makes every update
# replace a 128 KiB buffer that a reader without a snapshot would be using.
SHARED_LEARNER = r'''
import json, threading
import _hv as hv

hv.ModuleInit()
M = 5
FEEDERS, UPDATES, READERS = 3, 30, 2
learner = hv.hv_NewLearner(M, 0, 0)
words = [hv.hv_NewSparkleWithWord(M, 0, str(i)) for i in range(4)]
done = threading.Event()
errors, reads = [], [0] * READERS


def drop(h):
    """Releases a handle the module just made (made with no reference taken)."""
    hv.IncRef(h)
    hv.DecRef(h)


def feed(i):
    try:
        for k in range(UPDATES):
            hv.hv_Learner_Bundle(learner, words[(i + k) % len(words)])
    except BaseException as e:
        errors.append(f"feeder {i}: {type(e).__name__}: {e}")


def read(i):
    try:
        while not done.is_set() or reads[i] == 0:
            hv.hv_Overlap(learner, words[0])
            hv.hv_Learner_Weight(learner, learner)
            hv.hv_Learner_Repr(learner, 1)
            drop(hv.hv_Learner_Clone(learner))
            record = hv.hv_HyperBinary_ToProto(learner, 0)
            raw = hv.hv_MarshalHyperBinaryProto(record)
            loaded = hv.hv_UnloadHyperBinary(0, hv.hv_UnmarshalHyperBinaryProto(raw))
            for h in (loaded, raw, record):
                drop(h)
            reads[i] += 1
    except BaseException as e:
        errors.append(f"reader {i}: {type(e).__name__}: {e}")


feeders = [threading.Thread(target=feed, args=(i,)) for i in range(FEEDERS)]
readers = [threading.Thread(target=read, args=(i,)) for i in range(READERS)]
for t in feeders + readers:
    t.start()
for t in feeders:
    t.join()
done.set()
for t in readers:
    t.join()
print(json.dumps({"age": hv.hv_Learner_Age(learner), "errors": errors, "reads": reads}))
'''


def test_a_learner_shared_by_feeding_and_reading_threads():
    proc = subprocess.run([sys.executable, "-c", SHARED_LEARNER], capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, f"the child interpreter failed (exit {proc.returncode}):\n{proc.stderr[-3000:]}"
    result = json.loads(proc.stdout)
    assert result["errors"] == []
    assert result["age"] == 3 * 30
    assert all(n > 0 for n in result["reads"])

"""Objects created and released in bulk: the registry and the process's
memory come back to where they were.

For every kind of object, in a fresh child interpreter:
- cycles: one object at a time is created, taken (IncRef) and released
  (DecRef); NumHandles must be back at its starting value and the resident
  memory must not grow beyond a loose bound;
- batches: many objects are created and kept, then all released; NumHandles
  rises by exactly the batch and falls back exactly; a second batch of the
  same size must fit in the memory the first one left behind (the allocator
  may keep freed memory, but must be able to reuse it), and once the
  allocator hands its free memory back (malloc_trim) the resident memory is
  back near where the batch began.

The same workload, with 10^6 objects of every kind, is bench/reliability.py.
"""

import json
import os
import subprocess
import sys
import threading

import pytest

CYCLES = 20_000
BATCH = 20_000
MiB = 1 << 20
# AddressSanitizer keeps freed memory in quarantine and shadows every byte, so
# the resident memory says nothing about leaks under it; only the handle counts
# are checked then.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
resident = pytest.mark.skipif(SANITIZED, reason="resident memory means nothing under AddressSanitizer")
# Loose bounds: a leak of 200 bytes per cycle would already show 4 MiB.
CYCLE_GROWTH = 4 * MiB
REUSE_SLACK = 4 * MiB

KINDS = ("sparkle", "plain", "learner_fresh", "learner_used", "set", "sequence", "octopus", "knot",
         "parcel_uniform", "parcel_weighted", "cyclone", "dart", "record_round_trip",
         "refused_record", "collections", "lists", "naming")

WORKLOAD = r'''
import array, ctypes, json, os, time
import _hv as hv

hv.ModuleInit()
M = 1
PAGE = os.sysconf("SC_PAGE_SIZE")


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


try:
    malloc_trim = ctypes.CDLL("libc.so.6").malloc_trim
except (OSError, AttributeError):
    malloc_trim = None


def trimmed_rss():
    """The resident memory once the allocator has handed its free memory back."""
    if malloc_trim is None:
        return None
    malloc_trim(0)
    return rss()


def keep(h):
    hv.IncRef(h)
    return h


def release(h):
    hv.IncRef(h)
    hv.DecRef(h)


def hb_list(items):
    lst = hv.Slice_hv_HyperBinary_CTor()
    for v in items:
        hv.Slice_hv_HyperBinary_append(lst, v)
    return lst


d = keep(hv.hv_NewDomainByName("d"))
p = keep(hv.hv_NewPodByWord("p"))
a, b, c = (keep(hv.hv_NewSparkleWithWord(M, d, w)) for w in "abc")
L3 = keep(hb_list([a, b, c]))
L2 = keep(hb_list([a, b]))
keys = keep(hv.Slice_string_CTor())
for k in ("k1", "k2"):
    hv.Slice_string_append(keys, k)
W = keep(hv.Slice_float64_CTor())
for w in (0.5, 0.3, 0.2):
    hv.Slice_float64_append(W, w)
so = keep(hv.hv_NewSparseOperation(M, 1, 2))
SET = keep(hv.hv_NewSet(d, p, L3))
RAW = hv.Slice_byte_to_bytes(hv.hv_MarshalHyperBinaryProto(hv.hv_Set_ToProto(SET, 0)))
BROKEN = bytearray(RAW)
BROKEN[-1] ^= 1  # the last byte of the checksum: the load is refused


def learner_used():
    learner = hv.hv_NewLearner(M, d, p)
    assert hv.hv_Learner_Bundle(learner, a) == ""
    assert hv.hv_Learner_Bundle(learner, b) == ""
    return learner


def record_round_trip():
    """The loaded set; the record, the bytes and the decoded record are released."""
    record = keep(hv.hv_Set_ToProto(SET, 0))
    raw = keep(hv.hv_MarshalHyperBinaryProto(record))
    decoded = keep(hv.hv_UnmarshalHyperBinaryProto(raw))
    loaded = hv.hv_UnloadHyperBinary(0, decoded)
    for h in (record, raw, decoded):
        hv.DecRef(h)
    return loaded


def refused_record():
    """A load that fails; the failure must leave nothing behind. Answers the byte list."""
    raw = hv.Slice_byte_from_bytes(bytes(BROKEN))
    decoded = keep(hv.hv_UnmarshalHyperBinaryProto(raw))
    try:
        hv.hv_UnloadHyperBinary(0, decoded)
        raise AssertionError("the damaged record loaded")
    except RuntimeError:
        pass
    hv.DecRef(decoded)
    return raw


def collections():
    """A weighted collection of the shared vectors (and its weights list, kept by it)."""
    return hv.hv_NewWeightedSet(W, L3)


def lists():
    """A list of vectors filled element by element, and a byte list from bytes."""
    lst = hv.Slice_hv_HyperBinary_CTor()
    for v in (a, b, c, a):
        hv.Slice_hv_HyperBinary_append(lst, v)
    release(hv.Slice_byte_from_bytes(RAW))
    return lst


def naming():
    """A domain, a pod and a seed; the pod and seed released at once."""
    release(hv.hv_NewPodByWord("pod"))
    release(hv.hv_NewSeed128(5, 6))
    return hv.hv_NewDomainByName("domain")


MAKE = {
    "sparkle": lambda: hv.hv_NewSparkleWithWord(M, d, "w"),
    "plain": lambda: hv.hv_NewRandomSparseSegmented(so),
    "learner_fresh": lambda: hv.hv_NewLearner(M, d, p),
    "learner_used": learner_used,
    "set": lambda: hv.hv_NewSet(d, p, L3),
    "sequence": lambda: hv.hv_NewSequence(d, p, L3),
    "octopus": lambda: hv.hv_NewOctopus(d, p, keys, L2),
    "knot": lambda: hv.hv_NewKnot(d, p, L2),
    "parcel_uniform": lambda: hv.hv_NewParcel(d, p, L3),
    "parcel_weighted": lambda: hv.hv_NewWeightedParcel(d, p, W, L3),
    "cyclone": lambda: hv.hv_NewCyclone(M, d, p, 8),
    "dart": lambda: hv.hv_NewDart(d, p, a, b, c, 0.5, 0.25),
    "record_round_trip": record_round_trip,
    "refused_record": refused_record,
    "collections": collections,
    "lists": lists,
    "naming": naming,
}
assert tuple(MAKE) == KINDS


def cycles(make, n):
    out = {"handles_before": hv.NumHandles(), "rss_before": rss()}
    peak = out["rss_before"]
    began = time.perf_counter()
    for i in range(n):
        release(make())
        if i % 4096 == 0:
            peak = max(peak, rss())
    out.update(seconds=time.perf_counter() - began, handles_after=hv.NumHandles(),
               rss_peak=max(peak, rss()), rss_after=rss())
    return out


def batch(make, n):
    handles = array.array("q")
    out = {"handles_before": hv.NumHandles(), "rss_before": rss()}
    began = time.perf_counter()
    for _ in range(n):
        handles.append(make())
    out.update(handles_peak=hv.NumHandles(), rss_peak=rss())
    for h in handles:
        release(h)
    out.update(seconds=time.perf_counter() - began, handles_after=hv.NumHandles(), rss_after=rss())
    del handles
    out.update(rss_trimmed=trimmed_rss())
    return out


result = {"start": {"handles": hv.NumHandles(), "rss": rss()}}
for name, make in MAKE.items():
    if name in ONLY:
        for _ in range(WARMUP):
            release(make())
        result[name] = {"cycles": cycles(make, CYCLES), "batch": batch(make, BATCH)}
        if AGAIN:
            result[name]["batch_again"] = batch(make, BATCH)
        print(json.dumps({name: result[name]}), flush=True)
result["end"] = {"handles": hv.NumHandles(), "rss": rss()}
print(json.dumps({"end": result["end"], "start": result["start"]}), flush=True)
'''


def run_workload(cycles=CYCLES, batch=BATCH, only=KINDS, warmup=1000, again=True, timeout=600,
                 stream=None):
    """Runs the workload in a child interpreter; answers (returncode, results, stderr).
    stream, if given, is called with each kind's figures as they arrive."""
    code = (f"KINDS = {KINDS!r}\nONLY = {tuple(only)!r}\nCYCLES = {cycles}\nBATCH = {batch}\n"
            f"WARMUP = {warmup}\nAGAIN = {again}\n" + WORKLOAD)
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    timer = threading.Timer(timeout, proc.kill)  # a hung child is ended, not waited for
    timer.start()
    results = {}
    try:
        for line in proc.stdout:
            item = json.loads(line)
            results.update(item)
            if stream is not None:
                stream(item)
        stderr = proc.stderr.read()
        proc.wait()
    finally:
        timer.cancel()
    return proc.returncode, results, stderr


@pytest.fixture(scope="module")
def figures():
    returncode, results, stderr = run_workload()
    assert returncode == 0, f"the child interpreter failed (exit {returncode}):\n{stderr[-3000:]}"
    return results


def test_every_kind_ran(figures):
    assert set(figures) == set(KINDS) | {"start", "end"}


@pytest.mark.parametrize("kind", KINDS)
def test_cycles_leave_the_registry_as_they_found_it(figures, kind):
    f = figures[kind]["cycles"]
    assert f["handles_after"] == f["handles_before"]


@pytest.mark.parametrize("kind", KINDS)
def test_a_batch_registers_one_handle_per_object_and_releases_them_all(figures, kind):
    for run in ("batch", "batch_again"):
        f = figures[kind][run]
        assert f["handles_peak"] == f["handles_before"] + BATCH
        assert f["handles_after"] == f["handles_before"]


@resident
@pytest.mark.parametrize("kind", KINDS)
def test_cycles_do_not_grow_the_resident_memory(figures, kind):
    f = figures[kind]["cycles"]
    assert f["rss_after"] - f["rss_before"] < CYCLE_GROWTH, f


@resident
@pytest.mark.parametrize("kind", KINDS)
def test_a_second_batch_reuses_the_memory_of_the_first(figures, kind):
    first, again = figures[kind]["batch"], figures[kind]["batch_again"]
    assert again["rss_peak"] < first["rss_peak"] + REUSE_SLACK, (first, again)
    assert again["rss_after"] < first["rss_after"] + REUSE_SLACK, (first, again)


@resident
@pytest.mark.parametrize("kind", KINDS)
def test_released_batches_give_their_memory_back(figures, kind):
    # Once the allocator returns its free memory (malloc_trim), what the batch
    # took is gone again: nothing of it is still referenced.
    for run in ("batch", "batch_again"):
        f = figures[kind][run]
        if f["rss_trimmed"] is None:
            pytest.skip("the C library has no malloc_trim")
        assert f["rss_trimmed"] < f["rss_before"] + REUSE_SLACK, f


def test_the_registry_ends_where_it_started(figures):
    assert figures["end"]["handles"] == figures["start"]["handles"]

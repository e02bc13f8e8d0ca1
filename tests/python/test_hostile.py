"""Every module function called with hostile arguments must answer or raise
an ordinary Python exception; none may crash the interpreter. The calls run
in a child interpreter so that a crash fails the test instead of the run."""

import json

from conftest import ROOT, run_python

SWEEP = r'''
import itertools, json, random, resource, sys
# A runaway allocation fails the run instead of the machine (not under
# AddressSanitizer, which reserves its shadow memory up front).
import os
if "asan" not in os.environ.get("LD_PRELOAD", ""):
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
sys.path.insert(0, TOOLS)
import functable
import _hv

table = functable.parse()
random.seed(7)

# Handles of every kind the module makes: the empty objects of every _CTor,
# real vectors, collections (with and without absent members) and records,
# plus released and unknown handles.
empty = [getattr(_hv, f.name)() for f in table.functions if f.name.endswith("_CTor")]
d, pod = _hv.hv_NewDomainByName("d"), _hv.hv_NewPodByWord("p")
a, b = _hv.hv_NewSparkleWithWord(1, d, "a"), _hv.hv_NewSparkleWithWord(1, d, "b")
other = _hv.hv_NewSparkleWithWord(2, 0, "x")
good = _hv.Slice_hv_HyperBinary_CTor()
for v in (a, b):
    _hv.Slice_hv_HyperBinary_append(good, v)
bad = _hv.Slice_hv_HyperBinary_CTor()
for v in (a, 0, other):
    _hv.Slice_hv_HyperBinary_append(bad, v)
uniform = _hv.hv_NewUniformSet(good)
broken = _hv.hv_UniformSet_CTor()
for v in (a, 0, other):
    _hv.hv_UniformSet_append(broken, v)
keys = _hv.Slice_string_CTor()
for k in ("k", ""):
    _hv.Slice_string_append(keys, k)
learner = _hv.hv_NewLearner(1, d, pod)
_hv.hv_Learner_Bundle(learner, a)
records = _hv.Slice_Ptr_api_HyperBinaryProto_CTor()
_hv.Slice_Ptr_api_HyperBinaryProto_append(records, _hv.hv_Sparkle_ToProto(a, 0))
_hv.Slice_Ptr_api_HyperBinaryProto_append(records, 0)
rep = _hv.hv_Replacement_CTor()
_hv.hv_Replacement_Old_Set(rep, a)
reps = _hv.Slice_hv_Replacement_CTor()
_hv.Slice_hv_Replacement_append(reps, rep)
plain = _hv.Slice_hv_SparseSegmented_CTor()
_hv.Slice_hv_SparseSegmented_append(plain, a)
real = [d, pod, a, b, other, good, bad, uniform, broken, keys, learner, records, rep, reps, plain,
        _hv.hv_NewSet(d, pod, good), _hv.hv_NewSequence(d, pod, good), _hv.hv_Bind(good),
        _hv.hv_Bundle(0, good), _hv.hv_NewOctopus(d, pod, keys, good),
        _hv.hv_NewDart(d, pod, a, b, a, 0.5, 0.5), _hv.hv_NewCyclone(1, d, pod, 4),
        _hv.hv_NewSparseOperation(1, 1, 2), _hv.hv_NewSeed128(1, 2), _hv.hv_Background(),
        _hv.hv_UniformSet_ToProto(uniform, 0), _hv.hv_Domain_ToProto(d, 0),
        _hv.Slice_Ptr_api_HyperBinaryProto_elem(records, 1), _hv.Slice_byte_from_bytes(b"\x01" * 300),
        _hv.hv_NewRandomSparseSegmented(_hv.hv_NewSparseOperation(2, 3, 4))]
released = _hv.Slice_int_CTor(); _hv.IncRef(released); _hv.DecRef(released)
HANDLES = empty + real + [released, 0, -1, -(2**63), 2**63 - 1, 10**12]
INTS = [0, -1, 1, 2**31 - 1, -(2**31), 2**31, 2**63, -(2**64), 10**30]
HOSTILE = {
    "int64_t": HANDLES, "int32_t": INTS, "int": INTS, "int16_t": INTS, "int8_t": INTS,
    "uint16_t": INTS, "uint8_t": INTS, "uint32_t": INTS, "uint64_t": INTS,
    "double": [0.0, 0.5, -1e308, float("nan"), float("inf")],
    "float": [0.0, 1e300, float("nan")],
    "bool": [0, 1, None, [], "x"],
    "char *": ["", "a\0b", "\udcff", "🐙" * 1000],
    "PyObject *": [b"", b"\0" * 10, "str", None, 3],
}
WRONG_TYPES = [None, "1", 1.5, b"x", object()]
ALLOWED = (RuntimeError, TypeError, ValueError, OverflowError, IndexError, UnicodeEncodeError)
calls = 0
outcomes = {}
for f in table.functions:
    fn = getattr(_hv, f.name)
    if not f.params:
        fn(); calls += 1
        continue
    pools = [HOSTILE[p.c_type] for p in f.params]
    size = 1
    for pool in pools:
        size *= len(pool)
    if size <= 250:
        combos = list(itertools.product(*pools))
    else:
        combos = [tuple(random.choice(pool) for pool in pools) for _ in range(250)]
    for i, p in enumerate(f.params):  # one wrong Python type per position
        for wrong in WRONG_TYPES:
            args = [pool[0] for pool in pools]
            args[i] = wrong
            combos.append(tuple(args))
    for args in combos:
        calls += 1
        try:
            fn(*args)
            outcome = "ok"
        except ALLOWED as e:
            outcome = type(e).__name__
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
print(json.dumps({"calls": calls, "outcomes": outcomes, "handles": _hv.NumHandles()}))
'''


def test_hostile_arguments_never_crash():
    result = run_python(f"TOOLS = {str(ROOT / 'tools')!r}\n" + SWEEP)
    assert result.returncode == 0, result.stderr[-3000:]
    summary = json.loads(result.stdout.strip().splitlines()[-1])
    assert summary["calls"] > 1000
    # Both answers and refusals happened; every refusal was an allowed exception.
    assert summary["outcomes"]["ok"] > 0
    assert summary["outcomes"]["TypeError"] > 0

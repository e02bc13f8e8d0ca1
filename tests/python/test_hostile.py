"""Every module function called with hostile arguments must answer or raise
an ordinary Python exception; none may crash the interpreter. The calls run
in a child interpreter so that a crash fails the test instead of the run."""

import json
import sys

from conftest import ROOT, run_python

SWEEP = r'''
import itertools, json, random, sys
sys.path.insert(0, TOOLS)
import functable
import _hv

table = functable.parse()
random.seed(7)

# Handles of every kind the module can make, plus released and unknown ones.
kinds = [_hv.Slice_int_CTor(), _hv.Slice_byte_from_bytes(b"\x01" * 300), _hv.hv_Background(),
         _hv.Slice_string_CTor(), _hv.Slice_Ptr_api_HyperBinaryProto_CTor()]
_hv.Slice_int_append(kinds[0], 5)
_hv.Slice_Ptr_api_HyperBinaryProto_append(kinds[4], 0)
kinds.append(_hv.Slice_Ptr_api_HyperBinaryProto_elem(kinds[4], 0))
released = _hv.Slice_int_CTor(); _hv.IncRef(released); _hv.DecRef(released)
HANDLES = kinds + [released, 0, -1, -(2**63), 2**63 - 1, 10**12]
INTS = [0, -1, 1, 2**31 - 1, -(2**31), 2**31, 2**63, -(2**64), 10**30]
HOSTILE = {
    "int64_t": HANDLES, "int32_t": INTS, "int": INTS, "int16_t": INTS, "int8_t": INTS,
    "uint16_t": INTS, "uint8_t": INTS, "uint32_t": INTS, "uint64_t": INTS,
    "double": [0.0, -1e308, float("nan"), float("inf"), 2**1100],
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
    combos = list(itertools.product(*pools))
    random.shuffle(combos)
    combos = combos[:400]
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

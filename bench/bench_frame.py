"""Cost of crossing into the module: nanoseconds per call of a few frame,
model and container functions, each beside a builtin of the same arity
measured in the same run (the floor of any Python call).

Run: .venv/bin/python bench/bench_frame.py
"""

import math
import timeit

import _hv

_hv.ModuleInit()
LIST = _hv.Slice_int_CTor()
for i in range(1000):
    _hv.Slice_int_append(LIST, i)
HANDLE = _hv.hv_Background()
_hv.IncRef(HANDLE)

# name, statement, builtin of the same arity
CASES = [
    ("hv_Width(1)", "hv_Width(1)", "abs(1)"),
    ("IncRef(h); DecRef(h)", "IncRef(h); DecRef(h)", "abs(1); abs(1)"),
    ("Slice_int_append(l, 7)", "Slice_int_append(a, 7)", "gcd(12, 7)"),
    ("Slice_int_elem(l, 500)", "Slice_int_elem(LIST, 500)", "gcd(12, 500)"),
    ("hv_Width(model=1)", "hv_Width(model=1)", "int(x=1) if False else abs(1)"),
]


def per_call_ns(stmt: str, setup: str, namespace: dict, number: int = 200_000) -> float:
    timer = timeit.Timer(stmt, setup=setup, globals=namespace)
    return min(timer.repeat(repeat=5, number=number)) / number * 1e9


def main() -> None:
    namespace = dict(vars(_hv), LIST=LIST, h=HANDLE, gcd=math.gcd)
    print(f"{'call':<26} {'ns/call':>9} {'builtin':>9} {'ratio':>7}")
    for name, stmt, builtin in CASES:
        setup = "a = Slice_int_CTor()" if "append" in stmt else "pass"
        ours = per_call_ns(stmt, setup, namespace)
        floor = per_call_ns(builtin, "pass", namespace)
        print(f"{name:<26} {ours:>9.1f} {floor:>9.1f} {ours / floor:>7.2f}")


if __name__ == "__main__":
    main()

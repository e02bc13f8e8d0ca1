"""Reliability figures, in full: damaged wire records, many threads at once, and
10^6 objects of every kind created and released.

The workloads are those of tests/python/test_corruption.py, test_threads.py
and test_memory.py, run here at full size and printed as tables:
1. every single-bit flip and every truncation of a record of each kind:
   how many loaded equal, were refused (RuntimeError), loaded silently to
   another object (its hash or text differ, or only its re-encoded record),
   or raised anything else; then each silent outcome, by the field it hit;
2. worker threads sharing objects for a few seconds, for several thread
   counts: passes, operations per second, disagreements, handles;
3. per kind, in a fresh interpreter: 10^6 create/release cycles, then 10^6
   objects created and kept, then all released: NumHandles and resident
   memory (/proc/self/statm) before, at the peak and after, and after the
   allocator has handed its free memory back (malloc_trim).

Run: .venv/bin/python bench/reliability.py [--objects N] [--seconds S]
                                          [--sections corruption,threads,memory]
"""

import argparse
import collections
import json
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import test_corruption  # noqa: E402
import test_memory  # noqa: E402
import test_threads  # noqa: E402

MiB = 1 << 20


def corruption():
    print("== 1. Damaged records (model 1): every single-bit flip, every truncation ==")
    returncode, stderr, results = test_corruption.run_sweep()
    if returncode != 0:
        print(f"the child interpreter failed (exit {returncode}):\n{stderr[-3000:]}")
        return
    head = (f"{'kind':<16} {'bytes':>5} {'flips':>6} {'equal':>6} {'raised':>7} {'silent':>7} "
            f"{'rec.only':>8} {'other':>6} | {'cuts':>5} {'equal':>6} {'raised':>7} {'silent':>7} {'other':>6}")
    print(head)
    print("-" * len(head))
    details, messages = [], {}

    def tally(entries):
        t = collections.Counter()
        for out in entries:
            if out[0] == "differs":
                t["record" if out[1] == ["record"] else "silent"] += 1
            else:
                t[out[0]] += 1
        return t

    for kind, result in results.items():
        data = bytes.fromhex(result["record"])
        f, c = tally(result["flips"]), tally(result["truncations"])
        print(f"{kind:<16} {len(data):>5} {len(result['flips']):>6} {f['equal']:>6} {f['raised']:>7} "
              f"{f['silent']:>7} {f['record']:>8} {f['other']:>6} | {len(result['truncations']):>5} "
              f"{c['equal']:>6} {c['raised']:>7} {c['silent'] + c['record']:>7} {c['other']:>6}")
        for sort in ("visible", "record"):
            found = test_corruption.silent(result["flips"], sort)
            if found:
                details.append(test_corruption.explain_flips(kind, result, found))
            cuts = test_corruption.silent(result["truncations"], sort)
            if cuts:
                details.append(test_corruption.explain_cuts(kind, result, cuts))
        for out in result["flips"] + result["truncations"]:
            if out[0] in ("raised", "other"):
                text = out[-1]
                key = text.split(" expect 0x")[0] if text.startswith("inconsistent") else text
                messages[key] = messages.get(key, 0) + 1
    print("\nequal: loaded to the same kind, stable hash and text forms; silent: loaded without error to")
    print("an object whose kind, hash or text differ; rec.only: equal so, but re-encoding it gives another")
    print("record; other: an exception other than RuntimeError.\n")
    print("Silent outcomes, by the field the damage hit:")
    for block in details:
        print(block)
    print("\nRefusals by message (all kinds):")
    for text, n in sorted(messages.items(), key=lambda kv: -kv[1]):
        print(f"  {n:6d}  {text}")


def threads(seconds):
    print(f"\n== 2. Threads sharing objects, {seconds:g} s per run ==")
    head = (f"{'threads':>7} {'passes':>24} {'ops/s':>9} {'cpu/wall':>8} {'errors':>6} {'hung':>4} "
            f"{'handles ready/end':>17} {'churn live/gone':>16} {'revitalize':>10}")
    print(head)
    print("-" * len(head))
    for n in (1, 2, 4, 8):
        returncode, stdout, stderr = test_threads.run_workload(threads=n, seconds=seconds,
                                                               timeout=seconds + 300)
        if returncode != 0:
            print(f"{n:>7} the child interpreter failed (exit {returncode}): {stderr[-2000:]}")
            continue
        r = json.loads(stdout)
        ops = sum(r["passes"]) * len(r["ops"])
        print(f"{n:>7} {str(r['passes']):>24} {ops / r['seconds']:>9.0f} "
              f"{r['cpu_seconds'] / r['seconds']:>8.2f} {len(r['errors']):>6} {len(r['alive']):>4} "
              f"{r['handles']['ready']:>8}/{r['handles']['end']:<8} "
              f"{r['churn'].get('live', 0):>8}/{r['churn'].get('gone', 0):<7} "
              f"{str(r['revitalized'].get('age')):>10}")
        for e in r["errors"][:10]:
            print("        error:", e)
    print("passes: full passes over every operation, per worker; cpu/wall: process CPU time over")
    print("elapsed time (above 1 only where the machine gives the threads more than one core).")


def memory(objects):
    print(f"\n== 3. Memory: {objects:,} objects of every kind, each kind in a fresh interpreter ==")
    head = (f"{'kind':<18} | {'cycles us':>9} {'handles':>9} {'RSS before':>10} {'peak':>8} {'after':>8} "
            f"| {'handles before/peak/after':>27} {'RSS before':>10} {'peak':>8} {'after':>8} "
            f"{'trimmed':>8} {'B/object':>8}")
    print(head)
    print("-" * len(head))
    total = time.perf_counter()
    for kind in test_memory.KINDS:
        returncode, results, stderr = test_memory.run_workload(
            cycles=objects, batch=objects, only=(kind,), again=False, timeout=3600)
        if returncode != 0 or kind not in results:
            print(f"{kind:<18} the child interpreter failed (exit {returncode}): {stderr[-2000:]}")
            continue
        c, b = results[kind]["cycles"], results[kind]["batch"]
        trimmed = "n/a" if b["rss_trimmed"] is None else f"{b['rss_trimmed'] / MiB:.1f}"
        print(f"{kind:<18} | {c['seconds'] / objects * 1e6:>9.2f} "
              f"{c['handles_before']:>4}/{c['handles_after']:<4} {c['rss_before'] / MiB:>10.1f} "
              f"{c['rss_peak'] / MiB:>8.1f} {c['rss_after'] / MiB:>8.1f} "
              f"| {b['handles_before']:>8}/{b['handles_peak']:>8}/{b['handles_after']:<8} "
              f"{b['rss_before'] / MiB:>10.1f} {b['rss_peak'] / MiB:>8.1f} {b['rss_after'] / MiB:>8.1f} "
              f"{trimmed:>8} {(b['rss_peak'] - b['rss_before']) / objects:>8.0f}",
              flush=True)
    print("RSS in MiB. Left: one object at a time created, taken and released (us per cycle).")
    print("Right: all created and kept (peak), then all released (after); trimmed: after malloc_trim(0).")
    print(f"B/object: resident bytes per live object at the peak. ({time.perf_counter() - total:.0f} s)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--objects", type=int, default=1_000_000, help="objects per kind (memory)")
    parser.add_argument("--seconds", type=float, default=5.0, help="seconds per thread run")
    parser.add_argument("--sections", default="corruption,threads,memory")
    args = parser.parse_args()
    sections = args.sections.split(",")
    if "corruption" in sections:
        corruption()
    if "threads" in sections:
        threads(args.seconds)
    if "memory" in sections:
        memory(args.objects)


if __name__ == "__main__":
    main()

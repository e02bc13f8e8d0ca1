"""What the benchmarks share: the `--quick` switch and the best-of timer.

Each benchmark is run as a script (`.venv/bin/python bench/<name>.py`), so
this directory is first on its import path and `from timing import ...`
finds this file.
"""

from __future__ import annotations

import sys
import time
from collections.abc import Callable

# Smaller sizes and fewer repeats: a check that every benchmark still runs.
QUICK = "--quick" in sys.argv


def best(fn: Callable[[], object], repeat: int = 3) -> float:
    """The shortest of `repeat` timed calls of `fn`, in seconds."""
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)

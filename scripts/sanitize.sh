#!/usr/bin/env bash
# Builds the library, its C++ tests and the module with AddressSanitizer and
# UndefinedBehaviorSanitizer (in build/asan), then runs the C++ tests and the
# Python tests against that module (side by side on every core: ctest -j,
# pytest-xdist's -n auto). Any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=build/asan  # the preset "asan" of CMakePresets.json
.venv/bin/cmake --preset asan >/dev/null
.venv/bin/cmake --build --preset asan
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The C++ tests also run LeakSanitizer: anything the library leaves
# unreachable at exit fails them.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  .venv/bin/ctest --test-dir "$build" --output-on-failure -j2
# The interpreter is not built with the sanitizer, so its runtime is preloaded;
# the interpreter keeps some of its own allocations to the end on purpose, so
# leaks are not checked there.
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
  PYTHONPATH="$PWD/$build/ext" HV_TEST_MODULE_DIR="$PWD/$build/ext" \
  HV_MEMORY_SERVER="$PWD/$build/server/hv-memory-server" \
  .venv/bin/python -m pytest -q -p no:cacheprovider -n auto tests/python

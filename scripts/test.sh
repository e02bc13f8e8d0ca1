#!/usr/bin/env bash
# Sets everything up (the test and lint tools too, on top of what
# scripts/demo.sh installs), builds the module and the C++ tests, then runs
# every test: the C++ unit tests under ctest (and on every SIMD target) and
# the Python tests under pytest against the installed module. Tests run side
# by side on every core (ctest -j, pytest-xdist's -n auto).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/install.sh
.venv/bin/ctest --test-dir build/release --output-on-failure -j2
# ctest ran the kernels of the widest SIMD target this machine has; the C++
# tests run again on each narrower one (a target the machine lacks is
# ignored, so those runs repeat the widest). The two runs go side by side.
simd_logs=$(mktemp -d)
trap 'rm -rf "$simd_logs"' EXIT
for target in portable avx2; do
  (HV_SIMD=$target build/release/tests/cpp/hv_cpp_tests --gtest_brief=1 >"$simd_logs/$target.log" 2>&1 &&
    touch "$simd_logs/$target.ok") &
done
wait
for target in portable avx2; do
  echo "HV_SIMD=$target:"
  cat "$simd_logs/$target.log"
  [ -f "$simd_logs/$target.ok" ] || { echo "test: the C++ tests failed with HV_SIMD=$target" >&2; exit 1; }
done
.venv/bin/python -m pytest -q -n auto tests/python

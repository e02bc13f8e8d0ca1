#!/usr/bin/env bash
# Sets everything up (the test and lint tools too, on top of what
# scripts/demo.sh installs), builds the module and the C++ tests, then runs
# every test: the C++ unit tests under ctest (and on every SIMD target) and
# the Python tests under pytest against the installed module.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/install.sh
.venv/bin/ctest --test-dir build/release --output-on-failure -j2
# ctest ran the kernels of the widest SIMD target this machine has; the C++
# tests run again on each narrower one (a target the machine lacks is
# ignored, so those runs repeat the widest).
for target in portable avx2; do
  HV_SIMD=$target build/release/tests/cpp/hv_cpp_tests --gtest_brief=1
done
.venv/bin/python -m pytest -q tests/python

#!/usr/bin/env bash
# Builds the C++ unit tests (the validator's and the memory server's too)
# and the multithreaded stress test (fuzz/thread_stress.cc) with clang and
# ThreadSanitizer in build/tsan, then runs them. Any data race, lock-order
# inversion or other report fails the run, as does a failing test.
#
#   scripts/tsan.sh [extra arguments of thread_stress]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
source fuzz/ensure_clang.sh
ensure_clang

build=build/tsan  # the preset "tsan" of CMakePresets.json
.venv/bin/cmake --preset tsan >/dev/null
# The preset's targets, and the server's tests when the server is built
# (its committer, readers and collector share one memory).
targets=(hv_cpp_tests hv_validator_tests thread_stress)
server_tests="$build/tests/cpp_server/hv_server_tests"
if grep -q '^build hv_server_tests:' "$build/build.ninja"; then
  targets+=(hv_server_tests)
else
  server_tests=""
fi
.venv/bin/cmake --build --preset tsan --target "${targets[@]}"

export TSAN_OPTIONS="halt_on_error=1 abort_on_error=1 second_deadlock_stack=1 history_size=4"
echo "tsan: C++ unit tests"
"$build/tests/cpp/hv_cpp_tests" --gtest_brief=1
"$build/tests/cpp/hv_validator_tests" --gtest_brief=1
if [ -n "$server_tests" ]; then
  echo "tsan: memory server tests"
  "$server_tests" --gtest_brief=1
fi
echo "tsan: thread stress"
"$build/fuzz/thread_stress" "$@"
echo "tsan: clean"

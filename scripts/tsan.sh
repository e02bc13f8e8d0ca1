#!/usr/bin/env bash
# Builds the C++ unit tests (the validator's and the memory server's too)
# and the multithreaded stress test (fuzz/thread_stress.cc) with clang and
# ThreadSanitizer in build/tsan, then runs them (the unit tests in shards
# side by side, one per core; logs in build/tsan/logs/). Any data race,
# lock-order inversion or other report fails the run, as does a failing test.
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
# Each test program is split into one shard per core (gtest's own sharding:
# every test runs in exactly one shard), and the shards run side by side,
# as many at once as there are cores; a failing shard's output is shown.
programs=("$build/tests/cpp/hv_cpp_tests" "$build/tests/cpp/hv_validator_tests")
if [ -n "$server_tests" ]; then
  programs+=("$server_tests")
fi
shards="$(nproc)"
logs="$build/logs"
mkdir -p "$logs"
run_shard() { # program index
  local name status=0
  name="$(basename "$1").$2"
  GTEST_TOTAL_SHARDS="$shards" GTEST_SHARD_INDEX="$2" "$1" --gtest_brief=1 >"$logs/$name.log" 2>&1 || status=$?
  echo "$status" >"$logs/$name.status"
}
echo "tsan: C++ unit tests (${programs[*]##*/}), $shards shards each"
running=0
for program in "${programs[@]}"; do
  for ((index = 0; index < shards; index++)); do
    rm -f "$logs/$(basename "$program").$index.status"
    if ((running >= shards)); then
      wait -n || true
      running=$((running - 1))
    fi
    run_shard "$program" "$index" &
    running=$((running + 1))
  done
done
wait
failed=()
for program in "${programs[@]}"; do
  for ((index = 0; index < shards; index++)); do
    name="$(basename "$program").$index"
    status="$(cat "$logs/$name.status" 2>/dev/null || echo '?')"
    grep -h '^\[==========\]' "$logs/$name.log" | sed "s/^/$name: /" || true
    if [ "$status" != 0 ]; then
      failed+=("$name")
      echo "tsan: $name FAILED (exit $status):" >&2
      cat "$logs/$name.log" >&2
    fi
  done
done
if ((${#failed[@]})); then
  echo "tsan: failures in ${failed[*]}" >&2
  exit 1
fi
echo "tsan: thread stress"
"$build/fuzz/thread_stress" "$@"
echo "tsan: clean"

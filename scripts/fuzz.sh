#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer, in build/fuzz), writes the seed corpora with
# the library's own records, then runs every target for the given number of
# seconds (default 30). Prints the executions of each target and fails on
# any crash, broken property, sanitizer report, leak, timeout or
# out-of-memory.
#
#   scripts/fuzz.sh [seconds-per-target]
#
# HV_FUZZ_TARGETS may name a subset of the targets (space-separated).
# The targets run side by side, one per core (HV_FUZZ_JOBS sets how many at
# once): each is a single process, and each still gets its full seconds.
# Crash inputs are kept in build/fuzz/artifacts/<target>/, logs in
# build/fuzz/logs/, the corpora (seeds plus what the runs found) in
# build/fuzz/corpus/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: $0 [seconds-per-target]" >&2
  exit 2
fi

scripts/setup.sh
source fuzz/ensure_clang.sh
ensure_clang

build=build/fuzz  # the preset "fuzz" of CMakePresets.json
targets=(${HV_FUZZ_TARGETS:-fuzz_unload fuzz_unload_set fuzz_sparse_segmented fuzz_program fuzz_block_record fuzz_counting_record fuzz_bundle_plan fuzz_partial_bundle fuzz_learner_part fuzz_index_record fuzz_memory_request})

.venv/bin/cmake --preset fuzz >/dev/null
.venv/bin/cmake --build --preset fuzz --target "${targets[@]}" make_corpus

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$build/fuzz/make_corpus" "$build/corpus"

# Largest input of each target: records up to 64 KiB (composites nest
# deeply enough in that), a plain vector of the largest model plus its
# 10-byte header, programs of 64 steps, the split records of the two
# smallest models (a plan of MODEL_1M_10BIT is 4,128 bytes, plus the
# input's first byte), an index of 150 rows of the smallest model (enough
# rows to be indexed rather than scanned), requests of the memory service
# up to the 64 KiB its target reads.
max_len() {
  case "$1" in
    fuzz_unload|fuzz_unload_set|fuzz_memory_request) echo 65536 ;;
    fuzz_sparse_segmented) echo 131082 ;;
    fuzz_program) echo 1024 ;;
    fuzz_block_record|fuzz_counting_record) echo 4096 ;;
    fuzz_index_record) echo 40000 ;;
    fuzz_bundle_plan|fuzz_partial_bundle|fuzz_learner_part) echo 4200 ;;
  esac
}

jobs="${HV_FUZZ_JOBS:-$(nproc)}"
if ! [[ "$jobs" =~ ^[0-9]+$ ]] || [ "$jobs" -lt 1 ]; then
  echo "fuzz: HV_FUZZ_JOBS must be a positive number, not '$jobs'" >&2
  exit 2
fi

# One target: its exit status goes to logs/<target>.status, read below.
fuzz_target() {
  local target="$1" status=0
  "$build/fuzz/$target" "$build/corpus/$target" \
    -max_total_time="$seconds" -max_len="$(max_len "$target")" -rss_limit_mb=2048 \
    -timeout=25 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target/" >"$build/logs/$target.log" 2>&1 || status=$?
  echo "$status" >"$build/logs/$target.status"
}

mkdir -p "$build/logs"
running=0
for target in "${targets[@]}"; do
  mkdir -p "$build/corpus/$target" "$build/artifacts/$target"
  rm -f "$build/logs/$target.status"
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  echo "fuzz: $target for ${seconds}s"
  fuzz_target "$target" &
  running=$((running + 1))
done
wait

failed=()
summary=()
for target in "${targets[@]}"; do
  log="$build/logs/$target.log"
  status="$(cat "$build/logs/$target.status" 2>/dev/null || echo '?')"
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  cov="$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)"
  summary+=("$(printf '%-24s %12s executions  cov %6s  exit %s' "$target" "${execs:-?}" "${cov:-?}" "$status")")
  if [ "$status" != 0 ]; then
    failed+=("$target")
    echo "fuzz: $target FAILED (exit $status); log $log, artifacts in $build/artifacts/$target/" >&2
    grep -m1 -A25 -E 'ERROR: |property violated|runtime error' "$log" >&2 || tail -40 "$log" >&2
  fi
done

echo "fuzz: executions per target (${seconds}s each)"
printf '  %s\n' "${summary[@]}"
if ((${#failed[@]})); then
  echo "fuzz: failures in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: no crash"

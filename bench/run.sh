#!/usr/bin/env bash
# Builds hv_bench with the preset "bench" of CMakePresets.json (a Release
# build in build/bench) and runs it. Extra arguments go to hv_bench (target
# milliseconds per timed repeat, default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
.venv/bin/cmake --preset bench >/dev/null
.venv/bin/cmake --build --preset bench
build/bench/bench/hv_bench "$@"

#!/usr/bin/env bash
# Configures a Release build with the benchmarks in build/bench, builds
# hv_bench and runs it. Extra arguments go to hv_bench (target milliseconds
# per timed repeat, default 20).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake=cmake
if [ -x .venv/bin/cmake ]; then cmake=.venv/bin/cmake; fi
python=python3
if [ -x .venv/bin/python ]; then python="$PWD/.venv/bin/python"; fi
generator=()
if [ -x .venv/bin/ninja ] && [ ! -f build/bench/CMakeCache.txt ]; then
  generator=(-G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja")
fi

"$cmake" -S . -B build/bench "${generator[@]}" \
  -DCMAKE_BUILD_TYPE=Release \
  -DHV_BUILD_BENCH=ON \
  -DPython_EXECUTABLE="$python" >/dev/null
"$cmake" --build build/bench --target hv_bench -j "$(nproc)"
build/bench/bench/hv_bench "$@"

#!/usr/bin/env bash
# Sets everything up, then runs every test: the C++ unit tests under ctest
# and the Python tests under pytest against the installed module.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/install.sh
.venv/bin/ctest --test-dir build/release --output-on-failure -j2
.venv/bin/python -m pytest -q tests/python

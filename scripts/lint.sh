#!/usr/bin/env bash
# The lint step: the files generated from the function table are up to
# date, the C++ sources are formatted as .clang-format says, ruff over the
# Python code and mypy --strict over the package (both configured in
# pyproject.toml).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
.venv/bin/python tools/regenerate.py --check
git ls-files '*.h' '*.cc' | grep -v '^api/' | xargs clang-format-14 --dry-run --Werror
.venv/bin/ruff check python tests/python tests/wheel examples bench tools
.venv/bin/python -m mypy --config-file pyproject.toml python/hv

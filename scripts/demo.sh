#!/usr/bin/env bash
# Sets everything up, then runs the quickstart example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/install.sh
.venv/bin/python examples/quickstart.py

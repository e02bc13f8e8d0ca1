#!/usr/bin/env bash
# Sets everything up, then runs the quickstart (the module's round trip)
# and the analogy example (the hv package).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/install.sh
.venv/bin/python examples/quickstart.py
echo
.venv/bin/python examples/analogies.py

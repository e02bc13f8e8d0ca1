#!/usr/bin/env bash
# Sets up and builds only what the examples need (the Debian build
# packages, .venv with the build tools and numpy, the module without the C++
# tests), then runs the quickstart (the module's round trip) and the analogy
# example (the hv package). scripts/test.sh adds the rest in the same build
# tree, without compiling the module again.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --build-only
scripts/install.sh --module-only
.venv/bin/python examples/quickstart.py
echo
.venv/bin/python examples/analogies.py

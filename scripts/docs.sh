#!/usr/bin/env bash
# Writes the API reference of the hv package: the Markdown pages committed in
# docs/reference/ (read off the package with inspect; a test fails when they
# are stale) and the HTML one, with pdoc, in build/docs/, both from python/hv
# of this checkout and the installed native module. Any warning of pdoc, and
# any `hv.name` in a docstring that names nothing, fails the run
# (tools/gen_docs.py). Installs pdoc into .venv when it is missing, and builds
# and installs hv first when it is not installed.
set -euo pipefail
cd "$(dirname "$0")/.."
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
if ! .venv/bin/python -c "import _hv" >/dev/null 2>&1; then
  scripts/setup.sh
  scripts/install.sh
fi
if ! .venv/bin/python -c "import pdoc" >/dev/null 2>&1; then
  echo "docs: installing pdoc into .venv"
  .venv/bin/python -m pip install -q "pdoc>=15,<17"
fi
PYTHONPATH="$PWD/python" .venv/bin/python tools/gen_docs.py --markdown
rm -rf build/docs
PYTHONPATH="$PWD/python" .venv/bin/python tools/gen_docs.py build/docs

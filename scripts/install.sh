#!/usr/bin/env bash
# Builds hv and installs it into .venv; the C++ tests are built in the same
# build tree (build/release), so that ctest can run them afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
# A .venv from before the distribution was named sparse-hv holds the same
# files as distribution hv: that one goes first, so that one owns them.
if .venv/bin/python -m pip show -q hv >/dev/null 2>&1; then
  .venv/bin/python -m pip uninstall -y -q hv
fi
.venv/bin/python -m pip install -q --no-build-isolation \
  -C build-dir=build/release \
  -C cmake.define.HV_BUILD_TESTS=ON \
  -C build.verbose=false \
  .

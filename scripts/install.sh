#!/usr/bin/env bash
# Builds hv and installs it into .venv; the C++ tests are built in the same
# build tree (build/release), so that ctest can run them afterwards.
#
#   scripts/install.sh                the module and the C++ tests
#   scripts/install.sh --module-only  the module alone (scripts/demo.sh); a
#                                     build tree that already builds the
#                                     tests keeps doing so
#
# Either way the module is compiled once: a later run with the tests adds
# them to the same build tree and compiles the library no second time.
set -euo pipefail
cd "$(dirname "$0")/.."

options=(-C cmake.define.HV_BUILD_TESTS=ON)
case "${1:-}" in
  "") ;;
  # HV_BUILD_TESTS is left to the build tree's cache: OFF in a new one.
  --module-only) options=() ;;
  *)
    echo "usage: $0 [--module-only]" >&2
    exit 2
    ;;
esac

export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
# A .venv from before the distribution was named sparse-hv holds the same
# files as distribution hv: that one goes first, so that one owns them.
if .venv/bin/python -m pip show -q hv >/dev/null 2>&1; then
  .venv/bin/python -m pip uninstall -y -q hv
fi
.venv/bin/python -m pip install -q --no-build-isolation \
  -C build-dir=build/release \
  "${options[@]}" \
  -C build.verbose=false \
  .

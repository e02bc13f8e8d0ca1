#!/usr/bin/env bash
# Installs what building and testing hv needs on a fresh Debian 12 machine:
# the Debian packages of the C++ dependencies (when missing) and a Python
# virtual environment in .venv with the build and test tools (scikit-learn
# too: the tests of hv.learn run its clone, Pipeline and cross-validation).
#
#   scripts/setup.sh               everything: build, test, lint and sanitizer runs
#   scripts/setup.sh --build-only  only what building the module and running the
#                                  package need (scripts/demo.sh)
#
# The full set includes the build-only set, so running the full setup after
# the build-only one adds the rest and reinstalls nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

build_only=0
case "${1:-}" in
  "") ;;
  --build-only) build_only=1 ;;
  *)
    echo "usage: $0 [--build-only]" >&2
    exit 2
    ;;
esac

# Compiling the module: the compiler, protobuf (runtime and protoc), xxHash;
# and the memory server: gRPC (runtime and protoc's plugin), cpp-httplib,
# SQLite.
debian_packages=(build-essential pkg-config libprotobuf-dev protobuf-compiler libxxhash-dev
                 libgrpc++-dev protobuf-compiler-grpc libcpp-httplib-dev libsqlite3-dev)
# Building the module in .venv: the build backend and build tools, the
# google/api schema files the wire schemas import (pyproject.toml's
# build-system requires), and numpy, the package's one runtime dependency.
python_packages=("scikit-build-core>=0.10" "googleapis-common-protos>=1.60" "cmake>=3.24" ninja "numpy>=1.23")
if ((!build_only)); then
  # The C++ tests and the C++ format check.
  debian_packages+=(libgtest-dev clang-format-14)
  # The Python tests (protovalidate and grpcio-tools for the wire interop
  # tests), lint, and the optional extra [dask]: hv.dask, its tests and
  # example.
  python_packages+=("pytest>=7" "pytest-xdist>=3" "xxhash>=3" grpcio-tools "protovalidate>=2.1,<3" "mypy>=1.5" "ruff>=0.5"
                    scikit-learn "dask[distributed,dataframe]>=2023.1")
fi

missing=()
for p in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
if ! .venv/bin/python -m pip --version >/dev/null 2>&1; then
  rm -rf .venv
  python3 -m venv .venv
fi
.venv/bin/python -m pip install -q "${python_packages[@]}"

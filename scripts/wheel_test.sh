#!/usr/bin/env bash
# Builds the wheel with scripts/wheel.sh and tests it as a user installs it:
# auditwheel accepts its manylinux tag; a fresh virtual environment gets the
# wheel alone (pip adds numpy, the one dependency, from the index) with no
# source build allowed; the installed module depends on no library outside
# the wheel but the ones every manylinux system has, and the wheel carries
# the licenses of the libraries it bundles; and, from a directory
# outside the source tree with LD_LIBRARY_PATH unset, the examples and
# tests/wheel/smoke.py run against the installed copy.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/wheel.sh
wheels=(dist/sparse_hv-*.whl)
if ((${#wheels[@]} != 1)); then
  echo "wheel_test: expected one wheel in dist/, found: ${wheels[*]}" >&2
  exit 1
fi
wheel=$root/${wheels[0]}
plat=$(sed -n 's/^PLAT=//p' scripts/wheel.sh)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
unset LD_LIBRARY_PATH PYTHONPATH PYTHONHOME
export PYTHONNOUSERSITE=1

fail() {
  echo "wheel_test: $*" >&2
  exit 1
}

# auditwheel's own verdict on the repaired wheel.
.venv/bin/auditwheel show "$wheel" >"$tmp/show.txt"
# (Its report is wrapped to a width: joined into one line before the match.)
shown=$(tr -s ' \n' '  ' <"$tmp/show.txt")
[[ $shown == *"consistent with the following platform tag: \"$plat\""* ]] ||
  fail "auditwheel does not place $wheel at $plat: $(cat "$tmp/show.txt")"

python3 -m venv "$tmp/venv"
py=$tmp/venv/bin/python
# With the extra [memory]: the service's client (grpcio, protobuf) from the
# index; the server program itself is in the wheel.
"$py" -m pip install -q --only-binary=:all: "$wheel[memory]"

# Every library the installed module loads, directly or through the
# libraries bundled with it, is either in the wheel or on the manylinux
# policy's list of system libraries every Linux has.
site=$("$py" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
module=$(echo "$site"/_hv.*.so)
[ -f "$module" ] || fail "no _hv module in $site"
.venv/bin/python - "$plat" >"$tmp/allowed.txt" <<'EOF'
import importlib.resources
import json
import sys

policies = json.loads(importlib.resources.files("auditwheel.policy").joinpath("manylinux-policy.json").read_text())
(policy,) = [p for p in policies if p["name"] == sys.argv[1].removesuffix("_x86_64")]
print("\n".join(policy["lib_whitelist"]))
EOF
[ -s "$tmp/allowed.txt" ] || fail "no allowed libraries found for $plat"
server=$site/hv/memory/hv-memory-server
[ -x "$server" ] || fail "no memory server program in $site/hv/memory"
for binary in "$server" "$module"; do # the module last: its list is read below
  ldd "$binary" >"$tmp/ldd.txt"
  while read -r name arrow path _; do
    [ "$arrow" = "=>" ] || continue # the vDSO and the dynamic loader
    case "$path" in
      "$site"/*) ;;
      /*) grep -qxF "$name" "$tmp/allowed.txt" || fail "$binary needs $name from $path, outside the wheel" ;;
      *) fail "$binary needs $name, which is not found: $(cat "$tmp/ldd.txt")" ;;
    esac
  done <"$tmp/ldd.txt"
done
# The protobuf and xxHash runtimes are the wheel's own, with their licenses.
for runtime in protobuf xxhash; do
  grep -q "$site/sparse_hv.libs/lib$runtime" "$tmp/ldd.txt" || fail "the bundled $runtime is not used: $(cat "$tmp/ldd.txt")"
  grep -qx "Upstream-Name: $runtime" "$site"/sparse_hv-*.dist-info/licenses/*.copyright ||
    fail "the wheel carries no copyright file of $runtime"
done

# From outside the source tree, so that only the installed copy imports.
mkdir "$tmp/run"
cp examples/quickstart.py examples/analogies.py examples/languages.py examples/memory_service.py "$tmp/run/"
cd "$tmp/run"
for example in quickstart.py analogies.py languages.py; do
  "$py" "$example" >"$example.out" 2>"$example.err" || fail "$example failed: $(cat "$example.err")"
  [ ! -s "$example.err" ] || fail "$example wrote to standard error: $(cat "$example.err")"
done
grep -q "equal: True" quickstart.py.out || fail "quickstart.py: the loaded set differs: $(cat quickstart.py.out)"
grep -q "  36 of 36 answered correctly" analogies.py.out || fail "analogies.py answered wrongly: $(cat analogies.py.out)"
grep -q "^accuracy: 90/90 = 100.0%" languages.py.out || fail "languages.py answered wrongly: $(cat languages.py.out)"
for example in quickstart.py analogies.py languages.py; do
  [ "$(tail -n 1 "$example.out")" = "All handles released: 0 left over." ] || fail "$example left handles behind"
done
"$py" "$root/tests/wheel/smoke.py" "$root/tests/python/package/golden/records.json"
# The memory server from the wheel: started, written, read, restarted, stopped.
"$py" memory_service.py >memory_service.out 2>memory_service.err || fail "memory_service.py failed: $(cat memory_service.err)"
grep -q "the same record made here: equal" memory_service.out || fail "memory_service.py: $(cat memory_service.out)"
grep -q "world,🌱peso" memory_service.out || fail "memory_service.py did not find the peso: $(cat memory_service.out)"
echo "wheel_test: $(basename "$wheel") installs and runs in a fresh environment"

# Sourced by scripts/fuzz.sh and scripts/tsan.sh: makes sure clang++ can build
# programs with libFuzzer and the address, undefined-behaviour and thread
# sanitizers, installing Debian's clang and its runtime package when not.
ensure_clang() {
  local probe ok=1
  probe="$(mktemp -d)"
  printf '%s\n' 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe/f.cc"
  printf '%s\n' 'int main() { return 0; }' >"$probe/m.cc"
  if ! command -v clang++ >/dev/null 2>&1 ||
     ! clang++ -fsanitize=fuzzer,address,undefined "$probe/f.cc" -o "$probe/f" >/dev/null 2>&1 ||
     ! clang++ -fsanitize=thread "$probe/m.cc" -o "$probe/m" >/dev/null 2>&1; then
    ok=0
  fi
  if [ "$ok" = 0 ]; then
    local sudo="" version
    if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
    $sudo apt-get update -qq
    if ! command -v clang++ >/dev/null 2>&1; then
      echo "installing Debian package clang"
      DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq clang >/dev/null
    fi
    # The sanitizer and libFuzzer runtimes are named after clang's major version.
    version="$(clang++ --version | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -1)"
    echo "installing Debian package libclang-rt-$version-dev"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "libclang-rt-$version-dev" >/dev/null
    clang++ -fsanitize=fuzzer,address,undefined "$probe/f.cc" -o "$probe/f"
    clang++ -fsanitize=thread "$probe/m.cc" -o "$probe/m"
  fi
  rm -rf "$probe"
}

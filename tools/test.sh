#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. This is what CI runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
bash tools/build.sh
# clang-format, shellcheck and clang-tidy (with build/native's compile commands).
bash tools/lint.sh
ctest --test-dir build/native --output-on-failure -j "$(nproc)"

# The programs installed the way users install them, and one of them run from there.
prefix=$(mktemp -d)
cmake --install build/native --prefix "$prefix" >/dev/null
status=0
"$prefix/bin/sorvane" >"$prefix/usage.txt" 2>&1 || status=$?
if [ "$status" -ne 99 ] || ! grep -q '^Using sorvane' "$prefix/usage.txt"; then
  echo "installed sorvane without arguments: exit $status, expected 99 and its usage:" >&2
  cat "$prefix/usage.txt" >&2
  exit 1
fi
rm -rf "$prefix"
echo "install: ok"

# The same tests once more with every program and test built with AddressSanitizer and
# UndefinedBehaviorSanitizer.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIT_SANITIZE=ON >/dev/null
cmake --build build/asan
# Instrumented programs run several times slower: the scans of files past 4 GiB need more than
# the end-to-end runs' usual minute.
KIT_E2E_TIMEOUT=600 ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/asan --timeout 900 --output-on-failure -j "$(nproc)"

# A short run of every fuzz harness.
bash tools/fuzz.sh
bash tools/test-windows.sh

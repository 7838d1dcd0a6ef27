#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the full gate, what CI runs.
# Each build tree (CMakePresets.json) is built once per run, incrementally when it is there.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
start=$(date +%s)
step() {  # step NAME: prints how long the run has taken so far, then NAME
  echo "== $(( $(date +%s) - start )) s: $1"
}
step deps
bash tools/deps.sh
step "native build (build/native)"
bash tools/build.sh
# Lint (clang-format, shellcheck and clang-tidy with build/native's compile commands) runs beside
# the native tests: the tests spend much of their time waiting on the disk's flushes, lint on the
# processor. Lint's output is shown once both are done.
step "lint and native tests, side by side"
lint_log=$(mktemp)
bash tools/lint.sh >"$lint_log" 2>&1 &
lint_pid=$!
tests_status=0
ctest --preset dev -j "$jobs" || tests_status=$?
lint_status=0
wait "$lint_pid" || lint_status=$?
cat "$lint_log"
rm -f "$lint_log"
[ "$lint_status" -eq 0 ] || echo "lint failed (above)" >&2
[ "$tests_status" -eq 0 ] || echo "native tests failed (above)" >&2
if [ "$lint_status" -ne 0 ] || [ "$tests_status" -ne 0 ]; then exit 1; fi
# The end-to-end runs once more with every processor-specific kernel off (its portable version
# runs instead): the slow ones are left out, the fast ones cover every program.
step "native end-to-end tests with portable kernels (KIT_KERNELS=portable)"
KIT_KERNELS=portable ctest --preset dev -L e2e -LE slow -j "$jobs"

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
# UndefinedBehaviorSanitizer. Instrumented programs run several times slower: the scans of files
# past 4 GiB need more than the end-to-end runs' usual minute (the preset allows 600 s).
step "AddressSanitizer and UndefinedBehaviorSanitizer (build/asan)"
cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan -j "$jobs"

# The tests of the code that runs threads (the engine, the planners, the scan) with
# ThreadSanitizer, no suppressions.
step "ThreadSanitizer (build/tsan)"
cmake --preset tsan >/dev/null
cmake --build --preset tsan
ctest --preset tsan -j "$jobs"

# A short run of every fuzz harness.
step "fuzz (build/fuzz)"
bash tools/fuzz.sh
step "Windows build and tests under Wine (build/windows)"
bash tools/test-windows.sh
step "all passed"

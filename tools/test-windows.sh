#!/usr/bin/env bash
# Builds the Windows programs and the platform unit tests for Windows (tools/windows.sh:
# common_test.exe beside the programs, GoogleTest built from /usr/src/googletest), then runs
# under Wine the unit tests against the Win32 layer and the end-to-end tests of the native build
# against the .exe files. Fails when any test fails. tools/test.sh runs it after the native tests.
#
# KIT_NATIVE_BUILD names the native build whose tests are run (default build/native, which
# tools/build.sh makes). The Wine prefix lives in build/wineprefix, made on the first run. One
# persistent wineserver serves the whole run and is stopped at its end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
native=${KIT_NATIVE_BUILD:-build/native}
if [ ! -f "$native/CTestTestfile.cmake" ]; then
  echo "test-windows.sh: no native test build in $native (tools/build.sh makes build/native)" >&2
  exit 1
fi

bash tools/deps.sh --check g++-mingw-w64-x86-64-posix wine wine64 googletest
bash tools/windows.sh


# The runner hands the programs' whole 32-bit exit codes to the tests (tests/support/e2e.h).
launch=$root/build/windows/tests/wine_launch.exe
mkdir -p "$(dirname "$launch")"
if [ ! -f "$launch" ] || [ tests/support/wine_launch.cpp -nt "$launch" ]; then
  x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -Wall -Wextra -Werror -static \
    -o "$launch" tests/support/wine_launch.cpp
fi

export WINEPREFIX=$root/build/wineprefix
export WINEARCH=win64
# No debug output; no Mono or Gecko installers and no desktop menu entries for the prefix.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# Without a display MessageBoxA returns at once instead of waiting for a click, whatever
# the machine running the tests has.
unset DISPLAY WAYLAND_DISPLAY

mkdir -p "$WINEPREFIX"
wineserver -k 2>/dev/null || true  # one left behind by an interrupted run of this prefix
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
if [ ! -f "$WINEPREFIX/.kit-ready" ]; then
  echo "Creating the Wine prefix $WINEPREFIX"
  if ! wineboot -i >"$WINEPREFIX.log" 2>&1; then
    cat "$WINEPREFIX.log" >&2
    exit 1
  fi
  touch "$WINEPREFIX/.kit-ready"
fi
# One run before the tests starts the prefix's services (and brings the prefix up to date after a
# Wine upgrade), so no test pays for that or sees its messages on standard error.
wine "$launch" >/dev/null 2>&1 || true

status=0
start=$(date +%s%N)
# The platform, engine, SHA-256 and little-endian unit tests against the Win32 layer.
wine "$root/build/windows/common_test.exe" --gtest_brief=1 || status=$?
ms=$((($(date +%s%N) - start) / 1000000))
printf 'Windows unit tests under Wine: %d.%03d s\n' $((ms / 1000)) $((ms % 1000))
if [ $status -ne 0 ]; then
  echo "test-windows.sh: the Windows unit tests failed (common_test.exe, exit status $status)" >&2
fi

export KIT_EXE_DIR=$root/build/windows
export KIT_RUNNER="wine $launch"
start=$(date +%s%N)
KIT_E2E_TIMEOUT=300 ctest --test-dir "$native" -L e2e --no-tests=error --timeout 400 --output-on-failure \
  -j "$(nproc)" || status=1
ms=$((($(date +%s%N) - start) / 1000000))
printf 'Windows suite under Wine: %d.%03d s\n' $((ms / 1000)) $((ms % 1000))
exit $status

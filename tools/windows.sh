#!/usr/bin/env bash
# Cross-builds the Windows programs with mingw-w64 into build/windows (preset windows: NAME.exe
# there, each statically linked so it runs alone, and the platform unit tests common_test.exe)
# and packs the programs with README.md and docs/, side by side, into dist/patchkit-windows.zip
# (CPack's ZIP generator over the build's install rules).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh --check cmake ninja-build g++-mingw-w64-x86-64-posix googletest

out=$PWD/build/windows
cmake --preset windows >/dev/null
cmake --build --preset windows

rm -rf "$out/package"
cpack --config "$out/CPackConfig.cmake" -B "$out/package" >/dev/null
mkdir -p dist
cp "$out/package/patchkit-windows.zip" dist/patchkit-windows.zip
echo "dist/patchkit-windows.zip:" "$(cmake -E tar tf dist/patchkit-windows.zip | tr '\n' ' ')"

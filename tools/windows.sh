#!/usr/bin/env bash
# Cross-builds the Windows programs with mingw-w64 into build/windows (NAME.exe there, each
# statically linked so it runs alone) and packs them with README.md, side by side, into
# dist/patchkit-windows.zip (CPack's ZIP generator over the build's install rules).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh --check cmake ninja-build g++-mingw-w64-x86-64-posix

out=$PWD/build/windows
cmake -S . -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DKIT_TESTS=OFF -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$out" >/dev/null
cmake --build "$out"

rm -rf "$out/package"
cpack --config "$out/CPackConfig.cmake" -B "$out/package" >/dev/null
mkdir -p dist
cp "$out/package/patchkit-windows.zip" dist/patchkit-windows.zip
echo "dist/patchkit-windows.zip:" "$(cmake -E tar tf dist/patchkit-windows.zip | tr '\n' ' ')"

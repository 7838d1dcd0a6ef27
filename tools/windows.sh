#!/usr/bin/env bash
# Cross-builds the Windows programs with mingw-w64 into build/windows (NAME.exe there, each
# statically linked so it runs alone) and packs them with README.md into
# dist/patchkit-windows.zip. Installs the cross compiler when it is missing (Debian 12).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh g++-mingw-w64-x86-64-posix

out=$PWD/build/windows
cmake -S . -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DKIT_TESTS=OFF -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$out" >/dev/null
cmake --build "$out"

# Every program the build made (sorvane.exe, texinsert.exe, brimfold.exe and any helper beside
# them); test tools live in subfolders and stay out.
files=()
for exe in "$out"/*.exe; do
  [ -f "$exe" ] && files+=("$(basename "$exe")")
done
cp README.md "$out/README.md"
mkdir -p dist
rm -f dist/patchkit-windows.zip
(cd "$out" && cmake -E tar cf "$OLDPWD/dist/patchkit-windows.zip" --format=zip "${files[@]}" README.md)
echo "dist/patchkit-windows.zip: ${files[*]} README.md"

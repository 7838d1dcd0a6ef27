#!/usr/bin/env bash
# Makes the kit's packages into dist/: a Debian package of the Linux programs (a Release build in
# build/package, CPack's DEB generator; its Depends computed by dpkg-shlibdeps) and the Windows
# zip (tools/windows.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh --check g++ cmake ninja-build dpkg-dev file

out=$PWD/build/package
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIT_TESTS=OFF >/dev/null
cmake --build "$out"
rm -rf "$out/cpack"
cpack --config "$out/CPackConfig.cmake" -B "$out/cpack" >/dev/null
mkdir -p dist
rm -f dist/patchkit_*.deb
cp "$out"/cpack/patchkit_*.deb dist/
echo "$(ls dist/patchkit_*.deb):"
dpkg-deb --field dist/patchkit_*.deb Package Version Architecture Depends | sed 's/^/  /'
dpkg-deb --contents dist/patchkit_*.deb | awk '$NF !~ /\/$/ {print "  " $NF}'

bash tools/windows.sh

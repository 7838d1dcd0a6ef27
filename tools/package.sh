#!/usr/bin/env bash
# Makes the kit's packages into dist/: a Debian package of the Linux programs (preset release,
# build/release; CPack's DEB generator, its Depends computed by dpkg-shlibdeps) and the Windows
# zip (tools/windows.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh --check g++ cmake ninja-build dpkg-dev file

out=$PWD/build/release
cmake --preset release >/dev/null
cmake --build --preset release
rm -rf "$out/cpack"
cpack --config "$out/CPackConfig.cmake" -B "$out/cpack" >/dev/null
mkdir -p dist
rm -f dist/patchkit_*.deb
cp "$out"/cpack/patchkit_*.deb dist/
echo "$(ls dist/patchkit_*.deb):"
dpkg-deb --field dist/patchkit_*.deb Package Version Architecture Depends | sed 's/^/  /'
dpkg-deb --contents dist/patchkit_*.deb | awk '$NF !~ /\/$/ {print "  " $NF}'

bash tools/windows.sh

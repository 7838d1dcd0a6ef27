#!/usr/bin/env bash
# Builds everything and runs every test. This is what CI runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/build.sh
# ImageMagick checks that extracted DDS files open in an independent reader.
bash tools/deps.sh imagemagick
ctest --test-dir build/native --output-on-failure -j "$(nproc)"

# The same tests once more with every program and test built with AddressSanitizer and
# UndefinedBehaviorSanitizer.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIT_SANITIZE=ON >/dev/null
cmake --build build/asan
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/asan --output-on-failure -j "$(nproc)"

# A short run of every fuzz harness.
bash tools/fuzz.sh
bash tools/test-windows.sh

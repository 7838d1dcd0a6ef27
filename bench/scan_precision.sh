#!/usr/bin/env bash
# Builds the scan's precision bench with KIT_BENCH and runs it: 10,000 planted texts in random
# binary, the recall with exact boundaries and the false texts per MiB of random bytes.
#   bash bench/scan_precision.sh [FILES [TEXTS_PER_FILE [MIB_PER_FILE]]]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench-scan -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIT_BENCH=ON -DKIT_TESTS=OFF \
  >/dev/null
cmake --build build/bench-scan --target scan_precision >/dev/null
build/bench-scan/bench/scan_precision "$@"

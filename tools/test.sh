#!/usr/bin/env bash
# Builds everything and runs every test. This is what CI runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/build.sh
ctest --test-dir build/native --output-on-failure -j "$(nproc)"

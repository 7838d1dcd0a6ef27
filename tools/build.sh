#!/usr/bin/env bash
# Configures and builds the native programs and tests into build/native (tools/deps.sh installs
# what it needs).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh --check g++ cmake ninja-build libgtest-dev libgmock-dev
cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/native

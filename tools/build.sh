#!/usr/bin/env bash
# Configures and builds the native programs and tests into build/native, preset dev
# (tools/deps.sh installs what it needs).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh --check g++ cmake ninja-build libgtest-dev libgmock-dev
cmake --preset dev >/dev/null
cmake --build --preset dev

#!/usr/bin/env bash
# Installs what the programs need, builds them (not the tests: the release preset, build/release)
# and runs each program on its bundled sample files (sample/). Each part works on a fresh copy of
# the samples in out/sample/, so that no part sees what another wrote and the samples stay as
# shipped. One script per program in tools/samples/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh --programs
cmake --preset release >/dev/null
cmake --build --preset release --target sorvane sorvane-extract texinsert texinsert-extract \
  brimfold brimfold-extract patchkit >/dev/null
export KIT_BIN=$PWD/build/release
for demo in tools/samples/*.sh; do
  rm -rf out/sample && mkdir -p out/sample && cp -r sample/. out/sample/
  (cd out/sample && bash "../../$demo")
  echo
done

#!/usr/bin/env bash
# Installs what is missing, builds the kit and runs each program on its bundled sample files
# (sample/), working on copies in out/sample/ so the samples stay as shipped. One script per
# program in tools/samples/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
bash tools/build.sh >/dev/null
export KIT_BIN=$PWD/build/native
rm -rf out/sample && mkdir -p out/sample && cp -r sample/. out/sample/
for demo in tools/samples/*.sh; do
  (cd out/sample && bash "../../$demo")
  echo
done

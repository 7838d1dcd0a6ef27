#!/usr/bin/env bash
# Builds the kit and runs it on the bundled sample files in sample/, working on copies in
# out/sample/ so the sample stays as shipped.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/build.sh >/dev/null
bin=$PWD/build/native
rm -rf out/sample && mkdir -p out/sample && cp -r sample/. out/sample/
cd out/sample

echo "== sorvane strings.txt ui.bin"
od -A x -t x1z ui.bin | sed 's/^/before: /'
set +e; "$bin/sorvane/sorvane" strings.txt ui.bin; code=$?; set -e
echo "exit code: $code"
od -A x -t x1z ui.bin | sed 's/^/after:  /'
echo "slots as text: $(iconv -f UTF-16LE -t UTF-8 ui.bin)"
echo "ui.err (Windows-1251, shown as UTF-8):"; iconv -f CP1251 -t UTF-8 ui.err

#!/usr/bin/env bash
# Lists every function of the programs and their libraries (common/, sorvane/, texinsert/,
# brimfold/, patchkit/; not tests, bench or fuzz) whose body is longer than LINES lines (60 when
# not given), longest first, with clang-tidy's readability-function-size over the compile
# commands of build/native (configured here when missing). Exits 1 when there is any.
#   tools/function-size.sh [LINES]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
limit=${1:-60}
bash tools/deps.sh --check cmake ninja-build g++ clang-tidy
if [ ! -f build/native/compile_commands.json ]; then
  cmake --preset dev >/dev/null
fi
mapfile -t product < <(git ls-files 'common/*.cpp' 'sorvane/*.cpp' 'texinsert/*.cpp' \
  'brimfold/*.cpp' 'patchkit/*.cpp' | while read -r f; do
    grep -qF "\"file\": \"$root/$f\"" build/native/compile_commands.json && echo "$f"
  done)
config="{CheckOptions: [{key: readability-function-size.LineThreshold, value: $limit}]}"
# A finding is a warning naming the function, then a note with its count of lines; a function
# of a header is found through every source that includes it, hence the sort -u.
found=$(printf '%s\n' "${product[@]}" | xargs -P "$(nproc)" -n 1 clang-tidy -p build/native \
  --quiet --checks='-*,readability-function-size' --config="$config" \
  --header-filter="^$root/(common|sorvane|texinsert|brimfold|patchkit)/" 2>/dev/null |
  awk -v root="$root/" '
    / warning: function .* exceeds recommended size/ {
      where = $1; sub(root, "", where); sub(/:$/, "", where)
      name = $0; sub(/.* warning: function /, "", name); sub(/ exceeds.*/, "", name)
    }
    / note: [0-9]+ lines including/ {
      lines = $0; sub(/.* note: /, "", lines); sub(/ lines.*/, "", lines)
      print lines, name, where
    }' | sort -u | sort -k1,1nr)
if [ -z "$found" ]; then
  echo "function-size: no function body is longer than $limit lines"
  exit 0
fi
echo "function-size: function bodies longer than $limit lines (lines, name, where):"
echo "$found"
exit 1

#!/usr/bin/env bash
# Power cuts: builds and runs the rows of the test power_cut_e2e_test (tests/powercut/, preset
# dev), each a program cut by a simulated power failure at every point of its run under one model
# of what a disk keeps (ext4's ordering, strict POSIX, torn sectors) and then run again, one row
# per process, as many at once as there are cores; prints one Markdown table of the calls each
# run made and the states tried and failed per program and model. Each row's whole output (the
# failed states described in full: the cut, the changes kept, what the next run printed and what
# the file held) is in build/native/power-cut/ROW.log. Linux only (the fault library records the
# runs). Exit code: 1 when a state failed.
#   tools/power-cut.sh [PROGRAM] [MODEL]   PROGRAM: sorvane, texinsert, brimfold, insert_strings,
#                                          insert_textures, project_apply; MODEL: ext4, posix,
#                                          torn; each a GoogleTest pattern (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
program=${1:-*}
model=${2:-*}
grep -qs '^KIT_WERROR:BOOL=ON' build/native/CMakeCache.txt || cmake --preset dev >/dev/null
cmake --build --preset dev --target power_cut_e2e_test >/dev/null
test=build/native/tests/powercut/power_cut_e2e_test
logs=build/native/power-cut
mkdir -p "$logs"
rm -f "$logs"/*.log
mapfile -t rows < <("$test" --gtest_list_tests --gtest_filter="Table/PowerCut.*/${program}_${model}" |
  sed -n 's/^  \(EveryState[A-Za-z]*\/[a-z0-9_]*\).*/\1/p')
if [ "${#rows[@]}" -eq 0 ]; then
  echo "power-cut: no row matches ${program}_${model}" >&2
  exit 2
fi
# The last rows (project apply) take longest: started first, they overlap the others.
# shellcheck disable=SC2016 # the inner shell expands its own arguments
printf '%s\n' "${rows[@]}" | tac |
  xargs -P "$(nproc)" -I{} sh -c \
    'row=$(basename "$1"); "$2" --gtest_filter="Table/PowerCut.$1" > "$3/$row.log" 2>&1 || true' \
    sh {} "$test" "$logs"
echo "| program | model | calls recorded | states tried | states failed |"
echo "|---|---|---|---|---|"
status=0
for row in "${rows[@]}"; do
  log="$logs/$(basename "$row").log"
  line=$(grep -E '^\| [a-z_]+ \| [a-z0-9]+ \| [0-9]' "$log" || true)
  if [ -z "$line" ]; then
    echo "| $(basename "$row") | did not finish: see $log | | | |"
    status=1
    continue
  fi
  echo "$line"
  failed=$(echo "$line" | awk -F'|' '{gsub(/ /, "", $6); print $6}')
  [ "$failed" = 0 ] || status=1
done
echo
echo "the failed states, described: $logs/ROW.log"
exit "$status"

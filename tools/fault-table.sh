#!/usr/bin/env bash
# The fault table: builds and runs the test fault_table_e2e_test (tests/faults/, preset dev), which
# runs the classic programs into the faults no other end-to-end test reaches (a target cut under
# sorvane, each extractor killed at each write over an older output, a font extraction on a full
# disk and then brimfold with room again, sorvane's writes to its target through its first open
# alone) and prints one Markdown table of what they did. The other faults (full disks of every
# program, files cut under a run, kills of the inserters, links on an output's path) are the
# SmallDisk, KIT_FAULT_TRUNCATE_ON_OPEN, KIT_FAULT_KILL_AT and link cases of the end-to-end tests
# of tests/sorvane, tests/texinsert and tests/brimfold. The rows on a small tmpfs disk need root,
# and are skipped, saying why, without it. Exit code: the test's (1 when a row shows a fault).
#   tools/fault-table.sh
set -euo pipefail
cd "$(dirname "$0")/.."
grep -qs '^KIT_WERROR:BOOL=ON' build/native/CMakeCache.txt || cmake --preset dev >/dev/null
cmake --build --preset dev --target fault_table_e2e_test >/dev/null
exec build/native/tests/faults/fault_table_e2e_test

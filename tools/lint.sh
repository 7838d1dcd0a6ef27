#!/usr/bin/env bash
# Lint: clang-format over every tracked C++ source (no file may need reformatting), shellcheck
# over the shell scripts, then clang-tidy (.clang-tidy) over the programs and their libraries
# with every finding an error. clang-tidy reads the compile commands of build/native
# (configured here when missing).
#   tools/lint.sh           all three (tools/test.sh runs this)
#   tools/lint.sh --quick   the first two only
#   tools/lint.sh --deep    all three, clang-tidy with the static analyzer's checks as well
#                           (clang-analyzer-*: about 40 % more time, so not in the test command)
#   tools/lint.sh --tidy FILE...
#                           clang-tidy alone over the named sources (tools/check.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash tools/deps.sh --check cmake ninja-build g++ clang-format clang-tidy shellcheck
status=0

# tidy FILE...: clang-tidy over the sources in parallel, every finding an error.
tidy() {
  local headers="^$root/(common|sorvane|texinsert|brimfold|patchkit)/"
  if ! printf '%s\n' "$@" | xargs -P "$(nproc)" -n 1 clang-tidy -p build/native --quiet \
      "${checks[@]}" --warnings-as-errors='*' --header-filter="$headers" \
      2> >(grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' >&2); then
    echo "lint: clang-tidy found problems (above)" >&2
    return 1
  fi
}
# .clang-tidy names the analyzer's checks; the test command's lint leaves them out.
checks=(--checks='-clang-analyzer-*')
[ "${1:-}" = --deep ] && checks=()
if [ ! -f build/native/compile_commands.json ]; then
  cmake --preset dev >/dev/null
fi
if [ "${1:-}" = --tidy ]; then
  shift
  tidy "$@"
  exit
fi

mapfile -t sources < <(git ls-files '*.cpp' '*.h' '*.c')
if ! clang-format --dry-run -Werror "${sources[@]}"; then
  echo "lint: clang-format would change the files above (clang-format -i FILE)" >&2
  status=1
fi
mapfile -t scripts < <(git ls-files '*.sh')
if ! shellcheck --severity=warning "${scripts[@]}"; then
  echo "lint: shellcheck found problems (above)" >&2
  status=1
fi
[ "${1:-}" = --quick ] && exit $status
# The product sources this build compiles (win32.cpp only in the Windows build); headers are
# checked through them.
mapfile -t product < <(git ls-files 'common/*.cpp' 'sorvane/*.cpp' 'texinsert/*.cpp' \
  'brimfold/*.cpp' 'patchkit/*.cpp' | while read -r f; do
    grep -qF "\"file\": \"$root/$f\"" build/native/compile_commands.json && echo "$f"
  done)
echo "lint: clang-tidy over ${#product[@]} files"
tidy "${product[@]}" || status=1
exit $status

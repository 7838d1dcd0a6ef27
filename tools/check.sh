#!/usr/bin/env bash
# The loop while working (a few minutes after a change to one source): builds build/native
# (preset dev) incrementally, runs the fast tests (label unit, then e2e without slow), then
# clang-format and clang-tidy over the C++ files changed since the merge base with main
# (committed or not) and shellcheck over the changed scripts. tools/test.sh is the full gate.
#   tools/check.sh [BASE]   compare with BASE instead of main's merge base
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh --check g++ cmake ninja-build libgtest-dev libgmock-dev clang-format \
  clang-tidy shellcheck
jobs=$(nproc)
grep -qs '^KIT_WERROR:BOOL=ON' build/native/CMakeCache.txt || cmake --preset dev >/dev/null
cmake --build --preset dev
ctest --preset dev -L unit -j "$jobs"
ctest --preset dev -L e2e -LE slow -j "$jobs"

base=${1:-}
if [ -z "$base" ]; then
  for ref in main origin/main; do
    if base=$(git merge-base HEAD "$ref" 2>/dev/null); then break; fi
    base=""
  done
fi
if [ -z "$base" ]; then
  echo "check: no main branch to compare with: linting every file (tools/lint.sh)"
  exec bash tools/lint.sh
fi
# Changed or new files that still exist, committed since BASE or not.
mapfile -t changed < <({ git diff --name-only --diff-filter=d "$base"
  git ls-files --others --exclude-standard; } | sort -u)
sources=() product=() scripts=()
for f in "${changed[@]}"; do
  case $f in
    *.cpp | *.h | *.c) sources+=("$f") ;;
    *.sh) scripts+=("$f") ;;
  esac
  case $f in
    common/*.cpp | sorvane/*.cpp | texinsert/*.cpp | brimfold/*.cpp | patchkit/*.cpp)
      product+=("$f") ;;
    # A changed header is checked through the source of the same name beside it.
    common/*.h | sorvane/*.h | texinsert/*.h | brimfold/*.h | patchkit/*.h)
      [ -f "${f%.h}.cpp" ] && product+=("${f%.h}.cpp") ;;
  esac
done
status=0
if [ ${#sources[@]} -gt 0 ] && ! clang-format --dry-run -Werror "${sources[@]}"; then
  echo "check: clang-format would change the files above (clang-format -i FILE)" >&2
  status=1
fi
if [ ${#scripts[@]} -gt 0 ] && ! shellcheck --severity=warning "${scripts[@]}"; then
  echo "check: shellcheck found problems (above)" >&2
  status=1
fi
mapfile -t product < <(printf '%s\n' "${product[@]}" | sort -u | while read -r f; do
  [ -n "$f" ] && grep -qF "\"file\": \"$PWD/$f\"" build/native/compile_commands.json && echo "$f"
done)
echo "check: ${#sources[@]} changed C++ files formatted; clang-tidy over ${#product[@]}"
if [ ${#product[@]} -gt 0 ] && ! bash tools/lint.sh --tidy "${product[@]}"; then
  status=1
fi
[ $status -eq 0 ] && echo "check: ok"
exit $status

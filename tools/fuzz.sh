#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, AddressSanitizer, UndefinedBehaviorSanitizer) and runs them.
#   tools/fuzz.sh               a short smoke run of every harness (part of tools/test.sh)
#   tools/fuzz.sh SECONDS       every harness for SECONDS each, on a corpus kept in build/fuzz-corpus
#   tools/fuzz.sh SECONDS NAME  one harness (string_table, ...)
# Every run starts from the generated seeds and the saved inputs in fuzz/regressions/NAME.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh --check cmake ninja-build clang libclang-rt-14-dev
build=build/fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

seeds=$build/seeds
rm -rf "$seeds" && "$build/fuzz/make_seeds" "$seeds"
harnesses=${2:-$(ls "$seeds")}
for name in $harnesses; do
  if [ $# -eq 0 ]; then
    # Smoke run: a fixed number of inputs from the seeds, in a throwaway corpus. The journal's
    # harness writes, checks and recovers real files for each input (about 10 ms each): fewer.
    runs=100000
    [ "$name" = journal ] && runs=5000
    corpus=$(mktemp -d)
    "$build/fuzz/fuzz_$name" -runs=$runs -seed=1 -max_len=4096 "$corpus" "$seeds/$name" \
      "fuzz/regressions/$name" 2>&1 | grep -E '^(Done|==|SUMMARY|INFO: seed)' || true
    status=${PIPESTATUS[0]}
    rm -rf "$corpus"
  else
    corpus=build/fuzz-corpus/$name
    mkdir -p "$corpus" build/fuzz-artifacts
    "$build/fuzz/fuzz_$name" -max_total_time="$1" -artifact_prefix=build/fuzz-artifacts/ \
      -print_final_stats=1 "$corpus" "$seeds/$name" "fuzz/regressions/$name" 2>&1 \
      | grep -E '^(Done|==|SUMMARY|stat::number_of_executed_units)' || true
    status=${PIPESTATUS[0]}
  fi
  [ "$status" -eq 0 ] || { echo "fuzz_$name found a problem (exit $status)"; exit 1; }
  echo "fuzz_$name: ok"
done

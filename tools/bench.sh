#!/usr/bin/env bash
# The kit's benchmarks, both by default:
#   scan      texinsert's record scan against memchr (Google Benchmark,
#             bench/texinsert_scan_bench.cpp), built optimised (-O2, Release) into build/bench.
#             It scans 256 MiB of random bytes and 256 MiB of 'm' (the magic's first letter) and
#             ends with the scan's figures against its targets: at least half of memchr's
#             throughput on random bytes, at least 1 GB/s on every byte 'm'.
#   programs  each program on GiB-sized generated inputs against cat (hyperfine,
#             bench/programs.sh).
#
# Usage: tools/bench.sh [--scan | --programs] [--quick] [--runs N] [--benchmark_...]
#   --scan, --programs   run only that one
#   --quick, --runs N    for the programs: inputs 16 times smaller; N timed runs each (default 5)
#   --benchmark_...      passed to the scan benchmark (for instance --benchmark_filter=random)
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
  echo "usage: tools/bench.sh [--scan | --programs] [--quick] [--runs N] [--benchmark_...]" >&2
  exit 2
}
scan=1
programs=1
program_args=()
scan_args=()
while [ $# -gt 0 ]; do
  case $1 in
    --scan) programs=0 ;;
    --programs) scan=0 ;;
    --quick) program_args+=(--quick) ;;
    --runs) [ $# -ge 2 ] || usage; program_args+=(--runs "$2"); shift ;;
    --benchmark_*) scan_args+=("$1") ;;
    *) usage ;;
  esac
  shift
done
[ $scan -eq 1 ] || [ $programs -eq 1 ] || usage

if [ $scan -eq 1 ]; then
  bash tools/deps.sh --check g++ cmake ninja-build libbenchmark-dev
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DKIT_BENCH=ON -DKIT_TESTS=OFF >/dev/null
  cmake --build build/bench --target texinsert_bench
  build/bench/bench/texinsert_bench "${scan_args[@]}"
fi
if [ $programs -eq 1 ]; then
  bash bench/programs.sh "${program_args[@]}"
fi

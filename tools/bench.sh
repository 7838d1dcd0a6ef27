#!/usr/bin/env bash
# Builds the benchmarks optimised (-O2, Release) into build/bench and runs them. Extra arguments
# go to the benchmark program (for instance --benchmark_filter=random).
#
# texinsert_bench scans 256 MiB of random bytes and 256 MiB of 'm' (the magic's first letter)
# beside memchr over the same buffers, and ends with the scan's figures against its targets:
# at least half of memchr's throughput on random bytes, at least 1 GB/s on every byte 'm'.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh libbenchmark-dev
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DKIT_BENCH=ON -DKIT_TESTS=OFF >/dev/null
cmake --build build/bench --target texinsert_bench
build/bench/bench/texinsert_bench "$@"

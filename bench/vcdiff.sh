#!/usr/bin/env bash
# The VCDIFF encoder beside xdelta3: a sparse 1 GiB source with 1,000 changed ranges of 64 KiB
# spread evenly (bench/vcdiff_bench.cpp writes them and times the encoder), then `xdelta3 -d`
# applying the delta to a file (hyperfine), and with --xdelta3-e, xdelta3's own delta of the same
# change (`xdelta3 -e`, its size and time) for comparison.
#   bash bench/vcdiff.sh [--xdelta3-e] [--runs N] [-- vcdiff_bench options (--window BYTES, ...)]
# The files go to a scratch folder under TMPDIR (sparse; the decoded output takes 1 GiB).
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
  echo "usage: bench/vcdiff.sh [--xdelta3-e] [--runs N] [-- vcdiff_bench options]" >&2
  exit 2
}
encode=0
runs=5
while [ $# -gt 0 ]; do
  case $1 in
    --xdelta3-e) encode=1 ;;
    --runs) [ $# -ge 2 ] || usage; runs=$2; shift ;;
    --) shift; break ;;
    *) usage ;;
  esac
  shift
done
bash tools/deps.sh --check g++ cmake ninja-build hyperfine xdelta3
cmake -S . -B build/bench-vcdiff -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIT_BENCH=ON \
  -DKIT_TESTS=OFF >/dev/null
cmake --build build/bench-vcdiff --target vcdiff_bench >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/vcdiff-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
target_flag=()
[ $encode -eq 0 ] || target_flag=(--target)
build/bench-vcdiff/bench/vcdiff_bench "$work" --runs "$runs" "${target_flag[@]}" "$@"
# To a file, as players run it, and to /dev/null: the decoder without the disk.
hyperfine --runs "$runs" --warmup 1 \
  -n 'xdelta3 -d (to a file)' "xdelta3 -d -f -s $work/source $work/delta $work/out" \
  -n 'xdelta3 -d -c (to /dev/null)' "xdelta3 -d -c -s $work/source $work/delta >/dev/null"
if [ $encode -eq 1 ]; then
  cmp "$work/out" "$work/target"
  hyperfine --runs 1 -n 'xdelta3 -e' "xdelta3 -e -f -s $work/source $work/target $work/xdelta3.vcdiff"
  echo "xdelta3 -e delta: $(stat -c %s "$work/xdelta3.vcdiff") bytes"
fi

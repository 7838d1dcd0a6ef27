#!/usr/bin/env bash
# Times each program on large generated inputs beside a baseline measured in the same run, and
# prints the ratios.
#   bash bench/programs.sh [--quick] [--runs N]   (tools/bench.sh --programs runs it)
# Inputs are generated once into build/bench-inputs (about 2.3 GiB; --quick: 16 times smaller,
# into build/bench-inputs-quick). The programs are built with -O2 into build/bench-programs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
quick=""
runs=5
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=--quick ;;
    --runs) runs=$2; shift ;;
    *) echo "usage: bench/programs.sh [--quick] [--runs N]" >&2; exit 2 ;;
  esac
  shift
done

bash tools/deps.sh --check cmake ninja-build g++ hyperfine python3 time
cmake -S . -B build/bench-programs -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIT_TESTS=OFF >/dev/null
cmake --build build/bench-programs >/dev/null
bin=$root/build/bench-programs
inputs=$root/build/bench-inputs${quick:+-quick}
if [ ! -f "$inputs/.done" ]; then
  echo "Generating inputs into $inputs"
  rm -rf "$inputs"
  python3 bench/make_inputs.py "$inputs" $quick
  touch "$inputs/.done"
fi
results=$root/build/bench-results
mkdir -p "$results"

# compare NAME BASELINE FLOOR COMMAND: hyperfine the three (warm cache) in one run, keep the JSON
# for the summary. The floor (bench/floor.cpp) is what any journaled in-place write of the same
# change must cost: the reads (the original bytes the journal saves included), the journal, the
# writes and four flushes, nothing else.
compare() {
  hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$results/$1.json" \
    -n baseline "$2" -n floor "$3" -n program "$4"
}
floor=$bin/bench/floor

cd "$inputs/level"
[ -f floor.plan ] || "$floor" plan-textures level.bin floor.plan
compare texinsert-records "cat level.bin > /dev/null" "$floor textures level.bin floor.plan" \
  "$bin/texinsert/texinsert level.bin > /dev/null"
cd "$inputs/random"
[ -f floor.plan ] || "$floor" plan-textures noise.bin floor.plan
compare texinsert-scan "cat noise.bin > /dev/null" "$floor textures noise.bin floor.plan" \
  "$bin/texinsert/texinsert noise.bin > /dev/null"
cd "$inputs/strings"
# sorvane ends with 1 when it went through; its baseline reads the table and writes a flushed copy
# of the target. Its floor writes into a copy of the target of its own (floor.bin); its plan is
# made afresh (untimed), as an earlier floor's plan has another form.
"$floor" plan-strings table.txt ui.bin floor.plan
cp ui.bin floor.bin
compare sorvane "cat table.txt > /dev/null; cp ui.bin ui.copy; sync ui.copy" \
  "$floor strings table.txt floor.bin floor.plan" \
  "$bin/sorvane/sorvane table.txt ui.bin; test \$? -eq 1"
rm -f ui.copy floor.bin
hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$results/sorvane-shuffled.json" \
  -n sorted "$bin/sorvane/sorvane table.txt ui.bin; test \$? -eq 1" \
  -n shuffled "$bin/sorvane/sorvane shuffled.txt ui.bin; test \$? -eq 1"
/usr/bin/time -v "$bin/sorvane/sorvane" shuffled.txt ui.bin 2> "$results/sorvane-time.txt" || true
peak_kib=$(awk -F: '/Maximum resident/ {gsub(/ /, "", $2); print $2}' "$results/sorvane-time.txt")
table_bytes=$(stat -c %s shuffled.txt)
cd "$inputs/fonts100k"
hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$results/brimfold.json" \
  -n 100k "$bin/brimfold/brimfold ui.res > /dev/null" \
  -n 200k "cd ../fonts200k && $bin/brimfold/brimfold ui.res > /dev/null"

python3 - "$results" "$peak_kib" "$table_bytes" <<'PY'
import json, os, sys
results, peak_kib, table_bytes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def means(name):
    with open(os.path.join(results, name + ".json")) as f:
        return [r["median"] for r in json.load(f)["results"]]
print()
print("program / floor and program / baseline, median times of the same run")
# The targets: each program against its floor, and against its plain baseline.
for name, label, floor_target, target in (
        ("texinsert-records", "texinsert, 1 GiB, 1,000 records", 1.15, 2.0),
        ("texinsert-scan", "texinsert, 1 GiB, pure scan", None, 1.0),
        ("sorvane", "sorvane, 1,638,399 lines (baseline: cat table + synced copy)", 1.25, 2.5)):
    base, floor, prog = means(name)
    print(f"{label}")
    wanted = f"target <= {floor_target}; " if floor_target else ""
    print(f"  {'/ floor':53s} {prog / floor:5.2f}  ({wanted}{prog*1000:.0f} ms vs {floor*1000:.0f} ms)")
    print(f"  {'/ baseline':53s} {prog / base:5.2f}  (target <= {target}; {prog*1000:.0f} ms vs {base*1000:.0f} ms)")
sorted_run, shuffled_run = means("sorvane-shuffled")
print(f"{'sorvane, shuffled table / sorted table':55s} {shuffled_run / sorted_run:5.2f}  (target <= 1.1)")
limit = table_bytes + (16 << 20)
print(f"{'sorvane peak memory / (table + 16 MiB)':55s} {peak_kib * 1024 / limit:5.2f}  (target <= 1; {peak_kib // 1024} MiB, table {table_bytes >> 20} MiB)")
small, large = means("brimfold")
print(f"{'brimfold, 200,000 / 100,000 entries':55s} {large / small:5.2f}  (linear: about 2)")
PY

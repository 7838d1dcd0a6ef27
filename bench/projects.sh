#!/usr/bin/env bash
# A translation project at the scale of a game: a strings file of 1,600,000 texts, a data file of
# 4,000 textures of 512 x 512 (1 GiB) and a resource file of 20,000 fonts. Each project step
# (init, check, apply after translating every tenth text, status, update to the game's next
# version with some texts moved and changed) runs once, with its wall time and peak memory, at
# half the size and at the full size, so that the ratio shows whether time and memory grow
# linearly. Then `patchkit check` of a string table of 20,000,000 lines, with its peak memory
# against the table's size.
#   bash bench/projects.sh [--quick]   (--quick: a tenth of the size, a first try)
# Targets: every step's peak memory within the largest game file's changed ranges + 256 MiB; time
# about twice at twice the size; check of the 20M-line table within 1.5 times the table's size.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
divide=1
while [ $# -gt 0 ]; do
  case $1 in
    --quick) divide=10 ;;
    *) echo "usage: bench/projects.sh [--quick]" >&2; exit 2 ;;
  esac
  shift
done

bash tools/deps.sh --check cmake ninja-build g++ python3 time
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIT_BENCH=ON -DKIT_TESTS=OFF \
  >/dev/null
cmake --build build/bench --target patchkit >/dev/null
patchkit=$root/build/bench/patchkit/patchkit
work=$root/build/bench-projects
rm -rf "$work"
mkdir -p "$work"

# make_game FOLDER TEXTS TEXTURES FONTS [NEXT]: the three game files; with NEXT, the next
# version of the same game: every 50th text moved by 64 bytes and every 100th changed.
make_game() {
  python3 - "$@" <<'PY'
import os, random, sys
folder, texts, textures, fonts = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
next_version = len(sys.argv) > 5
os.makedirs(folder, exist_ok=True)
rng = random.Random(5)
words = ["Load", "Save", "Game", "Options", "Quit", "Continue", "Sound", "Music", "Volume",
         "Controls", "Difficulty", "Easy", "Hard", "Level", "Map", "Inventory", "Weapon"]
# Texts in UTF-16 between short runs of binary, each text padded with zero units to its slot.
parts = []
for i in range(texts):
    text = " ".join(rng.choice(words) for _ in range(rng.randint(1, 4))) + " %d" % i
    if next_version and i % 100 == 0:
        text = text.upper()
    units = len(text) + rng.randint(2, 8)
    gap = 8 + (64 if next_version and i % 50 == 0 else 0)
    parts.append(bytes([0x01, 0x80, 0x02, 0x90]) * (gap // 4))
    parts.append(text.encode("utf-16-le") + b"\0\0" * (units - len(text)))
with open(os.path.join(folder, "ui.bin"), "wb") as f:
    f.write(b"".join(parts))

PY
  python3 bench/make_textures.py "$1/level.bin" "$3"
  # The fonts: the bench's generator of resource files, one font in five entries.
  python3 - "$1" "$4" <<'PY'
import os, shutil, sys
sys.dont_write_bytecode = True  # no cache folder left in bench/
sys.path.insert(0, "bench")
import make_inputs as inputs
folder, fonts = sys.argv[1], int(sys.argv[2])
inputs.fonts(folder, "fonts", fonts * 5, 5)
os.replace(os.path.join(folder, "fonts", "ui.res"), os.path.join(folder, "fonts.res"))
shutil.rmtree(os.path.join(folder, "fonts"))  # the font data files of brimfold's bench
PY
}

# measure NAME COMMAND...: wall time and peak memory into $work/NAME.time, output to NAME.out.
measure() {
  local name=$1
  shift
  local status=0
  /usr/bin/time -f "%e %M" -o "$work/$name.time" "$@" >"$work/$name.out" 2>&1 || status=$?
  echo "  $name: exit $status, $(tail -1 "$work/$name.time" | awk '{printf "%s s, %.0f MB", $1, $2 / 1024}')"
}

run_scale() {  # run_scale LABEL TEXTS TEXTURES FONTS
  local label=$1 game=$work/$1/game next=$work/$1/next project=$work/$1/project
  echo "$label: $2 texts, $3 textures, $4 fonts"
  make_game "$game" "$2" "$3" "$4"
  make_game "$next" "$2" "$3" "$4" next
  du -sh "$game" | sed 's/^/  game files: /'
  measure "$label-init" "$patchkit" project init "$project" "$game" --strings ui.bin \
    --textures level.bin --fonts fonts.res
  cd "$project"
  # Every tenth text translated: its own text reversed, which fits its slot.
  python3 - strings/ui.bin.po <<'PY'
import re, sys
path = sys.argv[1]
text = open(path, encoding="utf-8").read()
count = 0
def translate(m):
    global count
    count += 1
    if count % 10:
        return m.group(0)
    return m.group(1) + 'msgstr "' + m.group(2)[::-1] + '"'
text = re.sub(r'(msgid "((?:[^"\\]|\\.)*)"\n)msgstr ""', translate, text)
open(path, "w", encoding="utf-8").write(text)
PY
  measure "$label-check" "$patchkit" project check
  measure "$label-apply" "$patchkit" project apply
  measure "$label-status" "$patchkit" project status
  measure "$label-update" "$patchkit" project update "$next"
  cd "$root"
  rm -rf "${work:?}/${label:?}"
}

run_scale half $((800000 / divide)) $((2000 / divide)) $((10000 / divide))
run_scale full $((1600000 / divide)) $((4000 / divide)) $((20000 / divide))

# check of a string table of 20,000,000 lines (a tenth with --quick) into a target that holds
# them all.
lines=$((20000000 / divide))
python3 - "$work/big" "$lines" <<'PY'
import os, sys
folder, lines = sys.argv[1], int(sys.argv[2])
os.makedirs(folder, exist_ok=True)
with open(os.path.join(folder, "table.txt"), "wb") as f:
    chunk = []
    for i in range(lines):
        chunk.append(b'%X$10 "Text %d"\r\n' % (i * 32, i % 100000))
        if len(chunk) == 100000:
            f.write(b"".join(chunk))
            chunk = []
    f.write(b"".join(chunk))
with open(os.path.join(folder, "ui.bin"), "wb") as f:
    f.truncate(lines * 32)
PY
cd "$work/big"
measure check-table "$patchkit" check table.txt ui.bin
table_bytes=$(stat -c %s table.txt)
cd "$root"

echo
echo "Project steps (wall time, peak memory), half and full size:"
python3 - "$work" "$table_bytes" <<'PY'
import os, sys
work, table_bytes = sys.argv[1], int(sys.argv[2])
def figures(name):
    seconds, kib = open(os.path.join(work, name + ".time")).read().split()[-2:]
    return float(seconds), int(kib) / 1024
for step in ("init", "check", "apply", "status", "update"):
    hs, hm = figures("half-" + step)
    fs, fm = figures("full-" + step)
    print(f"  {step:7s} half {hs:7.1f} s {hm:7.0f} MB   full {fs:7.1f} s {fm:7.0f} MB"
          f"   time x{fs / hs if hs else 0:4.2f}  memory x{fm / hm if hm else 0:4.2f}")
s, m = figures("check-table")
print(f"  check of a {table_bytes / 1e6:.0f} MB table: {s:.1f} s, {m:.0f} MB = "
      f"{m * 2**20 / table_bytes:.2f} times the table (target <= 1.5)")
PY

#!/usr/bin/env bash
# A translation released to players, side by side with the generic binary patch teams use today:
# a data file of 4,000 textures of 512 x 512 (1 GiB), 1,000 of them with a sign of 128 x 32
# pixels redrawn, and a string file of 64 MiB with every tenth of its texts (about 100,000)
# translated. One run each of `patchkit project pack`, `install` and `uninstall`, and of
# `xdelta3 -e` and `xdelta3 -d` over the same change, with wall time, peak memory and the bytes
# written (bench/io_counts.py), and the sizes of the patch and of xdelta3's deltas.
#   bash bench/release.sh [--quick]   (--quick: a tenth of the size, a first try)
# Targets: install <= 0.1 x the time of xdelta3 -d and writing at most the changed bytes plus
# the journal; the patch no larger than xdelta3's deltas; pack <= 0.5 x xdelta3 -e; peak memory
# <= 256 MiB.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
divide=1
while [ $# -gt 0 ]; do
  case $1 in
    --quick) divide=10 ;;
    *) echo "usage: bench/release.sh [--quick]" >&2; exit 2 ;;
  esac
  shift
done

bash tools/deps.sh --check cmake ninja-build g++ python3 time xdelta3 openssl
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIT_BENCH=ON -DKIT_TESTS=OFF \
  >/dev/null
cmake --build build/bench --target patchkit >/dev/null
patchkit=$root/build/bench/patchkit/patchkit
work=$root/build/bench-release
rm -rf "$work"
mkdir -p "$work/game"
textures=$((4000 / divide))
string_bytes=$((64 * 1024 * 1024 / divide))

# The string file: texts in UTF-16 between short runs of binary, each padded with zero units.
python3 - "$work/game/ui.bin" "$string_bytes" <<'PY'
import random, sys
path, size = sys.argv[1], int(sys.argv[2])
rng = random.Random(5)
words = ["Load", "Save", "Game", "Options", "Quit", "Continue", "Sound", "Music", "Volume",
         "Controls", "Difficulty", "Easy", "Hard", "Level", "Map", "Inventory", "Weapon"]
parts, total, i = [], 0, 0
while True:
    text = " ".join(rng.choice(words) for _ in range(rng.randint(1, 4))) + " %d" % i
    slot = (bytes([0x01, 0x80, 0x02, 0x90]) * 2 + text.encode("utf-16-le") +
            b"\0\0" * rng.randint(2, 8))
    if total + len(slot) > size:
        break
    parts.append(slot)
    total += len(slot)
    i += 1
parts.append(b"\x01" * (size - total))
open(path, "wb").write(b"".join(parts))
PY
python3 bench/make_textures.py "$work/game/level.bin" "$textures"
du -sh "$work/game" | sed 's/^/game files: /'

cd "$work"
"$patchkit" project init proj game --strings ui.bin --textures level.bin >/dev/null
# Every tenth text translated (its own text reversed, which fits its slot), and a sign of
# 128 x 32 pixels redrawn in every fourth texture's DDS file: 8 rows of 32 DXT3 blocks.
python3 - proj/strings/ui.bin.po proj/level/DXT3 <<'PY'
import os, re, sys
path, dds_folder = sys.argv[1], sys.argv[2]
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
names = sorted(n for n in os.listdir(dds_folder) if n.endswith(".dds"))
for name in names[::4]:
    with open(os.path.join(dds_folder, name), "r+b") as f:
        for row in range(8):
            f.seek(128 + row * 128 * 16)
            blocks = bytearray(f.read(32 * 16))
            for b in range(32):
                blocks[b * 16 + 8:b * 16 + 12] = bytes([0xFF, 0xFF, row * 8, b])  # colours
            f.seek(128 + row * 128 * 16)
            f.write(blocks)
print(f"{count // 10} texts translated, {len(names[::4])} textures edited")
PY

# measure NAME COMMAND...: wall time, peak memory and I/O into NAME.time and NAME.io.
measure() {
  local name=$1
  shift
  sync
  /usr/bin/time -f "%e %M" -o "$name.time" python3 "$root/bench/io_counts.py" "$@" >"$name.io" 2>&1 \
    || true
  printf '  %-10s %s s, %.0f MB peak, %s written\n' "$name" "$(cut -d' ' -f1 "$name.time" | tail -1)" \
    "$(tail -1 "$name.time" | awk '{print $2 / 1024}')" \
    "$(awk '$1 == "write_bytes" {print $2}' "$name.io") bytes"
}

echo "runs:"
measure pack "$patchkit" project pack game.kpatch proj
# The translated files, for xdelta3: apply on the game, copy, undo.
"$patchkit" project apply proj >/dev/null || true
mkdir -p translated
cp game/level.bin game/ui.bin translated/
"$patchkit" project undo proj >/dev/null
measure xdelta-e sh -c 'xdelta3 -e -f -s game/level.bin translated/level.bin level.xd &&
  xdelta3 -e -f -s game/ui.bin translated/ui.bin ui.xd'
mkdir -p player decoded
cp game/level.bin game/ui.bin player/
measure xdelta-d sh -c 'xdelta3 -d -f -s player/level.bin level.xd decoded/level.bin &&
  xdelta3 -d -f -s player/ui.bin ui.xd decoded/ui.bin'
# What install cannot go below: it checks every file it changes by its SHA-256, and that is one
# pass over them with the same library (libcrypto) as patchkit's.
measure sha256 openssl dgst -sha256 player/level.bin player/ui.bin
measure install "$patchkit" install game.kpatch player
cmp player/level.bin translated/level.bin && cmp player/ui.bin translated/ui.bin &&
  cmp decoded/level.bin translated/level.bin && echo "  install and xdelta3 -d give the same bytes"
measure uninstall "$patchkit" uninstall player
cmp player/level.bin game/level.bin && cmp player/ui.bin game/ui.bin &&
  echo "  uninstall gives the originals back"

python3 - "$work" <<'PY'
import os, sys
work = sys.argv[1]
def time_of(name):
    return float(open(os.path.join(work, name + ".time")).read().split()[-2])
def memory_of(name):
    return int(open(os.path.join(work, name + ".time")).read().split()[-1]) / 1024
def written(name):
    for line in open(os.path.join(work, name + ".io")):
        if line.startswith("write_bytes"):
            return int(line.split()[1].replace(",", ""))
    return 0
size = lambda *names: sum(os.path.getsize(os.path.join(work, n)) for n in names)
patch, xd = size("game.kpatch"), size("level.xd", "ui.xd")
print()
print(f"  patch {patch:,} bytes, xdelta3's deltas {xd:,} bytes: x{patch / xd:.2f} (target <= 1)")
print(f"  pack {time_of('pack'):.2f} s, xdelta3 -e {time_of('xdelta-e'):.2f} s: "
      f"x{time_of('pack') / time_of('xdelta-e'):.2f} (target <= 0.5)")
print(f"  install {time_of('install'):.2f} s, xdelta3 -d {time_of('xdelta-d'):.2f} s: "
      f"x{time_of('install') / time_of('xdelta-d'):.2f} (target <= 0.1)")
print(f"  install {time_of('install'):.2f} s, one SHA-256 pass over its files (openssl dgst) "
      f"{time_of('sha256'):.2f} s: x{time_of('install') / time_of('sha256'):.2f} (the floor: "
      f"xdelta3 -d checks no SHA-256, and flushes nothing to the disk)")
print(f"  install wrote {written('install'):,} bytes, xdelta3 -d {written('xdelta-d'):,}")
print(f"  uninstall {time_of('uninstall'):.2f} s, wrote {written('uninstall'):,} bytes")
print("  peak memory: " + ", ".join(f"{n} {memory_of(n):.0f} MB" for n in
                                    ("pack", "install", "uninstall", "xdelta-e", "xdelta-d")) +
      " (target <= 256)")
PY

#!/usr/bin/env bash
# patchkit's textures at the scale of a game: one data file of COUNT textures of 512 x 512 (1 GiB
# for the default 4,000), extracted as DDS files and PNG pictures, then inserted back with one
# picture edited; each with its wall time and peak memory, and ImageMagick's mogrify turning the
# same DDS files into PNG pictures in the same run, for scale. Then damaged and hostile pictures
# (a 16 x 16 record), each refused in little memory, and the DXT3 encoder's quality beside
# libsquish's cluster fit with the PNG deflate levels (bench/dxt3_quality.cpp).
#   bash bench/textures.sh [--count N]   (N textures; 400 is a quick try)
# Targets for 4,000 textures on the 2-core machine: extract <= 30 s and <= 400 MB, insert <= 10 s
# and <= 400 MB, extract at least 5 times faster than mogrify; hostile pictures <= 64 MiB each.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
count=4000
while [ $# -gt 0 ]; do
  case $1 in
    --count) count=$2; shift ;;
    *) echo "usage: bench/textures.sh [--count N]" >&2; exit 2 ;;
  esac
  shift
done

bash tools/deps.sh --check cmake ninja-build g++ python3 time imagemagick libbenchmark-dev
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIT_BENCH=ON -DKIT_TESTS=OFF \
  >/dev/null
cmake --build build/bench --target patchkit dxt3_quality >/dev/null
patchkit=$root/build/bench/patchkit/patchkit
work=$root/build/bench-textures
rm -rf "$work"
mkdir -p "$work/game" "$work/magick" "$work/hostile"

echo "Generating $count textures of 512 x 512 into $work/game/level.bin"
python3 bench/make_textures.py "$work/game/level.bin" "$count"

# measure NAME COMMAND...: wall time and peak memory into $work/NAME.time
measure() {
  local name=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/$name.time" "$@" >"$work/$name.out"
}
seconds() { tail -1 "$work/$1.time" | cut -d' ' -f1; }
megabytes() { tail -1 "$work/$1.time" | awk '{printf "%.0f", $2 / 1024}'; }

cd "$work/game"
sync
measure extract "$patchkit" extract textures --png level.bin || true
tail -1 "$work/extract.out"
cp -r level/DXT3/*.dds "$work/magick/"
cd "$work/magick"
measure mogrify mogrify -format png ./*.dds || true

cd "$work/game"
/usr/bin/convert level/DXT3/00100000.png -fill red -draw 'point 100,100' PNG32:level/DXT3/00100000.png
measure insert "$patchkit" insert textures level.bin || true
tail -1 "$work/insert.out"

# Hostile pictures for a record of 16 x 16: each in a fresh folder, refused, peak memory.
cd "$work/hostile"
python3 - <<'PY'
import os, struct, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
def png(width, height, stream, depth=8):
    ihdr = struct.pack(">IIBBBBB", width, height, depth, 6, 0, 0, 0)
    body = chunk(b"IHDR", ihdr) + chunk(b"IDAT", stream) + chunk(b"IEND", b"")
    return b"\x89PNG\r\n\x1a\n" + body
raw = (b"\0" + b"\x80" * 64) * 16
good = zlib.compress(raw)
bad_crc = bytearray(png(16, 16, good))
bad_crc[-20] ^= 1  # in the image data, whose CRC no longer fits
# 2 GiB of zero bytes as the image data of a 16 x 16 picture (about 2 MB compressed).
z = zlib.compressobj(1)
zeros = b"\0" * (1 << 20)
hidden = b"".join(z.compress(zeros) for _ in range(2048)) + z.flush()
cases = {
    "bad-crc": bytes(bad_crc),
    "bad-adler": png(16, 16, good[:-1] + bytes([good[-1] ^ 1])),
    "cut-short": png(16, 16, good)[:50],
    "huge-declared": png(16384, 16384, zlib.compress(b"\0" * (1 << 20))),
    "hidden-stream": png(16, 16, hidden),
    "16-bit-huge": png(16384, 16384, zlib.compress(b"\0" * (1 << 20)), depth=16),
}
record = bytearray(0x600)
record[0x20:0x40] = (b"mtib" + struct.pack("<HH", 16, 16) + b"\0" * 8 + struct.pack("<HH", 16, 16) +
                     b"\0" * 4 + struct.pack("<II", 0x400, 256))
for name, data in cases.items():
    os.makedirs(f"{name}/level/DXT3")
    with open(f"{name}/level.bin", "wb") as f:
        f.write(record)
    with open(f"{name}/level/DXT3/00000400.png", "wb") as f:
        f.write(data)
PY
for name in bad-crc bad-adler cut-short huge-declared hidden-stream 16-bit-huge; do
  cd "$work/hostile/$name"
  measure "hostile-$name" "$patchkit" insert textures level.bin || true
done

cd "$root"
echo
echo "$count textures of 512 x 512 ($(( $(stat -c %s "$work/game/level.bin") >> 20 )) MiB):"
printf '  %-44s %7s s  %5s MB\n' "patchkit extract textures --png" "$(seconds extract)" "$(megabytes extract)"
printf '  %-44s %7s s  %5s MB\n' "mogrify -format png (the same DDS files)" "$(seconds mogrify)" "$(megabytes mogrify)"
printf '  %-44s %7s s  %5s MB\n' "patchkit insert textures (one picture edited)" "$(seconds insert)" "$(megabytes insert)"
python3 -c "import sys; print(f'  mogrify / extract: {float(sys.argv[1]) / float(sys.argv[2]):.1f} times (target >= 5)')" \
  "$(seconds mogrify)" "$(seconds extract)"
echo "Hostile pictures (a 16 x 16 record; target: refused, <= 64 MiB):"
for name in bad-crc bad-adler cut-short huge-declared hidden-stream 16-bit-huge; do
  printf '  %-16s %5s MB  %s\n' "$name" "$(megabytes "hostile-$name")" \
    "$(grep -o 'refused: .*' "$work/hostile-$name.out" | cut -c1-110)"
done
echo
build/bench/bench/dxt3_quality

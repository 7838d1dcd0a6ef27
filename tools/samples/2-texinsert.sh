#!/usr/bin/env bash
# texinsert on sample/level.bin (4 KiB with two 16 x 16 texture records: at 0x40 with its pixel
# data at 0x400, and at the odd position 0x61 with its pixel data at 0x800) and the DDS files
# sample/level/DXT3/00000400.dds and 00000800.dds (128-byte header, then 256 pixel bytes).
# Then the way back: texinsert-extract lists the records and writes them out as DXT3 DDS files,
# one is edited, texinsert puts it in.
echo "== texinsert level.bin"
cp level.bin level.bin.before
set +e; "$KIT_BIN/texinsert/texinsert" level.bin; code=$?; set -e
echo "exit code: $code"
echo "texture folders: $(find level -type d | sort | tr '\n' ' ')"
echo "bytes changed: $(cmp -l level.bin.before level.bin | wc -l) of $(stat -c %s level.bin)"
for offset in 0x400 0x800; do
  echo "at $offset, before and after (first 32 of 256 bytes):"
  od -v -A x -t x1z -j "$offset" -N 32 level.bin.before | head -2 | sed 's/^/        /'
  od -v -A x -t x1z -j "$offset" -N 32 level.bin | head -2 | sed 's/^/        /'
done
rm level.bin.before

# The translator's round trip: extract every record's pixel data as a DXT3 DDS file, edit the
# pixels of one, insert again.
echo
echo "== texinsert-extract --list level.bin   (the records)"
"$KIT_BIN/texinsert/texinsert-extract" --list level.bin
echo "== texinsert-extract level.bin   (extract)"
cp level.bin level.bin.before
set +e; "$KIT_BIN/texinsert/texinsert-extract" level.bin 2>&1; code=$?; set -e
echo "exit code: $code"
echo "level.bin unchanged: $(cmp -s level.bin.before level.bin && echo yes || echo NO)"
if command -v identify >/dev/null; then
  identify -format '%f: %w x %h, %C\n' level/DXT3/*.dds | sed 's/^/  /'
fi
echo "header of level/DXT3/00000800.dds (magic, size 124, flags, height, width, linear size, ...):"
od -A x -t x1z -N 32 level/DXT3/00000800.dds | sed 's/^/        /'
echo "== edit: the first DXT3 block (16 bytes) of 00000800.dds becomes \"TRANSLATED PIXEL\""
printf 'TRANSLATED PIXEL' | dd of=level/DXT3/00000800.dds bs=1 seek=128 conv=notrunc status=none
echo "== texinsert level.bin   (insert)"
set +e; "$KIT_BIN/texinsert/texinsert" level.bin 2>&1; code=$?; set -e
echo "exit code: $code"
echo "bytes changed: $(cmp -l level.bin.before level.bin | wc -l), at 0x800 now:"
od -v -A x -t x1z -j 0x800 -N 16 level.bin | head -1 | sed 's/^/        /'
rm level.bin.before

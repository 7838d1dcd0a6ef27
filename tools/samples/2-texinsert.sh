# texinsert on sample/level.bin (4 KiB with two 16 x 16 texture records: at 0x40 with its pixel
# data at 0x400, and at the odd position 0x61 with its pixel data at 0x800) and the DDS files
# sample/level/DXT3/00000400.dds and 00000800.dds (128-byte header, then 256 pixel bytes).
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

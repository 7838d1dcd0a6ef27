#!/usr/bin/env bash
# brimfold on sample/fonts.res (five font entries and a bitmap) and the font data files under
# sample/fonts/ (both made by tests/brimfold/make_sample.py): big and small are inserted, huge is
# too large for its block, menu\title has no file, broken fails the font check. Then the way
# back: brimfold-extract writes every block out, one file is edited, brimfold puts it in.
echo "== brimfold fonts.res"
before=$(mktemp)
folders=$(mktemp)
trap 'rm -f "$before" "$folders"' EXIT
cp fonts.res "$before"
find fonts -type d | sort >"$folders"
echo "font data files:"; find fonts -type f | sort | sed 's/^/  /'
set +e; "$KIT_BIN/brimfold/brimfold" fonts.res 2>&1; code=$?; set -e
echo "exit code: $code"
echo "folders made:"; find fonts -type d | sort | comm -13 "$folders" - | sed 's/^/  /'
echo "fonts.res, changed rows (< before, > after):"
diff <(od -A x -t x1z -v "$before") <(od -A x -t x1z -v fonts.res) | grep '^[<>]' | sed 's/^/  /' || true

# The translator's round trip: extract every font block, edit a few bytes of one, insert again.
echo
echo "== brimfold-extract fonts.res   (extract)"
cp fonts.res "$before"
set +e; "$KIT_BIN/brimfold/brimfold-extract" fonts.res 2>&1; code=$?; set -e
echo "exit code: $code"
echo "fonts/ui/fonts/small.font (block size 0x40 as the first four bytes, then the block):"
od -A x -t x1z -v fonts/ui/fonts/small.font | sed 's/^/  /'
echo "== edit: bytes 4 to 9 of small.font become \"SMALL!\""
printf 'SMALL!' | dd of=fonts/ui/fonts/small.font bs=1 seek=4 conv=notrunc status=none
echo "== brimfold fonts.res   (insert)"
set +e; "$KIT_BIN/brimfold/brimfold" fonts.res 2>&1; code=$?; set -e
echo "exit code: $code"
echo "fonts.res, changed rows (< extracted, > after the insert):"
diff <(od -A x -t x1z -v "$before") <(od -A x -t x1z -v fonts.res) | grep '^[<>]' | sed 's/^/  /' || true

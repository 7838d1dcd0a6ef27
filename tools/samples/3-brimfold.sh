# brimfold on sample/fonts.res (five font entries and a bitmap) and the font data files under
# sample/fonts/ (both made by tests/brimfold/make_sample.py): big and small are inserted, huge is
# too large for its block, menu\title has no file, broken fails the font check.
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

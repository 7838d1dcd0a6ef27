# sorvane on sample/strings.txt (Windows-1251) and sample/ui.bin (four UTF-16 slots).
echo "== sorvane strings.txt ui.bin"
echo "before: $(iconv -f UTF-16LE -t UTF-8 ui.bin)"
set +e; "$KIT_BIN/sorvane/sorvane" strings.txt ui.bin; code=$?; set -e
echo "exit code: $code"
echo "after:  $(iconv -f UTF-16LE -t UTF-8 ui.bin)"
od -A x -t x1 ui.bin | sed 's/^/        /'
echo "ui.err (Windows-1251, shown as UTF-8):"; iconv -f CP1251 -t UTF-8 ui.err

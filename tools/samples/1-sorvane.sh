#!/usr/bin/env bash
# sorvane on sample/strings.txt (Windows-1251) and sample/ui.bin (four UTF-16 slots), then the
# way back: extract the texts as a UTF-8 table, edit it, insert it again.
echo "== sorvane strings.txt ui.bin"
echo "before: $(iconv -f UTF-16LE -t UTF-8 ui.bin)"
set +e; "$KIT_BIN/sorvane/sorvane" strings.txt ui.bin; code=$?; set -e
echo "exit code: $code"
echo "after:  $(iconv -f UTF-16LE -t UTF-8 ui.bin)"
od -A x -t x1 ui.bin | sed 's/^/        /'
echo "ui.err (Windows-1251, shown as UTF-8):"; iconv -f CP1251 -t UTF-8 ui.err

echo
echo "== sorvane-extract --utf8 strings.txt ui.bin ui-utf8.txt   (extract)"
"$KIT_BIN/sorvane/sorvane-extract" --utf8 strings.txt ui.bin ui-utf8.txt
sed 's/^/        /' ui-utf8.txt
echo "== edit: Выход (E -> Quitter, Файл -> Fichier"
sed -i 's/"Выход (E"/"Quitter"/; s/"Файл"/"Fichier"/' ui-utf8.txt
echo "== sorvane ui-utf8.txt ui.bin   (insert)"
"$KIT_BIN/sorvane/sorvane" ui-utf8.txt ui.bin || true
echo "after:  $(iconv -f UTF-16LE -t UTF-8 ui.bin)"

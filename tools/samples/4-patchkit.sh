#!/usr/bin/env bash
# patchkit, the front door, on the same files: check a table, see what an insert would do, insert,
# undo, and extract a table to translate. Exit code 1 means done with warnings.
pk() {
  echo "== patchkit $*"
  set +e; "$KIT_BIN/patchkit/patchkit" "$@"; code=$?; set -e
  echo "exit code: $code"
}
pk check strings.txt ui.bin
pk insert strings --dry-run strings.txt ui.bin
pk insert strings strings.txt ui.bin
echo "after:  $(iconv -f UTF-16LE -t UTF-8 ui.bin)"
pk undo ui.bin
echo "after:  $(iconv -f UTF-16LE -t UTF-8 ui.bin)"
pk extract strings ui.bin ui-scan.txt
sed 's/^/        /' ui-scan.txt

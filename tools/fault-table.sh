#!/usr/bin/env bash
# Runs the six classic programs into the faults they once had and prints one Markdown table of
# what they do now: full disks, outputs cut off, files that shrink under a run, kills, links in
# the way and a target reopened by name.
#
# Usage: bash tools/fault-table.sh [BUILD_FOLDER]        (default: build/native)
#
# It builds nothing. BUILD_FOLDER holds the built programs (sorvane, sorvane-extract, texinsert,
# texinsert-extract, brimfold, brimfold-extract; directly or in sorvane/, texinsert/, brimfold/)
# and the fault library of tests/support, libkit_fault.so (in BUILD_FOLDER/tests/support/ or
# BUILD_FOLDER/tests/; loaded with LD_PRELOAD, its controls are described at the top of
# tests/support/fault_inject.c). Build them first: bash tools/build.sh.
#
# Every row is a real run in a scratch folder (removed at the end). Full disks are small tmpfs
# mounts (mount -t tmpfs -o size=...), so the script must run as root, on Linux, with strace
# installed for the reopen check. The inputs are made by a small Python generator written into
# the scratch folder. Each full-disk case is also run on the ordinary disk to know the whole
# result. A row's verdict:
#   unchanged       the file is byte for byte as before the run, and the run said it failed
#   whole result    the file is what a run with room to spare makes
#   refused         nothing was written and the run said why (links, files that shrank)
#   CRASH / FALSE SUCCESS / CUT-OFF / DAMAGED   a fault: the programs must never show these
# Kill rows kill the program just before its Nth write (KIT_FAULT_KILL_AT=N) for every write of
# a whole run, then run it again without the fault and compare with the whole run (a temporary
# file a killed extractor left is named in the verdict).
# The script's own exit code is 1 when any row shows a fault.
set -uo pipefail

BUILD=$(cd "${1:-build/native}" && pwd) || exit 2
FAULT=""
for f in "$BUILD/tests/support/libkit_fault.so" "$BUILD/tests/libkit_fault.so"; do
  [[ -f $f ]] && { FAULT=$f; break; }
done
[[ -n $FAULT ]] || { echo "missing libkit_fault.so in $BUILD/tests (target kit_fault)" >&2; exit 2; }
[[ $(id -u) == 0 ]] || { echo "needs root for the tmpfs mounts" >&2; exit 2; }

S=$(mktemp -d /tmp/fault-table.XXXXXX)
# The programs, wherever the build put them (BUILD/NAME or BUILD/sorvane/NAME, ...).
BIN=$S/bin
mkdir -p "$BIN"
for program in sorvane sorvane-extract texinsert texinsert-extract brimfold brimfold-extract; do
  for f in "$BUILD/$program" "$BUILD/${program%%-*}/$program"; do
    [[ -x $f && -f $f ]] && { ln -s "$f" "$BIN/$program"; break; }
  done
  [[ -e $BIN/$program ]] || { echo "missing $program in $BUILD (build it first)" >&2; rm -rf "$S"; exit 2; }
done
MOUNTS=()
cleanup() {
  local m
  for m in "${MOUNTS[@]}"; do umount "$m" 2>/dev/null; done
  rm -rf "$S"
}
trap cleanup EXIT
ROWS=()
FAULTS=0

# ---- the input generator -----------------------------------------------------------------------
cat >"$S/gen.py" <<'PY'
import os, random, struct, sys
RNG = random.Random(" ".join(sys.argv[1:]))  # each input its own bytes

def write_sparse(path, data):
    """Writes data leaving every all-zero 4 KiB page a hole."""
    with open(path, "wb") as f:
        f.truncate(len(data))
        zero = bytes(4096)
        for at in range(0, len(data), 4096):
            page = data[at:at + 4096]
            if page != zero[:len(page)]:
                f.seek(at)
                f.write(page)

def res(path, total, block, fill, names):
    """A resource file: one font entry per name (block bytes each), then, when total is given, an
    entry of another class whose data area fills the file up to total bytes (left as holes)."""
    index, base = 0x40, 0x10000
    entries = [(n, True) for n in names] + ([("data\\filler", False)] if total else [])
    addr = lambda p: (p - index - 0x28 + base) & 0xFFFFFFFF
    data = bytearray(index + 0x28 + 0x20 * len(entries))
    data[0:4] = b"daeh"
    struct.pack_into("<II", data, 0x10, index, 0)
    struct.pack_into("<I", data, index, base)
    struct.pack_into("<I", data, index + 0x0C, len(entries))
    names_bytes = b"".join(n.encode() + b"\0" for n, _ in entries)
    for j, (name, font) in enumerate(entries):
        entry = index + 0x28 + 0x20 * j
        at = len(data)
        data[entry:entry + 4] = b"tnof" if font else b"mtib"
        struct.pack_into("<I", data, entry + 0x14, addr(at))
        if font:
            fields = bytearray(0x84)
            for r in range(4):
                fields[0x3C + 0x10 * r:0x40 + 0x10 * r] = b"tnof"
            struct.pack_into("<II", fields, 0x7C, 224, addr(at + 0x84))
            data += fields
            data += RNG.randbytes(block) if fill == "random" else bytes(block)
        else:
            data += bytes(max(0, total - len(data) - len(names_bytes)))
    struct.pack_into("<I", data, 0x14, addr(len(data)) - base - 0x28)
    for j, (name, _) in enumerate(entries):
        struct.pack_into("<I", data, index + 0x28 + 0x20 * j + 0x10, addr(len(data)))
        data += name.encode() + b"\0"
    write_sparse(path, data)

def fonts(folder, block, names):
    for name in names:
        p = os.path.join(folder, *name.split("\\")) + ".font"
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(b"FDAT" + RNG.randbytes(block))

def level(path, total, side, offsets, dds_folder):
    """A data file of total bytes (holes but for the records), one 256-byte-spaced texture record
    per data offset, and a DDS file for each in dds_folder (none when it is '-')."""
    data = bytearray(total)
    for i, off in enumerate(offsets):
        data[64 * i:64 * i + 32] = b"mtib" + struct.pack("<HH", side, side) + bytes(8) + \
            struct.pack("<HH", side, side) + bytes(4) + struct.pack("<II", off, side * side)
    write_sparse(path, data)
    if dds_folder != "-":
        os.makedirs(dds_folder, exist_ok=True)
        for off in offsets:
            with open(os.path.join(dds_folder, "%08X.dds" % off), "wb") as f:
                f.write(bytes(128) + RNG.randbytes(side * side))

def table(path, kind, count, start, step, units):
    """A string table of count slots: kind 'fit' texts fill their slots, 'long' texts are longer
    than their one-unit slots (each goes to the error log)."""
    with open(path, "wb") as f:
        for i in range(count):
            if kind == "fit":
                text = ("line %d " % i * 20)[:units].encode()
                f.write(b'%X$%X "%s"\r\n' % (start + i * step, units, text))
            else:
                text = ("overlong text number %d, " % i * 6).encode()
                f.write(b'%X$1 "%s"\r\n' % (start + i * step, text))

def strings(path, size):
    """A target full of UTF-16LE words (what --scan finds)."""
    data = bytearray()
    i = 0
    while len(data) < size:
        data += ("word%06d" % i).encode("utf-16-le") + b"\0\0"
        i += 1
    with open(path, "wb") as f:
        f.write(bytes(data[:size]))

cmd, args = sys.argv[1], sys.argv[2:]
if cmd == "res":
    res(args[0], int(args[1]), int(args[2]), args[3], args[4:])
elif cmd == "fonts":
    fonts(args[0], int(args[1]), args[2:])
elif cmd == "level":
    level(args[0], int(args[1]), int(args[2]), [int(x, 0) for x in args[4:]], args[3])
elif cmd == "table":
    table(args[0], args[1], *[int(x, 0) for x in args[2:]])
elif cmd == "strings":
    strings(args[0], int(args[1]))
elif cmd == "sparse":
    with open(args[0], "wb") as f:
        f.truncate(int(args[1]))
PY
gen() { python3 "$S/gen.py" "$@"; }

# ---- helpers -----------------------------------------------------------------------------------
# desc FILE...: "SIZE B, sha PREFIX" for each file ("missing" when there is none), "; " between.
desc() {
  local f out=() size
  for f in "$@"; do
    if [[ -L $f ]]; then
      out+=("${f##*/} link")
    elif [[ -f $f ]]; then
      size=$(stat -c %s "$f")
      out+=("$size B, $(sha256sum "$f" | cut -c1-8)")
    else
      out+=("missing")
    fi
  done
  local IFS=';' joined
  joined="${out[*]}"
  echo "${joined//;/; }"
}
# digest FILE...: one hash of the files' names, sizes and contents (missing files count).
digest() {
  local f
  for f in "$@"; do
    if [[ -f $f ]]; then echo "$f $(sha256sum <"$f")"; else echo "$f missing"; fi
  done | sha256sum | cut -c1-16
}
# mount_disk NAME SIZE: a fresh tmpfs of SIZE at $S/NAME.
mount_disk() {
  mkdir -p "$S/$1"
  mount -t tmpfs -o "size=$2" tmpfs "$S/$1" || { echo "mount failed" >&2; exit 2; }
  MOUNTS+=("$S/$1")
}
# run DIR CMD...: runs CMD in DIR; sets RC and MSG (first line of stdout+stderr, and its last
# line when there are more, shortened; brimfold's two banner lines left out) and keeps the whole output in $S/out.txt.
run() {
  local dir=$1
  shift
  (cd "$dir" && "$@") >"$S/out.txt" 2>&1
  RC=$?
  local first last
  first=$(grep -vE "$BANNER" "$S/out.txt" | head -n1 | sed "s#$S/##g" | cut -c1-80)
  last=$(grep -vE "$BANNER" "$S/out.txt" | tail -n1 | sed "s#$S/##g" | cut -c1-80)
  MSG=$first
  [[ $(grep -cvE "$BANNER" "$S/out.txt") -gt 1 && $last != "$first" ]] && MSG="$first … $last"
}
# The lines brimfold prints on every start, left out of MSG.
BANNER='^(Inserter of DATA|  Usage - Brimfold <File> )$'
# pick PATTERN: MSG becomes the first output line matching PATTERN (when there is one).
pick() {
  local line
  line=$(grep -m1 -E "$1" "$S/out.txt" | sed "s#$S/##g" | cut -c1-90)
  [[ -n $line ]] && MSG=${line//|/\\|}
  MSG=${MSG//|/\\|}
}
# crashed RC: true for a death by a signal other than our own SIGKILL.
crashed() { [[ $1 -ge 128 && $1 -le 160 && $1 != 137 && $1 != 253 && $1 != 254 && $1 != 255 ]]; }
row() {
  ROWS+=("| $1 | $2 | $3 | $4 | ${5:-} | $6 |")
  case $6 in *CRASH* | *FALSE* | *CUT-OFF* | *DAMAGED* | *NO* | *REOPENED* | *MISLEADING*) FAULTS=$((FAULTS + 1)) ;; esac
}
# verdict RC OK_CODE BEFORE AFTER WHOLE: for an in-place run that may fail.
verdict() {
  local rc=$1 ok=$2 before=$3 after=$4 whole=$5
  if crashed "$rc"; then
    echo "CRASH (signal $((rc - 128)))"
  elif [[ $after == "$whole" ]]; then
    echo "whole result"
  elif [[ $rc == "$ok" ]]; then
    echo "FALSE SUCCESS (not the whole result)"
  elif [[ $after == "$before" ]]; then
    echo "unchanged"
  else
    echo "DAMAGED (neither before nor whole)"
  fi
}
# no_inserted: the output claims nothing was inserted or extracted.
claims() { grep -cE ' - (Inserted|Extracted)$' "$S/out.txt"; }

# ---- full disks --------------------------------------------------------------------------------
# full_disk_case LABEL OK_CODE FILE_ON_DISK WORKDIR CMD...: FILE_ON_DISK is already on the tmpfs;
# the same run is repeated on a copy of the whole scratch setup on the ordinary disk first.
full_disk_inplace() {
  local label=$1 ok=$2 disk=$3 file=$4 cwd=$5
  shift 5
  local ref=$S/ref-$disk
  rm -rf "$ref" && cp -a --sparse=always "$S/$disk" "$ref"
  local refcwd=${cwd/$S\/$disk/$ref} ; local reffile=${file/$S\/$disk/$ref}
  local refcmd=("${@//$S\/$disk/$ref}")
  run "$refcwd" "${refcmd[@]}"
  local whole
  whole=$(desc "$reffile")
  local before
  before=$(desc "$file")
  run "$cwd" "$@"
  local after
  after=$(desc "$file")
  local v
  v=$(verdict "$RC" "$ok" "$before" "$after" "$whole")
  if [[ $v == unchanged && $(claims) != 0 ]]; then v="FALSE SUCCESS (claims a change)"; fi
  # A failure must be told as one of the full disk's files (the file, its journal or its log).
  if [[ $RC != "$ok" ]] && ! grep -qF "$S/$disk/" "$S/out.txt"; then
    v="$v; MISLEADING message: it names no file on the full disk"
  elif [[ $RC != "$ok" ]] && ! grep -qE "No space left on device|is its disk full\?" "$S/out.txt"; then
    # A hole of a sparse file on a full tmpfs cannot even be read: the run says so.
    v="$v; MISLEADING message: the reason is not the full disk"
  fi
  [[ -e $file-journal ]] && v="$v, journal left"
  row "$label" "$before" "$after" "$RC" "$MSG" "$v"
}

# sorvane growing a target: 1,024 slots of 64 units past the end of a 4 KiB target (128 KiB).
mount_disk d1 64k
head -c 4096 /dev/urandom >"$S/d1/ui.bin"
gen table "$S/grow.txt" fit 1024 0x2000 0x82 64
full_disk_inplace "sorvane, full disk, growing the target (64 KiB tmpfs)" 1 d1 "$S/d1/ui.bin" \
  "$S" "$BIN/sorvane" "$S/grow.txt" "$S/d1/ui.bin"

# sorvane into a sparse 16 MiB target: one slot in every 4 KiB page.
mount_disk d2 64k
gen sparse "$S/d2/ui.bin" $((16 << 20))
gen table "$S/sparse.txt" fit 4096 0 0x1000 16
full_disk_inplace "sorvane, full disk, sparse 16 MiB target" 1 d2 "$S/d2/ui.bin" \
  "$S" "$BIN/sorvane" "$S/sparse.txt" "$S/d2/ui.bin"

# sorvane whose error log (about 700,000 bytes) does not fit.
mount_disk d3 64k
head -c 16384 /dev/zero >"$S/d3/ui.bin"
gen table "$S/long.txt" long 4000 0 4 1
full_disk_inplace "sorvane, full disk, ~700 KB error log" 1 d3 "$S/d3/ui.bin" \
  "$S" "$BIN/sorvane" "$S/long.txt" "$S/d3/ui.bin"
row "  the error log of that run" "-" "$(desc "$S/d3/ui.err")" "" "" \
  "$(if [[ $(stat -c %s "$S/ref-d3/ui.err" 2>/dev/null) == $(stat -c %s "$S/d3/ui.err" 2>/dev/null) ]]; then echo "whole log"; elif [[ $RC == 22 ]]; then echo "part of the log, the run said it failed (exit 22)"; else echo "CUT-OFF log"; fi) (whole log: $(desc "$S/ref-d3/ui.err"))"

# texinsert into a sparse 16 MiB data file: three 256 x 256 records whose data lie in holes.
mount_disk d4 128k
gen level "$S/d4/level.bin" $((16 << 20)) 256 "$S/work4/level/DXT3" 0x100000 0x500000 0x900000
mkdir -p "$S/work4"
full_disk_inplace "texinsert, full disk, sparse 16 MiB data file" 0 d4 "$S/d4/level.bin" \
  "$S/work4" "$BIN/texinsert" "$S/d4/level.bin"

# texinsert into an allocated data file on a disk with 8 KiB left (no room for the journal).
mount_disk d5 136k
gen level "$S/d5/level.bin" $((128 << 10)) 64 "$S/work5/level/DXT3" 0x4000 0x8000
python3 -c "import sys; open(sys.argv[1],'r+b').write(bytes([1])*(128<<10))" "$S/d5/level.bin"
gen level "$S/records.tmp" 4096 64 "$S/work5/level/DXT3" 0x4000 0x8000
dd if="$S/records.tmp" of="$S/d5/level.bin" bs=4096 count=1 conv=notrunc status=none
full_disk_inplace "texinsert, full disk, allocated file, no room for the journal" 0 d5 \
  "$S/d5/level.bin" "$S/work5" "$BIN/texinsert" "$S/d5/level.bin"

# brimfold into a sparse 16 MiB resource file: three 64 KiB font blocks that are holes.
mount_disk d6 256k
gen res "$S/d6/ui.res" $((16 << 20)) 65536 zero 'f\a1' 'f\a2' 'f\a3'
gen fonts "$S/d6/ui" 65536 'f\a1' 'f\a2' 'f\a3'
full_disk_inplace "brimfold, full disk, sparse 16 MiB file, 64 KiB font blocks" 0 d6 \
  "$S/d6/ui.res" "$S/d6" "$BIN/brimfold" "$S/d6/ui.res"

# sorvane-extract --scan writing a ~600 KB table into 64 KiB.
mount_disk d7 64k
gen strings "$S/scan.bin" $((512 << 10))
run "$S" "$BIN/sorvane-extract" --scan "$S/scan.bin" "$S/scan-whole.txt"
whole=$(desc "$S/scan-whole.txt")
run "$S" "$BIN/sorvane-extract" --scan "$S/scan.bin" "$S/d7/new.txt"
left=$(find "$S/d7" -mindepth 1 -printf '%f ')
v=$(if crashed "$RC"; then echo CRASH; elif [[ $(desc "$S/d7/new.txt") == "$whole" ]]; then echo "whole result"; elif [[ $RC == 0 ]]; then echo "FALSE SUCCESS"; elif [[ -z $left ]]; then echo "refused: no table, no temporary file"; else echo "CUT-OFF output left: $left"; fi)
row "sorvane-extract --scan, full disk (whole table: $whole)" "missing" \
  "$(desc "$S/d7/new.txt")" "$RC" "$MSG" "$v"

# brimfold-extract of five 64 KiB blocks onto a disk with room for about one, then, with the
# space freed, brimfold over whatever the extraction left.
mount_disk d8 420k
gen res "$S/d8/big.res" 0 65536 random 'a1' 'a2' 'a3' 'a4' 'a5'
cp "$S/d8/big.res" "$S/big-ref.res"
run "$S" "$BIN/brimfold-extract" "$S/big-ref.res"
outs=() ; wholes=()
for n in 1 2 3 4 5; do outs+=("$S/d8/big/a$n.font"); wholes+=("$S/big-ref/a$n.font"); done
before=$(desc "$S/d8/big.res")
run "$S/d8" "$BIN/brimfold-extract" "$S/d8/big.res"
cut=""
for n in 0 1 2 3 4; do
  if [[ -f ${outs[$n]} ]] && ! cmp -s "${outs[$n]}" "${wholes[$n]}"; then cut="$cut a$((n + 1))"; fi
done
left=$(find "$S/d8/big" -mindepth 1 ! -name '*.font' -printf '%f ')
v=$(if crashed "$RC"; then echo CRASH; elif [[ -n $cut ]]; then echo "CUT-OFF:$cut"; elif [[ -n $left ]]; then echo "CUT-OFF temporary files: $left"; elif [[ $RC == 0 && $(digest "${outs[@]}") != $(digest "${wholes[@]}") ]]; then echo "FALSE SUCCESS"; else echo "each output whole or absent"; fi)
row "brimfold-extract, full disk, five 65,540-byte outputs (420 KiB tmpfs)" \
  "a1..a5 missing" "$(desc "${outs[@]}")" "$RC" "$MSG ($(grep -c 'Cannot write' "$S/out.txt") x Cannot write)" "$v"
mount -o remount,size=4m "$S/d8"
run "$S/d8" "$BIN/brimfold" "$S/d8/big.res"
after=$(desc "$S/d8/big.res")
v=$(if crashed "$RC"; then echo CRASH; elif [[ $after == "$before" ]]; then echo "unchanged (every block kept)"; else echo "DAMAGED: blocks changed"; fi)
row "  then, space freed: brimfold big.res" "$before" "$after" "$RC" \
  "$(grep -c ' - Inserted' "$S/out.txt") x Inserted" "$v"

# ---- files that shrink under a run -------------------------------------------------------------
# shrink LABEL SUFFIX FILE CUT OK CWD CMD...: FILE is cut to CUT bytes the first time the run
# opens a path ending in SUFFIX.
shrink() {
  local label=$1 suffix=$2 file=$3 cut=$4 ok=$5 cwd=$6
  shift 6
  local before
  before=$(desc "$file")
  rm -f "$S/fault.log"
  run "$cwd" env LD_PRELOAD="$FAULT" KIT_FAULT_LOG="$S/fault.log" \
    KIT_FAULT_TRUNCATE_ON_OPEN="$suffix:$file:$cut" "$@"
  local after v
  after=$(desc "$file")
  if ! grep -q '^truncate ' "$S/fault.log" 2>/dev/null; then
    v="(no cut made: the run never opened *$suffix)"
  elif crashed "$RC"; then
    v="CRASH (signal $((RC - 128)))"
  elif [[ $RC == "$ok" || $(claims) != 0 ]]; then
    v="FALSE SUCCESS"
  elif [[ $(stat -c %s "$file") == "$cut" ]]; then
    v="refused (file left as cut)"
  else
    v="DAMAGED"
  fi
  row "$label" "$before" "$after" "$RC" "$MSG" "$v"
}
mkdir -p "$S/shrink"
gen level "$S/shrink/level.bin" $((256 << 10)) 256 "$S/shrink/level/DXT3" 0x10000 0x30000
shrink "texinsert, data file cut to 4 KiB when a DDS file is opened" .dds \
  "$S/shrink/level.bin" 4096 0 "$S/shrink" "$BIN/texinsert" level.bin
gen res "$S/shrink/ui.res" 0 65536 random 'a1' 'a2' 'a3'
gen fonts "$S/shrink/ui" 65536 'a1' 'a2' 'a3'
shrink "brimfold, resource file cut to 4 KiB when a font file is opened" .font \
  "$S/shrink/ui.res" 4096 0 "$S/shrink" "$BIN/brimfold" ui.res
head -c $((1 << 20)) /dev/urandom >"$S/shrink/t.bin"
gen table "$S/shrink/t.txt" fit 64 0x80000 0x1000 16
shrink "sorvane, target cut to 4 KiB when the journal is opened" -journal \
  "$S/shrink/t.bin" 4096 1 "$S/shrink" "$BIN/sorvane" t.txt t.bin

# ---- kills -------------------------------------------------------------------------------------
# kills LABEL SETUP CWD FILES CMD...: SETUP (a function) makes fresh inputs; FILES (a space
# separated list) are compared. For N = 1 .. the writes of a whole run, the run is killed just
# before write N, then run again without a fault.
kills() {
  local label=$1 setup=$2 cwd=$3 files=$4
  shift 4
  local -a fl
  read -r -a fl <<<"$files"
  $setup
  rm -f "$S/fault.log"
  run "$cwd" env LD_PRELOAD="$FAULT" KIT_FAULT_LOG="$S/fault.log" "$@"
  local whole count n before killed rerun v
  whole=$(digest "${fl[@]}")
  count=$(grep -cvE '^(truncate|fsync|fdatasync|rename|unlink) ' "$S/fault.log")
  for ((n = 1; n <= count; n++)); do
    $setup
    before=$(desc "${fl[0]}")
    # (bash's own "Killed" notice left out)
    { run "$cwd" env LD_PRELOAD="$FAULT" KIT_FAULT_KILL_AT=$n "$@"; } 2>/dev/null
    local krc=$RC
    killed=$(desc "${fl[0]}")
    local leftover
    leftover=$(find "$cwd" -type f -name '.*.tmp-*' -printf '%P\n' | xargs)
    run "$cwd" "$@"
    rerun=$(digest "${fl[@]}")
    if crashed "$RC"; then v="CRASH on the rerun";
    elif [[ $rerun == "$whole" ]]; then v="killed at write $n, rerun: equals a whole run: yes";
    else v="killed at write $n, rerun: equals a whole run: NO"; fi
    [[ -n $(find "$cwd" -maxdepth 1 -name '*-journal') ]] && v="$v (journal left)"
    [[ -n $leftover ]] && v="$v (the kill left $leftover; after the rerun: $(find "$cwd" -type f -name '.*.tmp-*' -printf '%P\n' | xargs | grep . || echo gone))"
    row "$label, killed at write $n of $count" "$before" "$killed → rerun $(desc "${fl[0]}")" \
      "$krc, rerun $RC" "$MSG" "$v"
  done
}
setup_sorvane() {
  rm -rf "$S/k1" && mkdir -p "$S/k1"
  head -c 8192 /dev/zero | tr '\0' 'x' >"$S/k1/ui.bin"
  gen table "$S/k1/t.txt" fit 8 0x1000 0x1000 16
}
kills "sorvane (growing)" setup_sorvane "$S/k1" "$S/k1/ui.bin $S/k1/ui.err" \
  "$BIN/sorvane" t.txt ui.bin
setup_texinsert() {
  rm -rf "$S/k2" && mkdir -p "$S/k2"
  gen level "$S/k2/level.bin" $((64 << 10)) 64 "$S/k2/level/DXT3" 0x4000 0x8000 0xC000
}
kills "texinsert" setup_texinsert "$S/k2" "$S/k2/level.bin" "$BIN/texinsert" level.bin
setup_brimfold() {
  rm -rf "$S/k3" && mkdir -p "$S/k3"
  gen res "$S/k3/ui.res" 0 4096 random 'f\a1' 'f\a2' 'f\a3'
  gen fonts "$S/k3/ui" 4096 'f\a1' 'f\a2' 'f\a3'
}
kills "brimfold" setup_brimfold "$S/k3" "$S/k3/ui.res" "$BIN/brimfold" ui.res
setup_bx() {
  rm -rf "$S/k4" && mkdir -p "$S/k4"
  gen res "$S/k4/ui.res" 0 4096 random 'a1' 'a2'
  mkdir -p "$S/k4/ui" && echo "an older a1.font" >"$S/k4/ui/a1.font"
}
kills "brimfold-extract (an older a1.font there)" setup_bx "$S/k4" \
  "$S/k4/ui/a1.font $S/k4/ui/a2.font" "$BIN/brimfold-extract" ui.res
setup_tx() {
  rm -rf "$S/k5" && mkdir -p "$S/k5"
  gen level "$S/k5/level.bin" $((64 << 10)) 64 - 0x4000 0x8000
  python3 -c "import sys; f=open(sys.argv[1],'r+b'); f.seek(0x4000); f.write(b'pixels '*5000)" \
    "$S/k5/level.bin"
  mkdir -p "$S/k5/level/DXT3" && echo "an older DDS file" >"$S/k5/level/DXT3/00004000.dds"
}
kills "texinsert-extract (an older 00004000.dds there)" setup_tx "$S/k5" \
  "$S/k5/level/DXT3/00004000.dds $S/k5/level/DXT3/00008000.dds" "$BIN/texinsert-extract" level.bin
setup_sx() {
  rm -rf "$S/k6" && mkdir -p "$S/k6"
  gen strings "$S/k6/ui.bin" $((64 << 10))
  echo "an older table" >"$S/k6/new.txt"
}
kills "sorvane-extract --scan (an older table there)" setup_sx "$S/k6" "$S/k6/new.txt" \
  "$BIN/sorvane-extract" --scan ui.bin new.txt

# ---- links -------------------------------------------------------------------------------------
mkdir -p "$S/l1/s/ui" "$S/l1/s/outside"
gen res "$S/l1/s.res" 0 64 random 'ui\a'
echo "victim's own text" >"$S/l1/s/outside/victim.txt"
ln -s ../outside/victim.txt "$S/l1/s/ui/a.font"
before=$(desc "$S/l1/s/outside/victim.txt")
run "$S/l1" "$BIN/brimfold-extract" s.res
after=$(desc "$S/l1/s/outside/victim.txt")
row "brimfold-extract, s/ui/a.font -> ../outside/victim.txt (the victim)" "$before" "$after" \
  "$RC" "$MSG" "$(if crashed "$RC"; then echo CRASH; elif [[ $after == "$before" && -L $S/l1/s/ui/a.font ]]; then echo "refused, victim unchanged"; else echo "DAMAGED: written through the link"; fi)"

mkdir -p "$S/l2/elsewhere"
gen res "$S/l2/s.res" 0 64 random 'ui\a'
mkdir -p "$S/l2/s" && ln -s ../elsewhere "$S/l2/s/ui"
run "$S/l2" "$BIN/brimfold-extract" s.res
left=$(find "$S/l2/elsewhere" -mindepth 1 -printf '%f ')
row "brimfold-extract, linked folder s/ui -> ../elsewhere" "elsewhere/ empty" \
  "elsewhere/: ${left:-empty}" "$RC" "$MSG" \
  "$(if crashed "$RC"; then echo CRASH; elif [[ -z $left ]]; then echo "refused, nothing outside the base"; else echo "DAMAGED: output outside the base"; fi)"

mkdir -p "$S/l3/a/DXT3"
gen level "$S/l3/a.bin" 8192 16 - 0x400
gen level "$S/l3/b.bin" 8192 16 - 0x800
python3 -c "import sys; f=open(sys.argv[1],'r+b'); f.seek(4096); f.write(b'b data '*500)" "$S/l3/b.bin"
ln -s ../../b.bin "$S/l3/a/DXT3/00000400.dds"
before=$(desc "$S/l3/b.bin")
run "$S/l3" "$BIN/texinsert-extract" a.bin b.bin
pick 'Link|data file'
after=$(desc "$S/l3/b.bin")
row "texinsert-extract a.bin b.bin, a/DXT3/00000400.dds -> ../../b.bin (b.bin)" "$before" \
  "$after" "$RC" "$MSG" "$(if crashed "$RC"; then echo CRASH; elif [[ $after == "$before" ]]; then echo "refused, other input unchanged"; else echo "DAMAGED: other input overwritten"; fi)"

# ---- the target reopened by name ---------------------------------------------------------------
mkdir -p "$S/r"
head -c 4096 /dev/zero >"$S/r/ui.bin"
gen table "$S/r/t.txt" fit 16 0x2000 0x100 16
before=$(desc "$S/r/ui.bin")
run "$S/r" strace -f -qq -o "$S/r.strace" -e trace=open,openat,creat,truncate "$BIN/sorvane" t.txt ui.bin
opens=$(grep -cE '"ui\.bin"' "$S/r.strace")
row "sorvane growing a target: opens of ui.bin by name (strace)" "$before" "$(desc "$S/r/ui.bin")" \
  "$RC" "$MSG" "$(if [[ $opens == 1 ]]; then echo "opened once by name, grown through that descriptor"; else echo "REOPENED by name: $opens opens"; fi)"

# ---- the table ---------------------------------------------------------------------------------
echo "| case | file before (size, sha256) | file after | exit code | message (first line) | verdict |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${ROWS[@]}"
echo
echo "$((${#ROWS[@]})) rows, $FAULTS showing a fault."
[[ $FAULTS == 0 ]]

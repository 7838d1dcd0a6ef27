#!/usr/bin/env python3
"""Runs two builds of sorvane and texinsert on the same inputs and compares what they leave.

Usage: python3 tools/same-output.py OLD_BUILD NEW_BUILD [--bench INPUTS] [--seed N]

OLD_BUILD and NEW_BUILD are build folders holding sorvane/sorvane and texinsert/texinsert (for
instance one of main, built from `git worktree add`, and one of the branch). Each case runs in two
scratch folders with the same inputs, one per build; the targets and data files, the error logs,
every other file left behind, standard output, standard error and the exit code must be equal
byte for byte. Cases:

  24 random string tables: escapes, raw control bytes and NULs, bad lines, slot lengths out of
     range, texts cut to their slots, growth past the target's end, UTF-8 tables (valid and not),
     a tail without CR LF, with and without the third argument; and 4 such tables of several MiB;
  12 random texture data files of 1 to 9 MiB (above and below the scan's 4 MiB parts): records
     at any alignment, overlapping and out of the file, DDS files missing, short and holding
     further records;
  --bench INPUTS: the bench inputs of bench/programs.sh (sorted and shuffled tables, the sorted
     one with every slot halved so that about half of its texts are cut and logged, 1 GiB data
     file with 1,000 records), copied into the scratch folders.

Prints one line per case and ends with 0 when everything is equal, 1 otherwise.
"""
import argparse
import filecmp
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile


def run(program, args, cwd):
    done = subprocess.run([program, *args], cwd=cwd, capture_output=True)
    return done.returncode, done.stdout, done.stderr


def tree(folder):
    """Every file below `folder` with its bytes, and every folder."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs:
            found[os.path.relpath(os.path.join(root, name), folder) + "/"] = None
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = f.read()
    return found


def compare(label, old, new, old_dir, new_dir, big=()):
    """`big` names files compared by filecmp rather than held in memory."""
    problems = []
    for what, a, b in zip(("exit code", "stdout", "stderr"), old, new):
        if a != b:
            problems.append(what)
    for name in big:
        if not filecmp.cmp(os.path.join(old_dir, name), os.path.join(new_dir, name), shallow=False):
            problems.append(name)
    if not big:
        old_tree, new_tree = tree(old_dir), tree(new_dir)
        for name in sorted(set(old_tree) | set(new_tree)):
            if old_tree.get(name, b"<missing>") != new_tree.get(name, b"<missing>"):
                problems.append(name)
    print(f"{label}: {'equal' if not problems else 'DIFFERENT: ' + ', '.join(problems)}"
          f" (exit {old[0]}, {len(old[1])} bytes of stdout, {len(old[2])} of stderr)")
    return not problems


def random_text(rng, utf8):
    parts = []
    for _ in range(rng.randint(0, 12)):
        kind = rng.random()
        if kind < 0.35:
            parts.append(bytes(rng.choice(b"abcdefXYZ .,!?\"'$") for _ in range(rng.randint(1, 20))))
        elif kind < 0.5:
            parts.append(bytes(rng.randint(0xC0, 0xFF) for _ in range(rng.randint(1, 10)))
                         if not utf8 else "привет мир €𝄞".encode()[: rng.randint(1, 25)])
        elif kind < 0.65:
            parts.append(b"@%02X" % rng.randint(0, 255) if rng.random() < 0.7 else
                         b"@%02x" % rng.randint(0, 255))
        elif kind < 0.72:
            parts.append(b"@@")
        elif kind < 0.8:
            parts.append(bytes([rng.randint(1, 0x1F)]))
        elif kind < 0.84:
            parts.append(b"\0")
        elif kind < 0.9:
            parts.append(rng.choice([b"@", b"@G1", b"@-1", b"@ 5", b"@0x", b"\r", b"\n"]))
        else:
            parts.append(bytes(rng.randint(0x80, 0xBF) for _ in range(rng.randint(1, 4))))
    return b"".join(parts)


def random_table(rng, target_size, count=None):
    utf8 = rng.random() < 0.25
    lines = []
    for _ in range(count or rng.randint(50, 600)):
        kind = rng.random()
        offset = rng.randint(0, target_size * 2 if rng.random() < 0.05 else max(target_size - 2, 0))
        slot = rng.randint(0, 48)
        if kind < 0.05:
            slot = rng.choice([0x2001, 0xFFFF, 0x8000, 0x1FFF, 0x10000 + 4])
        text = random_text(rng, utf8)
        if kind < 0.75:
            line = b'%X$%X "%s"' % (offset, slot, text)
        elif kind < 0.82:
            line = b'%X %X "%s"   ' % (offset, slot, text)
        elif kind < 0.86:
            line = b'%X$%X$77 "%s"' % (offset, slot, text)
        elif kind < 0.9:
            line = b'%X$%X "%s' % (offset, slot, text)  # one quote
        elif kind < 0.93:
            line = b"%X$%X" % (offset, slot)  # no space
        elif kind < 0.96:
            line = b' %X$%X "%s"' % (offset, slot, text)
        else:
            line = rng.choice([b"", b"   ", b'zz$qq "x"', b'-0$4 "minus"', b'0x10$0X4 "hex"'])
        lines.append(line)
    body = b"\r\n".join(lines)
    if rng.random() < 0.7:
        body += b"\r\n"
    return (b"\xEF\xBB\xBF" if utf8 else b"") + body


def run_both(label, builds, scratch, program, args, files, big=()):
    """Runs `program` of both builds in scratch folders holding `files` (name: bytes, or the path
    of a file or folder to copy) and compares what they leave."""
    results = []
    dirs = []
    for build in builds:
        folder = tempfile.mkdtemp(dir=scratch)
        for name, content in files.items():
            path = os.path.join(folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if isinstance(content, bytes):
                with open(path, "wb") as f:
                    f.write(content)
            elif os.path.isdir(content):
                shutil.copytree(content, path)
            else:
                shutil.copy(content, path)
        results.append(run(os.path.join(build, program, program), args, folder))
        dirs.append(folder)
    ok = compare(label, results[0], results[1], *dirs, big=big)
    for folder in dirs:
        shutil.rmtree(folder)
    return ok


def strings_cases(builds, scratch, rng):
    ok = True
    for case in range(24):
        target_size = rng.choice([0, 16, 4096, 65536, 300000])
        table = random_table(rng, max(target_size, 64))
        target = rng.randbytes(target_size) if target_size else b"\0" * 64
        args = ["table.txt", "ui.bin"] + (["x"] if case % 3 == 2 else [])
        ok &= run_both(f"sorvane random table {case + 1:2d}", builds, scratch, "sorvane", args,
                       {"table.txt": table, "ui.bin": target})
    # Tables of several MiB, which sorvane plans in two parts at once.
    for case in range(4):
        target_size = rng.choice([65536, 300000, 4 << 20])
        table = random_table(rng, target_size, count=rng.randint(90000, 160000))
        args = ["table.txt", "ui.bin"] + (["x"] if case % 2 else [])
        ok &= run_both(f"sorvane large random table {case + 1}", builds, scratch, "sorvane", args,
                       {"table.txt": table, "ui.bin": rng.randbytes(target_size)})
    return ok


def texture_case(rng, folder_rng_seed):
    """A data file and its DDS files, as (name, bytes) pairs."""
    rng = random.Random(folder_rng_seed)
    size = rng.choice([1, 3, 5, 9]) << 20
    data = bytearray(rng.randbytes(size))
    files = {}
    for _ in range(rng.randint(5, 60)):
        side_w = rng.choice([16, 32, 64, 128])
        side_h = rng.choice([16, 32, 64])
        data_size = side_w * side_h
        position = rng.randint(0, size - 48)
        data_offset = rng.randint(0, size - 1) if rng.random() < 0.1 else rng.randint(0, size - data_size)
        record = b"mtib" + struct.pack("<HH", side_w, side_h) + bytes(8) + struct.pack(
            "<HH", side_w, side_h) + bytes(4) + struct.pack("<II", data_offset, data_size)
        data[position:position + 32] = record
        kind = rng.random()
        name = "level/DXT3/%08X.dds" % data_offset
        if kind < 0.15:
            continue  # no DDS file
        pixels = bytearray(rng.randbytes(data_size))
        if kind < 0.35 and data_size >= 64:
            # pixel data that holds a further record
            at = rng.randint(0, data_size - 32)
            inner_offset = rng.randint(0, size - 256)
            pixels[at:at + 32] = b"mtib" + struct.pack("<HH", 16, 16) + bytes(8) + struct.pack(
                "<HH", 16, 16) + bytes(4) + struct.pack("<II", inner_offset, 256)
            files["level/DXT3/%08X.dds" % inner_offset] = bytes(128) + rng.randbytes(256)
        short = rng.random() < 0.1
        files[name] = bytes(128) + bytes(pixels[: data_size - 1 if short else data_size])
    return bytes(data), files


def texture_cases(builds, scratch, rng):
    ok = True
    for case in range(12):
        data, files = texture_case(rng, rng.getrandbits(32))
        files["level.bin"] = data
        ok &= run_both(f"texinsert random data file {case + 1:2d} ({len(data) >> 20} MiB)", builds,
                       scratch, "texinsert", ["level.bin"], files)
    return ok


def cut_table(table_path, cut_path):
    """The table with every slot half as long (at least 1): about half of its texts are cut, and
    the error log gets two lines for each."""
    with open(table_path, "rb") as f:
        data = f.read()
    halved = re.sub(rb"^([0-9A-F]+)\$([0-9A-F]+) ",
                    lambda m: b"%s$%X " % (m.group(1), max(1, int(m.group(2), 16) // 2)), data,
                    flags=re.M)
    with open(cut_path, "wb") as f:
        f.write(halved)


def bench_cases(builds, scratch, inputs):
    ok = True
    strings = os.path.join(inputs, "strings")
    cut_table(os.path.join(strings, "table.txt"), os.path.join(scratch, "cut.txt"))
    for table in ("table.txt", "shuffled.txt", "cut.txt"):
        source = os.path.join(scratch if table == "cut.txt" else strings, table)
        if os.path.exists(source):
            ok &= run_both(f"sorvane bench {table}", builds, scratch, "sorvane", [table, "ui.bin"],
                           {table: source,
                            "ui.bin": os.path.join(strings, "ui.bin")}, big=("ui.bin", "ui.err"))
    level = os.path.join(inputs, "level")
    ok &= run_both("texinsert bench level.bin", builds, scratch, "texinsert", ["level.bin"],
                   {"level.bin": os.path.join(level, "level.bin"),
                    "level": os.path.join(level, "level")}, big=("level.bin",))
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("old_build")
    parser.add_argument("new_build")
    parser.add_argument("--bench", help="the inputs folder of bench/programs.sh")
    parser.add_argument("--seed", type=int, default=20261213)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    builds = (os.path.abspath(args.old_build), os.path.abspath(args.new_build))
    with tempfile.TemporaryDirectory(prefix="same-output-") as scratch:
        ok = strings_cases(builds, scratch, rng)
        ok &= texture_cases(builds, scratch, rng)
        if args.bench:
            ok &= bench_cases(builds, scratch, os.path.abspath(args.bench))
    print("all equal" if ok else "outputs differ")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

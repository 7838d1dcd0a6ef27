#!/usr/bin/env python3
"""Writes the inputs of bench/programs.sh into a folder.

Usage: python3 bench/make_inputs.py FOLDER [--quick]

  level/level.bin       1 GiB of random bytes holding 1,000 texture records (256 x 256), and
  level/level/DXT3/     their DDS files (for texinsert)
  random/noise.bin      1 GiB of random bytes, no DDS files (texinsert's pure scan)
  strings/table.txt     1,638,399 lines, slots of 8 to 64 code units with a two-byte gap after
  strings/ui.bin        each, about half of the texts Cyrillic; a 64 MiB target (sorvane)
  strings/shuffled.txt  the same lines in a shuffled order (sorvane's random access)
  fonts100k/ui.res      100,000 entries, 20,000 of them fonts with their font data files, and
  fonts200k/ui.res      twice as many, to show that brimfold's time is linear (brimfold)

--quick makes everything 16 times smaller, to try the script out.
"""
import os
import random
import struct
import sys

RNG = random.Random(20261212)


def random_file(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        left = size
        while left:
            n = min(left, 64 << 20)
            out.write(RNG.randbytes(n))
            left -= n


def level(folder, size, records):
    path = os.path.join(folder, "level", "level.bin")
    random_file(path, size)
    side = 256
    data_size = side * side
    # Records in the first part of the file, pixel data spread over the rest.
    with open(path, "r+b") as f:
        data_base = records * 64
        for i in range(records):
            data_offset = data_base + i * (size - data_base) // records
            record = b"mtib" + struct.pack("<HH", side, side) + bytes(8) + struct.pack(
                "<HH", side, side) + bytes(4) + struct.pack("<II", data_offset, data_size)
            f.seek(i * 64)
            f.write(record)
            dds = os.path.join(folder, "level", "level", "DXT3", "%08X.dds" % data_offset)
            os.makedirs(os.path.dirname(dds), exist_ok=True)
            with open(dds, "wb") as out:
                out.write(bytes(128) + RNG.randbytes(data_size))


def strings(folder, lines, target_size):
    os.makedirs(os.path.join(folder, "strings"), exist_ok=True)
    latin = b"abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ.,!?"
    cyrillic = bytes(range(0xC0, 0x100)) + b" .,!?"
    out = []
    offset = 0
    for i in range(lines):
        units = RNG.randint(8, 64)
        if offset + 2 * units > target_size:
            offset = 0
        alphabet = cyrillic if i % 2 else latin
        text = bytes(RNG.choice(alphabet) for _ in range(RNG.randint(4, units)))
        out.append(b'%X$%X "%s"\r\n' % (offset, units, text))
        offset += 2 * units + 2
    with open(os.path.join(folder, "strings", "table.txt"), "wb") as f:
        f.write(b"".join(out))
    # A generator of its own, so the other inputs stay as they were.
    random.Random(12).shuffle(out)
    with open(os.path.join(folder, "strings", "shuffled.txt"), "wb") as f:
        f.write(b"".join(out))
    with open(os.path.join(folder, "strings", "ui.bin"), "wb") as f:
        f.write(bytes(target_size))


def fonts(folder, name, entries, every):
    """A resource file with `entries` entries, every `every`-th a font with a data file."""
    index_offset, base, block = 0x40, 0x10000, 0x40
    area = 0x84 + block
    first_area = index_offset + 0x28 + 0x20 * entries
    names_at = first_area + area * entries
    data = bytearray(names_at)
    data[0:4] = b"daeh"

    def address(position):
        return (position - index_offset - 0x28 + base) & 0xFFFFFFFF

    struct.pack_into("<II", data, 0x10, index_offset, 0)
    struct.pack_into("<I", data, index_offset, base)
    struct.pack_into("<I", data, index_offset + 0x0C, entries)
    names = bytearray()
    root = os.path.join(folder, name)
    for j in range(entries):
        entry = index_offset + 0x28 + 0x20 * j
        at = first_area + area * j
        is_font = j % every == 0
        entry_name = "fonts\\group%03d\\font%06d" % (j // 1000, j) if is_font else "data\\item%06d" % j
        data[entry:entry + 4] = b"tnof" if is_font else b"mtib"
        struct.pack_into("<II", data, entry + 0x10, address(names_at + len(names)), address(at))
        names += entry_name.encode() + b"\0"
        if is_font:
            for r in range(4):
                data[at + 0x3C + 0x10 * r:at + 0x40 + 0x10 * r] = b"tnof"
            struct.pack_into("<II", data, at + 0x7C, 224, address(at + 0x84))
            path = os.path.join(root, "ui", *entry_name.split("\\")) + ".font"
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(b"FDAT" + RNG.randbytes(block))
    # The last entry's block ends where the names begin.
    struct.pack_into("<I", data, 0x14, address(names_at) - base - 0x28)
    with open(os.path.join(root, "ui.res"), "wb") as f:
        f.write(bytes(data) + bytes(names))


def main():
    folder = sys.argv[1]
    scale = 16 if "--quick" in sys.argv else 1
    level(folder, (1 << 30) // scale, 1000 // scale)
    random_file(os.path.join(folder, "random", "noise.bin"), (1 << 30) // scale)
    strings(folder, 1638399 // scale, (64 << 20) // scale)
    fonts(folder, "fonts100k", 100000 // scale, 5)
    fonts(folder, "fonts200k", 200000 // scale, 5)


if __name__ == "__main__":
    main()

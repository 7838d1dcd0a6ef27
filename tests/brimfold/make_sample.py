#!/usr/bin/env python3
"""Writes brimfold's sample: sample/fonts.res and its font data files under sample/fonts/.

Usage: python3 tests/brimfold/make_sample.py [SAMPLE_FOLDER]   (default: sample)

The layout is the one of tests/support/resource_image.h: header, index at 0x40, entry array,
one data area per entry (a font's 0x84 bytes of font fields, then its character block), names.
"""
import os
import struct
import sys

INDEX_OFFSET = 0x40
BASE_ADDRESS = 0x10000
FONT = b"tnof"

# (class code as stored, name, block or data area size, character count, references, fill)
ENTRIES = [
    (FONT, "ui\\fonts\\big", 0x40, 224, [FONT] * 4, b"old."),
    (b"mtib", "ui\\logo", 0x20, 0, None, b"bmp."),
    (FONT, "ui/fonts/small", 0x40, 663, [FONT] * 4, b"old."),
    (FONT, "menu\\title", 0x20, 1186, [FONT] * 4, b"old."),
    (FONT, "ui\\fonts\\broken", 0x20, 224, [FONT, FONT, b"mtib", FONT], b"old."),
    (FONT, "ui\\fonts\\huge", 0x10, 224, [FONT] * 4, b"old."),
]

FONT_FILES = {
    # four ignored bytes, then the block's bytes
    "ui/fonts/big.font": b"FDAT" + b"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz!?",
    "ui/fonts/small.font": b"FDAT" + b"small: 32 bytes, rest is zeroed.",
    "ui/fonts/huge.font": b"FDAT" + b"0x2B bytes, larger than the 0x10-byte block",
}


def address_of(position):
    return (position - INDEX_OFFSET - 0x28 + BASE_ADDRESS) & 0xFFFFFFFF


def put32(data, position, value):
    data[position:position + 4] = struct.pack("<I", value & 0xFFFFFFFF)


def build():
    data = bytearray(INDEX_OFFSET + 0x28 + 0x20 * len(ENTRIES))
    data[0:4] = b"daeh"
    put32(data, 0x10, INDEX_OFFSET)
    put32(data, INDEX_OFFSET, BASE_ADDRESS)
    put32(data, INDEX_OFFSET + 0x0C, len(ENTRIES))
    entry_positions = []
    for j, (code, _name, size, count, references, fill) in enumerate(ENTRIES):
        entry = INDEX_OFFSET + 0x28 + 0x20 * j
        entry_positions.append(entry)
        data[entry:entry + 4] = code
        put32(data, entry + 0x14, address_of(len(data)))
        if code == FONT:
            fields = bytearray(0x84)
            for r, reference in enumerate(references):
                fields[0x3C + 0x10 * r:0x40 + 0x10 * r] = reference
            put32(fields, 0x7C, count)
            put32(fields, 0x80, address_of(len(data) + 0x84))
            data += fields
        data += (fill * size)[:size]
    put32(data, 0x14, address_of(len(data)) - BASE_ADDRESS - 0x28)
    for j, (_code, name, *_rest) in enumerate(ENTRIES):
        put32(data, entry_positions[j] + 0x10, address_of(len(data)))
        data += name.encode("ascii") + b"\0"
    return bytes(data)


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "sample"
    with open(os.path.join(folder, "fonts.res"), "wb") as out:
        out.write(build())
    for relative, content in FONT_FILES.items():
        path = os.path.join(folder, "fonts", *relative.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(content)


if __name__ == "__main__":
    main()

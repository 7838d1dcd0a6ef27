#!/usr/bin/env python3
"""Writes a data file of COUNT texture records of 512 x 512 for the texture and project benches.

Usage: python3 bench/make_textures.py PATH COUNT

The records come first (a table of 1 MiB), the pixel data after them: 64 different textures with
colour end points along a gradient, a few index patterns and alpha in bands, so that their
pictures compress as textures do.
"""
import random, struct, sys
path, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(23)
side = 512
size = side * side  # DXT3: one byte per pixel
table = 1 << 20     # the records first, the pixel data after them
# 64 different textures: colour end points along a gradient, a few index patterns, alpha in
# bands, so that their pictures compress as textures do.
patterns = [rng.getrandbits(32) for _ in range(16)]
textures = []
for t in range(64):
    blocks = bytearray()
    for by in range(side // 4):
        for bx in range(side // 4):
            a = (bx * 2 + t) & 15
            alpha = bytes([a | a << 4]) * 8 if (by + t) % 8 else b"\xff" * 8
            r, g, b = (bx + t) & 31, (by * 2 + t) & 63, (bx + by) // 8 & 31
            c0 = r << 11 | g << 5 | b
            c1 = ((r + 3) & 31) << 11 | ((g + 5) & 63) << 5 | ((b + 2) & 31)
            blocks += alpha + struct.pack("<HHI", c0, c1, patterns[(bx * 7 + by * 3 + t) % 16])
    textures.append(bytes(blocks))
with open(path, "wb") as out:
    records = bytearray(table)
    for i in range(count):
        offset = table + i * size
        records[i * 64:i * 64 + 32] = (b"mtib" + struct.pack("<HH", side, side) + b"\0" * 8 +
                                        struct.pack("<HH", side, side) + b"\0" * 4 +
                                        struct.pack("<II", offset, size))
    out.write(records)
    for i in range(count):
        out.write(textures[i % 64])

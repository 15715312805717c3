#!/usr/bin/env python3
"""Reads a text screen back from its pixels, cell by cell.

Arguments: the PSF1 console font (gzip) and an image: a binary PPM ("P6"),
or raw x8r8g8b8 rows of width * 4 bytes followed by the width and height.
Every 8 x 16 cell must show at most two colours whose pattern is a glyph
of the font.  Printed: one line per text row, the characters decoded as
code page 437; then, for each cell whose colours are not grey on black,
"row,col:fg/bg" with the colours as RRGGBB.
"""
import gzip
import struct
import sys

GREY, BLACK = 0xAAAAAA, 0x000000


def font_glyphs(path):
    data = gzip.open(path, "rb").read()
    if data[0:2] != b"\x36\x04":
        raise ValueError("not a PSF1 font")
    size = data[3]
    glyphs = {}
    for i in range(256):
        glyphs.setdefault(data[4 + i * size:4 + (i + 1) * size], []).append(i)
    return glyphs, size


def read_ppm(data):
    fields, pos = [], 2
    while len(fields) < 3:
        while data[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(int(data[start:pos]))
    w, h, maxval = fields
    if maxval != 255:
        raise ValueError("maxval is not 255")
    rgb = data[pos + 1:]
    if len(rgb) != w * h * 3:
        raise ValueError(f"{len(rgb)} pixel bytes for {w} x {h}")
    return w, h, lambda x, y: int.from_bytes(rgb[(y * w + x) * 3:(y * w + x) * 3 + 3], "big")


def read_raw(data, w, h):
    return w, h, lambda x, y: struct.unpack_from("<I", data, (y * w + x) * 4)[0] & 0xFFFFFF


def pick(matches):
    printable = [m for m in matches if 32 <= m < 127]
    return printable[0] if printable else matches[0]


def decode_cell(glyphs, rows, px, cx, cy):
    pixels = [[px(cx * 8 + b, cy * rows + r) for b in range(8)] for r in range(rows)]
    colours = sorted({p for row in pixels for p in row})
    if len(colours) > 2:
        raise ValueError(f"cell {cy},{cx} has {len(colours)} colours")
    if len(colours) == 1:
        return 0x20, GREY, colours[0]
    for fg, bg in ((colours[0], colours[1]), (colours[1], colours[0])):
        bits = bytes(sum(0x80 >> b for b in range(8) if row[b] == fg) for row in pixels)
        if bits in glyphs:
            return pick(glyphs[bits]), fg, bg
    raise ValueError(f"cell {cy},{cx} matches no glyph")


def decode(font, w, h, px):
    """Rows of (byte, fg, bg) for every whole cell of the image."""
    glyphs, rows = font_glyphs(font)
    return [[decode_cell(glyphs, rows, px, cx, cy) for cx in range(w // 8)]
            for cy in range(h // rows)]


def text_of(screen):
    return [bytes(c[0] for c in row).decode("cp437") for row in screen]


def main():
    data = open(sys.argv[2], "rb").read()
    if data[:2] == b"P6":
        w, h, px = read_ppm(data)
    else:
        w, h, px = read_raw(data, int(sys.argv[3]), int(sys.argv[4]))
    try:
        screen = decode(sys.argv[1], w, h, px)
    except ValueError as e:
        sys.exit(str(e))
    sys.stdout.reconfigure(encoding="utf-8")
    for line in text_of(screen):
        print(line)
    for r, row in enumerate(screen):
        for c, (_, fg, bg) in enumerate(row):
            if (fg, bg) != (GREY, BLACK):
                print(f"{r},{c}:{fg:06x}/{bg:06x}")


if __name__ == "__main__":
    main()

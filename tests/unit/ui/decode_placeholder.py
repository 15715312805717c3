#!/usr/bin/env python3
"""Reads the text of a placeholder picture back from its pixels.

Arguments: the PSF1 console font (gzip), a raw x8r8g8b8 image with rows of
width * 4 bytes, its width and height.  The cells of the centre text row,
from the first to the last one that shows anything, must be grey on black
and match a glyph of the font; every pixel outside them must be zero.  The
text is printed.
"""
import gzip
import struct
import sys

GREY = 0xAAAAAA


def font_glyphs(path):
    data = gzip.open(path, "rb").read()
    if data[0:2] != b"\x36\x04":
        sys.exit("not a PSF1 font")
    size = data[3]
    return [data[4 + i * size:4 + (i + 1) * size] for i in range(256)], size


def main():
    glyphs, rows = font_glyphs(sys.argv[1])
    pixels = open(sys.argv[2], "rb").read()
    w, h = int(sys.argv[3]), int(sys.argv[4])

    def px(x, y):
        return struct.unpack_from("<I", pixels, (y * w + x) * 4)[0] & 0xFFFFFF

    cy = (h // 16 - 1) // 2
    cells = []
    for cx in range(w // 8):
        cell = bytearray()
        for r in range(rows):
            bits = 0
            for b in range(8):
                p = px(cx * 8 + b, cy * 16 + r)
                if p not in (GREY, 0):
                    sys.exit(f"cell {cx}: pixel {p:06x} is neither grey nor black")
                if p == GREY:
                    bits |= 0x80 >> b
            cell.append(bits)
        cells.append(bytes(cell))
    shown = [i for i, c in enumerate(cells) if any(c)]
    if not shown:
        sys.exit("no text")
    first, last = shown[0], shown[-1]
    text = []
    for c in cells[first:last + 1]:
        matches = [i for i, g in enumerate(glyphs) if g == c]
        if not matches:
            sys.exit("a cell matches no glyph")
        printable = [m for m in matches if 32 <= m < 127]
        text.append(chr(printable[0] if printable else matches[0]))
    x0, x1, y0, y1 = first * 8, (last + 1) * 8, cy * 16, cy * 16 + rows
    for y in range(h):
        row = pixels[y * w * 4:(y + 1) * w * 4]
        outside = [row] if not y0 <= y < y1 else [row[:x0 * 4], row[x1 * 4:]]
        if any(part.strip(b"\0") for part in outside):
            sys.exit(f"row {y} has pixels outside the text that are not zero")
    print("".join(text))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""An independent ZED reader, written from the format's description and not
from the driver: a 64-byte little-endian header, an L1 table and L2 tables
of 64-bit entries (0 unallocated, 1 zero cluster, else a file offset) of
table_size clusters each.

  zedimg.py info IMAGE             header, need-check bit, L1 and L2 entries as JSON
  zedimg.py read IMAGE OUT [RAW]   the guest's view into OUT (unallocated
                                   clusters from the raw backing file RAW)
  zedimg.py needcheck IMAGE        prints 1 or 0: the header's need-check bit
"""
import json
import struct
import sys

HEADER = struct.Struct("<4sIIIQQQQQII")
F_BACKING_FILE, F_NEED_CHECK, F_NO_PROBE = 1, 2, 4


def header(data):
    (magic, cluster, table, hsize, features, compat, autoclear, l1, size, boff,
     bsize) = HEADER.unpack_from(data, 0)
    if magic != b"ZED\0":
        raise ValueError("not a ZED image")
    return {"cluster_size": cluster, "table_size": table, "header_size": hsize,
            "features": features, "compat_features": compat,
            "autoclear_features": autoclear, "l1_table_offset": l1, "image_size": size,
            "backing_filename_offset": boff, "backing_filename_size": bsize,
            "need_check": bool(features & F_NEED_CHECK),
            "backing": data[boff:boff + bsize].decode() if features & F_BACKING_FILE else None,
            "backing_raw": bool(features & F_NO_PROBE)}


def table(data, offset, h):
    n = h["cluster_size"] * h["table_size"] // 8
    raw = data[offset:offset + 8 * n]
    raw += bytes(8 * n - len(raw))
    return list(struct.unpack("<%dQ" % n, raw))


def info(path):
    data = open(path, "rb").read()
    h = header(data)
    h["file_size"] = len(data)
    l1 = table(data, h["l1_table_offset"], h)
    h["l1"] = {str(i): e for i, e in enumerate(l1) if e}
    h["l2"] = {}
    for i, e in enumerate(l1):
        if e:
            h["l2"][str(i)] = {str(j): v for j, v in enumerate(table(data, e, h)) if v}
    return h


def read_image(path, raw=None):
    data = open(path, "rb").read()
    h = header(data)
    cs = h["cluster_size"]
    nelems = cs * h["table_size"] // 8
    size = h["image_size"]
    base = open(raw, "rb").read() if raw else b""
    out = bytearray(size)
    l1 = table(data, h["l1_table_offset"], h)
    l2 = {}
    for c in range(-(-size // cs)):
        i, j = divmod(c, nelems)
        pos = c * cs
        if l1[i] and i not in l2:
            l2[i] = table(data, l1[i], h)
        e = l2[i][j] if l1[i] else 0
        if e == 0:
            piece = base[pos:pos + cs]
        elif e == 1:
            piece = b""
        else:
            piece = data[e:e + cs]
        piece = (piece + bytes(cs - len(piece)))[:min(cs, size - pos)]
        out[pos:pos + len(piece)] = piece
    return bytes(out)


def main(argv):
    if len(argv) == 2 and argv[0] == "info":
        print(json.dumps(info(argv[1])))
    elif len(argv) in (3, 4) and argv[0] == "read":
        open(argv[2], "wb").write(read_image(argv[1], argv[3] if len(argv) == 4 else None))
    elif len(argv) == 2 and argv[0] == "needcheck":
        print(1 if header(open(argv[1], "rb").read(64))["need_check"] else 0)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

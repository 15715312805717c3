#!/usr/bin/env python3
"""Test-side writers of the read-only image formats, written from the
formats' public descriptions and independent of the emulator's readers:

  cloop  -- the launcher-script header, the big-endian offsets table and
            one zlib stream per block;
  bochs  -- a growing image: 512-byte header, catalog, slots of a sector
            bitmap followed by the extent's sectors;
  dmg    -- UDIF: data fork of chunks, "mish" tables in an XML property
            list or a resource fork, and the "koly" trailer.

Each writer returns the image bytes and the disk content the image holds
(the model the readers are compared against).  Used as a module by the
functional rows and from the command line by the unit tests:

  roimg.py SPEC.json OUT.img OUT.raw

where SPEC is {"format": "cloop"|"bochs"|"dmg", ...the writer's keywords}.
"""
import base64
import bz2
import json
import random
import struct
import sys
import zlib

CLOOP_HEADER = (b"#!/bin/sh\n#V2.0 Format\n"
                b"modprobe cloop file=$0 && mount -r -t iso9660 /dev/cloop $1\n")


def pattern(n, seed):
    """N bytes, part random and part runs, so that they compress some."""
    r = random.Random(seed)
    out = bytearray()
    while len(out) < n:
        if r.random() < 0.5:
            out += bytes([r.randrange(256)]) * r.randrange(1, 700)
        else:
            out += r.randbytes(r.randrange(1, 700))
    return bytes(out[:n])


def cloop(data, block_size):
    """DATA (a multiple of BLOCK_SIZE long) as a cloop image."""
    assert len(data) % block_size == 0
    n = len(data) // block_size
    streams = [zlib.compress(data[i * block_size:(i + 1) * block_size], 9) for i in range(n)]
    head = CLOOP_HEADER.ljust(128, b"\0") + struct.pack(">II", block_size, n)
    pos = len(head) + 8 * (n + 1)
    offsets = []
    for s in streams:
        offsets.append(pos)
        pos += len(s)
    offsets.append(pos)
    return head + b"".join(struct.pack(">Q", o) for o in offsets) + b"".join(streams), data


def bochs(disk_size, extent=4096, version=2, allocated=None, present=None, seed=1,
          catalog=None, bitmap=None, full=False):
    """A growing image of DISK_SIZE bytes; ALLOCATED lists the extents that
    get a slot (default: every other), PRESENT(extent, sector) says whether
    a sector of an allocated extent is stored (default: most are); FULL
    stores every sector."""
    ext_sectors = extent // 512
    n_extents = -(-disk_size // extent)
    catalog = n_extents if catalog is None else catalog
    bitmap = bitmap or max(1, -(-ext_sectors // 8))
    bitmap_blocks = 1 + (bitmap - 1) // 512
    if full:
        allocated = list(range(n_extents))
        present = lambda e, s: True
    if allocated is None:
        allocated = list(range(0, n_extents, 2))
    if present is None:
        def present(e, s):
            return (e * 7 + s) % 5 != 0
    r = random.Random(seed)
    entries = [0xffffffff] * catalog
    slots = []
    model = bytearray(disk_size)
    # Slots in an order other than the extents', as a growing image fills.
    order = list(allocated)
    r.shuffle(order)
    for slot, e in enumerate(order):
        entries[e] = slot
        bits = bytearray(bitmap_blocks * 512)
        sectors = bytearray(ext_sectors * 512)
        for s in range(ext_sectors):
            at = e * extent + s * 512
            if at >= disk_size:
                break
            data = r.randbytes(512)
            sectors[s * 512:(s + 1) * 512] = data
            if present(e, s):
                bits[s // 8] |= 1 << (s % 8)
                model[at:at + 512] = data
        slots.append(bytes(bits) + bytes(sectors))
    head = bytearray(512)
    head[0:32] = b"Bochs Virtual HD Image".ljust(32, b"\0")
    head[32:48] = b"Redolog".ljust(16, b"\0")
    head[48:64] = b"Growing".ljust(16, b"\0")
    struct.pack_into("<IIIII", head, 64, 0x00020000 if version == 2 else 0x00010000, 512,
                     catalog, bitmap, extent)
    struct.pack_into("<Q", head, 88 if version == 2 else 84, disk_size)
    # The slots follow the catalog directly.
    cat = b"".join(struct.pack("<I", v) for v in entries)
    return bytes(head) + cat + b"".join(slots), bytes(model)


UDIF_TYPES = {"zero": 0, "raw": 1, "ignore": 2, "udco": 0x80000004, "zlib": 0x80000005,
              "bzip2": 0x80000006, "lzfse": 0x80000007, "comment": 0x7ffffffe,
              "end": 0xffffffff}


def mish(first_sector, sectors, data_offset, entries):
    """A mish table of ENTRIES (type, sector, count, offset, length)."""
    b = bytearray(204)
    struct.pack_into(">4sIQQQII", b, 0, b"mish", 1, first_sector, sectors, data_offset, 0, 0)
    struct.pack_into(">I", b, 200, len(entries))
    for t, s, c, o, n in entries:
        b += struct.pack(">IIQQQQ", t, 0, s, c, o, n)
    return bytes(b)


def plist(tables):
    blocks = []
    for i, t in enumerate(tables):
        blocks.append(
            "<dict><key>Attributes</key><string>0x0050</string>"
            "<key>CFName</key><string>part %d</string>"
            "<key>Data</key><data>%s</data>"
            "<key>ID</key><string>%d</string>"
            "<key>Name</key><string>part %d (Apple_HFS : %d)</string></dict>\n"
            % (i, base64.b64encode(t).decode(), i, i, i + 1))
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" '
            '"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n'
            '<plist version="1.0"><dict><key>resource-fork</key><dict>'
            '<key>blkx</key><array>\n' + "".join(blocks) +
            '</array></dict></dict></plist>\n').encode()


def resource_fork(tables):
    """A classic resource fork holding TABLES as 'blkx' resources."""
    data = bytearray()
    for t in tables:
        data += struct.pack(">I", len(t)) + t
    # Reference entries: id, name offset, attributes + 3-byte data offset, handle.
    refs = bytearray()
    pos = 0
    for i, t in enumerate(tables):
        refs += struct.pack(">hHI", i, 0xffff, pos & 0xffffff) + b"\0\0\0\0"
        pos += 4 + len(t)
    type_list = struct.pack(">H4sHH", 0, b"blkx", len(tables) - 1, 2 + 8)
    map_head_len = 16 + 4 + 2 + 2 + 2 + 2
    rmap = bytearray(16) + b"\0" * 8 + struct.pack(">HH", map_head_len,
                                                    map_head_len + len(type_list) + len(refs))
    rmap += type_list + refs
    data_offset = 256
    map_offset = data_offset + len(data)
    head = struct.pack(">IIII", data_offset, map_offset, len(data), len(rmap))
    rmap[0:16] = head
    return head + b"\0" * (256 - 16) + bytes(data) + bytes(rmap)


def compress(kind, raw):
    if kind == "zlib":
        return zlib.compress(raw, 9)
    if kind == "bzip2":
        return bz2.compress(raw, 9)
    return raw


def dmg(partitions, xml=True, rsrc=False, data_fork_at=0, trailer_gap=0, shuffle=False,
        relative=False, short_tables=(), seed=3):
    """PARTITIONS: a list of chunk lists, each chunk [kind, sectors] or
    [kind, sectors, raw_length] or [kind, sectors, raw_length, overrides];
    each partition gets its own mish table.  Returns the image and the disk
    it holds.  Overrides put other values in the chunk's entry ("sector",
    "count", "length") or store "extra" more (or, negative, fewer) bytes in
    a compressed chunk than it declares; the model then reads that chunk as
    zeros.  TRAILER_GAP bytes follow the trailer (up to 511 keep it inside
    the reader's search window).  Chunk offsets are the data fork's, as the
    usual tools write them, or with RELATIVE relative to a per-table data
    offset.  SHORT_TABLES adds mish tables cut to those lengths."""
    r = random.Random(seed)
    fork = bytearray(b"\0" * data_fork_at)
    model = bytearray()
    tables = []
    first = 0
    for chunks in partitions:
        entries = []
        part_start = len(fork) if relative else 0
        rel = 0
        for c in chunks:
            kind, count = c[0], (c[1] if c[0] != "comment" else 0)
            raw_len = c[2] if len(c) > 2 and c[2] is not None else count * 512
            over = c[3] if len(c) > 3 else {}
            if kind in ("zero", "ignore", "udco", "lzfse", "comment"):
                body = b""
                disk = b"\0" * (count * 512)
            else:
                raw = pattern(raw_len, r.randrange(1 << 30))
                disk = raw + b"\0" * (count * 512 - raw_len)
                stored = disk if kind != "raw" else raw
                extra = over.get("extra", 0)
                if extra > 0:
                    stored += pattern(extra, 9)
                elif extra < 0:
                    stored = stored[:extra]
                if extra:
                    disk = b"\0" * len(disk)
                body = compress(kind, stored)
            m = (1 << 64) - 1
            entries.append((UDIF_TYPES[kind], over.get("sector", rel) & m,
                            over.get("count", count) & m, len(fork) - part_start,
                            over.get("length", len(body)) & m))
            fork += body
            model += disk
            rel += count
        entries.append((UDIF_TYPES["end"], rel, 0, len(fork) - part_start, 0))
        if shuffle:
            r.shuffle(entries)
        tables.append(mish(first, rel, part_start if relative else 0, entries))
        first += rel
    for n in short_tables:
        tables.append(mish(first, 0, 0, [(UDIF_TYPES["zero"], 0, 8, 0, 0)] * 2)[:n])
    # Whole sectors: the trailer TRAILER_GAP bytes before the last 512; the
    # padding goes between the data fork and the tables, which end at the
    # trailer.
    xml_body = plist(tables) if xml else b""
    rsrc_body = resource_fork(tables) if rsrc else b""
    image = bytearray(fork)
    image += b"\0" * (-(len(image) + len(xml_body) + len(rsrc_body) + trailer_gap) % 512)
    xml_at = xml_len = rsrc_at = rsrc_len = 0
    if xml:
        xml_at, xml_len = len(image), len(xml_body)
        image += xml_body
    if rsrc:
        rsrc_at, rsrc_len = len(image), len(rsrc_body)
        image += rsrc_body
    koly = bytearray(512)
    struct.pack_into(">4sIII", koly, 0, b"koly", 4, 512, 1)
    struct.pack_into(">QQQQQ", koly, 0x10, 0, 0, len(fork), rsrc_at, rsrc_len)
    struct.pack_into(">QQ", koly, 0xd8, xml_at, xml_len)
    struct.pack_into(">IQ", koly, 0x1e8, 1, len(model) // 512)
    image += koly + b"\0" * trailer_gap
    return bytes(image), bytes(model)


WRITERS = {"cloop": cloop, "bochs": bochs, "dmg": dmg}


def from_spec(spec):
    spec = dict(spec)
    fmt = spec.pop("format")
    if fmt == "cloop":
        data = spec.pop("data", None)
        size = spec.pop("size")
        if data == "zero":
            raw = b"\0" * size
        elif data == "random":
            raw = random.Random(spec.pop("seed", 5)).randbytes(size)
        else:
            raw = pattern(size, spec.pop("seed", 5))
        return cloop(raw, **spec)
    return WRITERS[fmt](**spec)


def main():
    spec = json.loads(open(sys.argv[1]).read()) if sys.argv[1] != "-" else json.load(sys.stdin)
    image, model = from_spec(spec)
    open(sys.argv[2], "wb").write(image)
    open(sys.argv[3], "wb").write(model)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""An independent VDI reader and writer, written from the format's public
description and not from the driver: a 512-byte header (pre-header text,
signature, version, then the version-1.1 fields), a block map of 32-bit
little-endian entries and data blocks of 1 MiB.

  vdiimg.py info IMAGE                  header and block map as JSON
  vdiimg.py read IMAGE OUT              the guest's view of the disk into OUT
  vdiimg.py write RAW IMAGE [OPTIONS]   a VDI image of RAW; OPTIONS:
      static          every block allocated, in order
      shuffle=SEED    dynamic blocks stored in a random order
      gap=N           N unused sectors between the block map and the data
      discard=I,J     guest blocks I, J marked discarded (0xFFFFFFFE)
      text=STRING     the pre-header text
  Zero blocks of RAW are left unallocated in dynamic images.
"""
import json
import os
import random
import struct
import sys
import uuid

SIGNATURE = 0xBEDA107F
BLOCK = 1 << 20
SECTOR = 512
FREE = 0xFFFFFFFF
DISCARDED = 0xFFFFFFFE
# The fields after the 64-byte text: signature, version, header size, type,
# flags, description, block map and data offsets, geometry, sector size,
# unused, disk size, block size, block extra, blocks, allocated, 4 UUIDs.
FIELDS = struct.Struct("<IIIII256sIIIIIIIQIIII16s16s16s16s")


def parse(data):
    if len(data) < SECTOR:
        raise ValueError("short header")
    f = FIELDS.unpack_from(data, 64)
    h = {
        "text": data[:64].split(b"\0")[0].decode("latin-1"),
        "signature": f[0], "version": f[1], "header_size": f[2], "image_type": f[3],
        "image_flags": f[4], "offset_bmap": f[6], "offset_data": f[7], "cylinders": f[8],
        "heads": f[9], "sectors": f[10], "sector_size": f[11], "disk_size": f[13],
        "block_size": f[14], "block_extra": f[15], "blocks_in_image": f[16],
        "blocks_allocated": f[17],
        "uuid_image": str(uuid.UUID(bytes_le=f[18])),
        "uuid_last_snap": str(uuid.UUID(bytes_le=f[19])),
        "uuid_link": str(uuid.UUID(bytes_le=f[20])),
        "uuid_parent": str(uuid.UUID(bytes_le=f[21])),
        "unused2_zero": data[456:512] == bytes(56),
    }
    if h["signature"] != SIGNATURE:
        raise ValueError("bad signature")
    n = h["blocks_in_image"]
    bm = data[h["offset_bmap"]:h["offset_bmap"] + 4 * n]
    h["bmap"] = list(struct.unpack("<%dI" % n, bm)) if len(bm) == 4 * n else None
    return h


def info(path):
    data = open(path, "rb").read()
    h = parse(data)
    h["file_size"] = len(data)
    # The padding of the map's last sector.
    end = h["offset_bmap"] + 4 * h["blocks_in_image"]
    pad_end = -(-end // SECTOR) * SECTOR
    h["bmap_padding_zero"] = data[end:pad_end] == bytes(pad_end - end)
    return h


def read_image(path):
    data = open(path, "rb").read()
    h = parse(data)
    out = bytearray(h["disk_size"])
    for i, e in enumerate(h["bmap"]):
        if e >= DISCARDED:
            continue
        at = h["offset_data"] + e * h["block_size"]
        chunk = data[at:at + h["block_size"]]
        chunk += bytes(h["block_size"] - len(chunk))
        start = i * h["block_size"]
        n = min(h["block_size"], h["disk_size"] - start)
        if n > 0:
            out[start:start + n] = chunk[:n]
    return bytes(out)


def guest_blocks(path):
    """The guest's view of the image PATH block by block without holding it
    whole: (guest block, its bytes, or None for one that reads as zeros)
    in guest order.  Stretches of the file holding no data (the holes of a
    sparse static image) are zeros and are not read."""
    with open(path, "rb") as f:
        head = f.read(SECTOR)
        if len(head) < SECTOR:
            raise ValueError("short header")
        fields = FIELDS.unpack_from(head, 64)
        f.seek(0)
        h = parse(f.read(fields[6] + 4 * fields[16]))
        if h["bmap"] is None:
            raise ValueError("the block map is past the end of the file")
        size, block = h["disk_size"], h["block_size"]
        fd = f.fileno()
        for i, e in enumerate(h["bmap"]):
            n = min(block, size - i * block)
            if n <= 0:
                break
            if e >= DISCARDED:
                yield i, None
                continue
            at = h["offset_data"] + e * block
            try:
                hole = os.lseek(fd, at, os.SEEK_DATA) >= at + n
            except OSError:
                hole = True     # no data after AT at all
            if hole:
                yield i, None
                continue
            chunk = os.pread(fd, n, at)
            yield i, chunk + bytes(n - len(chunk))


def write_image(raw, out, options):
    opts = dict(o.split("=", 1) if "=" in o else (o, "") for o in options)
    static = "static" in opts
    size = len(raw)
    blocks = -(-size // BLOCK)
    bmap_bytes = -(-blocks * 4 // SECTOR) * SECTOR
    gap = int(opts.get("gap", "0")) * SECTOR
    offset_bmap = SECTOR
    offset_data = offset_bmap + bmap_bytes + gap
    discard = set(int(x) for x in opts["discard"].split(",")) if opts.get("discard") else set()
    wanted = []
    for i in range(blocks):
        piece = raw[i * BLOCK:(i + 1) * BLOCK]
        if i in discard:
            continue
        if static or piece.count(0) != len(piece):
            wanted.append(i)
    order = list(wanted)
    if "shuffle" in opts and not static:
        random.Random(int(opts["shuffle"])).shuffle(order)
    bmap = [DISCARDED if i in discard else FREE for i in range(blocks)]
    if static:
        bmap = list(range(blocks))
        order = list(range(blocks))
    for index, guest in enumerate(order):
        bmap[guest] = index
    text = opts.get("text", "<<< Test Writer Disk Image >>>\n").encode()[:63]
    hdr = bytearray(SECTOR)
    hdr[:len(text)] = text
    FIELDS.pack_into(hdr, 64, SIGNATURE, 0x00010001, 384, 2 if static else 1, 0, bytes(256),
                     offset_bmap, offset_data, 0, 0, 0, SECTOR, 0, size, BLOCK, 0, blocks,
                     len(order), uuid.uuid4().bytes_le, uuid.uuid4().bytes_le, bytes(16),
                     bytes(16))
    body = bytearray(offset_data)
    body[:SECTOR] = hdr
    body[offset_bmap:offset_bmap + 4 * blocks] = struct.pack("<%dI" % blocks, *bmap)
    with open(out, "wb") as f:
        f.write(body)
        for guest in order:
            piece = raw[guest * BLOCK:(guest + 1) * BLOCK]
            f.write(piece + bytes(BLOCK - len(piece)))


def main(argv):
    if len(argv) == 2 and argv[0] == "info":
        print(json.dumps(info(argv[1])))
    elif len(argv) == 3 and argv[0] == "read":
        open(argv[2], "wb").write(read_image(argv[1]))
    elif len(argv) >= 3 and argv[0] == "write":
        write_image(open(argv[1], "rb").read(), argv[2], argv[3:])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

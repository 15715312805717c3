#!/usr/bin/env python3
"""An independent Parallels image reader and writer, written from the
format's public description and not from the driver: a 64-byte
little-endian header (magic, version 2, heads, cylinders, sectors per
cluster, table entries, size in sectors, in-use mark, data offset, flags,
extension offset), then a table of 32-bit entries, one per cluster.
Entries of the old variant ("WithoutFreeSpace") are sector numbers, those
of the extended variant ("WithouFreSpacExt") count clusters.

  parallelsimg.py info IMAGE                  header and table as JSON
  parallelsimg.py read IMAGE OUT              the guest's view of the disk into OUT
  parallelsimg.py write RAW IMAGE [OPTIONS]   an image of RAW; OPTIONS:
      old               the old variant (sector-numbered entries)
      cluster=BYTES     cluster size (default 1 MiB)
      shuffle=SEED      clusters stored in a random order
      dataoff0          data offset field 0 (old variant)
      inuse             the in-use mark left set
  Zero clusters of RAW are left unallocated.
"""
import json
import random
import struct
import sys

SECTOR = 512
MAGIC_OLD = b"WithoutFreeSpace"
MAGIC_EXT = b"WithouFreSpacExt"
INUSE = 0x746F6E59
HEADER = struct.Struct("<16sIIIIIQIIIQ")


def parse(data):
    if len(data) < HEADER.size:
        raise ValueError("short header")
    f = HEADER.unpack_from(data, 0)
    h = {"magic": f[0].decode("latin-1"), "version": f[1], "heads": f[2],
         "cylinders": f[3], "tracks": f[4], "bat_entries": f[5], "nb_sectors": f[6],
         "inuse": f[7], "data_off": f[8], "flags": f[9], "ext_off": f[10]}
    if f[0] not in (MAGIC_OLD, MAGIC_EXT) or h["version"] != 2 or not h["tracks"]:
        raise ValueError("not a Parallels image")
    n = h["bat_entries"]
    if HEADER.size + 4 * n > len(data):
        raise ValueError("table past the end of the file")
    h["bat"] = list(struct.unpack_from("<%dI" % n, data, HEADER.size))
    h["multiplier"] = 1 if f[0] == MAGIC_OLD else h["tracks"]
    if f[0] == MAGIC_OLD:
        h["nb_sectors"] &= 0xFFFFFFFF
    return h


def info(path):
    data = open(path, "rb").read()
    h = parse(data)
    h["file_size"] = len(data)
    return h


def read_image(path):
    data = open(path, "rb").read()
    h = parse(data)
    cluster = h["tracks"] * SECTOR
    size = h["nb_sectors"] * SECTOR
    out = bytearray(size)
    for i, e in enumerate(h["bat"]):
        start = i * cluster
        if start >= size:
            break
        if e == 0:
            continue
        off = e * h["multiplier"] * SECTOR
        n = min(cluster, size - start)
        piece = data[off:off + n]
        out[start:start + len(piece)] = piece
    return bytes(out)


def write_image(raw, out, options):
    opts = dict(o.split("=", 1) if "=" in o else (o, "") for o in options)
    cluster = int(opts.get("cluster", 1 << 20))
    old = "old" in opts
    tracks = cluster // SECTOR
    size = (len(raw) + SECTOR - 1) // SECTOR * SECTOR
    n = (size + cluster - 1) // cluster
    data_off = (HEADER.size + 4 * n + SECTOR - 1) // SECTOR
    if not old:
        data_off = (data_off + tracks - 1) // tracks * tracks
    used = [i for i in range(n) if any(raw[i * cluster:(i + 1) * cluster])]
    order = list(used)
    if "shuffle" in opts:
        random.Random(int(opts["shuffle"])).shuffle(order)
    bat = [0] * n
    body = bytearray()
    for slot, i in enumerate(order):
        host_sector = data_off + slot * tracks
        bat[i] = host_sector if old else host_sector // tracks
        piece = raw[i * cluster:(i + 1) * cluster]
        body += piece + bytes(cluster - len(piece))
    header = HEADER.pack(MAGIC_OLD if old else MAGIC_EXT, 2, 16,
                         min(size // (16 * 32 * SECTOR), 0xFFFFFFFF), tracks, n,
                         size // SECTOR, INUSE if "inuse" in opts else 0,
                         0 if "dataoff0" in opts else data_off, 0, 0)
    image = bytearray(header + struct.pack("<%dI" % n, *bat))
    image += bytes(data_off * SECTOR - len(image))
    image += body
    open(out, "wb").write(image)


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

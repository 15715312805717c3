#!/usr/bin/env python3
"""An independent Parallels image reader and writer, written from the
format's public description and not from the driver: a 64-byte
little-endian header (magic, version 2, heads, cylinders, sectors per
cluster, table entries, size in sectors, in-use mark, data offset, flags,
extension offset), then a table of 32-bit entries, one per cluster.
Entries of the old variant ("WithoutFreeSpace") are sector numbers, those
of the extended variant ("WithouFreSpacExt") count clusters.

The extended variant may name a format extension cluster (ext_off, in
sectors): a magic, the MD5 of the rest of the cluster, then feature
records (magic, flags, data size, data padded to 8 bytes) closed by a
record of magic 0. The dirty bitmap feature holds the bitmap's size in
sectors, its UUID, its granularity in sectors and an L1 table, one entry
per cluster's worth of bits: 0 all clear, 1 all set, otherwise the sector
of a cluster holding the bits, least significant bit first.

  parallelsimg.py info IMAGE                  header and table as JSON
  parallelsimg.py read IMAGE OUT              the guest's view of the disk into OUT
  parallelsimg.py bitmaps IMAGE               the extension's bitmaps as JSON: for each,
                                              name, granularity (bytes), l1, and
                                              "set": the set bits as [first, end) runs
  parallelsimg.py write RAW IMAGE [OPTIONS]   an image of RAW; OPTIONS:
      old               the old variant (sector-numbered entries)
      cluster=BYTES     cluster size (default 1 MiB)
      shuffle=SEED      clusters stored in a random order
      dataoff0          data offset field 0 (old variant)
      inuse             the in-use mark left set
      bitmap=UUID:GRAN:RUNS
                        a persistent bitmap of granularity GRAN bytes with
                        the bits of RUNS set ("a-b,c-d": bits a to b-1 ...;
                        "" for none); may be repeated
  Zero clusters of RAW are left unallocated.
"""
import hashlib
import json
import random
import struct
import sys
import uuid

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
    specs = [o[len("bitmap="):] for o in options if o.startswith("bitmap=")]
    if specs:
        if old:
            raise ValueError("bitmaps need the extended variant")
        ext = add_extension(image, cluster, tracks, size // SECTOR, specs)
        struct.pack_into("<Q", image, 56, ext)
    open(out, "wb").write(image)


EXT_MAGIC = 0xAB234CEF23DCEA87
BITMAP_MAGIC = 0x20385FAE252CB34A
FEATURE = struct.Struct("<QQII")
BITMAP = struct.Struct("<Q16sII")


def runs_of(bits):
    """[first, end) runs of the set bits of the list BITS."""
    out, start = [], None
    for i, b in enumerate(bits + [0]):
        if b and start is None:
            start = i
        elif not b and start is not None:
            out.append([start, i])
            start = None
    return out


def bitmaps(path):
    data = open(path, "rb").read()
    h = parse(data)
    cluster = h["tracks"] * SECTOR
    if not h["ext_off"]:
        return []
    ext = data[h["ext_off"] * SECTOR:h["ext_off"] * SECTOR + cluster]
    if len(ext) != cluster:
        raise ValueError("extension past the end of the file")
    magic = struct.unpack_from("<Q", ext, 0)[0]
    if magic != EXT_MAGIC:
        raise ValueError("wrong extension magic %#x" % magic)
    if hashlib.md5(ext[24:]).digest() != ext[8:24]:
        raise ValueError("wrong extension checksum")
    out, pos = [], 24
    while True:
        if pos + FEATURE.size > cluster:
            raise ValueError("no closing feature")
        fmagic, flags, size, _ = FEATURE.unpack_from(ext, pos)
        pos += FEATURE.size
        if flags:
            raise ValueError("feature flags")
        if fmagic == 0:
            return out
        if fmagic != BITMAP_MAGIC or pos + size > cluster:
            raise ValueError("feature %#x of %d bytes" % (fmagic, size))
        sectors, uid, gran, l1_size = BITMAP.unpack_from(ext, pos)
        l1 = list(struct.unpack_from("<%dQ" % l1_size, ext, pos + BITMAP.size))
        gran *= SECTOR
        nbits = (sectors * SECTOR + gran - 1) // gran
        per = 8 * cluster
        bits = []
        for i, e in enumerate(l1):
            n = min(per, nbits - i * per)
            if e == 0:
                bits += [0] * n
            elif e == 1:
                bits += [1] * n
            else:
                chunk = data[e * SECTOR:e * SECTOR + cluster]
                bits += [(chunk[j // 8] >> (j % 8)) & 1 for j in range(n)]
        if len(bits) != nbits:
            raise ValueError("L1 table of %d entries for %d bits" % (l1_size, nbits))
        out.append({"name": str(uuid.UUID(bytes=uid)), "granularity": gran,
                    "size": sectors, "l1": l1, "set": runs_of(bits)})
        pos += (size + 7) // 8 * 8


def add_extension(image, cluster, tracks, nb_sectors, specs):
    """Appends the bitmaps of SPECS and the extension cluster to IMAGE;
    returns the extension's sector."""
    feats = bytearray()
    for spec in specs:
        uid, gran, runs = spec.split(":", 2)
        gran = int(gran)
        nbits = (nb_sectors * SECTOR + gran - 1) // gran
        bits = bytearray((nbits + 7) // 8)
        for r in filter(None, runs.split(",")):
            a, b = (int(x) for x in r.split("-"))
            for j in range(a, b):
                bits[j // 8] |= 1 << (j % 8)
        per = cluster
        l1 = []
        for i in range((len(bits) + per - 1) // per):
            part = bits[i * per:(i + 1) * per]
            nb = min(8 * per, nbits - i * 8 * per)
            full = all(part[j // 8] >> (j % 8) & 1 for j in range(nb))
            if not any(part):
                l1.append(0)
            elif full:
                l1.append(1)
            else:
                l1.append(len(image) // SECTOR)
                image += part + bytes(cluster - len(part))
        body = BITMAP.pack(nb_sectors, uuid.UUID(uid).bytes, gran // SECTOR, len(l1))
        body += struct.pack("<%dQ" % len(l1), *l1)
        feats += FEATURE.pack(BITMAP_MAGIC, 0, len(body), 0) + body
    feats += FEATURE.pack(0, 0, 0, 0)
    rest = bytes(feats) + bytes(cluster - 24 - len(feats))
    ext_sector = len(image) // SECTOR
    image += struct.pack("<Q", EXT_MAGIC) + hashlib.md5(rest).digest() + rest
    return ext_sector


def main(argv):
    if len(argv) == 2 and argv[0] == "info":
        print(json.dumps(info(argv[1])))
    elif len(argv) == 2 and argv[0] == "bitmaps":
        print(json.dumps(bitmaps(argv[1])))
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

#!/usr/bin/env python3
"""An independent VMDK reader and writer, written from the format's public
description and not from the driver: it reads descriptor files with FLAT
and SPARSE extents and hosted sparse files (plain or stream-optimized
grains, footers), and writes monolithicSparse and streamOptimized images
from raw data.

  vmdkimg.py info IMAGE                 header, descriptor and grain map as JSON
  vmdkimg.py read IMAGE OUT             the guest's view of the disk into OUT
  vmdkimg.py sparse RAW IMAGE [GRAIN]   a monolithicSparse image of RAW
                                        (GRAIN sectors a grain, default 128)
  vmdkimg.py stream RAW IMAGE           a version-3 streamOptimized image of RAW
                                        with markers and a footer
"""
import json
import os
import random
import struct
import sys
import zlib

HEADER = struct.Struct("<4sIIQQQQIQQQB4sH")  # 79 bytes with the magic
MARKER = struct.Struct("<QII")  # val, size, type (then padding to 512)
SECTOR = 512


def descriptor_text(create_type, extents, cid):
    lines = ["# Disk DescriptorFile", "version=1", "CID=%08x" % cid, "parentCID=ffffffff",
             'createType="%s"' % create_type, "", "# Extent description"]
    lines += extents
    lines += ["", "# The Disk Data Base", "#DDB", "", 'ddb.virtualHWVersion = "4"',
              'ddb.geometry.cylinders = "16"', 'ddb.geometry.heads = "16"',
              'ddb.geometry.sectors = "63"', 'ddb.adapterType = "ide"']
    return ("\n".join(lines) + "\n").encode()


class Sparse:
    """A hosted sparse extent file."""

    def __init__(self, data):
        self.data = data
        if data[:4] != b"KDMV":
            raise ValueError("not a hosted sparse file")
        self.h = self.header(data, 0)
        if self.h["gd_offset"] == 0xFFFFFFFFFFFFFFFF:
            end = len(data) // SECTOR * SECTOR
            val, size, typ = MARKER.unpack_from(data, end - 3 * SECTOR)
            if typ != 3 or size != 0 or data[end - 2 * SECTOR:end - 2 * SECTOR + 4] != b"KDMV":
                raise ValueError("bad footer")
            self.h = self.header(data, end - 2 * SECTOR)
        h = self.h
        self.grain = h["granularity"] * SECTOR
        self.gtes = h["num_gtes_per_gt"]
        self.capacity = h["capacity"] * SECTOR
        self.compressed = h["compressAlgorithm"] == 1
        self.markers = bool(h["flags"] & (1 << 17))
        self.zero_grain = bool(h["flags"] & (1 << 2))
        ngt = -(-h["capacity"] // (h["granularity"] * self.gtes))
        self.gd = list(struct.unpack_from("<%dI" % ngt, data, h["gd_offset"] * SECTOR))
        self.rgd = None
        if h["flags"] & 2:
            self.rgd = list(struct.unpack_from("<%dI" % ngt, data, h["rgd_offset"] * SECTOR))
        self.desc = b""
        if h["desc_offset"]:
            raw = data[h["desc_offset"] * SECTOR:(h["desc_offset"] + h["desc_size"]) * SECTOR]
            self.desc = raw.split(b"\0", 1)[0]

    @staticmethod
    def header(data, at):
        names = ["magic", "version", "flags", "capacity", "granularity", "desc_offset",
                 "desc_size", "num_gtes_per_gt", "rgd_offset", "gd_offset", "grain_offset",
                 "filler", "check_bytes", "compressAlgorithm"]
        h = dict(zip(names, HEADER.unpack_from(data, at)))
        h.pop("magic")
        h["check_bytes"] = h["check_bytes"].hex()
        return h

    def entry(self, grain_index):
        gt = grain_index // self.gtes
        if not self.gd[gt]:
            return 0
        return struct.unpack_from("<I", self.data, self.gd[gt] * SECTOR +
                                  4 * (grain_index % self.gtes))[0]

    def grain_data(self, e):
        if e == 0 or (e == 1 and self.zero_grain):
            return None
        at = e * SECTOR
        if self.compressed:
            if self.markers:
                lba, size = struct.unpack_from("<QI", self.data, at)
                body = self.data[at + 12:at + 12 + size]
            else:
                body = self.data[at:at + 2 * self.grain]
            out = zlib.decompressobj().decompress(body)
            return out.ljust(self.grain, b"\0")[:self.grain]
        return self.data[at:at + self.grain].ljust(self.grain, b"\0")

    def read(self):
        out = bytearray()
        for i in range(-(-self.capacity // self.grain)):
            g = self.grain_data(self.entry(i))
            out += g if g is not None else bytes(self.grain)
        return bytes(out[:self.capacity])

    def grain_map(self):
        return [self.entry(i) for i in range(-(-self.capacity // self.grain))]


def parse_descriptor(text):
    d = {"extents": []}
    for line in text.decode(errors="replace").splitlines():
        line = line.strip()
        if line.startswith("#") or not line:
            continue
        parts = line.split()
        if parts[0] in ("RW", "RDONLY", "NOACCESS") and len(parts) >= 4:
            name = line.split('"')[1]
            e = {"access": parts[0], "sectors": int(parts[1]), "type": parts[2], "file": name}
            rest = line.split('"')[2].split()
            if rest:
                e["offset"] = int(rest[0])
            d["extents"].append(e)
        elif "=" in line:
            k, v = line.split("=", 1)
            d[k.strip()] = v.strip().strip('"')
    return d


def read_image(path):
    data = open(path, "rb").read()
    if data[:4] == b"KDMV":
        return Sparse(data).read()
    desc = parse_descriptor(data)
    out = bytearray()
    base = os.path.dirname(path)
    for e in desc["extents"]:
        f = e["file"] if os.path.isabs(e["file"]) else os.path.join(base, e["file"])
        ext = open(f, "rb").read()
        n = e["sectors"] * SECTOR
        if e["type"] == "FLAT":
            at = e["offset"] * SECTOR
            out += ext[at:at + n].ljust(n, b"\0")
        elif e["type"] == "SPARSE":
            out += Sparse(ext).read()[:n].ljust(n, b"\0")
        else:
            raise ValueError("extent type %s" % e["type"])
    return bytes(out)


def info(path):
    data = open(path, "rb").read()
    if data[:4] == b"KDMV":
        s = Sparse(data)
        return {"header": s.h, "gd": s.gd, "rgd": s.rgd, "grains": s.grain_map(),
                "file_size": len(data), "descriptor": parse_descriptor(s.desc),
                "descriptor_text": s.desc.decode(errors="replace")}
    return {"descriptor": parse_descriptor(data), "descriptor_text": data.decode(errors="replace"),
            "file_size": len(data)}


def header_bytes(version, flags, capacity, granularity, desc_offset, desc_size, rgd, gd,
                 grain_offset, compress):
    return HEADER.pack(b"KDMV", version, flags, capacity, granularity, desc_offset, desc_size,
                       512, rgd, gd, grain_offset, 0, b"\n \r\n", compress)


def write_sparse(raw, out, granularity=128):
    """monolithicSparse: header, embedded descriptor at sector 1, redundant
    directory and tables, directory and tables, then the non-zero grains."""
    grain = granularity * SECTOR
    capacity = -(-len(raw) // SECTOR)
    grains = -(-capacity // granularity)
    ngt = -(-grains // 512)
    gd_sectors = -(-ngt * 4 // SECTOR)
    rgd = 21
    gd = rgd + gd_sectors + 4 * ngt
    grain_offset = -(-(gd + gd_sectors + 4 * ngt) // granularity) * granularity
    desc = descriptor_text("monolithicSparse", ['RW %d SPARSE "%s"' % (capacity,
                                                                       os.path.basename(out))],
                           random.getrandbits(32))
    img = bytearray(grain_offset * SECTOR)
    img[0:HEADER.size] = header_bytes(1, 3, capacity, granularity, 1, 20, rgd, gd, grain_offset, 0)
    img[SECTOR:SECTOR + len(desc)] = desc
    for base in (rgd, gd):
        for i in range(ngt):
            struct.pack_into("<I", img, base * SECTOR + 4 * i, base + gd_sectors + 4 * i)
    raw = raw.ljust(grains * grain, b"\0")
    for i in range(grains):
        chunk = raw[i * grain:(i + 1) * grain]
        if not any(chunk):
            continue
        sector = len(img) // SECTOR
        img += chunk
        for base in (rgd, gd):
            struct.pack_into("<I", img, (base + gd_sectors + 4 * (i // 512)) * SECTOR +
                             4 * (i % 512), sector)
    open(out, "wb").write(img)


def write_stream(raw, out):
    """streamOptimized version 3: a header with the directory at the end,
    compressed grains with markers, grain table and directory markers, a
    footer and the end-of-stream marker."""
    granularity = 128
    grain = granularity * SECTOR
    capacity = -(-len(raw) // SECTOR)
    grains = -(-capacity // granularity)
    ngt = -(-grains // 512)
    desc = descriptor_text("streamOptimized", ['RW %d SPARSE "%s"' % (capacity,
                                                                      os.path.basename(out))],
                           random.getrandbits(32))
    grain_offset = 128
    img = bytearray(grain_offset * SECTOR)
    flags = 1 | (1 << 16) | (1 << 17)
    img[0:HEADER.size] = header_bytes(3, flags, capacity, granularity, 1, 20, 0,
                                      0xFFFFFFFFFFFFFFFF, grain_offset, 1)
    img[SECTOR:SECTOR + len(desc)] = desc

    def pad():
        img.extend(bytes(-len(img) % SECTOR))

    def marker(val, size, typ):
        img.extend(MARKER.pack(val, size, typ).ljust(SECTOR, b"\0"))

    raw = raw.ljust(grains * grain, b"\0")
    gd = []
    for t in range(ngt):
        table = [0] * 512
        for j in range(512):
            i = t * 512 + j
            if i >= grains:
                break
            chunk = raw[i * grain:(i + 1) * grain]
            if not any(chunk):
                continue
            body = zlib.compress(chunk)
            table[j] = len(img) // SECTOR
            img.extend(struct.pack("<QI", i * granularity, len(body)) + body)
            pad()
        marker(4, 0, 1)
        gd.append(len(img) // SECTOR)
        img.extend(struct.pack("<512I", *table))
    marker(-(-ngt * 4 // SECTOR), 0, 2)
    gd_at = len(img) // SECTOR
    img.extend(struct.pack("<%dI" % ngt, *gd))
    pad()
    marker(1, 0, 3)
    footer = header_bytes(3, flags, capacity, granularity, 1, 20, 0, gd_at, grain_offset, 1)
    img.extend(footer.ljust(SECTOR, b"\0"))
    marker(0, 0, 0)
    open(out, "wb").write(img)


def main(argv):
    if len(argv) >= 2 and argv[0] == "info":
        print(json.dumps(info(argv[1])))
    elif len(argv) == 3 and argv[0] == "read":
        open(argv[2], "wb").write(read_image(argv[1]))
    elif len(argv) in (3, 4) and argv[0] == "sparse":
        write_sparse(open(argv[1], "rb").read(), argv[2], int(argv[3]) if len(argv) == 4 else 128)
    elif len(argv) == 3 and argv[0] == "stream":
        write_stream(open(argv[1], "rb").read(), argv[2])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

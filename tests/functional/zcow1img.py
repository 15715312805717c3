#!/usr/bin/env python3
"""An independent reader of zcow version-1 images, written from the format's
layout tables and not from the driver: it checks the header, walks the L1
and L2 tables and inflates compressed clusters with Python's zlib.

  zcow1img.py info IMAGE           header, L1 entries and cluster map as JSON
  zcow1img.py read IMAGE OUT [RAW] the guest's view of the disk into OUT,
                                   unallocated clusters from the raw RAW
"""
import json
import struct
import sys
import zlib

HEADER = struct.Struct(">4sIQIIQBBHIQ")
MAGIC = b"ZFI\xfb"
COMPRESSED = 1 << 63


class Image:
    def __init__(self, path):
        self.data = open(path, "rb").read()
        if len(self.data) < HEADER.size:
            raise ValueError("short header")
        (magic, self.version, self.backing_offset, self.backing_size, self.mtime, self.size,
         self.cluster_bits, self.l2_bits, self.padding, self.crypt_method,
         self.l1_offset) = HEADER.unpack_from(self.data)
        if magic != MAGIC or self.version != 1:
            raise ValueError("not a zcow version-1 image")
        if not 9 <= self.cluster_bits <= 16 or not 6 <= self.l2_bits <= 13:
            raise ValueError("bad geometry")
        self.cluster_size = 1 << self.cluster_bits
        self.l2_size = 1 << self.l2_bits
        shift = self.cluster_bits + self.l2_bits
        self.l1_size = (self.size + (1 << shift) - 1) >> shift
        end = self.l1_offset + 8 * self.l1_size
        if end > len(self.data):
            raise ValueError("L1 table past the end")
        self.l1 = list(struct.unpack_from(">%dQ" % self.l1_size, self.data, self.l1_offset))
        self.backing = None
        if self.backing_offset:
            self.backing = self.data[self.backing_offset:self.backing_offset +
                                     self.backing_size].decode()

    def entry(self, guest):
        l1i = guest >> (self.cluster_bits + self.l2_bits)
        l2 = self.l1[l1i]
        if not l2:
            return 0
        if l2 % self.cluster_size:
            raise ValueError("L2 table not cluster aligned")
        l2i = (guest >> self.cluster_bits) & (self.l2_size - 1)
        return struct.unpack_from(">Q", self.data, l2 + 8 * l2i)[0]

    def cluster(self, e):
        if e & COMPRESSED:
            off = e & ((1 << (63 - self.cluster_bits)) - 1)
            length = (e >> (63 - self.cluster_bits)) & (self.cluster_size - 1)
            d = zlib.decompressobj(-12)
            out = d.decompress(self.data[off:off + length], self.cluster_size)
            if len(out) != self.cluster_size:
                raise ValueError("compressed cluster of the wrong size")
            return out
        if e % 512:
            raise ValueError("unaligned data cluster")
        out = self.data[e:e + self.cluster_size]
        return out + bytes(self.cluster_size - len(out))

    def clusters(self):
        out = {}
        for guest in range(0, self.size, self.cluster_size):
            e = self.entry(guest)
            if not e:
                continue
            if e & COMPRESSED:
                out[guest] = ["compressed", e & ((1 << (63 - self.cluster_bits)) - 1),
                              (e >> (63 - self.cluster_bits)) & (self.cluster_size - 1)]
            else:
                out[guest] = ["plain", e, self.cluster_size]
        return out


def main():
    img = Image(sys.argv[2])
    if sys.argv[1] == "info":
        print(json.dumps({
            "version": img.version, "size": img.size, "cluster_bits": img.cluster_bits,
            "l2_bits": img.l2_bits, "crypt_method": img.crypt_method,
            "backing_offset": img.backing_offset, "backing": img.backing,
            "l1_offset": img.l1_offset, "l1_size": img.l1_size, "l1": img.l1,
            "mtime": img.mtime, "padding": img.padding, "file_size": len(img.data),
            "clusters": {str(k): v for k, v in img.clusters().items()}}))
    elif sys.argv[1] == "read":
        raw = open(sys.argv[4], "rb").read() if len(sys.argv) > 4 else b""
        with open(sys.argv[3], "wb") as f:
            for guest in range(0, img.size, img.cluster_size):
                e = img.entry(guest)
                if e:
                    c = img.cluster(e)
                else:
                    c = raw[guest:guest + img.cluster_size]
                    c += bytes(img.cluster_size - len(c))
                f.write(c[:img.size - guest])
    else:
        sys.exit("unknown command")


if __name__ == "__main__":
    main()

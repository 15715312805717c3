#!/usr/bin/env python3
"""An independent reader and writer of zcow2 images for the tests.

Written from the image format's field tables alone:
  pack     raw bytes -> image (cluster bits 9..21, refcount orders 0..6,
           extended L2 entries, zero entries, zlib or zstd compression,
           a backing file, an external data file)
  flatten  image and its backing chain -> raw bytes
  recount  references found in the tables against the stored counts
  info     the header's fields, extensions and stored counts as JSON
  snapshots  the internal snapshot table as JSON
  bitmaps  the persistent dirty bitmaps (directory, tables, set granules)
           as JSON
"""
import argparse
import json
import os
import struct
import subprocess
import sys
import zlib

MAGIC = 0x5A4649FB  # "ZFI" 0xfb
EXT_END = 0
EXT_BACKING_FORMAT = 0xE2792ACA
EXT_DATA_FILE = 0x44415441
EXT_BITMAPS = 0x23852875
EXT_CRYPTO = 0x0537BE77
AUTOCLEAR_BITMAPS = 1 << 0
BME_IN_USE = 1 << 0
BME_AUTO = 1 << 1
INCOMPAT_DATA_FILE = 1 << 2
INCOMPAT_COMPRESSION = 1 << 3
INCOMPAT_EXTL2 = 1 << 4
AUTOCLEAR_DATA_FILE_RAW = 1 << 1

COPIED = 1 << 63
COMPRESSED = 1 << 62
ZERO = 1
OFFSET_MASK = 0x00FFFFFFFFFFFE00


def zstd_compress(data):
    return subprocess.run(["zstd", "-q", "-c", "--no-check"], input=data,
                          stdout=subprocess.PIPE, check=True).stdout


def zstd_frame_len(data, pos=0):
    """Length of the zstd frame at POS, from the frame format."""
    assert data[pos:pos + 4] == b"\x28\xb5\x2f\xfd", "not a zstd frame"
    fhd = data[pos + 4]
    fcs_flag, single, checksum, dict_flag = fhd >> 6, (fhd >> 5) & 1, (fhd >> 2) & 1, fhd & 3
    p = pos + 5 + (0 if single else 1)
    p += [0, 1, 2, 4][dict_flag]
    p += [1 if single else 0, 2, 4, 8][fcs_flag]
    while True:
        bh = int.from_bytes(data[p:p + 3], "little")
        last, btype, bsize = bh & 1, (bh >> 1) & 3, bh >> 3
        p += 3 + (1 if btype == 1 else bsize)
        if last:
            break
    return p + (4 if checksum else 0) - pos


def zstd_decompress(data, size):
    """Decodes frames one after the other until SIZE bytes came out."""
    out, pos = b"", 0
    while len(out) < size:
        n = zstd_frame_len(data, pos)
        out += subprocess.run(["zstd", "-q", "-d", "-c"], input=data[pos:pos + n],
                              stdout=subprocess.PIPE, check=True).stdout
        pos += n
    return out


def deflate(data):
    c = zlib.compressobj(-1, zlib.DEFLATED, -12, 9)
    return c.compress(data) + c.flush()


def inflate(data, size):
    d = zlib.decompressobj(-12)
    return d.decompress(data, size)


class Image:
    """A growing byte array of whole clusters."""

    def __init__(self, cluster_size):
        self.cs = cluster_size
        self.buf = bytearray()
        self.refs = {}

    def alloc(self, nclusters=1):
        off = len(self.buf)
        self.buf += bytes(nclusters * self.cs)
        for i in range(nclusters):
            self.ref(off + i * self.cs)
        return off

    def grow(self):
        """One more cluster, counted by the caller."""
        off = len(self.buf)
        self.buf += bytes(self.cs)
        return off

    def ref(self, off, n=1):
        c = off // self.cs
        self.refs[c] = self.refs.get(c, 0) + n

    def put(self, off, data):
        if off + len(data) > len(self.buf):
            self.buf += bytes(off + len(data) - len(self.buf))
        self.buf[off:off + len(data)] = data


def set_refcount(block, index, order, value):
    bits = 1 << order
    if bits >= 8:
        nbytes = bits // 8
        block[index * nbytes:(index + 1) * nbytes] = value.to_bytes(nbytes, "big")
    else:
        per = 8 // bits
        byte, shift = index // per, (index % per) * bits
        mask = ((1 << bits) - 1) << shift
        block[byte] = (block[byte] & ~mask) | (value << shift)


def get_refcount(block, index, order):
    bits = 1 << order
    if bits >= 8:
        nbytes = bits // 8
        return int.from_bytes(block[index * nbytes:(index + 1) * nbytes], "big")
    per = 8 // bits
    return (block[index // per] >> ((index % per) * bits)) & ((1 << bits) - 1)


def pack(raw, cluster_bits=16, refcount_order=4, extended_l2=False, compress=None,
         zero_clusters=True, backing=None, backing_format=None, data_file=None,
         size=None, version=3, backing_data=None):
    """Returns (image bytes, data file bytes or None)."""
    cs = 1 << cluster_bits
    size = len(raw) if size is None else size
    raw = bytes(raw) + bytes(max(0, size - len(raw)))
    if version == 2:
        assert refcount_order == 4 and not extended_l2 and not compress and not data_file
    entry_size = 16 if extended_l2 else 8
    l2_entries = cs // entry_size
    nclusters_guest = (size + cs - 1) // cs
    l1_size = (nclusters_guest + l2_entries - 1) // l2_entries
    sc_size = cs // 32 if extended_l2 else cs

    img = Image(cs)
    img.alloc()  # header
    l1_off = img.alloc(max(1, (l1_size * 8 + cs - 1) // cs)) if l1_size else 0
    l1 = [0] * l1_size
    data = bytearray(size + cs) if data_file else None
    csize_shift = 62 - (cluster_bits - 8)
    comp_pos = None  # next free byte of compressed data

    for l1i in range(l1_size):
        entries = []
        any_entry = False
        for l2i in range(l2_entries):
            c = l1i * l2_entries + l2i
            if c >= nclusters_guest:
                entries.append((0, 0))
                continue
            chunk = raw[c * cs:(c + 1) * cs]
            chunk += bytes(cs - len(chunk))
            if backing_data is not None:
                under = backing_data[c * cs:(c + 1) * cs]
                if chunk == under + bytes(cs - len(under)):
                    # The backing file shows through.
                    entries.append((0, 0))
                    continue
            if not any(chunk) and zero_clusters and version >= 3:
                any_entry = True
                if backing is None:
                    # Unallocated reads as zero without backing; keep
                    # some zero entries anyway so both kinds are covered.
                    if c % 2:
                        entries.append((0, 0))
                        continue
                entries.append((0, 0xFFFFFFFF << 32) if extended_l2 else (ZERO, 0))
                continue
            any_entry = True
            if compress:
                comp = deflate(chunk) if compress == "zlib" else zstd_compress(chunk)
                if len(comp) < cs:
                    # Compressed data pack byte by byte into clusters of
                    # their own; a new one starts when another kind of
                    # cluster came in between.
                    if comp_pos is None or (comp_pos + cs - 1) // cs * cs != len(img.buf) \
                            or comp_pos % cs == 0:
                        comp_pos = img.grow()
                    off = comp_pos
                    end = off + len(comp)
                    while end > len(img.buf):
                        img.grow()
                    img.buf[off:end] = comp
                    for cl in range(off // cs, (end - 1) // cs + 1):
                        img.ref(cl * cs)
                    comp_pos = end
                    sectors = ((off + len(comp) - 1) >> 9) - (off >> 9)
                    entries.append((COMPRESSED | (sectors << csize_shift) | off, 0))
                    continue
            if data_file:
                host = c * cs
                data[host:host + cs] = chunk
            else:
                host = img.alloc()
                img.put(host, chunk)
            if extended_l2:
                bitmap = 0
                for sc in range(32):
                    part = chunk[sc * sc_size:(sc + 1) * sc_size]
                    bitmap |= (1 << (32 + sc)) if zero_clusters and not any(part) else (1 << sc)
                entries.append((host | COPIED, bitmap))
            else:
                entries.append((host | COPIED, 0))
        if not any_entry:
            continue
        l2_off = img.alloc()
        l1[l1i] = l2_off | COPIED
        table = bytearray()
        for e, b in entries:
            table += struct.pack(">Q", e)
            if extended_l2:
                table += struct.pack(">Q", b)
        img.put(l2_off, table)

    if l1_size:
        img.put(l1_off, b"".join(struct.pack(">Q", e) for e in l1))

    # Refcount structures go last and count themselves.
    rb_entries = cs * 8 // (1 << refcount_order)
    nrb = nrt = 0
    while True:
        total = len(img.buf) // cs + nrb + nrt
        need_rb = (total + rb_entries - 1) // rb_entries
        need_rt = (need_rb * 8 + cs - 1) // cs
        if need_rb == nrb and need_rt == nrt:
            break
        nrb, nrt = need_rb, need_rt
    rb_off = img.alloc(nrb)
    rt_off = img.alloc(nrt)
    reftable = bytearray(nrt * cs)
    for i in range(nrb):
        block = bytearray(cs)
        for j in range(rb_entries):
            c = i * rb_entries + j
            if c in img.refs:
                assert img.refs[c] < (1 << (1 << refcount_order)), "refcount overflow"
                set_refcount(block, j, refcount_order, img.refs[c])
        img.put(rb_off + i * cs, block)
        reftable[i * 8:(i + 1) * 8] = struct.pack(">Q", rb_off + i * cs)
    img.put(rt_off, reftable)

    # Header and extensions.
    incompat = 0
    if extended_l2:
        incompat |= INCOMPAT_EXTL2
    if compress == "zstd":
        incompat |= INCOMPAT_COMPRESSION
    if data_file:
        incompat |= INCOMPAT_DATA_FILE
    hdr_len = 72 if version == 2 else 112
    exts = b""
    if backing_format:
        exts += ext(EXT_BACKING_FORMAT, backing_format.encode())
    if data_file:
        exts += ext(EXT_DATA_FILE, data_file.encode())
    exts += struct.pack(">II", EXT_END, 0)
    backing_off = hdr_len + len(exts) if backing else 0
    backing_name = backing.encode() if backing else b""
    h = struct.pack(">IIQIIQIIQQIIQ", MAGIC, version, backing_off, len(backing_name),
                    cluster_bits, size, 0, l1_size, l1_off, rt_off, nrt, 0, 0)
    if version >= 3:
        h += struct.pack(">QQQII", incompat, 0, 0, refcount_order, hdr_len)
        h += bytes([1 if compress == "zstd" else 0]) + bytes(7)
    assert len(h) == hdr_len
    img.put(0, h + exts + backing_name)
    assert len(h + exts + backing_name) <= cs
    return bytes(img.buf), (bytes(data[:size]) if data_file else None)


def ext(magic, payload):
    pad = (8 - len(payload) % 8) % 8
    return struct.pack(">II", magic, len(payload)) + payload + bytes(pad)


class Reader:
    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.buf = f.read()
        (magic, self.version, self.backing_off, self.backing_size, self.cluster_bits,
         self.size, self.crypt_method, self.l1_size, self.l1_off, self.rt_off, self.rt_clusters,
         self.nb_snapshots, self.snapshots_offset) = struct.unpack(">IIQIIQIIQQIIQ",
                                                                   self.buf[:72])
        assert magic == MAGIC, "not a zcow2 image"
        self.cs = 1 << self.cluster_bits
        self.incompat = 0
        self.compat = 0
        self.autoclear = 0
        self.refcount_order = 4
        self.hdr_len = 72
        self.compression = 0
        if self.version >= 3:
            (self.incompat, self.compat, self.autoclear, self.refcount_order,
             self.hdr_len) = struct.unpack(">QQQII", self.buf[72:104])
            if self.hdr_len > 104:
                self.compression = self.buf[104]
        self.extl2 = bool(self.incompat & INCOMPAT_EXTL2)
        self.backing_format = None
        self.data_file = None
        self.bitmaps_ext = None
        self.crypto_ext = None
        pos = self.hdr_len
        while pos + 8 <= self.cs:
            m, ln = struct.unpack(">II", self.buf[pos:pos + 8])
            if m == EXT_END:
                break
            payload = self.buf[pos + 8:pos + 8 + ln]
            if m == EXT_BACKING_FORMAT:
                self.backing_format = payload.decode()
            elif m == EXT_DATA_FILE:
                self.data_file = payload.decode()
            elif m == EXT_BITMAPS and ln == 24:
                nb, _res, dsize, doff = struct.unpack(">IIQQ", payload)
                self.bitmaps_ext = {"nb_bitmaps": nb, "directory_size": dsize,
                                    "directory_offset": doff}
            elif m == EXT_CRYPTO and ln == 16:
                coff, clen = struct.unpack(">QQ", payload)
                self.crypto_ext = {"offset": coff, "length": clen}
            pos += 8 + ((ln + 7) & ~7)
        self.backing = (self.buf[self.backing_off:self.backing_off + self.backing_size].decode()
                        if self.backing_off else None)
        self.entry_size = 16 if self.extl2 else 8
        self.l2_entries = self.cs // self.entry_size
        self.l1 = [struct.unpack(">Q", self.buf[self.l1_off + 8 * i:self.l1_off + 8 * i + 8])[0]
                   for i in range(self.l1_size)]
        self.snapshots = self.read_snapshots()
        self.csize_shift = 62 - (self.cluster_bits - 8)
        self.csize_mask = (1 << (self.cluster_bits - 8)) - 1

    def read_snapshots(self):
        """The snapshot table's entries, each with its byte range."""
        out, pos = [], self.snapshots_offset
        for _ in range(self.nb_snapshots):
            pos = (pos + 7) & ~7
            start = pos
            (l1_off, l1_size, id_len, name_len, date_sec, date_nsec, vm_clock,
             vm_state32, extra_len) = struct.unpack(">QIHHIIQII", self.buf[pos:pos + 40])
            pos += 40
            extra = self.buf[pos:pos + extra_len]
            pos += extra_len
            sid = self.buf[pos:pos + id_len].decode(errors="replace")
            pos += id_len
            name = self.buf[pos:pos + name_len].decode(errors="replace")
            pos += name_len
            vm_state = struct.unpack(">Q", extra[0:8])[0] if extra_len >= 8 else vm_state32
            disk = struct.unpack(">Q", extra[8:16])[0] if extra_len >= 16 else self.size
            icount = struct.unpack(">Q", extra[16:24])[0] if extra_len >= 24 else (1 << 64) - 1
            out.append({"id": sid, "name": name, "l1_offset": l1_off, "l1_size": l1_size,
                        "date_sec": date_sec, "date_nsec": date_nsec, "vm_clock_nsec": vm_clock,
                        "vm_state_size32": vm_state32, "vm_state_size": vm_state,
                        "disk_size": disk, "icount": icount, "extra_data_size": extra_len,
                        "unknown_extra": extra[24:].hex(), "start": start, "end": pos})
        return out

    def table(self, offset, entries):
        return [struct.unpack(">Q", self.buf[offset + 8 * i:offset + 8 * i + 8])[0]
                for i in range(entries)]

    def use_snapshot(self, sid):
        """Reads as snapshot SID from now on."""
        sn = [x for x in self.snapshots if x["id"] == sid]
        assert sn, f"no snapshot {sid}"
        self.l1_size, self.l1_off, self.size = sn[0]["l1_size"], sn[0]["l1_offset"], \
            sn[0]["disk_size"]
        self.l1 = self.table(self.l1_off, self.l1_size)

    def rel(self, name):
        return name if os.path.isabs(name) else os.path.join(os.path.dirname(self.path), name)

    def l2(self, l1i, l1=None):
        off = (self.l1 if l1 is None else l1)[l1i] & OFFSET_MASK
        out = []
        for i in range(self.l2_entries):
            p = off + i * self.entry_size
            e = struct.unpack(">Q", self.buf[p:p + 8])[0]
            b = struct.unpack(">Q", self.buf[p + 8:p + 16])[0] if self.extl2 else 0
            out.append((e, b))
        return out

    def compressed_range(self, e):
        off = e & ((1 << self.csize_shift) - 1)
        n = ((e >> self.csize_shift) & self.csize_mask) + 1
        return off, n * 512 - (off & 511)

    def flatten(self):
        backing = b""
        if self.backing:
            bpath = self.rel(self.backing)
            if self.backing_format == "raw":
                with open(bpath, "rb") as f:
                    backing = f.read()
            else:
                backing = Reader(bpath).flatten()
        backing = backing[:self.size] + bytes(max(0, self.size - len(backing)))
        data = None
        if self.incompat & INCOMPAT_DATA_FILE:
            with open(self.rel(self.data_file), "rb") as f:
                data = f.read()
        out = bytearray(backing)
        cs = self.cs
        sc_size = cs // 32 if self.extl2 else cs
        for l1i in range(self.l1_size):
            if not self.l1[l1i] & OFFSET_MASK:
                continue
            for l2i, (e, b) in enumerate(self.l2(l1i)):
                g = (l1i * self.l2_entries + l2i) * cs
                if g >= self.size:
                    break
                if e & COMPRESSED:
                    off, ln = self.compressed_range(e)
                    comp = self.buf[off:off + ln]
                    if self.compression == 1:
                        plain = zstd_decompress(comp, cs)[:cs]
                    else:
                        plain = inflate(comp, cs)
                    out[g:g + cs] = plain[:min(cs, self.size - g)]
                    continue
                host = e & OFFSET_MASK
                src = data if data is not None else self.buf
                allocated = host != 0 or (data is not None and e & COPIED)
                for sc in range(cs // sc_size):
                    a, z = g + sc * sc_size, None
                    if a >= self.size:
                        break
                    n = min(sc_size, self.size - a)
                    if self.extl2:
                        if b & (1 << (32 + sc)):
                            z = True
                        elif b & (1 << sc):
                            z = False
                    else:
                        if e & ZERO:
                            z = True
                        elif allocated:
                            z = False
                    if z is True:
                        out[a:a + n] = bytes(n)
                    elif z is False:
                        h = host + sc * sc_size
                        piece = src[h:h + n]
                        out[a:a + n] = piece + bytes(n - len(piece))
        return bytes(out)

    def reftable(self):
        return [struct.unpack(">Q", self.buf[self.rt_off + 8 * i:self.rt_off + 8 * i + 8])[0]
                for i in range(self.rt_clusters * self.cs // 8)]

    def stored_counts(self):
        """Every nonzero stored count, by cluster."""
        rb_entries = self.cs * 8 // (1 << self.refcount_order)
        stored = {}
        for i, rb in enumerate(self.reftable()):
            off = rb & ~0x1FF
            if not off:
                continue
            block = self.buf[off:off + self.cs]
            if not any(block):
                continue
            for j in range(rb_entries):
                v = get_refcount(block, j, self.refcount_order)
                if v:
                    stored[i * rb_entries + j] = v
        return stored

    def info(self):
        stored = self.stored_counts()
        last = max(stored) if stored else -1
        l2_allocated = l2_entries = l2_compressed = 0
        for l1i in range(self.l1_size):
            if not self.l1[l1i] & OFFSET_MASK:
                continue
            for e, _b in self.l2(l1i):
                l2_entries += 1
                l2_allocated += bool(e & (OFFSET_MASK | COPIED))
                l2_compressed += bool(e & COMPRESSED)
        return {
            "version": self.version, "cluster_bits": self.cluster_bits,
            "refcount_order": self.refcount_order, "compression": self.compression,
            "incompatible": self.incompat, "compatible": self.compat,
            "autoclear": self.autoclear, "size": self.size, "l1_size": self.l1_size,
            "l1_offset": self.l1_off, "refcount_table_offset": self.rt_off,
            "refcount_table_clusters": self.rt_clusters, "header_length": self.hdr_len,
            "backing": self.backing, "backing_format": self.backing_format,
            "data_file": self.data_file, "file_length": len(self.buf),
            "counts": [stored.get(c, 0) for c in range(8)],
            "last_used_cluster": last, "reftable": self.reftable()[:64],
            "l2_entries": l2_entries, "l2_allocated": l2_allocated,
            "l2_compressed": l2_compressed, "crypt_method": self.crypt_method,
            "crypto": self.crypto_ext,
        }

    def bitmap_directory(self):
        """The directory entries with their tables, or [] when the
        extension is absent or the autoclear bit says it is stale."""
        ext = self.bitmaps_ext
        if not ext or not self.autoclear & AUTOCLEAR_BITMAPS:
            return []
        out, pos = [], ext["directory_offset"]
        end = pos + ext["directory_size"]
        while pos < end:
            (toff, tsize, flags, btype, gbits, nsize,
             xsize) = struct.unpack(">QIIBBHI", self.buf[pos:pos + 24])
            name = self.buf[pos + 24 + xsize:pos + 24 + xsize + nsize].decode()
            table = self.table(toff, tsize)
            out.append({"name": name, "flags": flags, "in_use": bool(flags & BME_IN_USE),
                        "auto": bool(flags & BME_AUTO), "type": btype,
                        "granularity_bits": gbits, "table_offset": toff, "table_size": tsize,
                        "table": table, "entry_offset": pos})
            pos += (24 + xsize + nsize + 7) & ~7
        assert pos == end, "directory does not end at its size"
        assert len(out) == ext["nb_bitmaps"], "entry count differs from the extension"
        return out

    def bitmap_granules(self, bm):
        """The set granules of one entry as [start, end) runs: a table
        entry of 1 sets its whole cluster's range, a data cluster gives its
        bits least significant first."""
        per_cluster = self.cs * 8
        total = -(-self.size // (1 << bm["granularity_bits"]))
        runs = []

        def add(a, b):
            b = min(b, total)
            if a >= b:
                return
            if runs and runs[-1][1] == a:
                runs[-1][1] = b
            else:
                runs.append([a, b])

        for i, e in enumerate(bm["table"]):
            base = i * per_cluster
            off = e & OFFSET_MASK
            if not off:
                if e & 1:
                    add(base, base + per_cluster)
                continue
            data = self.buf[off:off + self.cs]
            for byte_i, byte in enumerate(data):
                if not byte:
                    continue
                for bit in range(8):
                    if byte >> bit & 1:
                        g = base + byte_i * 8 + bit
                        add(g, g + 1)
        return runs

    def bitmaps(self):
        out = []
        for bm in self.bitmap_directory():
            d = {k: v for k, v in bm.items() if k != "table"}
            d["data_clusters"] = [e & OFFSET_MASK for e in bm["table"] if e & OFFSET_MASK]
            d["all_set_entries"] = [i for i, e in enumerate(bm["table"])
                                    if not e & OFFSET_MASK and e & 1]
            d["set"] = self.bitmap_granules(bm)
            out.append(d)
        return {"autoclear_bitmaps": bool(self.autoclear & AUTOCLEAR_BITMAPS),
                "extension": self.bitmaps_ext, "bitmaps": out}

    def recount(self, copied=False):
        """Mismatches as (cluster, found, stored); with COPIED, an active
        table's COPIED flag that does not say "count is 1" is a mismatch
        (cluster, flag, count) too.  A count of 1 without the flag is safe
        (the next write copies once more), so only COPIED asks about it."""
        cs = self.cs
        refs = {}

        def ref(off, length=cs):
            for c in range(off // cs, (off + length - 1) // cs + 1):
                refs[c] = refs.get(c, 0) + 1

        ref(0)
        ref(self.rt_off, self.rt_clusters * cs)
        if self.snapshots:
            end = max(sn["end"] for sn in self.snapshots)
            ref(self.snapshots_offset, end - self.snapshots_offset)
        l1_tables = [(self.l1_off, self.l1)]
        for sn in self.snapshots:
            l1_tables.append((sn["l1_offset"], self.table(sn["l1_offset"], sn["l1_size"])))
        if self.crypto_ext:
            ref(self.crypto_ext["offset"], self.crypto_ext["length"])
        ext = self.bitmaps_ext
        if ext and self.autoclear & AUTOCLEAR_BITMAPS:
            ref(ext["directory_offset"], ext["directory_size"])
            for bm in self.bitmap_directory():
                ref(bm["table_offset"], bm["table_size"] * 8)
                for e in bm["table"]:
                    if e & OFFSET_MASK:
                        ref(e & OFFSET_MASK)
        reftable = self.reftable()
        for rb in reftable:
            if rb & ~0x1FF:
                ref(rb & ~0x1FF)
        # Each L1 entry counts its L2 table and, through it, every cluster
        # the table names: a table shared by two L1 tables counts twice.
        data_file = self.incompat & INCOMPAT_DATA_FILE
        for off, l1 in l1_tables:
            if l1:
                ref(off, len(l1) * 8)
            for l2off in l1:
                if not l2off & OFFSET_MASK:
                    continue
                ref(l2off & OFFSET_MASK)
                for e, _b in self.l2(0, [l2off]):
                    if e & COMPRESSED:
                        off2, ln = self.compressed_range(e)
                        ref(off2, ln)
                    elif e & OFFSET_MASK and not data_file:
                        ref(e & OFFSET_MASK)
        stored = self.stored_counts()
        bad = [(c, refs.get(c, 0), stored.get(c, 0))
               for c in sorted(set(refs) | set(stored)) if refs.get(c, 0) != stored.get(c, 0)]
        for e in self.l1 if copied else []:
            if not e & OFFSET_MASK:
                continue
            c = (e & OFFSET_MASK) // cs
            if bool(e & COPIED) != (stored.get(c, 0) == 1):
                bad.append((c, "COPIED" if e & COPIED else "no COPIED", stored.get(c, 0)))
            for d, _b in self.l2(0, [e & OFFSET_MASK]):
                if d & COMPRESSED or not d & OFFSET_MASK or data_file:
                    continue
                dc = (d & OFFSET_MASK) // cs
                if bool(d & COPIED) != (stored.get(dc, 0) == 1):
                    bad.append((dc, "COPIED" if d & COPIED else "no COPIED", stored.get(dc, 0)))
        return bad


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = p.add_subparsers(dest="cmd", required=True)
    pk = sub.add_parser("pack")
    pk.add_argument("raw")
    pk.add_argument("out")
    pk.add_argument("--cluster-bits", type=int, default=16)
    pk.add_argument("--refcount-order", type=int, default=4)
    pk.add_argument("--extended-l2", action="store_true")
    pk.add_argument("--compress", choices=["zlib", "zstd"])
    pk.add_argument("--no-zero-clusters", action="store_true")
    pk.add_argument("--backing")
    pk.add_argument("--backing-format")
    pk.add_argument("--data-file")
    pk.add_argument("--size", type=int)
    pk.add_argument("--version", type=int, default=3)
    fl = sub.add_parser("flatten")
    fl.add_argument("image")
    fl.add_argument("out")
    fl.add_argument("--snapshot", help="the id of the snapshot to read")
    rc = sub.add_parser("recount")
    rc.add_argument("image")
    rc.add_argument("--copied", action="store_true",
                    help="also check that COPIED is set exactly where a count is 1")
    inf = sub.add_parser("info")
    inf.add_argument("image")
    sn = sub.add_parser("snapshots")
    sn.add_argument("image")
    bmp = sub.add_parser("bitmaps")
    bmp.add_argument("image")
    a = p.parse_args(argv)
    if a.cmd == "pack":
        with open(a.raw, "rb") as f:
            raw = f.read()
        image, data = pack(raw, a.cluster_bits, a.refcount_order, a.extended_l2, a.compress,
                           not a.no_zero_clusters, a.backing, a.backing_format, a.data_file,
                           a.size, a.version)
        with open(a.out, "wb") as f:
            f.write(image)
        if data is not None:
            with open(os.path.join(os.path.dirname(os.path.abspath(a.out)), a.data_file),
                      "wb") as f:
                f.write(data)
    elif a.cmd == "flatten":
        r = Reader(a.image)
        if a.snapshot is not None:
            r.use_snapshot(a.snapshot)
        with open(a.out, "wb") as f:
            f.write(r.flatten())
    elif a.cmd == "snapshots":
        print(json.dumps(Reader(a.image).snapshots, sort_keys=True))
    elif a.cmd == "bitmaps":
        print(json.dumps(Reader(a.image).bitmaps(), sort_keys=True))
    elif a.cmd == "info":
        print(json.dumps(Reader(a.image).info(), sort_keys=True))
    else:
        bad = Reader(a.image).recount(a.copied)
        for c, found, stored in bad:
            if isinstance(found, str):
                print(f"cluster {c}: {found} with count {stored}")
            else:
                print(f"cluster {c}: {found} references, count {stored}")
        return 1 if bad else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""An independent VHD and VHDX writer, from the formats' published
descriptions: "vhd RAW OUT" writes a dynamic VHD (2 MiB blocks, the
all-zero ones left unallocated, creator "tst "), "vhdx RAW OUT" a dynamic
VHDX (1 MiB blocks, the all-zero ones not present, an empty log)."""
import struct
import sys
import uuid

SECTOR = 512


def _crc32c_table():
    t = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        t.append(c)
    return t


_TABLE = _crc32c_table()


def crc32c(data):
    c = 0xFFFFFFFF
    for b in data:
        c = _TABLE[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF


def vhd_footer(size, data_offset):
    cyls, heads, secs = 65535, 16, 255  # the creator's current_size is used
    f = bytearray(512)
    struct.pack_into(">8sIIQI4sHH4sQQHBBI", f, 0, b"conectix", 2, 0x10000, data_offset, 0,
                     b"tst ", 1, 0, b"Wi2k", size, size, cyls, heads, secs, 3)
    f[68:84] = uuid.uuid4().bytes
    struct.pack_into(">I", f, 64, ~sum(f) & 0xFFFFFFFF)
    return bytes(f)


def write_vhd(raw, out):
    block = 2 << 20
    size = (len(raw) + SECTOR - 1) // SECTOR * SECTOR
    entries = (size + block - 1) // block
    table_off = 1536
    table_len = (entries * 4 + 511) // 512 * 512
    footer = vhd_footer(size, 512)
    header = bytearray(1024)
    struct.pack_into(">8sQQIII", header, 0, b"cxsparse", 0xFFFFFFFFFFFFFFFF, table_off, 0x10000,
                     entries, block)
    struct.pack_into(">I", header, 36, ~sum(header) & 0xFFFFFFFF)
    table = bytearray(b"\xff" * table_len)
    blocks = []
    pos = table_off + table_len
    for i in range(entries):
        chunk = raw[i * block:(i + 1) * block].ljust(block, b"\0")
        if chunk.count(0) == block:
            continue
        struct.pack_into(">I", table, i * 4, pos // SECTOR)
        blocks.append(b"\xff" * 512 + chunk)
        pos += 512 + block
    with open(out, "wb") as f:
        f.write(footer + bytes(header) + bytes(table) + b"".join(blocks) + footer)


def guid_bytes(text):
    return uuid.UUID(text).bytes_le


def write_vhdx(raw, out):
    mib = 1 << 20
    block = mib
    size = (len(raw) + SECTOR - 1) // SECTOR * SECTOR
    blocks = (size + block - 1) // block
    chunk_ratio = (1 << 23) * SECTOR // block
    bat_entries = blocks + (blocks - 1) // chunk_ratio if blocks else 0
    log_off, log_len = mib, mib
    bat_off, bat_len = 2 * mib, max(mib, (bat_entries * 8 + mib - 1) // mib * mib)
    meta_off = bat_off + bat_len
    data_off = meta_off + mib
    img = bytearray(data_off)
    img[0:8] = b"vhdxfile"
    img[8:8 + 8] = "tst".encode("utf-16-le") + b"\0\0"
    for i, seq in ((0, 1), (1, 2)):
        h = bytearray(4096)
        struct.pack_into("<IIQ16s16s16sHHIQ", h, 0, 0x64616568, 0, seq, uuid.uuid4().bytes,
                         uuid.uuid4().bytes, bytes(16), 0, 1, log_len, log_off)
        struct.pack_into("<I", h, 4, crc32c(h))
        img[(i + 1) * 65536:(i + 1) * 65536 + 4096] = h
    rt = bytearray(65536)
    struct.pack_into("<IIII", rt, 0, 0x69676572, 0, 2, 0)
    struct.pack_into("<16sQII", rt, 16, guid_bytes("2DC27766-F623-4200-9D64-115E9BFD4A08"),
                     bat_off, bat_len, 1)
    struct.pack_into("<16sQII", rt, 48, guid_bytes("8B7CA206-4790-4B9A-B8FE-575F050F886E"),
                     meta_off, mib, 1)
    struct.pack_into("<I", rt, 4, crc32c(rt))
    img[192 * 1024:256 * 1024] = rt
    img[256 * 1024:320 * 1024] = rt
    meta = bytearray(65536 + 40)
    struct.pack_into("<QHH", meta, 0, 0x617461646174656D, 0, 5)
    items = [("CAA16737-FA36-4D43-B3B6-33F0AA44E76B", 0x10000, 8, 4),
             ("2FA54224-CD1B-4876-B211-5DBED83BF4B8", 0x10008, 8, 6),
             ("BECA12AB-B2E6-4523-93EF-C309E000C746", 0x10010, 16, 6),
             ("8141BF1D-A96F-4709-BA47-F233A8FAAB5F", 0x10020, 4, 6),
             ("CDA348C7-445D-4471-9CC9-E9885251C556", 0x10024, 4, 6)]
    for n, (g, off, length, bits) in enumerate(items):
        struct.pack_into("<16sIIII", meta, 32 + n * 32, guid_bytes(g), off, length, bits, 0)
    struct.pack_into("<IIQ16sII", meta, 65536, block, 0, size, uuid.uuid4().bytes, 512, 512)
    img[meta_off:meta_off + len(meta)] = meta
    bat = bytearray(bat_entries * 8)
    payload = []
    pos = data_off
    for b in range(blocks):
        chunk = raw[b * block:(b + 1) * block].ljust(block, b"\0")
        if chunk.count(0) == block:
            continue
        struct.pack_into("<Q", bat, (b + b // chunk_ratio) * 8, pos | 6)
        payload.append(chunk)
        pos += block
    img[bat_off:bat_off + len(bat)] = bat
    with open(out, "wb") as f:
        f.write(bytes(img) + b"".join(payload))


if __name__ == "__main__":
    kind, raw_path, out_path = sys.argv[1:4]
    with open(raw_path, "rb") as f:
        data = f.read()
    {"vhd": write_vhd, "vhdx": write_vhdx}[kind](data, out_path)

"""An independent reader of kdump-compressed dumps, written from the layout
the dump writes: the disk dump header, the kdump sub-header, two bitmaps,
one 24-byte descriptor per dumped frame and the (zlib or stored) pages;
and of the flattened stream that carries the same layout as (offset, size,
bytes) records between a 4096-byte header and sixteen 0xFF bytes."""
import struct
import zlib

FLAT_HEADER = 4096
END_MARK = b"\xff" * 16


def flat_records(stream):
    """The (offset, bytes) records of a flattened stream, in stream order."""
    if stream[:12] != b"makedumpfile" or struct.unpack(">qq", stream[16:32]) != (1, 1):
        raise AssertionError("no flattened-stream header: %r" % stream[:32])
    pos = FLAT_HEADER
    records = []
    while True:
        head = stream[pos:pos + 16]
        if len(head) < 16:
            raise AssertionError("the stream ends without its end mark at %d" % pos)
        if head == END_MARK:
            if pos + 16 != len(stream):
                raise AssertionError("bytes after the end mark")
            return records
        offset, size = struct.unpack(">qq", head)
        data = stream[pos + 16:pos + 16 + size]
        if offset < 0 or size < 0 or len(data) != size:
            raise AssertionError("a bad record at %d: %d %d" % (pos, offset, size))
        records.append((offset, data))
        pos += 16 + size


def unflatten(stream):
    """The raw layout the records describe (holes as zeros)."""
    out = bytearray()
    for offset, data in flat_records(stream):
        if len(out) < offset + len(data):
            out.extend(b"\0" * (offset + len(data) - len(out)))
        out[offset:offset + len(data)] = data
    return bytes(out)


class Kdump:
    """A raw kdump file: header fields, notes, and each frame's page."""

    def __init__(self, data, wide=False):
        self.data = data
        if data[:8] != b"KDUMP   ":
            raise AssertionError("no kdump signature: %r" % data[:8])
        self.header_version, = struct.unpack_from("<I", data, 8)
        self.machine = data[12 + 4 * 65:12 + 5 * 65].split(b"\0")[0]
        base = 424 if wide else 412
        (self.status, self.block_size, self.sub_hdr_size, self.bitmap_blocks,
         max_mapnr32) = struct.unpack_from("<5I", data, base)
        self.nr_cpus, = struct.unpack_from("<I", data, base + 36 if not wide else 460)
        k = self.block_size
        if wide:
            (_, _, _, _, _, self.offset_vmcoreinfo, self.size_vmcoreinfo, self.offset_note,
             self.note_size) = struct.unpack_from("<QIIQQQQQQ", data, k)
            self.max_mapnr, = struct.unpack_from("<Q", data, k + 96)
        else:
            (self.offset_vmcoreinfo, self.size_vmcoreinfo, self.offset_note,
             self.note_size) = struct.unpack_from("<QIQI", data, k + 20)
            self.max_mapnr, = struct.unpack_from("<Q", data, k + 72)
        self.bitmap = k * (1 + self.sub_hdr_size)
        self.len_bitmap = k * self.bitmap_blocks // 2
        self.descs = k * (1 + self.sub_hdr_size + self.bitmap_blocks)

    def notes(self):
        """(name, type, descriptor) of each note."""
        out = []
        pos, end = self.offset_note, self.offset_note + self.note_size
        while pos + 12 <= end:
            namesz, descsz, ntype = struct.unpack_from("<III", self.data, pos)
            name = self.data[pos + 12:pos + 12 + namesz].rstrip(b"\0")
            dpos = pos + 12 + (namesz + 3) // 4 * 4
            out.append((name, ntype, self.data[dpos:dpos + descsz]))
            pos = dpos + (descsz + 3) // 4 * 4
        return out

    def dumped(self, pfn):
        return bool(self.data[self.bitmap + pfn // 8] & (1 << (pfn % 8)))

    def pages(self):
        """(pfn, page bytes, descriptor flags) of every dumped frame."""
        if self.data[self.bitmap:self.bitmap + self.len_bitmap] != \
                self.data[self.bitmap + self.len_bitmap:self.bitmap + 2 * self.len_bitmap]:
            raise AssertionError("the two bitmaps differ")
        n = 0
        for pfn in range(self.max_mapnr):
            if not self.dumped(pfn):
                continue
            offset, size, flags, _ = struct.unpack_from("<QIIQ", self.data, self.descs + 24 * n)
            n += 1
            raw = self.data[offset:offset + size]
            if flags & 1:
                page = zlib.decompress(raw)
            else:
                page = raw
            if len(page) != self.block_size:
                raise AssertionError("frame %d: %d bytes" % (pfn, len(page)))
            yield pfn, page, flags

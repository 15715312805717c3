#!/usr/bin/env python3
"""4 GiB VDI disks under a Linux guest.  Images made by the program's
blockdev-create, dynamic and static; the guest copies a few places of a
sparse 4 GiB raw disk (the first block and a half, a stretch across
128 MiB whose two blocks' entries are in the first two sectors of the
block map, the inside of a block, a stretch across 2 GiB, whole blocks
past 3 GiB, the last block and a half up to the disk's last sector) onto
the same places of the VDI disk with dd over ata_piix, syncs, drops its
page cache, reads the places back from the VDI disk (their sha256sum must
be the raw disk's) and powers off.  7-Zip's extraction (streamed, never
stored) and the independent reader (vdiimg.py) must see the raw disk's
bytes; the dynamic image holds just the blocks written and the static one
stays sparse on the host.  The files go at the end of each row.
Arguments: the program, the fetch script, the guest directory and the
kit's cache directory."""
import hashlib
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from disk_guest import boot_to, copy_ranges_init, extract_7z_chunks  # noqa: E402
from harness import Kit, Row, run_rows  # noqa: E402
import vdiimg  # noqa: E402
from vdi_zed_guest_test import DISK_AT, create  # noqa: E402

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None
KIB, MIB, GIB = 1 << 10, 1 << 20, 1 << 30
SIZE = 4 * GIB
BLOCK = vdiimg.BLOCK
RANGES = [(0, 1536 * KIB),
          (128 * MIB - 64 * KIB, 128 * KIB),
          (GIB + 300 * KIB, 64 * KIB),
          (2 * GIB - 192 * KIB, 448 * KIB),
          (3 * GIB + 5 * MIB, 3 * MIB),
          (SIZE - MIB - 64 * KIB, MIB + 64 * KIB)]
ZERO_BLOCK = bytes(BLOCK)


def source_disk(path):
    """The sparse raw disk at PATH: random bytes in RANGES, a hole
    elsewhere; the bytes of each range by its offset."""
    rng = random.Random(4189)
    data = {}
    with open(path, "wb") as f:
        f.truncate(SIZE)
        for at, n in RANGES:
            data[at] = rng.randbytes(n)
            f.seek(at)
            f.write(data[at])
    return data


def expected_block(data, i):
    """The bytes of guest block I of the disk DATA (as source_disk gives)."""
    start, end = i * BLOCK, min((i + 1) * BLOCK, SIZE)
    out = None
    for at, piece in data.items():
        lo, hi = max(start, at), min(end, at + len(piece))
        if lo < hi:
            out = out or bytearray(end - start)
            out[lo - start:hi - start] = piece[lo - at:hi - at]
    return bytes(out) if out else ZERO_BLOCK[:end - start]


def written_blocks():
    return sorted({b for at, n in RANGES for b in range(at // BLOCK, (at + n - 1) // BLOCK + 1)})


def compare_stream(who, pieces, data):
    """Checks the guest's view PIECES (BLOCK-byte pieces in guest order)
    against the disk DATA."""
    got = 0
    for i, piece in enumerate(pieces):
        if len(piece) != min(BLOCK, SIZE - i * BLOCK) or piece != expected_block(data, i):
            raise AssertionError(f"{who}'s view differs from the raw disk in block {i} "
                                 f"(length {len(piece)})")
        got += len(piece)
    if got != SIZE:
        raise AssertionError(f"{who}'s view is {got} bytes long, not {SIZE}")


def reader_pieces(img):
    for i, piece in vdiimg.guest_blocks(img):
        yield ZERO_BLOCK[:min(BLOCK, SIZE - i * BLOCK)] if piece is None else piece


def large_row(static):
    def run(tmp):
        k = Kit.from_args(GUESTS, CACHE)
        with Row("vdi-4g-" + ("static" if static else "dynamic"), PROG, tmp) as r:
            raw = os.path.join(r.dir, "source.img")
            target = os.path.join(r.dir, "disk.vdi")
            try:
                data = source_disk(raw)
                options = {"driver": "vdi", "size": SIZE}
                if static:
                    options["preallocation"] = "metadata"
                create(r.dir, target, options)
                initrd = k.initramfs("vdi-4g-copy", modules=["libata", "ata_piix", "sd_mod"],
                                     init=copy_ranges_init("sd*", DISK_AT % "0:0:0:0",
                                                           DISK_AT % "0:0:1:0", RANGES,
                                                           sums=True),
                                     shell=False)
                text = boot_to(k, PROG, r, initrd,
                               ["-drive", f"file={raw},format=raw,if=ide,index=0",
                                "-drive", f"file={target},format=vdi,if=ide,index=1"],
                               ["ZUVO-SYNCED"])
                if "ZUVO-COPIED" not in text:
                    raise AssertionError("the guest's dd failed:\n" + text[-2000:])
                for at, piece in data.items():
                    want = f"ZUVO-RANGE-SUM {at} {hashlib.sha256(piece).hexdigest()}"
                    if want not in text:
                        raise AssertionError(f"the guest read back other bytes at {at} "
                                             "than it wrote")
                st = os.stat(target)
                blocks = written_blocks()
                with open(target, "rb") as f:
                    h = vdiimg.parse(f.read(512 + 4 * (SIZE // BLOCK)))
                if static:
                    if h["blocks_allocated"] != SIZE // BLOCK or h["bmap"] != list(range(4096)):
                        raise AssertionError("the static image's map is not the identity")
                    if st.st_size != h["offset_data"] + SIZE:
                        raise AssertionError(f"the static image is {st.st_size} bytes long")
                    # What the host stores: the header, the map and the
                    # blocks written, not 4 GiB.
                    if st.st_blocks * 512 > 64 * MIB:
                        raise AssertionError(f"the static image takes {st.st_blocks * 512} "
                                             "bytes on the host: not sparse")
                else:
                    allocated = [i for i, e in enumerate(h["bmap"]) if e < vdiimg.DISCARDED]
                    if allocated != blocks or h["blocks_allocated"] != len(blocks):
                        raise AssertionError(f"the dynamic image allocated blocks {allocated} "
                                             f"(header {h['blocks_allocated']}), the guest "
                                             f"wrote {blocks}")
                    if st.st_size != h["offset_data"] + len(blocks) * BLOCK:
                        raise AssertionError(f"the dynamic image is {st.st_size} bytes long")
                compare_stream("vdiimg.py", reader_pieces(target), data)
                compare_stream("7zz", extract_7z_chunks(target, BLOCK), data)
            finally:
                for path in (raw, target):
                    if os.path.exists(path):
                        os.unlink(path)
    return run


if __name__ == "__main__":
    sys.exit(run_rows([("a few places of a dynamic 4 GiB VDI disk", large_row(False)),
                       ("a few places of a static 4 GiB VDI disk", large_row(True))],
                      prefix="zuvo-vdi-4g-guest-"))

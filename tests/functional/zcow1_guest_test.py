#!/usr/bin/env python3
"""zcow version-1 disks under a Linux guest: the guest copies a raw disk of
random data onto an empty zcow disk with dd over ata_piix, syncs and powers
off; the independent reader (zcow1img.py) must see the raw disk's bytes.
Once on an image of its own and once on an image over a raw backing file of
other random data.  Arguments: the program, the fetch script, the guest
directory and the kit's cache directory."""
import os
import random
import struct
import subprocess
import sys

from disk_guest import boot_to, copy_init
from harness import Kit, Row, run_rows

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None
READER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "zcow1img.py")
SIZE = 16 << 20
DISK_AT = "readlink /sys/block/$d/device | grep -q '%s$'"


def empty_image(path, size, backing=None):
    """An empty zcow version-1 image written from the format's layout:
    4 KiB clusters and 512-entry tables alone, 512-byte clusters and
    4096-entry tables over a backing file."""
    name = backing.encode() if backing else b""
    cluster_bits, l2_bits = (9, 12) if backing else (12, 9)
    header_size = (48 + len(name) + 7) & ~7
    l1_size = (size + (1 << 21) - 1) >> 21
    header = struct.pack(">4sIQIIQBBHIQ", b"ZFI\xfb", 1, 48 if name else 0, len(name), 0, size,
                         cluster_bits, l2_bits, 0, 0, header_size)
    with open(path, "wb") as f:
        f.write(header + name)
        f.write(bytes(header_size - 48 - len(name)))
        f.write(bytes(((l1_size * 8 + 511) // 512) * 512))


def row(with_backing):
    def run(tmp):
        k = Kit.from_args(GUESTS, CACHE)
        initrd = k.initramfs("zcow1-copy", modules=["libata", "ata_piix", "sd_mod"],
                             init=copy_init("sd*", DISK_AT % "0:0:0:0", DISK_AT % "0:0:1:0"),
                             shell=False)
        name = "zcow1-copy" + ("-over-backing" if with_backing else "")
        with Row(name, PROG, tmp) as r:
            data = random.Random(151).randbytes(SIZE)
            raw = os.path.join(r.dir, "source.img")
            with open(raw, "wb") as f:
                f.write(data)
            target = os.path.join(r.dir, "target.zcow")
            drive = f"file={target},format=zcow,if=ide,index=1"
            under = None
            if with_backing:
                under = os.path.join(r.dir, "under.raw")
                with open(under, "wb") as f:
                    f.write(random.Random(7).randbytes(SIZE))
                drive += f",backing.driver=raw,backing.file.filename={under}"
            empty_image(target, SIZE, under)
            text = boot_to(k, PROG, r, initrd,
                           ["-drive", f"file={raw},format=raw,if=ide,index=0", "-drive", drive],
                           ["ZUVO-SYNCED"])
            if "ZUVO-COPIED" not in text:
                raise AssertionError("the guest's dd failed")
            view = os.path.join(r.dir, "view.raw")
            subprocess.run([sys.executable, READER, "read", target, view] +
                           ([under] if under else []), check=True)
            with open(view, "rb") as f:
                got = f.read()
            if got != data:
                first = next((i for i in range(min(len(got), SIZE)) if got[i] != data[i]), -1)
                raise AssertionError(f"the reader's view differs from the raw disk "
                                     f"(length {len(got)}, first difference at {first})")
    return run


if __name__ == "__main__":
    sys.exit(run_rows([("dd from a raw disk onto a zcow disk", row(False)),
                       ("dd onto a zcow disk over a raw backing file", row(True))],
                      prefix="zuvo-zcow1-guest-"))

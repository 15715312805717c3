#!/usr/bin/env python3
"""Parallels disks under a Linux guest.  Copy row: an image made by the
program's blockdev-create, the guest copies a raw disk of random data onto
it with dd over ata_piix, syncs and powers off; the independent reader
(parallelsimg.py) must see the raw disk's bytes, the in-use mark must be
clear and the file cut behind its last cluster.  Arguments: the program,
the fetch script, the guest directory and the kit's cache directory."""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Kit, Row, run_rows  # noqa: E402
from disk_guest import boot_to  # noqa: E402
from vdi_zed_guest_test import (CACHE, GUESTS, PROG, SIZE, compare, copy_initrd,  # noqa: E402
                                create, reader_view, source_disk)

HERE = os.path.dirname(os.path.abspath(__file__))
PRL_TOOL = os.path.join(HERE, "parallelsimg.py")


def parallels_copy_row(tmp):
    k = Kit.from_args(GUESTS, CACHE)
    with Row("parallels-copy", PROG, tmp) as r:
        raw, data = source_disk(r)
        target = os.path.join(r.dir, "disk.hdd")
        create(r.dir, target, {"driver": "parallels", "size": SIZE, "cluster-size": 65536})
        text = boot_to(k, PROG, r, copy_initrd(k),
                       ["-drive", f"file={raw},format=raw,if=ide,index=0",
                        "-drive", f"file={target},format=parallels,if=ide,index=1"],
                       ["ZUVO-SYNCED"])
        if "ZUVO-COPIED" not in text:
            raise AssertionError("the guest's dd failed")
        with open(target, "rb") as f:
            head = f.read(64)
        inuse, data_off = struct.unpack_from("<II", head, 44)
        if inuse:
            raise AssertionError("the in-use mark is set after a clean close: %#x" % inuse)
        size = os.path.getsize(target)
        if size > data_off * 512 + SIZE:
            raise AssertionError("the file is not cut behind its last cluster: %d" % size)
        compare({"parallelsimg.py": reader_view(PRL_TOOL, target,
                                                os.path.join(r.dir, "v.raw"))}, data)


if __name__ == "__main__":
    sys.exit(run_rows([("dd onto a Parallels disk", parallels_copy_row)],
                      prefix="zuvo-parallels-guest-"))

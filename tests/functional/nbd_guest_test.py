#!/usr/bin/env python3
"""A running Debian guest's virtio-blk disk exported read-only by
"nbd-server-add": the guest writes random data over its disk with dd and
syncs; with the guest paused nbdcopy of the whole export equals the image
file, which equals what the guest wrote.  Arguments: the program, the fetch
script, the guest directory and the kit's cache directory."""
import os
import random
import subprocess
import sys

from harness import Kit, Row, disk_wait, need_tool, run_rows, run_tool

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None

MODULES = ["virtio_ring", "virtio", "virtio_pci_legacy_dev", "virtio_pci_modern_dev",
           "virtio_pci", "virtio_blk"]
SIZE = 16 << 20

INIT = disk_wait("vda") + r"""
dd if=/dev/urandom of=/dev/vda bs=1M count=8 2>/dev/null
sync
echo "ZUVO-WRITTEN $(md5sum /dev/vda)"
while true; do sleep 1; done
"""


def row_live_export(tmp):
    need_tool("nbdcopy", "libnbd-bin")
    k = Kit.from_args(GUESTS, CACHE)
    initrd = k.initramfs("nbd-export", modules=MODULES, init=INIT, shell=False)
    with Row("nbd-live-export", PROG, tmp) as row:
        disk = os.path.join(row.dir, "disk.raw")
        with open(disk, "wb") as f:
            f.write(random.Random(176).randbytes(SIZE))
        m = row.boot(k.asset("vmlinuz-686"), initrd, memory="256",
                     extra=["-drive", f"file={disk},format=raw,if=none,id=vd0",
                            "-device", "virtio-blk-pci,drive=vd0"], zmp=True)
        line = m.wait_for("ZUVO-WRITTEN", 300)
        guest_md5 = line.split()[1] if " " in line else ""
        j = m.zmp()
        sock = os.path.join(row.dir, "nbd.sock")
        for cmd, args in (("stop", None),
                          ("nbd-server-start", {"addr": {"type": "unix",
                                                         "data": {"path": sock}}}),
                          ("nbd-server-add", {"device": "vd0"})):
            r = j.cmd(cmd, args)
            if r != {"return": {}}:
                raise AssertionError(f"{cmd}: {r!r}")
        out = os.path.join(row.dir, "export.raw")
        run_tool(["nbdcopy", f"nbd+unix:///vd0?socket={sock}", out], "nbdcopy")
        run_tool(["cmp", out, disk], "cmp export image")
        md5 = subprocess.run(["md5sum", out], capture_output=True, text=True).stdout.split()[0]
        if md5 != guest_md5:
            raise AssertionError(f"the export's md5 {md5} is not the guest's {guest_md5}")
        with open(disk, "rb") as f:
            if f.read(8 << 20) == random.Random(176).randbytes(SIZE)[:8 << 20]:
                raise AssertionError("the guest's writes did not reach the image")
        j.cmd("quit")


if __name__ == "__main__":
    sys.exit(run_rows([("a live guest's disk copied through a read-only export",
                        row_live_export)], prefix="zuvo-nbd-guest-"))

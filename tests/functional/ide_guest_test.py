#!/usr/bin/env python3
"""Linux's ata_piix on the PC board's PIIX IDE function: the guest mounts an
ext2 image made by mke2fs -d from a directory, its sha256sum of a file
matches the host's, it writes a new file, syncs and powers off; on the host
debugfs reads the new file back and e2fsck -fn finds the file system clean.
Once by bus-master DMA and once with libata.dma=0 (PIO).  Arguments: the
program, the fetch script, the guest directory and the kit's cache
directory."""
import hashlib
import os
import random
import sys

from harness import AssetError, Kit, Row, need_tool, run_rows, run_tool

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None

DATA = random.Random(62).randbytes(3 << 20)
NEW = "ZUVO-WRITTEN-BY-THE-GUEST\n" * 300

INIT = r"""
n=0
while [ ! -b /dev/sda ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done
echo "ZUVO-XFER $(cat /sys/class/ata_device/dev1.0/xfer_mode)"
mkdir -p /mnt
mount -t ext2 /dev/sda /mnt || echo ZUVO-MOUNT-FAILED
echo "ZUVO-SUM $(sha256sum /mnt/data.bin)"
i=0; while [ $i -lt 300 ]; do echo ZUVO-WRITTEN-BY-THE-GUEST; i=$((i+1)); done > /mnt/NEW
sync
umount /mnt
echo ZUVO-UMOUNTED
poweroff -f
"""


def kit():
    if not GUESTS or not CACHE:
        raise AssetError("the test was given no guest and cache directories")
    return Kit(GUESTS, CACHE)


def row_ext2(dma):
    def run(tmp):
        need_tool("debugfs", "e2fsprogs")
        k = kit()
        name = "ide-ata-piix-" + ("dma" if dma else "pio")
        image = k.ext_image("ide-ata-piix", {"data.bin": DATA}, fs="ext2", size_mib=16)
        initrd = k.initramfs(name, modules=["libata" + ("" if dma else " dma=0"), "ata_piix",
                                                     "sd_mod", "crc32c_generic", "ext4"],
                             init=INIT,
                             shell=False)
        with Row(name, PROG, tmp) as row:
            disk = Kit.working_copy(image, row.dir)
            append = "console=ttyS0"
            m = row.boot(k.asset("vmlinuz-686"), initrd, append=append, memory="256",
                         extra=["-drive", f"file={disk},format=raw,if=ide,index=0"])
            # The PIIX3 function runs multiword DMA.
            m.wait_for("ZUVO-XFER XFER_" + ("MW_DMA" if dma else "PIO"), 300)
            m.wait_for("ZUVO-SUM ", 300)
            m.wait_for("ZUVO-UMOUNTED", 300)
            text = m.out.decode(errors="replace")
            want = hashlib.sha256(DATA).hexdigest()
            if f"ZUVO-SUM {want}  /mnt/data.bin" not in text:
                raise AssertionError(f"the guest's sha256sum differs from {want}")
            m.proc.wait(120)
        got = run_tool(["debugfs", "-R", "cat /NEW", disk], "debugfs cat /NEW")
        if got != NEW:
            raise AssertionError(f"debugfs read {got[:80]!r}...")
        run_tool(["e2fsck", "-fn", disk], "e2fsck -fn")
    return run


if __name__ == "__main__":
    sys.exit(run_rows([("ata_piix by DMA", row_ext2(True)),
                       ("ata_piix by PIO", row_ext2(False))], prefix="zuvo-ide-guest-"))

#!/usr/bin/env python3
"""Linux's virtio_blk on "virtio-blk-pci": the guest mounts an ext2 image
made by mke2fs -d, its sha256sum of a file matches the host's, it writes a
new file, syncs and powers off; on the host debugfs reads the new file back
and e2fsck -fn finds the file system clean.  Once with one queue and once
with four CPUs and "num-queues=4", where /sys/block/vda/mq holds four
queues.  Arguments: the program, the fetch script, the guest directory and
the kit's cache directory."""
import hashlib
import os
import random
import sys

from harness import AssetError, Kit, Row, need_tool, run_rows, run_tool

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None

DATA = random.Random(65).randbytes(3 << 20)
NEW = "ZUVO-WRITTEN-BY-THE-GUEST\n" * 300
MODULES = ["virtio_ring", "virtio", "virtio_pci_legacy_dev", "virtio_pci_modern_dev",
           "virtio_pci", "virtio_blk", "crc32c_generic", "ext4"]

INIT = r"""
n=0
while [ ! -b /dev/vda ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done
echo "ZUVO-MQ $(ls /sys/block/vda/mq | wc -l)"
mkdir -p /mnt
mount -t ext2 /dev/vda /mnt || echo ZUVO-MOUNT-FAILED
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


def row_ext2(queues):
    def run(tmp):
        need_tool("debugfs", "e2fsprogs")
        k = kit()
        name = f"virtio-blk-q{queues}"
        image = k.ext_image("virtio-blk", {"data.bin": DATA}, fs="ext2", size_mib=16)
        initrd = k.initramfs("virtio-blk", modules=MODULES, init=INIT, shell=False)
        with Row(name, PROG, tmp) as row:
            disk = Kit.working_copy(image, row.dir)
            dev = "virtio-blk-pci,drive=d0"
            extra = ["-drive", f"file={disk},format=raw,if=none,id=d0"]
            if queues > 1:
                dev += f",num-queues={queues}"
                extra += ["-smp", str(queues)]
            m = row.boot(k.asset("vmlinuz-686"), initrd, append="console=ttyS0", memory="256",
                         extra=extra + ["-device", dev])
            m.wait_for(f"ZUVO-MQ {queues}", 300)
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
    sys.exit(run_rows([("virtio_blk reads and writes ext2", row_ext2(1)),
                       ("virtio_blk with four queues", row_ext2(4))],
                      prefix="zuvo-virtio-blk-guest-"))

#!/usr/bin/env python3
"""Temporary zcow2 overlays through the real program: a raw ext2 image made
by mke2fs -d is given with "snapshot=on" on a virtio disk and under the
global "-snapshot" on an IDE disk.  The Debian guest mounts it, checks a
file's sha256sum, writes a new file, remounts and reads it back from the
overlay, and powers off; afterwards debugfs finds no new file in the raw
image, its sha256sum is unchanged, and the overlay has left the temporary
directory the program was given.  Arguments: the program, the fetch
script, the guest directory and the kit's cache directory."""
import hashlib
import os
import random
import subprocess
import sys

from disk_guest import NEW
from harness import AssetError, Kit, Row, need_tool, run_rows

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None

DATA = random.Random(76).randbytes(2 << 20)
VIRTIO_MODULES = ["virtio_ring", "virtio", "virtio_pci_legacy_dev", "virtio_pci_modern_dev",
                  "virtio_pci", "virtio_blk", "crc32c_generic", "ext4"]
IDE_MODULES = ["libata", "ata_piix", "sd_mod", "crc32c_generic", "ext4"]
NEW_SUM = hashlib.sha256(NEW.encode()).hexdigest()


def init(device):
    return rf"""
n=0
while [ ! -b /dev/{device} ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done
mkdir -p /mnt
mount -t ext2 /dev/{device} /mnt || echo ZUVO-MOUNT-FAILED
echo "ZUVO-SUM $(sha256sum /mnt/data.bin)"
i=0; while [ $i -lt 300 ]; do echo ZUVO-WRITTEN-BY-THE-GUEST; i=$((i+1)); done > /mnt/NEW
sync
umount /mnt
echo 3 > /proc/sys/vm/drop_caches
mount -t ext2 /dev/{device} /mnt || echo ZUVO-MOUNT-FAILED
echo "ZUVO-NEW $(sha256sum /mnt/NEW)"
umount /mnt
echo ZUVO-UMOUNTED
poweroff -f
"""


def kit():
    if not GUESTS or not CACHE:
        raise AssetError("the test was given no guest and cache directories")
    return Kit(GUESTS, CACHE)


def overlay_row(name, device, modules, drive_args):
    def run(tmp):
        need_tool("debugfs", "e2fsprogs")
        k = kit()
        image = k.ext_image("zcow2-overlay", {"data.bin": DATA}, fs="ext2", size_mib=16)
        initrd = k.initramfs("zcow2-overlay-" + device, modules=modules, init=init(device),
                             shell=False)
        with Row(name, PROG, tmp) as row:
            disk = Kit.working_copy(image, row.dir)
            sum_before = hashlib.sha256(open(disk, "rb").read()).hexdigest()
            overlay_dir = os.path.join(row.dir, "tmp")
            os.mkdir(overlay_dir)
            m = row.boot(k.asset("vmlinuz-686"), initrd, memory="256", extra=drive_args(disk),
                         env=dict(os.environ, TMPDIR=overlay_dir))
            m.wait_for("ZUVO-NEW ", 300)
            m.wait_for("ZUVO-UMOUNTED", 300)
            text = m.out.decode(errors="replace")
            want = hashlib.sha256(DATA).hexdigest()
            if f"ZUVO-SUM {want}  /mnt/data.bin" not in text:
                raise AssertionError("the guest's sha256sum of the backing data differs")
            if f"ZUVO-NEW {NEW_SUM}  /mnt/NEW" not in text:
                raise AssertionError("the guest did not read its new file back from the overlay")
            m.proc.wait(120)
            left = os.listdir(overlay_dir)
            if left:
                raise AssertionError(f"the overlay left {left} in its temporary directory")
        if hashlib.sha256(open(disk, "rb").read()).hexdigest() != sum_before:
            raise AssertionError("the raw image changed under its overlay")
        r = subprocess.run(["debugfs", "-R", "cat /NEW", disk], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
        if "ZUVO-WRITTEN-BY-THE-GUEST" in r.stdout:
            raise AssertionError("the guest's new file reached the raw image")
    return run


if __name__ == "__main__":
    sys.exit(run_rows([
        ("snapshot=on over a raw virtio disk",
         overlay_row("zcow2-overlay-virtio", "vda", VIRTIO_MODULES,
                     lambda disk: ["-drive", f"file={disk},format=raw,if=none,id=d0,snapshot=on",
                                   "-device", "virtio-blk-pci,drive=d0"])),
        ("-snapshot over a raw IDE disk",
         overlay_row("zcow2-overlay-ide", "sda", IDE_MODULES,
                     lambda disk: ["-snapshot", "-drive", f"file={disk},format=raw,if=ide,index=0"])),
    ], prefix="zuvo-zcow2-overlay-"))

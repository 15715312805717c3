#!/usr/bin/env python3
"""VMDK disks under a Linux guest.  Images this program creates through
blockdev-create (monolithicSparse, monolithicFlat, twoGbMaxExtentSparse,
twoGbMaxExtentFlat): the guest copies a raw disk of random data onto the
empty VMDK disk with dd over ata_piix, syncs and powers off; then libvmdk's
vmdkinfo must name the disk type and size, and 7-Zip's extraction, libvmdk's
vmdkmount (sparse kinds, where FUSE can be used) and the independent reader
(vmdkimg.py) must give the raw disk's bytes.  Images made outside
(vmdkimg.py's monolithicSparse and version-3 streamOptimized writers, first
checked by 7-Zip): the sha256sum of the disk, a read-only CD drive to
the guest, must equal that of 7-Zip's extraction; and the guest mounts an ext2
file system packed as a version-3 streamOptimized image and sums a file on
it.  Arguments: the program, the fetch script, the guest
directory and the kit's cache directory."""
import hashlib
import os
import random
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from disk_guest import boot_to, copy_init, extract_7z  # noqa: E402
from harness import Kit, Row, disk_wait, need_tool, run_rows, stop  # noqa: E402
import blockdev_test  # noqa: E402
from jobs import JobClient  # noqa: E402

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None
TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vmdkimg.py")
SIZE = 16 << 20
DISK_AT = "readlink /sys/block/$d/device | grep -q '%s$'"
DISK_TYPES = {"monolithicSparse": "Monolithic sparse", "monolithicFlat": "Monolithic flat",
              "twoGbMaxExtentSparse": "2GB extent sparse",
              "twoGbMaxExtentFlat": "2GB extent flat", "streamOptimized": "Stream optimized"}


def create(tmp, path, subformat, size):
    """PATH as a new VMDK image of SUBFORMAT made by the program's
    blockdev-create; its extent files (for the kinds with a descriptor
    file) beside it as the option-list creation would name them."""
    open(path, "wb").close()
    extra = ["-blockdev", "driver=file,node-name=f0,filename=%s" % path]
    options = {"driver": "vmdk", "file": "f0", "size": size, "subformat": subformat}
    if subformat in ("monolithicFlat", "twoGbMaxExtentSparse", "twoGbMaxExtentFlat"):
        base = path[:-len(".vmdk")]
        ext = {"monolithicFlat": "-flat.vmdk", "twoGbMaxExtentSparse": "-s001.vmdk",
               "twoGbMaxExtentFlat": "-f001.vmdk"}[subformat]
        open(base + ext, "wb").close()
        extra += ["-blockdev", "driver=file,node-name=e1,filename=%s" % (base + ext)]
        options["extents"] = ["e1"]
    p, c = blockdev_test.start(tmp, extra)
    try:
        j = JobClient(c)
        r, entry, statuses = j.run("blockdev-create", {"job-id": "c0", "options": options}, "c0")
        if "error" in r or (entry or {}).get("error"):
            raise AssertionError("blockdev-create %s: %r %r" % (subformat, r, entry))
        c.close()
    finally:
        stop(p)


def vmdkmount_read(img, mnt):
    """The disk as libvmdk's FUSE mount shows it, or None without FUSE."""
    if not os.access("/dev/fuse", os.W_OK) or not shutil.which("vmdkmount"):
        return None
    os.makedirs(mnt, exist_ok=True)
    p = subprocess.Popen(["vmdkmount", img, mnt], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    try:
        node = os.path.join(mnt, "vmdk1")
        for _ in range(100):
            if os.path.exists(node):
                break
            time.sleep(0.05)
        with open(node, "rb") as f:
            return f.read()
    finally:
        subprocess.run(["umount", mnt], stderr=subprocess.DEVNULL)
        if p.poll() is None:
            subprocess.run(["fusermount", "-u", mnt], stderr=subprocess.DEVNULL)
            p.wait(10)


def first_difference(a, b):
    return next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))


def copy_row(subformat):
    def run(tmp):
        need_tool("vmdkinfo", "libvmdk-utils")
        k = Kit.from_args(GUESTS, CACHE)
        initrd = k.initramfs("vmdk-copy", modules=["libata", "ata_piix", "sd_mod"],
                             init=copy_init("sd*", DISK_AT % "0:0:0:0", DISK_AT % "0:0:1:0"),
                             shell=False)
        with Row("vmdk-copy-" + subformat, PROG, tmp) as r:
            data = bytearray(random.Random(151).randbytes(SIZE))
            data[1 << 20:3 << 20] = bytes(2 << 20)  # grains the guest writes as zeroes
            data = bytes(data)
            raw = os.path.join(r.dir, "source.img")
            with open(raw, "wb") as f:
                f.write(data)
            target = os.path.join(r.dir, "disk.vmdk")
            create(r.dir, target, subformat, SIZE)
            text = boot_to(k, PROG, r, initrd,
                           ["-drive", f"file={raw},format=raw,if=ide,index=0",
                            "-drive", f"file={target},format=vmdk,if=ide,index=1"],
                           ["ZUVO-SYNCED"])
            if "ZUVO-COPIED" not in text:
                raise AssertionError("the guest's dd failed")
            info = subprocess.run(["vmdkinfo", target], capture_output=True, text=True).stdout
            for want in ("Disk type:\t\t\t" + DISK_TYPES[subformat],
                         "Media size:\t\t\t16 MiB (16777216 bytes)"):
                if want not in info:
                    raise AssertionError("vmdkinfo lacks %r:\n%s" % (want, info))
            views = {"7zz": extract_7z(target, os.path.join(r.dir, "x"))}
            if "Sparse" in subformat:
                mounted = vmdkmount_read(target, os.path.join(r.dir, "m"))
                if mounted is not None:
                    views["vmdkmount"] = mounted
            view = os.path.join(r.dir, "view.raw")
            subprocess.run([sys.executable, TOOL, "read", target, view], check=True)
            with open(view, "rb") as f:
                views["vmdkimg.py"] = f.read()
            for who, got in views.items():
                if got != data:
                    raise AssertionError(f"{who}'s view differs from the raw disk (length "
                                         f"{len(got)}, first difference at "
                                         f"{first_difference(got, data)})")
    return run


# The outside disks are read-only drives: a stream-optimized file whose
# directory is in its footer opens only for reading.
CD_MODULES = ["libata", "ata_piix", "cdrom", "sr_mod"]


def read_only_drive(img):
    return ["-drive", f"file={img},format=vmdk,if=ide,index=0,media=cdrom,readonly=on"]


def sum_init():
    return disk_wait("sr0") + r"""
echo "ZUVO-DISKSUM $(sha256sum /dev/sr0)"
poweroff -f
"""


def outside_row(kind):
    def run(tmp):
        k = Kit.from_args(GUESTS, CACHE)
        initrd = k.initramfs("vmdk-sum", modules=CD_MODULES,
                             init=sum_init(), shell=False)
        with Row("vmdk-outside-" + kind, PROG, tmp) as r:
            data = bytearray(random.Random(7).randbytes(SIZE))
            data[4 << 20:6 << 20] = bytes(2 << 20)
            raw = os.path.join(r.dir, "data.raw")
            with open(raw, "wb") as f:
                f.write(data)
            img = os.path.join(r.dir, "outside.vmdk")
            subprocess.run([sys.executable, TOOL, kind, raw, img], check=True)
            peer = extract_7z(img, os.path.join(r.dir, "x"))
            if peer != bytes(data):
                raise AssertionError("7zz does not read the writer's image back")
            text = boot_to(k, PROG, r, initrd, read_only_drive(img), ["ZUVO-DISKSUM"])
            want = hashlib.sha256(peer).hexdigest()
            if f"ZUVO-DISKSUM {want}" not in text:
                raise AssertionError("the guest's sum differs from 7zz's extraction:\n" +
                                     text[-2000:])
    return run


def ext2_stream_row(tmp):
    """An appliance-style disk: an ext2 file system (mke2fs -d) packed by
    the independent writer as a version-3 streamOptimized image; the guest
    mounts it read-only and sums a file on it."""
    need_tool("mke2fs", "e2fsprogs")
    k = Kit.from_args(GUESTS, CACHE)
    init = disk_wait("sda") + r"""
mkdir -p /mnt
mount -o ro -t ext2 /dev/sda /mnt || echo ZUVO-MOUNT-FAILED
echo "ZUVO-SUM $(sha256sum /mnt/data.bin)"
umount /mnt
poweroff -f
"""
    initrd = k.initramfs("vmdk-ext2", modules=["libata", "ata_piix", "sd_mod", "crc32c_generic", "ext4"],
                         init=init, shell=False)
    data = random.Random(3).randbytes(3 << 20)
    fs = k.ext_image("vmdk-ext2", {"data.bin": data}, fs="ext2", size_mib=16)
    with Row("vmdk-ext2-stream", PROG, tmp) as r:
        img = os.path.join(r.dir, "appliance.vmdk")
        subprocess.run([sys.executable, TOOL, "stream", fs, img], check=True)
        # A hard disk over a temporary overlay: the stream file stays read-only.
        text = boot_to(k, PROG, r, initrd,
                       ["-drive", f"file={img},format=vmdk,if=ide,index=0,snapshot=on"],
                       ["ZUVO-SUM"])
        want = hashlib.sha256(data).hexdigest()
        if f"ZUVO-SUM {want}  /mnt/data.bin" not in text:
            raise AssertionError("the guest's sum of the file differs:\n" + text[-2000:])


if __name__ == "__main__":
    sys.exit(run_rows([("dd onto a monolithicSparse disk", copy_row("monolithicSparse")),
                       ("dd onto a monolithicFlat disk", copy_row("monolithicFlat")),
                       ("dd onto a twoGbMaxExtentSparse disk", copy_row("twoGbMaxExtentSparse")),
                       ("dd onto a twoGbMaxExtentFlat disk", copy_row("twoGbMaxExtentFlat")),
                       ("sum of an outside monolithicSparse disk", outside_row("sparse")),
                       ("sum of an outside streamOptimized disk", outside_row("stream")),
                       ("ext2 on an outside streamOptimized disk", ext2_stream_row)],
                      prefix="zuvo-vmdk-guest-"))

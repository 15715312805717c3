#!/usr/bin/env python3
"""Linux on zcow2 disks made by the block layer's image creation entry (the
test image maker): each image has the disk rows' raw ext2 image (mke2fs -d)
as its backing file.  The Debian guest mounts it, checks a file's
sha256sum, writes a new file and powers off; on the host the independent
image tool's flattened image holds the new file (debugfs), e2fsck -fn finds
it clean, its recount is clean, and the raw backing file is unchanged.
Arguments: the program, the fetch script, the guest directory, the kit's
cache directory and the image maker."""
import hashlib
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from disk_guest import NEW, ext2_init  # noqa: E402
from harness import AssetError, Kit, Row, need_tool, run_rows, run_tool  # noqa: E402
from virtio_blk_guest_test import DATA, MODULES as VIRTIO_MODULES  # noqa: E402
import zcow2img  # noqa: E402

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None
MKIMAGE = sys.argv[5] if len(sys.argv) > 5 else None
IDE_MODULES = ["libata", "ata_piix", "sd_mod", "crc32c_generic", "ext4"]


def kit():
    if not GUESTS or not CACHE or not MKIMAGE:
        raise AssetError("the test was given no guest, cache or image maker")
    return Kit(GUESTS, CACHE)


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def mkimage(path, options, backing):
    r = subprocess.run([MKIMAGE, path, "-", options, backing, "raw"], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True)
    return r.returncode, r.stderr.strip()


def guest_row(name, options, ide=False, make=None):
    """MAKE (path, options, backing) -> (status, error) makes the image;
    the image maker by default."""
    def run(tmp):
        need_tool("debugfs", "e2fsprogs")
        k = kit()
        device = "sda" if ide else "vda"
        modules = IDE_MODULES if ide else VIRTIO_MODULES
        initrd = k.initramfs("zcow2-guest-" + device, modules=modules,
                             init=ext2_init(device, "echo ZUVO-DISK-UP"), shell=False)
        image = k.ext_image("zcow2-guest", {"data.bin": DATA}, fs="ext2", size_mib=16)
        with Row(name, PROG, tmp) as row:
            base = Kit.working_copy(image, row.dir)
            base_sum = sha(base)
            disk = os.path.join(row.dir, "disk.zcow2")
            rc, err = (make or mkimage)(disk, options, base)
            if rc:
                raise AssertionError(f"the image maker failed: {err}")
            drive = f"file={disk},format=zcow2"
            extra = (["-drive", drive + ",if=ide,index=0"] if ide else
                     ["-drive", drive + ",if=none,id=d0", "-device", "virtio-blk-pci,drive=d0"])
            m = row.boot(k.asset("vmlinuz-686"), initrd, memory="256", extra=extra)
            m.wait_for("ZUVO-DISK-UP", 300)
            m.wait_for("ZUVO-UMOUNTED", 300)
            text = m.out.decode(errors="replace")
            want = hashlib.sha256(DATA).hexdigest()
            if f"ZUVO-SUM {want}  /mnt/data.bin" not in text:
                raise AssertionError("the guest's sha256sum of the backing data differs")
            m.proc.wait(120)
            flat = os.path.join(row.dir, "flat.raw")
            with open(flat, "wb") as f:
                f.write(zcow2img.Reader(disk).flatten())
            got = run_tool(["debugfs", "-R", "cat /NEW", flat], "debugfs cat /NEW")
            if got != NEW:
                raise AssertionError(f"debugfs read {got[:80]!r}... from the flattened image")
            run_tool(["e2fsck", "-fn", flat], "e2fsck -fn")
            bad = zcow2img.Reader(disk).recount()
            if bad:
                raise AssertionError(f"the recount found {bad[:5]}")
            if sha(base) != base_sum:
                raise AssertionError("the raw backing file changed")
    return run


def refused_row(mode):
    """In-place falloc/full over a host file: the host file driver refuses
    preallocation, and the failed creation leaves no file."""
    def run(tmp):
        kit()
        base = os.path.join(tmp, "refused-base.raw")
        with open(base, "wb") as f:
            f.truncate(16 << 20)
        disk = os.path.join(tmp, f"refused-{mode}.zcow2")
        rc, err = mkimage(disk, f"extended_l2=on,preallocation={mode}", base)
        want = f"Unsupported preallocation mode '{mode}'"
        if rc == 0 or want not in err:
            raise AssertionError(f"creation with {mode}: rc {rc}, {err!r}")
        if os.path.exists(disk):
            raise AssertionError("the failed creation left its file")
    return run


if __name__ == "__main__":
    sys.exit(run_rows([
        ("virtio disk over a zcow2 image with defaults", guest_row("zcow2-virtio", "")),
        ("IDE disk over a zcow2 image with defaults", guest_row("zcow2-ide", "", ide=True)),
        ("4 KiB clusters, 8-bit refcounts, zstd",
         guest_row("zcow2-4k", "cluster_size=4096,refcount_bits=8,compression_type=zstd")),
        ("extended L2 with 2 MiB clusters",
         guest_row("zcow2-extl2", "extended_l2=on,cluster_size=2M")),
        ("extended L2 with metadata preallocation",
         guest_row("zcow2-extl2-meta", "extended_l2=on,preallocation=metadata")),
        ("falloc over a host file is refused", refused_row("falloc")),
        ("full over a host file is refused", refused_row("full")),
    ], prefix="zuvo-zcow2-guest-"))

#!/usr/bin/env python3
"""Linux on zcow2 disks.  Images made by the block layer's image creation
entry (the test image maker) have the disk rows' raw ext2 image (mke2fs -d)
as their backing file: the Debian guest mounts it, checks a file's
sha256sum, writes a new file and powers off; on the host the independent
image tool's flattened image holds the new file (debugfs), e2fsck -fn finds
it clean, its recount is clean, and the raw backing file is unchanged.
Temporary overlays ("snapshot=on" on virtio, the global "-snapshot" on
IDE) over the raw image: the guest also reads its file back after a
remount; afterwards the raw image is unchanged (debugfs finds no new file,
same sha256sum) and the overlay has left its temporary directory.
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


NEW_SUM = hashlib.sha256(NEW.encode()).hexdigest()


def kit():
    if not GUESTS or not CACHE or not MKIMAGE:
        raise AssetError("the test was given no guest, cache or image maker")
    return Kit(GUESTS, CACHE)


def overlay_init(device):
    """ext2_init, with the new file read back after a remount."""
    return ext2_init(device, "echo ZUVO-DISK-UP").replace(
        "umount /mnt\necho ZUVO-UMOUNTED",
        "umount /mnt\necho 3 > /proc/sys/vm/drop_caches\n"
        "mount -t ext2 /dev/%s /mnt || echo ZUVO-MOUNT-FAILED\n"
        'echo "ZUVO-NEW $(sha256sum /mnt/NEW)"\numount /mnt\necho ZUVO-UMOUNTED' % device)


def boot_ext2(k, row, device, drive_args, env=None):
    """Boots the guest on DRIVE_ARGS; its output once it powered off, the
    backing data's sum checked."""
    modules = IDE_MODULES if device == "sda" else VIRTIO_MODULES
    initrd = k.initramfs("zcow2-guest-" + device, modules=modules, init=overlay_init(device),
                         shell=False)
    m = row.boot(k.asset("vmlinuz-686"), initrd, memory="256", extra=drive_args, env=env)
    m.wait_for("ZUVO-DISK-UP", 300)
    m.wait_for("ZUVO-UMOUNTED", 300)
    text = m.out.decode(errors="replace")
    want = hashlib.sha256(DATA).hexdigest()
    if f"ZUVO-SUM {want}  /mnt/data.bin" not in text:
        raise AssertionError("the guest's sha256sum of the backing data differs")
    if f"ZUVO-NEW {NEW_SUM}  /mnt/NEW" not in text:
        raise AssertionError("the guest did not read its new file back")
    m.proc.wait(120)
    return text


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def mkimage(path, options, backing):
    r = subprocess.run([MKIMAGE, path, "-", options, backing, "raw"], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True)
    return r.returncode, r.stderr.strip()


def drive(disk, fmt, device, extra=""):
    d = f"file={disk},format={fmt}{extra}"
    if device == "sda":
        return ["-drive", d + ",if=ide,index=0"]
    return ["-drive", d + ",if=none,id=d0", "-device", "virtio-blk-pci,drive=d0"]


def guest_row(name, options, device="vda", make=None):
    """MAKE (path, options, backing) -> (status, error) makes the image;
    the image maker by default."""
    def run(tmp):
        need_tool("debugfs", "e2fsprogs")
        k = kit()
        image = k.ext_image("zcow2-guest", {"data.bin": DATA}, fs="ext2", size_mib=16)
        with Row(name, PROG, tmp) as row:
            base = Kit.working_copy(image, row.dir)
            base_sum = sha(base)
            disk = os.path.join(row.dir, "disk.zcow2")
            rc, err = (make or mkimage)(disk, options, base)
            if rc:
                raise AssertionError(f"the image maker failed: {err}")
            boot_ext2(k, row, device, drive(disk, "zcow2", device))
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


def overlay_row(name, device, global_option):
    def run(tmp):
        need_tool("debugfs", "e2fsprogs")
        k = kit()
        image = k.ext_image("zcow2-guest", {"data.bin": DATA}, fs="ext2", size_mib=16)
        with Row(name, PROG, tmp) as row:
            disk = Kit.working_copy(image, row.dir)
            sum_before = sha(disk)
            overlay_dir = os.path.join(row.dir, "tmp")
            os.mkdir(overlay_dir)
            args = (["-snapshot"] + drive(disk, "raw", device) if global_option else
                    drive(disk, "raw", device, ",snapshot=on"))
            boot_ext2(k, row, device, args, env=dict(os.environ, TMPDIR=overlay_dir))
            left = os.listdir(overlay_dir)
            if left:
                raise AssertionError(f"the overlay left {left} in its temporary directory")
        if sha(disk) != sum_before:
            raise AssertionError("the raw image changed under its overlay")
        r = subprocess.run(["debugfs", "-R", "cat /NEW", disk], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
        if "ZUVO-WRITTEN-BY-THE-GUEST" in r.stdout:
            raise AssertionError("the guest's new file reached the raw image")
    return run



if __name__ == "__main__":
    sys.exit(run_rows([
        ("virtio disk over a zcow2 image with defaults", guest_row("zcow2-virtio", "")),
        ("IDE disk over a zcow2 image with defaults", guest_row("zcow2-ide", "", "sda")),
        ("4 KiB clusters, 8-bit refcounts, zstd",
         guest_row("zcow2-4k", "cluster_size=4096,refcount_bits=8,compression_type=zstd")),
        ("extended L2 with 2 MiB clusters",
         guest_row("zcow2-extl2", "extended_l2=on,cluster_size=2M")),
        ("extended L2 with metadata preallocation",
         guest_row("zcow2-extl2-meta", "extended_l2=on,preallocation=metadata")),
        ("extended L2 with falloc preallocation",
         guest_row("zcow2-extl2-falloc", "extended_l2=on,preallocation=falloc")),
        ("extended L2 with full preallocation",
         guest_row("zcow2-extl2-full", "extended_l2=on,preallocation=full")),
        ("snapshot=on over a raw virtio disk", overlay_row("zcow2-overlay-virtio", "vda", False)),
        ("-snapshot over a raw IDE disk", overlay_row("zcow2-overlay-ide", "sda", True)),
    ], prefix="zuvo-zcow2-guest-"))

#!/usr/bin/env python3
"""VHD and VHDX disks under a Linux guest.  Images this program creates
through blockdev-create (VHD dynamic and fixed; VHDX dynamic with 1, 8 and
32 MiB blocks and fixed): the guest copies a raw disk of random data onto
the empty disk with dd over ata_piix, syncs and powers off; then libvhdi's
vhdiinfo must name the format, disk type and media size (for VHD the
CHS-rounded size), and 7-Zip's extraction and libvhdi's vhdimount (where
FUSE can be used) must give the raw disk's bytes.  Images made outside
(vhdimg.py's dynamic VHD and VHDX writers, first checked by vhdiinfo and
vhdimount): the sha256sum of the disk, a read-only CD drive to the guest,
must equal that of vhdimount's content (or of the raw data where FUSE
cannot be used).  Arguments: the
program, the fetch script, the guest directory and the kit's cache
directory."""
import hashlib
import os
import random
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from disk_guest import boot_to, copy_init  # noqa: E402
from harness import Kit, Row, need_tool, run_rows, stop  # noqa: E402
import blockdev_test  # noqa: E402
from jobs import JobClient  # noqa: E402
from vmdk_guest_test import CD_MODULES, extract_7z, first_difference, sum_init  # noqa: E402

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None
TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vhdimg.py")
DISK_AT = "readlink /sys/block/$d/device | grep -q '%s$'"
# 3 MiB rounded up to the next CHS size (91 x 4 x 17 sectors) for VHD.
VHD_SIZE = 6188 * 512
VHDX_SIZE = 3 << 20


def create(tmp, path, options):
    """PATH as a new image made by the program's blockdev-create."""
    open(path, "wb").close()
    p, c = blockdev_test.start(tmp, ["-blockdev", "driver=file,node-name=f0,filename=%s" % path])
    try:
        j = JobClient(c)
        options = dict(options, file="f0")
        r, entry, statuses = j.run("blockdev-create", {"job-id": "c0", "options": options}, "c0")
        if "error" in r or (entry or {}).get("error"):
            raise AssertionError("blockdev-create %r: %r %r" % (options, r, entry))
        c.close()
    finally:
        stop(p)


def vhdimount_read(img, mnt):
    """The disk as libvhdi's FUSE mount shows it, or None without FUSE."""
    if not os.access("/dev/fuse", os.W_OK) or not shutil.which("vhdimount"):
        return None
    os.makedirs(mnt, exist_ok=True)
    p = subprocess.Popen(["vhdimount", img, mnt], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    try:
        node = os.path.join(mnt, "vhdi1")
        for _ in range(100):
            if os.path.exists(node):
                break
            time.sleep(0.05)
        if not os.path.exists(node):
            return None
        with open(node, "rb") as f:
            return f.read()
    finally:
        subprocess.run(["umount", mnt], stderr=subprocess.DEVNULL)
        if p.poll() is None:
            subprocess.run(["fusermount", "-u", mnt], stderr=subprocess.DEVNULL)
            p.wait(10)


def copy_row(name, fmt, options, size, kind):
    def run(tmp):
        need_tool("vhdiinfo", "libvhdi-utils")
        k = Kit.from_args(GUESTS, CACHE)
        initrd = k.initramfs("vhd-copy", modules=["libata", "ata_piix", "sd_mod"],
                             init=copy_init("sd*", DISK_AT % "0:0:0:0", DISK_AT % "0:0:1:0"),
                             shell=False)
        with Row("vhd-copy-" + name, PROG, tmp) as r:
            data = bytearray(random.Random(182).randbytes(size))
            data[1 << 20:2 << 20] = bytes(1 << 20)  # blocks the guest writes as zeroes
            data = bytes(data)
            raw = os.path.join(r.dir, "source.img")
            with open(raw, "wb") as f:
                f.write(data)
            target = os.path.join(r.dir, "disk." + fmt)
            create(r.dir, target, dict(options, driver=fmt, size=size))
            text = boot_to(k, PROG, r, initrd,
                           ["-drive", f"file={raw},format=raw,if=ide,index=0",
                            "-drive", f"file={target},format={fmt},if=ide,index=1"],
                           ["ZUVO-SYNCED"])
            if "ZUVO-COPIED" not in text:
                raise AssertionError("the guest's dd failed")
            info = subprocess.run(["vhdiinfo", target], capture_output=True, text=True).stdout
            for want in ("Format\t\t\t: " + ("VHDX (version 2)" if fmt == "vhdx" else "VHD (version 1)"),
                         "Disk type\t\t: " + kind, "(%d bytes)" % size):
                if want not in info:
                    raise AssertionError("vhdiinfo lacks %r:\n%s" % (want, info))
            views = {"7zz": extract_7z(target, os.path.join(r.dir, "x"))}
            mounted = vhdimount_read(target, os.path.join(r.dir, "m"))
            if mounted is not None:
                views["vhdimount"] = mounted
            for who, got in views.items():
                if got != data:
                    raise AssertionError(f"{who}'s view differs from the raw disk (length "
                                         f"{len(got)}, first difference at "
                                         f"{first_difference(got, data)})")
    return run


def outside_row(kind, fmt):
    def run(tmp):
        need_tool("vhdiinfo", "libvhdi-utils")
        k = Kit.from_args(GUESTS, CACHE)
        initrd = k.initramfs("vhd-sum", modules=CD_MODULES, init=sum_init(), shell=False)
        with Row("vhd-outside-" + kind, PROG, tmp) as r:
            data = bytearray(random.Random(5).randbytes(VHDX_SIZE))
            data[1 << 20:2 << 20] = bytes(1 << 20)
            data = bytes(data)
            raw = os.path.join(r.dir, "data.raw")
            with open(raw, "wb") as f:
                f.write(data)
            img = os.path.join(r.dir, "outside." + kind)
            subprocess.run([sys.executable, TOOL, kind, raw, img], check=True)
            info = subprocess.run(["vhdiinfo", img], capture_output=True, text=True).stdout
            if "(%d bytes)" % len(data) not in info:
                raise AssertionError("vhdiinfo does not accept the writer's image:\n" + info)
            peer = vhdimount_read(img, os.path.join(r.dir, "m"))
            if peer is not None and peer != data:
                raise AssertionError("vhdimount does not read the writer's image back")
            text = boot_to(k, PROG, r, initrd,
                           ["-drive", f"file={img},format={fmt},if=ide,index=0,media=cdrom,"
                            "readonly=on"], ["ZUVO-DISKSUM"])
            want = hashlib.sha256(peer if peer is not None else data).hexdigest()
            if f"ZUVO-DISKSUM {want}" not in text:
                raise AssertionError("the guest's sum differs from the peer's content:\n" +
                                     text[-2000:])
    return run


if __name__ == "__main__":
    sys.exit(run_rows([
        ("dd onto a dynamic VHD", copy_row("vpc-dynamic", "vpc", {}, VHD_SIZE, "Dynamic")),
        ("dd onto a fixed VHD", copy_row("vpc-fixed", "vpc", {"subformat": "fixed"}, VHD_SIZE,
                                        "Fixed")),
        ("dd onto a dynamic VHDX of 1 MiB blocks",
         copy_row("vhdx-1m", "vhdx", {"block-size": 1 << 20}, VHDX_SIZE, "Dynamic")),
        ("dd onto a dynamic VHDX of 8 MiB blocks",
         copy_row("vhdx-8m", "vhdx", {"block-size": 8 << 20}, VHDX_SIZE, "Dynamic")),
        ("dd onto a dynamic VHDX of 32 MiB blocks",
         copy_row("vhdx-32m", "vhdx", {"block-size": 32 << 20}, VHDX_SIZE, "Dynamic")),
        ("dd onto a fixed VHDX",
         copy_row("vhdx-fixed", "vhdx", {"subformat": "fixed", "block-size": 8 << 20},
                  VHDX_SIZE, "Fixed")),
        ("sum of an outside dynamic VHD", outside_row("vhd", "vpc")),
        ("sum of an outside dynamic VHDX", outside_row("vhdx", "vhdx")),
    ], prefix="zuvo-vhd-guest-"))

#!/usr/bin/env python3
"""The floppy controller under real guests.  Linux's floppy driver mounts a
1.44 MB vfat image made by mkfs.fat and mcopy, its sha256sum of a file
matches the host's, it writes a new file, unmounts and powers off; on the
host mtype prints the new file and fsck.fat -n finds the file system clean.
The guest also reads the whole medium with dd, and sees a 2.88 MB image in
an auto drive as a 2.88M drive.  SeaBIOS boots a syslinux floppy whose
configuration SAYs a line on COM1.  Arguments: the program, the fetch
script, the guest directory and the kit's cache directory."""
import hashlib
import os
import random
import sys

from harness import AssetError, Kit, Row, disk_wait, need_tool, run_rows, run_tool

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None

DATA = random.Random(66).randbytes(600 << 10)
NEW = "ZUVO-WRITTEN-BY-THE-GUEST\n" * 100

INIT = disk_wait("fd0") + r"""
dmesg | grep "Floppy drive" | sed 's/^/ZUVO-DMESG /'
mkdir -p /mnt
mount -t vfat /dev/fd0 /mnt || echo ZUVO-MOUNT-FAILED
echo "ZUVO-SUM $(sha256sum /mnt/DATA.BIN)"
i=0; while [ $i -lt 100 ]; do echo ZUVO-WRITTEN-BY-THE-GUEST; i=$((i+1)); done > /mnt/NEW.TXT
sync
umount /mnt
echo ZUVO-UMOUNTED
echo "ZUVO-WHOLE $(dd if=/dev/fd0 bs=18k 2>/dev/null | sha256sum)"
poweroff -f
"""


def kit():
    return Kit.from_args(GUESTS, CACHE)


def vfat_floppy(directory, name, kib, files):
    need_tool("mkfs.fat", "dosfstools")
    need_tool("mcopy", "mtools")
    path = os.path.join(directory, name)
    run_tool(["mkfs.fat", "-C", path, str(kib)], "mkfs.fat")
    for src, dst in files:
        run_tool(["mcopy", "-i", path, src, "::" + dst], f"mcopy {dst}")
    return path


def row_linux_vfat(tmp):
    k = kit()
    initrd = k.initramfs("floppy-vfat", modules=["floppy", "fat", "vfat", "nls_cp437",
                                                 "nls_ascii", "nls_iso8859-1"],
                         init=INIT, shell=False)
    with Row("floppy-linux-vfat", PROG, tmp) as row:
        data = os.path.join(row.dir, "data.bin")
        with open(data, "wb") as f:
            f.write(DATA)
        fd0 = vfat_floppy(row.dir, "fd0.img", 1440, [(data, "DATA.BIN")])
        fd1 = os.path.join(row.dir, "fd1.img")
        run_tool(["mkfs.fat", "-C", fd1, "2880"], "mkfs.fat 2.88 MB")
        m = row.boot(k.asset("vmlinuz-686"), initrd, memory="256",
                     extra=["-drive", f"file={fd0},format=raw,if=floppy,index=0",
                            "-drive", f"file={fd1},format=raw,if=floppy,index=1"])
        line = m.wait_for("ZUVO-DMESG ", 300)
        if "fd0 is 1.44M" not in line or "fd1 is 2.88M" not in line:
            raise AssertionError(f"the guest saw the drives as {line!r}")
        m.wait_for("ZUVO-SUM ", 300)
        m.wait_for("ZUVO-UMOUNTED", 300)
        whole = m.wait_for("ZUVO-WHOLE ", 300)
        text = m.out.decode(errors="replace")
        want = hashlib.sha256(DATA).hexdigest()
        if f"ZUVO-SUM {want}  /mnt/DATA.BIN" not in text:
            raise AssertionError(f"the guest's sha256sum differs from {want}")
        m.proc.wait(120)
        got = run_tool(["mtype", "-i", fd0, "::NEW.TXT"], "mtype ::NEW.TXT")
        if got.replace("\r\n", "\n") != NEW:
            raise AssertionError(f"mtype read {got[:80]!r}...")
        run_tool(["fsck.fat", "-n", fd0], "fsck.fat -n")
        with open(fd0, "rb") as f:
            host = hashlib.sha256(f.read()).hexdigest()
        if host not in whole:
            raise AssertionError(f"the guest's dd of /dev/fd0 gave {whole!r}, the host {host}")


SYSLINUX_CFG = """SERIAL 0 115200
SAY ZUVO-SYSLINUX-FROM-THE-FLOPPY
PROMPT 0
"""


def row_seabios_syslinux(tmp):
    """SeaBIOS boots the syslinux floppy, which says its line on COM1."""
    need_tool("syslinux", "syslinux")
    with Row("floppy-seabios-syslinux", PROG, tmp) as row:
        cfg = os.path.join(row.dir, "syslinux.cfg")
        with open(cfg, "w") as f:
            f.write(SYSLINUX_CFG)
        disk = vfat_floppy(row.dir, "boot.img", 1440, [(cfg, "syslinux.cfg")])
        run_tool(["syslinux", "--install", disk], "syslinux --install")
        m = row.machine(["-m", "64", "-drive", f"file={disk},format=raw,if=floppy,index=0",
                         "-boot", "a"])
        m.wait_for("Booting from Floppy...", 120)
        m.wait_for("ZUVO-SYSLINUX-FROM-THE-FLOPPY", 120)


if __name__ == "__main__":
    sys.exit(run_rows([("Linux floppy mounts vfat", row_linux_vfat),
                       ("SeaBIOS boots syslinux from the floppy", row_seabios_syslinux)],
                      prefix="zuvo-floppy-guest-"))

#!/usr/bin/env python3
"""Linux's ata_piix on the PC board's PIIX IDE function: the guest mounts an
ext2 image made by mke2fs -d from a directory, its sha256sum of a file
matches the host's, it writes a new file, syncs and powers off; on the host
debugfs reads the new file back and e2fsck -fn finds the file system clean.
Once by bus-master DMA and once with libata.dma=0 (PIO), and once by DMA
over a zcow2 image of the same file system.  The guest also copies a raw
disk of random data onto an empty zcow2 disk with dd.  Arguments: the
program, the fetch script, the guest directory and the kit's cache
directory."""
import os
import random
import subprocess
import sys

from disk_guest import copy_init, copy_row, ext2_init, ext2_row
from harness import AssetError, Kit, Row, need_tool, run_rows, run_tool

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None

DATA = random.Random(62).randbytes(3 << 20)
INIT = ext2_init("sda", 'echo "ZUVO-XFER $(cat /sys/class/ata_device/dev1.0/xfer_mode)"')


def kit():
    return Kit.from_args(GUESTS, CACHE)


def row_ext2(dma, fmt="raw"):
    def run(tmp):
        k = kit()
        mode = "dma" if dma else "pio"
        initrd = k.initramfs("ide-ata-piix-" + mode,
                             modules=["libata" + ("" if dma else " dma=0"), "ata_piix",
                                      "sd_mod", "crc32c_generic", "ext4"],
                             init=INIT, shell=False)
        # The PIIX3 function runs multiword DMA.
        ext2_row(k, PROG, tmp, f"ide-ata-piix-{mode}-{fmt}", "ide-ata-piix", DATA, initrd,
                 lambda disk, fmt: ["-drive", f"file={disk},format={fmt},if=ide,index=0"],
                 "ZUVO-XFER XFER_" + ("MW_DMA" if dma else "PIO"), fmt=fmt)
    return run


# The shell test of a disk $d at a SCSI address (the primary master is
# 0:0:0:0, its slave 0:0:1:0).
DISK_AT = "readlink /sys/block/$d/device | grep -q '%s$'"


def row_copy(tmp):
    """dd of a 64 MiB raw disk (primary master) onto an empty zcow2 disk
    (primary slave) by DMA."""
    k = kit()
    initrd = k.initramfs("ide-copy", modules=["libata", "ata_piix", "sd_mod"],
                         init=copy_init("sd*", DISK_AT % "0:0:0:0", DISK_AT % "0:0:1:0"),
                         shell=False)
    copy_row(k, PROG, tmp, "ide-copy-to-zcow2", initrd,
             lambda raw, target: ["-drive", f"file={raw},format=raw,if=ide,index=0",
                                  "-drive", f"file={target},format=zcow2,if=ide,index=1"])


SYSLINUX_CFG = """SERIAL 0 115200
DEFAULT linux
LABEL linux
  KERNEL vmlinuz
  INITRD initrd
  APPEND console=ttyS0 no_timer_check
"""


def syslinux_disk(k, directory):
    """A 64 MiB disk: an MBR with syslinux's boot code, one FAT partition
    at 1 MiB holding syslinux, the Debian 686 kernel and the initramfs."""
    for tool, package in (("sfdisk", "fdisk"), ("mkfs.fat", "dosfstools"), ("mcopy", "mtools"),
                          ("syslinux", "syslinux")):
        need_tool(tool, package)
    mbr = "/usr/lib/syslinux/mbr/mbr.bin"
    if not os.path.exists(mbr):
        raise AssetError(f"{mbr} is missing: install Debian's syslinux-common")
    disk = os.path.join(directory, "boot.img")
    with open(disk, "wb") as f:
        f.truncate(64 << 20)
    script = os.path.join(directory, "sfdisk.in")
    with open(script, "w") as f:
        f.write("label: dos\nstart=2048, type=c, bootable\n")
    with open(script) as f:
        r = subprocess.run(["sfdisk", "-q", disk], stdin=f, capture_output=True, text=True)
    if r.returncode:
        raise AssetError(f"sfdisk failed: {r.stderr}")
    run_tool(["mkfs.fat", "-F", "16", "--offset", "2048", disk, str(63 * 1024)], "mkfs.fat")
    cfg = os.path.join(directory, "syslinux.cfg")
    with open(cfg, "w") as f:
        f.write(SYSLINUX_CFG)
    img = disk + "@@1M"
    for src, dst in ((k.asset("vmlinuz-686"), "vmlinuz"), (k.initramfs("ide-syslinux"), "initrd"),
                     (cfg, "syslinux.cfg")):
        run_tool(["mcopy", "-i", img, src, "::" + dst], f"mcopy {dst}")
    run_tool(["syslinux", "--offset", str(1 << 20), "--install", disk], "syslinux --install")
    with open(mbr, "rb") as f:
        code = f.read(440)
    with open(disk, "r+b") as f:
        f.write(code)
    return disk


def row_seabios_syslinux(tmp):
    """SeaBIOS finds the IDE disk and boots syslinux from it, which starts
    Linux to its shell."""
    k = kit()
    with Row("ide-seabios-syslinux", PROG, tmp) as row:
        disk = syslinux_disk(k, row.dir)
        log = os.path.join(row.dir, "debug.log")
        m = row.machine(["-m", "256", "-drive", f"file={disk},format=raw,if=ide,index=0",
                         "-chardev", f"file,id=dbg,path={log}",
                         "-device", "isa-debugcon,iobase=0x402,chardev=dbg"])
        m.wait_for("Booting from Hard Disk...", 120)
        m.wait_for("ZUVO-INIT-READY", 300)
        with open(log, errors="replace") as f:
            text = f.read()
        if "ata0-0: ZUVO HARDDISK ATA-7 Hard-Disk (" not in text:
            raise AssertionError("SeaBIOS did not report the IDE disk")


if __name__ == "__main__":
    sys.exit(run_rows([("ata_piix by DMA", row_ext2(True)),
                       ("ata_piix by PIO", row_ext2(False)),
                       ("ata_piix by DMA on zcow2", row_ext2(True, "zcow2")),
                       ("dd from a raw disk onto a zcow2 disk", row_copy),
                       ("SeaBIOS boots syslinux from the IDE disk", row_seabios_syslinux)],
                      prefix="zuvo-ide-guest-"))

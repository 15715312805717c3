#!/usr/bin/env python3
"""Linux's virtio_blk on "virtio-blk-pci": the guest mounts an ext2 image
made by mke2fs -d, its sha256sum of a file matches the host's, it writes a
new file, syncs and powers off; on the host debugfs reads the new file back
and e2fsck -fn finds the file system clean.  Once with one queue and once
with "num-queues=4" offered (MQ) to the one-CPU guest, whose driver then
uses one queue (/sys/block/vda/mq); once more with four possible CPUs on
the kernel's command line, for which it sets up all four; once over a
zcow2 image of the same file system, and once more so as the launcher's
system disk.  The guest also copies a raw disk of random data onto an
empty zcow2 disk with dd, discards a raw disk whole with blkdiscard, and
runs fstrim on an ext2 file system from which a file was removed; both
give the host file's blocks back.  Linux booted by -kernel reads four virtio
disks whole (md5sum), and SeaBIOS boots from the fourth of four.
Arguments: the program, the fetch script, the guest directory and the
kit's cache directory."""
import hashlib
import os
import random
import subprocess
import sys

from disk_guest import boot_sector_disk, copy_init, copy_row, ext2_init, ext2_row
from harness import AssetError, Kit, Row, disk_wait, need_tool, run_rows, run_tool

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None

DATA = random.Random(65).randbytes(3 << 20)
MODULES = ["virtio_ring", "virtio", "virtio_pci_legacy_dev", "virtio_pci_modern_dev",
           "virtio_pci", "virtio_blk", "crc32c_generic", "ext4"]

INIT = ext2_init("vda", 'echo "ZUVO-MQ $(ls /sys/block/vda/mq | wc -l)"')


def kit():
    return Kit.from_args(GUESTS, CACHE)


def row_ext2(queues, fmt="raw", possible_cpus=0):
    """The board has one CPU (it takes no more, and the program has no
    -smp): the guest's driver takes one queue per possible CPU of those
    offered, so with POSSIBLE_CPUS on the kernel's command line it sets up
    that many queues (the one CPU's requests go to the first)."""
    def run(tmp):
        k = kit()
        initrd = k.initramfs("virtio-blk", modules=MODULES, init=INIT, shell=False)
        dev = "virtio-blk-pci,drive=d0"
        if queues > 1:
            dev += f",num-queues={queues}"
        used = min(queues, possible_cpus or 1)
        name = f"virtio-blk-q{queues}-{fmt}" + (f"-cpus{possible_cpus}" if possible_cpus else "")
        ext2_row(k, PROG, tmp, name, "virtio-blk", DATA, initrd,
                 lambda disk, fmt: ["-drive", f"file={disk},format={fmt},if=none,id=d0",
                                    "-device", dev],
                 f"ZUVO-MQ {used}", fmt=fmt,
                 append=f"possible_cpus={possible_cpus}" if possible_cpus else "")
    return run


def row_launcher(tmp):
    """The launcher's own line: a system disk named in the preferences file
    is a zcow2 image on "virtio-blk-pci,drive=system"; here it holds the
    ext2 file system of the rows above (the -fd switch makes the program
    build the launcher's line; a private copy of the program has its own
    preferences file)."""
    from overlay_test import private_program
    k = kit()
    initrd = k.initramfs("virtio-blk", modules=MODULES, init=INIT, shell=False)
    prog, bindir = private_program(os.path.join(tmp, "virtio-blk-launcher-program"))
    floppy = os.path.join(bindir, "floppy.img")
    with open(floppy, "wb") as f:
        f.truncate(1474560)

    def drive_args(disk, fmt):
        with open(os.path.join(bindir, "preferences.ini"), "w") as f:
            f.write(f"[System]\nHDDImage={disk}\n")
        return ["-fd", floppy]
    ext2_row(k, prog, tmp, "virtio-blk-launcher", "virtio-blk", DATA, initrd, drive_args,
             "ZUVO-MQ 1", fmt="zcow2")


def row_copy(cluster_bits):
    """dd of a 64 MiB raw disk (vda) onto an empty zcow2 disk (vdb) with
    clusters of 2^CLUSTER_BITS bytes."""
    def run(tmp):
        k = kit()
        initrd = k.initramfs("virtio-blk-copy", modules=MODULES[:6],
                             init=copy_init("vd*", "grep -q ZSRC /sys/block/$d/serial",
                                            "grep -q ZDST /sys/block/$d/serial"), shell=False)
        copy_row(k, PROG, tmp, f"virtio-blk-copy-to-zcow2-{cluster_bits}", initrd,
                 lambda raw, target: ["-drive", f"file={raw},format=raw,if=none,id=src",
                                      "-device", "virtio-blk-pci,drive=src,serial=ZSRC",
                                      "-drive", f"file={target},format=zcow2,if=none,id=dst",
                                      "-device", "virtio-blk-pci,drive=dst,serial=ZDST"],
                 cluster_bits=cluster_bits)
    return run


DISCARD_INIT = disk_wait("vda") + r"""
blkdiscard /dev/vda && echo ZUVO-DISCARDED || echo ZUVO-DISCARD-FAILED
poweroff -f
"""


def row_discard(tmp):
    """blkdiscard in the guest on a filled raw image completes, and the
    host file gives its blocks back: its allocated size falls to a small
    part of the 8 MiB it held, its length stays."""
    k = kit()
    initrd = k.initramfs("virtio-blk-discard", modules=MODULES, init=DISCARD_INIT, shell=False)
    with Row("virtio-blk-discard", PROG, tmp) as row:
        disk = os.path.join(row.dir, "disk.img")
        with open(disk, "wb") as f:
            f.write(random.Random(7).randbytes(8 << 20))
        before = os.stat(disk).st_blocks
        m = row.boot(k.asset("vmlinuz-686"), initrd, append="console=ttyS0", memory="256",
                     extra=["-drive", f"file={disk},format=raw,if=none,id=d0,discard=unmap",
                            "-device", "virtio-blk-pci,drive=d0"])
        m.wait_for("ZUVO-DISCARDED", 300)
        m.proc.wait(120)
        after = os.stat(disk).st_blocks
        if after * 8 > before:
            raise AssertionError(f"allocated blocks went from {before} to {after}")
        if os.path.getsize(disk) != 8 << 20:
            raise AssertionError(f"the file's length became {os.path.getsize(disk)}")


TRIM_INIT = disk_wait("vda") + r"""
mkdir -p /mnt
mount -t ext2 /dev/vda /mnt || echo ZUVO-MOUNT-FAILED
rm /mnt/gone.bin
sync
echo "ZUVO-TRIM $(fstrim -v /mnt || echo FAILED)"
umount /mnt
echo ZUVO-UMOUNTED
poweroff -f
"""


def row_fstrim(tmp):
    """fstrim in the guest on a mounted ext2 file system after a 12 MiB
    file is removed: the host file gives back at least the file's blocks,
    keeps its length, e2fsck -fn finds the file system clean and debugfs
    reads the file that stayed."""
    need_tool("debugfs", "e2fsprogs")
    k = kit()
    rng = random.Random(143)
    gone, kept = rng.randbytes(12 << 20), rng.randbytes(256 << 10)
    image = k.ext_image("virtio-blk-fstrim", {"gone.bin": gone, "kept.bin": kept},
                        fs="ext2", size_mib=24)
    initrd = k.initramfs("virtio-blk-fstrim", modules=MODULES, init=TRIM_INIT, shell=False)
    with Row("virtio-blk-fstrim", PROG, tmp) as row:
        disk = Kit.working_copy(image, row.dir)
        size, before = os.path.getsize(disk), os.stat(disk).st_blocks
        m = row.boot(k.asset("vmlinuz-686"), initrd, memory="256",
                     extra=["-drive", f"file={disk},format=raw,if=none,id=d0,discard=unmap",
                            "-device", "virtio-blk-pci,drive=d0"])
        line = m.wait_for("ZUVO-TRIM", 300)
        m.wait_for("ZUVO-UMOUNTED", 300)
        m.proc.wait(120)
        if "FAILED" in line or "MOUNT-FAILED" in m.out.decode(errors="replace"):
            raise AssertionError(f"the guest's fstrim failed: {line}")
        after = os.stat(disk).st_blocks
        if (before - after) * 512 < len(gone):
            raise AssertionError(f"allocated blocks went from {before} to {after} only")
        if os.path.getsize(disk) != size:
            raise AssertionError(f"the file's length became {os.path.getsize(disk)}")
        run_tool(["e2fsck", "-fn", disk], "e2fsck -fn")
        got = subprocess.run(["debugfs", "-R", "cat /kept.bin", disk], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL).stdout
        if got != kept:
            raise AssertionError(f"debugfs read {len(got)} bytes of the kept file")


def row_seabios(tmp):
    """SeaBIOS finds the virtio disk and boots syslinux from it, which
    starts Linux to its shell."""
    from ide_guest_test import syslinux_disk
    k = kit()
    with Row("virtio-blk-seabios-syslinux", PROG, tmp) as row:
        disk = syslinux_disk(k, row.dir)
        log = os.path.join(row.dir, "debug.log")
        m = row.machine(["-m", "256", "-drive", f"file={disk},format=raw,if=none,id=d0",
                         "-device", "virtio-blk-pci,drive=d0",
                         "-chardev", f"file,id=dbg,path={log}",
                         "-device", "isa-debugcon,iobase=0x402,chardev=dbg"])
        m.wait_for("Booting from Hard Disk...", 120)
        m.wait_for("ZUVO-INIT-READY", 300)
        with open(log, errors="replace") as f:
            text = f.read()
        if "found virtio-blk at" not in text:
            raise AssertionError("SeaBIOS did not report the virtio disk")


FOUR = ["vda", "vdb", "vdc", "vdd"]
FOUR_INIT = disk_wait(*FOUR) + "".join(
    f'echo "ZUVO-MD5 {d} $(md5sum /dev/{d})"\n' for d in FOUR) + """echo ZUVO-MD5-DONE
poweroff -f
"""


def four_disks(directory, seed, build=None):
    """Four 16 MiB raw disks of random data in DIRECTORY, each different;
    BUILD(n, data) may change disk N's bytes first.  Their paths and md5s."""
    disks = []
    for n in range(1, 5):
        data = bytearray(random.Random(seed + n).randbytes(16 << 20))
        if build:
            build(n, data)
        path = os.path.join(directory, f"disk{n}.img")
        with open(path, "wb") as f:
            f.write(data)
        disks.append((path, hashlib.md5(data).hexdigest()))
    return disks


def row_four_disks(tmp):
    """Four disks by "-drive ...,if=virtio" and the kernel by -kernel with
    an initramfs: the kernel's setup code asks the BIOS about every disk
    (EDD), so SeaBIOS drives all four first through the rings it keeps at
    the top of RAM, more of it than the machine's reserve there once there
    are three; the initramfs must go below them.  The guest reads each
    whole disk; every disk's md5 is one the guest printed, for four
    different devices."""
    k = kit()
    initrd = k.initramfs("virtio-blk-four", modules=MODULES[:6], init=FOUR_INIT, shell=False)
    with Row("virtio-blk-four-disks", PROG, tmp) as row:
        disks = four_disks(row.dir, 400)
        extra = []
        for path, _ in disks:
            extra += ["-drive", f"file={path},format=raw,if=virtio"]
        m = row.boot(k.asset("vmlinuz-686"), initrd, append="console=ttyS0", memory="256",
                     extra=extra)
        m.wait_for("ZUVO-MD5-DONE", 300)
        m.proc.wait(120)
        text = m.out.decode(errors="replace")
        got = {}
        for line in text.splitlines():
            f = line.split()
            if len(f) >= 3 and f[0] == "ZUVO-MD5" and f[1] in FOUR:
                got[f[1]] = f[2]
        if sorted(got) != FOUR:
            raise AssertionError(f"the guest read {sorted(got)}, not all four disks")
        for path, md5 in disks:
            devs = [d for d, h in got.items() if h == md5]
            if len(devs) != 1:
                raise AssertionError(f"{os.path.basename(path)} ({md5}) read as {devs} "
                                     f"by the guest: {got}")


def row_seabios_fourth(tmp):
    """SeaBIOS boots from the fourth of four virtio disks (bootindex=1): the
    boot sector on every disk (boot_sector_disk) reads the disk's second
    sector through INT 13h and prints the text there, which names the
    disk."""
    with Row("virtio-blk-seabios-fourth-disk", PROG, tmp) as row:
        def build(n, data):
            boot_sector_disk(data, f"ZUVO-VIRTIO-DISK-{n}-READ\r\n")
        disks = four_disks(row.dir, 500, build)
        args = ["-m", "128"]
        for n, (path, _) in enumerate(disks, 1):
            args += ["-drive", f"file={path},format=raw,if=none,id=d{n}",
                     "-device", f"virtio-blk-pci,drive=d{n}" + (",bootindex=1" if n == 4 else "")]
        m = row.machine(args)
        m.wait_for("ZUVO-VIRTIO-DISK-4-READ", 120)
        text = m.out.decode(errors="replace")
        for n in (1, 2, 3):
            if f"ZUVO-VIRTIO-DISK-{n}-READ" in text:
                raise AssertionError(f"SeaBIOS booted disk {n}")
        if "ZUVO-DISK-READ-FAILED" in text:
            raise AssertionError("the boot sector's INT 13h read failed")


if __name__ == "__main__":
    sys.exit(run_rows([("virtio_blk reads and writes ext2", row_ext2(1)),
                       ("virtio_blk with four queues offered", row_ext2(4)),
                       ("virtio_blk sets up four queues for four possible CPUs",
                        row_ext2(4, possible_cpus=4)),
                       ("virtio_blk reads and writes ext2 on zcow2", row_ext2(1, "zcow2")),
                       ("the launcher's zcow2 system disk", row_launcher),
                       ("dd from a raw disk onto a zcow2 disk", row_copy(16)),
                       ("dd onto a zcow2 disk with 4 KiB clusters", row_copy(12)),
                       ("blkdiscard gives the host file's blocks back", row_discard),
                       ("fstrim on ext2 gives the host file's blocks back", row_fstrim),
                       ("SeaBIOS boots syslinux from the virtio disk", row_seabios),
                       ("Linux reads four virtio disks after SeaBIOS drove them",
                        row_four_disks),
                       ("SeaBIOS boots from the fourth virtio disk", row_seabios_fourth)],
                      prefix="zuvo-virtio-blk-guest-"))

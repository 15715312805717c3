#!/usr/bin/env python3
"""Sequential disk reads through the PIIX IDE function and virtio-blk,
against the host.  In one run: the host's dd bs=1M of a 512 MiB raw image
(warm cache, median of three), then Debian's 686 kernel with ata_piix
reading the same image as /dev/sda with dd bs=1M iflag=direct, once by
bus-master DMA and once with libata's DMA off (PIO), and with virtio_blk
reading it as /dev/vda the same way.  Goals: DMA at least 1/3 of the host,
PIO at least 1/60, virtio-blk at least 1/2.  The CD-ROM the same way: an
ISO made by xorriso of the same image file, read by the guest's sr_mod as
/dev/sr0 with dd bs=1M iflag=direct by DMA, against the host's dd of the
ISO (goal 1/4), and through a CUE sheet naming the ISO as a MODE1/2048
track (goal 1/5).

    bench/disk-read.py [build-dir]

The guest software comes from scripts/fetch-test-guests (run first); the
kit's cache goes below the build directory."""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))
from harness import Kit, Row  # noqa: E402

SIZE_MIB = 512
DD_INIT = r"""
n=0
while [ ! -b /dev/DEV ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done
PROBE
s=$(cat /proc/uptime); s=${s%% *}
dd if=/dev/DEV of=/dev/null bs=1M iflag=direct 2>/dev/null
e=$(cat /proc/uptime); e=${e%% *}
echo "ZUVO-DD $s $e"
poweroff -f
"""
INIT = DD_INIT.replace("DEV", "sda").replace(
    "PROBE", 'echo "ZUVO-XFER $(cat /sys/class/ata_device/dev1.0/xfer_mode)"')
VIRTIO_INIT = DD_INIT.replace("DEV", "vda").replace("PROBE", 'echo "ZUVO-XFER virtio"')
VIRTIO_MODULES = ["virtio_ring", "virtio", "virtio_pci_legacy_dev", "virtio_pci_modern_dev",
                  "virtio_pci", "virtio_blk"]


def host_rate(path, size_mib=SIZE_MIB):
    rates = []
    for _ in range(4):
        t = time.monotonic()
        subprocess.run(["dd", f"if={path}", "of=/dev/null", "bs=1M"], check=True,
                       capture_output=True)
        rates.append(size_mib / (time.monotonic() - t))
    return statistics.median(rates[1:])  # the first run warms the cache


def guest_rate(kit, prog, tmp, path, mode):
    """The guest's dd rate in MiB/s and its transfer mode; MODE is "dma",
    "pio" (IDE) or "virtio"."""
    name = "disk-read-" + mode
    if mode == "virtio":
        initrd = kit.initramfs(name, modules=VIRTIO_MODULES, init=VIRTIO_INIT, shell=False)
        drive = ["-drive", f"file={path},format=raw,if=none,id=d0,snapshot=off",
                 "-device", "virtio-blk-pci,drive=d0"]
    else:
        initrd = kit.initramfs(name, modules=["libata" + ("" if mode == "dma" else " dma=0"),
                                              "ata_piix", "sd_mod"], init=INIT, shell=False)
        drive = ["-drive", f"file={path},format=raw,if=ide,index=0,snapshot=off"]
    with Row(name, prog, tmp) as row:
        m = row.boot(kit.asset("vmlinuz-686"), initrd, memory="256", extra=drive)
        m.wait_for("ZUVO-DD ", 1800)
        m.wait_for("\n", 10)
        text = m.out.decode(errors="replace")
        mode = re.search(r"ZUVO-XFER (\S+)", text).group(1)
        s, e = map(float, re.search(r"ZUVO-DD (\S+) (\S+)", text).groups())
        return SIZE_MIB / (e - s), mode


FLOPPY_INIT = r"""
n=0
while [ ! -b /dev/fd0 ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done
s=$(cat /proc/uptime); s=${s%% *}
dd if=/dev/fd0 of=/dev/null bs=18k 2>/dev/null
e=$(cat /proc/uptime); e=${e%% *}
echo "ZUVO-DD $s $e"
poweroff -f
"""


def floppy_rate(kit, prog, tmp):
    """The guest's dd of a whole 1.44 MB floppy through Linux's floppy
    driver, in KiB/s; the driver's own timing rules it, so it has no goal."""
    path = os.path.join(tmp, "fd.img")
    with open(path, "wb") as f:
        f.write(os.urandom(1474560))
    initrd = kit.initramfs("disk-read-floppy", modules=["floppy"], init=FLOPPY_INIT, shell=False)
    with Row("disk-read-floppy", prog, tmp) as row:
        m = row.boot(kit.asset("vmlinuz-686"), initrd, memory="256",
                     extra=["-drive", f"file={path},format=raw,if=floppy,index=0"])
        m.wait_for("ZUVO-DD ", 600)
        m.wait_for("\n", 10)
        s, e = map(float, re.search(r"ZUVO-DD (\S+) (\S+)", m.out.decode(errors="replace"))
                   .groups())
        return 1440 / (e - s)


CD_INIT = r"""
n=0
while [ ! -b /dev/sr0 ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done
s=$(cat /proc/uptime); s=${s%% *}
dd if=/dev/sr0 of=/dev/null bs=1M iflag=direct 2>/dev/null
e=$(cat /proc/uptime); e=${e%% *}
echo "ZUVO-DD $s $e"
poweroff -f
"""


def cd_rate(kit, prog, tmp, medium, size_mib, name):
    """The guest's dd of the whole CD in MEDIUM (an ISO or a CUE sheet) by
    DMA, in MiB/s."""
    initrd = kit.initramfs("disk-read-cd", modules=["libata", "ata_piix", "cdrom", "sr_mod"],
                           init=CD_INIT, shell=False)
    with Row(name, prog, tmp) as row:
        m = row.boot(kit.asset("vmlinuz-686"), initrd, memory="256", extra=[
            "-drive", f"file={medium},format=raw,if=ide,index=2,media=cdrom,readonly=on"])
        m.wait_for("ZUVO-DD ", 1800)
        m.wait_for("\n", 10)
        s, e = map(float, re.search(r"ZUVO-DD (\S+) (\S+)", m.out.decode(errors="replace"))
                   .groups())
        return size_mib / (e - s)


def make_cd(tmp, image):
    """An ISO holding IMAGE (linked, not copied, into its tree) and a CUE
    sheet naming it; returns both paths and the ISO's size in MiB."""
    tree = os.path.join(tmp, "cd-tree")
    os.makedirs(tree)
    os.link(image, os.path.join(tree, "data.bin"))
    iso = os.path.join(tmp, "cd.iso")
    subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-o", iso, tree], check=True,
                   capture_output=True)
    cue = os.path.join(tmp, "cd.cue")
    with open(cue, "w") as f:
        f.write('FILE "cd.iso" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n')
    return iso, cue, os.path.getsize(iso) / (1 << 20)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..",
                                                                              "build"))
    prog = os.path.join(build, "zuvo-system-i386")
    kit = Kit(os.path.join(build, "test-guests"), os.path.join(build, "test-kit"))
    with tempfile.TemporaryDirectory(prefix="zuvo-disk-read-") as tmp:
        path = os.path.join(tmp, "disk.img")
        with open(path, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(SIZE_MIB):
                f.write(block)
        host = host_rate(path)
        dma, dma_mode = guest_rate(kit, prog, tmp, path, "dma")
        pio, pio_mode = guest_rate(kit, prog, tmp, path, "pio")
        vblk, _ = guest_rate(kit, prog, tmp, path, "virtio")
        floppy = floppy_rate(kit, prog, tmp)
        iso, cue, cd_mib = make_cd(tmp, path)
        os.unlink(path)
        cd_host = host_rate(iso, cd_mib)
        cd_iso = cd_rate(kit, prog, tmp, iso, cd_mib, "disk-read-cd-iso")
        cd_cue = cd_rate(kit, prog, tmp, cue, cd_mib, "disk-read-cd-cue")
    print(f"host dd bs=1M (warm, median of 3): {host:.0f} MiB/s")
    print(f"guest dd by DMA ({dma_mode}): {dma:.1f} MiB/s = 1/{host / dma:.1f} of the host "
          f"(goal 1/3)")
    print(f"guest dd by PIO ({pio_mode}): {pio:.1f} MiB/s = 1/{host / pio:.1f} of the host "
          f"(goal 1/60)")
    print(f"guest dd of virtio-blk: {vblk:.1f} MiB/s = 1/{host / vblk:.1f} of the host "
          f"(goal 1/2)")
    print(f"guest dd if=/dev/fd0 bs=18k: {floppy:.0f} KiB/s (no goal)")
    print(f"host dd bs=1M of the {cd_mib:.0f} MiB ISO (warm, median of 3): {cd_host:.0f} MiB/s")
    print(f"guest dd if=/dev/sr0 iflag=direct, ISO by DMA: {cd_iso:.1f} MiB/s = "
          f"1/{cd_host / cd_iso:.1f} of the host (goal 1/4)")
    print(f"guest dd if=/dev/sr0 iflag=direct, MODE1/2048 sheet by DMA: {cd_cue:.1f} MiB/s = "
          f"1/{cd_host / cd_cue:.1f} of the host (goal 1/5)")


if __name__ == "__main__":
    main()

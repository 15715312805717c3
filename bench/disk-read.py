#!/usr/bin/env python3
"""Sequential disk reads through the PIIX IDE function and virtio-blk,
against the host.  In one run: the host's dd bs=1M of a 512 MiB raw image
(warm cache), then Debian's 686 kernel with ata_piix
reading the same image as /dev/sda with dd bs=1M iflag=direct, once by
bus-master DMA and once with libata's DMA off (PIO), and with virtio_blk
reading it as /dev/vda the same way.  Goals: DMA at least 1/3 of the host,
PIO at least 1/60, virtio-blk at least 1/2.  The CD-ROM the same way: an
ISO made by xorriso of the same image file, read by the guest's sr_mod as
/dev/sr0 with dd bs=1M iflag=direct by DMA, against the host's dd of the
ISO (goal 1/4), and through a CUE sheet naming the ISO as a MODE1/2048
track (goal 1/5).  Each guest figure is the best of 24 passes over the
disk (eight over the CD, one by PIO and of the floppy), each timed by the
guest's monotonic clock; the host's the best of three times as many passes
timed by dd's own clock.

    bench/disk-read.py [build-dir]

The guest software comes from scripts/fetch-test-guests (run first); the
kit's cache goes below the build directory."""
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))
from harness import Kit, Row  # noqa: E402

SIZE_MIB = 512
# Passes of the whole disk per measurement: enough that a read by DMA or
# virtio-blk takes seconds, not the tenths that left a few clock ticks of
# the guest and the host's scheduling to decide the ratio.  Each pass is
# timed alone and the fastest is the figure: other processes of a shared
# host only ever add time to a pass, and the first passes also pay for
# translating the guest's code.  The reads are O_DIRECT, so no pass is
# served from the guest's page cache.
DISK_PASSES = 24
CD_PASSES = 8
# The guest's clock is read by clockns (the monotonic clock to the
# nanosecond) rather than /proc/uptime's hundredths.  A pass that fails
# says so: a short read must not pass for a fast one.
DD_TEMPLATE = r"""
n=0
while [ ! -b /dev/DEV ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done
PROBE
t="ZUVO-DD $(clockns)"
i=0
while [ $i -lt PASSES ]; do
    dd if=/dev/DEV of=/dev/null DDARGS 2>/dev/null || echo "ZUVO-DD-ERROR pass $i"
    t="$t $(clockns)"
    i=$((i+1))
done
echo "$t"
poweroff -f
"""


def dd_init(dev, passes, ddargs="bs=1M iflag=direct", probe=""):
    return (DD_TEMPLATE.replace("DEV", dev).replace("PROBE", probe)
            .replace("PASSES", str(passes)).replace("DDARGS", ddargs))


def dd_seconds(m, timeout):
    """The guest's seconds for its fastest pass of dd, from the console of
    M, and the console's text."""
    m.wait_for("ZUVO-DD ", timeout)
    m.wait_for("\n", 10)
    text = m.out.decode(errors="replace")
    if "ZUVO-DD-ERROR" in text:
        raise SystemExit("disk-read: the guest's dd failed:\n" + text[-2000:])
    marks = list(map(float, re.search(r"ZUVO-DD ([0-9. ]+)", text).group(1).split()))
    return min(b - a for a, b in zip(marks, marks[1:])), text


INIT = dd_init("sda", DISK_PASSES,
               probe='echo "ZUVO-XFER $(cat /sys/class/ata_device/dev1.0/xfer_mode)"')
# PIO is slow enough that one pass already takes seconds.
PIO_INIT = dd_init("sda", 1,
                   probe='echo "ZUVO-XFER $(cat /sys/class/ata_device/dev1.0/xfer_mode)"')
VIRTIO_INIT = dd_init("vda", DISK_PASSES, probe='echo "ZUVO-XFER virtio"')
VIRTIO_MODULES = ["virtio_ring", "virtio", "virtio_pci_legacy_dev", "virtio_pci_modern_dev",
                  "virtio_pci", "virtio_blk"]


def host_rate(path, size_mib=SIZE_MIB, passes=DISK_PASSES):
    """The host's dd bs=1M of PATH in MiB/s: the fastest of three rounds of
    PASSES reads, each timed by dd's own clock (so not the start of the
    process), after a round that warms the cache."""
    took = []
    for round_ in range(4):
        for _ in range(passes):
            r = subprocess.run(["dd", f"if={path}", "of=/dev/null", "bs=1M"], check=True,
                               capture_output=True, text=True, env=dict(os.environ, LC_ALL="C"))
            if round_:
                took.append(float(re.search(r"copied, ([0-9.e+-]+) s", r.stderr).group(1)))
    return size_mib / min(took)


def guest_rate(kit, prog, tmp, path, mode):
    """The guest's dd rate in MiB/s and its transfer mode; MODE is "dma",
    "pio" (IDE) or "virtio"."""
    name = "disk-read-" + mode
    if mode == "virtio":
        initrd = kit.initramfs(name, modules=VIRTIO_MODULES, programs=["clockns"],
                               init=VIRTIO_INIT, shell=False)
        drive = ["-drive", f"file={path},format=raw,if=none,id=d0,snapshot=off",
                 "-device", "virtio-blk-pci,drive=d0"]
    else:
        initrd = kit.initramfs(name, modules=["libata" + ("" if mode == "dma" else " dma=0"),
                                              "ata_piix", "sd_mod"], programs=["clockns"],
                               init=INIT if mode == "dma" else PIO_INIT, shell=False)
        drive = ["-drive", f"file={path},format=raw,if=ide,index=0,snapshot=off"]
    with Row(name, prog, tmp) as row:
        m = row.boot(kit.asset("vmlinuz-686"), initrd, memory="256", extra=drive)
        took, text = dd_seconds(m, 1800)
        mode = re.search(r"ZUVO-XFER (\S+)", text).group(1)
        return SIZE_MIB / took, mode


FLOPPY_INIT = dd_init("fd0", 1, ddargs="bs=18k")


def floppy_rate(kit, prog, tmp):
    """The guest's dd of a whole 1.44 MB floppy through Linux's floppy
    driver, in KiB/s; the driver's own timing rules it, so it has no goal."""
    path = os.path.join(tmp, "fd.img")
    with open(path, "wb") as f:
        f.write(os.urandom(1474560))
    initrd = kit.initramfs("disk-read-floppy", modules=["floppy"], programs=["clockns"],
                           init=FLOPPY_INIT, shell=False)
    with Row("disk-read-floppy", prog, tmp) as row:
        m = row.boot(kit.asset("vmlinuz-686"), initrd, memory="256",
                     extra=["-drive", f"file={path},format=raw,if=floppy,index=0"])
        return 1440 / dd_seconds(m, 600)[0]


CD_INIT = dd_init("sr0", CD_PASSES)


def cd_rate(kit, prog, tmp, medium, size_mib, name):
    """The guest's dd of the whole CD in MEDIUM (an ISO or a CUE sheet) by
    DMA, in MiB/s."""
    initrd = kit.initramfs("disk-read-cd", modules=["libata", "ata_piix", "cdrom", "sr_mod"],
                           programs=["clockns"], init=CD_INIT, shell=False)
    with Row(name, prog, tmp) as row:
        m = row.boot(kit.asset("vmlinuz-686"), initrd, memory="256", extra=[
            "-drive", f"file={medium},format=raw,if=ide,index=2,media=cdrom,readonly=on"])
        return size_mib / dd_seconds(m, 1800)[0]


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
        cd_host = host_rate(iso, cd_mib, CD_PASSES)
        cd_iso = cd_rate(kit, prog, tmp, iso, cd_mib, "disk-read-cd-iso")
        cd_cue = cd_rate(kit, prog, tmp, cue, cd_mib, "disk-read-cd-cue")
    print(f"host dd bs=1M (warm, best pass of {3 * DISK_PASSES}): {host:.0f} MiB/s")
    print(f"guest dd by DMA ({dma_mode}): {dma:.1f} MiB/s = 1/{host / dma:.1f} of the host "
          f"(goal 1/3)")
    print(f"guest dd by PIO ({pio_mode}): {pio:.1f} MiB/s = 1/{host / pio:.1f} of the host "
          f"(goal 1/60)")
    print(f"guest dd of virtio-blk: {vblk:.1f} MiB/s = 1/{host / vblk:.1f} of the host "
          f"(goal 1/2)")
    print(f"guest dd if=/dev/fd0 bs=18k: {floppy:.0f} KiB/s (no goal)")
    print(f"host dd bs=1M of the {cd_mib:.0f} MiB ISO (warm, best pass of {3 * CD_PASSES}): "
          f"{cd_host:.0f} MiB/s")
    print(f"guest dd if=/dev/sr0 iflag=direct, ISO by DMA: {cd_iso:.1f} MiB/s = "
          f"1/{cd_host / cd_iso:.1f} of the host (goal 1/4)")
    print(f"guest dd if=/dev/sr0 iflag=direct, MODE1/2048 sheet by DMA: {cd_cue:.1f} MiB/s = "
          f"1/{cd_host / cd_cue:.1f} of the host (goal 1/5)")


if __name__ == "__main__":
    main()

"""The rows every disk adapter's guest test runs.

ext2_row: the guest waits for its block device, prints a line about it,
mounts an ext2 image made by mke2fs -d, prints its sha256sum of a file,
writes a new file, syncs, unmounts and powers off; on the host the sum must
match, debugfs must read the new file back and e2fsck -fn must find the
file system clean.  Over a raw file or over a zcow2 image the image tool
packed from the same file system; the zcow2 image is flattened by the tool
for debugfs and e2fsck and its recount must be clean.

boot_sector_disk: a disk image the BIOS boots, whose boot sector reads its
second sector through INT 13h and prints the text there on COM1.

copy_row: the guest copies a raw disk of random data onto an empty zcow2
disk with dd bs=1M, syncs and powers off; the tool's flattened image must
equal the raw file and its recount be clean."""
import hashlib
import os
import random
import subprocess
import tempfile

from harness import Kit, Row, disk_wait, need_tool, run_tool
import zcow2img

NEW = "ZUVO-WRITTEN-BY-THE-GUEST\n" * 300
GUESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "guests")


def boot_sector_disk(data, text):
    """Makes the disk image DATA (a bytearray) bootable: its first sector
    the boot sector of guests/disk-boot-sector.asm, its second the text
    TEXT that boot sector prints on COM1 once it read it through INT 13h
    ("ZUVO-DISK-READ-FAILED" when the read fails)."""
    need_tool("nasm", "nasm")
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "boot.bin")
        subprocess.run(["nasm", "-f", "bin", "-o", out,
                        os.path.join(GUESTS, "disk-boot-sector.asm")], check=True)
        with open(out, "rb") as f:
            boot = f.read()
    raw = text.encode() + b"\0"
    if len(raw) > 512:
        raise ValueError("the text does not fit in a sector")
    data[0:512] = boot
    data[512:512 + len(raw)] = raw
    return data


def seabios_usb_boot(row, marker, machine_args):
    """SeaBIOS boots a 4 MiB raw disk on usb-storage whose boot sector
    prints MARKER; MACHINE_ARGS place the disk (the drive is named "u")."""
    img = os.path.join(row.dir, "boot.img")
    with open(img, "wb") as out:
        out.write(boot_sector_disk(bytearray(4 << 20), f"\r\n{marker}\r\n"))
    m = row.machine(["-m", "64", "-drive", f"if=none,id=u,format=raw,file={img}"] +
                    machine_args)
    m.wait_for(marker, 180)


def ext2_init(device, probe):
    """The guest's script for /dev/DEVICE; PROBE is a shell line printing
    what the row checks about the device once it is there."""
    return disk_wait(device) + rf"""
{probe}
mkdir -p /mnt
mount -t ext2 /dev/{device} /mnt || echo ZUVO-MOUNT-FAILED
echo "ZUVO-SUM $(sha256sum /mnt/data.bin)"
i=0; while [ $i -lt 300 ]; do echo ZUVO-WRITTEN-BY-THE-GUEST; i=$((i+1)); done > /mnt/NEW
sync
umount /mnt
echo ZUVO-UMOUNTED
poweroff -f
"""


def copy_init(pattern, source_test, target_test, copy=None):
    """The guest's script copying one of the disks /dev/PATTERN onto the
    other: the one for which the shell test SOURCE_TEST (given $d, the
    disk's name) holds onto the one for which TARGET_TEST holds.  Disk
    names follow the order the kernel probed them in, which need not be
    the order they were attached in.  COPY, when given, are the shell lines
    copying $src onto $dst instead of one dd of the whole disk; they leave
    $ok empty when they failed."""
    if copy is None:
        result = ("dd if=/dev/$src of=/dev/$dst bs=1M 2>/dev/null && echo ZUVO-COPIED || "
                  "echo ZUVO-COPY-FAILED\n")
    else:
        result = copy + '[ -n "$ok" ] && echo ZUVO-COPIED || echo ZUVO-COPY-FAILED\n'
    return rf"""
src=; dst=; n=0
while [ $n -lt 600 ]; do
    for b in /sys/block/{pattern}; do
        d=${{b##*/}}
        if {source_test}; then src=$d; elif {target_test}; then dst=$d; fi
    done
    [ -n "$src" ] && [ -n "$dst" ] && dd if=/dev/$src of=/dev/null count=1 2>/dev/null &&
        dd if=/dev/$dst of=/dev/null count=1 2>/dev/null && break
    sleep 0.1; n=$((n+1))
done
echo "ZUVO-DISKS $src $dst"
{result}sync
echo ZUVO-SYNCED
poweroff -f
"""


def zcow2_image(raw_path, out_path, cluster_bits=16):
    """OUT_PATH: the zcow2 image of the raw file RAW_PATH, packed by the
    image tool."""
    with open(raw_path, "rb") as f:
        raw = f.read()
    img, _ = zcow2img.pack(raw, cluster_bits)
    with open(out_path, "wb") as f:
        f.write(img)
    return out_path


def check_zcow2(path, directory):
    """The flattened bytes of the zcow2 image PATH, written to a raw file
    in DIRECTORY whose path is returned, after checking the recount."""
    reader = zcow2img.Reader(path)
    bad = reader.recount()
    if bad:
        raise AssertionError(f"the recount of {os.path.basename(path)} found "
                             f"(cluster, references, count) {bad[:5]}")
    flat = os.path.join(directory, os.path.basename(path) + ".flat")
    with open(flat, "wb") as f:
        f.write(reader.flatten())
    return flat


def extract_7z(img, out_dir):
    """7-Zip's extraction of the disk image IMG into OUT_DIR: its bytes."""
    need_tool("7zz", "7zip")
    subprocess.run(["7zz", "x", "-y", "-o" + out_dir, img], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=os.path.dirname(img))
    names = os.listdir(out_dir)
    if len(names) != 1:
        raise AssertionError("7zz extracted %r" % names)
    with open(os.path.join(out_dir, names[0]), "rb") as f:
        return f.read()


def boot_to(k, prog, row, initrd, extra, markers, append=""):
    """Boots the Debian kernel with INITRD and EXTRA options (and APPEND on
    its command line), waits for each of MARKERS in turn and for the
    program to end (the guest powers off); the machine's output."""
    m = row.boot(k.asset("vmlinuz-686"), initrd, append=("console=ttyS0 " + append).strip(),
                 memory="256", extra=extra)
    for marker in markers:
        m.wait_for(marker, 300)
    m.proc.wait(120)
    return m.out.decode(errors="replace")


def ext2_row(k, prog, tmp, name, image_name, data, initrd, drive_args, probe_marker,
             fmt="raw", append=""):
    """Boots the Debian kernel with INITRD (made with ext2_init) on a working
    copy of an ext2 image holding DATA, in format FMT ("raw" or "zcow2");
    DRIVE_ARGS(disk, fmt) gives the options that attach the copy;
    PROBE_MARKER is the probe line's expected start; APPEND goes on the
    kernel's command line."""
    need_tool("debugfs", "e2fsprogs")
    image = k.ext_image(image_name, {"data.bin": data}, fs="ext2", size_mib=16)
    with Row(name, prog, tmp) as row:
        disk = Kit.working_copy(image, row.dir)
        if fmt == "zcow2":
            disk = zcow2_image(disk, disk + ".zcow2")
        text = boot_to(k, prog, row, initrd, drive_args(disk, fmt),
                       [probe_marker, "ZUVO-SUM ", "ZUVO-UMOUNTED"], append)
        if "ZUVO-MOUNT-FAILED" in text:
            raise AssertionError("the guest could not mount the file system")
        want = hashlib.sha256(data).hexdigest()
        if f"ZUVO-SUM {want}  /mnt/data.bin" not in text:
            raise AssertionError(f"the guest's sha256sum differs from {want}")
        if fmt == "zcow2":
            disk = check_zcow2(disk, row.dir)
    got = run_tool(["debugfs", "-R", "cat /NEW", disk], "debugfs cat /NEW")
    if got != NEW:
        raise AssertionError(f"debugfs read {got[:80]!r}...")
    run_tool(["e2fsck", "-fn", disk], "e2fsck -fn")


def copy_row(k, prog, tmp, name, initrd, drive_args, cluster_bits=16, size_mib=64, seed=75):
    """Boots the Debian kernel with INITRD (made with copy_init) on a raw
    disk of SIZE_MIB MiB of random data and an empty zcow2 disk of the same
    size with CLUSTER_BITS; DRIVE_ARGS(raw, zcow2) attaches them, the raw
    one first."""
    size = size_mib << 20
    with Row(name, prog, tmp) as row:
        raw = os.path.join(row.dir, "source.img")
        data = random.Random(seed).randbytes(size)
        with open(raw, "wb") as f:
            f.write(data)
        target = os.path.join(row.dir, "target.zcow2")
        img, _ = zcow2img.pack(b"", cluster_bits, size=size)
        with open(target, "wb") as f:
            f.write(img)
        text = boot_to(k, prog, row, initrd, drive_args(raw, target),
                       ["ZUVO-SYNCED"])
        if "ZUVO-COPIED" not in text:
            raise AssertionError("the guest's dd failed")
        with open(raw, "rb") as f:
            if f.read() != data:
                raise AssertionError("the source disk changed")
        flat = check_zcow2(target, row.dir)
        with open(flat, "rb") as f:
            got = f.read()
        if got != data:
            first = next(i for i in range(size) if got[i] != data[i]) if len(got) == size else -1
            raise AssertionError(f"the flattened image differs from the raw disk "
                                 f"(length {len(got)}, first difference at {first})")


def copy_ranges_init(pattern, source_test, target_test, ranges, bs=4096, sums=False):
    """copy_init copying only RANGES, (offset, length) pairs in bytes made
    of BS-byte blocks: each from the source disk's offset to the same
    offset of the target disk.  For large disks of which a few places are
    written.  With SUMS the guest then syncs, drops its page cache and
    reads each range back from the target disk: "ZUVO-RANGE-SUM OFFSET
    SHA256" lines."""
    for at, n in ranges:
        if at % bs or n % bs:
            raise ValueError(f"range {at}+{n} is not made of {bs}-byte blocks")
    copy = "ok=1\n" + "".join(
        f"dd if=/dev/$src of=/dev/$dst bs={bs} skip={at // bs} seek={at // bs} "
        f"count={n // bs} conv=notrunc 2>/dev/null || ok=\n" for at, n in ranges)
    if sums:
        copy += "sync\necho 3 > /proc/sys/vm/drop_caches\n" + "".join(
            f'echo "ZUVO-RANGE-SUM {at} $(dd if=/dev/$dst bs={bs} skip={at // bs} '
            f'count={n // bs} 2>/dev/null | sha256sum)"\n' for at, n in ranges)
    return copy_init(pattern, source_test, target_test, copy)


def extract_7z_chunks(img, chunk=1 << 20):
    """7-Zip's extraction of the disk image IMG streamed to this process
    instead of written to a file: its bytes in pieces of CHUNK bytes (the
    last one shorter).  For disks too large to hold or store whole."""
    need_tool("7zz", "7zip")
    p = subprocess.Popen(["7zz", "x", "-so", img], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, cwd=os.path.dirname(img))
    try:
        while True:
            piece = p.stdout.read(chunk)
            if not piece:
                break
            yield piece
    finally:
        # A reader that stops early ends 7-Zip by closing the pipe.
        p.stdout.close()
        p.wait()
    if p.returncode != 0:
        raise AssertionError(f"7zz x -so {os.path.basename(img)} exited with {p.returncode}")

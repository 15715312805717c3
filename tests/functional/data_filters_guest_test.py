#!/usr/bin/env python3
"""The data-path filters under Linux's virtio_blk.  "copy-on-read" over a
zcow2 overlay of a raw backing file of random data: the guest reads the
whole disk with dd; a second boot opens the overlay alone ("backing":
null) and the guest's sha256sum of the disk is the backing data's; the
independent image reader finds every cluster allocated in the overlay
and its recount clean.  "preallocate" under a zcow2 image on a host file:
while the guest has written 4 MiB, the host file is 128 MiB or more with
its blocks allocated; after "quit" it is cut back to the image's own end.
"compress" over a zcow2 image: the guest copies an ext2 file system (made
on the host with mke2fs -d) onto it; every data cluster of the image is
compressed, its recount is clean, e2fsck -fn finds the flattened image
clean and debugfs reads the file back.
"blklogwrites" against the Linux kernel's own log-writes target: in one
guest run the kernel builds a log-writes device over two disks, and the
same writes, discard and flush go to it and to a third disk through the
product's filter; the reader below (written from the kernel's description
of the format) finds the same entries, data and counts in both logs,
replaying each onto zeroes gives its data disk, and "log-append" continues
the kernel-written log into one the reader accepts.
Arguments: the program, the fetch script, the guest directory, the kit's
cache directory and the image maker."""
import hashlib
import json
import os
import random
import struct
import subprocess
import sys

from disk_guest import check_zcow2, copy_init
from harness import Kit, Row, disk_wait, need_tool, run_rows, run_tool
import zcow2img

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None
MKIMAGE = sys.argv[5] if len(sys.argv) > 5 else None

MODULES = ["virtio_ring", "virtio", "virtio_pci_legacy_dev", "virtio_pci_modern_dev",
           "virtio_pci", "virtio_blk"]
SIZE = 4 << 20


def kit():
    return Kit.from_args(GUESTS, CACHE)


def mkimage(path, options, backing=None):
    cmd = [MKIMAGE, path, "-" if backing else str(SIZE), options]
    if backing:
        cmd += [backing, "raw"]
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if r.returncode:
        raise AssertionError(f"the image maker failed: {r.stderr.strip()}")


READ_INIT = disk_wait("vda") + r"""
dd if=/dev/vda of=/dev/null bs=65536 2>/dev/null && echo ZUVO-READ
echo "ZUVO-SUM $(sha256sum /dev/vda)"
poweroff -f
"""


def blockdev(opts):
    return ["-blockdev", json.dumps(opts), "-device", "virtio-blk-pci,drive=d0"]


def boot_sum(k, row, initrd, opts, name):
    m = row.boot(k.asset("vmlinuz-686"), initrd, memory="256", extra=blockdev(opts), name=name)
    m.wait_for("ZUVO-READ", 300)
    line = m.wait_for("ZUVO-SUM", 300)
    m.proc.wait(120)
    return line.split()[1]


def row_copy_on_read(tmp):
    k = kit()
    initrd = k.initramfs("filters-read", modules=MODULES, init=READ_INIT, shell=False)
    with Row("copy-on-read", PROG, tmp) as row:
        base = os.path.join(row.dir, "base.raw")
        data = random.Random(160).randbytes(SIZE)
        with open(base, "wb") as f:
            f.write(data)
        disk = os.path.join(row.dir, "overlay.zcow2")
        mkimage(disk, "", base)
        want = hashlib.sha256(data).hexdigest()
        got = boot_sum(k, row, initrd, {
            "driver": "copy-on-read", "node-name": "d0",
            "file": {"driver": "zcow2", "file": {"driver": "file", "filename": disk}}}, "cor")
        if got != want:
            raise AssertionError(f"through the filter the guest read {got}, not {want}")
        os.rename(base, base + ".gone")
        got = boot_sum(k, row, initrd, {
            "driver": "zcow2", "node-name": "d0", "backing": None,
            "file": {"driver": "file", "filename": disk}}, "alone")
        if got != want:
            raise AssertionError(f"the overlay alone reads {got}, not {want}")
        info = zcow2img.Reader(disk).info()
        clusters = SIZE >> info["cluster_bits"]
        if info["l2_allocated"] != clusters:
            raise AssertionError(f"{info['l2_allocated']} of {clusters} clusters allocated")
        bad = zcow2img.Reader(disk).recount()
        if bad:
            raise AssertionError(f"the recount found {bad[:5]}")


WRITE_INIT = disk_wait("vda") + r"""
dd if=/dev/urandom of=/dev/vda bs=65536 count=64 conv=fsync 2>/dev/null && echo ZUVO-WROTE
"""


def row_preallocate(tmp):
    k = kit()
    initrd = k.initramfs("filters-write", modules=MODULES, init=WRITE_INIT, shell=False)
    with Row("preallocate", PROG, tmp) as row:
        disk = os.path.join(row.dir, "disk.zcow2")
        mkimage(disk, "")
        created = os.path.getsize(disk)
        m = row.boot(k.asset("vmlinuz-686"), initrd, memory="256", zmp=True, extra=blockdev({
            "driver": "zcow2", "node-name": "d0",
            "file": {"driver": "preallocate",
                     "file": {"driver": "file", "filename": disk}}}))
        m.wait_for("ZUVO-WROTE", 300)
        st = os.stat(disk)
        if st.st_size < 128 << 20 or st.st_blocks * 512 < 128 << 20:
            raise AssertionError(f"no preallocated tail: size {st.st_size}, "
                                 f"blocks {st.st_blocks}")
        m.zmp().cmd("quit")
        m.proc.wait(120)
        final = os.path.getsize(disk)
        if not created + SIZE <= final < created + SIZE + (2 << 20):
            raise AssertionError(f"after quit the file is {final} bytes")
        bad = zcow2img.Reader(disk).recount()
        if bad:
            raise AssertionError(f"the recount found {bad[:5]}")


def row_compress(tmp):
    need_tool("debugfs", "e2fsprogs")
    k = kit()
    # Compressible: a cluster that does not shrink is stored as it is.
    rng = random.Random(29)
    data = b"".join(b"line %08d of the compressed disk %s\n" % (i, bytes([97 + rng.randrange(26)]) * 8)
                    for i in range(40000))
    image = k.ext_image("filters-compress", {"data.bin": data}, fs="ext2", size_mib=16)
    # Whole clusters in order, past the page cache: a compressed cluster
    # cannot be rewritten in part.
    init = copy_init("vd*", '[ "$(cat /sys/block/$d/serial)" = ZSRC ]',
                     '[ "$(cat /sys/block/$d/serial)" = ZDST ]').replace(
        "of=/dev/$dst bs=1M 2>/dev/null", "of=/dev/$dst bs=64k oflag=direct")
    assert "oflag=direct" in init
    initrd = k.initramfs("filters-compress", modules=MODULES, init=init, shell=False)
    with Row("compress", PROG, tmp) as row:
        src = Kit.working_copy(image, row.dir)
        disk = os.path.join(row.dir, "disk.zcow2")
        subprocess.run([MKIMAGE, disk, str(os.path.getsize(src)), ""], check=True)
        m = row.boot(k.asset("vmlinuz-686"), initrd, memory="256", extra=[
            "-drive", f"file={src},format=raw,if=none,id=src,readonly=on",
            "-device", "virtio-blk-pci,drive=src,serial=ZSRC",
            "-blockdev", json.dumps({
                "driver": "compress", "node-name": "dst",
                "file": {"driver": "zcow2", "file": {"driver": "file", "filename": disk}}}),
            "-device", "virtio-blk-pci,drive=dst,serial=ZDST"])
        m.wait_for("ZUVO-COPIED", 300)
        m.wait_for("ZUVO-SYNCED", 300)
        m.proc.wait(120)
        info = zcow2img.Reader(disk).info()
        if not info["l2_allocated"] or info["l2_compressed"] != info["l2_allocated"]:
            raise AssertionError(f"{info['l2_compressed']} of {info['l2_allocated']} "
                                 "data clusters compressed")
        flat = check_zcow2(disk, row.dir)
        with open(src, "rb") as a, open(flat, "rb") as b:
            sa, sb = a.read(), b.read()
        if sa != sb:
            first = next(i for i in range(min(len(sa), len(sb))) if sa[i] != sb[i]) \
                if len(sa) == len(sb) else -1
            raise AssertionError(f"the image differs from the copied disk at {first} "
                                 f"({len(sa)} and {len(sb)} bytes)")
        run_tool(["e2fsck", "-fn", flat], "e2fsck -fn")
        got = subprocess.run(["debugfs", "-R", "cat /data.bin", flat], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL).stdout
        if got != data:
            raise AssertionError(f"debugfs read {len(got)} bytes, not the file's {len(data)}")


LOG_MAGIC = 0x6a736677736872
FLUSH, FUA, DISCARD, MARK = 1, 2, 4, 8


def read_log(path):
    """The superblock's entry count and the entries (sector, nr_sectors,
    flags, data) of the log-writes log PATH."""
    with open(path, "rb") as f:
        log = f.read()
    magic, version, nr_entries, sectorsize = struct.unpack_from("<QQQI", log, 0)
    if magic != LOG_MAGIC or version != 1:
        raise AssertionError(f"{path}: magic {magic:#x}, version {version}")
    entries, cur = [], 1
    for i in range(nr_entries):
        off = cur * sectorsize
        if off + 32 > len(log):
            raise AssertionError(f"{path}: entry {i} past the end")
        sector, nr, flags, data_len = struct.unpack_from("<QQQQ", log, off)
        if flags & ~15:
            raise AssertionError(f"{path}: entry {i} has flags {flags:#x}")
        if data_len:
            cur += 1 + (data_len + sectorsize - 1) // sectorsize
            entries.append((sector, nr, flags, None))
            continue
        data = b""
        if not flags & DISCARD and nr:
            data = log[off + sectorsize:off + sectorsize + nr * sectorsize]
        cur += 1 if flags & DISCARD else 1 + nr
        entries.append((sector, nr, flags, data))
    return nr_entries, sectorsize, entries


def replay(entries, sectorsize, size):
    disk = bytearray(size)
    for sector, nr, flags, data in entries:
        if data is None or flags & FLUSH:
            continue
        at, n = sector * sectorsize, nr * sectorsize
        disk[at:at + n] = bytes(n) if flags & DISCARD else data
    return bytes(disk)


LW_DISK = 8 << 20
LOGWRITES_INIT = r"""
find() { for b in /sys/block/vd*; do
    [ "$(cat $b/serial 2>/dev/null)" = "$1" ] && echo /dev/${b##*/}; done; }
n=0; while [ $n -lt 600 ]; do
    kd=$(find ZKD); kl=$(find ZKL); pd=$(find ZPD)
    [ -n "$kd" ] && [ -n "$kl" ] && [ -n "$pd" ] && break; sleep 0.1; n=$((n+1)); done
echo "ZUVO-DISKS $kd $kl $pd"
set -- $(/bin/dmlogwrites create zlw %d $kd $kl)
mknod /dev/zlw b $2 $3
echo "ZUVO-DM-UP $2 $3"
head -c 65536 /dev/urandom > /tmp/a
head -c 32768 /dev/urandom > /tmp/b
for d in /dev/zlw $pd; do
    dd if=/tmp/a of=$d bs=65536 count=1 seek=2 oflag=direct 2>/dev/null || echo ZUVO-DD-FAILED
    blkdiscard -o 131072 -l 65536 $d || echo ZUVO-DISCARD-FAILED
    dd if=/tmp/b of=$d bs=32768 count=1 seek=20 oflag=direct 2>/dev/null || echo ZUVO-DD-FAILED
    dd if=/dev/null of=$d conv=fsync,notrunc 2>/dev/null || echo ZUVO-FSYNC-FAILED
done
/bin/dmlogwrites remove zlw
echo ZUVO-LOGGED
poweroff -f
""" % (LW_DISK // 512)


def row_logwrites(tmp):
    k = kit()
    initrd = k.initramfs("filters-logwrites", modules=MODULES + ["dm_mod", "dm_log_writes"],
                         programs=["dmlogwrites"], init=LOGWRITES_INIT, shell=False)
    with Row("blklogwrites", PROG, tmp) as row:
        paths = {}
        for name, size in (("kd", LW_DISK), ("kl", 4 << 20), ("pd", LW_DISK), ("pl", 0)):
            paths[name] = os.path.join(row.dir, name + ".img")
            with open(paths[name], "wb") as f:
                f.truncate(size)
        args = []
        for name, serial in (("kd", "ZKD"), ("kl", "ZKL")):
            args += ["-drive", f"file={paths[name]},format=raw,if=none,id={name},discard=unmap",
                     "-device", f"virtio-blk-pci,drive={name},serial={serial}"]
        args += ["-blockdev", json.dumps({
            "driver": "blklogwrites", "node-name": "pd", "discard": "unmap",
            "file": {"driver": "file", "filename": paths["pd"]},
            "log": {"driver": "file", "filename": paths["pl"]}}),
            "-device", "virtio-blk-pci,drive=pd,serial=ZPD"]
        m = row.boot(k.asset("vmlinuz-686"), initrd, memory="256", extra=args)
        m.wait_for("ZUVO-DM-UP", 300)
        m.wait_for("ZUVO-LOGGED", 300)
        m.proc.wait(120)
        text = m.out.decode(errors="replace")
        if "FAILED" in text:
            raise AssertionError("a guest step failed: " + text[-400:])
        kn, kss, kern = read_log(paths["kl"])
        pn, pss, prod = read_log(paths["pl"])
        # The kernel may open its log with a mark; marks carry no operation.
        kern_ops = [e for e in kern if e[3] is not None]
        key = [(s, n, f) for s, n, f, _ in kern_ops]
        if key != [(s, n, f) for s, n, f, _ in prod] or kss != pss:
            raise AssertionError(f"kernel log {key} ({kss}), product log "
                                 f"{[(s, n, f) for s, n, f, _ in prod]} ({pss})")
        if [d for *_, d in kern_ops] != [d for *_, d in prod]:
            raise AssertionError("the logs' data differ")
        if kn - (len(kern) - len(kern_ops)) != pn:
            raise AssertionError(f"superblock counts {kn} and {pn}")
        for log, data in ((kern, "kd"), (prod, "pd")):
            with open(paths[data], "rb") as f:
                if replay(log, kss, LW_DISK) != f.read():
                    raise AssertionError(f"replaying the log does not give {data}")

        # The product continues the kernel's log: a second guest writes
        # through "log-append" over the kernel's pair of disks.
        initrd2 = k.initramfs("filters-logappend", modules=MODULES, init=APPEND_INIT,
                              shell=False)
        m = row.boot(k.asset("vmlinuz-686"), initrd2, memory="256", name="append", extra=[
            "-blockdev", json.dumps({
                "driver": "blklogwrites", "node-name": "ap", "log-append": True,
                "file": {"driver": "file", "filename": paths["kd"]},
                "log": {"driver": "file", "filename": paths["kl"]}}),
            "-device", "virtio-blk-pci,drive=ap"])
        m.wait_for("ZUVO-APPENDED", 300)
        m.proc.wait(120)
        n2, _, again = read_log(paths["kl"])
        if again[:len(kern)] != kern:
            raise AssertionError("appending changed the kernel's entries")
        added = [(s_, n, f) for s_, n, f, _ in again[len(kern):]]
        if added != [(2048, 8, 0), (0, 0, FLUSH)] or n2 != kn + 2:
            raise AssertionError(f"appended {added}, {n2} entries")
        with open(paths["kd"], "rb") as f:
            if replay(again, kss, LW_DISK) != f.read():
                raise AssertionError("replaying the appended log does not give the disk")


APPEND_INIT = disk_wait("vda") + r"""
dd if=/dev/urandom of=/dev/vda bs=4096 count=1 seek=256 oflag=direct 2>/dev/null &&
    dd if=/dev/null of=/dev/vda conv=fsync,notrunc 2>/dev/null && echo ZUVO-APPENDED
poweroff -f
"""

if __name__ == "__main__":
    sys.exit(run_rows([
        ("copy-on-read fills the overlay", row_copy_on_read),
        ("preallocate grows ahead and cuts back", row_preallocate),
        ("compress stores every cluster compressed", row_compress),
        ("blklogwrites logs as the kernel's log-writes target does", row_logwrites),
    ], prefix="zuvo-data-filters-"))

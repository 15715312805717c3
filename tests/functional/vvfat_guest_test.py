#!/usr/bin/env python3
"""Host directories as FAT disks under a Linux guest (the 686 kernel's
vfat module).  Read rows: a tree of 300 files (long names, names that
collide in 8.3, a.b.c, .profile, an empty file, a 20 MiB file, three
levels of subdirectories) on IDE and virtio-blk, a smaller one on the
floppy; the guest mounts it read-only and its sha256sum of every file must
equal the host's.  The write-back row: with rw the guest creates files and
directories, writes 5 MiB into a new file, renames a file and a directory,
deletes a file and truncates one to 0, syncs and unmounts; the host tree
must equal the model of those operations (the deleted file kept, the
truncated one present at size 0), and fsck.fat -n must find a dump of the
tree clean.  The FAT32 row records what the guest's mount says.
Arguments: the program, the fetch script, the guest directory, the kit's
cache directory and the node dumper."""
import hashlib
import os
import random
import re
import shutil
import subprocess
import sys

from disk_guest import boot_to
from harness import Kit, Row, disk_wait, need_tool, run_rows

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None
DUMP = os.path.abspath(sys.argv[5]) if len(sys.argv) > 5 else None

FAT_MODULES = ["fat", "vfat", "nls_cp437", "nls_ascii", "nls_iso8859-1", "nls_utf8"]
IDE = ["libata", "ata_piix", "sd_mod"]
VIRTIO = ["virtio_ring", "virtio", "virtio_pci_legacy_dev", "virtio_pci_modern_dev",
          "virtio_pci", "virtio_blk"]


def make_tree(root, files, big):
    """The host tree: FILES small files spread over three levels, the
    names of the short-name table, and a file of BIG bytes."""
    rng = random.Random(159)
    tree = {
        "readme.txt": b"readme\n", "README.TXT.bak": b"backup", "a.b.c": b"abc",
        ".profile": b"profile\n", "empty": b"", "longfilename.html": rng.randbytes(9000),
        "longfilexx.html": b"second", "Mixed Case.txt": b"mixed",
    }
    if big:
        tree["level1/big.bin"] = rng.randbytes(big)
    n = len(tree)
    i = 0
    while n < files:
        d = ["", "level1/", "level1/level2/", "level1/level2/level3/"][i % 4]
        name = f"{d}a long file name number {i}.dat" if i % 3 else f"{d}FILE{i:04d}.TXT"
        tree[name] = rng.randbytes(rng.randrange(0, 3000))
        i += 1
        n += 1
    for rel, data in tree.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return tree


def sums_init(device, mount_opts="ro"):
    return disk_wait(device) + rf"""
mkdir -p /mnt
mount -t vfat -o {mount_opts} /dev/{device} /mnt || echo ZUVO-MOUNT-FAILED
cd /mnt && find . -type f | while read f; do echo "ZUVO-SUM $(sha256sum "$f")"; done
echo ZUVO-SUMS-DONE
cd /
umount /mnt
poweroff -f
"""


def guest_sums(text):
    sums = {}
    for line in text.splitlines():
        m = re.search(r"ZUVO-SUM ([0-9a-f]{64})  \./(.*)$", line.rstrip("\r"))
        if m:
            sums[m.group(2)] = m.group(1)
    return sums


def differences(want, got):
    """The first few paths missing, extra and differing between two
    {path: sum} maps, as text."""
    missing = sorted(set(want) - set(got))[:5]
    extra = sorted(set(got) - set(want))[:5]
    wrong = sorted(k for k in set(want) & set(got) if want[k] != got[k])[:5]
    return f"missing {missing}, extra {extra}, differing {wrong}"


def check_sums(tree, text):
    if "ZUVO-MOUNT-FAILED" in text:
        raise AssertionError("the guest could not mount the volume")
    got = guest_sums(text)
    want = {k: hashlib.sha256(v).hexdigest() for k, v in tree.items()}
    if got != want:
        raise AssertionError(f"{len(got)} sums of {len(want)}: {differences(want, got)}")


def read_row(name, modules, device, drive, files, big):
    def run(tmp):
        k = Kit.from_args(GUESTS, CACHE)
        initrd = k.initramfs("vvfat-" + name, modules=modules + FAT_MODULES,
                             init=sums_init(device), shell=False)
        with Row("vvfat-" + name, PROG, tmp) as r:
            root = os.path.join(r.dir, "share")
            tree = make_tree(root, files, big)
            text = boot_to(k, PROG, r, initrd, drive(root), ["ZUVO-SUMS-DONE"])
            check_sums(tree, text)
            return f"{len(tree)} files"
    return run


RW_INIT = disk_wait("sda") + r"""
mkdir -p /mnt
mount -t vfat -o rw /dev/sda1 /mnt || echo ZUVO-MOUNT-FAILED
cd /mnt
mkdir -p "new dir/inner"
echo "made by the guest" > "new dir/inner/note.txt"
echo "a new file with a long name" > "A New File With A Long Name.txt"
dd if=/dev/urandom of=five.bin bs=1M count=5 2>/dev/null
echo "ZUVO-FIVE $(sha256sum five.bin)"
mv readme.txt renamed.txt
mv level1 moved-level1
rm a.b.c
: > longfilename.html
cd /
sync
umount /mnt && echo ZUVO-UMOUNTED
poweroff -f
"""


def rw_row(tmp):
    need_tool("fsck.fat", "dosfstools")
    k = Kit.from_args(GUESTS, CACHE)
    initrd = k.initramfs("vvfat-rw", modules=IDE + FAT_MODULES, init=RW_INIT, shell=False)
    with Row("vvfat-rw", PROG, tmp) as r:
        root = os.path.join(r.dir, "share")
        tree = make_tree(root, 60, 0)
        text = boot_to(k, PROG, r, initrd,
                       ["-drive", f"file=fat:rw:{root},format=vvfat,if=ide,index=0,cache=unsafe"],
                       ["ZUVO-UMOUNTED"])
        if "ZUVO-MOUNT-FAILED" in text:
            raise AssertionError("the guest could not mount the volume read-write")
        m = re.search(r"ZUVO-FIVE ([0-9a-f]{64})", text)
        if not m:
            raise AssertionError("the guest did not write five.bin")
        model = {rel: hashlib.sha256(v).hexdigest() for rel, v in tree.items()}
        model["renamed.txt"] = model.pop("readme.txt")
        for rel in [p for p in model if p.startswith("level1/")]:
            model["moved-level1/" + rel[len("level1/"):]] = model.pop(rel)
        model["longfilename.html"] = hashlib.sha256(b"").hexdigest()
        model["new dir/inner/note.txt"] = hashlib.sha256(b"made by the guest\n").hexdigest()
        model["A New File With A Long Name.txt"] = hashlib.sha256(
            b"a new file with a long name\n").hexdigest()
        model["five.bin"] = m.group(1)
        # a.b.c was deleted by the guest: its host file stays.
        host = {}
        for d, _, names in os.walk(root):
            for n in names:
                p = os.path.join(d, n)
                with open(p, "rb") as f:
                    host[os.path.relpath(p, root)] = hashlib.sha256(f.read()).hexdigest()
        if host != model:
            raise AssertionError(f"host tree after the commit: {differences(model, host)}")
        image = os.path.join(r.dir, "after.img")
        subprocess.run([DUMP, f"driver=vvfat,dir={root}", image], check=True,
                       capture_output=True)
        part = image + ".part"
        with open(image, "rb") as src, open(part, "wb") as dst:
            src.seek(63 * 512)
            shutil.copyfileobj(src, dst)
        os.unlink(image)
        p = subprocess.run(["fsck.fat", "-n", part], capture_output=True, text=True)
        os.unlink(part)
        if p.returncode:
            raise AssertionError(f"fsck.fat -n on the dump: {p.stdout}")


def fat32_row(tmp):
    """The FAT32 volume keeps the FAT16 form of the boot sector; record what
    the guest makes of it."""
    k = Kit.from_args(GUESTS, CACHE)
    init = disk_wait("sda") + r"""
mkdir -p /mnt
mount -t vfat -o ro /dev/sda1 /mnt && echo ZUVO-FAT32-MOUNTED || echo ZUVO-FAT32-NOT-MOUNTED
dmesg | grep -i fat | tail -3 | sed 's/^/ZUVO-DMESG /'
ls /mnt | head -3 | sed 's/^/ZUVO-LS /'
poweroff -f
"""
    initrd = k.initramfs("vvfat-fat32", modules=IDE + FAT_MODULES, init=init, shell=False)
    with Row("vvfat-fat32", PROG, tmp) as r:
        root = os.path.join(r.dir, "share")
        make_tree(root, 20, 0)
        text = boot_to(k, PROG, r, initrd,
                       ["-drive", f"file=fat:32:rw:{root},format=vvfat,if=ide,index=0"],
                       ["ZUVO-FAT32-"])
        lines = [l.strip() for l in text.splitlines() if "ZUVO-FAT32-" in l or "ZUVO-DMESG" in l
                 or "ZUVO-LS" in l]
        return " | ".join(lines[:6])


if __name__ == "__main__":
    sys.exit(run_rows([
        ("300 files on IDE, mounted read-only",
         read_row("ide", IDE, "sda1",
                  # An IDE hard disk needs a writable node; the guest mounts it
                  # read-only all the same.
                  lambda root: ["-drive", f"file=fat:rw:{root},format=vvfat,if=ide,index=0"],
                  300, 20 << 20)),
        ("300 files on virtio-blk, mounted read-only",
         read_row("virtio", VIRTIO, "vda1",
                  lambda root: ["-drive", f"file=fat:{root},format=vvfat,if=none,id=d0,"
                                          "readonly=on", "-device", "virtio-blk-pci,drive=d0"],
                  300, 20 << 20)),
        ("a floppy tree, mounted read-only",
         read_row("floppy", ["floppy"], "fd0",
                  lambda root: ["-drive", f"file=fat:floppy:{root},format=vvfat,if=floppy,"
                                          "index=0,readonly=on"], 120, 0)),
        ("rw: the guest's changes reach the host tree", rw_row),
        ("FAT32 under the guest", fat32_row),
    ], prefix="zuvo-vvfat-guest-"))

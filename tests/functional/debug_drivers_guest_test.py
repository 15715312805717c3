#!/usr/bin/env python3
"""The test and debug block drivers under Linux's virtio_blk.  A disk on
"null-co" with "read-zeroes=on" and "size=64M" is 131072 sectors, reads as
zeroes to its end and takes writes.  A raw disk under "blkdebug" whose one
rule fails the first write with ENOSPC stops the machine under the
"enospc" policy with BLOCK_IO_ERROR; "cont" retries the write, the guest
finishes, and its sha256sum of what it wrote matches the host's of the
image's bytes.  "blkverify" over a zcow2 image against a raw copy holds
through a guest's mke2fs and file writes, and e2fsck -fn finds the raw
copy clean.
Arguments: the program, the fetch script, the guest directory and the
kit's cache directory."""
import hashlib
import os
import random
import re
import sys
import time

from disk_guest import check_zcow2
from harness import Kit, Row, disk_wait, need_tool, run_rows, run_tool
import zcow2img

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None

MODULES = ["virtio_ring", "virtio", "virtio_pci_legacy_dev", "virtio_pci_modern_dev",
           "virtio_pci", "virtio_blk"]


def kit():
    return Kit.from_args(GUESTS, CACHE)


NULL_INIT = disk_wait("vda") + r"""
echo "ZUVO-SIZE $(cat /sys/block/vda/size)"
echo "ZUVO-CMP $(cmp /dev/vda /dev/zero 2>&1)"
dd if=/dev/urandom of=/dev/vda bs=65536 count=64 conv=fsync 2>/dev/null && echo ZUVO-WROTE
poweroff -f
"""


def row_null(tmp):
    k = kit()
    initrd = k.initramfs("null-co", modules=MODULES, init=NULL_INIT, shell=False)
    with Row("null-co-disk", PROG, tmp) as row:
        m = row.boot(k.asset("vmlinuz-686"), initrd, memory="256",
                     extra=["-blockdev", "driver=null-co,node-name=n0,read-zeroes=on,size=64M",
                            "-device", "virtio-blk-pci,drive=n0"])
        size = m.wait_for("ZUVO-SIZE", 300)
        if size != "ZUVO-SIZE 131072":
            raise AssertionError(f"the guest saw {size!r}")
        cmp = m.wait_for("ZUVO-CMP", 300)
        if not re.fullmatch(r"ZUVO-CMP cmp: EOF on /dev/vda.*", cmp):
            raise AssertionError(f"cmp said {cmp!r}, not that the disk ended first")
        m.wait_for("ZUVO-WROTE", 300)
        m.proc.wait(120)


ENOSPC_INIT = disk_wait("vda") + r"""
head -c 2097152 /dev/urandom > /tmp/data
echo ZUVO-WRITING
dd if=/tmp/data of=/dev/vda bs=65536 conv=fsync 2>/dev/null && echo ZUVO-WRITTEN
echo "ZUVO-SUM $(sha256sum /tmp/data)"
poweroff -f
"""


def wait_event(client, name, seconds):
    deadline = time.monotonic() + seconds
    client.sock.settimeout(seconds)
    while time.monotonic() < deadline:
        import json
        msg = json.loads(client.line())
        if msg.get("event") == name:
            return msg
    raise AssertionError(f"no {name} event within {seconds} s")


def row_enospc(tmp):
    k = kit()
    initrd = k.initramfs("blkdebug-enospc", modules=MODULES, init=ENOSPC_INIT, shell=False)
    with Row("blkdebug-enospc", PROG, tmp) as row:
        disk = os.path.join(row.dir, "disk.img")
        with open(disk, "wb") as f:
            f.truncate(16 << 20)
        rules = os.path.join(row.dir, "rules.conf")
        with open(rules, "w") as f:
            f.write('[inject-error]\nevent = "none"\niotype = "write"\nerrno = "28"\n'
                    'once = "on"\n')
        m = row.boot(k.asset("vmlinuz-686"), initrd, memory="256", zmp=True,
                     extra=["-drive", f"driver=raw,file.driver=blkdebug,file.config={rules},"
                                      f"file.image.driver=file,file.image.filename={disk},"
                                      "if=none,id=d0,werror=enospc",
                            "-device", "virtio-blk-pci,drive=d0"])
        zmp = m.zmp()
        m.wait_for("ZUVO-WRITING", 300)
        ev = wait_event(zmp, "BLOCK_IO_ERROR", 120)
        data = ev["data"]
        if data.get("operation") != "write" or data.get("action") != "stop" or \
                not data.get("nospace"):
            raise AssertionError(f"BLOCK_IO_ERROR was {data}")
        st = zmp.cmd("query-status")["return"]
        if st.get("running") or st.get("status") != "io-error":
            raise AssertionError(f"the machine is {st} after the error")
        r = zmp.cmd("cont")
        if r != {"return": {}}:
            raise AssertionError(f"cont answered {r}")
        m.wait_for("ZUVO-WRITTEN", 300)
        line = m.wait_for("ZUVO-SUM", 120)
        m.proc.wait(120)
    with open(disk, "rb") as f:
        want = hashlib.sha256(f.read(2 << 20)).hexdigest()
    if line.split()[1] != want:
        raise AssertionError(f"the guest's sum {line!r} differs from the image's {want}")


BLKVERIFY_INIT = disk_wait("vda") + r"""
mke2fs -q /dev/vda && echo ZUVO-MKFS || echo ZUVO-MKFS-FAILED
mkdir -p /mnt
mount -t ext2 /dev/vda /mnt || echo ZUVO-MOUNT-FAILED
i=0; while [ $i -lt 8 ]; do head -c 262144 /dev/urandom > /mnt/f$i; i=$((i+1)); done
sync
cat /mnt/f* | sha256sum > /dev/null
umount /mnt
echo ZUVO-UMOUNTED
poweroff -f
"""


def row_blkverify(tmp):
    need_tool("e2fsck", "e2fsprogs")
    k = kit()
    initrd = k.initramfs("blkverify", modules=MODULES + ["crc32c_generic", "ext4"],
                         init=BLKVERIFY_INIT, shell=False)
    with Row("blkverify-zcow2", PROG, tmp) as row:
        size = 32 << 20
        raw = os.path.join(row.dir, "raw.img")
        with open(raw, "wb") as f:
            f.truncate(size)
        image = os.path.join(row.dir, "test.zcow2")
        img, _ = zcow2img.pack(b"", 16, size=size)
        with open(image, "wb") as f:
            f.write(img)
        m = row.boot(k.asset("vmlinuz-686"), initrd, memory="256",
                     extra=["-drive", f"driver=blkverify,raw.filename={raw},"
                                      f"test.driver=zcow2,test.file.filename={image},"
                                      "if=none,id=d0",
                            "-device", "virtio-blk-pci,drive=d0"])
        m.wait_for("ZUVO-UMOUNTED", 300)
        m.proc.wait(120)
        text = m.out.decode(errors="replace")
        if "ZUVO-MKFS\n" not in text.replace("\r", "") or "ZUVO-MOUNT-FAILED" in text:
            raise AssertionError("the guest could not make or mount the file system")
        if m.proc.returncode != 0:
            with open(m.err_path, errors="replace") as f:
                raise AssertionError(f"the program ended with {m.proc.returncode}: "
                                     f"{f.read()[-500:]}")
        flat = check_zcow2(image, row.dir)
    run_tool(["e2fsck", "-fn", raw], "e2fsck -fn of the raw copy")
    with open(raw, "rb") as a, open(flat, "rb") as b:
        if a.read() != b.read():
            raise AssertionError("the zcow2 image and its raw copy differ")


if __name__ == "__main__":
    sys.exit(run_rows([("a null-co disk is 64 MiB of zeroes and takes writes", row_null),
                       ("blkdebug's ENOSPC stops the machine and cont retries", row_enospc),
                       ("blkverify holds over zcow2 through mke2fs and writes",
                        row_blkverify)],
                      prefix="zuvo-debug-drivers-guest-"))

#!/usr/bin/env python3
"""The mirror job under a running Debian guest: on a virtio-blk disk
holding an ext2 file system made by mke2fs -d, the guest appends numbered
records to /log, each followed by sync, and prints each number; meanwhile
"drive-mirror" copies the disk to a new raw file and then to a new zcow2
file (sync "full"), BLOCK_JOB_READY, "block-job-complete".  The guest keeps
writing on the target, syncs, unmounts and powers off.  On the host
e2fsck -fn passes on the target, debugfs shows every record the guest
reported, and the source holds a prefix of them that ends between the
number reported before "block-job-complete" and the one after
BLOCK_JOB_COMPLETED.  Arguments: the program, the fetch script, the guest
directory and the kit's cache directory."""
import json
import os
import re
import socket
import sys
import time

from disk_guest import check_zcow2
from harness import Kit, Row, disk_wait, need_tool, run_rows, run_tool

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None

MODULES = ["virtio_ring", "virtio", "virtio_pci_legacy_dev", "virtio_pci_modern_dev",
           "virtio_pci", "virtio_blk", "crc32c_generic", "ext4"]
RECORDS = 800

INIT = disk_wait("vda") + rf"""
mkdir -p /mnt
mount -t ext2 /dev/vda /mnt || echo ZUVO-MOUNT-FAILED
i=1
while [ $i -le {RECORDS} ]; do
    echo "record $i" >> /mnt/log
    sync
    echo "ZUVO-REC $i"
    i=$((i+1))
done
sync
umount /mnt
echo ZUVO-UMOUNTED
poweroff -f
"""


def last_record(m):
    found = re.findall(rb"ZUVO-REC (\d+)", m.out)
    return int(found[-1]) if found else 0


def wait_event(c, events, name, timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        for e in events:
            if e["event"] == name:
                events.remove(e)
                return e
        c.sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            msg = json.loads(c.line())
        except socket.timeout:
            raise AssertionError(f"no {name} in {timeout} s (saw {events!r})")
        finally:
            c.sock.settimeout(None)
        if "event" in msg:
            events.append(msg)


def switch_over(c, events, m, device="vd0"):
    """After BLOCK_JOB_READY: "block-job-complete" and BLOCK_JOB_COMPLETED,
    without error; returns the last records the guest reported before and
    after."""
    before = last_record(m)
    r = c.cmd("block-job-complete", {"device": device})
    if r != {"return": {}}:
        raise AssertionError(f"block-job-complete: {r!r}")
    done = wait_event(c, events, "BLOCK_JOB_COMPLETED")
    after = last_record(m)
    if "error" in done["data"]:
        raise AssertionError(f"the job failed: {done['data']!r}")
    return before, after


def records_of(text):
    return [int(x) for x in re.findall(r"record (\d+)", text)]


def row_mirror(fmt):
    def run(tmp):
        need_tool("debugfs", "e2fsprogs")
        k = Kit.from_args(GUESTS, CACHE)
        initrd = k.initramfs("mirror-records", modules=MODULES, init=INIT, shell=False)
        image = k.ext_image("mirror", {"README": b"mirrored\n"}, fs="ext2", size_mib=16)
        with Row(f"mirror-{fmt}", PROG, tmp) as row:
            disk = Kit.working_copy(image, row.dir)
            target = os.path.join(row.dir, "target." + fmt)
            m = row.boot(k.asset("vmlinuz-686"), initrd, memory="256", zmp=True,
                         extra=["-drive", f"file={disk},format=raw,if=none,id=vd0",
                                "-device", "virtio-blk-pci,drive=vd0"])
            m.wait_for("ZUVO-REC 20", 300)
            c = m.zmp()
            events = []
            r = c.cmd("drive-mirror", {"device": "vd0", "target": target, "format": fmt,
                                       "sync": "full"})
            if r != {"return": {}}:
                raise AssertionError(f"drive-mirror: {r!r}")
            wait_event(c, events, "BLOCK_JOB_READY")
            before, after = switch_over(c, events, m)
            m.wait_for("ZUVO-UMOUNTED", 300)
            m.proc.wait(120)
            if after >= RECORDS:
                raise AssertionError("the guest finished before the switch-over")
            if fmt == "zcow2":
                target = check_zcow2(target, row.dir)
        run_tool(["e2fsck", "-fn", target], "e2fsck -fn on the target")
        got = records_of(run_tool(["debugfs", "-R", "cat /log", target], "debugfs target"))
        if got != list(range(1, RECORDS + 1)):
            raise AssertionError(f"the target's log has {len(got)} records, "
                                 f"ending {got[-3:]!r}")
        src = records_of(run_tool(["debugfs", "-R", "cat /log", disk], "debugfs source"))
        if src != list(range(1, len(src) + 1)) or not before <= len(src) <= after + 1:
            raise AssertionError(f"the source holds {len(src)} records, not a prefix "
                                 f"ending between {before} and {after}")
        return f"switched over between records {before} and {after}"
    return run


if __name__ == "__main__":
    sys.exit(run_rows([("drive-mirror to a new raw file under a writing guest",
                        row_mirror("raw")),
                       ("drive-mirror to a new zcow2 file under a writing guest",
                        row_mirror("zcow2"))],
                      prefix="zuvo-mirror-guest-"))

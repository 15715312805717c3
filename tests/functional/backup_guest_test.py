#!/usr/bin/env python3
"""Point-in-time backups under a running Debian guest: on a virtio-blk disk
holding an ext2 file system made by mke2fs -d, the guest appends numbered
records to /log, each followed by sync, and prints each number; meanwhile
"drive-backup" sync "full" copies the disk to a new raw file at a speed
limit that lets the guest write on during the copy, and to a new zcow2
file that a second guest boots with "snapshot=on" and mounts read-only.  The test
notes the last number the guest reported before the command and after
BLOCK_JOB_COMPLETED.  On the host e2fsck -fn passes on the backup, and
debugfs shows in it a prefix of the records that ends between those two
numbers; the guest goes on writing and ends without an I/O error, its
disk holding every record.  Arguments: the program, the fetch script, the
guest directory and the kit's cache directory."""
import os
import sys

from harness import Kit, Row, disk_wait, need_tool, run_rows, run_tool
from disk_guest import check_zcow2
from mirror_guest_test import INIT, MODULES, RECORDS, last_record, records_of, wait_event

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None


# The second guest: the backup mounted read-only, its log printed.
READ_INIT = disk_wait("vda") + r"""
mkdir -p /mnt
mount -o ro -t ext2 /dev/vda /mnt || echo ZUVO-MOUNT-FAILED
echo ZUVO-LOG-BEGIN
cat /mnt/log
echo ZUVO-LOG-END
poweroff -f
"""


def guest_records(k, row, image):
    """The records a second guest finds in IMAGE (zcow2, opened with a
    temporary overlay) mounted read-only."""
    initrd = k.initramfs("backup-read", modules=MODULES, init=READ_INIT, shell=False)
    m = row.boot(k.asset("vmlinuz-686"), initrd, memory="256", name="reader",
                 extra=["-drive", f"file={image},format=zcow2,if=none,id=vd0,snapshot=on",
                        "-device", "virtio-blk-pci,drive=vd0"])
    m.wait_for("ZUVO-LOG-END", 300)
    m.proc.wait(120)
    out = m.out.decode(errors="replace")
    if "ZUVO-MOUNT-FAILED" in out:
        raise AssertionError("the second guest could not mount the backup")
    return records_of(out[out.index("ZUVO-LOG-BEGIN"):])


def row_backup(fmt):
    def run(tmp):
        need_tool("debugfs", "e2fsprogs")
        k = Kit.from_args(GUESTS, CACHE)
        initrd = k.initramfs("mirror-records", modules=MODULES, init=INIT, shell=False)
        image = k.ext_image("backup", {"README": b"backed up\n"}, fs="ext2", size_mib=16)
        with Row(f"backup-{fmt}", PROG, tmp) as row:
            disk = Kit.working_copy(image, row.dir)
            target = os.path.join(row.dir, "backup." + fmt)
            m = row.boot(k.asset("vmlinuz-686"), initrd, memory="256", zmp=True,
                         extra=["-drive", f"file={disk},format=raw,if=none,id=vd0",
                                "-device", "virtio-blk-pci,drive=vd0"])
            m.wait_for("ZUVO-REC 20", 300)
            c = m.zmp()
            events = []
            before = last_record(m)
            # 16 MiB/s: the copy spans some records (not all of them: the guest
            # stops at its last), so that guest writes meet clusters not copied.
            r = c.cmd("drive-backup", {"device": "vd0", "target": target, "format": fmt,
                                       "sync": "full", "speed": 16 << 20})
            if r != {"return": {}}:
                raise AssertionError(f"drive-backup: {r!r}")
            done = wait_event(c, events, "BLOCK_JOB_COMPLETED")
            after = last_record(m)
            if "error" in done["data"]:
                raise AssertionError(f"the job failed: {done['data']!r}")
            m.wait_for("ZUVO-UMOUNTED", 300)
            m.proc.wait(120)
            if after >= RECORDS:
                raise AssertionError("the guest finished before the backup")
            if after <= before:
                raise AssertionError(f"no record was written during the backup ({before})")
            if b"I/O error" in m.out or b"ZUVO-MOUNT-FAILED" in m.out:
                raise AssertionError("the guest saw an I/O error")
            if fmt == "zcow2":
                seen = guest_records(k, row, target)
                target = check_zcow2(target, row.dir)
        run_tool(["e2fsck", "-fn", target], "e2fsck -fn on the backup")
        got = records_of(run_tool(["debugfs", "-R", "cat /log", target], "debugfs backup"))
        if fmt == "zcow2" and seen != got:
            raise AssertionError(f"the second guest saw {len(seen)} records, debugfs {len(got)}")
        if got != list(range(1, len(got) + 1)) or not before <= len(got) <= after + 1:
            raise AssertionError(f"the backup holds {len(got)} records, not a prefix ending "
                                 f"between {before} and {after}")
        src = records_of(run_tool(["debugfs", "-R", "cat /log", disk], "debugfs source"))
        if src != list(range(1, RECORDS + 1)):
            raise AssertionError(f"the source holds {len(src)} records")
        return f"backup of records 1-{len(got)}, taken between records {before} and {after}"
    return run


if __name__ == "__main__":
    sys.exit(run_rows([("drive-backup to a new raw file under a writing guest", row_backup("raw")),
                       ("drive-backup to a new zcow2 file under a writing guest, read back by "
                        "a second guest", row_backup("zcow2"))],
                      prefix="zuvo-backup-guest-"))

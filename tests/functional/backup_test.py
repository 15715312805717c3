#!/usr/bin/env python3
"""The backup job through the real program's monitors, without a guest:
"drive-backup" sync "full" to a new raw file (BLOCK_JOB_COMPLETED, the
bytes equal, the filter gone), the argument refusals of the backup
commands (none leaving a job or a node), "-blockdev help" listing the
two filters, fleecing through a copy-before-write node added with
"blockdev-add" and a snapshot-access node over it (old data after the
write, "Permission denied" outside the bitmap), an incremental chain (a
bitmap and a full backup in one transaction, an incremental backup into
a zcow2 overlay of it made by "blockdev-create"), two grouped backups
whose second target fails with ENOSPC ending together, and the human
monitor's "drive_backup -f vd0 b.zcow2 zcow2"
with "info block-jobs" while it runs, its zcow2 target read back by the
independent image reader.  Arguments: the program."""
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import check, run_tests, stop  # noqa: E402
import blockdev_test  # noqa: E402
from jobs import JobClient  # noqa: E402
import zcow2img  # noqa: E402
from zuvo_io_test import Session  # noqa: E402
from mirror_test import desc, root_file, start, wait_event  # noqa: E402

SIZE = 64 << 20


def source(tmp, name="src.raw"):
    path = os.path.join(tmp, name)
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for off in range(0, SIZE, 1 << 20):
            # Every fourth MiB stays a hole.
            f.write(block if (off >> 20) % 4 else bytes(1 << 20))
    with open(path, "rb") as f:
        return path, f.read()


def nodes(j):
    return sorted(n["node-name"] for n in j.cmd("query-named-block-nodes")["return"])


def test_drive_backup_to_a_new_raw_file(tmp):
    src, data = source(tmp)
    p, j = start(tmp, src)
    try:
        target = os.path.join(tmp, "b.raw")
        r = j.cmd("drive-backup", {"device": "vd0", "target": target, "format": "raw",
                                   "sync": "full", "job-id": "b"})
        check(r == {"return": {}}, "drive-backup: %r" % r)
        done = wait_event(j, "BLOCK_JOB_COMPLETED")
        check("error" not in done["data"] and done["data"]["type"] == "backup",
              "completed: %r" % done["data"])
        with open(target, "rb") as f:
            check(f.read() == data, "the backup equals the source")
        check(root_file(j) == src, "vd0 on its source, the filter gone")
        check(j.cmd("query-block-jobs") == {"return": []}, "no job left")
        j.c.close()
    finally:
        stop(p)


def test_refusals_leave_no_job(tmp):
    src, data = source(tmp)
    p, j = start(tmp, src)
    try:
        other = os.path.join(tmp, "small.raw")
        with open(other, "wb") as f:
            f.truncate(1 << 20)
        r = j.cmd("blockdev-add", {"driver": "raw", "node-name": "small",
                                   "file": {"driver": "file", "filename": other}})
        check(r == {"return": {}}, "blockdev-add: %r" % r)
        before = nodes(j)
        base = {"device": "vd0", "job-id": "b"}
        rows = [
            ("blockdev-backup", {"target": "small", "sync": "full"},
             "Source and target image have different sizes"),
            ("blockdev-backup", {"target": "small", "sync": "full",
                                 "x-perf": {"max-chunk": 32768}},
             "Source and target image have different sizes"),
            ("blockdev-backup", {"target": "nope", "sync": "full"}, None),
            ("drive-backup", {"target": os.path.join(tmp, "x.raw"), "format": "raw",
                              "sync": "bitmap"},
             "must provide a valid bitmap name for 'bitmap' sync mode"),
            ("drive-backup", {"target": os.path.join(tmp, "y.raw"), "format": "raw",
                              "sync": "full", "bitmap-mode": "always"},
             "Cannot specify bitmap sync mode without a bitmap"),
            ("drive-backup", {"target": os.path.join(tmp, "z.raw"), "format": "raw",
                              "sync": "full", "compress": True},
             "Compression is not supported for this drive "),
        ]
        for command, extra, want in rows:
            args = dict(base)
            args.update(extra)
            r = j.cmd(command, args)
            check("error" in r and (want is None or desc(r) == want) and
                  r["error"]["class"] == "GenericError", "%s %r: %r" % (command, extra, r))
            check(j.cmd("query-block-jobs") == {"return": []}, "no job after %r" % extra)
            check(nodes(j) == before, "no node left after %r: %r" % (extra, nodes(j)))
        # Grouped mode refuses a snapshot action before anything happens.
        r = j.cmd("transaction", {
            "actions": [{"type": "blockdev-snapshot-sync",
                         "data": {"device": "vd0", "snapshot-file": os.path.join(tmp, "o")}}],
            "properties": {"completion-mode": "grouped"}})
        check(desc(r) == "Action 'blockdev-snapshot-sync' does not support transaction "
              "property completion-mode = grouped", "grouped snapshot: %r" % r)
        j.c.close()
    finally:
        stop(p)


def test_blockdev_help_lists_the_filters(tmp):
    out = subprocess.run([sys.argv[1], "-blockdev", "help"], capture_output=True, text=True,
                         timeout=60)
    words = out.stdout.split()
    check("copy-before-write" in words and "snapshot-access" in words,
          "-blockdev help: %r" % out.stdout)


def test_fleecing_through_snapshot_access(tmp):
    """A copy-before-write node added over a node the writer uses through
    it, a snapshot-access node over that: reads see the old data after the
    write, and clusters outside the filter's bitmap are refused."""
    src = os.path.join(tmp, "f-src.raw")
    tgt = os.path.join(tmp, "f-tgt.raw")
    for path in (src, tgt):
        with open(path, "wb") as f:
            f.truncate(4 << 20)
    s = Session(tmp, [
        "-blockdev", "driver=file,node-name=srcf,filename=%s" % src,
        "-blockdev", "driver=raw,node-name=src,file=srcf",
        "-blockdev", "driver=file,node-name=tgtf,filename=%s" % tgt,
        "-blockdev", "driver=raw,node-name=tgt,file=tgtf"])
    c = s.c
    try:
        def io(node, command):
            err, out = s.zmp(node, command)
            return err + out
        out = io("src", "write -P 0xaa 0 256k")
        check("wrote 262144/262144 bytes" in out, "old data: %r" % out)
        r = c.cmd("block-dirty-bitmap-add", {"node": "src", "name": "b0"})
        check(r == {"return": {}}, "bitmap: %r" % r)
        io("src", "write -P 0xaa 0 128k")
        r = c.cmd("blockdev-add", {"driver": "copy-before-write", "node-name": "fl",
                                   "file": "src", "target": "tgt",
                                   "bitmap": {"node": "src", "name": "b0"}})
        check(r == {"return": {}}, "copy-before-write: %r" % r)
        r = c.cmd("blockdev-add", {"driver": "snapshot-access", "node-name": "snap",
                                   "file": "fl"})
        check(r == {"return": {}}, "snapshot-access: %r" % r)
        out = io("fl", "write -P 0x55 0 4k")
        check("wrote 4096/4096 bytes" in out, "the new write: %r" % out)
        out = io("src", "read -P 0x55 0 4k")
        check("read 4096/4096 bytes" in out, "the source has the new data: %r" % out)
        out = io("snap", "read -P 0xaa 0 128k")
        check("read 131072/131072 bytes" in out, "the snapshot keeps the old data: %r" % out)
        out = io("snap", "read 1M 4k")
        check("Permission denied" in out, "outside the bitmap: %r" % out)
    finally:
        s.close()


def dirty_count(c, device, name):
    for b in c.cmd("query-block")["return"]:
        if b["device"] == device:
            for bm in b.get("inserted", {}).get("dirty-bitmaps", b.get("dirty-bitmaps", [])):
                if bm["name"] == name:
                    return bm["count"]
    return None


def test_incremental_chain(tmp):
    """A bitmap and a full backup in one transaction; writes; an
    incremental backup into a zcow2 image made by "blockdev-create" over
    the full one: the chain reads as the disk at the second job's start,
    and the bitmap then holds only the write made while it ran."""
    src, data = source(tmp)
    s = Session(tmp, ["-drive", "if=none,id=vd0,file=%s,format=raw" % src])
    j = JobClient(s.c)
    try:
        full = os.path.join(tmp, "full.raw")
        r = j.cmd("transaction", {"actions": [
            {"type": "block-dirty-bitmap-add", "data": {"node": "vd0", "name": "b0"}},
            {"type": "drive-backup", "data": {"device": "vd0", "target": full, "format": "raw",
                                              "sync": "full", "job-id": "f"}}]})
        check(r == {"return": {}}, "transaction: %r" % r)
        done = wait_event(j, "BLOCK_JOB_COMPLETED")
        check("error" not in done["data"], "full: %r" % done["data"])
        for off, size, pat in ((1 << 20, 64 << 10, 0x11), (5 << 20, 128 << 10, 0x22)):
            err, out = s.zmp("vd0", "write -P %d %d %d" % (pat, off, size))
            check(err == "" and "wrote" in out, "write: %r %r" % (err, out))
        check(dirty_count(j, "vd0", "b0") == 192 << 10, "dirty after the writes: %r" %
              dirty_count(j, "vd0", "b0"))
        with open(src, "rb") as f:
            second_point = f.read()

        inc = os.path.join(tmp, "inc.zcow2")
        open(inc, "wb").close()
        r = j.cmd("blockdev-add", {"driver": "file", "filename": inc, "node-name": "incf"})
        check(r == {"return": {}}, "file node: %r" % r)
        r, entry, statuses = j.run("blockdev-create", {"job-id": "c", "options": {
            "driver": "zcow2", "file": "incf", "size": SIZE, "backing-file": full,
            "backing-fmt": "raw"}}, "c")
        check(entry is not None and "error" not in entry, "blockdev-create: %r %r" % (r, entry))
        check(j.cmd("blockdev-del", {"node-name": "incf"}) == {"return": {}}, "blockdev-del")

        r = j.cmd("drive-backup", {"device": "vd0", "target": inc, "format": "zcow2",
                                   "mode": "existing", "sync": "incremental", "bitmap": "b0",
                                   "job-id": "i", "speed": 10,
                                   "x-perf": {"max-chunk": 65536}})
        check(r == {"return": {}}, "incremental: %r" % r)
        # While it runs: a write outside the copied clusters.
        err, out = s.zmp("vd0", "write -P 0x33 %d 4096" % (9 << 20))
        check(err == "", "write during the job: %r" % err)
        check(j.cmd("block-job-set-speed", {"device": "i", "speed": 0}) == {"return": {}},
              "set speed")
        done = wait_event(j, "BLOCK_JOB_COMPLETED")
        check("error" not in done["data"], "incremental: %r" % done["data"])
        check(zcow2img.Reader(inc).flatten() == second_point,
              "the chain reads as the disk at the second point")
        check(dirty_count(j, "vd0", "b0") == 64 << 10, "the bitmap holds the new write only: %r"
              % dirty_count(j, "vd0", "b0"))
    finally:
        s.close()


def test_grouped_backups_fail_together(tmp):
    """Two disks, two "blockdev-backup" actions grouped; the second target
    fails its writes with ENOSPC: both jobs end together, and the first
    does not report success."""
    src, data = source(tmp)
    src2, _ = source(tmp, "src2.raw")
    tgts = []
    for name in ("t1.raw", "t2.raw"):
        path = os.path.join(tmp, name)
        with open(path, "wb") as f:
            f.truncate(SIZE)
        tgts.append(path)
    p, c = blockdev_test.start(tmp, [
        "-drive", "if=none,id=vd0,file=%s,format=raw" % src,
        "-drive", "if=none,id=vd1,file=%s,format=raw" % src2,
        "-blockdev", "driver=raw,node-name=t1,file.driver=file,file.filename=%s" % tgts[0],
        "-blockdev", json.dumps({
            "driver": "raw", "node-name": "t2",
            "file": {"driver": "blkdebug",
                     "inject-error": [{"event": "none", "iotype": "write", "errno": 28}],
                     "image": {"driver": "file", "filename": tgts[1]}}})])
    j = JobClient(c)
    try:
        r = j.cmd("transaction", {
            "actions": [{"type": "blockdev-backup",
                         "data": {"device": "vd0", "target": "t1", "sync": "full",
                                  "job-id": "a", "speed": 1 << 20}},
                        {"type": "blockdev-backup",
                         "data": {"device": "vd1", "target": "t2", "sync": "full",
                                  "job-id": "b"}}],
            "properties": {"completion-mode": "grouped"}})
        check(r == {"return": {}}, "transaction: %r" % r)
        ends = {}
        while len(ends) < 2:
            e = None
            for name in ("BLOCK_JOB_COMPLETED", "BLOCK_JOB_CANCELLED"):
                try:
                    e = wait_event(j, name, timeout=1)
                    break
                except TimeoutError:
                    pass
            if e:
                ends[e["data"]["device"]] = (e["event"], e["data"].get("error"))
        check(ends.get("a", ("", None))[0] == "BLOCK_JOB_CANCELLED",
              "the first job was cancelled with the group: %r" % ends)
        check(ends.get("b") == ("BLOCK_JOB_COMPLETED", "No space left on device"),
              "the second failed: %r" % ends)
        check(j.cmd("query-block-jobs") == {"return": []}, "no job left")
        c.close()
    finally:
        stop(p)


def test_human_monitor_drive_backup(tmp):
    src, data = source(tmp)
    # The source below a blkdebug node: a breakpoint holds the job's first
    # read while "info block-jobs" looks at it.
    p, j = blockdev_test.start(tmp, ["-drive", "if=none,id=vd0,driver=raw,file.driver=blkdebug,"
                                     "file.image.filename=%s" % src])
    j = JobClient(j)
    try:
        out = j.c.hmp('zuvo-io vd0 "break read_aio b1"')
        check(out == "", "break: %r" % out)
        target = os.path.join(tmp, "b.zcow2")
        out = j.c.hmp("drive_backup -f vd0 %s zcow2" % target)
        check(out == "", "drive_backup: %r" % out)
        out = j.c.hmp("info block-jobs")
        # The held read keeps the job running; the other tasks go on.
        check(re.fullmatch(r"Type backup, device vd0: Completed \d+ of %d bytes, "
                           r"speed limit 0 bytes/s\n" % SIZE, out) is not None,
              "info block-jobs: %r" % out)
        out = j.c.hmp('zuvo-io vd0 "resume b1"')
        check("resumed" in out or out == "", "resume: %r" % out)
        done = wait_event(j, "BLOCK_JOB_COMPLETED")
        check("error" not in done["data"], "completed: %r" % done["data"])
        check(zcow2img.Reader(target).flatten() == data, "the zcow2 backup equals the source")
        out = j.c.hmp("drive_backup vd0")
        check("drive_backup: string expected" in str(out), "missing target: %r" % out)
        check(j.cmd("query-block-jobs") == {"return": []}, "no job started")
        j.c.close()
    finally:
        stop(p)


if __name__ == "__main__":
    run_tests("backup-test-", [test_drive_backup_to_a_new_raw_file, test_refusals_leave_no_job,
                               test_blockdev_help_lists_the_filters,
                               test_fleecing_through_snapshot_access, test_incremental_chain,
                               test_grouped_backups_fail_together,
                               test_human_monitor_drive_backup])

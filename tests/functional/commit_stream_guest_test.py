#!/usr/bin/env python3
"""Commit under a running Debian guest: the guest's virtio-blk disk is the
chain base.raw <- mid.zcow2 <- top.zcow2, the base an ext2 file system
made by mke2fs -d with a marker file; the guest appends numbered records to
/log, each followed by sync, and prints each number.  Meanwhile
"block-commit" of mid (top's header then names base.raw, mid leaves the
graph) and then the active commit ("block-commit" without a top,
BLOCK_JOB_READY, "block-job-complete"): the guest then writes to base.raw
itself.  After poweroff e2fsck -fn passes on base.raw and debugfs shows
the marker and every record the guest reported.  A second row streams the
whole chain into top.zcow2 while the guest writes (the copy-on-read filter
in the graph meanwhile, gone afterwards; top's header then names no
backing file); base.raw and mid.zcow2 are moved away and a second boot
from top.zcow2 alone prints the marker's sha256sum and the full record
log.  A third row pauses the guest writing over base.raw <- top.zcow2 and
runs the human monitor's "commit vd0": base.raw then holds every record
reported (debugfs) and top.zcow2 no data cluster.  Arguments: the program, the fetch script, the guest directory and
the kit's cache directory."""
import hashlib
import os
import re
import sys

from harness import Kit, Row, disk_wait, need_tool, run_rows, run_tool
from mirror_guest_test import (INIT, MODULES, RECORDS, last_record, records_of, switch_over,
                               wait_event)
import zcow2img

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None


def overlay(path, backing, backing_format, data):
    """An empty zcow2 overlay of BACKING (whose guest view is DATA)."""
    img, _ = zcow2img.pack(data, backing=backing, backing_format=backing_format,
                           backing_data=data)
    with open(path, "wb") as f:
        f.write(img)


def chain_files(row, image, names):
    """base.raw copied from IMAGE into ROW's folder and empty zcow2 overlays
    NAMES stacked on it; their paths, base first."""
    paths = [Kit.working_copy(image, row.dir)]
    with open(paths[0], "rb") as f:
        data = f.read()
    fmt = "raw"
    for name in names:
        path = os.path.join(row.dir, name)
        overlay(path, paths[-1], fmt, data)
        paths.append(path)
        fmt = "zcow2"
    return paths


def drive(top):
    """The guest's virtio-blk disk vd0 on the chain whose top is TOP."""
    return ["-drive", f"file={top},format=zcow2,if=none,id=vd0",
            "-device", "virtio-blk-pci,drive=vd0"]


def row_commit(tmp):
    need_tool("debugfs", "e2fsprogs")
    k = Kit.from_args(GUESTS, CACHE)
    initrd = k.initramfs("mirror-records", modules=MODULES, init=INIT, shell=False)
    image = k.ext_image("commit", {"MARKER": b"committed\n"}, fs="ext2", size_mib=16)
    with Row("commit", PROG, tmp) as row:
        base, mid, top = chain_files(row, image, ["mid.zcow2", "top.zcow2"])
        m = row.boot(k.asset("vmlinuz-686"), initrd, memory="256", zmp=True, extra=drive(top))
        m.wait_for("ZUVO-REC 20", 300)
        c = m.zmp()
        events = []
        r = c.cmd("block-commit", {"job-id": "c", "device": "vd0", "top": mid})
        if r != {"return": {}}:
            raise AssertionError(f"block-commit of mid: {r!r}")
        done = wait_event(c, events, "BLOCK_JOB_COMPLETED")
        if "error" in done["data"]:
            raise AssertionError(f"the commit failed: {done['data']!r}")
        if zcow2img.Reader(top).backing != base:
            raise AssertionError(f"top names {zcow2img.Reader(top).backing!r}")
        files = [n["file"] for n in c.cmd("query-named-block-nodes")["return"]]
        if mid in files:
            raise AssertionError(f"mid is still in the graph: {files!r}")

        r = c.cmd("block-commit", {"device": "vd0"})
        if r != {"return": {}}:
            raise AssertionError(f"active commit: {r!r}")
        ready = wait_event(c, events, "BLOCK_JOB_READY")
        if ready["data"]["device"] != "vd0" or ready["data"]["type"] != "commit":
            raise AssertionError(f"ready: {ready['data']!r}")
        before, after = switch_over(c, events, m)
        root = [b for b in c.cmd("query-block")["return"] if b["device"] == "vd0"][0]
        if root["inserted"]["file"] != base:
            raise AssertionError(f"the guest writes to {root['inserted']['file']!r}")
        m.wait_for("ZUVO-UMOUNTED", 300)
        m.proc.wait(120)
        if after >= RECORDS:
            raise AssertionError("the guest finished before the switch-over")
    run_tool(["e2fsck", "-fn", base], "e2fsck -fn on base.raw")
    marker = run_tool(["debugfs", "-R", "cat /MARKER", base], "debugfs marker")
    if "committed" not in marker:
        raise AssertionError(f"the marker: {marker!r}")
    got = records_of(run_tool(["debugfs", "-R", "cat /log", base], "debugfs base"))
    if got != list(range(1, RECORDS + 1)):
        raise AssertionError(f"base.raw's log has {len(got)} records, ending {got[-3:]!r}")
    return f"active commit switched over between records {before} and {after}"


READ_BACK = disk_wait("vda") + r"""
mkdir -p /mnt
mount -t ext2 -o ro /dev/vda /mnt || echo ZUVO-MOUNT-FAILED
echo "ZUVO-SUM $(sha256sum /mnt/MARKER)"
echo "ZUVO-LOG $(grep -c record /mnt/log) $(tail -n 1 /mnt/log)"
umount /mnt
echo ZUVO-DONE
poweroff -f
"""


def row_stream(tmp):
    k = Kit.from_args(GUESTS, CACHE)
    initrd = k.initramfs("mirror-records", modules=MODULES, init=INIT, shell=False)
    reader = k.initramfs("commit-read-back", modules=MODULES, init=READ_BACK, shell=False)
    image = k.ext_image("commit", {"MARKER": b"committed\n"}, fs="ext2", size_mib=16)
    with Row("stream", PROG, tmp) as row:
        base, mid, top = chain_files(row, image, ["mid.zcow2", "top.zcow2"])
        m = row.boot(k.asset("vmlinuz-686"), initrd, memory="256", zmp=True, extra=drive(top))
        m.wait_for("ZUVO-REC 20", 300)
        c = m.zmp()
        events = []
        r = c.cmd("block-stream", {"device": "vd0", "speed": 4 << 20})
        if r != {"return": {}}:
            raise AssertionError(f"block-stream: {r!r}")
        drvs = [n["drv"] for n in c.cmd("query-named-block-nodes")["return"]]
        if "copy-on-read" not in drvs:
            raise AssertionError(f"no copy-on-read filter while streaming: {drvs!r}")
        # Seen: the rest at full speed, before the guest is done writing.
        r = c.cmd("block-job-set-speed", {"device": "vd0", "speed": 0})
        if r != {"return": {}}:
            raise AssertionError(f"block-job-set-speed: {r!r}")
        done = wait_event(c, events, "BLOCK_JOB_COMPLETED")
        if "error" in done["data"]:
            raise AssertionError(f"the stream failed: {done['data']!r}")
        drvs = [n["drv"] for n in c.cmd("query-named-block-nodes")["return"]]
        if "copy-on-read" in drvs:
            raise AssertionError(f"the filter stayed: {drvs!r}")
        m.wait_for("ZUVO-UMOUNTED", 300)
        m.proc.wait(120)
        if zcow2img.Reader(top).backing is not None:
            raise AssertionError(f"top names {zcow2img.Reader(top).backing!r}")
        away = os.path.join(row.dir, "away")
        os.mkdir(away)
        os.rename(base, os.path.join(away, "base.raw"))
        os.rename(mid, os.path.join(away, "mid.zcow2"))
        m = row.boot(k.asset("vmlinuz-686"), reader, memory="256", extra=drive(top))
        line = m.wait_for("ZUVO-LOG", 300)
        m.wait_for("ZUVO-DONE", 120)
        m.proc.wait(120)
        sums = re.findall(rb"ZUVO-SUM ([0-9a-f]{64})", m.out)
    want = hashlib.sha256(b"committed\n").hexdigest().encode()
    if sums != [want]:
        raise AssertionError(f"the marker's sum from top alone: {sums!r}")
    if f"ZUVO-LOG {RECORDS} record {RECORDS}" not in line:
        raise AssertionError(f"the log from top alone: {line!r}")
    return "top.zcow2 alone holds the file system and the whole log"


def row_paused_commit(tmp):
    need_tool("debugfs", "e2fsprogs")
    k = Kit.from_args(GUESTS, CACHE)
    initrd = k.initramfs("mirror-records", modules=MODULES, init=INIT, shell=False)
    image = k.ext_image("commit", {"MARKER": b"committed\n"}, fs="ext2", size_mib=16)
    with Row("paused-commit", PROG, tmp) as row:
        base, top = chain_files(row, image, ["top.zcow2"])
        m = row.boot(k.asset("vmlinuz-686"), initrd, memory="256", zmp=True, extra=drive(top))
        m.wait_for("ZUVO-REC 20", 300)
        c = m.zmp()
        if c.cmd("stop") != {"return": {}}:
            raise AssertionError("stop refused")
        written = last_record(m)
        if zcow2img.Reader(top).info()["l2_allocated"] == 0:
            raise AssertionError("the guest's writes are not in the overlay")
        out = c.hmp("commit vd0")
        if out != "":
            raise AssertionError(f"commit vd0: {out!r}")
        # Every record the guest reported is in base.raw now, and the
        # overlay holds no data clusters any more.
        got = records_of(run_tool(["debugfs", "-R", "cat /log", base], "debugfs base"))
        if got[:written] != list(range(1, written + 1)):
            raise AssertionError(f"base.raw's log: {len(got)} records of {written}")
        allocated = zcow2img.Reader(top).info()["l2_allocated"]
        if allocated:
            raise AssertionError(f"the overlay keeps {allocated} data clusters")
        if c.cmd("cont") != {"return": {}}:
            raise AssertionError("cont refused")
        m.wait_for("ZUVO-UMOUNTED", 300)
        m.proc.wait(120)
    return f"committed after record {written} with the guest paused"


if __name__ == "__main__":
    sys.exit(run_rows([("block-commit of the middle and the active layer under a writing guest",
                        row_commit),
                       ("block-stream of the whole chain under a writing guest", row_stream),
                       ("human monitor's commit with the guest paused", row_paused_commit)],
                      prefix="zuvo-commit-guest-"))

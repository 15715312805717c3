#!/usr/bin/env python3
"""External snapshots through the real program's monitors.  Without a
guest: the refusals of "blockdev-snapshot-sync" and "blockdev-snapshot"
(text and class, none leaving a node behind or touching the base, also the
running base named as the new image), a 300-character file name refused
whole and one with control characters used as given ("info block"
escapes it), the human
monitor's "snapshot_blkdev" ("info block" then shows the overlay with its
backing file) and the internal snapshot round trip with "info snapshots".
With a Debian guest on virtio-blk (a raw ext2 image made by mke2fs -d)
appending fsynced records: a refused three-action transaction (both
drives keep writing to their bases, the created files stay, no overlay
node), then "blockdev-snapshot-sync": the base stops changing, passes
e2fsck -fn and holds a prefix of the records (debugfs), the zcow2 reader
names it as the overlay's raw backing file and a second boot from the
overlay reads the whole log; and "blockdev-snapshot" onto an overlay made
by "blockdev-create" and added without backing.  Arguments: the program,
then (for the guest rows only) the fetch script, the guest directory and
the kit's cache directory."""
import hashlib
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Kit, Row, check, disk_wait, need_tool, run_rows, run_tests,  # noqa: E402
                     run_tool, stop)
import blockdev_test  # noqa: E402
from jobs import JobClient  # noqa: E402
from mirror_guest_test import MODULES, records_of  # noqa: E402
import zcow2img  # noqa: E402

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None
SIZE = 4 << 20


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def base_zcow2(tmp, name="base.zcow2"):
    path = os.path.join(tmp, name)
    img, _ = zcow2img.pack(bytes(range(256)) * (SIZE // 256))
    with open(path, "wb") as f:
        f.write(img)
    return path


def start(tmp, base, extra=()):
    p, c = blockdev_test.start(tmp, ["-drive", "if=none,id=vd0,file=%s,format=zcow2" % base]
                               + list(extra))
    return p, JobClient(c)


def node_names(j):
    return sorted(n["node-name"] for n in j.cmd("query-named-block-nodes")["return"])


def root(j, device="vd0"):
    for b in j.cmd("query-block")["return"]:
        if b["device"] == device:
            return b["inserted"]
    return None


def test_refusals_leave_the_graph(tmp):
    base = base_zcow2(tmp)
    other = os.path.join(tmp, "other.zcow2")
    with open(other, "wb") as f:
        f.write(zcow2img.pack(bytes(SIZE))[0])
    under = os.path.join(tmp, "under.zcow2")
    with open(under, "wb") as f:
        f.write(zcow2img.pack(bytes(SIZE))[0])
    backed = os.path.join(tmp, "backed.zcow2")
    with open(backed, "wb") as f:
        f.write(zcow2img.pack(bytes(SIZE), backing=under, backing_format="zcow2",
                              backing_data=bytes(SIZE))[0])
    plain = os.path.join(tmp, "p.raw")
    with open(plain, "wb") as f:
        f.truncate(SIZE)
    p, j = start(tmp, base, [
        # A backend reads "used".
        "-drive", "if=none,id=vd1,node-name=used,format=zcow2,file=%s" % other,
        "-blockdev", "driver=file,node-name=raw-proto,filename=%s" % plain,
        "-blockdev", "driver=copy-on-read,node-name=filt,file=raw-proto",
        "-blockdev", "driver=file,node-name=bf,filename=%s" % backed,
    ])
    try:
        r = j.cmd("blockdev-add", {"driver": "zcow2", "node-name": "backed", "file": "bf"})
        check(r == {"return": {}}, "backed added: %r" % r)
        base_node = root(j)["node-name"]
        nodes = node_names(j)
        before, other_sum = sha(base), sha(other)
        over = os.path.join(tmp, "o.zcow2")
        rows = [
            ("blockdev-snapshot-sync", {"device": "nope", "snapshot-file": over},
             "Cannot find device='nope' nor node-name=''", "GenericError"),
            ("blockdev-snapshot-sync", {"node-name": base_node, "snapshot-file": over},
             "New overlay node-name missing", "GenericError"),
            ("blockdev-snapshot-sync", {"device": "vd0", "snapshot-file": over,
                                        "snapshot-node-name": "used"},
             "New overlay node-name already in use", "GenericError"),
            ("blockdev-snapshot-sync", {"device": "vd0", "snapshot-file": over,
                                        "format": "raw"},
             "Backing file not supported for file format 'raw'", "GenericError"),
            # The running base itself, and another image in use: neither
            # is written to.
            ("blockdev-snapshot-sync", {"device": "vd0", "snapshot-file": base},
             "Error: Trying to create an image with the same filename as the backing file",
             "GenericError"),
            ("blockdev-snapshot-sync", {"device": "vd0", "snapshot-file": other},
             "Could not create '%s': the image is in use by another process" % other,
             "GenericError"),
            ("blockdev-snapshot-sync", {"device": "vd0",
                                        "snapshot-file": os.path.join(tmp, "no", "o.zcow2")},
             None, "GenericError"),
            ("blockdev-snapshot", {"node": "vd0", "overlay": "nope"},
             "Cannot find device='nope' nor node-name='nope'", "GenericError"),
            ("blockdev-snapshot", {"node": "vd0", "overlay": "used"},
             "The overlay is already in use", "GenericError"),
            ("blockdev-snapshot", {"node": "vd0", "overlay": "filt"},
             "Filters cannot be used as overlays", "GenericError"),
            ("blockdev-snapshot", {"node": "vd0", "overlay": "backed"},
             "The overlay already has a backing image", "GenericError"),
            ("blockdev-snapshot", {"node": "vd0", "overlay": "raw-proto"},
             "The overlay does not support backing images", "GenericError"),
        ]
        for command, args, want, cls in rows:
            r = j.cmd(command, args)
            got = r.get("error", {}).get("desc", "")
            check("error" in r and (want is None or got.startswith(want)) and
                  r["error"]["class"] == cls, "%s %r: %r" % (command, args, r))
            check(node_names(j) == nodes, "no new node after %r" % args)
            check(root(j)["file"] == base and not root(j)["ro"], "vd0 on its base after %r" % args)
            check(sha(base) == before and sha(other) == other_sum,
                  "the images unchanged after %r" % args)
        check(not os.path.exists(over), "no overlay file was made by the refusals")
        j.c.close()
    finally:
        stop(p)


def test_file_names_used_whole(tmp):
    base = base_zcow2(tmp)
    p, j = start(tmp, base)
    try:
        d = os.path.join(tmp, "d" * 120)
        os.mkdir(d)
        long_name = os.path.join(d, "o" * 180 + ".zcow2")
        check(len(long_name) >= 300, "a long name")
        # Too long for a node's name: refused whole, not cut.
        r = j.cmd("blockdev-snapshot-sync", {"device": "vd0", "snapshot-file": long_name})
        check(r.get("error", {}).get("desc") ==
              "File name too long: '%s': File name too long" % long_name, "long name: %r" % r)
        check(root(j)["file"] == base, "vd0 still on its base: %r" % root(j)["file"])
        odd = os.path.join(tmp, "o\x01\x1b[2J.zcow2")
        r = j.cmd("blockdev-snapshot-sync", {"device": "vd0", "snapshot-file": odd})
        check(r == {"return": {}}, "control characters: %r" % r)
        check(os.path.exists(odd), "the file has the name as given")
        check(root(j)["file"] == odd, "the overlay's name as given: %r" % root(j)["file"])
        check(zcow2img.Reader(odd).backing == base, "the overlay names the base")
        out = j.c.hmp("info block vd0")
        check("\x1b" not in out and "\x01" not in out, "info block escapes: %r" % out)
        j.c.close()
    finally:
        stop(p)


def test_human_monitor_rows(tmp):
    base = base_zcow2(tmp)
    p, j = start(tmp, base)
    try:
        out = j.c.hmp("snapshot_blkdev vd0 o.zcow2 zcow2")
        check(out == "", "snapshot_blkdev: %r" % out)
        over = os.path.join(tmp, "o.zcow2")
        out = j.c.hmp("info block vd0")
        check(out.startswith("vd0 (") and "): o.zcow2 (zcow2)\n" in out,
              "info block names the overlay: %r" % out)
        check("Backing file:     %s (chain depth: 1)" % base in out, "and its backing: %r" % out)
        check(zcow2img.Reader(over).backing == base, "the reader agrees")
        # -n: the image is used as it is.
        reuse = os.path.join(tmp, "reuse.zcow2")
        with open(reuse, "wb") as f:
            f.write(zcow2img.pack(bytes(2 * SIZE))[0])
        out = j.c.hmp("snapshot_blkdev -n vd0 %s" % reuse)
        check(out == "", "snapshot_blkdev -n: %r" % out)
        check(zcow2img.Reader(reuse).backing is None and zcow2img.Reader(reuse).size == 2 * SIZE,
              "the reused image was not made again")
        out = j.c.hmp("snapshot_blkdev vd0 %s" % base)
        check(out == "Error: Could not create '%s': the image is in use by another process\n"
              % base, "the base in use is refused: %r" % out)

        out = j.c.hmp("snapshot_blkdev_internal vd0 s1")
        check(out == "", "snapshot_blkdev_internal: %r" % out)
        out = j.c.hmp("info snapshots")
        check(" s1 " in out, "info snapshots lists s1: %r" % out)
        out = j.c.hmp("snapshot_blkdev_internal vd0 s1")
        check("already exists" in out, "twice: %r" % out)
        out = j.c.hmp("snapshot_delete_blkdev_internal vd0 s1")
        check(out == "", "snapshot_delete_blkdev_internal: %r" % out)
        out = j.c.hmp("info snapshots")
        check(" s1 " not in out, "s1 gone: %r" % out)
        out = j.c.hmp("snapshot_delete_blkdev_internal vd0 s1")
        check("does not exist" in out, "deleted twice: %r" % out)
        j.c.close()
    finally:
        stop(p)


# ---- A writing guest ----

RECORDS = 400

# Appends fsynced records, each reported; after records 40 and 60 waits for
# the host before going on, so that the snapshot lands between known
# records.
INIT = disk_wait("vda") + rf"""
mkdir -p /mnt
mount -t ext2 /dev/vda /mnt || echo ZUVO-MOUNT-FAILED
i=1
while [ $i -le {RECORDS} ]; do
    echo "record $i" >> /mnt/log
    sync
    echo "ZUVO-REC $i"
    if [ $i -eq 40 ] || [ $i -eq 60 ]; then
        echo "ZUVO-WAIT $i"
        read -r answer < /dev/ttyS0
    fi
    i=$((i+1))
done
sync
umount /mnt
echo ZUVO-UMOUNTED
poweroff -f
"""

READ_BACK = disk_wait("vda") + r"""
mkdir -p /mnt
mount -t ext2 -o ro /dev/vda /mnt || echo ZUVO-MOUNT-FAILED
echo "ZUVO-LOG $(grep -c record /mnt/log) $(tail -n 1 /mnt/log)"
umount /mnt
echo ZUVO-DONE
poweroff -f
"""


def guest_row(name, take):
    """A guest row: boot over base.raw (and a scratch vd1) up to the pause
    at record 40; TAKE(row, client, machine, base, scratch) takes the
    snapshot with the guest paused again and returns the overlay's path, a
    note and the record the guest paused at (40 or 60); then the guest
    goes on to its end."""

    def run(tmp):
        need_tool("debugfs", "e2fsprogs")
        need_tool("e2fsck", "e2fsprogs")
        k = Kit.from_args(GUESTS, CACHE)
        initrd = k.initramfs("extsnap-records", modules=MODULES, init=INIT, shell=False)
        reader = k.initramfs("extsnap-read-back", modules=MODULES, init=READ_BACK, shell=False)
        image = k.ext_image("extsnap", {"MARKER": b"snapshot\n"}, fs="ext2", size_mib=16)
        with Row(name, PROG, tmp) as row:
            base = Kit.working_copy(image, row.dir)
            scratch = os.path.join(row.dir, "scratch.raw")
            with open(scratch, "wb") as f:
                f.truncate(4 << 20)
            m = row.boot(k.asset("vmlinuz-686"), initrd, memory="256", zmp=True, extra=[
                "-drive", f"file={base},format=raw,if=none,id=vd0",
                "-device", "virtio-blk-pci,drive=vd0",
                "-drive", f"file={scratch},format=raw,if=none,id=vd1",
                "-device", "virtio-blk-pci,drive=vd1"])
            m.wait_for("ZUVO-WAIT 40", 300)
            c = m.zmp()
            overlay, note, at = take(row, c, m, base, scratch)
            frozen = sha(base)
            m.send("go\n")
            if at == 40:
                m.wait_for("ZUVO-WAIT 60", 300)
                m.send("go\n")
            m.wait_for("ZUVO-UMOUNTED", 300)
            m.proc.wait(120)
            check(sha(base) == frozen, "the base changed after the snapshot")
            run_tool(["e2fsck", "-fn", base], "e2fsck -fn on the base")
            got = records_of(run_tool(["debugfs", "-R", "cat /log", base], "debugfs base"))
            if got != list(range(1, at + 1)):
                raise AssertionError(f"the base's log: {len(got)} records, ending {got[-3:]!r}")
            r = zcow2img.Reader(overlay)
            if (r.backing, r.backing_format) != (base, "raw"):
                raise AssertionError(f"the overlay names {r.backing!r} ({r.backing_format!r})")
            m = row.boot(k.asset("vmlinuz-686"), reader, memory="256", extra=[
                "-drive", f"file={overlay},format=zcow2,if=none,id=vd0",
                "-device", "virtio-blk-pci,drive=vd0"], name="reader")
            line = m.wait_for("ZUVO-LOG", 300)
            m.wait_for("ZUVO-DONE", 120)
            m.proc.wait(120)
            if f"ZUVO-LOG {RECORDS} record {RECORDS}" not in line:
                raise AssertionError(f"the log read from the overlay: {line!r}")
        return note

    return run


def take_sync(row, c, m, base, scratch):
    # First a transaction refused by its last action: nothing changes.
    # The bitmap on vd1's own node: the device names the overlay once the
    # second action has run.
    vd1_node = [b["inserted"]["node-name"] for b in c.cmd("query-block")["return"]
                if b["device"] == "vd1"][0]
    c.cmd("block-dirty-bitmap-add", {"node": vd1_node, "name": "b"})
    o0, o1 = os.path.join(row.dir, "t0.zcow2"), os.path.join(row.dir, "t1.zcow2")
    nodes = sorted(n["node-name"] for n in c.cmd("query-named-block-nodes")["return"])
    r = c.cmd("transaction", {"actions": [
        {"type": "blockdev-snapshot-sync", "data": {"device": "vd0", "snapshot-file": o0}},
        {"type": "blockdev-snapshot-sync", "data": {"device": "vd1", "snapshot-file": o1}},
        {"type": "block-dirty-bitmap-add", "data": {"node": vd1_node, "name": "b"}}]})
    want = "Bitmap already exists: b"
    if r.get("error", {}).get("desc") != want:
        raise AssertionError(f"the transaction: {r!r}")
    if not (os.path.exists(o0) and os.path.exists(o1)):
        raise AssertionError("the created overlay files are gone")
    now = sorted(n["node-name"] for n in c.cmd("query-named-block-nodes")["return"])
    if now != nodes:
        raise AssertionError(f"nodes after the rollback: {now!r}, before {nodes!r}")
    files = [b["inserted"]["file"] for b in c.cmd("query-block")["return"] if "inserted" in b]
    if sorted(files) != sorted([base, scratch]):
        raise AssertionError(f"the drives are on {files!r}")
    # Both drives still write to their bases.
    b0, s0 = sha(base), sha(scratch)
    r = c.cmd("x-zuvo-io", {"device": "vd1", "command": "write -P 0x5c 0 64k"})
    m.send("go\n")
    m.wait_for("ZUVO-WAIT 60", 120)
    if sha(base) == b0:
        raise AssertionError("the guest no longer writes to its base")
    if sha(scratch) == s0:
        raise AssertionError(f"vd1 no longer writes to its base ({r!r})")

    overlay = os.path.join(row.dir, "overlay.zcow2")
    r = c.cmd("blockdev-snapshot-sync", {"device": "vd0", "snapshot-file": overlay,
                                         "format": "zcow2"})
    if r != {"return": {}}:
        raise AssertionError(f"blockdev-snapshot-sync: {r!r}")
    return overlay, "the refused transaction changed nothing; the snapshot froze the base", 60


def take_plain(row, c, m, base, scratch):
    overlay = os.path.join(row.dir, "created.zcow2")
    open(overlay, "wb").close()
    j = JobClient(c)
    for cmd, args in [
            ("blockdev-add", {"driver": "file", "node-name": "of", "filename": overlay}),
            ("blockdev-create", {"job-id": "c", "options": {
                "driver": "zcow2", "file": "of", "size": 16 << 20,
                "backing-file": base, "backing-fmt": "raw"}})]:
        r = j.cmd(cmd, args)
        if r != {"return": {}}:
            raise AssertionError(f"{cmd}: {r!r}")
    deadline = time.monotonic() + 60
    while True:
        jobs = j.cmd("query-jobs")["return"]
        if jobs and jobs[0]["status"] == "concluded":
            break
        if time.monotonic() > deadline:
            raise AssertionError(f"blockdev-create did not conclude: {jobs!r}")
        time.sleep(0.1)
    if "error" in jobs[0]:
        raise AssertionError(f"blockdev-create: {jobs[0]!r}")
    j.cmd("job-dismiss", {"id": "c"})
    r = j.cmd("blockdev-add", {"driver": "zcow2", "node-name": "ov", "file": "of",
                               "backing": None})
    if r != {"return": {}}:
        raise AssertionError(f"blockdev-add of the overlay: {r!r}")
    r = j.cmd("blockdev-snapshot", {"node": "vd0", "overlay": "ov"})
    if r != {"return": {}}:
        raise AssertionError(f"blockdev-snapshot: {r!r}")
    ov = [n for n in j.cmd("query-named-block-nodes")["return"] if n["node-name"] == "ov"]
    if not ov or ov[0].get("backing_file") != base:
        raise AssertionError(f"the overlay node: {ov!r}")
    return overlay, "the added overlay names the base", 40


if __name__ == "__main__":
    if GUESTS:
        sys.exit(run_rows([
            ("blockdev-snapshot-sync under a writing guest, after a refused transaction",
             guest_row("sync", take_sync)),
            ("blockdev-snapshot onto a created overlay under a writing guest",
             guest_row("plain", take_plain))], prefix="zuvo-extsnap-guest-"))
    run_tests("zuvo-extsnap-", [test_refusals_leave_the_graph, test_file_names_used_whole,
                                test_human_monitor_rows])

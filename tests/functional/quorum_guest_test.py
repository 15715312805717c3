#!/usr/bin/env python3
"""A Linux guest's virtio_blk disk on "quorum" over three raw files with
vote-threshold 2.  The guest makes an ext2 file system and a file of
random data; the three files come out equal and e2fsck -fn finds them
clean.  One child is then damaged on the host over a data block of the
file (found with debugfs); on the next boot, with rewrite-corrupted=on,
the guest's sha256sum of the file equals the first boot's, the monitor
receives QUORUM_REPORT_BAD naming the damaged child with a sector range
covering the block and no error text, and the damaged child equals the
others afterwards.  Two children damaged at different places still
read correctly, both reported; damaged differently over the same block
they give the guest a read error and QUORUM_FAILURE.  A child under
blkdebug failing every write is reported with the error text for each
write while the guest's writes succeed on the other two.
Arguments: the program, the fetch script, the guest directory and the
kit's cache directory."""
import filecmp
import json
import os
import random
import socket
import subprocess
import sys
import time

from harness import Kit, Row, disk_wait, need_tool, run_rows, run_tool

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None

MODULES = ["virtio_ring", "virtio", "virtio_pci_legacy_dev", "virtio_pci_modern_dev",
           "virtio_pci", "virtio_blk", "crc32c_generic", "ext4"]

WRITE_INIT = disk_wait("vda") + r"""
mke2fs -q -b 4096 /dev/vda && echo ZUVO-MKFS || echo ZUVO-MKFS-FAILED
mkdir -p /mnt
mount -t ext2 /dev/vda /mnt || echo ZUVO-MOUNT-FAILED
head -c 262144 /dev/urandom > /mnt/f
echo "ZUVO-SUM $(sha256sum /mnt/f)"
umount /mnt
sync
echo ZUVO-DONE
poweroff -f
"""

READ_INIT = disk_wait("vda") + r"""
mkdir -p /mnt
mount -t ext2 -o ro /dev/vda /mnt || echo ZUVO-MOUNT-FAILED
sha256sum /mnt/f > /tmp/sum || echo ZUVO-READ-FAILED
echo "ZUVO-SUM $(cat /tmp/sum)"
umount /mnt
echo ZUVO-DONE
poweroff -f
"""

SIZE = 32 << 20
BLOCK = 4096


def quorum_drive(files, extra=""):
    opts = ["driver=quorum", "node-name=q0", "vote-threshold=2"]
    for i, f in enumerate(files):
        opts += [f"children.{i}.driver=file", f"children.{i}.filename={f}",
                 f"children.{i}.node-name=c{i}"]
    if extra:
        opts.append(extra)
    return ["-drive", ",".join(opts) + ",if=none,id=d0", "-device", "virtio-blk-pci,drive=d0"]


def quorum_events(client, seconds):
    """The QUORUM_* events the monitor sends within SECONDS."""
    events = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        client.sock.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            msg = json.loads(client.line())
        except (socket.timeout, EOFError):
            break
        if msg.get("event", "").startswith("QUORUM_"):
            events.append(msg)
    return events


def check_clean(path):
    r = subprocess.run(["e2fsck", "-fn", path], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, timeout=120)
    if r.returncode != 0:
        raise AssertionError(f"e2fsck -fn {path} ended with {r.returncode}: {r.stdout[-800:]}")


def guest_sum(m):
    line = m.wait_for("ZUVO-SUM", 300)
    m.wait_for("ZUVO-DONE", 120)
    m.proc.wait(120)
    text = m.out.decode(errors="replace")
    if "ZUVO-MOUNT-FAILED" in text or "ZUVO-MKFS-FAILED" in text:
        raise AssertionError("the guest could not make or mount the file system")
    if "ZUVO-READ-FAILED" in text:
        return None
    return line.split()[1]


def damage(path, block, data=None):
    with open(path, "r+b") as f:
        f.seek(block * BLOCK)
        f.write(data if data is not None else random.randbytes(BLOCK))


def new_children(row):
    files = []
    for i in range(3):
        files.append(os.path.join(row.dir, f"c{i}.img"))
        with open(files[-1], "wb") as f:
            f.truncate(SIZE)
    return files


def file_blocks(image):
    """The data blocks of /f (debugfs also lists the indirect block after
    the twelfth: it is left out)."""
    out = run_tool(["debugfs", "-R", "blocks /f", image], "debugfs blocks")
    blocks = [int(b) for b in out.split()]
    if len(blocks) != 262144 // BLOCK + 1:
        raise AssertionError(f"debugfs listed {len(blocks)} blocks of /f: {out!r}")
    return blocks[:12] + blocks[13:]


def write_fs(row, k, files):
    """The first boot: the file system and /f; returns the guest's sum."""
    rd = k.initramfs("quorum-write", modules=MODULES, init=WRITE_INIT, shell=False)
    m = row.boot(k.asset("vmlinuz-686"), rd, memory="256", extra=quorum_drive(files))
    first = guest_sum(m)
    for f in files[1:]:
        if not filecmp.cmp(files[0], f, shallow=False):
            raise AssertionError(f"{f} differs from {files[0]} after the guest's writes")
    check_clean(files[0])
    return first


def read_fs(row, k, files, extra=""):
    """A boot that reads /f: the guest's sum (None for a read error) and
    the QUORUM_* events."""
    rd = k.initramfs("quorum-read", modules=MODULES, init=READ_INIT, shell=False)
    m = row.boot(k.asset("vmlinuz-686"), rd, memory="256", zmp=True,
                 extra=quorum_drive(files, extra))
    client = m.zmp()
    got = guest_sum(m)
    return got, quorum_events(client, 5)


def row_corrupted_child(tmp):
    need_tool("e2fsck", "e2fsprogs")
    need_tool("debugfs", "e2fsprogs")
    k = Kit.from_args(GUESTS, CACHE)
    with Row("quorum-corrupted-child", PROG, tmp) as row:
        files = new_children(row)
        first = write_fs(row, k, files)
        block = file_blocks(files[0])[-8]
        damage(files[1], block)
        if filecmp.cmp(files[0], files[1], shallow=False):
            raise AssertionError("the damage did not change the child")
        second, events = read_fs(row, k, files, "rewrite-corrupted=on")
        if second != first:
            raise AssertionError(f"the guest read {second}, not {first}, from the quorum")
        bad = [e["data"] for e in events if e["event"] == "QUORUM_REPORT_BAD"]
        if not bad or any(e["event"] != "QUORUM_REPORT_BAD" for e in events):
            raise AssertionError(f"the monitor received {events}")
        lo, hi = block * BLOCK // 512, (block + 1) * BLOCK // 512
        covering = [d for d in bad if d["node-name"] == "c1" and "error" not in d and
                    d["type"] == "read" and d["sector-num"] <= lo and
                    d["sector-num"] + d["sectors-count"] >= hi]
        if not covering or any(d["node-name"] != "c1" for d in bad):
            raise AssertionError(f"no report of c1 covering sectors {lo}-{hi}: {bad}")
        if not filecmp.cmp(files[0], files[1], shallow=False):
            raise AssertionError("rewrite-corrupted left the damaged child different")


def row_two_damaged(tmp):
    need_tool("e2fsck", "e2fsprogs")
    need_tool("debugfs", "e2fsprogs")
    k = Kit.from_args(GUESTS, CACHE)
    with Row("quorum-two-damaged", PROG, tmp) as row:
        files = new_children(row)
        first = write_fs(row, k, files)
        blocks = file_blocks(files[0])
        # Different places: every block still has a majority.
        damage(files[1], blocks[3])
        damage(files[2], blocks[-3])
        got, events = read_fs(row, k, files)
        if got != first:
            raise AssertionError(f"the guest read {got}, not {first}, from the quorum")
        nodes = {e["data"]["node-name"] for e in events if e["event"] == "QUORUM_REPORT_BAD"}
        if nodes != {"c1", "c2"} or any(e["event"] != "QUORUM_REPORT_BAD" for e in events):
            raise AssertionError(f"the monitor received {events}")
        # Two children damaged over the same block, each differently: no
        # version reaches the threshold, and the guest gets a read error,
        # never either damaged copy.
        damage(files[1], blocks[-10])
        damage(files[2], blocks[-10])
        got, events = read_fs(row, k, files)
        if got is not None:
            raise AssertionError(f"the guest read {got} over two equally damaged children")
        lo = blocks[-10] * BLOCK // 512
        fails = [e["data"] for e in events if e["event"] == "QUORUM_FAILURE"]
        if not any(d["reference"] in ("d0", "q0") and d["sector-num"] <= lo and
                   d["sector-num"] + d["sectors-count"] >= lo + BLOCK // 512 for d in fails):
            raise AssertionError(f"no QUORUM_FAILURE over sector {lo}: {events}")


def row_failing_writes(tmp):
    need_tool("e2fsck", "e2fsprogs")
    k = Kit.from_args(GUESTS, CACHE)
    rd = k.initramfs("quorum-write", modules=MODULES, init=WRITE_INIT, shell=False)
    with Row("quorum-failing-writes", PROG, tmp) as row:
        files = new_children(row)
        rules = os.path.join(row.dir, "rules.conf")
        with open(rules, "w") as f:
            f.write('[inject-error]\nevent = "none"\niotype = "write"\nerrno = "5"\n')
        drive = quorum_drive(files[:2])
        # The third child: blkdebug failing every write over the file.
        opts = drive[1].split(",if=none")[0]
        opts += (f",children.2.driver=blkdebug,children.2.config={rules},"
                 f"children.2.node-name=c2,children.2.image.driver=file,"
                 f"children.2.image.filename={files[2]}")
        drive[1] = opts + ",if=none,id=d0"
        m = row.boot(k.asset("vmlinuz-686"), rd, memory="256", zmp=True, extra=drive)
        client = m.zmp()
        guest_sum(m)
        events = quorum_events(client, 5)
        if not events or any(e["event"] != "QUORUM_REPORT_BAD" or
                             e["data"].get("node-name") != "c2" or
                             e["data"].get("type") != "write" or
                             e["data"].get("error") != "Input/output error" for e in events):
            raise AssertionError(f"the monitor received {events[:5]}")
        if not filecmp.cmp(files[0], files[1], shallow=False):
            raise AssertionError("the two working children differ")
        check_clean(files[0])


if __name__ == "__main__":
    sys.exit(run_rows([("a damaged quorum child is outvoted, reported and rewritten",
                        row_corrupted_child),
                       ("two damaged children: outvoted apart, an I/O error over one block",
                        row_two_damaged),
                       ("a child failing every write is reported; the writes succeed",
                        row_failing_writes)],
                      prefix="zuvo-quorum-guest-"))

#!/usr/bin/env python3
"""COLO with replicated disks between two processes of the real program.
The primary's virtio-blk disk is a quorum (read-pattern fifo, threshold 1)
over its own raw file, to which a "replication" child in mode primary over
NBD is added at run time; the secondary's is a quorum over a "replication"
node in mode secondary on an active zcow2 disk over a hidden zcow2 disk
over the secondary's raw file, which the secondary exports over NBD to
the primary.  Both raw files start with the same random bytes.

The guest writes 64 KiB blocks of random data (carried in its initramfs)
to its disk on request and waits.  After each write the primary's file and
the secondary's file hold the same bytes, those of a model the test keeps;
a checkpoint taken then leaves both overlays empty, so the secondary's
view of its disk is the primary's.  A last write lands on both files after
the last checkpoint; the primary is then killed and x-colo-lost-heartbeat
fails the secondary over: its guest, running on from that checkpoint,
reads (O_DIRECT) the disk as it was at the checkpoint (the hidden disk
kept the bytes the late write replaced), writes a new block, and after it
powers off the secondary's file equals the model: the checkpoint's data
with the new block.  When the secondary is the one killed instead, the
primary fails over, drops its replication child with x-blockdev-change and
writes on: its file ends as the model, the secondary's as it was lost.
Arguments: the program, the fetch script, the guest directory and the
kit's cache directory."""
import hashlib
import os
import random
import sys

from harness import Kit, Row, disk_wait, run_rows
import colo_migration_test as colo
import zcow2img

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None

MODULES = ["virtio_ring", "virtio", "virtio_pci_legacy_dev", "virtio_pci_modern_dev",
           "virtio_pci", "virtio_blk"]
SIZE = 8 << 20
BLOCK = 64 << 10
BLOCKS = 7  # the guest's blocks 1..6 (block n lands at n * 9 * BLOCK)
# Long enough that no checkpoint comes on its own: the test asks for each.
DELAY_MS = 600000

# "w N" writes block N, "s" prints the disk's digest read past the page
# cache, "q" syncs and powers off.
INIT = disk_wait("vda") + r"""
echo ZUVO-READY
while read -r cmd n < /dev/ttyS0; do
    case "$cmd" in
    w) if dd if=/blocks/b$n of=/dev/vda bs=65536 seek=$((n * 9)) conv=fsync,notrunc \
              2>/dev/null; then echo "ZUVO-WROTE $n"; else echo "ZUVO-WRITE-FAILED $n"; fi ;;
    s) echo "ZUVO-DISK $(dd if=/dev/vda bs=1048576 iflag=direct 2>/dev/null | sha256sum)" ;;
    q) sync; echo ZUVO-DONE; poweroff -f ;;
    esac
done
"""


def blocks():
    rnd = random.Random(195)
    return {n: rnd.randbytes(BLOCK) for n in range(1, BLOCKS)}


def write_block(model, n, data):
    off = n * 9 * BLOCK
    model[off:off + BLOCK] = data


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def empty_zcow2(path):
    """An overlay mapping no cluster, so that its backing shows through."""
    img, _ = zcow2img.pack(b"", 16, size=SIZE, backing_data=bytes(SIZE))
    with open(path, "wb") as f:
        f.write(img)


def allocated(path):
    """The guest clusters the zcow2 image PATH maps."""
    r = zcow2img.Reader(path)
    return [(i, j) for i, e in enumerate(r.l1) if e
            for j, (l2e, _) in enumerate(r.l2(i)) if l2e]


def checkpoints(m):
    """The checkpoints the secondary M finished: its vmstate-loaded replies."""
    try:
        with open(m.trace, errors="replace") as fh:
            return sum(1 for line in fh if "vmstate-loaded" in line)
    except FileNotFoundError:
        return 0


def command(m, line, marker, timeout=120):
    m.send(line + "\n")
    return m.wait_for(marker, timeout)


def disk_digest(m):
    line = command(m, "s", "ZUVO-DISK ")
    return line.split("ZUVO-DISK ", 1)[1].split()[0]


class Disks:
    """The row's files: the primary's raw disk, the secondary's raw disk and
    overlays, and the model both raw files must equal."""

    def __init__(self, directory):
        base = random.Random(1950).randbytes(SIZE)
        self.model = bytearray(base)
        self.primary = os.path.join(directory, "primary.raw")
        self.secondary = os.path.join(directory, "secondary.raw")
        self.active = os.path.join(directory, "active.zcow2")
        self.hidden = os.path.join(directory, "hidden.zcow2")
        for p in (self.primary, self.secondary):
            with open(p, "wb") as f:
                f.write(base)
        empty_zcow2(self.active)
        empty_zcow2(self.hidden)

    def primary_args(self):
        return ["-drive", "if=none,id=colo-disk0,driver=quorum,read-pattern=fifo,"
                "vote-threshold=1,children.0.driver=raw,children.0.file.driver=file,"
                f"children.0.file.filename={self.primary}",
                "-device", "virtio-blk-pci,drive=colo-disk0"]

    def secondary_args(self):
        return ["-drive", "if=none,id=parent0,driver=raw,file.driver=file,"
                f"file.filename={self.secondary}",
                "-drive", "if=none,id=childs0,driver=replication,mode=secondary,"
                "top-id=colo-disk0,file.driver=zcow2,file.file.driver=file,"
                f"file.file.filename={self.active},file.backing.driver=zcow2,"
                f"file.backing.file.driver=file,file.backing.file.filename={self.hidden},"
                "file.backing.backing=parent0",
                "-drive", "if=none,id=colo-disk0,driver=quorum,read-pattern=fifo,"
                "vote-threshold=1,children.0=childs0",
                "-device", "virtio-blk-pci,drive=colo-disk0"]

    def check_files(self, what):
        want = bytes(self.model)
        for name, path in (("primary", self.primary), ("secondary", self.secondary)):
            got = file_bytes(path)
            if got != want:
                diff = next(i for i in range(len(want)) if got[i] != want[i])
                raise AssertionError(f"{what}: the {name}'s file differs from the model "
                                     f"from byte {diff}")

    def check_overlays_empty(self, what):
        for name, path in (("active", self.active), ("hidden", self.hidden)):
            left = allocated(path)
            if left:
                raise AssertionError(f"{what}: the {name} disk still maps clusters {left[:8]}")


def boot(row, k, name, disk_args, extra=()):
    rd = k.initramfs("colo-disk", modules=MODULES, init=INIT, shell=False,
                     files={f"blocks/b{n}": data for n, data in blocks().items()})
    trace = os.path.join(row.dir, f"{name}-trace.log")
    m = row.boot(k.asset("vmlinuz-686"), rd, memory=colo.MEMORY, name=name, zmp=True,
                 extra=["-trace", "colo_send_message", "-D", trace] + disk_args + list(extra))
    m.trace = trace
    return m


def start(row, k, disks):
    """The secondary waiting with its NBD export, the primary with its
    replication child, COLO running; both guests wait for a command."""
    dst = boot(row, k, "secondary", disks.secondary_args(), ["-incoming", "defer"])
    nbd = os.path.join(row.dir, "nbd.sock")
    colo.ok(dst.zmp().cmd("nbd-server-start",
                          {"addr": {"type": "unix", "data": {"path": nbd}}}), "nbd-server-start")
    colo.ok(dst.zmp().cmd("nbd-server-add", {"device": "parent0", "writable": True}),
            "nbd-server-add")
    src = boot(row, k, "primary", disks.primary_args())
    colo.ok(src.zmp().cmd("blockdev-add", {
        "driver": "replication", "node-name": "rep0", "mode": "primary",
        "file": {"driver": "nbd", "export": "parent0",
                 "server": {"type": "unix", "path": nbd}}}), "blockdev-add")
    colo.ok(src.zmp().cmd("x-blockdev-change", {"parent": "colo-disk0", "node": "rep0"}),
            "x-blockdev-change")
    colo.set_colo(dst)
    colo.set_colo(src)
    inc = os.path.join(row.dir, "incoming.sock")
    colo.ok(dst.zmp().cmd("migrate-incoming", {"uri": f"unix:{inc}"}), "migrate-incoming")
    relay = colo.Relay(row.dir, inc)
    row.callback(relay.stop)
    colo.ok(src.zmp().cmd("migrate-set-parameters", {"x-checkpoint-delay": DELAY_MS}), "delay")
    src.wait_for("ZUVO-READY", 300)
    colo.ok(src.zmp().cmd("migrate", {"uri": f"unix:{relay.path}"}), "migrate")
    colo.wait_until("status colo on the primary", lambda: colo.status(src) == "colo")
    colo.wait_until("status colo on the secondary", lambda: colo.status(dst) == "colo")
    return src, dst


def checkpoint(src, dst, n):
    """One checkpoint at once (a new delay takes one)."""
    before = checkpoints(dst)
    colo.ok(src.zmp().cmd("migrate-set-parameters", {"x-checkpoint-delay": DELAY_MS + n}),
            "delay")
    colo.wait_until(f"checkpoint {n}", lambda: checkpoints(dst) > before, 120)


def power_off(m):
    """The guest synced and powered off: the program ends cleanly."""
    command(m, "q", "ZUVO-DONE")
    rc = m.proc.wait(120)
    if rc != 0:
        with open(m.err_path, errors="replace") as f:
            raise AssertionError(f"{m.name} ended with {rc}: {f.read()[-1500:]}")


def fail_over(lost, survivor, mode):
    """LOST killed; SURVIVOR (in MODE) told so ends COLO and runs on."""
    lost.proc.kill()
    lost.proc.wait()
    colo.ok(survivor.zmp().cmd("x-colo-lost-heartbeat"), "lost heartbeat")
    ev = colo.wait_event(survivor, "COLO_EXIT")
    assert ev["data"] == {"mode": mode, "reason": "request"}, ev
    colo.wait_until(f"the {mode} running",
                    lambda: survivor.zmp().cmd("query-status")["return"]["status"] == "running",
                    60)


def row_failover(tmp):
    k = Kit.from_args(GUESTS, CACHE)
    data = blocks()
    with Row("colo-disk-failover", PROG, tmp) as row:
        disks = Disks(row.dir)
        src, dst = start(row, k, disks)
        for n in (1, 2, 3):
            line = command(src, f"w {n}", f"ZUVO-WROTE {n}")
            assert "FAILED" not in line, line
            write_block(disks.model, n, data[n])
            disks.check_files(f"after write {n}")
            checkpoint(src, dst, n)
            disks.check_overlays_empty(f"after checkpoint {n}")
        at_checkpoint = bytes(disks.model)
        # A write after the last checkpoint reaches both files; the
        # secondary's guest, at the checkpoint, never made it.
        command(src, "w 4", "ZUVO-WROTE 4")
        write_block(disks.model, 4, data[4])
        disks.check_files("after write 4")
        fail_over(src, dst, "secondary")
        model = bytearray(at_checkpoint)
        got = disk_digest(dst)
        want = hashlib.sha256(model).hexdigest()
        assert got == want, f"the secondary's guest read {got}, the checkpoint's disk is {want}"
        line = command(dst, "w 5", "ZUVO-WROTE 5")
        assert "FAILED" not in line, line
        write_block(model, 5, data[5])
        got = disk_digest(dst)
        assert got == hashlib.sha256(model).hexdigest(), f"after write 5 the guest read {got}"
        power_off(dst)
        if file_bytes(disks.secondary) != bytes(model):
            raise AssertionError("after failover the secondary's file is not the checkpoint's "
                                 "disk with the guest's new block")
        return "3 checkpoints with equal disks; failover read the checkpoint's disk"


def row_secondary_lost(tmp):
    k = Kit.from_args(GUESTS, CACHE)
    data = blocks()
    with Row("colo-disk-secondary-lost", PROG, tmp) as row:
        disks = Disks(row.dir)
        src, dst = start(row, k, disks)
        command(src, "w 1", "ZUVO-WROTE 1")
        write_block(disks.model, 1, data[1])
        disks.check_files("after write 1")
        checkpoint(src, dst, 1)
        fail_over(dst, src, "primary")
        # The lost partner's child goes; the primary's own disk carries on.
        colo.ok(src.zmp().cmd("x-blockdev-change", {"parent": "colo-disk0",
                                                     "child": "children.1"}),
                "x-blockdev-change")
        line = command(src, "w 2", "ZUVO-WROTE 2")
        assert "FAILED" not in line, line
        at_loss = bytes(disks.model)
        write_block(disks.model, 2, data[2])
        got = disk_digest(src)
        assert got == hashlib.sha256(disks.model).hexdigest(), f"the primary's guest read {got}"
        power_off(src)
        if file_bytes(disks.primary) != bytes(disks.model):
            raise AssertionError("the primary's file is not the model after the secondary's loss")
        if file_bytes(disks.secondary) != at_loss:
            raise AssertionError("the secondary's file is not the disk it was lost with")
        return "the primary wrote on after losing its secondary"


ROWS = [("failover", row_failover), ("secondary-lost", row_secondary_lost)]

if __name__ == "__main__":
    sys.exit(run_rows(ROWS, prefix="zuvo-colo-disk-"))

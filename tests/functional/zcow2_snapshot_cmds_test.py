#!/usr/bin/env python3
"""Internal snapshots of one zcow2 drive taken and deleted over the JSON
monitor while the Debian guest writes.  The guest writes numbered records
round-robin into 32 sectors of its virtio disk, each write flushed and
reported on the serial console.  "blockdev-snapshot-internal-sync" is sent
in the middle of the first phase; once the guest has synced, the
independent image tool reads the snapshot's view: it is the disk as it was
after some write t, with every write reported before the command inside it
and later writes outside; the active view holds every write; the recount is
clean.  "blockdev-snapshot-delete-internal-sync" is sent in the middle of
the second phase and answers the deleted snapshot's record; afterwards the
image has no snapshot, the active view holds every write and the recount,
COPIED flags included, is clean, both while the program runs and after the
guest powered off.  The refusals of both commands and the rollback of a
transaction ending in "abort" are checked on the running drive.
Arguments: the program, the fetch script, the guest directory and the
kit's cache directory."""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zcow2img  # noqa: E402
from harness import Kit, Row, disk_wait, run_rows  # noqa: E402

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None

VIRTIO_MODULES = ["virtio_ring", "virtio", "virtio_pci_legacy_dev", "virtio_pci_modern_dev",
                  "virtio_pci", "virtio_blk"]
SLOTS = 32
PHASE = 160
TAKE_AT = 20
WROTE = re.compile(r"ZUVO-WROTE (\d+)")

INIT = disk_wait("vda") + rf"""
writes() {{
  i=$1
  while [ $i -lt $2 ]; do
    echo "ZUVO-SEQ $i" | dd of=/dev/vda bs=512 seek=$((i % {SLOTS})) count=1 conv=sync,fsync \
      2>/dev/null
    echo "ZUVO-WROTE $i"
    i=$((i+1))
  done
  sync
}}
writes 0 {PHASE}
echo ZUVO-PHASE1
read x
writes {PHASE} {2 * PHASE}
echo ZUVO-PHASE2
read y
poweroff -f
"""


def model(upto):
    """The slots after writes 0 .. UPTO-1: a sector's record, or None."""
    slots = [None] * SLOTS
    for n in range(upto):
        slots[n % SLOTS] = n
    return slots


def view(data):
    """The records found in the slots of a flattened image."""
    slots = []
    for s in range(SLOTS):
        sector = data[s * 512:(s + 1) * 512].rstrip(b"\0")
        if not sector:
            slots.append(None)
            continue
        m = re.fullmatch(rb"ZUVO-SEQ (\d+)\n", sector)
        assert m, f"slot {s} holds {sector[:40]!r}"
        slots.append(int(m.group(1)))
    return slots


def reported(m):
    got = [int(x) for x in WROTE.findall(m.out.decode(errors="replace"))]
    return max(got) if got else -1


def clean(path):
    bad = zcow2img.Reader(path).recount(copied=True)
    assert not bad, f"the recount of {path} found {bad[:5]}"


def ok(r, what):
    assert "return" in r, f"{what}: {r}"
    return r["return"]


def refused(r, text, what):
    assert "error" in r and r["error"]["desc"] == text, f"{what}: {r}"


def row_snapshot_while_writing(tmp):
    kit = Kit.from_args(GUESTS, CACHE)
    initrd = kit.initramfs("zcow2-snapshot-cmds", modules=VIRTIO_MODULES, init=INIT, shell=False)
    with Row("zcow2-snapshot-cmds", PROG, tmp) as row:
        disk = os.path.join(row.dir, "disk.zcow2")
        img, _ = zcow2img.pack(b"", 16, size=16 << 20)
        with open(disk, "wb") as f:
            f.write(img)
        m = row.boot(kit.asset("vmlinuz-686"), initrd, memory="128", zmp=True,
                     extra=["-drive", f"file={disk},format=zcow2,if=none,id=d0",
                            "-device", "virtio-blk-pci,drive=d0"])
        z = m.zmp()

        m.wait_for(f"ZUVO-WROTE {TAKE_AT}", 300)
        before = reported(m)
        ok(z.cmd("blockdev-snapshot-internal-sync", {"device": "d0", "name": "live"}),
           "snapshot")
        m.wait_for("ZUVO-PHASE1", 600)

        r = zcow2img.Reader(disk)
        snaps = [(s["id"], s["name"]) for s in r.snapshots]
        assert snaps == [("1", "live")], snaps
        clean(disk)
        assert view(r.flatten()) == model(PHASE), "the active view lost a write"
        r.use_snapshot("1")
        taken = view(r.flatten())
        t = max(x for x in taken if x is not None) + 1
        assert taken == model(t), f"the snapshot is no moment of the disk: {taken}"
        assert before < t < PHASE, \
            f"the snapshot holds the writes up to {t - 1}, {before} was reported before it"

        # Refusals on the live drive; a rolled-back snapshot leaves nothing.
        refused(z.cmd("blockdev-snapshot-internal-sync", {"device": "d0", "name": "live"}),
                "Snapshot with name 'live' already exists on device 'd0'", "same name")
        refused(z.cmd("blockdev-snapshot-internal-sync", {"device": "d0", "name": ""}),
                "Name is empty", "empty name")
        refused(z.cmd("transaction", {"actions": [
            {"type": "blockdev-snapshot-internal-sync",
             "data": {"device": "d0", "name": "gone"}},
            {"type": "abort", "data": {}}]}),
            "Transaction aborted using Abort action", "abort")
        refused(z.cmd("blockdev-snapshot-delete-internal-sync", {"device": "d0"}),
                "Name or id must be provided", "no id or name")
        assert [s["name"] for s in zcow2img.Reader(disk).snapshots] == ["live"]

        m.send("go\n")
        m.wait_for(f"ZUVO-WROTE {PHASE + TAKE_AT}", 300)
        info = ok(z.cmd("blockdev-snapshot-delete-internal-sync",
                        {"device": "d0", "name": "live"}), "delete")
        assert info["id"] == "1" and info["name"] == "live" and info["vm-state-size"] == 0, info
        assert "icount" not in info and 0 <= info["vm-clock-nsec"] < 10**9, info
        refused(z.cmd("blockdev-snapshot-delete-internal-sync",
                      {"device": "d0", "name": "live"}),
                "Snapshot with id 'null' and name 'live' does not exist on device 'd0'",
                "deleted twice")
        m.wait_for("ZUVO-PHASE2", 600)
        for when in ("running", "after the power-off"):
            r = zcow2img.Reader(disk)
            assert r.snapshots == [], f"{when}: {r.snapshots}"
            assert view(r.flatten()) == model(2 * PHASE), f"{when}: the active view lost a write"
            clean(disk)
            if when == "running":
                m.send("\n")
                m.proc.wait(120)
    return f"the snapshot holds writes 0-{t - 1}; {before} was reported before the command"


if __name__ == "__main__":
    sys.exit(run_rows([
        ("blockdev-snapshot-internal-sync and -delete- while the guest writes",
         row_snapshot_while_writing),
    ], prefix="zuvo-zcow2-snapshot-cmds-"))

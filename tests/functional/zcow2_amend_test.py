#!/usr/bin/env python3
"""The structured amend of a running guest's zcow2 drive over the JSON
monitor.  While the Debian guest waits on its console, "x-blockdev-amend"
with {"driver": "zcow2"} on the drive's zcow2 node runs a job to
"concluded" without an error and leaves the file as it was; with an
"encrypt" member the job concludes with "image is not encrypted, can't
amend", shown by "query-jobs" until it is dismissed; naming another driver
than the node's is refused with the monitor's text.  The guest then
writes 1 MiB with direct I/O and powers off cleanly; the independent
image tool reads the written data back and finds a clean recount.
Arguments: the program, the fetch script, the guest directory and the
kit's cache directory."""
import hashlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zcow2img  # noqa: E402
from harness import Kit, Row, disk_wait, run_rows  # noqa: E402
from jobs import JobClient  # noqa: E402

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None

VIRTIO_MODULES = ["virtio_ring", "virtio", "virtio_pci_legacy_dev", "virtio_pci_modern_dev",
                  "virtio_pci", "virtio_blk"]
SIZE = 64 << 20

INIT = disk_wait("vda") + r"""
echo ZUVO-READY
read x
yes ZUVO-AMENDED-GUEST-DATA | head -c 1048576 > /tmp/data
dd if=/tmp/data of=/dev/vda bs=1048576 seek=3 count=1 oflag=direct 2>/dev/null \
  || echo ZUVO-DD-FAILED
echo ZUVO-WRITTEN
poweroff -f
"""


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def row_amend_running_guest(tmp):
    kit = Kit.from_args(GUESTS, CACHE)
    initrd = kit.initramfs("zcow2-amend", modules=VIRTIO_MODULES, init=INIT, shell=False)
    with Row("zcow2-amend", PROG, tmp) as row:
        disk = os.path.join(row.dir, "disk.zcow2")
        img, _ = zcow2img.pack(b"", 16, size=SIZE)
        with open(disk, "wb") as f:
            f.write(img)
        m = row.boot(kit.asset("vmlinuz-686"), initrd, memory="128", zmp=True,
                     extra=["-drive", f"file={disk},format=zcow2,if=none,id=d0",
                            "-device", "virtio-blk-pci,drive=d0"])
        j = JobClient(m.zmp())
        m.wait_for("ZUVO-READY", 300)
        nodes = j.cmd("query-named-block-nodes")["return"]
        node = next(n["node-name"] for n in nodes if n["drv"] == "zcow2")
        before = sha(disk)

        r, entry, statuses = j.run("x-blockdev-amend", {
            "job-id": "a0", "node-name": node, "options": {"driver": "zcow2"}}, "a0")
        assert r == {"return": {}}, r
        assert entry and entry["type"] == "amend" and "error" not in entry, entry
        assert statuses[-1] == "null" and "aborting" not in statuses, statuses
        assert sha(disk) == before, "an amend with nothing to do changed the file"

        opts = {"driver": "zcow2", "encrypt": {"format": "luks", "state": "active"}}
        r = j.cmd("x-blockdev-amend", {"job-id": "a1", "node-name": node, "options": opts})
        assert r == {"return": {}}, r
        j.wait_status("a1", "concluded", 60)
        jobs = j.cmd("query-jobs")["return"]
        a1 = [x for x in jobs if x["id"] == "a1"]
        assert len(a1) == 1 and a1[0]["status"] == "concluded", jobs
        assert a1[0].get("error") == "image is not encrypted, can't amend", a1[0]
        assert j.cmd("job-dismiss", {"id": "a1"}) == {"return": {}}
        assert "aborting" in j.statuses("a1"), j.statuses("a1")

        r = j.cmd("x-blockdev-amend", {"job-id": "a2", "node-name": node,
                                       "options": {"driver": "raw"}})
        assert r.get("error", {}).get("desc") == \
            "x-blockdev-amend doesn't support changing the block driver", r
        assert j.cmd("query-jobs") == {"return": []}

        m.send("go\n")
        m.wait_for("ZUVO-WRITTEN", 300)
        assert "ZUVO-DD-FAILED" not in m.out.decode(errors="replace"), "the guest write failed"
        assert m.proc.wait(120) == 0, "the program did not exit cleanly"

        r = zcow2img.Reader(disk)
        data = r.flatten()[3 << 20:4 << 20]
        want = (b"ZUVO-AMENDED-GUEST-DATA\n" * 43691)[:1 << 20]
        assert data == want, "the guest's data did not reach the image"
        bad = r.recount()
        assert not bad, f"the recount found {bad[:5]}"


if __name__ == "__main__":
    sys.exit(run_rows([
        ("x-blockdev-amend on a running guest's zcow2 drive", row_amend_running_guest),
    ], prefix="zuvo-zcow2-amend-"))

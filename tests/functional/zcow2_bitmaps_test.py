#!/usr/bin/env python3
"""A persistent dirty bitmap of a zcow2 drive across two runs.  The first
run adds the bitmap over the JSON monitor ("block-dirty-bitmap-add" with
"persistent" and granularity 65536); the Debian guest writes 1 MiB at
offset 5 MiB and 4 KiB at 100 MiB with direct I/O and powers off, and the
program exits, storing the bitmap.  The independent image tool then finds
exactly granules 80-95 and 1600 set, the in-use flag clear and a clean
recount.  The second run loads the bitmap: "query-block" lists it,
recording, "query-named-block-nodes" shows it with its flags, and
"x-debug-block-dirty-bitmap-sha256" equals the hash of the
same bits (the block layer's 32-bit words, little-endian) computed here;
while the program runs the image marks the bitmap in use.  Arguments: the
program, the fetch script, the guest directory and the kit's cache
directory."""
import hashlib
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zcow2img  # noqa: E402
from harness import Kit, Row, disk_wait, run_rows  # noqa: E402

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None

VIRTIO_MODULES = ["virtio_ring", "virtio", "virtio_pci_legacy_dev", "virtio_pci_modern_dev",
                  "virtio_pci", "virtio_blk"]
SIZE = 128 << 20
GRANULARITY = 65536
WANT = [[80, 96], [1600, 1601]]

WRITE = disk_wait("vda") + r"""
echo ZUVO-READY
read x
dd if=/dev/urandom of=/dev/vda bs=1048576 seek=5 count=1 oflag=direct 2>/dev/null \
  || echo ZUVO-DD-FAILED
dd if=/dev/urandom of=/dev/vda bs=4096 seek=25600 count=1 oflag=direct 2>/dev/null \
  || echo ZUVO-DD-FAILED
echo ZUVO-WRITTEN
poweroff -f
"""
LOOK = disk_wait("vda") + r"""
echo ZUVO-READY
read x
poweroff -f
"""


def ok(r, what):
    assert "return" in r, f"{what}: {r}"
    return r["return"]


def bitmaps(disk):
    out = subprocess.run([sys.executable, zcow2img.__file__, "bitmaps", disk], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out)


def expected_sha256(runs, size, granularity):
    """The hash of the bits as the block layer holds them: one bit per
    granule, in 32-bit words stored little-endian."""
    granules = -(-size // granularity)
    bits = bytearray(-(-granules // 32) * 4)
    for a, b in runs:
        for g in range(a, b):
            bits[g // 8] |= 1 << (g % 8)
    return hashlib.sha256(bytes(bits)).hexdigest()


def drive(disk):
    return ["-drive", f"file={disk},format=zcow2,if=none,id=d0",
            "-device", "virtio-blk-pci,drive=d0"]


def row_bitmap_across_runs(tmp):
    kit = Kit.from_args(GUESTS, CACHE)
    write = kit.initramfs("zcow2-bitmaps-write", modules=VIRTIO_MODULES, init=WRITE,
                          shell=False)
    look = kit.initramfs("zcow2-bitmaps-look", modules=VIRTIO_MODULES, init=LOOK, shell=False)
    with Row("zcow2-bitmaps", PROG, tmp) as row:
        disk = os.path.join(row.dir, "disk.zcow2")
        img, _ = zcow2img.pack(b"", 16, size=SIZE)
        with open(disk, "wb") as f:
            f.write(img)

        m = row.boot(kit.asset("vmlinuz-686"), write, memory="128", zmp=True,
                     extra=drive(disk))
        z = m.zmp()
        m.wait_for("ZUVO-READY", 300)
        ok(z.cmd("block-dirty-bitmap-add", {"node": "d0", "name": "b", "persistent": True,
                                            "granularity": GRANULARITY}), "add")
        m.send("go\n")
        m.wait_for("ZUVO-WRITTEN", 300)
        assert "ZUVO-DD-FAILED" not in m.out.decode(errors="replace"), "a guest write failed"
        assert m.proc.wait(120) == 0, "the program did not exit cleanly"

        d = bitmaps(disk)
        assert d["autoclear_bitmaps"], d
        assert [(b["name"], b["set"], b["in_use"], b["auto"], b["granularity_bits"])
                for b in d["bitmaps"]] == [("b", WANT, False, True, 16)], d["bitmaps"]
        bad = zcow2img.Reader(disk).recount()
        assert not bad, f"the recount after the first run found {bad[:5]}"

        m = row.boot(kit.asset("vmlinuz-686"), look, memory="128", zmp=True, extra=drive(disk))
        z = m.zmp()
        m.wait_for("ZUVO-READY", 300)
        blocks = ok(z.cmd("query-block"), "query-block")
        d0 = [b for b in blocks if b["device"] == "d0"]
        assert d0, blocks
        listed = d0[0].get("inserted", {}).get("dirty-bitmaps") or d0[0].get("dirty-bitmaps")
        assert listed and [(b["name"], b["recording"], b["granularity"], b["count"])
                           for b in listed] == [("b", True, GRANULARITY, 17 * GRANULARITY)], \
            d0[0]
        got = ok(z.cmd("x-debug-block-dirty-bitmap-sha256", {"node": "d0", "name": "b"}),
                 "sha256")["sha256"]
        want = expected_sha256(WANT, SIZE, GRANULARITY)
        assert got == want, f"the loaded bits hash to {got}, the stored ones to {want}"
        assert [b["in_use"] for b in bitmaps(disk)["bitmaps"]] == [True], \
            "the running program did not mark the bitmap in use"
        nodes = ok(z.cmd("query-named-block-nodes"), "query-named-block-nodes")
        specific = [n["image"].get("format-specific", {}) for n in nodes if n["drv"] == "zcow2"]
        assert len(specific) == 1, nodes
        listed = specific[0].get("data", {}).get("bitmaps")
        assert listed == [{"name": "b", "granularity": GRANULARITY,
                           "flags": ["in-use", "auto"]}], specific[0]
        m.send("go\n")
        assert m.proc.wait(120) == 0, "the second run did not exit cleanly"

        d = bitmaps(disk)
        assert [(b["name"], b["set"], b["in_use"]) for b in d["bitmaps"]] == \
            [("b", WANT, False)], d["bitmaps"]
        bad = zcow2img.Reader(disk).recount()
        assert not bad, f"the recount after the second run found {bad[:5]}"


if __name__ == "__main__":
    sys.exit(run_rows([
        ("a persistent bitmap records the guest's writes and loads in the next run",
         row_bitmap_across_runs),
    ], prefix="zuvo-zcow2-bitmaps-"))

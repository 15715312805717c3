#!/usr/bin/env python3
"""A persistent dirty bitmap of a Parallels drive across two runs.  The
first run is refused a bitmap whose name is not a UUID, then adds one named
by a UUID over the JSON monitor ("block-dirty-bitmap-add" with
"persistent" and granularity 65536); the Debian guest writes 1 MiB at
offset 5 MiB and 4 KiB at 100 MiB with direct I/O and powers off, and the
program exits, storing the bitmap in the image's format extension.  The
independent reader (parallelsimg.py) then finds exactly granules 80-95 and
1600 set, a valid checksum, the in-use mark clear and the guest's bytes.
The second run loads the bitmap: "query-block" lists it with the same
dirty count, "query-named-block-nodes" shows it in the format-specific
record, and "x-debug-block-dirty-bitmap-sha256" equals the hash of the
same bits computed here.  Crash row: a stored bitmap is loaded, the guest
writes and the program is killed (SIGKILL) with the image in use; the next
run lists the bitmap as inconsistent, repairs the image, and at its clean
exit drops the bitmap, leaving no extension.  Arguments: the program, the
fetch script, the guest directory and the kit's cache directory."""
import os
import signal
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import parallelsimg  # noqa: E402
from harness import Kit, Row, run_rows  # noqa: E402
# The same guest scripts, the same writes and the same bits as the zcow2 row.
from zcow2_bitmaps_test import (CACHE, GRANULARITY, GUESTS, LOOK, PROG, SIZE,  # noqa: E402
                                VIRTIO_MODULES, WANT, WRITE, expected_sha256, ok)

NAME = "3f2504e0-4f89-41d3-9a0c-0305e82c3301"

def drive(disk):
    return ["-drive", f"file={disk},format=parallels,if=none,id=d0",
            "-device", "virtio-blk-pci,drive=d0"]


def inuse(disk):
    with open(disk, "rb") as f:
        return struct.unpack_from("<I", f.read(64), 44)[0]


def bitmaps_listed(z):
    blocks = ok(z.cmd("query-block"), "query-block")
    d0 = [b for b in blocks if b["device"] == "d0"]
    assert d0, blocks
    return d0[0].get("inserted", {}).get("dirty-bitmaps") or d0[0].get("dirty-bitmaps") or []


def row_bitmap_across_runs(tmp):
    kit = Kit.from_args(GUESTS, CACHE)
    write = kit.initramfs("parallels-bitmaps-write", modules=VIRTIO_MODULES, init=WRITE,
                          shell=False)
    look = kit.initramfs("parallels-bitmaps-look", modules=VIRTIO_MODULES, init=LOOK,
                         shell=False)
    with Row("parallels-bitmaps", PROG, tmp) as row:
        disk = os.path.join(row.dir, "disk.hdd")
        parallelsimg.write_image(bytes(SIZE), disk, ["cluster=65536"])

        m = row.boot(kit.asset("vmlinuz-686"), write, memory="128", zmp=True,
                     extra=drive(disk))
        z = m.zmp()
        m.wait_for("ZUVO-READY", 300)
        r = z.cmd("block-dirty-bitmap-add", {"node": "d0", "name": "backup", "persistent": True,
                                             "granularity": GRANULARITY})
        want = "Bitmap name must be a UUID to be stored in a parallels image: backup"
        assert "error" in r and want in r["error"]["desc"], r
        ok(z.cmd("block-dirty-bitmap-add", {"node": "d0", "name": NAME, "persistent": True,
                                            "granularity": GRANULARITY}), "add")
        m.send("go\n")
        m.wait_for("ZUVO-WRITTEN", 300)
        assert "ZUVO-DD-FAILED" not in m.out.decode(errors="replace"), "a guest write failed"
        assert m.proc.wait(120) == 0, "the program did not exit cleanly"

        assert inuse(disk) == 0, "the in-use mark is set after a clean exit"
        d = parallelsimg.bitmaps(disk)
        assert [(b["name"], b["granularity"], b["set"]) for b in d] == \
            [(NAME, GRANULARITY, WANT)], d
        view = parallelsimg.read_image(disk)
        written = [i for i in range(0, SIZE, 4096) if any(view[i:i + 4096])]
        assert written == list(range(5 << 20, 6 << 20, 4096)) + [100 << 20], \
            "the reader sees other data than the guest wrote"

        m = row.boot(kit.asset("vmlinuz-686"), look, memory="128", zmp=True, extra=drive(disk))
        z = m.zmp()
        m.wait_for("ZUVO-READY", 300)
        listed = bitmaps_listed(z)
        assert [(b["name"], b["recording"], b["granularity"], b["count"],
                 b.get("inconsistent", False))
                for b in listed] == [(NAME, True, GRANULARITY, 17 * GRANULARITY, False)], listed
        got = ok(z.cmd("x-debug-block-dirty-bitmap-sha256", {"node": "d0", "name": NAME}),
                 "sha256")["sha256"]
        want = expected_sha256(WANT, SIZE, GRANULARITY)
        assert got == want, f"the loaded bits hash to {got}, the stored ones to {want}"
        assert inuse(disk) == 0x746F6E59, "the running program did not mark the image in use"
        nodes = ok(z.cmd("query-named-block-nodes"), "query-named-block-nodes")
        specific = [n["image"].get("format-specific", {}) for n in nodes
                    if n["drv"] == "parallels"]
        assert len(specific) == 1, nodes
        assert specific[0].get("type") == "parallels", specific[0]
        assert specific[0].get("data", {}).get("bitmaps") == \
            [{"name": NAME, "granularity": GRANULARITY}], specific[0]
        m.send("go\n")
        assert m.proc.wait(120) == 0, "the second run did not exit cleanly"

        d = parallelsimg.bitmaps(disk)
        assert [(b["name"], b["set"]) for b in d] == [(NAME, WANT)], d
        assert inuse(disk) == 0, "the in-use mark is set after the second run"


# Writes and then waits to be killed.
WRITE_AND_WAIT = WRITE.replace("poweroff -f", "read x")


def killed(m):
    m.proc.send_signal(signal.SIGKILL)
    m.proc.wait(60)


def row_bitmap_after_a_crash(tmp):
    kit = Kit.from_args(GUESTS, CACHE)
    write = kit.initramfs("parallels-bitmaps-write-wait", modules=VIRTIO_MODULES,
                          init=WRITE_AND_WAIT, shell=False)
    look = kit.initramfs("parallels-bitmaps-look", modules=VIRTIO_MODULES, init=LOOK,
                         shell=False)
    spec = ["cluster=65536", f"bitmap={NAME}:{GRANULARITY}:3-4"]
    with Row("parallels-bitmaps-crash", PROG, tmp) as row:
        # Killed with nothing written: the next run finds the bitmap
        # inconsistent and drops it at its clean exit.
        disk = os.path.join(row.dir, "disk.hdd")
        parallelsimg.write_image(bytes(SIZE), disk, spec)
        m = row.boot(kit.asset("vmlinuz-686"), look, memory="128", zmp=True, extra=drive(disk))
        z = m.zmp()
        m.wait_for("ZUVO-READY", 300)
        assert [(b["name"], b["count"], b.get("inconsistent", False))
                for b in bitmaps_listed(z)] == [(NAME, GRANULARITY, False)]
        assert inuse(disk) == 0x746F6E59, "the running program did not mark the image in use"
        killed(m)
        assert [b["name"] for b in parallelsimg.bitmaps(disk)] == [NAME]

        m = row.boot(kit.asset("vmlinuz-686"), look, memory="128", zmp=True, extra=drive(disk))
        z = m.zmp()
        m.wait_for("ZUVO-READY", 300)
        listed = bitmaps_listed(z)
        assert [(b["name"], b.get("inconsistent", False)) for b in listed] == [(NAME, True)], \
            listed
        nodes = ok(z.cmd("query-named-block-nodes"), "query-named-block-nodes")
        specific = [n["image"].get("format-specific", {}) for n in nodes
                    if n["drv"] == "parallels"]
        assert [s.get("data", {}).get("bitmaps") for s in specific] == \
            [[{"name": NAME, "granularity": GRANULARITY, "inconsistent": True}]], specific
        m.send("go\n")
        assert m.proc.wait(120) == 0, "the run after the crash did not exit cleanly"
        assert inuse(disk) == 0, "the in-use mark is set after the clean exit"
        assert parallelsimg.bitmaps(disk) == [], "an inconsistent bitmap was stored again"

        # Killed after guest writes: the bitmap's clusters were free space
        # and now hold the guest's data; the next run loads no bitmap.
        parallelsimg.write_image(bytes(SIZE), disk, spec)
        m = row.boot(kit.asset("vmlinuz-686"), write, memory="128", zmp=True,
                     extra=drive(disk))
        m.zmp()
        m.wait_for("ZUVO-READY", 300)
        m.send("go\n")
        m.wait_for("ZUVO-WRITTEN", 300)
        killed(m)
        try:
            left = parallelsimg.bitmaps(disk)
        except ValueError:
            left = None
        assert left is None, f"the extension cluster was not reused: {left}"
        m = row.boot(kit.asset("vmlinuz-686"), look, memory="128", zmp=True, extra=drive(disk))
        z = m.zmp()
        m.wait_for("ZUVO-READY", 300)
        assert bitmaps_listed(z) == [], "a bitmap was loaded from reused clusters"
        m.send("go\n")
        assert m.proc.wait(120) == 0, "the run after the second crash did not exit cleanly"
        assert inuse(disk) == 0


if __name__ == "__main__":
    sys.exit(run_rows([
        ("a persistent bitmap of a Parallels drive records the guest's writes and loads in "
         "the next run", row_bitmap_across_runs),
        ("a persistent bitmap of a Parallels drive killed while in use is inconsistent and "
         "dropped", row_bitmap_after_a_crash),
    ], prefix="zuvo-parallels-bitmaps-"))

#!/usr/bin/env python3
"""A zcow2 disk that was not closed: the Debian guest writes and syncs a
new file on a zcow2 disk opened with "lazy-refcounts=on", and the program
is killed (SIGKILL) before it closes the image, which stays dirty with
counts that lag the tables.  The next run opens it read-write, which checks
and repairs it: afterwards the dirty bit is clear, the independent image
tool's recount is clean, and debugfs reads the new file from the tool's
flattened image.  Arguments: the program, the fetch script, the guest
directory, the kit's cache directory and the image maker."""
import os
import signal
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from disk_guest import NEW  # noqa: E402
from harness import AssetError, Kit, Row, disk_wait, need_tool, run_rows, run_tool  # noqa: E402
from virtio_blk_guest_test import DATA, MODULES  # noqa: E402
import zcow2img  # noqa: E402

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None
MKIMAGE = sys.argv[5] if len(sys.argv) > 5 else None

WAIT = disk_wait("vda")
# Writes the file, syncs, and never unmounts: the host kills the program.
WRITE_AND_HANG = WAIT + r"""
mkdir -p /mnt
mount -t ext2 /dev/vda /mnt || echo ZUVO-MOUNT-FAILED
i=0; while [ $i -lt 300 ]; do echo ZUVO-WRITTEN-BY-THE-GUEST; i=$((i+1)); done > /mnt/NEW
sync
echo ZUVO-SYNCED
while true; do sleep 10; done
"""
# Touches nothing: the open of the disk is what this boot is for.
JUST_POWER_OFF = WAIT + r"""
echo ZUVO-DISK-SEEN
poweroff -f
"""


def incompatible(path):
    with open(path, "rb") as f:
        f.seek(72)
        return struct.unpack(">Q", f.read(8))[0]


def drive(disk):
    return ["-drive", f"file={disk},format=zcow2,lazy-refcounts=on,if=none,id=d0",
            "-device", "virtio-blk-pci,drive=d0"]


def killed_row(tmp):
    need_tool("debugfs", "e2fsprogs")
    if not GUESTS or not CACHE or not MKIMAGE:
        raise AssetError("the test was given no guest, cache or image maker")
    k = Kit(GUESTS, CACHE)
    image = k.ext_image("zcow2-check-guest", {"data.bin": DATA}, fs="ext2", size_mib=16)
    with Row("zcow2-killed", PROG, tmp) as row:
        raw = Kit.working_copy(image, row.dir)
        # The whole ext2 image copied into a zcow2 image of its own.
        disk = os.path.join(row.dir, "disk.zcow2")
        subprocess.run([sys.executable, zcow2img.__file__, "pack", raw, disk], check=True)
        os.unlink(raw)

        write = k.initramfs("zcow2-check-write", modules=MODULES, init=WRITE_AND_HANG,
                            shell=False)
        m = row.boot(k.asset("vmlinuz-686"), write, memory="256", extra=drive(disk))
        m.wait_for("ZUVO-SYNCED", 300)
        if "ZUVO-MOUNT-FAILED" in m.out.decode(errors="replace"):
            raise AssertionError("the guest could not mount the disk")
        m.proc.send_signal(signal.SIGKILL)
        m.proc.wait(60)
        if not incompatible(disk) & 1:
            raise AssertionError("the killed program left the image clean")

        look = k.initramfs("zcow2-check-look", modules=MODULES, init=JUST_POWER_OFF,
                           shell=False)
        m = row.boot(k.asset("vmlinuz-686"), look, memory="256", extra=drive(disk))
        m.wait_for("ZUVO-DISK-SEEN", 300)
        m.proc.wait(120)

    if incompatible(disk) & 1:
        raise AssertionError("the image is still dirty after a writable open")
    bad = zcow2img.Reader(disk).recount(copied=True)
    if bad:
        raise AssertionError(f"the recount after the repair found {bad[:5]}")
    flat = os.path.join(tmp, "zcow2-killed-flat.raw")
    with open(flat, "wb") as f:
        f.write(zcow2img.Reader(disk).flatten())
    got = run_tool(["debugfs", "-R", "cat /NEW", flat], "debugfs cat /NEW")
    os.unlink(flat)
    if got != NEW:
        raise AssertionError(f"debugfs read {got[:80]!r}... from the flattened image")


if __name__ == "__main__":
    sys.exit(run_rows([
        ("a killed lazy-refcount disk is repaired by the next writable open", killed_row),
    ], prefix="zuvo-zcow2-check-guest-"))

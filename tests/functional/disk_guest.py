"""The ext2 row every disk adapter's guest test runs: the guest waits for
its block device, prints a line about it, mounts an ext2 image made by
mke2fs -d, prints its sha256sum of a file, writes a new file, syncs,
unmounts and powers off; on the host the sum must match, debugfs must
read the new file back and e2fsck -fn must find the file system clean."""
import hashlib

from harness import Kit, Row, need_tool, run_tool

NEW = "ZUVO-WRITTEN-BY-THE-GUEST\n" * 300


def ext2_init(device, probe):
    """The guest's script for /dev/DEVICE; PROBE is a shell line printing
    what the row checks about the device once it is there."""
    return rf"""
n=0
while [ ! -b /dev/{device} ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done
{probe}
mkdir -p /mnt
mount -t ext2 /dev/{device} /mnt || echo ZUVO-MOUNT-FAILED
echo "ZUVO-SUM $(sha256sum /mnt/data.bin)"
i=0; while [ $i -lt 300 ]; do echo ZUVO-WRITTEN-BY-THE-GUEST; i=$((i+1)); done > /mnt/NEW
sync
umount /mnt
echo ZUVO-UMOUNTED
poweroff -f
"""


def ext2_row(k, prog, tmp, name, image_name, data, initrd, drive_args, probe_marker):
    """Boots the Debian kernel with INITRD (made with ext2_init) on a working
    copy of an ext2 image holding DATA; DRIVE_ARGS(disk) gives the options
    that attach the copy; PROBE_MARKER is the probe line's expected start."""
    need_tool("debugfs", "e2fsprogs")
    image = k.ext_image(image_name, {"data.bin": data}, fs="ext2", size_mib=16)
    with Row(name, prog, tmp) as row:
        disk = Kit.working_copy(image, row.dir)
        m = row.boot(k.asset("vmlinuz-686"), initrd, append="console=ttyS0", memory="256",
                     extra=drive_args(disk))
        m.wait_for(probe_marker, 300)
        m.wait_for("ZUVO-SUM ", 300)
        m.wait_for("ZUVO-UMOUNTED", 300)
        text = m.out.decode(errors="replace")
        want = hashlib.sha256(data).hexdigest()
        if f"ZUVO-SUM {want}  /mnt/data.bin" not in text:
            raise AssertionError(f"the guest's sha256sum differs from {want}")
        m.proc.wait(120)
    got = run_tool(["debugfs", "-R", "cat /NEW", disk], "debugfs cat /NEW")
    if got != NEW:
        raise AssertionError(f"debugfs read {got[:80]!r}...")
    run_tool(["e2fsck", "-fn", disk], "e2fsck -fn")

#!/usr/bin/env python3
"""Removable media with Debian's 686 kernel as the guest: the launcher's CD
and floppy drives, each with its first image (an ISO by xorriso, a FAT
floppy by mkfs.fat and mcopy, each with a marker file), and an IDE hard
disk.  The guest mounts the CD (the kernel locks its door), the monitor's
"eject" is refused for the locked drive, the guest's own cdctl (a static
i386 tool using the CD-ROM ioctls) opens and closes the tray with
DEVICE_TRAY_MOVED reaching the JSON client, "change" puts in a second disc
that the guest's next mount reads, "eject -f" takes a mounted disc away
so that a file not read yet cannot be read; the floppy's "change" needs no
tray and "eject floppy" makes a direct read fail; the hard disk is not
removable.  "info block" is checked in each state.

The guest waits on its console for the host's "go" between the steps.
Arguments: the program, the fetch script, the guest directory and the
kit's cache directory."""
import os
import socket
import subprocess
import sys
import time

from harness import AssetError, Kit, Row, disk_wait, need_tool, run_rows, run_tool
from jobs import JobClient

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None

CD1 = "zuvo first disc 5d21"
CD2 = "zuvo second disc 88e0"
FD1 = "zuvo first floppy 1b7c"
FD2 = "zuvo second floppy c640"

INIT = disk_wait("sr0", "fd0") + r"""
go() { echo "ZUVO-WAIT $1"; read -r answer < /dev/ttyS0; }
mkdir -p /cd /fd
mount -t iso9660 -o ro /dev/sr0 /cd || echo ZUVO-MOUNT-FAILED
echo "ZUVO-CD $(cat /cd/MARK.TXT)"
go mounted
umount /cd
cdctl /dev/sr0 eject
go ejected
cdctl /dev/sr0 close
go closed
until mount -t iso9660 -o ro /dev/sr0 /cd 2>/dev/null; do sleep 0.5; done
echo "ZUVO-CD $(cat /cd/MARK.TXT)"
go remounted
if cat /cd/UNREAD.TXT > /dev/null 2>&1; then echo ZUVO-UNREAD-READ; else echo ZUVO-UNREAD-FAILED; fi
umount /cd 2>/dev/null
mount -t vfat -o ro /dev/fd0 /fd || echo ZUVO-MOUNT-FAILED
echo "ZUVO-FD $(cat /fd/MARK.TXT)"
umount /fd
go floppy
until mount -t vfat -o ro /dev/fd0 /fd 2>/dev/null; do sleep 0.5; done
echo "ZUVO-FD $(cat /fd/MARK.TXT)"
umount /fd
go floppy-changed
if dd if=/dev/fd0 of=/dev/null bs=512 count=1 iflag=direct 2>/dev/null; then
  echo ZUVO-FD-DD-READ
else
  echo ZUVO-FD-DD-FAILED
fi
echo ZUVO-DONE
"""

LOCKED = ("Error: Device 'cdrom' is locked and force was not specified, wait for tray to open "
          "and try again\n")


def kit():
    return Kit.from_args(GUESTS, CACHE)


def make_iso(directory, name, mark, volume):
    need_tool("xorriso", "xorriso")
    tree = os.path.join(directory, name + "-tree")
    os.makedirs(tree)
    with open(os.path.join(tree, "MARK.TXT"), "w") as fh:
        fh.write(mark + "\n")
    # Large enough that none of it is in the guest's cache by chance.
    with open(os.path.join(tree, "UNREAD.TXT"), "wb") as fh:
        fh.write(os.urandom(1 << 20))
    iso = os.path.join(directory, name)
    run_tool(["xorriso", "-as", "mkisofs", "-quiet", "-V", volume, "-o", iso, tree], "xorriso")
    subprocess.run(["rm", "-rf", tree], check=True)
    return iso


def make_floppy(directory, name, mark, label):
    need_tool("mkfs.fat", "dosfstools")
    need_tool("mcopy", "mtools")
    path = os.path.join(directory, name)
    run_tool(["mkfs.fat", "-C", "-n", label, path, "1440"], "mkfs.fat")
    marker = os.path.join(directory, name + ".txt")
    with open(marker, "w") as fh:
        fh.write(mark + "\n")
    run_tool(["mcopy", "-i", path, marker, "::MARK.TXT"], "mcopy")
    os.unlink(marker)
    return path


class Events(JobClient):
    """The JSON monitor, keeping every event that comes while waiting for
    replies or for events."""

    def trays(self, count, seconds=30):
        """The tray-open values of the next COUNT DEVICE_TRAY_MOVED events."""
        deadline = time.monotonic() + seconds
        while len([e for e in self.events if e["event"] == "DEVICE_TRAY_MOVED"]) < count:
            if time.monotonic() >= deadline:
                break
            try:
                msg = self._next(deadline)
            except socket.timeout:
                break
            if "event" in msg:
                self.events.append(msg)
        moved = [e for e in self.events if e["event"] == "DEVICE_TRAY_MOVED"]
        self.events = [e for e in self.events if e["event"] != "DEVICE_TRAY_MOVED"]
        for e in moved:
            if e["data"]["device"] != "cdrom":
                raise AssertionError(f"a tray event of another drive: {e}")
        return [e["data"]["tray-open"] for e in moved]

    def cdrom(self):
        r = self.cmd("query-block")
        for d in r["return"]:
            if d["device"] == "cdrom":
                return d
        raise AssertionError(f"query-block has no cdrom: {r}")


def expect(got, want, what):
    if got != want:
        raise AssertionError(f"{what}: got {got!r}, wanted {want!r}")


def row_media(tmp):
    k = kit()
    initrd = k.initramfs("media-guest",
                         modules=["ata_piix", "cdrom", "sr_mod", "isofs", "floppy", "fat",
                                  "vfat", "nls_cp437", "nls_ascii", "nls_iso8859-1"],
                         programs=["cdctl"], init=INIT, shell=False)
    with Row("media-guest", PROG, tmp) as row:
        cd1 = make_iso(row.dir, "cd1.iso", CD1, "ZUVOCD1")
        cd2 = make_iso(row.dir, "cd2.iso", CD2, "ZUVOCD2")
        fd1 = make_floppy(row.dir, "fd1.img", FD1, "ZUVOFD1")
        fd2 = make_floppy(row.dir, "fd2.img", FD2, "ZUVOFD2")
        hd = os.path.join(row.dir, "hd.img")
        with open(hd, "wb") as fh:
            fh.truncate(8 << 20)
        m = row.boot(k.asset("vmlinuz-686"), initrd, memory="256", zmp=True, hmp=True,
                     extra=["-drive", "id=hd,if=ide,index=0,format=raw,file=" + hd,
                            "-drive", "id=cdrom,if=ide,index=2,media=cdrom,readonly=on,"
                            "format=raw,file=" + cd1,
                            "-drive", "id=floppy,if=floppy,index=0,format=raw,file=" + fd1])
        z = Events(m.zmp())

        def step(name, seconds=300):
            m.wait_for(f"ZUVO-WAIT {name}", seconds)

        def go():
            m.send("go\n")

        def info_cd():
            return m.hmp("info block cdrom")

        m.wait_for(f"ZUVO-CD {CD1}", 300)
        step("mounted")
        cd = z.cdrom()
        expect((cd["locked"], cd["tray_open"]), (True, False), "the mounted disc's drive")
        expect(m.hmp("eject cdrom"), LOCKED, "eject of the locked drive")
        if "Removable device: locked, tray closed" not in info_cd():
            raise AssertionError(f"info block of the mounted disc: {info_cd()!r}")
        expect(m.hmp("eject hd"), "Error: Device 'hd' is not removable\n", "eject of the disk")
        z.trays(0, 1)  # the guest's reaction to the eject request, if any
        go()

        step("ejected")
        expect(z.trays(1), [True], "the guest's eject")
        cd = z.cdrom()
        expect((cd["locked"], cd["tray_open"]), (False, True), "the ejected drive")
        if "tray open" not in info_cd():
            raise AssertionError(f"info block of the open tray: {info_cd()!r}")
        go()

        step("closed")
        expect(z.trays(1), [False], "the guest's close")
        expect(m.hmp(f"change cdrom {cd2} raw"), "", "change of the disc")
        expect(z.trays(2), [True, False], "the tray events of change")
        text = info_cd()
        if f"cdrom (" not in text or f"{cd2} (raw, read-only)" not in text:
            raise AssertionError(f"info block after change: {text!r}")
        start = time.monotonic()
        go()
        m.wait_for(f"ZUVO-CD {CD2}", 120)
        mount_seconds = time.monotonic() - start

        step("remounted")
        expect(m.hmp("eject -f cdrom"), "", "forced eject of the mounted disc")
        expect(z.trays(1), [True], "the forced eject")
        text = info_cd()
        if "cdrom: [not inserted]" not in text or "tray open" not in text:
            raise AssertionError(f"info block after the forced eject: {text!r}")
        go()
        m.wait_for("ZUVO-UNREAD-FAILED", 120)
        m.wait_for(f"ZUVO-FD {FD1}", 120)

        step("floppy")
        expect(m.hmp(f"change floppy {fd2} raw"), "", "change of the floppy")
        if f"{fd2} (raw)" not in m.hmp("info block floppy"):
            raise AssertionError(f"info block floppy: {m.hmp('info block floppy')!r}")
        go()
        m.wait_for(f"ZUVO-FD {FD2}", 120)

        step("floppy-changed")
        expect(m.hmp("eject floppy"), "", "eject of the floppy")
        if "floppy: [not inserted]" not in m.hmp("info block floppy"):
            raise AssertionError(f"info block of the empty floppy: {m.hmp('info block floppy')!r}")
        go()
        m.wait_for("ZUVO-FD-DD-FAILED", 120)
        m.wait_for("ZUVO-DONE", 60)
        expect(z.trays(0, 1), [], "tray events of the floppy")
        return f"change to the guest's mount of the new disc: {mount_seconds:.1f} s"


if __name__ == "__main__":
    sys.exit(run_rows([("CD and floppy media moved by guest and monitor", row_media)],
                      prefix="zuvo-media-guest-"))

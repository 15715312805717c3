#!/usr/bin/env python3
"""The overlay's media dialogs in the real program on a private Xvfb, with
Debian's 686 kernel running: an ISO made by xorriso is chosen in "Mount/
Eject Disc Image" (words found by tesseract, clicked with xdotool) and the
guest mounts /dev/sr0 and reads its marker; "Eject Disc" makes the guest's
next read of the drive report no medium; a FAT floppy made by mkfs.fat and
mcopy is chosen in "Mount/Eject Floppy Image", the guest reads its marker
from /dev/fd0, and preferences.ini holds the floppy's path.

The window shows the first serial port's empty text console (so that
only the dialogs are there to read); the guest's console is the second
serial port, a file the row reads, where its init script reports what it
finds as it polls the drives.

Arguments: the program, the fetch script, the guest directory and the
kit's cache directory."""
import os
import subprocess
import sys
import time

import overlay_test
from harness import AssetError, Kit, need_tool, run_rows, run_tool, wait_until

GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None

CD_TEXT = "zuvo cd marker 7f3a"
FD_TEXT = "zuvo floppy marker 91c2"

INIT = r"""
say() { echo "$@" > /dev/ttyS1; }
mkdir -p /cd /fd
say ZUVO-READY
until mount -t iso9660 -o ro /dev/sr0 /cd 2>/dev/null; do sleep 0.5; done
say "ZUVO-CD $(cat /cd/ZUVO-CD.TXT)"
umount /cd
say ZUVO-CD-UNMOUNTED
while dd if=/dev/sr0 of=/dev/null bs=2048 count=1 2>/dev/null; do sleep 0.5; done
dd if=/dev/sr0 of=/dev/null bs=2048 count=1 2>/tmp/err
say "ZUVO-CD-READ $(cat /tmp/err)"
until mount -t vfat -o ro /dev/fd0 /fd 2>/dev/null; do sleep 1; done
say "ZUVO-FD $(cat /fd/ZUVO-FD.TXT)"
umount /fd
say ZUVO-DONE
"""


def media(directory):
    """The ISO and the floppy image, in DIRECTORY."""
    need_tool("xorriso", "xorriso")
    need_tool("mkfs.fat", "dosfstools")
    need_tool("mcopy", "mtools")
    tree = os.path.join(directory, "cd-tree")
    os.makedirs(tree)
    with open(os.path.join(tree, "ZUVO-CD.TXT"), "w") as fh:
        fh.write(CD_TEXT + "\n")
    iso = os.path.join(directory, "debian.iso")
    run_tool(["xorriso", "-as", "mkisofs", "-quiet", "-o", iso, tree], "xorriso")
    fd = os.path.join(directory, "floppy.img")
    run_tool(["mkfs.fat", "-C", fd, "1440"], "mkfs.fat")
    marker = os.path.join(directory, "ZUVO-FD.TXT")
    with open(marker, "w") as fh:
        fh.write(FD_TEXT + "\n")
    run_tool(["mcopy", "-i", fd, marker, "::ZUVO-FD.TXT"], "mcopy")
    os.unlink(marker)
    subprocess.run(["rm", "-rf", tree], check=True)


def markers(path):
    try:
        with open(path, errors="replace") as fh:
            return fh.read()
    except FileNotFoundError:
        return ""


def open_dialog(r, item, seconds=90):
    """Clicks "Machine" on the bar, then ITEM in its menu (words read
    loosely: tesseract reads the slash of "Mount/Eject" as it likes); the
    bar is clicked again when the menu has not opened in ten seconds."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        at = wait_until(lambda: r.find("Machine", lambda x, y: y < 25),
                        "no \"Machine\" on the menu bar")
        r.disp.click(r.win, *at)
        try:
            spot = wait_until(lambda: r.find(item, lambda x, y: y >= 15),
                              f"no {item!r} in the Machine menu", 10)
        except AssertionError:
            continue
        r.disp.click(r.win, *spot)
        return
    raise AssertionError(f"no {item!r} in the Machine menu in {seconds} s; the window shows "
                         f"{r.seen()}")


def click_listed(r, name, why, region=None):
    try:
        r.click_words(name, why, region, seconds=30)
    except AssertionError as e:
        raise AssertionError(f"{e}; the window shows {r.seen()}") from None


def row_media_dialogs(tmp):
    k = Kit.from_args(GUESTS, CACHE)
    initrd = k.initramfs("media-dialogs",
                         modules=["ata_piix", "cdrom lockdoor=0", "sr_mod", "isofs", "floppy",
                                  "fat", "vfat", "nls_cp437", "nls_ascii",
                                  "nls_iso8859-1"],
                         init=INIT, shell=False)
    r = overlay_test.Running(tmp, "[General]\nHideUsageGuide=true\n")
    log = os.path.join(r.tmp, "markers.log")
    r.args = ["-vga", "none", "-serial", "vc:1024x768", "-serial", f"file:{log}", "-m", "256",
              "-kernel", k.asset("vmlinuz-686"), "-initrd", initrd,
              "-append", "console=ttyS1 no_timer_check",
              "-drive", "if=ide,index=2,media=cdrom,id=cdrom",
              "-drive", "if=floppy,index=0,id=floppy"]
    media(r.bindir)
    with r:
        def wait_marker(text, why, seconds=120):
            wait_until(lambda: text in markers(log), f"{why}; the guest said {markers(log)!r}",
                       seconds)

        wait_marker("ZUVO-READY", "the guest did not start")
        open_dialog(r, "Mount/Eject Disc Image")
        click_listed(r, "debian.iso", "the CD dialog does not list debian.iso")
        wait_marker(f"ZUVO-CD {CD_TEXT}", "the guest did not read the chosen disc")
        wait_until(lambda: not r.find("Select an ISO or CUE disc image"),
                   "the CD dialog stays open after a mount")

        wait_marker("ZUVO-CD-UNMOUNTED", "the guest did not unmount the disc")
        open_dialog(r, "Mount/Eject Disc Image")
        # The button, not the title's "Mount/Eject Disc": below the intro.
        intro = wait_until(lambda: r.find("Select an ISO or CUE disc image"),
                           "no CD dialog after its menu item")
        r.click_words("Eject Disc", "no \"Eject Disc\" in the CD dialog",
                      lambda x, y: y > intro[1] + 5)
        try:
            wait_marker("ZUVO-CD-READ", "the guest still reads the ejected disc", 60)
        except AssertionError as e:
            raise AssertionError(f"{str(e)[-300:]}; the window shows {r.seen()}") from None
        said = markers(log).split("ZUVO-CD-READ", 1)[1].splitlines()[0]
        if "No medium" not in said:
            raise AssertionError(f"the guest's read of the ejected drive says {said!r}")
        if not r.find("Select an ISO or CUE disc image"):
            raise AssertionError(f"the CD dialog closed after an eject: {r.seen()}")
        r.click_words("Close", "no \"Close\" in the CD dialog")
        wait_until(lambda: not r.find("Select an ISO or CUE disc image"),
                   "the CD dialog stays open after Close")

        open_dialog(r, "Mount/Eject Floppy Image")
        current = wait_until(lambda: r.find("Current floppy image:"),
                             "no floppy dialog after its menu item", 30)
        if not any(w.strip("(){}[]") == "none" for w in r.seen()):
            raise AssertionError(f"no \"(none)\" floppy: {r.seen()}")
        # The list, not the title's or the button's "Floppy".
        click_listed(r, "floppy.img", "the floppy dialog does not list floppy.img",
                     lambda x, y: y > current[1] + 40)
        wait_marker(f"ZUVO-FD {FD_TEXT}", "the guest did not read the chosen floppy", 180)
        wait_until(lambda: r.preferences().get("System", "FloppyImage", fallback=None) ==
                   "floppy.img", "preferences.ini has no FloppyImage=floppy.img")
        wait_marker("ZUVO-DONE", "the guest did not finish")


if __name__ == "__main__":
    sys.exit(run_rows([("media dialogs", row_media_dialogs)], prefix="zuvo-media-"))

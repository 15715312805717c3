#!/usr/bin/env python3
"""Debian's netboot installer from the IDE CD-ROM: SeaBIOS boots an
ISOLINUX CD holding the installer's i386 kernel and initrd (Debian's
debian-installer-12-netboot-i386, fetched by scripts/fetch-test-guests
--installer), which load from the CD through the BIOS; the installer's
first dialog is then read from the screen of the machine's default display
adapter (screendumps through the monitor, read by tesseract), and once
from COM1 with the installer's console there.  The mini.iso the fetch
script makes of the netboot tree shows the installer's own boot menu
(vesamenu in a VESA mode) first: Enter on its first entry starts the
installer on a VESA frame buffer, the text one (newt on the frame buffer
terminal) and the graphical one (GTK on Xorg's fbdev driver); and once
in the program's own window on a private X server, Enter typed into it
and the screens read from captures of it.  Arguments: the program, the
fetch script, the guest directory and the kit's cache directory, then, to
run only some rows, their names."""
import os
import re
import subprocess
import sys
import time

from harness import NO_GUIDE, AssetError, Kit, Row, ocr, private_program, run_rows, screendump

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None
ONLY = sys.argv[5:]

# The installer's first question, as it titles its dialog.
FIRST_DIALOG = "Select a language"
# The kernel's report of a program killed by a fault ("main-menu[260]:
# segfault at 4 ip ...").
GUEST_CRASH = "]: segfault at "


def kit():
    return Kit.from_args(GUESTS, CACHE)


def default_adapter():
    """The display adapter the PC machine gets when none is named, as the
    program's own list marks it."""
    r = subprocess.run([PROG, "-M", "pc", "-vga", "help"], capture_output=True, text=True,
                       timeout=60)
    for line in r.stdout.splitlines():
        if line.rstrip().endswith("(default)"):
            return line.split()[0]
    raise AssertionError(f"'-vga help' marks no default adapter: {r.stdout!r} {r.stderr!r}")


def cd_machine(row, iso, extra=()):
    return row.machine(["-m", "512", "-drive",
                        f"file={iso},format=raw,if=ide,index=2,media=cdrom,readonly=on"]
                       + list(extra), zmp=True)


def shows(text, want):
    return all(w.lower() in text.lower() for w in want)


def screen_until(m, path, want, timeout):
    """Screendumps into PATH every few seconds until tesseract reads every
    text of WANT (in any case: a capital next to a frame may read as small);
    returns the text read."""
    deadline = time.monotonic() + timeout
    text = ""
    while time.monotonic() < deadline:
        screendump(m, path)
        text = ocr(path)
        if shows(text, want):
            return text
        if m.ended:
            break
        time.sleep(3)
    raise AssertionError(f"the screen never showed {want} in {timeout} s; tesseract read "
                         f"{text!r}; serial log tail:\n{m.tail()}")


def row_screen(tmp):
    """The text installer on the default adapter's VGA text screen: the
    kernel and initrd load from the CD, the first dialog shows with its
    language list."""
    iso = kit().installer_cd("text", append="--- quiet")
    adapter = default_adapter()
    with Row("installer-screen", PROG, tmp) as row:
        m = cd_machine(row, iso, ["-vga", adapter])
        # ISOLINUX mirrors its banner on COM1 (the CD's "serial 0").
        m.wait_for("Booting from DVD/CD...", 120)
        m.wait_for("ISOLINUX", 120)
        text = screen_until(m, os.path.join(row.dir, "screen.png"),
                            [FIRST_DIALOG, "Language:", "English"], 900)
        if not re.search(r"No localization", text):
            raise AssertionError(f"the language list lacks its first entry: {text!r}")
        return f"adapter {adapter}"


def row_serial(tmp):
    """The same installer with its console on COM1 (console=ttyS0): the
    first dialog comes on the serial port.  The installer runs there only,
    not on tty1 too (see Kit.installer_cd)."""
    iso = kit().installer_cd("text", one_console=True)
    with Row("installer-serial", PROG, tmp) as row:
        m = cd_machine(row, iso, ["-vga", "none"])
        m.wait_for("Booting from DVD/CD...", 120)
        # When a guest program crashes the kernel's report comes on COM1 too
        # (once the installer's screen session shows its log window): the
        # dialog will not come, and the report says which program and where.
        line = m.wait_for((FIRST_DIALOG, GUEST_CRASH), 900)
        if FIRST_DIALOG not in line:
            raise AssertionError(f"a guest program crashed before the first dialog: "
                                 f"{line.strip()!r}; serial log tail:\n{m.tail()}")


def row_mini_iso(variant, memory, want):
    """Debian's boot menu on the VARIANT netboot tree's mini.iso, then the
    installer's first dialog showing WANT after Enter chose "Install"."""
    def run(tmp):
        iso = kit().asset(f"installer/{variant}/mini.iso", installer=True)
        adapter = default_adapter()
        with Row(f"installer-mini-iso-{variant}", PROG, tmp) as row:
            m = row.machine(["-m", str(memory), "-vga", adapter, "-drive",
                             f"file={iso},format=raw,if=ide,index=2,media=cdrom,readonly=on"],
                            zmp=True)
            m.wait_for("Booting from DVD/CD...", 120)
            path = os.path.join(row.dir, "screen.png")
            screen_until(m, path, ["Debian GNU/Linux installer menu", "Advanced options"], 300)
            r = m.zmp().hmp("sendkey ret")
            if r:
                raise AssertionError(f"sendkey ret: {r!r}")
            screen_until(m, path, want, 900)
            return f"adapter {adapter}"
    return run


def row_window(tmp):
    """The text mini.iso in the program's window: the boot menu and then
    the first dialog are read from captures of the window, and the Enter
    that starts the installer is typed into it."""
    iso = kit().asset("installer/text/mini.iso", installer=True)
    with Row("installer-window", PROG, tmp) as row:
        # The first-start usage guide would cover the installer's menu.
        row.prog, _ = private_program(PROG, row.dir, NO_GUIDE)
        disp = row.display()
        m = row.machine(["-display", "sdl", "-m", "512", "-vga", default_adapter(), "-drive",
                         f"file={iso},format=raw,if=ide,index=2,media=cdrom,readonly=on"],
                        env=disp.env)
        win = disp.find_window("Ombrix", 60)
        path = os.path.join(row.dir, "window.png")

        def window_text():
            return ocr(disp.screenshot(path, win))

        def until(want, seconds):
            deadline = time.monotonic() + seconds
            text = ""
            while time.monotonic() < deadline:
                text = window_text()
                if shows(text, want):
                    return text
                time.sleep(2)
            raise AssertionError(f"the window never showed {want} in {seconds} s; tesseract "
                                 f"read {text!r}")
        menu = ["Debian GNU/Linux installer menu", "Advanced options"]
        until(menu, 300)
        # SDL takes keys only a moment after the window gained the focus:
        # Enter is typed again while the menu still shows.
        for _ in range(5):
            disp.xdotool("windowfocus", "--sync", win)
            time.sleep(0.5)
            disp.key(win, "Return")
            time.sleep(3)
            if not shows(window_text(), menu):
                break
        until([FIRST_DIALOG, "Language:"], 900)


ROWS = [("installer first screen", row_screen),
        ("installer on COM1", row_serial),
        ("installer mini.iso menu", row_mini_iso("text", 512, [FIRST_DIALOG, "Language:"])),
        # The graphical installer wants 534 MiB or more on i386; below that
        # it falls back to the text frontend on the frame buffer.  Only its
        # window has the banner with the release's name.
        ("graphical installer mini.iso", row_mini_iso("gtk", 1024, [FIRST_DIALOG,
                                                                    "debian 12"])),
        ("installer in the window", row_window)]

if __name__ == "__main__":
    rows = [r for r in ROWS if not ONLY or r[0] in ONLY]
    if ONLY and not rows:
        sys.exit(f"no rows named {ONLY}; the rows: {[r[0] for r in ROWS]}")
    sys.exit(run_rows(rows, prefix="zuvo-cdrom-installer-"))

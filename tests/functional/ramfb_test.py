#!/usr/bin/env python3
"""The RAM framebuffer in the real program: Debian's SeaBIOS running its
vgabios-ramfb.bin, which programs the "etc/ramfb" record, read by tesseract
from a screendump and from the SDL window under Xvfb (equal to the
screendump below the menu bar); and a static guest program writing its own
record through the firmware-configuration DMA interface, whose picture the
screendumps show exactly, before and after it changes pixels without a new
record.  Arguments: the program, the fetch script, the guest directory and
the kit's cache directory, then, to run only some rows, their names."""
import os
import sys
import time

from harness import (NO_GUIDE, Row, private_program, fields, image_difference, ocr, pil, run_rows,
                     screendump, text_screen_ink)
import vmvga_test  # noqa: E402  (its screen helpers and the probe pattern)

PROG = sys.argv[1]
# The guest kit from the same arguments as the adapter's rows.
need_kit, expect = vmvga_test.need_kit, vmvga_test.expect
RAMFB = ["-vga", "none", "-device", "ramfb"]


def bios_text(path):
    """The text of a screendump of the VGA BIOS's 8x16 character cells."""
    return ocr(text_screen_ink(path, path + ".ink.png", cell=(8, 16), scale=2))


def row_seabios(tmp):
    """No boot device: the VGA BIOS for ramfb shows SeaBIOS giving up."""
    with Row("ramfb-seabios", PROG, tmp) as row:
        m = row.machine(RAMFB, zmp=True)
        vmvga_test.screen_text(m, os.path.join(row.dir, "screen.png"),
                               ["SeaBIOS", "No bootable device"], read=bios_text)


def row_sdl_window(tmp):
    """The same picture in the SDL window: the window's pixels equal the
    screendump's (below the overlay's menu bar)."""
    with Row("ramfb-sdl", PROG, tmp) as row:
        # A program of its own beside a preferences file that keeps the
        # first-start usage guide closed: the window shows the guest alone.
        row.prog, _ = private_program(PROG, row.dir, NO_GUIDE)
        # The window opens centred at 640x480 and grows to the right and down.
        disp = row.display(width=2048, height=1536)
        m = row.machine(RAMFB + ["-display", "sdl"], zmp=True,
                        env=dict(disp.env, SDL_VIDEODRIVER="x11"))
        dump = os.path.join(row.dir, "screen.png")
        vmvga_test.screen_text(m, dump, ["SeaBIOS", "No bootable device"], read=bios_text)
        win = disp.find_window("^Ombrix")
        Image = pil().Image
        shot = os.path.join(row.dir, "window.png")
        # The text stays on the screen once it is complete; the window
        # shows the refresh after the screendump's.
        deadline = time.monotonic() + 30
        while True:
            screendump(m, dump)
            disp.screenshot(shot, win)
            a, b = Image.open(dump).convert("RGB"), Image.open(shot).convert("RGB")
            frac, worst = 1.0, None
            if a.size == b.size:
                top = 40  # the menu bar covers the top lines of a window
                box = (0, top, a.width, a.height)
                ca, cb = os.path.join(row.dir, "a.png"), os.path.join(row.dir, "b.png")
                a.crop(box).save(ca)
                b.crop(box).save(cb)
                frac, worst = image_difference(ca, cb, tolerance=0)
            if frac == 0 or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        expect(a.size == b.size, f"window {b.size}, screen {a.size}")
        expect(frac == 0, f"the window differs from the screendump: {frac:.3%} of the pixels, "
               f"by up to {worst}")


def row_guest_record(tmp):
    """A record the guest writes itself: 800x600 XRGB8888 over a pattern in
    its RAM; a change of pixels shows without a new record."""
    kit = need_kit()
    initrd = kit.initramfs("ramfb-guest", programs=["ramfb-pattern"],
                           init="ramfb-pattern\n", shell=False)
    with Row("ramfb-guest", PROG, tmp) as row:
        m = row.boot(kit.asset("vmlinuz-686"), initrd, memory="256",
                     append="console=ttyS0 hugepages=2", extra=RAMFB, zmp=True)
        for step in (1, 2):
            f = fields(m.wait_for(f"ZUVO-RAMFB step={step}", 180))
            if step == 1:
                expect((f.get("width"), f.get("height")) == ("800", "600"), f"record: {f}")
            frac, worst = vmvga_test.screen_equals(m, os.path.join(row.dir, f"step{step}.png"),
                                                   vmvga_test.probe_pattern(800, 600, step))
            expect(frac == 0, f"step {step}: {frac:.4%} of the pixels differ (up to {worst})")
            m.send("\n")
        log = m.out.decode(errors="replace")
        expect("ZUVO-RAMFB-ERROR" not in log, "the guest program reported an error")


ROWS = [("seabios", row_seabios), ("sdl", row_sdl_window), ("guest", row_guest_record)]

if __name__ == "__main__":
    only = sys.argv[5:]
    sys.exit(run_rows([r for r in ROWS if not only or r[0] in only], prefix="zuvo-ramfb-"))

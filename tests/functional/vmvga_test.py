#!/usr/bin/env python3
"""The VMware SVGA II adapter in the real program: SeaBIOS running Debian's
vgabios-vmware.bin from the function's option ROM (read back by OCR and from
the text buffer), Debian's 686 kernel writing to the VGA text console and to
a VESA frame buffer, and a static guest program talking to the adapter's
registers and the backdoor as a driver does, whose configuration dump the
host's lspci decodes.  Arguments: the program, the fetch script, the guest
directory and the kit's cache directory, then, to run only some rows,
their names."""
import os
import re
import shutil
import subprocess
import sys
import time

from harness import (AssetError, Files, Kit, Row, fb_pattern_crc, fb_pattern_image, fields,
                     host_memcpy_fps, image_difference, lavapipe_env, need_tool, ocr, pil, run_rows,
                     run_tool, screendump)

PROG = sys.argv[1]
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None
KIT = Kit(GUESTS, CACHE) if GUESTS and CACHE else None
ADAPTER = ["-vga", "vmware"]
# The adapter offering guest-backed objects, command buffers and screen
# targets (its default), named for the rows that need them.
GB_ADAPTER = ADAPTER + ["-global", "vmvga.x-guest-backed=on"]


def need_kit():
    if KIT is None:
        raise AssetError("the test was given no guest and cache directories")
    return KIT


def expect(cond, what):
    if not cond:
        raise AssertionError(what)


def screen_text(m, path, want, timeout=60, read=ocr):
    """Screendumps into PATH until tesseract reads every text of WANT
    (READ gives the text of a screendump); returns the last text read."""
    deadline = time.monotonic() + timeout
    text = ""
    while time.monotonic() < deadline:
        screendump(m, path)
        text = read(path)
        if all(w in text for w in want):
            return text
        time.sleep(1)
    raise AssertionError(f"the screen never showed {want}; tesseract read: {text!r}")


def text_buffer(m, address, chars):
    """The characters (even bytes) of the VGA text buffer at ADDRESS, as
    the monitor's xp reads guest memory."""
    out = m.zmp().hmp(f"xp /{2 * chars}bx {address:#x}")
    data = []
    for line in out.splitlines():
        if ":" in line:
            data += [int(v, 16) for v in re.findall(r"0x([0-9a-f]{2})", line.split(":", 1)[1])]
    return bytes(data[0::2]).decode("latin-1")


def row_seabios(tmp):
    """No boot device: SeaBIOS prints its banner and gives up, through the
    adapter's option ROM, in VGA text mode."""
    with Row("vmvga-seabios", PROG, tmp) as row:
        m = row.machine(ADAPTER, zmp=True)
        screen_text(m, os.path.join(row.dir, "screen.png"), ["SeaBIOS", "No bootable device"])
        banner = text_buffer(m, 0xb8000, 16)
        expect(banner == "SeaBIOS (version", f"the text buffer starts {banner!r}")
        r = m.zmp().hmp("info pci")
        expect("VGA controller: PCI device 15ad:0405" in r, f"info pci: {r}")


def probe_initrd(kit, row, mode):
    return kit.initramfs(row, programs=["svga-probe"],
                         init=f"svga-probe {mode}\n", shell=False)


def lspci_decode(config_lines, row_dir):
    """lspci's reading of the configuration dump the guest printed."""
    need_tool("lspci", "pciutils")
    dump = os.path.join(row_dir, "config.dump")
    with open(dump, "w") as fh:
        fh.write("00:02.0 Class 0300: 15ad:0405\n")
        for line in config_lines:
            fh.write(line + "\n")
    return run_tool(["lspci", "-F", dump, "-nn", "-vv"], "lspci -F")


def row_probe(tmp):
    """The registers and the backdoor as a driver's first steps read them
    (the default adapter offers guest-backed objects and command buffers);
    the configuration space as the guest kernel sees it."""
    kit = need_kit()
    initrd = probe_initrd(kit, "vmvga-probe", "regs")
    with Row("vmvga-probe", PROG, tmp) as row:
        m = row.boot(kit.asset("vmlinuz-686"), initrd, extra=ADAPTER)
        f = fields(m.wait_for("ZUVO-SVGA-REGS", 180))
        want = {"id": "0x90000002", "caps": "0xcdf6bfff", "vram": str(128 << 20),
                "fifo": str(2 << 20), "maxw": "2560", "maxh": "1600"}
        expect(all(f.get(k) == v for k, v in want.items()), f"registers: {f} (want {want})")
        answers = {}
        for _ in range(4):
            b = fields(m.wait_for("ZUVO-SVGA-BACKDOOR", 30))
            answers[b["type"]] = (b["value"], b["ebx"])
        magic = "0x564d5868"
        expect(answers.get("0") == ("0xcdf6bfff", magic), f"backdoor type 0: {answers}")
        expect(answers.get("1") == ("0x000003d7", magic), f"backdoor type 1: {answers}")
        expect(answers.get("2") == ("0x00000000", magic), f"backdoor type 2: {answers}")
        expect(answers.get("3", ("",))[0] == "0xffffffff", f"backdoor type 3: {answers}")
        config = []
        for _ in range(16):
            config.append(m.wait_for("ZUVO-SVGA-CONFIG", 30).split("ZUVO-SVGA-CONFIG ", 1)[1])
        m.wait_for("ZUVO-SVGA-DONE", 30)
    decoded = lspci_decode(config, row.dir)
    expect("VGA compatible controller [0300]" in decoded and "[15ad:0405]" in decoded,
           f"lspci: {decoded}")
    expect("Capabilities: [40] Vendor Specific Information" in decoded, f"lspci: {decoded}")
    expect("Interrupt: pin A" in decoded, f"lspci: {decoded}")


def row_fifo(tmp):
    """The command FIFO as a driver's first use of it: 1500 NOPs and a fence
    drained by polling BUSY, a fence without its value left at the head of
    the ring, and no interrupt with the mask clear."""
    kit = need_kit()
    initrd = probe_initrd(kit, "vmvga-fifo", "fifo")
    with Row("vmvga-fifo", PROG, tmp) as row:
        m = row.boot(kit.asset("vmlinuz-686"), initrd, extra=ADAPTER)
        f = fields(m.wait_for("ZUVO-SVGA-FIFO ", 180))
        expect(f.get("fence") == "42" and f.get("stop") == f.get("next") and
               f.get("busy") == "0", f"after the NOPs and the fence: {f}")
        expect(f.get("next") == "0x%08x" % (4096 + 4 * 1502), f"NEXT_CMD: {f}")
        p = fields(m.wait_for("ZUVO-SVGA-FIFO-PARTIAL", 30))
        expect(p.get("stop") == p.get("at") and p.get("busy") == "1",
               f"a fence without its value: {p}")
        q = fields(m.wait_for("ZUVO-SVGA-IRQ", 30))
        expect(q.get("status") == "0x00000000", f"the interrupt status: {q}")
        m.wait_for("ZUVO-SVGA-DONE", 30)
        log = m.out.decode(errors="replace")
        expect("nobody cared" not in log, "an interrupt reached the kernel with no owner")


def row_cursor(tmp):
    """The hardware cursor as a driver defines and moves it: a 32x32 mono
    and a 64x64 alpha cursor through the FIFO pass STOP, and the cursor-
    bypass words are taken: CURSOR_LAST_UPDATED follows CURSOR_COUNT."""
    kit = need_kit()
    initrd = probe_initrd(kit, "vmvga-cursor", "cursor")
    with Row("vmvga-cursor", PROG, tmp) as row:
        m = row.boot(kit.asset("vmlinuz-686"), initrd, extra=ADAPTER)
        f = fields(m.wait_for("ZUVO-SVGA-CURSOR-DEFINED", 180))
        # 8 + 32 + 32 words, then 6 + 4096, from MIN.
        expect(f.get("next") == "0x%08x" % (4096 + 4 * (72 + 4102)), f"NEXT_CMD: {f}")
        expect(f.get("stop") == f.get("next") and f.get("busy") == "0",
               f"after the two definitions: {f}")
        for count in (1, 2):
            b = fields(m.wait_for("ZUVO-SVGA-CURSOR-BYPASS", 30))
            expect(b.get("count") == str(count) and b.get("last") == str(count),
                   f"the bypass words: {b}")
        m.wait_for("ZUVO-SVGA-DONE", 30)


def row_text_console(tmp):
    """The kernel's VGA text console (vgacon) on the adapter: a line written
    to /dev/tty0 is on the screen."""
    kit = need_kit()
    mark = "marker on the text console 4711"
    initrd = kit.initramfs("vmvga-tty0", init=f"echo '{mark}' > /dev/tty0\necho ZUVO-TTY0\n",
                           shell=False)
    with Row("vmvga-tty0", PROG, tmp) as row:
        m = row.boot(kit.asset("vmlinuz-686"), initrd, extra=ADAPTER, zmp=True)
        m.wait_for("ZUVO-TTY0", 180)
        screen_text(m, os.path.join(row.dir, "tty0.png"), [mark])


def dac_colour(i):
    """DAC entry I of vga-modes.asm in 8 bits a channel, as the VGA core
    widens 6-bit values."""
    def c8(v):
        return (v << 2) | ((v & 1) * 3)
    return (c8(i & 63), c8((7 * i) & 63), c8((63 - i) & 63))


def vga_modes_image(mode):
    """What vga-modes.asm draws in MODE (0x13 or 0x12)."""
    pil()
    from PIL import Image
    if mode == 0x13:
        # 320 x 200, each pixel shown as 2 x 2 (the mode's clock halving and
        # double scan).
        img = Image.new("RGB", (320, 200))
        img.putdata([dac_colour((x + 2 * y) & 255) for y in range(200) for x in range(320)])
        return img.resize((640, 400), Image.NEAREST)
    # The attribute palette of mode 12h picks the DAC entry of each colour.
    attr = [0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x14, 0x07, 0x38, 0x39, 0x3a, 0x3b, 0x3c,
            0x3d, 0x3e, 0x3f]
    img = Image.new("RGB", (640, 480))
    img.putdata([dac_colour(attr[((x >> 5) + (y >> 5)) & 15]) for y in range(480)
                 for x in range(640)])
    return img


def row_vga_modes(tmp):
    """A Multiboot kernel sets modes 13h and 12h from their register tables;
    each screendump is the pattern it drew, pixel for pixel."""
    need_tool("nasm", "nasm")
    from boot_test import build_small_kernel
    with Row("vmvga-vga-modes", PROG, tmp) as row:
        kernel = build_small_kernel("vga-modes", row.dir)
        m = row.machine(["-m", "64", "-kernel", kernel] + ADAPTER, zmp=True)
        for mode, marker in ((0x13, "ZUVO-VGA-13H"), (0x12, "ZUVO-VGA-12H")):
            m.wait_for(marker, 60)
            path = os.path.join(row.dir, f"mode{mode:x}.png")
            want = vga_modes_image(mode)
            deadline = time.monotonic() + 20
            while True:
                screendump(m, path)
                frac, worst = image_difference(path, want, tolerance=0)
                if frac == 0 or time.monotonic() > deadline:
                    break
                time.sleep(0.5)
            expect(frac == 0, f"mode {mode:x}h: {frac:.4%} of the pixels differ (up to {worst})")
            if mode == 0x13:
                m.send("n")


def row_vesafb(tmp):
    """vga=0x317 through the adapter's VBE: the kernel's VESA frame buffer in
    1024x768x16, and a pattern written to /dev/fb0 is the screen, pixel for
    pixel."""
    kit = need_kit()
    script = ("for v in /sys/class/vtconsole/vtcon*/bind; do echo 0 > $v; done 2>/dev/null\n"
              "fbpattern /dev/fb0\n")
    initrd = kit.initramfs("vmvga-vesafb", programs=["fbpattern"], init=script, shell=False)
    with Row("vmvga-vesafb", PROG, tmp) as row:
        m = row.boot(kit.asset("vmlinuz-686"), initrd, append="console=ttyS0 vga=0x317",
                     extra=ADAPTER, zmp=True)
        m.wait_for("vesafb: mode is 1024x768x16", 180)
        f = fields(m.wait_for("ZUVO-FB-DONE", 120))
        expect((f.get("width"), f.get("height"), f.get("bpp")) == ("1024", "768", "16"),
               f"the frame buffer's mode: {f}")
        expect(f.get("crc32") == "%08x" % fb_pattern_crc(f), f"the frame buffer's pixels: {f}")
        path = os.path.join(row.dir, "fb.png")
        want = fb_pattern_image(1024, 768)
        deadline = time.monotonic() + 30
        while True:
            screendump(m, path)
            # 16-bit pixels widen to 8 bits a channel: within 8 of the bars.
            frac, worst = image_difference(path, want, tolerance=8)
            if frac == 0 or time.monotonic() > deadline:
                break
            time.sleep(1)
        expect(frac == 0, f"the screen differs from the pattern in {frac:.4%} of the pixels "
                          f"(up to {worst})")


def probe_pattern(width, height, step):
    """What svga-probe display draws in STEP, written from its description."""
    Image = pil().Image
    img = Image.new("RGB", (width, height))
    img.putdata([((x * 3 + step) & 255, (y * 5) & 255, (x ^ y) & 255)
                 for y in range(height) for x in range(width)])
    return img


def screen_equals(m, path, want, timeout=30):
    """Screendumps into PATH until it equals WANT pixel for pixel."""
    deadline = time.monotonic() + timeout
    while True:
        screendump(m, path)
        frac, worst = image_difference(path, want, tolerance=0)
        if frac == 0 or time.monotonic() > deadline:
            return frac, worst
        time.sleep(0.5)


def row_svga_display(tmp):
    """A mode set through the registers and drawn into BAR1 is the screen;
    a second mode with its own pitch shown after an UPDATE through the
    FIFO; with SVGA off the kernel's text console is back."""
    kit = need_kit()
    mark = "marker on the text console 5150"
    script = f"echo '{mark}' > /dev/tty0\nsvga-probe display\n"
    initrd = kit.initramfs("vmvga-display", programs=["svga-probe"], init=script, shell=False)
    with Row("vmvga-display", PROG, tmp) as row:
        m = row.boot(kit.asset("vmlinuz-686"), initrd, extra=ADAPTER, zmp=True)
        for step, (w, h, pitch) in ((1, (1024, 768, 4096)), (2, (800, 600, 3328))):
            f = fields(m.wait_for(f"ZUVO-SVGA-DISPLAY step={step}", 180))
            expect((f.get("width"), f.get("height"), f.get("pitch")) ==
                   (str(w), str(h), str(pitch)), f"step {step}: {f}")
            frac, worst = screen_equals(m, os.path.join(row.dir, f"step{step}.png"),
                                        probe_pattern(w, h, step))
            expect(frac == 0, f"step {step}: {frac:.4%} of the pixels differ (up to {worst})")
            m.send("\n")
        m.wait_for("ZUVO-SVGA-DISPLAY-OFF", 30)
        screen_text(m, os.path.join(row.dir, "text.png"), [mark])


def row_svga_gmr(tmp):
    """Guest memory regions carry the screen: an unbacked 800x600 screen
    object filled by a GMRFB blit from a GMR2 of the guest's own pages is
    the screen, pixel for pixel, and blitted back into a second GMR it
    compares equal in the guest; the same from a GMR whose descriptor chain
    has a link."""
    kit = need_kit()
    initrd = probe_initrd(kit, "vmvga-gmr", "gmr")
    with Row("vmvga-gmr", PROG, tmp) as row:
        m = row.boot(kit.asset("vmlinuz-686"), initrd, extra=ADAPTER, zmp=True)
        for step, source in ((3, "1"), (4, "3")):
            f = fields(m.wait_for(f"ZUVO-SVGA-GMR step={step}", 180))
            expect(f.get("source") == source and f.get("readback") == "match" and
                   f.get("stop") == f.get("next"), f"step {step}: {f}")
            frac, worst = screen_equals(m, os.path.join(row.dir, f"gmr{step}.png"),
                                        probe_pattern(800, 600, step))
            expect(frac == 0, f"step {step}: {frac:.4%} of the pixels differ (up to {worst})")
            m.send("\n")
        m.wait_for("ZUVO-SVGA-DONE", 30)


# The test card of "svga-probe card", drawn from the command set's rules
# (raster operations bytewise, patterns from the screen origin, glyph bits
# most significant first, the "over" blend with products a*b/255 rounded
# as the adapter rounds them), independently of the adapter's code.
CARD_BITMAP = [0xF0, 0xC0, 0x88, 0x11, 0x03, 0x0F, 0x01, 0x80]
CARD_FONT = [[0x7E, 0x06, 0x0C, 0x18, 0x30, 0x60, 0x7E, 0x00],
             [0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x3C, 0x00],
             [0x66, 0x66, 0x66, 0x66, 0x66, 0x3C, 0x18, 0x00],
             [0x3C, 0x66, 0x66, 0x66, 0x66, 0x66, 0x3C, 0x00]]


def card_image():
    W, H = 800, 600
    px = [0x204060] * (W * H)

    def fill(c, x, y, w, h):
        for r in range(y, y + h):
            px[r * W + x:r * W + x + w] = [c] * w

    def copy(sx, sy, dx, dy, w, h):
        src = [px[(sy + r) * W + sx:(sy + r) * W + sx + w] for r in range(h)]
        for r in range(h):
            px[(dy + r) * W + dx:(dy + r) * W + dx + w] = src[r]

    def xor(c, x, y, w, h):
        for r in range(y, y + h):
            for col in range(x, x + w):
                px[r * W + col] ^= c

    fill(0xFF8000, 40, 40, 200, 100)
    copy(40, 40, 60, 60, 200, 100)
    xor(0xFFFF00, 300, 50, 150, 150)
    xor(0xFFFF00, 350, 100, 150, 150)
    for Y in range(300, 400):
        for X in range(53, 353):
            bit = CARD_BITMAP[Y % 8] >> (7 - X % 8) & 1
            px[Y * W + X] = 0xFFFFFF if bit else 0x000080

    def glyph(x, y, g, fg, clip=None, bg=None):
        x0, y0, x1, y1 = x, y, x + 8, y + 8
        if clip:
            cx, cy, cw, ch = clip
            x0, y0 = max(x0, cx), max(y0, cy)
            x1, y1 = min(x1, cx + cw), min(y1, cy + ch)
        for Y in range(y0, y1):
            for X in range(x0, x1):
                if g[Y - y] >> (7 - (X - x)) & 1:
                    px[Y * W + X] = fg
                elif bg is not None:
                    px[Y * W + X] = bg

    for c, g in enumerate(CARD_FONT):
        glyph(400 + 10 * c, 420, g, 0x00FF00)
    for c, g in enumerate(CARD_FONT):
        glyph(400 + 10 * c, 440, g, 0xFFFF00, clip=(400, 442, 40, 4), bg=0x400040)

    def mul(a, b):
        t = a * b + 128
        return (t + t // 256) // 256

    for y in range(64):
        for x in range(64):
            sa, sr, sg, sb = x * 4, y * 4, 0x80, 255 - x * 4
            i = (500 + y) * W + 700 + x
            d = px[i]
            dr, dg, db = d >> 16 & 255, d >> 8 & 255, d & 255
            out = [min(255, mul(s, 255) + mul(dc, 255 - sa))
                   for s, dc in ((sr, dr), (sg, dg), (sb, db))]
            px[i] = out[0] << 16 | out[1] << 8 | out[2]

    Image = pil().Image
    img = Image.new("RGB", (W, H))
    img.putdata([(v >> 16 & 255, v >> 8 & 255, v & 255) for v in px])
    return img


def row_svga_card(tmp):
    """A test card drawn through the FIFO (fills, an overlapping copy, xor
    fills, a bitmap pattern, glyphs plain and clipped, a surface blend in
    VRAM) is the screen the model draws, pixel for pixel; every command is
    consumed and both surfaces' counters advance once."""
    kit = need_kit()
    initrd = probe_initrd(kit, "vmvga-card", "card")
    with Row("vmvga-card", PROG, tmp) as row:
        m = row.boot(kit.asset("vmlinuz-686"), initrd, extra=ADAPTER, zmp=True)
        f = fields(m.wait_for("ZUVO-SVGA-CARD", 180))
        expect(f.get("stop") == f.get("next") and f.get("busy") == "0" and
               f.get("src-counter") == "1" and f.get("dst-counter") == "1", f"card: {f}")
        path = os.path.join(row.dir, "card.png")
        want = card_image()
        want.save(os.path.join(row.dir, "card-model.png"))
        frac, worst = screen_equals(m, path, want)
        expect(frac == 0, f"{frac:.4%} of the pixels differ (up to {worst})")
        m.send("\n")
        m.wait_for("ZUVO-SVGA-DONE", 30)


def drm_pattern(width, height):
    """The test card the vmwgfx rows write to the frame buffer: pixel (x, y)
    as (red, green, blue)."""
    return [((x * 3) & 255, (y * 5) & 255, (x ^ y) & 255) for y in range(height)
            for x in range(width)]


def drm_pattern_bytes(width, height):
    """drm_pattern as x8r8g8b8 little-endian words (bytes B, G, R, X)."""
    return b"".join(bytes((b, g, r, 0)) for r, g, b in drm_pattern(width, height))


def drm_pattern_image(width, height):
    img = pil().Image.new("RGB", (width, height))
    img.putdata(drm_pattern(width, height))
    return img


def text_buffer_write(text, row):
    """A shell line that writes TEXT (grey on black) into line ROW of the
    VGA text buffer through /dev/mem."""
    cells = "".join("\\%03o\\007" % ord(c) for c in text)
    return (f"printf '{cells}' | dd of=/dev/mem bs=1 seek={0xb8000 + 160 * row} "
            "conv=notrunc 2>/dev/null\n")


VMWGFX_LOG_BAD = ("FIFO reserve failed", "device error", "Call Trace", "BUG:", "WARNING:",
                  "Command buffer", "command buffer contexts", "Device context command failed",
                  "SVGA device lockup")
FB_W, FB_H = 1280, 800


def row_vmwgfx(tmp):
    """Debian's vmwgfx driver on the adapter offering guest-backed objects:
    it finds SVGA 2 with command buffers and drives screen targets,
    registers its DRM card with a Virtual connector and its frame buffer; a test card written to /dev/fb0 with dd is the screen,
    pixel for pixel; after rmmod the adapter is back in VGA text mode.

    The kernel unregisters its VGA text console when the driver takes the
    device over, so after the unload /dev/tty0 reaches only the dummy
    console: the marker is written into the text buffer itself."""
    kit = need_kit()
    mark = "marker after the unload 6502"
    script = (
        "echo ZUVO-DRM card0=$(test -d /sys/class/drm/card0 && echo 1 || echo 0)\n"
        "for c in /sys/class/drm/card0-*; do\n"
        "  echo ZUVO-CONNECTOR name=${c##*/card0-} status=$(cat $c/status)"
        " m1024=$(grep -cx 1024x768 $c/modes)\n"
        "done\n"
        "echo ZUVO-FB0 size=$(cat /sys/class/graphics/fb0/virtual_size)"
        " bpp=$(cat /sys/class/graphics/fb0/bits_per_pixel)\n"
        "echo 0 > /sys/class/graphics/fbcon/cursor_blink\n"
        "for v in /sys/class/vtconsole/vtcon*/bind; do echo 0 > $v; done 2>/dev/null\n"
        "sleep 1\n"
        "dd if=/card.raw of=/dev/fb0 bs=65536 2>/dev/null\n"
        "echo ZUVO-FB-WRITTEN rc=$?\n"
        "read go\n"
        "rmmod vmwgfx\n"
        "echo ZUVO-RMMOD rc=$?\n"
        f"echo '{mark}' > /dev/tty0\n"
        + text_buffer_write(mark, 12) +
        "echo ZUVO-MARKED\n")
    initrd = kit.initramfs("vmvga-vmwgfx", modules=["vmwgfx"],
                           files={"card.raw": drm_pattern_bytes(FB_W, FB_H)},
                           init=script, shell=False)
    with Row("vmvga-vmwgfx", PROG, tmp) as row:
        m = row.boot(kit.asset("vmlinuz-686"), initrd, extra=GB_ADAPTER, zmp=True)
        m.wait_for("ZUVO-MODULE-LOADED vmwgfx", 240)
        d = fields(m.wait_for("ZUVO-DRM", 60))
        expect(d.get("card0") == "1", f"/sys/class/drm/card0: {d}")
        c = fields(m.wait_for("ZUVO-CONNECTOR", 30))
        expect(c.get("name", "").startswith("Virtual") and c.get("status") == "connected" and
               c.get("m1024") == "1", f"the first connector: {c}")
        f = fields(m.wait_for("ZUVO-FB0", 30))
        expect(f.get("size") == f"{FB_W},{FB_H}" and f.get("bpp") == "32",
               f"/sys/class/graphics/fb0: {f}")
        w = fields(m.wait_for("ZUVO-FB-WRITTEN", 60))
        expect(w.get("rc") == "0", f"dd to /dev/fb0: {w}")
        shot = os.path.join(row.dir, "fb0.png")
        frac, worst = screen_equals(m, shot, drm_pattern_image(FB_W, FB_H))
        if frac and os.environ.get("ZUVO_KEEP_SHOTS"):
            shutil.copy(shot, os.environ["ZUVO_KEEP_SHOTS"])
        expect(frac == 0, f"the screen differs from /dev/fb0 in {frac:.4%} of the pixels "
                          f"(up to {worst})")
        m.send("\n")
        r = fields(m.wait_for("ZUVO-RMMOD", 60))
        expect(r.get("rc") == "0", f"rmmod vmwgfx: {r}")
        m.wait_for("ZUVO-MARKED", 30)
        screen_text(m, os.path.join(row.dir, "text.png"), [mark])
        log = m.out.decode(errors="replace")
        expect("Running on SVGA version 2." in log, "the kernel log lacks the SVGA version")
        expect_guest_backed(log)
        for bad in VMWGFX_LOG_BAD:
            expect(bad not in log, f"the kernel log has {bad!r}")
        m.stop()
        with open(m.err_path, errors="replace") as fh:
            expect("VMVGA-" not in fh.read(), "diagnostic lines without a capture")


def row_vmwgfx_savevm(tmp):
    """vmwgfx on screen targets shows a test card; savevm; the guest writes
    the inverted card, which is the screen; loadvm brings the first card
    back pixel for pixel, and the guest keeps drawing: the inverted card it
    writes again after the load is the screen too."""
    kit = need_kit()
    pil()
    from PIL import ImageOps
    import zcow2img
    card = drm_pattern_bytes(FB_W, FB_H)
    inverted = bytes(255 - b for b in card)
    script = (
        "echo 0 > /sys/class/graphics/fbcon/cursor_blink\n"
        "for v in /sys/class/vtconsole/vtcon*/bind; do echo 0 > $v; done 2>/dev/null\n"
        "sleep 1\n"
        "dd if=/card.raw of=/dev/fb0 bs=65536 2>/dev/null\n"
        "echo ZUVO-CARD rc=$?\n"
        "while read go; do\n"
        "  dd if=/inverted.raw of=/dev/fb0 bs=65536 2>/dev/null\n"
        "  echo ZUVO-INVERTED rc=$?\n"
        "done\n")
    initrd = kit.initramfs("vmvga-vmwgfx-savevm", modules=["vmwgfx"],
                           files={"card.raw": card, "inverted.raw": inverted},
                           init=script, shell=False)
    first = drm_pattern_image(FB_W, FB_H)
    second = ImageOps.invert(first)

    def hmp(m, line):
        r = m.zmp().cmd("human-monitor-command", {"command-line": line})
        expect("return" in r, f"{line}: {r}")
        return r["return"].strip()

    def shows(m, name, want, what):
        frac, worst = screen_equals(m, os.path.join(row.dir, name), want)
        expect(frac == 0, f"{what}: the screen differs in {frac:.4%} of the pixels "
                          f"(up to {worst})")

    with Row("vmvga-vmwgfx-savevm", PROG, tmp) as row:
        scratch = os.path.join(row.dir, "scratch.zcow2")
        img, _ = zcow2img.pack(b"", 16, size=16 << 20)
        with open(scratch, "wb") as f:
            f.write(img)
        extra = GB_ADAPTER + ["-drive", f"file={scratch},format=zcow2,if=none,id=s0"]
        m = row.boot(kit.asset("vmlinuz-686"), initrd, extra=extra, zmp=True)
        m.wait_for("ZUVO-MODULE-LOADED vmwgfx", 240)
        expect("rc=0" in m.wait_for("ZUVO-CARD", 120), "dd of the card to /dev/fb0")
        shows(m, "saved.png", first, "before the save")
        expect(hmp(m, "savevm s1") == "", "savevm s1")
        m.send("\n")
        expect("rc=0" in m.wait_for("ZUVO-INVERTED", 60), "dd of the inverted card")
        shows(m, "changed.png", second, "after the change")
        expect(hmp(m, "loadvm s1") == "", "loadvm s1")
        shows(m, "loaded.png", first, "after the load")
        m.send("\n")
        expect("rc=0" in m.wait_for("ZUVO-INVERTED", 60), "dd after the load")
        shows(m, "drawn.png", second, "drawn after the load")
        log = m.out.decode(errors="replace")
        expect_guest_backed(log)
        for bad in VMWGFX_LOG_BAD:
            expect(bad not in log, f"the kernel log has {bad!r}")


def vmwgfx_capabilities(log):
    """The capability names of vmwgfx's "[drm] Capabilities:" line."""
    m = re.search(r"\[drm\] Capabilities: ([^\n]*)", log)
    expect(m, "the kernel log has no capability line")
    return [c.strip() for c in m.group(1).split(",") if c.strip()]


def expect_guest_backed(log):
    """The driver took the guest-backed road: command buffers and
    guest-backed objects offered, MOB limits read, screen targets used."""
    caps = vmwgfx_capabilities(log)
    for want in ("command buffers", "command buffers 2", "gbobject"):
        expect(want in caps, f"the capability line lacks {want!r}: {caps}")
    for want in ("[drm] MOB limits:", "Screen Target display unit initialized",
                 "Using command buffers with DMA pool."):
        expect(want in log, f"the kernel log lacks {want!r}")


def row_vmwgfx_3d(tmp):
    """vmwgfx on the adapter with its host renderer on lavapipe: the driver
    finds 3D and the DX interface, which the adapter offers by default once
    its Direct3D 11 device is ready, and reports shader model 5.
    Pointed at a Vulkan device that does not exist, the same boot reports no
    3D, and the adapter's realize message names the device."""
    kit = need_kit()
    initrd = kit.initramfs("vmvga-vmwgfx-3d", modules=["vmwgfx"],
                           init="echo ZUVO-3D-DONE\n", shell=False)
    with Row("vmvga-vmwgfx-3d", PROG, tmp) as row:
        m = row.boot(kit.asset("vmlinuz-686"), initrd, extra=ADAPTER, env=lavapipe_env())
        m.wait_for("ZUVO-3D-DONE", 240)
        log = m.out.decode(errors="replace")
        m.stop()
        caps = vmwgfx_capabilities(log)
        expect("3D" in caps, "vmwgfx does not see 3D")
        expect("dx" in caps, f"vmwgfx does not see DX: {caps}")
        expect("[drm] Available shader model: SM_5." in log,
               "the kernel log lacks the shader model 5 line")
        for bad in VMWGFX_LOG_BAD:
            expect(bad not in log, f"the kernel log has {bad!r}")
        with open(m.err_path, errors="replace") as fh:
            err = fh.read()
        expect("VMVGA: warning" not in err, f"the renderer warned: {err}")
    with Row("vmvga-vmwgfx-no3d", PROG, tmp) as row:
        m = row.boot(kit.asset("vmlinuz-686"), initrd, extra=ADAPTER,
                     env=lavapipe_env(ZUVO_VULKAN_DEVICE="no-such-gpu"))
        m.wait_for("ZUVO-3D-DONE", 240)
        log = m.out.decode(errors="replace")
        m.stop()
        caps = vmwgfx_capabilities(log)
        expect("3D" not in caps and "dx" not in caps, f"vmwgfx sees 3D or DX without a device: "
                                                      f"{caps}")
        with open(m.err_path, errors="replace") as fh:
            err = fh.read()
        want = ("VMVGA: warning: 3D acceleration was requested, but DXVK initialization failed: "
                "DXVK D3D9 device creation failed (HRESULT 0x8876086a): no Vulkan device "
                "matches ZUVO_VULKAN_DEVICE=no-such-gpu\n")
        expect(want in err, f"the realize message is not {want!r}: {err}")


def row_vmwgfx_diagnostics(tmp):
    """The adapter's diagnostic capture while vmwgfx draws, ended by a
    system_reset from the human monitor: standard error holds flight
    reports, one first-occurrence line per command id, and the reset's
    final report counting the screen, blit and fence commands.  Without
    -ombrixdebugmode asking for the capture fails at start-up.  The debug
    mode starts the host renderer, whose Direct3D 11 device would bring DX
    and with it the guest-backed road: the row keeps to the screen objects
    it counts."""
    kit = need_kit()
    script = ("echo 0 > /sys/class/graphics/fbcon/cursor_blink\n"
              "dd if=/dev/urandom of=/dev/fb0 bs=65536 count=16 2>/dev/null\n"
              "sleep 2\n"
              "echo ZUVO-DRAWN\n")
    initrd = kit.initramfs("vmvga-vmwgfx-diag", modules=["vmwgfx"], init=script, shell=False)
    with Row("vmvga-vmwgfx-diag", PROG, tmp) as row:
        m = row.boot(kit.asset("vmlinuz-686"), initrd,
                     extra=ADAPTER + ["-ombrixdebugmode", "on", "-global", "vmvga.debug-log=on",
                                      "-global", "vmvga.x-guest-backed=off"],
                     hmp=True)
        m.wait_for("ZUVO-DRAWN", 240)
        time.sleep(1)
        m.hmp("system_reset")
        time.sleep(2)
        m.stop()
        with open(m.err_path, errors="replace") as fh:
            err = fh.read().splitlines()
    expect(any(l.startswith("VMVGA-FLIGHT ") for l in err), "no VMVGA-FLIGHT line")
    firsts = [fields(l).get("cmd") for l in err if l.startswith("VMVGA-FIFO-FIRST ")]
    expect(firsts and len(firsts) == len(set(firsts)),
           f"first-occurrence lines by id: {firsts}")
    at = max((i for i, l in enumerate(err) if l.startswith("VMVGA-FLIGHT reason=reset ")),
             default=None)
    expect(at is not None, "no final report of the reset")
    counts = {}
    for l in err[at:]:
        if l.startswith("VMVGA-FIFO-COUNT "):
            f = fields(l)
            counts[f["name"]] = int(f["count"])
    for name in ("SVGA_CMD_DEFINE_SCREEN", "SVGA_CMD_BLIT_GMRFB_TO_SCREEN", "SVGA_CMD_FENCE"):
        expect(counts.get(name, 0) >= 1, f"the reset's counts: {counts}")
    # The sampled blit lines: hashes in every one, the present lines' images
    # hashed, and no more than the first 16 blits and every 64th after.
    hexword = re.compile(r"0x[0-9a-f]{8}$")
    blits = [fields(l) for l in err if l.startswith("VMVGA-SCREEN-BLIT ")]
    expect(blits, "no VMVGA-SCREEN-BLIT line")
    for b in blits:
        expect(all(hexword.match(b.get(k, "")) for k in ("before", "source-hash", "after")),
               f"a blit line's hashes: {b}")
    presents = [fields(l) for l in err if l.startswith("VMVGA-PRESENT ")]
    expect(presents and all(p.get("reason") == "g2s" and p.get("frontend-hash-valid") == "1" and
                            "1" in (p.get("backing-hash-valid"), p.get("mirror-hash-valid"))
                            for p in presents), f"the present lines: {presents[:3]}")
    g2s = max((int(fields(l)["g2s"]) for l in err if l.startswith("VMVGA-SCREEN-STATS ")),
              default=0)
    expect(len(blits) <= 16 + g2s // 64, f"{len(blits)} blit lines for {g2s} blits")
    # Without the debug mode the capture cannot start.
    with Row("vmvga-diag-refused", PROG, tmp) as row:
        p = subprocess.run([PROG, "-nodefaults", "-display", "none"] + ADAPTER +
                           ["-global", "vmvga.debug-log=on"], cwd=row.dir, capture_output=True,
                           text=True, timeout=60)
    expect(p.returncode != 0 and "Ombrix diagnostics are disabled; launch with -ombrixdebugmode "
           "simple or on" in p.stderr and "VMVGA-" not in p.stderr,
           f"debug-log without the debug mode: rc={p.returncode} {p.stderr!r}")


def row_drmtest(tmp):
    """A DRM client on the vmwgfx driver: dumb buffers shown at 800x600 and
    1280x1024 through SETCRTC and DIRTYFB are the screen, pixel for pixel; a
    64x64 cursor is defined and moved; then full-screen DIRTYFB updates of
    1024x768 per second inside the guest, beside the host's memcpy frames
    per second (goal: at least 60 updates a second)."""
    kit = need_kit()
    script = ("for v in /sys/class/vtconsole/vtcon*/bind; do echo 0 > $v; done 2>/dev/null\n"
              "drmtest 800x600 1280x1024\n"
              "drmtest --bench\n")
    initrd = kit.initramfs("vmvga-drmtest", modules=["vmwgfx"], programs=["drmtest"],
                           init=script, shell=False)
    with Row("vmvga-drmtest", PROG, tmp) as row:
        m = row.boot(kit.asset("vmlinuz-686"), initrd, extra=ADAPTER, zmp=True)
        m.wait_for("ZUVO-MODULE-LOADED vmwgfx", 240)
        c = fields(m.wait_for("ZUVO-DRMTEST-CURSOR", 120))
        expect(c.get("moves") == "4", f"the cursor: {c}")
        for w, h in ((800, 600), (1280, 1024)):
            f = fields(m.wait_for("ZUVO-DRMTEST-MODE", 120))
            expect((f.get("width"), f.get("height")) == (str(w), str(h)), f"drmtest: {f}")
            frac, worst = screen_equals(m, os.path.join(row.dir, f"drm{w}.png"),
                                        drm_pattern_image(w, h))
            expect(frac == 0, f"{w}x{h}: {frac:.4%} of the pixels differ (up to {worst})")
            m.send("\n")
        m.wait_for("ZUVO-DRMTEST-DONE", 30)
        b = fields(m.wait_for("ZUVO-DRMTEST-BENCH", 60))
        ups = int(b["updates"]) / float(b["seconds"])
        fps = host_memcpy_fps(1024, 768)
        print(f"drmtest: {ups:.1f} full-screen 1024x768 DIRTYFB updates/s in the guest; "
              f"host memcpy {fps:.1f} frames/s (goal 60 updates/s)")
        log = m.out.decode(errors="replace")
        expect("ZUVO-DRMTEST-ERROR" not in log, "drmtest reported an error")
        for bad in VMWGFX_LOG_BAD:
            expect(bad not in log, f"the kernel log has {bad!r}")


def row_drm_mode_change(tmp):
    """drmtest switches from 800x600 to 1280x1024 on the screen targets of
    vmwgfx; screendumps taken every 50 ms while it happens each show the old
    picture or the new one, never an all-black frame, and the last one the
    new picture."""
    kit = need_kit()
    pil()
    from PIL import Image, ImageChops
    script = ("for v in /sys/class/vtconsole/vtcon*/bind; do echo 0 > $v; done 2>/dev/null\n"
              "drmtest 800x600 1280x1024\n")
    initrd = kit.initramfs("vmvga-mode-change", modules=["vmwgfx"], programs=["drmtest"],
                           init=script, shell=False)
    old = drm_pattern_image(800, 600).convert("RGB")
    new = drm_pattern_image(1280, 1024).convert("RGB")

    def same(img, want):
        return img.size == want.size and ImageChops.difference(img, want).getbbox() is None

    with Row("vmvga-mode-change", PROG, tmp) as row:
        m = row.boot(kit.asset("vmlinuz-686"), initrd, extra=GB_ADAPTER, zmp=True)
        m.wait_for("ZUVO-MODULE-LOADED vmwgfx", 240)
        f = fields(m.wait_for("ZUVO-DRMTEST-MODE", 120))
        expect(f.get("width") == "800", f"drmtest: {f}")
        frac, worst = screen_equals(m, os.path.join(row.dir, "old.png"), old)
        expect(frac == 0, f"800x600: {frac:.4%} of the pixels differ (up to {worst})")
        seen = len(m.out)
        m.send("\n")
        shots, after = [], None
        deadline = time.monotonic() + 60
        while (after is None or after > 0) and time.monotonic() < deadline:
            path = os.path.join(row.dir, f"shot{len(shots)}.png")
            screendump(m, path)
            shots.append(path)
            if after is None and b"ZUVO-DRMTEST-MODE" in m.out[seen:]:
                after = 10
            elif after is not None:
                after -= 1
            time.sleep(0.05)
        expect(after == 0, "drmtest did not report the second mode")
        kinds = []
        for path in shots:
            img = Image.open(path).convert("RGB")
            if img.getbbox() is None:
                kinds.append("black")
            else:
                kinds.append("old" if same(img, old) else "new" if same(img, new) else "other")
        expect("black" not in kinds and "other" not in kinds,
               f"the screendumps during the change: {kinds}")
        expect(kinds[-1] == "new", f"the last screendump: {kinds}")
        m.send("\n")
        m.wait_for("ZUVO-DRMTEST-DONE", 30)
        log = m.out.decode(errors="replace")
        expect_guest_backed(log)
        for bad in VMWGFX_LOG_BAD:
            expect(bad not in log, f"the kernel log has {bad!r}")
        return f"{kinds.count('old')} screendumps of the old picture, {kinds.count('new')} of the new"


# modetest's default test pattern (SMPTE colour bars, libdrm's
# tests/util/pattern.c) as (red, green, blue): seven bars in the top six
# ninths, seven reversed blue bars in the seventh ninth, and the bottom
# row of -I, white, +Q and black over five sevenths of the width, then
# the three near-black steps over one seventh and black.
SMPTE_TOP = [(192, 192, 192), (192, 192, 0), (0, 192, 192), (0, 192, 0), (192, 0, 192),
             (192, 0, 0), (0, 0, 192)]
SMPTE_MIDDLE = [(0, 0, 192), (19, 19, 19), (192, 0, 192), (19, 19, 19), (0, 192, 192),
                (19, 19, 19), (192, 192, 192)]
SMPTE_BOTTOM = [(0, 33, 76), (255, 255, 255), (50, 0, 106), (19, 19, 19), (9, 9, 9),
                (19, 19, 19), (29, 29, 29), (19, 19, 19)]


def smpte_colour(x, y, width, height):
    """The colour modetest's SMPTE pattern gives pixel (X, Y)."""
    if y < height * 6 // 9:
        return SMPTE_TOP[x * 7 // width]
    if y < height * 7 // 9:
        return SMPTE_MIDDLE[x * 7 // width]
    if x < width * 5 // 7:
        return SMPTE_BOTTOM[x * 4 // (width * 5 // 7)]
    if x < width * 6 // 7:
        return SMPTE_BOTTOM[(x - width * 5 // 7) * 3 // (width // 7) + 4]
    return SMPTE_BOTTOM[7]


def smpte_samples(width, height):
    """Sample points in the middle of every bar of the pattern, away from
    its edges: (x, y, colour)."""
    out = []
    for y, xs in ((height * 3 // 9, [(2 * i + 1) * width // 14 for i in range(7)]),
                  (height * 13 // 18, [(2 * i + 1) * width // 14 for i in range(7)]),
                  (height * 8 // 9, [(2 * i + 1) * (width * 5 // 7) // 8 for i in range(4)] +
                   [width * 5 // 7 + (2 * i + 1) * (width // 7) // 6 for i in range(3)] +
                   [width * 13 // 14])):
        out += [(x, y, smpte_colour(x, y, width, height)) for x in xs]
    return out


def modetest_ids(listing):
    """The connector and CRTC of the first connected connector in the
    output of modetest -c -e -p: the CRTC is the first one that
    connector's first encoder can drive (its possible-CRTC mask indexes the
    CRTC list).  Returns (connector, crtc, connector name)."""
    section, connectors, encoders, crtcs = None, [], {}, []
    for line in listing.replace("\r", "").splitlines():
        if line in ("Encoders:", "Connectors:", "CRTCs:", "Planes:", "Frame buffers:"):
            section = line
            continue
        if section == "Connectors:":
            m = re.match(r"(\d+)\t(\d+)\t(\w+)\t(\S+)\s*\t\d+x\d+\t\t(\d+)\t([\d, ]*)$", line)
            if m:
                connectors.append((int(m.group(1)), m.group(3), m.group(4),
                                   [int(e) for e in m.group(6).split(",") if e.strip()]))
        elif section == "Encoders:":
            m = re.match(r"(\d+)\t(\d+)\t(\w+)\t0x([0-9a-f]{8})\t0x[0-9a-f]{8}", line)
            if m:
                encoders[int(m.group(1))] = int(m.group(4), 16)
        elif section == "CRTCs:":
            m = re.match(r"(\d+)\t(\d+)\t\(-?\d+,-?\d+\)\t\(\d+x\d+\)", line)
            if m:
                crtcs.append(int(m.group(1)))
    connected = [c for c in connectors if c[1] == "connected" and c[3]]
    expect(connected, f"modetest lists no connected connector with an encoder: {connectors}")
    conn, _, name, encs = connected[0]
    mask = encoders.get(encs[0], 0)
    usable = [crtc for i, crtc in enumerate(crtcs) if mask >> i & 1]
    expect(usable, f"encoder {encs[0]} of connector {conn} (mask {mask:#x}) drives none of "
                   f"the CRTCs {crtcs}")
    return conn, usable[0], name


def drm_tests_files(kit):
    """libdrm's test programs with their loader and libraries, as the files
    of an initramfs (the fetch script's drm-tests/ tree at /)."""
    root = kit.asset("drm-tests")
    files = {}
    for dirpath, _, names in os.walk(root):
        for n in names:
            full = os.path.join(dirpath, n)
            files[os.path.relpath(full, root)] = Files.host(full)
    return files


def row_modetest(tmp):
    """libdrm's modetest on vmwgfx's screen targets: the first connected
    connector (a Virtual one) and a CRTC its encoder drives, as modetest
    -c -e -p lists them, set to 1024x768 with modetest's default pattern;
    the screendump is 1024x768 and shows the SMPTE colour bars at a point
    in every bar (modetest marks its frame buffer dirty after the mode
    set, which is what sends the picture to the screen target)."""
    kit = need_kit()
    script = ("for v in /sys/class/vtconsole/vtcon*/bind; do echo 0 > $v; done 2>/dev/null\n"
              "echo ZUVO-MODETEST-LIST\n"
              "modetest -M vmwgfx -c -e -p\n"
              "echo ZUVO-MODETEST-LISTED rc=$?\n"
              "read conn crtc\n"
              "echo ZUVO-MODETEST-SET conn=$conn crtc=$crtc\n"
              "modetest -M vmwgfx -s $conn@$crtc:1024x768\n"
              "echo ZUVO-MODETEST-DONE rc=$?\n")
    initrd = kit.initramfs("vmvga-modetest", modules=["vmwgfx"], files=drm_tests_files(kit),
                           init=script, shell=False)
    samples = smpte_samples(1024, 768)
    with Row("vmvga-modetest", PROG, tmp) as row:
        m = row.boot(kit.asset("vmlinuz-686"), initrd, extra=GB_ADAPTER, zmp=True)
        m.wait_for("ZUVO-MODULE-LOADED vmwgfx", 240)
        f = fields(m.wait_for("ZUVO-MODETEST-LISTED", 120))
        out = m.out.decode(errors="replace")
        listed = re.search(r"ZUVO-MODETEST-LIST\r?\n(.*)ZUVO-MODETEST-LISTED", out, re.S)
        expect(listed, "the serial log lacks modetest's listing")
        listing = listed.group(1)
        expect(f.get("rc") == "0", f"modetest -c -e -p: {f}: {listing[-2000:]}")
        conn, crtc, name = modetest_ids(listing)
        expect(name.startswith("Virtual"), f"connector {conn} is {name!r}")
        m.send(f"{conn} {crtc}\n")
        m.wait_for(f"ZUVO-MODETEST-SET conn={conn} crtc={crtc}", 30)
        m.wait_for("setting mode 1024x768", 60)
        path = os.path.join(row.dir, "modetest.png")
        Image = pil().Image
        deadline = time.monotonic() + 60
        while True:
            screendump(m, path)
            img = Image.open(path).convert("RGB")
            bad = []
            if img.size == (1024, 768):
                for x, y, want in samples:
                    got = img.getpixel((x, y))
                    if max(abs(a - b) for a, b in zip(got, want)) > 2:
                        bad.append(((x, y), got, want))
            if (img.size == (1024, 768) and not bad) or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        expect(img.size == (1024, 768), f"the screendump is {img.size[0]}x{img.size[1]}")
        expect(not bad, f"{len(bad)} of {len(samples)} samples differ from the colour bars "
                        f"((x, y), screen, pattern): {bad}")
        m.send("\n")
        d = fields(m.wait_for("ZUVO-MODETEST-DONE", 60))
        expect(d.get("rc") == "0", f"modetest -s: {d}")
        log = m.out.decode(errors="replace")
        expect_guest_backed(log)
        for bad_line in VMWGFX_LOG_BAD:
            expect(bad_line not in log, f"the kernel log has {bad_line!r}")
        return f"connector {conn} ({name}) on CRTC {crtc}"


def row_vmwgfx_dx(tmp):
    """vmwgfx on a vgpu10 adapter with its renderer on lavapipe, which
    brings DX: the driver finds the DX interface and shader model 4.1 and
    sets up its guest-backed objects and command buffers on it with no
    command error."""
    kit = need_kit()
    initrd = kit.initramfs("vmvga-vmwgfx-dx", modules=["vmwgfx"],
                           init="echo ZUVO-DX-DONE\n", shell=False)
    extra = ADAPTER + ["-global", "vmvga.vgpu=10"]
    with Row("vmvga-vmwgfx-dx", PROG, tmp) as row:
        m = row.boot(kit.asset("vmlinuz-686"), initrd, extra=extra, env=lavapipe_env())
        m.wait_for("ZUVO-DX-DONE", 240)
        log = m.out.decode(errors="replace")
        m.stop()
        caps = vmwgfx_capabilities(log)
        expect("dx" in caps, f"vmwgfx does not see DX: {caps}")
        expect_guest_backed(log)
        expect("[drm] Available shader model: SM4_1." in log,
               "the kernel log lacks the SM4_1 shader model line")
        for bad in VMWGFX_LOG_BAD:
            expect(bad not in log, f"the kernel log has {bad!r}")
        with open(m.err_path, errors="replace") as fh:
            err = fh.read()
        expect("VMVGA: warning" not in err, f"the renderer warned: {err}")


ROWS = [("seabios", row_seabios), ("probe", row_probe), ("fifo", row_fifo),
        ("tty0", row_text_console), ("vga-modes", row_vga_modes),
        ("vesafb", row_vesafb), ("svga-display", row_svga_display),
        ("svga-cursor", row_cursor), ("vmwgfx", row_vmwgfx),
        ("drmtest", row_drmtest), ("drm-mode-change", row_drm_mode_change),
        ("modetest", row_modetest),
        ("svga-gmr", row_svga_gmr), ("svga-card", row_svga_card),
        ("vmwgfx-diagnostics", row_vmwgfx_diagnostics), ("vmwgfx-3d", row_vmwgfx_3d),
        ("vmwgfx-savevm", row_vmwgfx_savevm), ("vmwgfx-dx", row_vmwgfx_dx)]

if __name__ == "__main__":
    only = sys.argv[5:]
    sys.exit(run_rows([r for r in ROWS if not only or r[0] in only], prefix="zuvo-vmvga-"))

#!/usr/bin/env python3
"""A frame rendered by the guest reaches the screen: Debian's 686 kernel
with vmwgfx on a vgpu10 adapter whose renderer runs on lavapipe, and
guests/screen-frame.c (Mesa's svga driver from the guest kit,
scripts/fetch-test-guests --mesa) clearing a scan-out surface, drawing one
flat triangle, reading the frame back with glReadPixels and showing it
through KMS.  The program's window (-display sdl on the row's Xvfb) and the
monitor's screendump both show that frame pixel for pixel.  Arguments: the
program, the fetch script, the guest directory and the kit's cache
directory, then, to run only some rows, their names."""
import os
import re
import sys
import time

from harness import (NO_GUIDE, Row, file_hash, lavapipe_env, need_tool, pil,
                     private_program, run_rows, run_tool, screendump)
from mesa_kit import expect, library_closure, need_kit
from mesa3d_test import (MESA_DLOPENED, SOFTWARE_RENDERER, SVGA_RENDERER, dx_adapter,
                         expect_vmwgfx_clean)

PROG = sys.argv[1]
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "guests", "screen-frame.c")
LIBS = ["libEGL.so.1", "libGLESv2.so.2", "libgbm.so.1", "libdrm.so.2"]
# The mode the frame is shown in: smaller than the row's X screen, so the
# window shows all of it.
MODE = (800, 600)
# The most rows the window's menu bar may cover.
MENU_BAR_MAX = 40


def frame_program(kit, root):
    """guests/screen-frame.c built for the guest (i386, against the Mesa
    kit ROOT's libraries, with Debian's gcc-multilib and libdrm-dev's
    headers)."""
    need_tool("gcc", "gcc-multilib")
    libs = [os.path.join(root, d) for d in ("usr/lib/i386-linux-gnu", "lib/i386-linux-gnu")]
    cmd = (["gcc", "-m32", "-O2", "-Wall", "-Wextra", "-Werror", "-I/usr/include/libdrm", SOURCE,
            "-L" + libs[0]] + [f"-l:{l}" for l in LIBS] +
           ["-Wl,-rpath-link," + ":".join(libs)])
    key = [file_hash(SOURCE), file_hash(os.path.join(libs[0], LIBS[0]))] + cmd

    def build(d):
        run_tool(cmd + ["-o", os.path.join(d, "screen-frame")],
                 "building screen-frame for the guest (gcc-multilib, libdrm-dev, libegl-dev, "
                 "libgles-dev, libgbm-dev)")
    return kit.cached("programs", "screen-frame-i386", "screen-frame", key, build)


def frame_initramfs(kit, root):
    """An initramfs with vmwgfx, screen-frame and what it loads, running it
    in MODE as its init and then the kernel log."""
    files = library_closure(root, list(MESA_DLOPENED),
                            {"usr/bin/screen-frame": frame_program(kit, root)})
    init = ("export LD_LIBRARY_PATH=/lib/i386-linux-gnu:/usr/lib/i386-linux-gnu\n"
            "export MESA_LOADER_DRIVER_OVERRIDE=vmwgfx HOME=/tmp XDG_RUNTIME_DIR=/tmp\n"
            "export MESA_SHADER_CACHE_DISABLE=true\n"
            "for v in /sys/class/vtconsole/vtcon*/bind; do echo 0 > $v; done 2>/dev/null\n"
            "n=0\n"
            "while [ ! -e /dev/dri/card0 ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n+1)); done\n"
            f"screen-frame {MODE[0]}x{MODE[1]} 2>&1\n"
            "echo ZUVO-FRAME-EXIT rc=$?\n"
            "echo ZUVO-DMESG-START\n"
            "dmesg\n"
            "echo ZUVO-DMESG-DONE\n")
    return kit.initramfs("screen-frame", modules=["vmwgfx"], files=files, init=init, shell=False)


def read_frame(out):
    """The frame screen-frame printed in its output OUT (its ZUVO-FRAME-ROW
    lines, run-length coded) as a PIL image."""
    Image = pil().Image
    shown = re.search(r"ZUVO-FRAME-SHOWN w=(\d+) h=(\d+)", out)
    expect(shown, f"screen-frame showed nothing: {out[-1500:]!r}")
    w, h = int(shown.group(1)), int(shown.group(2))
    rows = {}
    for y, runs in re.findall(r"^ZUVO-FRAME-ROW (\d+)((?: [0-9a-f]{6}\*\d+)+)\s*$", out, re.M):
        data = bytearray()
        for colour, n in re.findall(r"([0-9a-f]{6})\*(\d+)", runs):
            data += bytes.fromhex(colour) * int(n)
        expect(len(data) == 3 * w, f"row {y} of the frame is {len(data) // 3} pixels, not {w}")
        rows[int(y)] = bytes(data)
    expect(sorted(rows) == list(range(h)), f"the frame has {len(rows)} of its {h} rows")
    return Image.frombytes("RGB", (w, h), b"".join(rows[y] for y in range(h)))


def differing(a, b):
    """The pixels where images A and B (PIL, the same size) differ: their
    count and the first few as (x, y, a, b)."""
    pa, pb = a.convert("RGB").load(), b.convert("RGB").load()
    bad = [(x, y, pa[x, y], pb[x, y]) for y in range(a.size[1]) for x in range(a.size[0])
           if pa[x, y] != pb[x, y]]
    return len(bad), bad[:5]


def menu_bar_rows(window, dump):
    """How many rows at the top of the window's capture WINDOW the menu bar
    covers (drawn over the guest's picture in a window, not full screen):
    the rows before the first that equals the screendump DUMP's, at most
    MENU_BAR_MAX; each of them differs in most of its pixels, as the bar
    does."""
    w = window.size[0]
    for y in range(MENU_BAR_MAX + 1):
        a, b = window.crop((0, y, w, y + 1)), dump.crop((0, y, w, y + 1))
        n = differing(a, b)[0]
        if n == 0:
            return y
        expect(n > w // 2, f"row {y} of the window differs from the screendump in only {n} "
                           f"pixels: not the menu bar")
    raise AssertionError(f"the window's first {MENU_BAR_MAX + 1} rows are not the screendump's")


def window_against_dump(m, disp, win, directory, frame):
    """A capture of the window WIN against a screendump taken right after
    it, and that dump against FRAME: (None, the menu bar's rows) when the
    window equals the dump below its menu bar and the dump equals the
    frame, else (what differs, None)."""
    Image = pil().Image
    captured = disp.screenshot(os.path.join(directory, "window.png"), win)
    dump = screendump(m, os.path.join(directory, "screendump-after.png"))
    window = Image.open(captured).convert("RGB")
    after = Image.open(dump).convert("RGB")
    if window.size != frame.size:
        return f"the window is {window.size}, not the mode {frame.size}: SDL scales it", None
    try:
        bar = menu_bar_rows(window, after)
    except AssertionError as e:
        return str(e), None
    w, h = frame.size
    n, first = differing(window.crop((0, bar, w, h)), after.crop((0, bar, w, h)))
    if n:
        return (f"below the menu bar ({bar} rows) the window differs from the screendump in "
                f"{n} pixels: {first}"), None
    n, first = differing(after, frame)
    if n:
        return f"the screendump differs from the frame in {n} pixels: {first}", None
    return None, bar


def screen_road(err, mode):
    """What the adapter's trace ERR says of the road to the screen: the
    screen target armed on a surface and its update of the whole mode
    pending presentation, the DX readback ring's submits of that surface
    covering the whole mode and their ready lines, no TIMEOUT, and one of
    those readbacks ending the front end's deferral after the mode change
    (never its time-out); returns a note of it, with how the ready frames
    were reaped (a poll, or a wait of the screen target's quiesce)."""
    armed = [int(s) for s in re.findall(r"^VMVGA-SCREEN-HANDOFF phase=target-arm sid=(\d+)",
                                        err, re.M)]
    expect(armed, "the adapter never armed a screen target")
    sid = armed[-1]
    w, h = mode
    presents = re.findall(rf"^VMVGA-SCREEN-HANDOFF phase=present-pending sid={sid} "
                          rf"rect=0,0/{w}x{h}$", err, re.M)
    expect(presents, f"no update of the whole of surface {sid} is pending presentation")
    submits = re.findall(rf"^VMVGA-SCREEN-READBACK backend=d3d11 phase=submit sid={sid} "
                         rf"seq=(\d+) .*bbox=0,0/{w}x{h}$", err, re.M)
    ready = dict(re.findall(rf"^VMVGA-SCREEN-READBACK backend=d3d11 phase=ready sid={sid} "
                            rf"seq=(\d+) rects=\d+ wait=(\d)", err, re.M))
    reaped = [seq for seq in submits if seq in ready]
    expect(reaped, f"the DX readback ring did not read back surface {sid} whole: submits "
                   f"{submits}, ready {sorted(ready)}")
    timeouts = [l for l in err.splitlines() if "VMVGA-SCREEN-READBACK" in l and "TIMEOUT" in l]
    expect(not timeouts, f"readbacks timed out: {timeouts[:3]}")
    waited = sum(ready[seq] == "1" for seq in reaped)
    # The frame was drawn before the mode change: what the device rendered
    # covers the new screen, and the front end takes it with the first
    # readback instead of waiting out its deferral.
    timeout = re.search(rf"^VMVGA-SCREEN-HANDOFF frontend-timeout sid={sid} .*$", err, re.M)
    coverage = re.findall(rf"^VMVGA-SCREEN-HANDOFF phase=coverage-check sid={sid} .*$", err,
                          re.M)
    expect(not timeout, f"the front end waited for its deferral to time out "
                        f"({timeout and timeout.group(0)!r}); coverage: {coverage[:2]}")
    commit = re.search(rf"^VMVGA-SCREEN-HANDOFF phase=frontend-commit sid={sid} backend=d3d11 "
                       rf"seq=(\d+) size={w}x{h}$", err, re.M)
    expect(commit and commit.group(1) in reaped,
           f"no readback of surface {sid} ended the front end's deferral; coverage: "
           f"{coverage[:2]}")
    return (f"screen target on surface {sid}, {len(presents)} whole updates pending "
            f"presentation, the DX ring's readbacks {', '.join(submits)} of {w}x{h} submitted, "
            f"{len(reaped)} ready ({waited} by a quiesce's wait), readback {commit.group(1)} "
            f"ending the front end's deferral")


def row_frame(tmp):
    """The guest's frame (a clear and one flat triangle, read back by the
    guest with glReadPixels before it is shown) on the screen: a
    screendump equals it pixel for pixel; the program's SDL window on the
    row's Xvfb is the mode's size and its capture equals a screendump taken
    right after it, and the frame again.  The adapter's trace shows the
    road (screen_road): the screen target's update, the DX readback ring's
    readback of the whole surface reaped ready into the scan-out, which the
    window presents.  The window's menu bar covers its top rows (drawn over
    the guest's picture in a window): those rows are left out of the
    window's comparison, and the frame's triangle lies below them."""
    Image = pil().Image
    kit, root = need_kit()
    initrd = frame_initramfs(kit, root)
    with Row("screen-frame", PROG, tmp) as row:
        row.prog, _ = private_program(PROG, row.dir, NO_GUIDE)
        disp = row.display()
        env = lavapipe_env(DISPLAY=disp.display, SDL_VIDEODRIVER="x11")
        env.pop("WAYLAND_DISPLAY", None)
        extra = dx_adapter(10) + ["-display", "sdl", "-ombrixdebugmode", "on",
                                  "-global", "vmvga.debug-log=on"]
        # Quiet: a kernel line on the serial console amid the frame's rows
        # would break one.
        m = row.boot(kit.asset("vmlinuz-686"), initrd, append="console=ttyS0 quiet",
                     memory="1024", extra=extra, env=env, zmp=True)
        m.wait_for("ZUVO-FRAME-SHOWN", 400)
        out = m.out.decode(errors="replace").replace("\r", "")
        renderer = re.search(r"ZUVO-FRAME-RENDERER ([^\n]*)", out)
        expect(renderer and SVGA_RENDERER.search(renderer.group(1)) and
               not SOFTWARE_RENDERER.search(renderer.group(1)),
               f"screen-frame's renderer: {renderer and renderer.group(1)!r}")
        frame = read_frame(out)
        expect(frame.size == MODE, f"the frame is {frame.size}, not the mode {MODE}")
        colours = sorted(frame.getcolors(16) or [], reverse=True)
        expect(len(colours) == 2 and colours[1][0] > 1000,
               f"the frame is not a clear and a triangle: colours {colours[:6]}")
        # The readback is asynchronous: the screen shows the frame a moment
        # after the guest showed it.
        dump = os.path.join(row.dir, "screendump.png")
        deadline = time.monotonic() + 120
        while True:
            screendump(m, dump)
            shot = Image.open(dump).convert("RGB")
            if shot.size == frame.size and differing(shot, frame)[0] == 0:
                break
            expect(time.monotonic() < deadline,
                   f"the screendump ({shot.size}) is not the frame read back: "
                   f"{differing(shot, frame) if shot.size == frame.size else 'another size'}")
            time.sleep(0.5)
        # The window shows the frame once the front end repainted: its
        # capture and a screendump right after it, until the two agree.
        win = disp.find_window("^Ombrix")
        deadline = time.monotonic() + 60
        while True:
            problem, bar = window_against_dump(m, disp, win, row.dir, frame)
            if problem is None:
                break
            expect(time.monotonic() < deadline, problem)
            time.sleep(0.5)
        top = next(y for y in range(frame.size[1])
                   if frame.crop((0, y, frame.size[0], y + 1)).getcolors(16) != [(frame.size[0],
                                                                                 colours[0][1])])
        expect(top >= bar, f"the triangle starts at row {top}, under the {bar}-row menu bar")
        # The trace of the frame shown: up to here, before the guest's
        # console takes the screen back.
        with open(m.err_path, errors="replace") as fh:
            shown_err = fh.read()
        m.send("\n")
        m.wait_for("ZUVO-DMESG-DONE", 60)
        m.stop()
    log = m.out.decode(errors="replace").replace("\r", "")
    expect("ZUVO-FRAME-EXIT rc=0" in log, f"screen-frame failed: {log[-1500:]!r}")
    expect_vmwgfx_clean(log[log.index("ZUVO-DMESG-START"):log.index("ZUVO-DMESG-DONE")])
    road = screen_road(shown_err, frame.size)
    return (f"{frame.size[0]}x{frame.size[1]}, {colours[0][0]} pixels of the clear and "
            f"{colours[1][0]} of the triangle in the guest's readback, the screendump and the "
            f"window below its {bar}-row menu bar; {road}")


ROWS = [("frame", row_frame)]

if __name__ == "__main__":
    only = sys.argv[5:]
    sys.exit(run_rows([r for r in ROWS if not only or r[0] in only], prefix="zuvo-screen-frame-"))

#!/usr/bin/env python3
"""Debian's i386 Mesa on the SVGA adapter's legacy 3D road (vgpu 9: 3D
with guest-backed objects, command buffers and screen targets, and no DX),
its renderer on lavapipe: the 686 kernel's vmwgfx, Mesa's svga driver
through GBM, eglinfo naming the adapter's driver, and kmscube drawing its
cube with the SVGA3D renderer, seen in screendumps while it runs.
Arguments: the program, the fetch script, the guest directory and the
kit's cache directory, then, to run only some rows, their names."""
import os
import re
import sys
import time

from harness import Row, capture_counts, image_difference, pil, run_rows, run_tool, screendump
from mesa_kit import chroot_init, eglinfo_gbm, expect, guest_and_host, mesa_files, need_kit
from vmvga_test import VMWGFX_LOG_BAD, lavapipe_env

PROG = sys.argv[1]
ADAPTER = ["-vga", "vmware", "-global", "vmvga.vgpu=9"]
MODULES = ["virtio_ring", "virtio", "virtio_pci_legacy_dev", "virtio_pci_modern_dev",
           "virtio_pci", "virtio_blk", "crc32c_generic", "ext4", "vmwgfx"]
LOG_BAD = VMWGFX_LOG_BAD + ("failed to create dri2 screen", "failed to load driver", "VMware: ")


SCENE_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "guests", "gles-scene.c")


def scene_programs(kit, root):
    """guests/gles-scene.c built for the guest and for the host."""
    return guest_and_host(kit, root, "programs", SCENE_SOURCE, ["libEGL.so.1", "libGLESv2.so.2"])


def mesa_image(kit, root, scene):
    files = mesa_files(kit, root, {"usr/bin/gles-scene": scene})
    return kit.ext_image("mesa3d-legacy", files, fs="ext2", size_mib=320)


# The guest: the image mounted and entered by chroot, where Mesa's programs
# find their libraries at the places the packages put them.  eglinfo and
# gles-scene run to their end; kmscube runs on in the background (its standard input a pipe
# nobody writes, as its loop ends on input; its output on the console), and
# the host looks at the screen meanwhile.
RUN = r"""export HOME=/tmp MESA_SHADER_CACHE_DISABLE=true MESA_LOADER_DRIVER_OVERRIDE=vmwgfx
export PATH=/usr/bin:/bin
echo ZUVO-EGLINFO-START
eglinfo 2>&1
echo "ZUVO-EGLINFO-DONE rc=$?"
gles-scene 2>&1
mkfifo /tmp/hold
sleep 100000 > /tmp/hold &
kmscube -c 100000 < /tmp/hold 2>&1 &
echo ZUVO-KMSCUBE-STARTED
"""
INIT = chroot_init(RUN)
# The legacy commands counted.
CLEAR, DRAW_PRIMITIVES = 1057, 1063
# How long the screen may take to show the cube, and then to show it
# turned (kmscube turns it a step a frame, however slowly frames come).
SHOW_S = 120
TURN_S = 180


def hue_of(p):
    """The hue of pixel P in twelfths of the circle, None for a grey."""
    hi, lo = max(p), min(p)
    if hi - lo <= 40:
        return None
    r, g, b = p
    if hi == r:
        h = ((g - b) / (hi - lo)) % 6
    elif hi == g:
        h = (b - r) / (hi - lo) + 2
    else:
        h = (r - g) / (hi - lo) + 4
    return int(h * 2) % 12


def cube_shown(path):
    """What a screendump of kmscube shows, sampled every 4th pixel: the
    background (the corner's colour), the fraction of samples that differ
    from it, their bounding box and how many hues they hold."""
    pil()
    from PIL import Image
    img = Image.open(path).convert("RGB")
    w, h = img.size
    bg = img.getpixel((4, 4))
    lit, hues = [], set()
    for y in range(0, h, 4):
        for x in range(0, w, 4):
            p = img.getpixel((x, y))
            if max(abs(a - b) for a, b in zip(p, bg)) > 24:
                lit.append((x, y))
                hue = hue_of(p)
                if hue is not None:
                    hues.add(hue)
    samples = ((w + 3) // 4) * ((h + 3) // 4)
    box = None
    if lit:
        xs, ys = [x for x, _ in lit], [y for _, y in lit]
        box = (min(xs), min(ys), max(xs) + 4, max(ys) + 4)
    return {"size": (w, h), "background": bg, "fraction": len(lit) / samples, "box": box,
            "hues": len(hues), "lit": set(lit)}


def cube_problem(path, shown):
    """What keeps the screendump PATH (SHOWN by cube_shown) from showing
    kmscube's cube: grey around a cube of several hues in the middle of
    the screen; None when it shows it."""
    w, h = shown["size"]
    bg = shown["background"]
    if not (max(bg) - min(bg) < 8 and 96 < bg[0] < 160):
        return f"{path}: the background is {bg}"
    if not 0.05 < shown["fraction"] < 0.6:
        return f"{path}: {shown['fraction']:.3f} of the screen is not background"
    if shown["hues"] < 3:
        return f"{path}: {shown['hues']} hues on the cube"
    x0, y0, x1, y1 = shown["box"]
    if not (x0 > w // 8 and x1 < w - w // 8 and y0 > 0 and y1 < h):
        return f"{path}: the cube's box is {shown['box']} on {w}x{h}"
    return None


def torn_problem(path, shown):
    """What shows the dump PATH of a cube kmscube is turning (SHOWN by
    cube_shown) torn: the cube's silhouette, the projection of a convex
    solid and so convex, split into two runs of rows, or a row whose left
    or right edge breaks the convex outline by more than 10 pixels, as the
    rows of two different frames meeting at a band would; None when it is
    whole.  The silhouette is every second pixel that differs from the
    background at all (the smooth cube's colours pass close to its grey)."""
    pil()
    from PIL import Image
    img = Image.open(path).convert("RGB")
    px, (w, h), bg = img.load(), img.size, shown["background"]
    rows = {}
    for y in range(0, h, 2):
        xs = [x for x in range(0, w, 2) if max(abs(a - b) for a, b in zip(px[x, y], bg)) > 2]
        if xs:
            rows[y] = (xs[0], xs[-1])
    ys = sorted(rows)
    gaps = [b for a, b in zip(ys, ys[1:]) if b - a > 2]
    if gaps:
        return f"{path}: the cube's rows break at y={gaps[0]} (a torn frame)"
    for a, b, c in zip(ys, ys[1:], ys[2:]):
        (l0, r0), (l1, r1), (l2, r2) = rows[a], rows[b], rows[c]
        # Convex: the left edge bulges left and the right edge right.
        worst = max(l1 - (l0 + l2) / 2, (r0 + r2) / 2 - r1)
        if worst > 10:
            return f"{path}: the cube's outline breaks by {worst:.0f} pixels at y={b} (a torn frame)"
    return None


def turn_problem(first, path, shown):
    """What keeps SHOWN (the dump PATH) from showing the cube of FIRST (a
    dump and what it showed) turned: the image changed, and where the cube
    was and is no longer the background is back, as each frame starts from
    a cleared target (a lost clear would leave every earlier cube behind)."""
    moved = image_difference(first[0], path)[0]
    if moved <= 0.01:
        return f"the cube did not move between dumps ({moved:.4f} differ)"
    uncovered = len(first[1]["lit"] - shown["lit"]) / len(first[1]["lit"])
    if uncovered <= 0.02:
        return f"{uncovered:.4f} of the first cube is background later"
    return None


def dump_until(m, prefix, problem, timeout):
    """Screendumps PREFIX-N.png until one shows no PROBLEM (a function of
    its path and cube_shown's view of it, giving a text or None); that
    dump and its view, or the last problem as a failure at TIMEOUT."""
    deadline = time.monotonic() + timeout
    for n in range(1000000):
        path = f"{prefix}-{n}.png"
        screendump(m, path)
        shown = cube_shown(path)
        why = cube_problem(path, shown) or problem(path, shown)
        if why is None:
            # Every dump that shows the cube must show one whole frame.
            torn = torn_problem(path, shown)
            if torn:
                raise AssertionError(torn)
            return path, shown
        if time.monotonic() > deadline:
            raise AssertionError(why)
        time.sleep(0.5)


def expect_kernel_log(log):
    """No error of vmwgfx but the framebuffers kmscube first asks with an
    invalid format modifier: it says "Modifiers failed!" for each and asks
    again without one."""
    refused = log.count("Modifiers failed!")
    for line in log.splitlines():
        if "*ERROR*" in line or "[drm:vmw_" in line:
            expect(refused and "failed to create vmw_framebuffer: -22" in line,
                   f"the kernel logged {line!r}")
    expect(log.count("failed to create vmw_framebuffer") <= refused,
           "framebuffers refused beyond kmscube's attempts with a modifier")
    for bad in LOG_BAD:
        expect(bad not in log, f"the guest log has {bad!r}")


SCENE_SIZE = 64


SCENES = ("ROW", "TEX", "COPY", "SUB", "SUBF")
# With guest-backed surfaces the guest's Mesa writes a texture's backing
# memory for glTexSubImage2D without waiting for the fence of the command
# buffer that holds the draw before it: that buffer, its transfer and the
# next one were all submitted, and the memory written, before the adapter
# ran the first of them, so the draw's transfer already reads the new texel.
# On that road SUB is left out; SUBF (a glFinish() first) checks the order.
UNFENCED = ("SUB",)


def scene_images(text, what):
    """The renderer and the images (by scene, rows of R, G, B, A bytes)
    gles-scene printed in TEXT."""
    renderer = re.search(r"ZUVO-SCENE-RENDERER ([^\n]*)", text)
    expect(renderer and "ZUVO-SCENE-DONE" in text, f"gles-scene on the {what}: {text[-800:]!r}")
    images = {}
    for name in SCENES:
        rows = dict((int(y), bytes.fromhex(h)) for y, h in
                    re.findall(rf"ZUVO-SCENE-{name} (\d+) ([0-9a-f]+)", text))
        expect(sorted(rows) == list(range(SCENE_SIZE)) and
               all(len(r) == 4 * SCENE_SIZE for r in rows.values()),
               f"gles-scene's {name} image on the {what} is incomplete")
        images[name] = rows
    return renderer.group(1).strip(), images


def scene_difference(guest, host, skip=()):
    """Where the guest's scenes (but those in SKIP) differ from the host's:
    the pixels that differ at all in the flat triangle (the left half of
    ROW) and in the texture scenes, the pixels of the interpolated quad (the right half of
    ROW) off by more than 2 in a channel, and the largest difference in the
    quad."""
    exact, quad, worst = [], [], 0
    for name in (n for n in SCENES if n not in skip):
        for y in range(SCENE_SIZE):
            for x in range(SCENE_SIZE):
                a, b = guest[name][y][4 * x:4 * x + 4], host[name][y][4 * x:4 * x + 4]
                d = max(abs(p - q) for p, q in zip(a, b))
                if name == "ROW" and x >= SCENE_SIZE // 2:
                    worst = max(worst, d)
                    if d > 2:
                        quad.append((x, y, a.hex(), b.hex()))
                elif d:
                    exact.append((name, x, y, a.hex(), b.hex()))
    return exact, quad, worst


def row_kmscube(tmp, adapter=(), skip=UNFENCED):
    """eglinfo on the GBM platform names the adapter's driver; kmscube
    reports the SVGA3D renderer and draws its spinning cube, which the
    screendumps show while it runs: grey around a cube of several hues in
    the middle of the screen, later turned with the background back where
    it was.  The adapter counted
    the draws and clears (its report at a reset of the diagnostic capture)
    and printed no stall or refused draw.  A fixed GLES scene (a flat
    triangle and an interpolated quad) read back with glReadPixels in the
    guest matches the same program's on the host's llvmpipe: exactly for
    the triangle, within 2 a channel for the quad."""
    kit, root = need_kit()
    initrd = kit.initramfs("mesa3d-legacy", modules=MODULES, init=INIT)
    guest_scene, host_scene = scene_programs(kit, root)
    image = mesa_image(kit, root, guest_scene)
    with Row("mesa3d-legacy", PROG, tmp) as row:
        extra = ADAPTER + list(adapter) + ["-ombrixdebugmode", "simple", "-global", "vmvga.debug-log=on",
                           "-drive", f"file={image},format=raw,if=none,id=vd0,readonly=on",
                           "-device", "virtio-blk-pci,drive=vd0"]
        m = row.boot(kit.asset("vmlinuz-686"), initrd, memory="512", extra=extra,
                     env=lavapipe_env(), zmp=True)
        m.wait_for("ZUVO-KMSCUBE-STARTED", 400)
        m.wait_for('renderer: "', 120)
        started = time.monotonic()
        first = dump_until(m, os.path.join(row.dir, "cube"), lambda p, v: None, SHOW_S)
        dump_until(m, os.path.join(row.dir, "turned"), lambda p, v: turn_problem(first, p, v),
                   TURN_S)
        log = m.out.decode(errors="replace").replace("\r\n", "\n")
        ran = time.monotonic() - started
        m.zmp().hmp("system_reset")
        time.sleep(2)
        m.stop()
        with open(m.err_path, errors="replace") as fh:
            err = fh.read()
        gbm = eglinfo_gbm(log)
        expect("EGL driver name: vmwgfx" in gbm, f"eglinfo's GBM platform: {gbm[:1500]!r}")
        renderer = re.search(r'renderer: "([^"]*)"', log)
        expect(renderer and renderer.group(1).startswith("SVGA3D"),
               f"kmscube's renderer: {renderer.group(1) if renderer else None!r}")
        # The fixed scene read back with glReadPixels in the guest against
        # the same program on the host's llvmpipe.
        scene_renderer, guest_images = scene_images(log, "guest")
        expect(scene_renderer.startswith("SVGA3D"), f"gles-scene's renderer: {scene_renderer!r}")
        host_text = run_tool([host_scene], "gles-scene on llvmpipe",
                             env=dict(os.environ, LIBGL_ALWAYS_SOFTWARE="1"))
        host_renderer, host_images = scene_images(host_text, "host")
        expect(host_renderer.startswith("llvmpipe"), f"the host's renderer: {host_renderer!r}")
        exact, quad, worst = scene_difference(guest_images, host_images, skip)
        expect(not exact, f"{len(exact)} pixels of the flat triangle or the textures differ "
                          f"(scene, x, y, guest, llvmpipe): {exact[:8]}")
        expect(not quad, f"{len(quad)} pixels of the quad differ by more than 2: {quad[:8]}")
        expect_kernel_log(log)
        # (A screen target bound while the previous frame's readback is in
        # flight waits for it: its command buffer yields, which the capture
        # records as a FIFO stall line; that one is no fault.)
        for bad in ("VMVGA: warning", "VMVGA-3D-STALL", "VMVGA-D3D9-DRAW fail",
                    "VMVGA-D3D9-DRAW unavailable"):
            expect(bad not in err, f"the adapter printed {bad!r}: " +
                   " | ".join(l for l in err.splitlines() if bad in l)[:2000])
        counts = capture_counts(err)
        draws, frames = counts.get(DRAW_PRIMITIVES, 0), counts.get(CLEAR, 0)
        expect(draws >= 12 and frames >= 2, f"the adapter's command counts: {counts}")
    # kmscube clears once a frame: its frame rate, for the record.
    return (f"{draws} draws, {frames} frames in about {ran:.0f} s ({frames / ran:.0f} per s), "
            f"renderer {renderer.group(1)!r}; the scene within {worst} of llvmpipe's")


def row_kmscube_without_guest_backed(tmp):
    """The same on the older road without guest-backed objects: surfaces
    moved by surface DMA, the 3D capabilities read from the FIFO's
    device-capability record."""
    return row_kmscube(tmp, ["-global", "vmvga.x-guest-backed=off"], skip=())


ROWS = [("kmscube", row_kmscube), ("kmscube-without-guest-backed", row_kmscube_without_guest_backed)]

if __name__ == "__main__":
    only = sys.argv[5:]
    sys.exit(run_rows([r for r in ROWS if not only or r[0] in only], prefix="zuvo-mesa3d-legacy-"))

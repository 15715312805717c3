#!/usr/bin/env python3
"""Debian's i386 Mesa on the SVGA adapter's DX interface (vgpu 10), its
renderer on lavapipe, checked value by value: guests/gl-dx-probe.c, one
OpenGL 3.3 core program on EGL's GBM platform, prints what it reads back
from clears, fans, instanced draws, a geometry shader, transform feedback, occlusion queries
and conditional rendering, generated mipmaps, buffer and framebuffer
copies, glReadPixels, a multisample resolve and compute, and shows a
frame blitted into a window surface on the screen; the same program on
the host's llvmpipe prints the reference, and the two are compared.
Every shader the guest's driver makes for it goes through the DX shader
path and its peers.  Arguments: the program, the fetch script, the guest
directory, the kit's cache directory and the DX shader unit binary, then,
to run only some rows, their names."""
import os
import re
import sys
import time

from harness import Row, capture_counts, keep_artefact, pil, run_rows, run_tool, screendump
from mesa_kit import (check_dumped_shaders, chroot_init, eglinfo_gbm, expect,
                      expect_kernel_log, guest_and_host, mesa_files, need_kit, reset_and_stop)
from vmvga_test import VMWGFX_LOG_BAD, lavapipe_env

PROG = sys.argv[1]
# The DX shader unit binary that checks the shaders the guest's driver made.
SHADER_CHECK = sys.argv[5] if len(sys.argv) > 5 else None
ADAPTER = ["-vga", "vmware", "-global", "vmvga.vgpu=10"]
MODULES = ["virtio_ring", "virtio", "virtio_pci_legacy_dev", "virtio_pci_modern_dev",
           "virtio_pci", "virtio_blk", "crc32c_generic", "ext4", "vmwgfx"]
LOG_BAD = VMWGFX_LOG_BAD + ("failed to create dri2 screen", "failed to load driver", "VMware: ",
                            "[drm:vmw_", "*ERROR*")
PROBE_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "guests", "gl-dx-probe.c")
# The probe's libraries: EGL and OpenGL through glvnd (libGL carries the
# OpenGL entry points), GBM for its display and libdrm for the mode set
# and page flip of its present step.
PROBE_LIBS = ["libEGL.so.1", "libGL.so.1", "libgbm.so.1", "libdrm.so.2"]
PROBE_CFLAGS = ["-I/usr/include/libdrm"]
SIZE = 32
# The DX draw commands the adapter counts, by id.
DX_DRAWS = {1152: "DX_DRAW", 1153: "DX_DRAW_INDEXED", 1154: "DX_DRAW_INSTANCED",
            1155: "DX_DRAW_INDEXED_INSTANCED", 1156: "DX_DRAW_AUTO"}

RUN = r"""export HOME=/tmp MESA_SHADER_CACHE_DISABLE=true MESA_LOADER_DRIVER_OVERRIDE=vmwgfx
export PATH=/usr/bin:/bin
echo ZUVO-EGLINFO-START
eglinfo 2>&1
echo "ZUVO-EGLINFO-DONE rc=$?"
dev=/dev/dri/renderD128
[ -e $dev ] || dev=/dev/dri/card0
gl-dx-probe $dev /dev/dri/card0 2>&1
echo "ZUVO-PROBE-EXIT rc=$?"
echo ZUVO-DMESG-START
dmesg
echo ZUVO-DMESG-DONE
"""

# Where the adapter may differ from llvmpipe and why, by check; each is
# printed with the row's result while it holds, and fails the row once it
# no longer does, so that it is taken out when the cause is fixed.
EXPECTED_DIFFERENCES = {}


def probe_output(text, what):
    """What gl-dx-probe printed in TEXT: its renderer, its version, its
    check lines (check name: the rest of the line), its images (name: rows
    of bytes, bottom row first) and its GL error lines."""
    renderer = re.search(r"ZUVO-PROBE-RENDERER ([^\n]*)", text)
    fail = re.search(r"ZUVO-PROBE-FAIL [^\n]*", text)
    expect(renderer and "ZUVO-PROBE-DONE" in text and not fail,
           f"gl-dx-probe on the {what}: {(fail.group(0) if fail else text[-1500:])!r}")
    checks = dict(re.findall(r"^ZUVO-PROBE ([A-Z0-9-]+) ?([^\n]*)$", text, re.M))
    images = {}
    for name, y, row in re.findall(r"^ZUVO-PROBE-IMAGE (\S+) (\d+) ([0-9a-f]+)$", text, re.M):
        images.setdefault(name, {})[int(y)] = bytes.fromhex(row)
    for name, rows in images.items():
        expect(sorted(rows) == list(range(SIZE)) and all(len(r) == 4 * SIZE for r in rows.values()),
               f"the image {name} of the {what} is incomplete")
    version = re.search(r"ZUVO-PROBE-VERSION ([^\n]*)", text)
    errors = re.findall(r"^ZUVO-PROBE-GLERROR [^\n]*", text, re.M)
    return renderer.group(1).strip(), version.group(1).strip(), checks, images, errors


def pixel(image, x, y):
    return image[y][4 * x:4 * x + 4]


def image_difference(guest, host, tolerance=0):
    """The pixels of GUEST off from HOST's by more than TOLERANCE in a
    channel, as (x, y, guest, host), split in two: those on an edge of the
    host's image (a pixel whose colour a 4-neighbour does not share) where
    the guest's colour is that of a neighbour in the host's image (an edge
    pixel that rasterisation rules may give either side), and the others."""
    edges, others = [], []
    for y in range(SIZE):
        for x in range(SIZE):
            a, b = pixel(guest, x, y), pixel(host, x, y)
            if max(abs(p - q) for p, q in zip(a, b)) <= tolerance:
                continue
            around = [pixel(host, x + dx, y + dy) for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1))
                      if 0 <= x + dx < SIZE and 0 <= y + dy < SIZE]
            near = any(max(abs(p - q) for p, q in zip(a, n)) <= tolerance for n in around)
            (edges if near and any(n != b for n in around) else others).append(
                (x, y, a.hex(), b.hex()))
    return edges, others


# The images drawn flat (one colour a primitive): exact but for edge
# pixels, of which at most EDGE_PIXELS an image may fall the other way.
FLAT_IMAGES = ("FAN", "FAN-INDEXED32", "FAN-INDEXED16", "INSTANCED", "INSTANCED-INDEXED",
               "XFB-DRAW", "OCCLUSION", "GEOMETRY")
EDGE_PIXELS = 6
# The values that must match exactly, by check line.
EXACT_CHECKS = ("CLEAR", "CLEAR-INT", "XFB", "XFB-TAIL", "OCCLUSION", "BUFFER-COPY", "INSTANCING",
                "FAN", "COPY", "GEOMETRY")


def expected_buffer_copy():
    """What glCopyBufferSubData of 24 bytes from offset 8 of the pattern
    i * 7 + 3 to offset 20 of a buffer of 0xee leaves there."""
    dst = [0xee] * 64
    for i in range(24):
        dst[20 + i] = ((8 + i) * 7 + 3) & 0xff
    return bytes(dst).hex()


def compare(guest, host):
    """The guest's probe output against the host's: a list of the
    differences found, each a text naming its check."""
    _, _, g, gi, _ = guest
    _, _, h, hi, _ = host
    bad = []
    for name in sorted(h):
        if name not in g:
            bad.append(f"{name}: the guest printed no line")
    for name in EXACT_CHECKS:
        if name in g and g[name] != h.get(name):
            bad.append(f"{name}: guest {g[name]!r}, llvmpipe {h.get(name)!r}")
    if g.get("BUFFER-COPY") != f"bytes={expected_buffer_copy()}":
        bad.append(f"BUFFER-COPY: guest {g.get('BUFFER-COPY')!r} is not the copy computed here")
    xfb = dict(w.split("=", 1) for w in g.get("XFB", "").split())
    if xfb.get("wrong") != "0" or xfb.get("primitives") != "2":
        bad.append(f"XFB: the guest's captured values are not those computed: {g.get('XFB')!r}")
    occlusion = dict(w.split("=", 1) for w in g.get("OCCLUSION", "").split())
    if (occlusion.get("visible"), occlusion.get("partly"), occlusion.get("hidden")) != \
            ("128", "32", "0"):
        bad.append(f"OCCLUSION: counts {g.get('OCCLUSION')!r}, not 128, 32 and 0")
    for image in FLAT_IMAGES:
        if image not in gi or image not in hi:
            bad.append(f"image {image}: guest {image in gi}, llvmpipe {image in hi}")
            continue
        edges, others = image_difference(gi[image], hi[image])
        if others or len(edges) > EDGE_PIXELS:
            bad.append(f"image {image}: {len(others)} pixels differ off the edges, "
                       f"{len(edges)} on them: {(others or edges)[:6]}")
    for image in ("BLIT", "COPY-IMAGE"):
        if image in gi and gi[image] != hi.get(image):
            edges, others = image_difference(gi[image], hi[image])
            bad.append(f"image {image}: {len(edges) + len(others)} pixels differ: "
                       f"{(others + edges)[:6]}")
    if "BLIT" not in gi:
        bad.append("image BLIT: the guest printed none")
    bad += compare_read_pixels(g.get("READ-PIXELS", ""), h["READ-PIXELS"])
    if "READ-PIXELS" in gi:
        edges, others = image_difference(gi["READ-PIXELS"], hi["READ-PIXELS"], tolerance=2)
        # The right half is interpolated: within 2 a channel; the left
        # (the flat triangle) exact but for its edges.
        if others or len(edges) > EDGE_PIXELS:
            bad.append(f"image READ-PIXELS: {len(others)} pixels off by more than 2, "
                       f"{len(edges)} on edges: {(others or edges)[:6]}")
    bad += compare_resolve(g.get("RESOLVE", ""), gi.get("RESOLVE"), h["RESOLVE"], hi["RESOLVE"])
    return bad


def compare_mips(g_text, h_text):
    """Every generated level exactly (the box filter of two colours whose
    averages are whole): the MIP lines of the guest's output G_TEXT against the host's."""
    g = re.findall(r"^ZUVO-PROBE MIP ([^\n]*)$", g_text, re.M)
    h = re.findall(r"^ZUVO-PROBE MIP ([^\n]*)$", h_text, re.M)
    if len(h) != 9:
        return [f"MIP: llvmpipe printed {len(h)} levels"]
    return [f"MIP: guest {a!r}, llvmpipe {b!r}" for a, b in zip(g + [""] * 9, h) if a != b]


def compare_read_pixels(g, h):
    """glReadPixels at chosen points: the flat ones exact, the
    interpolated ones within 2 a channel."""
    gp = dict(re.findall(r"(\S+)=([0-9a-f]{8})", g))
    hp = dict(re.findall(r"(\S+)=([0-9a-f]{8})", h))
    bad = []
    for at, want in hp.items():
        got = gp.get(at)
        if got is None:
            bad.append(f"READ-PIXELS {at}: the guest printed none")
            continue
        d = max(abs(a - b) for a, b in zip(bytes.fromhex(got), bytes.fromhex(want)))
        if d > (2 if at.startswith("smooth:") else 0):
            bad.append(f"READ-PIXELS {at}: guest {got}, llvmpipe {want}")
    return bad


def compare_resolve(g, gimage, h, himage):
    """The 4-sample resolve: pixels inside the triangle and away from it
    exact; pixels its edges cross within a quarter (one sample's share) a
    channel, as the two sample patterns may put a sample on either side."""
    if not g.startswith("samples=4"):
        return [f"RESOLVE: the guest printed {g!r}, llvmpipe {h!r}"]
    others = image_difference(gimage, himage, tolerance=64)[1]
    bad = []
    if others:
        bad.append(f"RESOLVE: {len(others)} pixels off by more than a sample's share: "
                   f"{others[:6]}")
    exact_off = [(x, y) for y in range(SIZE) for x in range(SIZE)
                 if pixel(himage, x, y) in (bytes.fromhex("0000ffff"), bytes.fromhex("ffff00ff"))
                 and pixel(gimage, x, y) != pixel(himage, x, y)]
    if exact_off:
        bad.append(f"RESOLVE: {len(exact_off)} pixels fully inside or outside differ: "
                   f"{exact_off[:6]}")
    return bad


# What carries a frame to the screen, by command id: the DX present blit,
# the copies and blits between surfaces and to the screen, the legacy
# present, and the screen target's update.
PRESENT_ROADS = {1180: "DX_PRESENTBLT", 1042: "SURFACE_COPY", 1043: "SURFACE_STRETCHBLT",
                 1058: "PRESENT", 1068: "PRESENT_READBACK", 1069: "BLIT_SURFACE_TO_SCREEN",
                 1127: "UPDATE_GB_SCREENTARGET"}


def present_region(text, name):
    """The present step's region printed in TEXT as image NAME: its place
    ((x, y, w, h) in window coordinates, rows from the bottom) and its rows
    of RGBA bytes, bottom row first."""
    m = re.search(r"^ZUVO-PROBE PRESENT-REGION x=(\d+) y=(\d+) w=(\d+) h=(\d+)", text, re.M)
    expect(m, f"the present step printed no region for {name}")
    x, y, w, h = (int(v) for v in m.groups())
    rows = {int(r): bytes.fromhex(px) for r, px in
            re.findall(rf"^ZUVO-PROBE-PRESENT-IMAGE {name} (\d+) ([0-9a-f]+)$", text, re.M)}
    expect(sorted(rows) == list(range(h)) and all(len(r) == 4 * w for r in rows.values()),
           f"the present image {name} is incomplete")
    return (x, y, w, h), [rows[i] for i in range(h)]


def present_difference(screen, height, place, reference):
    """The pixels of the screendump SCREEN (a PIL image, top row first, of
    a mode HEIGHT rows high) in the region PLACE against REFERENCE (rows
    from the bottom): the largest channel difference and the pixels off
    by more than 1, as (x, y in window coordinates, screen, reference)."""
    x0, y0, w, h = place
    px = screen.load()
    worst, off = 0, []
    for y in range(h):
        for x in range(w):
            got = px[x0 + x, height - 1 - (y0 + y)][:3]
            want = tuple(reference[y][4 * x:4 * x + 3])
            d = max(abs(a - b) for a, b in zip(got, want))
            worst = max(worst, d)
            if d > 1:
                off.append((x0 + x, y0 + y, got, want))
    return worst, off


def check_of(difference):
    """The check a difference found by compare names."""
    words = difference.split()
    return words[1 if words[0] == "image" else 0].rstrip(":")


def row_probe(tmp):
    """gl-dx-probe on vgpu10 with the SVGA3D renderer (eglinfo's GBM
    platform and the program's GL_RENDERER name the adapter's driver;
    llvmpipe there is the guest's fall-back to software and fails) against
    the same program on the host's llvmpipe: clears, buffer contents,
    transform feedback, occlusion counts and mip levels exact; flat draws
    exact but for a few edge pixels; glReadPixels of the interpolated quad
    within 2; the resolve within a sample's share on its edges; compute
    reported absent on a context below OpenGL 4.3, as Mesa offers none
    without SM5, and the host's compute values those computed here.  The
    adapter counted DX draws, decoded every DX command, and the guest's
    kernel logged no vmwgfx error.  The differences still expected
    (EXPECTED_DIFFERENCES) are named in the result, and fail the row once
    they are gone.  The present step: a frame rendered off screen and
    blitted, stretched and filtered, to a place in a window surface of the
    guest's mode, shown by a mode set and a page flip, is on the screen
    (screendump, kept in the artefacts) at that place and scale within 1 a
    channel of the same blit on llvmpipe, with the window's grey around it
    and in the corners; the frame reached the screen through screen-target
    updates the adapter read back from the device (the road is named in
    the result, with the DX present blits counted)."""
    kit, root = need_kit()
    initrd = kit.initramfs("mesa3d-probe", modules=MODULES, init=chroot_init(RUN))
    guest_probe, host_probe = guest_and_host(kit, root, "programs", PROBE_SOURCE, PROBE_LIBS,
                                             PROBE_CFLAGS)
    files = mesa_files(kit, root, {"usr/bin/gl-dx-probe": guest_probe})
    image = kit.ext_image("mesa3d-probe", files, fs="ext2", size_mib=320)
    with Row("mesa3d-probe", PROG, tmp) as row:
        dump = os.path.join(row.dir, "shaders")
        os.makedirs(dump)
        extra = ADAPTER + ["-ombrixdebugmode", "simple", "-global", "vmvga.debug-log=on",
                           "-global", f"vmvga.x-dx-shader-dump={dump}",
                           "-drive", f"file={image},format=raw,if=none,id=vd0,readonly=on",
                           "-device", "virtio-blk-pci,drive=vd0"]
        m = row.boot(kit.asset("vmlinuz-686"), initrd, memory="512", extra=extra,
                     env=lavapipe_env(), zmp=True)
        m.wait_for(("ZUVO-PROBE-PRESENTED", "ZUVO-PROBE-FAIL", "ZUVO-PROBE-EXIT"), 600)
        shown = m.out.decode(errors="replace")
        mode = re.search(r"ZUVO-PROBE PRESENT mode=(\d+)x(\d+)", shown)
        expect("ZUVO-PROBE-PRESENTED" in shown and mode,
               f"the probe ended before its present step was on the screen: "
               f"{shown[-1500:]!r}")
        # The host's reference for the guest's mode; the screen is dumped
        # until it shows the frame (the adapter reads the screen target
        # back from the device after the guest's update) or a minute has
        # passed.
        width, height = int(mode.group(1)), int(mode.group(2))
        ref_text = run_tool([host_probe, "surfaceless", str(width), str(height)],
                            "gl-dx-probe's present reference on llvmpipe",
                            env=dict(os.environ, LIBGL_ALWAYS_SOFTWARE="1"))
        place, reference = present_region(ref_text, "REFERENCE")
        dump_path = os.path.join(row.dir, "present.png")
        deadline, dumps = time.monotonic() + 60, 0
        while True:
            screendump(m, dump_path)
            dumps += 1
            screen = pil().Image.open(dump_path).convert("RGB")
            worst, off = (present_difference(screen, height, place, reference)
                          if screen.size == (width, height) else (255, ["size"]))
            if not off or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        kept = keep_artefact(PROG, "functional-mesa3d-probe", dump_path, "present-vgpu10.png")
        m.send("\n")
        m.wait_for("ZUVO-DMESG-DONE", 600)
        log = m.out.decode(errors="replace").replace("\r\n", "\n")
        err = reset_and_stop(m)
        with open(os.path.join(row.dir, "guest.txt"), "w") as fh:
            fh.write(log)
    gbm = eglinfo_gbm(log)
    expect("EGL driver name: vmwgfx" in gbm, f"eglinfo's GBM platform: {gbm[:1500]!r}")
    expect("llvmpipe" not in gbm, "eglinfo's GBM platform names llvmpipe")
    guest = probe_output(log, "guest")
    expect(guest[0].startswith("SVGA3D") and "llvmpipe" not in guest[0],
           f"gl-dx-probe's renderer in the guest: {guest[0]!r}")
    expect(not guest[4], f"GL errors in the guest: {guest[4]}")
    host_text = run_tool([host_probe, "surfaceless"], "gl-dx-probe on llvmpipe",
                         env=dict(os.environ, LIBGL_ALWAYS_SOFTWARE="1"))
    host = probe_output(host_text, "host")
    expect(host[0].startswith("llvmpipe"), f"the host's renderer: {host[0]!r}")
    expect(not host[4], f"GL errors on the host: {host[4]}")
    # Compute: none without SM5, reported as absent; the host's values are
    # those of the shader's formula.
    gc = guest[2].get("COMPUTE", "")
    expect(gc.startswith("absent version="),
           f"the guest on vgpu10 did not report compute absent: {gc!r}")
    want = ",".join(str(i * i + 7 * (i // 8)) for i in range(32))
    expect(host[2].get("COMPUTE") == f"values={want}",
           f"the host's compute values: {host[2].get('COMPUTE')!r}")
    # The present step: the screen against the host's blit of the same
    # frame into a framebuffer of the guest's mode.
    expect(screen.size == (width, height),
           f"the screendump is {screen.size}, the guest's mode {width}x{height}")
    expect(not off, f"the presented frame ({kept}, the last of {dumps} dumps) differs from "
                    f"llvmpipe's blit by more than 1 at {len(off)} pixels: {off[:6]}")
    # The whole screen is the probe's window: its corners are its grey.
    grey = tuple(reference[0][:3])
    corners = [screen.getpixel((x, y)) for x in (0, width - 1) for y in (0, height - 1)]
    expect(all(max(abs(a - b) for a, b in zip(c, grey)) <= 1 for c in corners),
           f"the screen's corners {corners} are not the window's grey {grey}")
    guest_place, guest_back = present_region(log, "GUEST")
    expect(guest_place == place, f"the guest's region {guest_place}, the host's {place}")
    back_worst = max(abs(a - b) for g, r in zip(guest_back, reference)
                     for i, (a, b) in enumerate(zip(g, r)) if i % 4 != 3)
    bad = compare(guest, host) + compare_mips(log, host_text)
    known = []
    for check, why in EXPECTED_DIFFERENCES.items():
        hits = [b for b in bad if check_of(b) == check]
        expect(hits, f"{check} no longer differs ({why}): take it out of the expected differences")
        known += [f"{check} ({why})"]
        bad = [b for b in bad if b not in hits]
    expect(not bad, f"{len(bad)} differences from llvmpipe:\n" + "\n".join(bad))
    expect_kernel_log(log, LOG_BAD)
    for line in ("VMVGA: warning", "VMVGA-3D-STALL"):
        expect(line not in err, f"the adapter printed {line!r}: " +
               " | ".join(l for l in err.splitlines() if line in l)[:2000])
    unhandled = sorted({l for l in err.splitlines() if l.startswith("VMVGA-3D-DX-UNHANDLED")})
    expect(not unhandled, f"DX commands the adapter did not decode: {unhandled[:5]}")
    counts = capture_counts(err)
    draws = {name: counts.get(cmd, 0) for cmd, name in DX_DRAWS.items()}
    expect(sum(draws.values()) >= 10, f"the adapter counted DX draws {draws}")
    # Every shader the guest's driver made for the probe (its transform
    # feedback among them) through the DX shader path and its peers.
    shaders = check_dumped_shaders(SHADER_CHECK, dump)
    # The road the frame took: vmwgfx shows the window's buffer (a DX
    # render target) as a screen target, whose updates the adapter reads
    # back from the device; Mesa sends no DX present blit for it.
    roads = {name: counts.get(cmd, 0) for cmd, name in PRESENT_ROADS.items()}
    presentblt = sum(1 for l in err.splitlines() if l.startswith("VMVGA-PRESENTBLT "))
    readbacks = sum(1 for l in err.splitlines()
                    if l.startswith("VMVGA-SCREEN-READBACK backend=d3d11 phase=ready"))
    expect(roads["UPDATE_GB_SCREENTARGET"] >= 2 and readbacks >= 1,
           f"the present step's frames: roads {roads}, {readbacks} screen read-backs ready")
    note = (f"renderer {guest[0]!r}, {guest[1]!r}; DX draws {draws}; {shaders}; present: "
            f"{width}x{height}, screen within {worst} of llvmpipe's blit after {dumps} dumps "
            f"(the guest's own "
            f"read-back within {back_worst}), {kept}, roads {roads}, "
            f"{presentblt} present-blit lines, {readbacks} screen read-backs")
    return note + (f"; expected differences: {', '.join(known)}" if known else "")


ROWS = [("probe", row_probe)]

if __name__ == "__main__":
    only = sys.argv[6:]
    sys.exit(run_rows([r for r in ROWS if not only or r[0] in only], prefix="zuvo-mesa3d-probe-"))

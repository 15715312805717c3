#!/usr/bin/env python3
"""Debian's i386 Mesa on the SVGA adapter's DX interface: Debian's 686
kernel with vmwgfx on a vgpu10 adapter whose renderer runs on lavapipe,
and Mesa's svga driver from the guest kit (scripts/fetch-test-guests
--mesa) running eglinfo and kmscube.  Arguments: the program, the fetch
script, the guest directory and the kit's cache directory, then, to run
only some rows, their names."""
import os
import re
import sys
import time

from mesa_kit import library_closure, reset_and_stop
import vmvga_test  # noqa: E402  (its guest kit and kernel-log lines, from the same arguments)
from harness import (FETCH_TOOL, AssetError, Files, Row, capture_counts, fields, file_hash,
                     keep_artefact, lavapipe_env, need_tool, pil, run_rows, run_tool, screendump)

PROG = sys.argv[1]


def dx_adapter(vgpu):
    """The adapter with DX of generation VGPU: 10 (shader model 4.1) or 11
    (shader model 5, as the renderer on lavapipe runs its stages)."""
    return ["-vga", "vmware", "-global", f"vmvga.vgpu={vgpu}"]


# The vgpu10 adapter the other Mesa rows boot.
DX_ADAPTER = dx_adapter(10)


# What the kernel log of a healthy vmwgfx never says: the adapter rows'
# lines and any error line of the driver's.
VMWGFX_LOG_BAD = vmvga_test.VMWGFX_LOG_BAD + ("[drm:vmw_", "*ERROR*")
# What Mesa loads by name rather than by the programs' NEEDED entries: the
# svga DRI driver, the EGL vendor library and its vendor file, and the
# driver configuration.
MESA_DLOPENED = ("usr/lib/i386-linux-gnu/dri/vmwgfx_dri.so",
                 "usr/lib/i386-linux-gnu/libEGL_mesa.so.0",
                 "usr/share/glvnd/egl_vendor.d/50_mesa.json",
                 "usr/share/drirc.d/00-mesa-defaults.conf")
# es2_info of this mesa-utils opens an X display only, so it stays out.
MESA_PROGRAMS = ("kmscube", "eglinfo")
# The renderer string of Mesa's svga driver; llvmpipe or softpipe in its
# place is the guest's fall-back to software.
SVGA_RENDERER = re.compile(r"SVGA3D; build: \w+")
SOFTWARE_RENDERER = re.compile(r"llvmpipe|softpipe|swrast")


need_kit, expect = vmvga_test.need_kit, vmvga_test.expect


def mesa_root(kit):
    """The guest kit's Mesa tree, fetched on demand."""
    if "mesa" not in kit.fetched:
        run_tool([FETCH_TOOL, "--mesa", kit.guests], "fetching the guest kit's Mesa",
                 timeout=1200)
        kit.fetched.add("mesa")
    root = os.path.join(kit.guests, "mesa")
    if not os.path.isfile(os.path.join(root, "MANIFEST")):
        raise AssetError(f"fetch-test-guests --mesa left no mesa/MANIFEST in {kit.guests}")
    return root


def mesa_files(root):
    """The files of the Mesa tree ROOT that the programs need, as {path in
    the guest: Files.host(path)}: the programs, what Mesa opens by name, and
    every library their NEEDED entries reach."""
    return library_closure(root, [f"usr/bin/{p}" for p in MESA_PROGRAMS] + list(MESA_DLOPENED))


GL_VERSION_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "guests",
                                 "gl-version.c")


def gl_version_program(kit, root):
    """guests/gl-version.c built for the guest (i386, against the Mesa tree
    ROOT's libEGL and libgbm, with Debian's gcc-multilib)."""
    need_tool("gcc", "gcc-multilib")
    libs = [os.path.join(root, d) for d in ("usr/lib/i386-linux-gnu", "lib/i386-linux-gnu")]
    cmd = ["gcc", "-m32", "-O2", "-Wall", "-Wextra", "-Werror", GL_VERSION_SOURCE, "-L" + libs[0],
           "-l:libEGL.so.1", "-l:libgbm.so.1", "-Wl,-rpath-link," + ":".join(libs)]
    key = [file_hash(GL_VERSION_SOURCE), file_hash(os.path.join(libs[0], "libEGL.so.1"))] + cmd

    def build(d):
        run_tool(cmd + ["-o", os.path.join(d, "gl-version")],
                 "building gl-version for the guest (gcc-multilib, libegl-dev, libgles-dev, "
                 "libgbm-dev)")
    return kit.cached("programs", "gl-version-i386", "gl-version", key, build)


def mesa_initramfs(kit, row, script):
    """An initramfs with vmwgfx, the Mesa programs, gl-version and SCRIPT as
    its init."""
    root = mesa_root(kit)
    files = mesa_files(root)
    files["usr/bin/gl-version"] = Files.host(gl_version_program(kit, root))
    env = ("export LD_LIBRARY_PATH=/lib/i386-linux-gnu:/usr/lib/i386-linux-gnu\n"
           "export MESA_LOADER_DRIVER_OVERRIDE=vmwgfx HOME=/tmp XDG_RUNTIME_DIR=/tmp\n"
           "for v in /sys/class/vtconsole/vtcon*/bind; do echo 0 > $v; done 2>/dev/null\n")
    return kit.initramfs(row, modules=["vmwgfx"], files=files, init=env + script, shell=False)


def expect_vmwgfx_clean(log, allowed=()):
    """No line of the guest's kernel log LOG says a vmwgfx or DRM error,
    other than the lines of ALLOWED (counted out one by one)."""
    left = list(allowed)
    for line in log.splitlines():
        if not any(bad in line for bad in VMWGFX_LOG_BAD):
            continue
        hit = next((a for a in left if a in line), None)
        expect(hit is not None, f"the kernel log has {line.strip()!r}")
        left.remove(hit)


# What each of kmscube's frames sends, by command id: its draws, the clear
# of its target, and the screen target's update that shows it.
DX_FRAME_COMMANDS = {1152: "SVGA_3D_CMD_DX_DRAW", 1176: "SVGA_3D_CMD_DX_CLEAR_RENDERTARGET_VIEW",
                     1127: "SVGA_3D_CMD_UPDATE_GB_SCREENTARGET"}
# What the textured cube adds: a shader-resource view of its texture.
DX_TEXTURE_COMMANDS = {1185: "SVGA_3D_CMD_DX_DEFINE_SHADERRESOURCE_VIEW",
                       1149: "SVGA_3D_CMD_DX_SET_SHADER_RESOURCES"}
# kmscube's cubes: vertex colours, and a texture (colour bars) the program
# writes through a GBM buffer it imports into EGL.
KMSCUBE_MODES = ("smooth", "rgba")
# kmscube's clear colour (0.5 grey): the screen around the cube.
KMSCUBE_BACKGROUND = (128, 128, 128)


def cube_pixels(img):
    """How many pixels of the middle third of IMG are not kmscube's
    background, how many of those are coloured (channels apart by 64 or
    more: the cube's faces shade from red, green, blue, magenta, cyan and
    yellow corners), and whether the corners are the background."""
    w, h = img.size
    px = img.load()
    near = lambda c: all(abs(a - b) <= 3 for a, b in zip(c, KMSCUBE_BACKGROUND))
    corners = all(near(px[x, y]) for x in (2, w - 3) for y in (2, h - 3))
    drawn = coloured = 0
    for y in range(h // 3, 2 * h // 3, 2):
        for x in range(w // 3, 2 * w // 3, 2):
            c = px[x, y]
            if not near(c):
                drawn += 1
                if max(c) - min(c) >= 64:
                    coloured += 1
    samples = len(range(h // 3, 2 * h // 3, 2)) * len(range(w // 3, 2 * w // 3, 2))
    return drawn / samples, coloured / samples, corners


def changed(a, b):
    """The share of the middle third's pixels that differ between A and B."""
    w, h = a.size
    pa, pb = a.load(), b.load()
    n = diff = 0
    for y in range(h // 3, 2 * h // 3, 2):
        for x in range(w // 3, 2 * w // 3, 2):
            n += 1
            diff += max(abs(i - j) for i, j in zip(pa[x, y], pb[x, y])) > 8
    return diff / n


def watch_cube(m, directory, mode):
    """Waits for kmscube -M MODE to render (its renderer the SVGA3D one),
    then screendumps into DIRECTORY until two in a row show the cube
    turned, every one with the cube on kmscube's background; stops it
    and returns a note of the dumps and the last dump's path."""
    Image = pil().Image
    m.wait_for(f"ZUVO-KMSCUBE-STARTED mode={mode}", 60)
    line = m.wait_for(re.compile(r'renderer: "[^"]*"'), 120)
    r = re.search(r'renderer: "([^"]*)"', line)
    expect(r and SVGA_RENDERER.search(r.group(1)) and not SOFTWARE_RENDERER.search(r.group(1)),
           f"kmscube -M {mode}: the renderer is {r and r.group(1)!r}")
    m.wait_for(re.compile(r"Rendered \d+ frames"), 180)
    dumps, notes = [], []
    deadline = time.monotonic() + 120
    while True:
        path = os.path.join(directory, f"kmscube-{mode}-{len(dumps)}.png")
        screendump(m, path)
        img = Image.open(path).convert("RGB")
        drawn, coloured, corners = cube_pixels(img)
        expect(corners, f"{path}: the corners are not kmscube's grey")
        expect(drawn >= 0.15 and coloured >= 0.05,
               f"{path}: {drawn:.0%} of the middle drawn, {coloured:.0%} in colour")
        if dumps:
            notes.append(changed(dumps[-1], img))
        dumps.append(img)
        if len(dumps) >= 3 and all(n >= 0.02 for n in notes[-2:]):
            break
        expect(time.monotonic() < deadline,
               f"kmscube -M {mode}: the cube did not turn between the dumps: changed {notes}")
        time.sleep(1)
    m.send("\n")
    m.wait_for(f"ZUVO-KMSCUBE-STOPPED mode={mode}", 60)
    return f"{mode}: {len(dumps)} dumps, changed {', '.join(f'{n:.0%}' for n in notes)}", path


def gl_versions(out, sm5=False):
    """What gl-version printed in the guest's output OUT, by API ("core",
    "es"): its fields as a dict.  Each API's context is the SVGA3D
    renderer's.  Below shader model 5 (SM5 false) there is no OpenGL 4
    and no tessellation; with it the core context is OpenGL 4 with
    tessellation.  Compute needs the OpenGL 4.3 capability, which the
    adapter does not offer: none either way (so no OpenGL ES 3.1)."""
    done = re.search(r"ZUVO-GLVERSION-DONE rc=(\d+)", out)
    failed = re.findall(r"ZUVO-GLVERSION-FAIL .*", out)
    expect(done and done.group(1) == "0" and not failed, f"gl-version failed: {failed}")
    apis = {}
    for line in re.findall(r"ZUVO-GLVERSION api=.*", out):
        f = {k: a or b for k, a, b in re.findall(r'(\w+)=(?:"([^"]*)"|(\S+))', line)}
        apis[f["api"]] = f
    expect(set(apis) == {"core", "es"}, f"gl-version reported {sorted(apis)}")
    for api, f in apis.items():
        expect(SVGA_RENDERER.search(f["renderer"]) and
               not SOFTWARE_RENDERER.search(f["renderer"]),
               f"gl-version's {api} renderer is {f['renderer']!r}")
        expect(f["compute"] == "0", f"the {api} context offers compute: {f}")
    expect(apis["es"]["tessellation"] == "0", f"the ES context offers tessellation: {apis['es']}")
    expect(apis["core"]["tessellation"] == ("1" if sm5 else "0"),
           f"the core context's tessellation: {apis['core']}")
    core = re.match(r"(\d+)\.(\d+)", apis["core"]["version"])
    expect(core and (int(core.group(1)) >= 4) == sm5, f"OpenGL {apis['core']['version']!r}")
    es = re.match(r"OpenGL ES(?:-\w+)? (\d+)\.(\d+)", apis["es"]["version"])
    expect(es and (int(es.group(1)), int(es.group(2))) < (3, 1),
           f"OpenGL ES {apis['es']['version']!r}")
    return apis


def row_kmscube(tmp, vgpu=10):
    """kmscube through Mesa's svga driver on the DX interface of a generation
    VGPU adapter, seen on the screen while it runs: eglinfo's GBM and
    device platforms name the vmwgfx driver and kmscube the SVGA3D
    renderer (llvmpipe there is the guest's fall-back to software and
    fails the row); gl-version's OpenGL and OpenGL ES contexts are the
    SVGA3D renderer's, at shader model 5 on vgpu 11 only (gl_versions); for
    the cube of vertex colours and then the textured one, screendumps
    taken while the cube turns show it in the middle of kmscube's grey,
    in colour, and differ from one another.  The adapter's capture
    counts DX draws, clears, screen-target updates, the texture's
    shader-resource view and DX frames read back to the screen, every
    command buffer complete and no DX command it does not decode; the
    guest's kernel log has no vmwgfx error but those of kmscube's frame
    buffers offered with modifiers, which this vmwgfx refuses before
    kmscube adds them without.  vmwgfx reports shader model 4.1 on vgpu
    10 and 5 on vgpu 11, where it finds that interface (dx3), BC7
    textures and shader model 5 (gl-version's core context is OpenGL 4
    with tessellation there).  The
    last screendump of each cube is kept in the test's artefacts
    (keep_artefact)."""
    kit = need_kit()
    script = ("echo ZUVO-EGLINFO-START\n"
              "eglinfo 2>&1\n"
              "echo ZUVO-EGLINFO-DONE rc=$?\n"
              "gl-version 2>&1\n"
              # Its standard input a pipe nobody writes to: kmscube stops
              # when its input turns readable.
              "mkfifo /tmp/hold\n"
              "for mode in smooth rgba; do\n"
              "kmscube -M $mode -c 100000000 < /tmp/hold &\n"
              "pid=$!\n"
              "exec 3> /tmp/hold\n"
              "echo ZUVO-KMSCUBE-STARTED mode=$mode\n"
              "read line\n"
              "kill $pid && echo ZUVO-KMSCUBE-STOPPED mode=$mode\n"
              "wait $pid\n"
              "done\n"
              "echo ZUVO-DMESG-START\n"
              "dmesg\n"
              "echo ZUVO-DMESG-DONE\n")
    initrd = mesa_initramfs(kit, "mesa3d-kmscube", script)
    with Row(f"mesa3d-kmscube-vgpu{vgpu}", PROG, tmp) as row:
        extra = dx_adapter(vgpu) + ["-ombrixdebugmode", "on", "-global", "vmvga.debug-log=on"]
        m = row.boot(kit.asset("vmlinuz-686"), initrd, memory="1024", extra=extra,
                     env=lavapipe_env(), zmp=True)
        m.wait_for("ZUVO-EGLINFO-DONE", 300)
        out = m.out.decode(errors="replace").replace("\r", "")
        egl = out[out.index("ZUVO-EGLINFO-START"):out.index("ZUVO-EGLINFO-DONE")]
        for platform in ("GBM platform:", "Device platform:"):
            expect(platform in egl, f"eglinfo lists no {platform!r}: {egl[-1500:]}")
            part = egl[egl.index(platform):]
            name = re.search(r"EGL driver name: (\S+)", part)
            expect(name and name.group(1) == "vmwgfx",
                   f"eglinfo's {platform} names driver {name and name.group(1)!r}")
        m.wait_for("ZUVO-GLVERSION-DONE", 120)
        gl = gl_versions(m.out.decode(errors="replace").replace("\r", ""), sm5=vgpu == 11)
        runs = []
        for mode in KMSCUBE_MODES:
            note, last = watch_cube(m, row.dir, mode)
            kept = keep_artefact(PROG, "functional-mesa3d", last,
                                 f"kmscube-vgpu{vgpu}-{mode}.png")
            runs.append(f"{note} (kept {kept})")
        m.wait_for("ZUVO-DMESG-DONE", 60)
        out = m.out.decode(errors="replace").replace("\r", "")
        dmesg = out[out.index("ZUVO-DMESG-START"):out.index("ZUVO-DMESG-DONE")]
        modifiers = out.count("Modifiers failed!")
        expect(modifiers <= 2 * len(KMSCUBE_MODES),
               f"kmscube fell back from modifiers {modifiers} times")
        expect_vmwgfx_clean(dmesg, ["failed to create vmw_framebuffer: -22"] * modifiers)
        model = "SM_5" if vgpu == 11 else "SM4_1"
        expect(f"[drm] Available shader model: {model}." in dmesg and
               re.search(r"\[drm\] Capabilities: .*\bdx\b", dmesg),
               f"vmwgfx does not report DX with shader model {model}")
        # The vgpu 11 interface is offered on vgpu 11 only.
        cap2 = re.search(r"\[drm\] Capabilities2: (.*)", dmesg)
        expect(cap2 and (re.search(r"\bdx3\b", cap2.group(1)) is not None) == (vgpu == 11),
               f"vgpu {vgpu}: vmwgfx's second capability line is {cap2 and cap2.group(1)!r}")
        # The reset ends the capture's count with a final report.
        err = reset_and_stop(m)
    counts = capture_counts(err)
    for cmd, name in DX_TEXTURE_COMMANDS.items():
        expect(counts.get(cmd, 0) >= 1, f"the adapter counted no {name}: {counts}")
    for cmd, name in DX_FRAME_COMMANDS.items():
        expect(counts.get(cmd, 0) >= 10, f"the adapter counted {counts.get(cmd, 0)} {name}: "
                                         f"{counts}")
    # What the guest's driver read of the shader models: 4.1 on, 5 on
    # vgpu 11 only.
    devcaps = {f.get("name"): f.get("value") for f in
               (fields(l) for l in err.splitlines() if l.startswith("VMVGA-DEVCAP "))}
    sm5 = "0x00000001" if vgpu == 11 else "0x00000000"
    for name, want in (("SVGA3D_DEVCAP_SM41", "0x00000001"), ("SVGA3D_DEVCAP_SM5", sm5)):
        expect(devcaps.get(name) == want, f"vgpu {vgpu}: the guest read {name} as "
                                          f"{devcaps.get(name)}, not {want}")
    # What vgpu 11 adds besides shader model 5: BC7 textures to sample.
    bc7 = int(devcaps.get("SVGA3D_DEVCAP_DXFMT_BC7_UNORM", "0"), 16)
    expect(bool(bc7 & 2) == (vgpu == 11), f"vgpu {vgpu}: the guest read BC7_UNORM as {bc7:#x}")
    ready = [l for l in err.splitlines()
             if l.startswith("VMVGA-SCREEN-READBACK backend=d3d11 phase=ready")]
    expect(len(ready) >= 10, f"{len(ready)} screen readbacks of DX frames were ready")
    # Every command buffer the adapter finished before the reset, finished
    # complete (status 1).
    before = err[:err.rindex("VMVGA-FLIGHT reason=reset ")]
    done = [fields(l) for l in before.splitlines() if l.startswith("VMVGA-CB-COMPLETE ")]
    bad = [d for d in done if d.get("status") != "1" or "result" in d]
    expect(len(done) >= 10 and not bad,
           f"{len(done)} command buffers finished, these not complete: {bad[:3]}")
    unhandled = sorted({l for l in err.splitlines() if l.startswith("VMVGA-3D-DX-UNHANDLED")})
    expect(not unhandled, f"DX commands the adapter did not decode: {unhandled[:5]}")
    expect("VMVGA: warning" not in err, f"the renderer warned: {err[:2000]}")
    return (f"OpenGL {gl['core']['version']!r} ({gl['core']['asked']} context), "
            f"{gl['es']['version']!r}; {'; '.join(runs)}; {counts[1152]} DX draws, "
            f"{len(ready)} frames read back")


ROWS = [("kmscube", row_kmscube), ("kmscube-vgpu11", lambda tmp: row_kmscube(tmp, 11))]

if __name__ == "__main__":
    only = sys.argv[5:]
    sys.exit(run_rows([r for r in ROWS if not only or r[0] in only], prefix="zuvo-mesa3d-"))

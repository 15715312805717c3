#!/usr/bin/env python3
"""Debian's i386 Mesa on a vgpu10 adapter with the diagnostic capture and
the shader dump on: every shader Mesa's svga driver gives the adapter goes
through the DX shader path and its peers (parse, rewrite, container, the
layer's validator, vkd3d-compiler, spirv-val) in the unit binary named by
the fifth argument; and a cube drawn into an ARGB frame buffer shows the
RGB sample lines of its screen-target presentation.  Arguments: the
program, the fetch script, the guest directory, the kit's cache
directory, the DX shader unit binary, then, to run only some rows, their
names."""
import os
import subprocess
import sys

import mesa3d_test
from mesa_kit import check_dumped_shaders
from harness import Row, fields, lavapipe_env, run_rows

PROG = sys.argv[1]
SHADER_CHECK = sys.argv[5] if len(sys.argv) > 5 else None
expect, need_kit = mesa3d_test.expect, mesa3d_test.need_kit


def row_guest_shaders(tmp):
    """kmscube's two cubes (vertex colours, then a texture), the first in
    an ARGB8888 frame buffer, with x-dx-shader-dump and the capture on.
    Every dumped shader passes the whole shader path and its peers; the
    dump holds vertex and pixel shaders.  The ARGB cube is presented from
    B8G8R8A8 screen targets, so its frames print RGB sample lines, three
    for each presentation with the grid's sample count; the scan-out
    after most of them is in colour, and it changes as the cube turns."""
    kit = need_kit()
    script = ("kmscube -M smooth -f AR24 -c 120 2>&1\n"
              "echo ZUVO-KMSCUBE-DONE mode=smooth rc=$?\n"
              "kmscube -M rgba -c 60 2>&1\n"
              "echo ZUVO-KMSCUBE-DONE mode=rgba rc=$?\n"
              "echo ZUVO-DMESG-START\n"
              "dmesg\n"
              "echo ZUVO-DMESG-DONE\n")
    initrd = mesa3d_test.mesa_initramfs(kit, "mesa3d-shaders", script)
    with Row("mesa3d-shaders", PROG, tmp) as row:
        dump = os.path.join(row.dir, "shaders")
        os.makedirs(dump)
        extra = mesa3d_test.DX_ADAPTER + ["-ombrixdebugmode", "on", "-global",
                                          "vmvga.debug-log=on", "-global",
                                          f"vmvga.x-dx-shader-dump={dump}"]
        m = row.boot(kit.asset("vmlinuz-686"), initrd, memory="1024", extra=extra,
                     env=lavapipe_env())
        for mode in ("smooth", "rgba"):
            f = fields(m.wait_for(f"ZUVO-KMSCUBE-DONE mode={mode}", 300))
            expect(f.get("rc") == "0", f"kmscube -M {mode}: {f}")
        m.wait_for("ZUVO-DMESG-DONE", 60)
        out = m.out.decode(errors="replace").replace("\r", "")
        m.stop()
        with open(m.err_path, errors="replace") as fh:
            err = fh.read()
        dmesg = out[out.index("ZUVO-DMESG-START"):out.index("ZUVO-DMESG-DONE")]
        modifiers = out.count("Modifiers failed!")
        mesa3d_test.expect_vmwgfx_clean(dmesg, ["failed to create vmw_framebuffer: -22"] *
                                        modifiers)
        counted = check_dumped_shaders(SHADER_CHECK, dump)
    rgb = [fields(l) for l in err.splitlines() if l.startswith("VMVGA-SCREEN-RGB ")]
    expect(rgb, "no VMVGA-SCREEN-RGB line for the ARGB cube")
    # Each presentation prints the image about to be shown, then the
    # scan-out before and after it is shown, for one rectangle; the grid
    # takes every ceil(w/32)-th column and ceil(h/32)-th row of it.
    pres = []
    for i in range(0, len(rgb) - 2):
        trio = rgb[i:i + 3]
        if [l.get("stage") for l in trio] != ["shadow-ready", "scanout-before", "scanout-after"]:
            continue
        expect(len({l.get("rect") for l in trio}) == 1, f"one presentation, three rects: {trio}")
        w, h = (int(v) for v in trio[0]["rect"].split("/")[1].split("x"))
        grid = len(range(0, w, max(1, (w + 31) // 32))) * len(range(0, h, max(1, (h + 31) // 32)))
        expect(all(l.get("samples") == str(grid) for l in trio), f"{grid} samples: {trio}")
        pres.append(trio)
    expect(len(pres) >= 60, f"{len(pres)} presentations traced in full")
    # The cube is on the screen after most of them, and it turns.
    after = [t[2] for t in pres]
    coloured = sum(int(l["chromatic"]) > 0 for l in after)
    expect(coloured >= len(after) * 3 // 4, f"{coloured} of {len(after)} frames in colour")
    frames = {(l["hash-r"], l["hash-g"], l["hash-b"]) for l in after}
    expect(len(frames) >= len(after) // 2, f"{len(frames)} distinct frames of {len(after)}")
    return f"{counted.split(' ', 1)[-1]}; {len(pres)} presentations with RGB samples"


ROWS = [("guest-shaders", row_guest_shaders)]

if __name__ == "__main__":
    only = sys.argv[6:]
    sys.exit(run_rows([r for r in ROWS if not only or r[0] in only], prefix="zuvo-mesa3d-shaders-"))

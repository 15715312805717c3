#!/usr/bin/env python3
"""Debian's i386 Mesa on the SVGA adapter's DX interface with multisampling:
kmscube -s 4 (a four-sample back buffer, resolved for the screen) through
Mesa's svga driver on a vgpu10 adapter whose renderer runs on lavapipe.
Arguments: the program, the fetch script, the guest directory and the
kit's cache directory, then, to run only some rows, their names."""
import re
import sys

from harness import Row, capture_counts, lavapipe_env, run_rows
from mesa_kit import reset_and_stop
from mesa3d_test import (DX_ADAPTER, DX_FRAME_COMMANDS, PROG, expect, expect_vmwgfx_clean,
                         mesa_initramfs, need_kit, watch_cube)

# What the layer prints for a draw it does not record, and the adapter for
# a shader it does not take: neither may appear.
SKIPPED_DRAW = "d3d11: draw or dispatch skipped"
REFUSED_SHADER = re.compile(r"^VMVGA-DX-SHADER-REALIZE .*result=FAIL.*$", re.M)
# The adapter's line for a surface the guest defines with four samples.
FOUR_SAMPLE_SURFACE = re.compile(r"^VMVGA-SURFACE result=OK .* samples=4 ", re.M)


def row_kmscube_msaa(tmp):
    """kmscube -s 4 seen on the screen while it turns, with the SVGA3D
    renderer: the cube in the middle of its grey, in colour, changing from
    dump to dump.  The guest's driver defines four-sample surfaces (their
    definitions in the adapter's capture), every draw reaches the layer
    (none skipped), every shader is taken (none refused), every command
    buffer finishes complete, no DX command stays undecoded, and the
    guest's kernel log has no vmwgfx error but those of kmscube's frame
    buffers offered with modifiers."""
    kit = need_kit()
    # kmscube stops when its standard input, a pipe held open, turns
    # readable: a line on the console stops it.
    script = ("mkfifo /tmp/hold; kmscube -s 4 -c 100000000 < /tmp/hold & pid=$!\n"
              "exec 3> /tmp/hold; echo ZUVO-KMSCUBE-STARTED mode=smooth\n"
              "read line; kill $pid && echo ZUVO-KMSCUBE-STOPPED mode=smooth; wait $pid\n"
              "echo ZUVO-DMESG-START; dmesg; echo ZUVO-DMESG-DONE\n")
    initrd = mesa_initramfs(kit, "mesa3d-msaa", script)
    with Row("mesa3d-msaa", PROG, tmp) as row:
        extra = DX_ADAPTER + ["-ombrixdebugmode", "on", "-global", "vmvga.debug-log=on"]
        m = row.boot(kit.asset("vmlinuz-686"), initrd, memory="1024", extra=extra,
                     env=lavapipe_env(), zmp=True)
        run = watch_cube(m, row.dir, "smooth")
        m.wait_for("ZUVO-DMESG-DONE", 60)
        out = m.out.decode(errors="replace").replace("\r", "")
        dmesg = out[out.index("ZUVO-DMESG-START"):out.index("ZUVO-DMESG-DONE")]
        modifiers = out.count("Modifiers failed!")
        expect(modifiers <= 2, f"kmscube fell back from modifiers {modifiers} times")
        expect_vmwgfx_clean(dmesg, ["failed to create vmw_framebuffer: -22"] * modifiers)
        err = reset_and_stop(m)
    counts = capture_counts(err)
    for cmd, name in DX_FRAME_COMMANDS.items():
        expect(counts.get(cmd, 0) >= 10, f"the adapter counted {counts.get(cmd, 0)} {name}: "
                                         f"{counts}")
    expect(FOUR_SAMPLE_SURFACE.search(err), "the guest defined no four-sample surface")
    refused = REFUSED_SHADER.findall(err)
    expect(not refused, f"shaders the adapter refused: {refused[:3]}")
    skipped = sorted({l for l in err.splitlines() if l.startswith(SKIPPED_DRAW)})
    expect(not skipped, f"draws the layer skipped: {skipped[:3]}")
    unhandled = sorted({l for l in err.splitlines() if l.startswith("VMVGA-3D-DX-UNHANDLED")})
    expect(not unhandled, f"DX commands the adapter did not decode: {unhandled[:5]}")
    expect("VMVGA: warning" not in err, "the renderer warned")
    return f"{run}; {counts[1152]} DX draws"


ROWS = [("kmscube-msaa", row_kmscube_msaa)]

if __name__ == "__main__":
    only = sys.argv[5:]
    sys.exit(run_rows([r for r in ROWS if not only or r[0] in only], prefix="zuvo-mesa3d-msaa-"))

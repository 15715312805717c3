#!/usr/bin/env python3
"""Debian's piglit on the SVGA adapter's DX interface, vgpu 10 and vgpu 11,
its renderer on lavapipe: the programs mesa3d-piglit.list names (draws
with fans and primitive restart, instancing, blending, depth and stencil,
queries and conditional rendering, transform feedback, image copies,
clip distances, tessellation and compute) run
one after another in one boot per generation, without piglit's runner,
each with -auto -fbo on EGL's GBM platform through Mesa's svga driver.
Each program's result line is compared with the passes kept here
(PASSES, and PASSES_SM5 on vgpu 11); a listed pass that does not pass fails the row, a new pass is
reported.  The results go into the test's artefacts.  Arguments: the
program, the fetch script, the guest directory and the kit's cache
directory, then, to run only some rows, their names."""
import json
import os
import re
import sys

from harness import Row, capture_counts, keep_artefact, run_rows
from mesa_kit import (chroot_init, eglinfo_gbm, expect, expect_kernel_log, mesa_files, need_kit,
                      reset_and_stop)
from vmvga_test import VMWGFX_LOG_BAD, lavapipe_env

PROG = sys.argv[1]
HERE = os.path.dirname(os.path.abspath(__file__))
LIST = os.path.join(HERE, "mesa3d-piglit.list")
PIGLIT_DIR = "usr/lib/i386-linux-gnu/piglit"
MODULES = ["virtio_ring", "virtio", "virtio_pci_legacy_dev", "virtio_pci_modern_dev",
           "virtio_pci", "virtio_blk", "crc32c_generic", "ext4", "vmwgfx"]
LOG_BAD = VMWGFX_LOG_BAD + ("failed to create dri2 screen", "failed to load driver", "VMware: ",
                            "[drm:vmw_", "*ERROR*")
# The longest one program may take in the guest before it counts as hung.
TEST_TIMEOUT = 180

# The tests that pass on both generations; each change says why.  The
# first list: every test of the list that passed on both generations in
# the first runs.
PASSES = (
    "gl-1.1-draw-arrays-start",
    # Added: passes since a fan past 65,535 vertices is drawn from a list
    # of 32-bit indices (the command buffer failed before).
    "gl-1.1-drawarrays-vertex-count 100000 vbo GL_TRIANGLE_FAN",
    "draw-elements",
    "draw-vertices",
    "arb_draw_elements_base_vertex-drawelements",
    "arb_draw_elements_base_vertex-drawrangeelements",
    "arb_draw_elements_base_vertex-multidrawelements",
    "primitive-restart-draw-mode triangle_fan",
    "primitive-restart-draw-mode triangle_strip",
    "arb_draw_instanced-drawarrays",
    "arb_draw_instanced-elements",
    "arb_draw_elements_base_vertex-drawelements-instanced",
    "arb_instanced_arrays-drawarrays",
    "arb_instanced_arrays-instanced_arrays vbo",
    "blendminmax",
    "blendsquare",
    "arb_blend_func_extended-fbo-extended-blend",
    "depthfunc",
    # Added: pass since a surface bound to a MOB takes the vertices the
    # guest wrote there before the bind.
    "provoking-vertex",
    "depth_clamp",
    "depthrange-clear",
    "stencil-wrap",
    "stencil-twoside",
    "gl-1.0-scissor-depth-clear",
    "gl-1.0-scissor-stencil-clear",
    "clearbuffer-depth-stencil",
    "arb_framebuffer_object-depth-stencil-blit depth_stencil GL_DEPTH24_STENCIL8",
    "arb_framebuffer_object-depth-stencil-blit depth GL_DEPTH_COMPONENT32F",
    # Added: passes since a surface bound to a MOB takes the vertices the
    # guest wrote there before the bind.
    "occlusion_query",
    "occlusion_query_conform",
    "occlusion_query_order",
    "occlusion-query-discard",
    "arb_occlusion_query2-render",
    "ext_occlusion_query_boolean-any-samples",
    "nv_conditional_render-vertex_array",
    "nv_conditional_render-blitframebuffer",
    # Added: passes since the renderer's clears follow the predicate the
    # guest sets, as its draws do.
    "nv_conditional_render-clear",
    "ext_transform_feedback-position",
    "ext_transform_feedback-points",
    "ext_transform_feedback-output-type vec4",
    # Added: passes since the adapter takes the front-face input Mesa
    # declares with four components.
    "ext_transform_feedback-tessellation triangle_fan smooth",
    # Added: passes since an inline stream-output define gives the renderer
    # a stride for each target slot and each output streamed is placed
    # among the elements of its own buffer.
    "ext_transform_feedback-separate",
    # Added: passes since a loop left by "if c / break / endif" reaches the
    # host compiler as a conditional break, and unsigned multiplies as the
    # signed forms (the vertex shader was refused before).
    "ext_transform_feedback-order arrays points",
    # Added: passes since a draw without a pixel shader (the guest's
    # rasterizer discard) leaves the render target as it was.
    "ext_transform_feedback-discard-drawarrays",
    # Added: pass since each part of a register streamed (from a component
    # past x, a register streamed twice, fewer components than it has) is
    # given an output register of its own before the host compiler.
    "ext_transform_feedback-interleaved",
    "ext_transform_feedback-alignment 4",
    "ext_transform_feedback-change-size base-grow",
    "gl-3.1-primitive-restart-xfb generated",
    "gl-3.1-primitive-restart-xfb written",
    "arb_copy_image-simple --tex-to-tex",
    "arb_copy_image-simple --rb-to-tex",
    "arb_copy_image-simple --rb-to-rb",
    "arb_copy_image-targets GL_TEXTURE_2D 32 32 1 GL_TEXTURE_2D 32 16 1 11 12 0 5 7 0 14 9 1",
    "arb_copy_image-targets GL_TEXTURE_CUBE_MAP 32 32 6 GL_TEXTURE_2D 32 16 1 11 12 3 5 7 0 14 9 "
    "1",
    # Added: passes since a region copy between a format and its sRGB twin
    # is one device copy (it read the source back first, and the command
    # waited for that readback as one the adapter did not decode).
    "arb_copy_image-srgb-copy",
    # Added: passes since the twelve-byte formats are render targets.  The
    # guest's driver keeps GL_RGB32F in sixteen-byte texels, and its only
    # route from those into the R32G32B32 integer formats is drawing into
    # them; without the capability it dropped the copy and no byte of it
    # reached the adapter.
    "arb_copy_image-formats",
    # Added with the list's clip-distance programs: the guest's driver
    # turns user clip planes into clip distances.
    "gl-1.0-user-clip-all-planes",
    "user-clip",
    "mixing-clip-distance-and-clip-vertex-disallowed",
    # Added: passes since a saturated movc (its vertex shader's colour) is
    # taken: the compiler clamps what it moves.
    "max-clip-distances",
)

# The tests that pass on vgpu 11 only, where the adapter offers shader
# model 5 and the guest's driver the features these need (NOT_PASSING
# says why on vgpu 10).
PASSES_SM5 = (
    "arb_transform_feedback2-draw-auto",
    "arb_transform_feedback2-pause-counting",
    "arb_tessellation_shader-minmax",
    "arb_tessellation_shader-layout-mismatch",
    "arb_tessellation_shader-large-uniforms",
)

# The tests of the list that are not expected to pass, with the reason and
# the generations it holds for; such a test passing is reported as new.
NOT_PASSING = {
    # Not the adapter's: the guest's driver defines one depth-stencil
    # object whose one write mask is the back face's (0x10), as the
    # protocol's state (like Direct3D 11's) has one read and one write mask
    # for both faces; the front face's own mask never reaches the adapter,
    # so the front's 6 replaced by 0xf6 under 0x10 reads 22 where the test
    # wants 102 (the bits 0x60 of 0xf6 taken).
    "gl-2.0-two-sided-stencil": ((10, 11), "the guest's driver sends the back face's stencil "
                                           "write mask for both faces (22 for 102)"),
    # Features the guest's driver does not offer below shader model 5.
    "arb_transform_feedback2-draw-auto": ((10,), "skips: no GL_ARB_transform_feedback2"),
    "arb_transform_feedback2-pause-counting": ((10,), "skips: no GL_ARB_transform_feedback2"),
    "arb_tessellation_shader-minmax": ((10,), "skips: no GL_ARB_tessellation_shader"),
    "arb_tessellation_shader-layout-mismatch": ((10,), "skips: no GL_ARB_tessellation_shader"),
    "arb_tessellation_shader-large-uniforms": ((10,), "skips: no GL_ARB_tessellation_shader"),
    # Features the guest's driver does not offer on this adapter at all.
    "arb_pipeline_statistics_query-vert": ((10, 11),
                                           "skips: no GL_ARB_pipeline_statistics_query"),
    "arb_cull_distance-max-distances": ((10, 11), "skips: no GL_ARB_cull_distance"),
    "arb_tessellation_shader-tes-gs-max-output -small -scan 1 50": (
        (10, 11), "skips: no GL_ARB_shader_storage_buffer_object (and no tessellation on 10)"),
    # The guest's driver offers compute shaders only with the capability
    # of OpenGL 4.3 (SVGA3D_DEVCAP_GL43), which the adapter does not set.
    "arb_compute_shader-minmax": ((10, 11), "skips: no GL_ARB_compute_shader"),
    "arb_compute_shader-local-id": ((10, 11), "skips: no GL_ARB_compute_shader"),
    "arb_compute_shader-zero-dispatch-size": ((10, 11), "skips: no GL_ARB_compute_shader"),
    "arb_compute_shader-indirect-compute": ((10, 11), "skips: no GL_ARB_compute_shader"),
    "arb_compute_shader-render-and-compute": ((10, 11), "skips: no GL_ARB_compute_shader"),
    "arb_compute_shader-compute-and-render-bug-109630": ((10, 11),
                                                         "skips: no GL_ARB_compute_shader"),
    # The adapter's: the guest's hull shader reads its input control
    # points by a temp (vicp[r8.x][0]), which the layer refuses
    # (BAD_RELATIVE) as an index it cannot bound; no patch is drawn.  On
    # vgpu 10 the test skips (no tessellation).
    "arb_tessellation_shader-immediate-mode-draw-patches": (
        (10, 11), "the hull shader's control points read by a temp index are refused"),
}


def piglit_list():
    """The tests of mesa3d-piglit.list, one a line: the program and its
    arguments, comments and empty lines left out."""
    with open(LIST) as fh:
        tests = [l.strip() for l in fh if l.strip() and not l.startswith("#")]
    expect(len(set(tests)) == len(tests), f"{LIST} names a test twice")
    return tests


def check_tables(tests):
    """Every test of the list is either a pass or has its reason; nothing
    else is named."""
    both = set(PASSES) & (set(NOT_PASSING) | set(PASSES_SM5))
    expect(not both, f"tests both passing and not: {sorted(both)}")
    sm5 = [t for t in PASSES_SM5 if NOT_PASSING.get(t, ((),))[0] != (10,)]
    expect(not sm5, f"vgpu 11 passes without their reason on vgpu 10: {sm5}")
    stray = (set(PASSES) | set(PASSES_SM5) | set(NOT_PASSING)) - set(tests)
    expect(not stray, f"tests not in {LIST}: {sorted(stray)}")
    left = set(tests) - set(PASSES) - set(NOT_PASSING)
    expect(not left, f"tests of the list with neither a pass nor a reason: {sorted(left)}")


RUN = r"""export HOME=/tmp MESA_SHADER_CACHE_DISABLE=true MESA_LOADER_DRIVER_OVERRIDE=vmwgfx
export PATH=/usr/bin:/bin
echo ZUVO-EGLINFO-START
eglinfo 2>&1
echo "ZUVO-EGLINFO-DONE rc=$?"
dev=/dev/dri/renderD128
[ -e $dev ] || dev=/dev/dri/card0
export PIGLIT_PLATFORM=gbm WAFFLE_GBM_DEVICE=$dev
cd /tmp
n=0
while read -r prog args; do
  n=$((n+1))
  echo "ZUVO-PIGLIT-START $n $prog $args"
  timeout %(timeout)d /%(dir)s/bin/$prog $args -auto -fbo > /tmp/out 2>&1
  rc=$?
  cat /tmp/out
  echo "ZUVO-PIGLIT-END $n rc=$rc"
done < /%(dir)s/zuvo.list
echo ZUVO-PIGLIT-DONE
echo ZUVO-DMESG-START
dmesg
echo ZUVO-DMESG-DONE
""" % {"timeout": TEST_TIMEOUT, "dir": PIGLIT_DIR}


def results(log, tests):
    """Each test's result in the guest's output LOG: {test: (result, exit
    status, its output)}; a test whose program printed no result line is
    "crash" (or "timeout" when it ran out of time)."""
    got = {}
    for n, body, rc in re.findall(r"ZUVO-PIGLIT-START (\d+) [^\n]*\n(.*?)ZUVO-PIGLIT-END \1 "
                                  r"rc=(\d+)", log, re.S):
        test = tests[int(n) - 1]
        found = re.findall(r'PIGLIT: \{"result": "(\w+)"', body)
        result = found[-1] if found else ("timeout" if rc == "143" else "crash")
        got[test] = (result, int(rc), body)
    return got


def row_piglit(tmp, vgpu):
    """The list's piglit programs in one boot of a generation VGPU adapter:
    eglinfo's GBM platform names the vmwgfx driver (only the adapter's
    driver is in the image, so piglit cannot fall back to software);
    vmwgfx reports shader model 5 on vgpu 11 and 4.1 on vgpu 10; every
    test ran to its end; every test of PASSES passed (a regression
    otherwise), a test of NOT_PASSING that passes is named as new; the
    adapter decoded every DX command, counted DX draws and printed no
    stall, and the guest's kernel logged no vmwgfx error.  The results and
    the guest's output are kept in the test's artefacts."""
    tests = piglit_list()
    check_tables(tests)
    kit, root = need_kit()
    progs = sorted({t.split()[0] for t in tests})
    for p in progs:
        expect(os.path.exists(os.path.join(root, PIGLIT_DIR, "bin", p)),
               f"the Mesa kit has no piglit program {p}: fetch the kit again "
               f"(scripts/fetch-test-guests --mesa)")
    files = mesa_files(kit, root, more=[f"{PIGLIT_DIR}/bin/{p}" for p in progs])
    files[f"{PIGLIT_DIR}/zuvo.list"] = ("\n".join(tests) + "\n").encode()
    initrd = kit.initramfs("mesa3d-piglit", modules=MODULES, init=chroot_init(RUN))
    image = kit.ext_image("mesa3d-piglit", files, fs="ext2", size_mib=320)
    with Row(f"mesa3d-piglit-vgpu{vgpu}", PROG, tmp) as row:
        extra = ["-vga", "vmware", "-global", f"vmvga.vgpu={vgpu}",
                 "-ombrixdebugmode", "simple", "-global", "vmvga.debug-log=on",
                 "-d", "guest_errors",
                 "-drive", f"file={image},format=raw,if=none,id=vd0,readonly=on",
                 "-device", "virtio-blk-pci,drive=vd0"]
        m = row.boot(kit.asset("vmlinuz-686"), initrd, memory="512", extra=extra,
                     env=lavapipe_env(), zmp=True)
        m.wait_for("ZUVO-EGLINFO-DONE", 600)
        for _ in tests:
            m.wait_for(re.compile(r"ZUVO-PIGLIT-END \d+ rc="), TEST_TIMEOUT + 60)
        m.wait_for("ZUVO-DMESG-DONE", 120)
        log = m.out.decode(errors="replace").replace("\r\n", "\n")
        err = reset_and_stop(m)
        with open(os.path.join(row.dir, "guest.txt"), "w") as fh:
            fh.write(log)
        keep_artefact(PROG, "functional-mesa3d-piglit", os.path.join(row.dir, "guest.txt"),
                      f"piglit-vgpu{vgpu}-guest.txt")
    gbm = eglinfo_gbm(log)
    expect("EGL driver name: vmwgfx" in gbm, f"eglinfo's GBM platform: {gbm[:1500]!r}")
    # vmwgfx reads shader model 5 on vgpu 11 (a renderer on lavapipe runs
    # its stages), 4.1 on vgpu 10.
    model = re.search(r"\[drm\] Available shader model: (\S+)\.", log)
    model = model and model.group(1)
    expect(model == ("SM_5" if vgpu == 11 else "SM4_1"),
           f"vgpu {vgpu}: vmwgfx reports shader model {model}")
    got = results(log, tests)
    table = {t: {"result": r, "rc": rc} for t, (r, rc, _) in got.items()}
    with open(os.path.join(row.dir, "results.json"), "w") as fh:
        json.dump(table, fh, indent=1, sort_keys=True)
    kept = keep_artefact(PROG, "functional-mesa3d-piglit", os.path.join(row.dir, "results.json"),
                         f"piglit-vgpu{vgpu}.json")
    missing = [t for t in tests if t not in got]
    expect(not missing, f"tests that did not run to their end: {missing}")
    kept_passes = PASSES + (PASSES_SM5 if vgpu == 11 else ())
    lost = [f"{t}: {got[t][0]} {got[t][2][-600:]!r}" for t in kept_passes if got[t][0] != "pass"]
    expect(not lost, f"vgpu {vgpu}: {len(lost)} of the kept passes no longer pass (results in "
                     f"{kept}):\n" + "\n".join(lost))
    new = [t for t, (gens, _) in NOT_PASSING.items() if vgpu in gens and got[t][0] == "pass"]
    other = {t: got[t][0] for t, (gens, _) in NOT_PASSING.items() if vgpu in gens}
    expect_kernel_log(log, LOG_BAD)
    for line in ("VMVGA: warning", "VMVGA-3D-STALL"):
        expect(line not in err, f"the adapter printed {line!r}: " +
               " | ".join(l for l in err.splitlines() if line in l)[:2000])
    unhandled = sorted({l for l in err.splitlines() if l.startswith("VMVGA-3D-DX-UNHANDLED")})
    expect(not unhandled, f"DX commands the adapter did not decode: {unhandled[:5]}")
    counts = capture_counts(err)
    draws = sum(counts.get(c, 0) for c in range(1152, 1157))
    expect(draws >= len(tests), f"the adapter counted {draws} DX draws")
    # What the renderer could not make of the guest's shaders, which the
    # failing tests above draw with (their draws skipped): counted, not
    # failed, while those tests are in NOT_PASSING.
    lines = err.splitlines()
    unrealised = {
        "shaders": sum(1 for l in lines if l.startswith("VMVGA-DX-SHADER-REALIZE ") and
                       "result=FAIL" in l),
        "stream-output proxies": sum(1 for l in lines
                                     if l.startswith("VMVGA-DX-SO-PROXY-REALIZE-RESULT ") and
                                     "result=FAIL" in l),
        "draws skipped": sum(1 for l in lines if "draw or dispatch skipped" in l)}
    passed = sum(1 for r, _, _ in got.values() if r == "pass")
    note = (f"shader model {model}; "
            f"{passed} of {len(tests)} passed, {draws} DX draws, not realised {unrealised}; "
            f"not passing as "
            f"expected: {other}; results {kept}")
    return note + (f"; NEW PASSES (add them to PASSES): {new}" if new else "")


ROWS = [("piglit-vgpu10", lambda tmp: row_piglit(tmp, 10)),
        ("piglit-vgpu11", lambda tmp: row_piglit(tmp, 11))]

if __name__ == "__main__":
    only = sys.argv[5:]
    sys.exit(run_rows([r for r in ROWS if not only or r[0] in only], prefix="zuvo-mesa3d-piglit-"))

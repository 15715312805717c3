#!/usr/bin/env python3
"""Full-screen updates of a DRM client on the SVGA adapter's screen targets:
Debian's 686 kernel with its vmwgfx driver (on guest-backed objects and
command buffers), drmtest --bench filling a 1024x768x32 dumb buffer and
flushing it with DIRTYFB as fast as it can; beside it, the full frames of
that size the host copies per second with memcpy in the same run.  Goal: at
least 60 updates a second in the guest.

    bench/vmvga-guest.py [build-dir]

The guest software comes from scripts/fetch-test-guests (run first)."""
import os
import re
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))
from harness import Kit, Row, fields, host_memcpy_fps  # noqa: E402

GOAL = 60
WIDTH, HEIGHT = 1024, 768
INIT = ("for v in /sys/class/vtconsole/vtcon*/bind; do echo 0 > $v; done 2>/dev/null\n"
        "drmtest --bench\n"
        "echo ZUVO-BENCH-DONE\n")


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..",
                                                                              "build"))
    prog = os.path.join(build, "zuvo-system-i386")
    kit = Kit(os.path.join(build, "test-guests"), os.path.join(build, "test-kit"))
    initrd = kit.initramfs("vmvga-guest-bench", modules=["vmwgfx"], programs=["drmtest"],
                           init=INIT, shell=False)
    with tempfile.TemporaryDirectory(prefix="zuvo-vmvga-guest-") as tmp:
        with Row("vmvga-guest-bench", prog, tmp) as row:
            m = row.boot(kit.asset("vmlinuz-686"), initrd,
                         extra=["-vga", "vmware", "-global", "vmvga.x-guest-backed=on"])
            b = fields(m.wait_for("ZUVO-DRMTEST-BENCH", 600))
            m.wait_for("ZUVO-BENCH-DONE", 60)
            log = m.out.decode(errors="replace")
            fps = host_memcpy_fps(WIDTH, HEIGHT)
    if "Screen Target display unit initialized" not in log:
        sys.exit("vmwgfx did not use screen targets: " +
                 ", ".join(re.findall(r"\[drm\] ([^\n]*display unit[^\n]*)", log)))
    if "ZUVO-DRMTEST-ERROR" in log:
        sys.exit("drmtest reported an error")
    ups = int(b["updates"]) / float(b["seconds"])
    print(f"drmtest on screen targets: {ups:.1f} full-screen {WIDTH}x{HEIGHT} DIRTYFB "
          f"updates/s in the guest; host memcpy {fps:.1f} frames/s (goal {GOAL} updates/s: "
          f"{'met' if ups >= GOAL else 'missed'})")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""savevm and loadvm of a 128 MiB Linux guest whose RAM memsum filled
(64 MiB of seeded data), into a zcow2 image in the build tree (each round
saved, loaded and deleted again; the median of three), against the
host writing 128 MiB with dd bs=1M count=128 conv=fsync into the same
directory and a cached read of that file, in the same run.  Goals: the
save within 1.5 times the dd write, the load within 2 times the read.

    bench/snapshot.py [build-dir]

The guest software comes from scripts/fetch-test-guests (run first); the
kit's cache goes below the build directory."""
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))
import zcow2img  # noqa: E402
from harness import Kit, Row  # noqa: E402


def timed(cmd):
    t = time.monotonic()
    subprocess.run(cmd, check=True, capture_output=True)
    return time.monotonic() - t


def hmp(m, line):
    r = m.zmp().cmd("human-monitor-command", {"command-line": line})
    out = r.get("return", "")
    if "error" in r or out.strip():
        raise RuntimeError(f"{line}: {r}")


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..",
                                                                              "build"))
    prog = os.path.join(build, "zuvo-system-i386")
    kit = Kit(os.path.join(build, "test-guests"), os.path.join(build, "test-kit"))
    initrd = kit.initramfs("snapshot-bench", programs=["memsum"], init="memsum 1 2 600\n",
                           shell=False)
    with tempfile.TemporaryDirectory(prefix="zuvo-snapshot-bench-", dir=build) as tmp:
        ref = os.path.join(tmp, "dd.bin")
        writes = [timed(["dd", "if=/dev/zero", f"of={ref}", "bs=1M", "count=128",
                         "conv=fsync"]) for _ in range(3)]
        reads = [timed(["dd", f"if={ref}", "of=/dev/null", "bs=1M"]) for _ in range(4)][1:]
        os.unlink(ref)
        write, read = statistics.median(writes), statistics.median(reads)

        image = os.path.join(tmp, "state.zcow2")
        img, _ = zcow2img.pack(b"", 16, size=64 << 20)
        with open(image, "wb") as f:
            f.write(img)
        saves, loads = [], []
        with Row("snapshot-bench", prog, tmp) as row:
            m = row.boot(kit.asset("vmlinuz-686"), initrd, memory="128", zmp=True,
                         extra=["-drive", f"file={image},format=zcow2,if=none,id=s0"])
            m.wait_for("MEMSUM pass=1 ", 600)
            # Each round saves into a VM-state area no snapshot shares.
            for i in range(3):
                t = time.monotonic()
                hmp(m, f"savevm b{i}")
                saves.append(time.monotonic() - t)
                t = time.monotonic()
                hmp(m, f"loadvm b{i}")
                loads.append(time.monotonic() - t)
                size = os.path.getsize(image)
                hmp(m, f"delvm b{i}")
            # A save over the area that a kept snapshot still shares.
            hmp(m, "savevm keep")
            t = time.monotonic()
            hmp(m, "savevm second")
            second = time.monotonic() - t
        save, load = statistics.median(saves), statistics.median(loads)
    print(f"host dd bs=1M count=128 conv=fsync: {write * 1000:.0f} ms "
          f"({128 / write:.0f} MiB/s); cached read {read * 1000:.0f} ms")
    print(f"savevm: {save * 1000:.0f} ms = {save / write:.2f} x the dd write (goal 1.5)")
    print(f"loadvm: {load * 1000:.0f} ms = {load / read:.2f} x the cached read (goal 2)")
    print("savevm rounds: " + ", ".join(f"{x * 1000:.0f}" for x in saves) + " ms; loadvm rounds: " +
          ", ".join(f"{x * 1000:.0f}" for x in loads) + " ms")
    print(f"savevm beside a kept snapshot: {second * 1000:.0f} ms (no goal)")
    print(f"image with one snapshot: {size >> 20} MiB")


if __name__ == "__main__":
    main()

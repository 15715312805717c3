#!/usr/bin/env python3
"""What the "in_asm" log costs, reported only: seconds from starting the
program to the busybox shell prompt of Debian's 686 kernel booted directly,
with "-d in_asm -D FILE" (every translated block's guest bytes as OBJD-T
hex dump lines) and the same boot without a log, alternating, the best of
each; and the size of the log.

    bench/in-asm-log.py [--runs N] [build-dir]

The guest software comes from scripts/fetch-test-guests (run first)."""
import importlib.util
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("boot_speed", os.path.join(HERE, "boot-speed.py"))
boot_speed = importlib.util.module_from_spec(spec)
spec.loader.exec_module(boot_speed)


def boot(prog, kernel, initrd, extra):
    proc, con = boot_speed.start_guest(prog, kernel, initrd, "console=ttyS0 panic=-1 quiet",
                                       extra)
    try:
        return con.wait_for(b"/ # ", 300)
    finally:
        proc.kill()
        proc.wait()


def main():
    args = sys.argv[1:]
    runs = 3
    if len(args) >= 2 and args[0] == "--runs":
        runs = int(args[1])
        args = args[2:]
    build = os.path.abspath(args[0] if args else os.path.join(HERE, "..", "build"))
    guests = os.path.join(build, "test-guests")
    prog = os.path.join(build, "zuvo-system-i386")
    kernel = os.path.join(guests, "vmlinuz-686")
    initrd = os.path.join(guests, "initramfs.cpio.gz")
    for f in (prog, kernel, initrd):
        if not os.path.exists(f):
            print(f"missing {f} (build first and run scripts/fetch-test-guests)")
            return 1
    plain, logged, size = [], [], 0
    with tempfile.TemporaryDirectory(prefix="zuvo-in-asm-bench-") as tmp:
        log = os.path.join(tmp, "in_asm.log")
        for _ in range(runs):
            plain.append(boot(prog, kernel, initrd, []))
            logged.append(boot(prog, kernel, initrd, ["-d", "in_asm", "-D", log]))
            size = os.path.getsize(log)
            os.unlink(log)
    print(f"start to shell prompt (best of {runs}): no log {min(plain):.2f} s, "
          f"in_asm log {min(logged):.2f} s, {min(logged) / min(plain):.2f}x; "
          f"log of {size / (1 << 20):.1f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())

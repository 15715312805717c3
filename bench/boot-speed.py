#!/usr/bin/env python3
"""Boot speed of the PC board, reported only: seconds from starting the
program to the busybox shell prompt of Debian's 686 kernel booted directly,
then the same static i386 busybox running a shell arithmetic loop (integer
code) and an awk loop (floating point) inside the guest and natively on the
host, as the guest's share of native speed.

    bench/boot-speed.py [build-dir]

The guest software comes from scripts/fetch-test-guests (run first)."""
import os
import select
import subprocess
import sys
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
PROG = os.path.join(BUILD, "zuvo-system-i386")
GUESTS = os.path.abspath(os.path.join(BUILD, "test-guests"))
LOOPS = [
    ("shell arithmetic", "i=0; while [ $i -lt 200000 ]; do i=$((i+1)); done"),
    ("awk floating point",
     "{bb} awk 'BEGIN{{s=0; for(i=0;i<1000000;i++) s+=i%7; print s}}' >/dev/null"),
]


class Console:
    def __init__(self, proc):
        self.proc = proc
        self.buf = b""

    def wait_for(self, text, timeout):
        end = time.monotonic() + timeout
        while text not in self.buf:
            left = end - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                raise RuntimeError(f"no {text!r} on the console; last output "
                                   f"{self.buf[-300:].decode(errors='replace')!r}")
            r, _, _ = select.select([self.proc.stdout], [], [], min(left, 0.5))
            if r:
                self.buf += os.read(self.proc.stdout.fileno(), 65536)
        self.buf = self.buf[self.buf.index(text) + len(text):]

    def send(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()


def main():
    kernel = os.path.join(GUESTS, "vmlinuz-686")
    initrd = os.path.join(GUESTS, "initramfs.cpio.gz")
    busybox = os.path.join(GUESTS, "busybox")
    for f in (PROG, kernel, initrd, busybox):
        if not os.path.exists(f):
            print(f"missing {f} (build first and run scripts/fetch-test-guests)")
            return 1
    start = time.monotonic()
    proc = subprocess.Popen(
        [PROG, "-M", "pc", "-m", "256", "-display", "none", "-nodefaults", "-serial", "stdio",
         "-kernel", kernel, "-initrd", initrd, "-append", "console=ttyS0 panic=-1 quiet"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    con = Console(proc)
    try:
        con.wait_for(b"/ # ", 300)
        print(f"start to shell prompt: {time.monotonic() - start:.2f} s")
        for name, loop in LOOPS:
            t = time.monotonic()
            con.send(loop.format(bb="busybox") + "; echo DONE-$((40+2))")
            con.wait_for(b"DONE-42", 600)
            guest = time.monotonic() - t
            t = time.monotonic()
            subprocess.run([busybox, "sh", "-c", loop.format(bb=busybox)], check=True, cwd="/tmp")
            native = time.monotonic() - t
            print(f"{name}: guest {guest:.2f} s, native {native:.2f} s, "
                  f"guest at 1/{guest / native:.1f} of native")
        con.send("poweroff -f")
        proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
    return 0


if __name__ == "__main__":
    sys.exit(main())

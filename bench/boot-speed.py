#!/usr/bin/env python3
"""Boot speed of the PC board, reported only: seconds from starting the
program to the busybox shell prompt of Debian's 686 kernel booted directly,
then the same static i386 busybox running a shell arithmetic loop (integer
code) and an awk loop (floating point) inside the guest and natively on the
host, as the guest's share of native speed.  A second boot without "quiet"
splits the time into phases: the program's start and the firmware (to
SeaBIOS's "Booting from ROM"), the option ROM with the kernel's setup code
and decompressor (to the kernel's first printk timestamp), the kernel's
initialisation (to "Run /init"), and init to the prompt; it also reports how
much of the wall time the vCPU thread spent on a host CPU.

    bench/boot-speed.py [build-dir]

The guest software comes from scripts/fetch-test-guests (run first)."""
import os
import re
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
    def __init__(self, proc, start):
        self.proc = proc
        self.start = start
        self.buf = b""
        # (seconds since start, line) of every complete console line
        self.lines = []
        self.partial = b""

    def _read(self):
        data = os.read(self.proc.stdout.fileno(), 65536)
        now = time.monotonic() - self.start
        self.buf += data
        self.partial += data
        *done, self.partial = self.partial.split(b"\n")
        self.lines += [(now, l.decode(errors="replace")) for l in done]

    def wait_for(self, text, timeout):
        end = time.monotonic() + timeout
        while text not in self.buf:
            left = end - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                raise RuntimeError(f"no {text!r} on the console; last output "
                                   f"{self.buf[-300:].decode(errors='replace')!r}")
            r, _, _ = select.select([self.proc.stdout], [], [], min(left, 0.5))
            if r:
                self._read()
        self.buf = self.buf[self.buf.index(text) + len(text):]
        return time.monotonic() - self.start

    def send(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def line_time(self, text):
        return next((t for t, l in self.lines if text in l), None)


def start_guest(kernel, initrd, append):
    start = time.monotonic()
    proc = subprocess.Popen(
        [PROG, "-M", "pc", "-m", "256", "-display", "none", "-nodefaults", "-serial", "stdio",
         "-kernel", kernel, "-initrd", initrd, "-append", append],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return proc, Console(proc, start)


def vcpu_seconds(pid):
    """CPU seconds the vCPU thread of process PID has used so far."""
    tick = os.sysconf("SC_CLK_TCK")
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/stat") as f:
            stat = f.read()
        if "/TCG" in stat[stat.index("(") + 1:stat.rindex(")")]:
            fields = stat[stat.rindex(")") + 2:].split()
            return (int(fields[11]) + int(fields[12])) / tick
    return None


def phases(kernel, initrd):
    """The verbose boot's phases, as lines to print."""
    proc, con = start_guest(kernel, initrd, "console=ttyS0 panic=-1")
    try:
        prompt = con.wait_for(b"/ # ", 300)
        busy = vcpu_seconds(proc.pid)
    finally:
        proc.kill()
        proc.wait()
    banner = con.line_time("SeaBIOS (version")
    rom = con.line_time("Booting from ROM")
    init = con.line_time("Run /init as init process")
    # The kernel's clock starts with the kernel proper; each line left the
    # guest at or after its printk time, so the smallest difference bounds
    # the start from above.
    stamps = [t - float(m.group(1)) for t, l in con.lines
              for m in [re.search(r"^\[\s*(\d+\.\d+)\]", l)] if m]
    kstart = min(stamps) if stamps else None
    if None in (banner, rom, init, kstart):
        return ["phases: the verbose boot's console lacked a marker"]
    out = [f"verbose boot to the shell prompt: {prompt:.2f} s; phases:",
           f"  program start and SeaBIOS to its banner  {banner:6.2f} s",
           f"  SeaBIOS to \"Booting from ROM\"            {rom - banner:6.2f} s",
           f"  option ROM, setup code, decompressor     {kstart - rom:6.2f} s",
           f"  kernel initialisation to \"Run /init\"     {init - kstart:6.2f} s",
           f"  init to the shell prompt                 {prompt - init:6.2f} s"]
    if busy is not None:
        out.append(f"  the vCPU thread ran on a host CPU for {busy:.2f} s "
                   f"({100 * busy / prompt:.0f} % of the wall time)")
    return out


def main():
    kernel = os.path.join(GUESTS, "vmlinuz-686")
    initrd = os.path.join(GUESTS, "initramfs.cpio.gz")
    busybox = os.path.join(GUESTS, "busybox")
    for f in (PROG, kernel, initrd, busybox):
        if not os.path.exists(f):
            print(f"missing {f} (build first and run scripts/fetch-test-guests)")
            return 1
    print(f"load average {os.getloadavg()[0]:.1f}")
    proc, con = start_guest(kernel, initrd, "console=ttyS0 panic=-1 quiet")
    try:
        print(f"start to shell prompt: {con.wait_for(b'/ # ', 300):.2f} s")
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
    for line in phases(kernel, initrd):
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())

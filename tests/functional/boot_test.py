#!/usr/bin/env python3
"""The boot table: the real program boots real guest software on the
default board, and each row's texts must appear on the first serial port
(or, for a Screen step, on the guest's screen as tesseract reads it), in
order, within the row's time-out.  A row whose guest image cannot be had
fails with a message that says why; none is skipped."""
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

from harness import AssetError, Client, ocr, stop, text_screen_ink

PROG = sys.argv[1]
# The fetch script and where it puts the Debian guest software.
FETCH = sys.argv[2] if len(sys.argv) > 2 else None
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None


class Send:
    """A step that types TEXT on the serial console."""

    def __init__(self, text):
        self.text = text


class Screen:
    """A step that waits until tesseract reads every one of PATTERNS
    (regular expressions) on the guest's screen; the row then gets a JSON
    monitor for its screendumps."""

    def __init__(self, *patterns):
        self.patterns = [re.compile(p) for p in patterns]


class Floppy:
    """An argument: the "-drive" value of a 1440 KiB floppy image made of
    the guest file NAME (padded with zeros) in the row's directory."""
    SIZE = 1440 * 1024

    def __init__(self, name):
        self.name = name

    def drive(self, directory):
        src = guest(self.name)
        if os.path.getsize(src) > self.SIZE:
            raise AssetError(f"{src} does not fit on a 1440 KiB floppy")
        path = os.path.join(directory, "floppy.img")
        shutil.copyfile(src, path)
        os.truncate(path, self.SIZE)
        return f"file={path},format=raw,if=floppy"


def guest(name):
    path = os.path.join(GUESTS, name)
    if not os.path.exists(path):
        raise AssetError(f"{FETCH} left no {name} in {GUESTS}")
    return path


HERE = os.path.dirname(os.path.abspath(__file__))
GUEST_SOURCES = os.path.join(HERE, "guests")


def build_small_kernel(name, workdir):
    """Assembles one of the small kernels of guests/ into WORKDIR: a flat
    binary for Multiboot, an ELF image for PVH; returns its path."""
    src = os.path.join(GUEST_SOURCES, name + ".asm")
    inc = ["-I", GUEST_SOURCES + "/"]
    if name.startswith("pvh"):
        obj = os.path.join(workdir, name + ".o")
        out = os.path.join(workdir, name + ".elf")
        subprocess.run(["nasm", "-f", "elf32"] + inc + ["-o", obj, src], check=True)
        subprocess.run(["ld", "-m", "elf_i386", "-Ttext", "0x100000", "-e", "entry", "-o", out,
                        obj], check=True)
    else:
        out = os.path.join(workdir, name + ".bin")
        subprocess.run(["nasm", "-f", "bin"] + inc + ["-o", out, src], check=True)
    return out

# What memtest86+ shows once a test runs: its title, the current test's
# progress bar ("Test 42% ####") and its number and name.
MEMTEST_SCREEN = (r"Memtest86\+", r"Test\s+\d+%", r"Test\s*#\d+\s*\[")

# (name, arguments, seconds, steps in order: a text that must come next on
# the console (a tuple: any one of its alternatives), a Send or a Screen,
# and whether the row needs the Debian guest software)
ROWS = [
    # SeaBIOS from Debian's package prints its banner and, finding no disk,
    # its boot attempts on COM1 (its serial console follows fw_cfg's
    # "etc/sercon-port").
    ("seabios", ["-m", "128M"], 120,
     ["SeaBIOS (version", ("Booting from", "No bootable device.")], False),
    # The Debian 686 kernel by the Linux boot protocol with a busybox
    # initramfs: its init reports and starts a shell, which computes a
    # marker the command line itself does not hold.  The kernel keeps the
    # FPU state with FXSAVE; two awk processes then run floating-point
    # loops at once, so that their x87 state is saved and restored across
    # task switches, and print what the same busybox prints on the host.
    ("linux-686", ["-m", "512", "-kernel", "@vmlinuz-686", "-initrd", "@initramfs.cpio.gz",
                   "-append", "console=ttyS0 no_timer_check"], 300,
     ["Linux version 6.", "x86/fpu: x87 FPU will use FXSAVE", "Run /init as init process",
      "ZUVO-INIT-READY", Send("echo ZUVO-MARK-$((6*7))\n"), "ZUVO-MARK-42",
      Send("busybox awk 'BEGIN{s=0;for(i=1;i<=30000;i++)s+=1/i;printf \"ZUVO-H%.12f\\n\",s}' & "
           "busybox awk 'BEGIN{p=1;for(i=1;i<=30000;i++)p=p*1.0001-i/3e9;"
           "printf \"ZUVO-P%.9f\\n\",p}'; wait; echo ZUVO-FP-$((6*7))\n"),
      ("ZUVO-H10.886184992120", "ZUVO-P19.546376760"),
      ("ZUVO-H10.886184992120", "ZUVO-P19.546376760"), "ZUVO-FP-42"], True),
    # The same with XSAVE, AVX, AVX2, FMA and F16C offered through -cpu: the
    # kernel keeps the YMM state with XSAVE, and the shell still works.
    ("linux-686-avx2", ["-m", "512", "-kernel", "@vmlinuz-686", "-initrd", "@initramfs.cpio.gz",
                        "-append", "console=ttyS0 no_timer_check", "-cpu",
                        "xp-p4,+sse3,+ssse3,+sse4.1,+xsave,+xsaveopt,+avx,+avx2,+fma,+f16c"], 300,
     ["x86/fpu: Enabled xstate features 0x7", "ZUVO-INIT-READY",
      Send("echo ZUVO-MARK-$((6*7))\n"), "ZUVO-MARK-42"], True),
    # The same kernel's 686-pae flavour, unpacked to its ELF image, by its
    # PVH entry note.
    ("linux-686-pae-pvh", ["-m", "512", "-kernel", "@vmlinux-686-pae", "-initrd",
                           "@initramfs.cpio.gz", "-append", "console=ttyS0 no_timer_check"], 300,
     ["Linux version 6.", "ZUVO-INIT-READY", Send("echo ZUVO-MARK-$((6*7))\n"),
      "ZUVO-MARK-42"], True),
    # Small kernels that print the entry state their loader hands over.
    ("multiboot", ["-m", "128", "-kernel", "%multiboot-entry", "-append", "zuvo-mb-args"], 120,
     ["MULTIBOOT-ENTRY EAX=2BADB002 EBX=", " CMDLINE=", "zuvo-mb-args END"], False),
    ("pvh", ["-m", "128", "-kernel", "%pvh-entry", "-append", "zuvo-pvh-args"], 120,
     ["PVH-ENTRY EBX=", " MAGIC=336EC578 CMDLINE=zuvo-pvh-args END"], False),
    # Debian's memtest86+, its 32-bit image, from a floppy by its own boot
    # sector and setup code, and by the Linux boot protocol: it measures
    # its caches and memory with long REP MOVSD copies before it draws, then
    # shows its title and a test running (its progress bar and the test's
    # name).
    ("memtest86+-floppy", ["-m", "256", "-vga", "vmware", "-drive",
                           Floppy("memtest86+ia32.bin")], 120,
     ["Booting from Floppy...", Screen(*MEMTEST_SCREEN)], True),
    ("memtest86+-kernel", ["-m", "256", "-vga", "vmware", "-kernel", "@memtest86+ia32.bin"], 120,
     ["Booting from ROM", Screen(*MEMTEST_SCREEN)], True),
]


def fetch_guests():
    """None when the Debian guest software is ready, else why not."""
    if not FETCH or not GUESTS:
        return "no fetch script and guest directory were given to the test"
    r = subprocess.run([FETCH, GUESTS], capture_output=True, text=True, timeout=1200)
    if r.returncode != 0:
        return f"{FETCH} failed (status {r.returncode}): {r.stderr.strip()!r}"
    return None


def resolve_arg(a, d):
    """An argument of a row as the program gets it: "@NAME" a guest file,
    "%NAME" a small kernel built into D, a Floppy its drive."""
    if isinstance(a, Floppy):
        return a.drive(d)
    if a.startswith("@"):
        return guest(a[1:])
    if a.startswith("%"):
        return build_small_kernel(a[1:], d)
    return a


def screen_text(monitor, d):
    """What tesseract reads on the guest's screen now."""
    path = os.path.join(d, "screen.png")
    r = monitor.cmd("screendump", {"filename": path, "format": "png"})
    if "return" not in r:
        raise AssetError(f"screendump failed: {r!r}")
    return ocr(text_screen_ink(path, os.path.join(d, "screen-ink.png")))


def run_row(args, seconds, texts):
    """Starts the program and reads COM1 (and the screen, for a Screen
    step) until every step has come in order; returns None or the reason
    it failed."""
    with tempfile.TemporaryDirectory() as d:
        try:
            args = [resolve_arg(a, d) for a in args]
        except AssetError as e:
            return str(e)
        if any(isinstance(t, Screen) for t in texts):
            sock = os.path.join(d, "zmp.sock")
            args = ["-zmp", f"unix:{sock},server=on,wait=off"] + args
        p = subprocess.Popen([PROG, "-nodefaults", "-display", "none", "-serial", "stdio"] + args,
                             cwd=d, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        out = b""
        pos = 0
        want = list(texts)
        monitor = None
        read = ""
        deadline = time.monotonic() + seconds
        try:
            while want:
                left = deadline - time.monotonic()
                if left <= 0:
                    if isinstance(want[0], Screen):
                        shown = [x.pattern for x in want[0].patterns]
                        return f"timed out after {seconds} s waiting for the screen to show " \
                               f"{shown}; tesseract read {read!r}; serial: {out!r}"
                    return f"timed out after {seconds} s waiting for {want[0]!r}; serial: {out!r}"
                # A screen is polled; the serial port is still drained.
                wait = 0 if isinstance(want[0], Screen) else min(left, 1.0)
                ready, _, _ = select.select([p.stdout], [], [], wait)
                if ready:
                    chunk = os.read(p.stdout.fileno(), 65536)
                    if not chunk:
                        err = p.stderr.read().decode(errors="replace")
                        return f"the program ended (status {p.wait()}) waiting for {want[0]!r}: " \
                               f"{err!r}; serial: {out!r}"
                    out += chunk
                while want and isinstance(want[0], Send):
                    p.stdin.write(want.pop(0).text.encode())
                    p.stdin.flush()
                if want and isinstance(want[0], Screen):
                    if monitor is None:
                        monitor = Client(sock)
                        monitor.negotiate()
                    read = screen_text(monitor, d)
                    if all(x.search(read) for x in want[0].patterns):
                        want.pop(0)
                    else:
                        time.sleep(0.5)
                    continue
                while want:
                    if isinstance(want[0], (Send, Screen)):
                        break
                    alternatives = want[0] if isinstance(want[0], tuple) else (want[0],)
                    found = [i for i in (out.find(a.encode(), pos) for a in alternatives) if i >= 0]
                    if not found:
                        break
                    pos = min(found) + 1
                    want.pop(0)
            return None
        except (AssetError, ConnectionError, OSError) as e:
            return f"{type(e).__name__}: {e}"
        finally:
            if monitor is not None:
                monitor.close()
            stop(p)


def run_reported(rows):
    """Runs each (name, function) row, the function giving None or why the
    row failed; prints one line a row and the count; 1 when any failed."""
    failed = 0
    for name, row in rows:
        start = time.monotonic()
        try:
            problem = row()
        except (OSError, subprocess.CalledProcessError) as e:
            problem = f"could not build or start the row: {e}"
        took = time.monotonic() - start
        if problem:
            failed += 1
            print(f"FAIL {name}: {problem}")
        else:
            print(f"ok   {name} ({took:.1f} s)")
    print(f"{len(rows) - failed}/{len(rows)} passed")
    return 1 if failed else 0


def main():
    guests_problem = None
    if any(needs for *_, needs in ROWS):
        guests_problem = fetch_guests()

    def row(args, seconds, texts, needs_guests):
        if needs_guests and guests_problem:
            return f"the guest software cannot be had: {guests_problem}"
        return run_row(args, seconds, texts)

    return run_reported([(name, lambda a=args, s=seconds, t=texts, n=needs: row(a, s, t, n))
                         for name, args, seconds, texts, needs in ROWS])


if __name__ == "__main__":
    sys.exit(main())

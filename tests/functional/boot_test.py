#!/usr/bin/env python3
"""The boot table: the real program boots real guest software on the
default board, and each row's texts must appear on the first serial port,
in order, within the row's time-out.  A row whose guest image cannot be had
fails with a message that says why; none is skipped."""
import os
import select
import subprocess
import sys
import tempfile
import time

from harness import stop

PROG = sys.argv[1]
# The fetch script and where it puts the Debian guest software.
FETCH = sys.argv[2] if len(sys.argv) > 2 else None
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None


class Send:
    """A step that types TEXT on the serial console."""

    def __init__(self, text):
        self.text = text


def guest(name):
    return os.path.join(GUESTS, name)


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

# (name, arguments, seconds, steps in order: a text that must come next on
# the console (a tuple: any one of its alternatives), or a Send, and whether
# the row needs the Debian guest software)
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
]


def fetch_guests():
    """None when the Debian guest software is ready, else why not."""
    if not FETCH or not GUESTS:
        return "no fetch script and guest directory were given to the test"
    r = subprocess.run([FETCH, GUESTS], capture_output=True, text=True, timeout=1200)
    if r.returncode != 0:
        return f"{FETCH} failed (status {r.returncode}): {r.stderr.strip()!r}"
    return None


def run_row(args, seconds, texts):
    """Starts the program and reads COM1 until every step has come in order;
    returns None or the reason it failed."""
    with tempfile.TemporaryDirectory() as d:
        args = [guest(a[1:]) if a.startswith("@") else
                build_small_kernel(a[1:], d) if a.startswith("%") else a for a in args]
        p = subprocess.Popen([PROG, "-nodefaults", "-display", "none", "-serial", "stdio"] + args,
                             cwd=d, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        out = b""
        pos = 0
        want = list(texts)
        deadline = time.monotonic() + seconds
        try:
            while want:
                left = deadline - time.monotonic()
                if left <= 0:
                    return f"timed out after {seconds} s waiting for {want[0]!r}; serial: {out!r}"
                ready, _, _ = select.select([p.stdout], [], [], min(left, 1.0))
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
                while want:
                    if isinstance(want[0], Send):
                        break
                    alternatives = want[0] if isinstance(want[0], tuple) else (want[0],)
                    found = [i for i in (out.find(a.encode(), pos) for a in alternatives) if i >= 0]
                    if not found:
                        break
                    pos = min(found) + 1
                    want.pop(0)
            return None
        finally:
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

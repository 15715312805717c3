#!/usr/bin/env python3
"""Boot speed of the PC board, reported only: seconds from starting the
program to the busybox shell prompt of Debian's 686 kernel booted directly
(with Debian's default "quiet" and the kernel's self-tests on) and the
guest's own uptime read at that prompt (goal: at most 2.5 s; it starts with
the kernel proper, after the firmware and the decompressor), then the same static i386 busybox running a shell arithmetic loop (integer
code) and an awk loop (floating point) inside the guest and natively on the
host, as the guest's share of native speed.  A second boot without "quiet"
splits the time into phases: the program's start and the firmware (to
SeaBIOS's "Booting from ROM"), the option ROM with the kernel's setup code
and decompressor (to the kernel's first printk timestamp), the kernel's
initialisation (to "Run /init"), and init to the prompt; it also reports how
much of the wall time the vCPU thread spent on a host CPU.  The same boot's
console markers are also given as seconds from the program's start
(SeaBIOS's banner, "Booting from ROM", the kernel's "Linux version", "Run
/init", the prompt), with "Linux version" against the banner (goal: at most
0.4 s; the kernel prints that line only once its serial console is up, so
the figure holds the decompressor and the kernel's earliest set-up).  Last,
the shell
loop again under instruction counting: its seconds with "-icount shift=0",
with "shift=auto", without counting and natively, the guest's MIPS (at
shift 0 the guest's own "time" of the loop is its instruction count in ns)
and what counting costs against the run without it (goal: at most 25 %);
under "shift=auto" also, once the idle guest has waited out the lead its
boot ran up, the guest's own seconds of the loop and of a "time sleep 2"
against the host's.

    bench/boot-speed.py [--runs N] [build-dir ...]

On a loaded machine one boot says little: with --runs N every figure is
the best of N runs.  With several build directories (say a build of the
change and one of what it replaces) the runs alternate between them, so
that each build sees the same load, and each gets its own report.

The guest software comes from scripts/fetch-test-guests (run first)."""
import os
import re
import select
import subprocess
import sys
import time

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


def start_guest(prog, kernel, initrd, append, extra=()):
    start = time.monotonic()
    proc = subprocess.Popen(
        [prog, "-M", "pc", "-m", "256", "-display", "none", "-nodefaults", "-serial", "stdio",
         "-kernel", kernel, "-initrd", initrd, "-append", append] + list(extra),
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


PHASES = [("banner", "program start and SeaBIOS to its banner "),
          ("rom", "SeaBIOS to \"Booting from ROM\"           "),
          ("decompressor", "option ROM, setup code, decompressor    "),
          ("kernel", "kernel initialisation to \"Run /init\"    "),
          ("init", "init to the shell prompt                "),
          ("prompt", "verbose boot to the shell prompt        ")]

# The verbose boot's console markers, as seconds from the program's start.
MARKERS = [("banner", "SeaBIOS banner"), ("at rom", "\"Booting from ROM\""),
           ("at linux", "\"Linux version\""), ("at init", "\"Run /init\""),
           ("prompt", "shell prompt")]


def phases(prog, kernel, initrd):
    """The verbose boot's phases in seconds (PHASES' keys, "busy" for the
    vCPU thread's CPU time), or None when the console lacked a marker."""
    proc, con = start_guest(prog, kernel, initrd, "console=ttyS0 panic=-1")
    try:
        prompt = con.wait_for(b"/ # ", 300)
        busy = vcpu_seconds(proc.pid)
    finally:
        proc.kill()
        proc.wait()
    banner = con.line_time("SeaBIOS (version")
    rom = con.line_time("Booting from ROM")
    init = con.line_time("Run /init as init process")
    linux = con.line_time("Linux version")
    # The kernel's clock starts with the kernel proper; each line left the
    # guest at or after its printk time, so the smallest difference bounds
    # the start from above.
    stamps = [t - float(m.group(1)) for t, l in con.lines
              for m in [re.search(r"^\[\s*(\d+\.\d+)\]", l)] if m]
    kstart = min(stamps) if stamps else None
    if None in (banner, rom, init, kstart, linux):
        return None
    return {"banner": banner, "rom": rom - banner, "decompressor": kstart - rom,
            "kernel": init - kstart, "init": prompt - init, "prompt": prompt, "busy": busy,
            "at rom": rom, "at linux": linux, "at init": init,
            "linux after banner": linux - banner}


def guest_uptime(con):
    """The guest's own uptime in seconds (its first /proc/uptime field), read
    right at the prompt, or None when the console gave none."""
    since = len(con.lines)
    con.send("cat /proc/uptime; echo DONE-$((40+1))")
    con.wait_for(b"DONE-41", 60)
    for _, l in con.lines[since:]:
        m = re.match(r"^(\d+\.\d+) \d+\.\d+", l)
        if m:
            return float(m.group(1))
    return None


def quiet_run(prog, kernel, initrd, busybox):
    """Start to the prompt of the quiet boot, then each loop's guest and
    native seconds: {"prompt": s, name: (guest, native), ...}."""
    out = {}
    proc, con = start_guest(prog, kernel, initrd, "console=ttyS0 panic=-1 quiet")
    try:
        out["prompt"] = con.wait_for(b"/ # ", 300)
        out["uptime"] = guest_uptime(con)
        for name, loop in LOOPS:
            t = time.monotonic()
            con.send(loop.format(bb="busybox") + "; echo DONE-$((40+2))")
            con.wait_for(b"DONE-42", 600)
            guest = time.monotonic() - t
            t = time.monotonic()
            subprocess.run([busybox, "sh", "-c", loop.format(bb=busybox)], check=True, cwd="/tmp")
            out[name] = (guest, time.monotonic() - t)
        con.send("poweroff -f")
        proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
    return out


ICOUNT_MODES = [("shift=0", ["-icount", "shift=0"]), ("shift=auto", ["-icount", "shift=auto"]),
                ("no counting", [])]


def guest_time(con, since):
    """The real time of busybox's "time" in the console lines from SINCE on."""
    text = "\n".join(l for _, l in con.lines[since:])
    m = re.search(r"real\s+(\d+)m\s*([\d.]+)s", text)
    return None if m is None else int(m.group(1)) * 60 + float(m.group(2))


def timed(con, command, tag):
    """Host seconds from sending COMMAND to its end, and the guest's own
    seconds of it when it ran under busybox's "time"."""
    since = len(con.lines)
    t = time.monotonic()
    con.send(f"{command}; echo DONE-$((40+{tag}))")
    con.wait_for(f"DONE-{40 + tag}".encode(), 600)
    return guest_time(con, since), time.monotonic() - t


def auto_clocks(con, loop):
    """Under "shift=auto", once the idle guest has waited out the lead its
    boot ran up: the guest's and the host's seconds of LOOP, then of a
    "time sleep 2"."""
    for _ in range(15):
        if timed(con, "sleep 1", 3)[1] < 1.2:
            break
    return timed(con, f"time sh -c '{loop}'", 4) + timed(con, "time sleep 2", 5)


def icount_run(prog, kernel, initrd, busybox):
    """The shell loop's host seconds per counting mode and natively, and at
    shift 0 the guest's own seconds of it (its instructions in ns)."""
    name, loop = LOOPS[0]
    out = {}
    for mode, extra in ICOUNT_MODES:
        proc, con = start_guest(prog, kernel, initrd, "console=ttyS0 panic=-1 quiet", extra)
        try:
            con.wait_for(b"/ # ", 300)
            t = time.monotonic()
            con.send(f"time sh -c '{loop}'; echo DONE-$((40+2))")
            con.wait_for(b"DONE-42", 600)
            out[mode] = time.monotonic() - t
            guest = guest_time(con, 0)
            if mode == "shift=0" and guest is not None:
                out["instructions"] = guest * 1e9
            if mode == "shift=auto":
                out["auto clocks"] = auto_clocks(con, loop)
            con.send("poweroff -f")
            proc.wait(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
    t = time.monotonic()
    subprocess.run([busybox, "sh", "-c", loop], check=True, cwd="/tmp")
    out["native"] = time.monotonic() - t
    return out


def icount_report(best, runs):
    """Lines for the counting runs: the best of each figure."""
    fig = {k: min(r[k] for r in runs if k in r) for k in runs[0]}
    line = ", ".join(f"{mode} {fig[mode]:.2f} s" for mode, _ in ICOUNT_MODES)
    out = [f"{LOOPS[0][0]} under instruction counting{best}: {line}, "
           f"native {fig['native']:.2f} s"]
    if "instructions" in fig:
        n = fig["instructions"]
        mips = ", ".join(f"{mode} {n / fig[mode] / 1e6:.0f}" for mode, _ in ICOUNT_MODES)
        out.append(f"  guest MIPS: {mips}, native {n / fig['native'] / 1e6:.0f}")
    cost = 100 * (fig["shift=0"] / fig["no counting"] - 1)
    out.append(f"  counting costs {cost:+.0f} % against the run without it (goal: at most 25 %)")
    clocks = [r["auto clocks"] for r in runs if "auto clocks" in r]
    if clocks:
        def pairs(g, h):
            return ", ".join("?" if c[g] is None else f"{c[g]:.2f}/{c[h]:.2f}" for c in clocks)
        out.append(f"  shift=auto after its boot's lead, guest/host seconds of each run: "
                   f"the loop {pairs(0, 1)}; time sleep 2 {pairs(2, 3)}")
    return out


def report(build, runs, quiet, verbose, counting):
    """The lines for BUILD: the best of its runs of each figure."""
    best = f" (best of {runs})" if runs > 1 else ""
    out = [f"{build}:", f"start to shell prompt{best}: {min(q['prompt'] for q in quiet):.2f} s"]
    uptimes = [q["uptime"] for q in quiet if q["uptime"] is not None]
    if uptimes:
        out.append(f"guest uptime at the shell prompt{best}: {min(uptimes):.2f} s "
                   f"(goal: at most 2.50 s)")
    for name, _ in LOOPS:
        guest = min(q[name][0] for q in quiet)
        native = min(q[name][1] for q in quiet)
        out.append(f"{name}{best}: guest {guest:.2f} s, native {native:.2f} s, "
                   f"guest at 1/{guest / native:.1f} of native")
    verbose = [v for v in verbose if v]
    if not verbose:
        return out + ["phases: the verbose boot's console lacked a marker"]
    out.append(f"phases of the verbose boot{best}:")
    for key, text in PHASES:
        out.append(f"  {text}  {min(v[key] for v in verbose):6.2f} s")
    out.append(f"console markers of the verbose boot, seconds from start{best}:")
    for key, text in MARKERS:
        out.append(f"  {text:<20}  {min(v[key] for v in verbose):6.2f} s")
    out.append(f"  \"Linux version\" {min(v['linux after banner'] for v in verbose):.2f} s "
               f"after the banner (goal: at most 0.40 s)")
    busy = [v for v in verbose if v["busy"] is not None]
    if busy:
        v = min(busy, key=lambda v: v["prompt"])
        out.append(f"  the vCPU thread ran on a host CPU for {v['busy']:.2f} s "
                   f"({100 * v['busy'] / v['prompt']:.0f} % of the wall time of its fastest boot)")
    return out + icount_report(best, counting)


def main():
    args = sys.argv[1:]
    runs = 1
    if len(args) >= 2 and args[0] == "--runs":
        runs = int(args[1])
        args = args[2:]
    if runs < 1 or any(a.startswith("-") for a in args):
        print(__doc__)
        return 2
    builds = args or ["build"]
    guests = os.path.abspath(os.path.join(builds[0], "test-guests"))
    kernel = os.path.join(guests, "vmlinuz-686")
    initrd = os.path.join(guests, "initramfs.cpio.gz")
    busybox = os.path.join(guests, "busybox")
    progs = [os.path.join(b, "zuvo-system-i386") for b in builds]
    for f in progs + [kernel, initrd, busybox]:
        if not os.path.exists(f):
            print(f"missing {f} (build first and run scripts/fetch-test-guests)")
            return 1
    print(f"load average {os.getloadavg()[0]:.1f}")
    quiet = {b: [] for b in builds}
    verbose = {b: [] for b in builds}
    counting = {b: [] for b in builds}
    for _ in range(runs):
        for build, prog in zip(builds, progs):
            quiet[build].append(quiet_run(prog, kernel, initrd, busybox))
            verbose[build].append(phases(prog, kernel, initrd))
            counting[build].append(icount_run(prog, kernel, initrd, busybox))
    for build in builds:
        for line in report(build, runs, quiet[build], verbose[build], counting[build]):
            print(line)
    print(f"load average {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

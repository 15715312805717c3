#!/usr/bin/env python3
"""The diagnostic log capture in the real program on a private Xvfb: the
Debian 686 guest on the SVGA adapter keeps its kernel and a user program
busy while Ctrl+Alt+L, typed through xdotool, starts and stops a simple
capture (one log with the capture's header, the adapter's report and the
vCPU profile, whose symbols and guest addresses are checked against nm and
the kernel's address split), and starts a full one that stops itself with
a compressed log and a PNG equal to a screendump.  Each row runs in its own
current directory.  Arguments: the program, the fetch script, the guest
directory and the kit's cache directory, then, to run only some rows,
their names."""
import glob
import gzip
import os
import re
import subprocess
import sys
import time

from harness import (NO_GUIDE, Row, fields, image_difference, need_tool, pil, private_program,
                     run_rows, screendump)
from vmvga_test import expect, need_kit

PROG = sys.argv[1]
ONLY = sys.argv[5:]
# The 686 kernel's PAGE_OFFSET: its own code lies above, user programs below.
PAGE_OFFSET = 0xC0000000

# Kernel work (opening and reading a proc file, twice over) and user work
# (the shell's arithmetic) side by side, on a text screen that stays still.
BUSY = ("echo 0 > /sys/class/graphics/fbcon/cursor_blink 2>/dev/null\n"
        "(while :; do read x < /proc/uptime; done) &\n"
        "(while :; do read x < /proc/uptime; done) &\n"
        "(while :; do i=0; while [ $i -lt 1000 ]; do i=$((i+1)); done; done) &\n"
        "echo ZUVO-BUSY\n")


def logs(directory):
    return sorted(glob.glob(os.path.join(directory, "ombrix-log-*")))


def boot_with_window(row, mode, prefs):
    """The guest on the SVGA adapter in an SDL window on the row's Xvfb,
    with -ombrixdebugmode MODE and PREFS beside a private copy of the
    program; returns (machine, display, window)."""
    kit = need_kit()
    initrd = kit.initramfs("log-capture-busy", init=BUSY, shell=False)
    row.prog, _ = private_program(PROG, row.dir, prefs)
    disp = row.display()
    m = row.boot(kit.asset("vmlinuz-686"), initrd, memory="256",
                 extra=["-vga", "vmware", "-display", "sdl", "-ombrixdebugmode", mode],
                 zmp=True, env=dict(disp.env, SDL_VIDEODRIVER="x11"))
    m.wait_for("ZUVO-BUSY", 240)
    win = disp.find_window("^Ombrix")
    return m, disp, win


def hot_key(disp, win, done, what, seconds=20):
    """Ctrl+Alt+L into WIN once; DONE() must hold within SECONDS.  The
    window has held the focus since it was made, long before the guest is
    up, so the key meets no focus change, and the window takes a hot key by
    the modifiers of its own event however late the main loop reads the
    chord: a press that does not show is a lost key, not bad luck.  The time
    allowed is the main loop's to handle it on a loaded host."""
    disp.xdotool("windowfocus", "--sync", win)
    disp.xdotool("key", "ctrl+alt+l")
    deadline = time.monotonic() + seconds
    while not done():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} in {seconds} s")
        time.sleep(0.1)


def executable_symbols(prog):
    need_tool("nm", "binutils")
    out = subprocess.run(["nm", "--defined-only", prog], capture_output=True, text=True,
                         check=True).stdout
    return {line.split()[-1] for line in out.splitlines() if len(line.split()) >= 3}


def check_profile(log, prog):
    """The profiler's lines in LOG: available, samples taken, TOP symbols of
    the executable that nm lists, JIT guest pcs on the right side of the
    kernel's split for their privilege level."""
    lines = log.splitlines()
    expect("OMBRIX-PROF-STATUS available=1 sampler=windows_x64_tcg" in lines,
           "no profiler status line available=1: " +
           repr([l for l in lines if l.startswith("OMBRIX-PROF-STATUS")]))
    meta = [fields(l) for l in lines if l.startswith("OMBRIX-PROF-META ")]
    expect(meta and int(meta[0].get("samples", "0")) > 0, f"META: {meta}")
    exe = os.path.basename(prog)
    names = executable_symbols(prog)
    tops = [fields(l) for l in lines if l.startswith("OMBRIX-PROF-TOP ")]
    own = [t for t in tops if t.get("mod") == exe]
    expect(own, f"no TOP line of {exe}: {tops[:5]}")
    for t in own:
        sym = re.sub(r"\+0x[0-9a-f]+$", "", t["sym"])
        expect(sym in names, f"TOP symbol {t['sym']} is not in nm's list of {exe}")
    jit = [fields(l) for l in lines if l.startswith("OMBRIX-PROF-JIT ")]
    cpls = set()
    # A sample's privilege level is its block's and its guest pc the one
    # the stopped vCPU had stored: both of one moment, so they sit on the
    # same side, but for the few host instructions a block runs after a
    # return from or an entry to the kernel changed the pc (a rare sample).
    total = wrong = 0
    for j in jit:
        pc, cpl, n = int(j["guest_pc"], 16), int(j["cpl"]), int(j["samples"])
        cpls.add(cpl)
        total += n
        if not (pc >= PAGE_OFFSET if cpl == 0 else pc < PAGE_OFFSET):
            wrong += n
    if jit:
        pc, cpl = int(jit[0]["guest_pc"], 16), int(jit[0]["cpl"])
        expect(pc >= PAGE_OFFSET if cpl == 0 else pc < PAGE_OFFSET,
               f"the busiest JIT line: guest pc {pc:#x} at cpl {cpl}")
    expect(wrong * 100 <= total, f"{wrong} of {total} JIT samples on the other side of the "
                                 f"kernel's split: {jit}")
    # Both privilege levels were sampled; the JIT lines name the busiest
    # translated code only, which on a slow host may all be of one level.
    def count(key):
        return int(re.match(r"\d*", meta[0].get(key, "")).group(0) or 0)
    expect(count("jit_cpl0") > 0 and count("jit_cpl3") > 0,
           f"JIT samples of cpl 0 and 3: {meta[0]}")
    expect(cpls and cpls <= {0, 3}, f"JIT lines of cpl 0 or 3: {sorted(cpls)}")
    return (f"{meta[0]['samples']} samples (JIT cpl 0 {meta[0]['jit_cpl0']}, cpl 3 "
            f"{meta[0]['jit_cpl3']}), {len(own)} TOP symbols of {exe}, {len(jit)} JIT lines "
            f"({wrong} of their {total} samples across the split)")


def row_simple(tmp):
    """Ctrl+Alt+L twice in simple mode: one uncompressed log."""
    with Row("log-capture-simple", PROG, tmp) as row:
        m, disp, win = boot_with_window(row, "simple", NO_GUIDE)
        hot_key(disp, win, lambda: logs(row.dir), "no log after Ctrl+Alt+L")
        (log_path,) = logs(row.dir)
        expect(re.fullmatch(r"ombrix-log-\d{8}-\d{6}\.log", os.path.basename(log_path)),
               f"log name {log_path}")
        time.sleep(4)  # samples of the busy guest

        def stopped():
            with open(log_path, errors="replace") as fh:
                return fh.read().endswith("OMBRIX-DIAG fd_probe=before_restore\n")
        hot_key(disp, win, stopped, "the capture did not stop on the second Ctrl+Alt+L")
        with open(log_path, errors="replace") as fh:
            log = fh.read()
        m.stop()
        expect(logs(row.dir) == [log_path], f"files: {logs(row.dir)}")
        expect(log.startswith("OMBRIX-DIAG fd_probe=redirected\n"), log[:200])
        for want in ("OMBRIX-DIAG capture_mode=simple\n", "VMVGA-FLIGHT reason=capture-stop",
                     "OMBRIX-PERF"):
            expect(want in log, f"the log lacks {want!r}")
        note = check_profile(log, row.prog)
        with open(m.err_path, errors="replace") as fh:
            err = fh.read()
        expect("OMBRIX-" not in err and "VMVGA-" not in err,
               "capture lines on the program's own standard error")
        return note


def row_full(tmp):
    """One Ctrl+Alt+L in full mode: 2 s later the compressed log and the
    PNG, which matches a screendump taken right after."""
    with Row("log-capture-full", PROG, tmp) as row:
        # Start-up applies the diagnostic-logging preference: full mode.
        m, disp, win = boot_with_window(row, "on", NO_GUIDE + "[System]\nDiagnosticLogging=2\n")
        started = []

        def begun():
            if logs(row.dir):
                started.append(time.monotonic())
                return True
            return False
        hot_key(disp, win, begun, "no log after Ctrl+Alt+L")
        base = logs(row.dir)[0][:-len(".log")]

        def done():
            return logs(row.dir) == sorted([base + ".log.gz", base + ".png"])
        deadline = time.monotonic() + 20
        while not done():
            expect(time.monotonic() < deadline, f"files after 20 s: {logs(row.dir)}")
            time.sleep(0.1)
        expect(time.monotonic() - started[0] >= 1.5, "the capture stopped before its 2 s")
        dump = os.path.join(row.dir, "screen.png")
        screendump(m, dump)
        m.stop()
        with gzip.open(base + ".log.gz", "rt", errors="replace") as fh:
            log = fh.read()
        for want in ("OMBRIX-DIAG capture_mode=on\n",
                     "OMBRIX-DIAG pixel_snapshot=one_png_on_stop source=cpu-display-surface\n",
                     "Full diagnostic capture reached its 2-second limit",
                     "OMBRIX-DIAG pixel_snapshot_result=saved\n"):
            expect(want in log, f"the log lacks {want!r}")
        Image = pil().Image
        a, b = Image.open(base + ".png"), Image.open(dump)
        expect(a.size == b.size, f"snapshot {a.size}, screendump {b.size}")
        frac, worst = image_difference(base + ".png", dump, tolerance=0)
        expect(frac <= 0.01, f"the snapshot differs from the screendump in {frac:.3%} of "
                             f"the pixels (by up to {worst})")


def main():
    rows = [("simple capture", row_simple), ("full capture", row_full)]
    if ONLY:
        rows = [r for r in rows if r[0] in ONLY]
    return run_rows(rows, prefix="zuvo-log-capture-")


if __name__ == "__main__":
    sys.exit(main())

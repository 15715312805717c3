#!/usr/bin/env python3
"""Instruction counting through the real program: the "-icount" option
checks (status 1 with each message), then a small Multiboot kernel that
reads the time-stamp counter across 20,003 and 10,000,004 instructions and
a REP STOSB of 70,000 bytes, and PIT channel 0 across a loop, interrupts
off: under "-icount shift=S" the
counter differences are exactly count << S, PIT ticks follow 1.193182 MHz
of instruction time, and three runs print byte-identical output; a PIT
interrupt arrives after the same loop count in two runs.  Then
Debian's 686 kernel with the busybox initramfs under counting: with
"sleep=off" and "-rtc clock=vm" the guest's "sleep 30" passes 30 s of its
"date" and of its RTC in a few host seconds (the warp); "shift=auto"
reaches the shell, waits out the lead its boot ran up, and its "time sleep
2" measures about 2 s, never less than the host's clock; "shift=0,align=on"
boots to the shell.  "align=on" also runs the small kernel at shift 6,
where the host is faster than the guest's clock: the run then lasts at
least its guest time, without a late warning.

Arguments: the program, then the guest fetch script and directory.  With
--adaptive-timing (an idle host) the rows also hold the host's clock to
the guest's: under "shift=auto" the host's seconds of "time sleep 2" within
10 % of the guest's, under "sleep=off" the "sleep 30" within 5 host
seconds, and no late warning in the "align=on" boot.  Without it those
figures are printed only: on a loaded host the host's clock runs on while
the emulator waits for a processor."""
import json
import os
import re
import select
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import boot_test  # noqa: E402  (the small kernels)
import migration_stream  # noqa: E402  (the independent stream decoder)
from harness import Row  # noqa: E402

EXIT_STATUS = (0x10 << 1) | 1
# Instructions from the first RDTSC's end to the second's end.
STRAIGHT_INSNS = 20000 + 3
LOOP_INSNS = 2 * 5000000 + 4
# Six instructions, the second RDTSC, and the repeat: each of its 70,000
# iterations counts as an instruction, and so does the pass that finds ECX
# zero.  70,000 is past the 0xFFFF a budget refill loads at a time.
REP_INSNS = 7 + 70000 + 1
# (arguments, message on stderr); every row ends with status 1.
REFUSED = [
    (["-icount", "shift=11"], "icount: Invalid shift value"),
    (["-icount", "shift=-1"], "icount: Invalid shift value"),
    (["-icount", "shift=three"], "icount: Invalid shift value"),
    (["-icount", "align=on"], "Please specify shift option when using align"),
    (["-icount", "shift=3,align=on,sleep=off"], "align=on and sleep=off are incompatible"),
    (["-icount", "shift=auto,align=on"], "shift=auto and align=on are incompatible"),
    (["-icount", "shift=auto,sleep=off"], "shift=auto and sleep=off are incompatible"),
    (["-icount", "rr=record"], "File name not specified for replay"),
    (["-icount", "rr=off,rrfile=x.rr"], "Invalid icount rr option: off"),
    (["-icount", "shift=3", "-accel", "ztest"],
     "-icount is not allowed with hardware virtualization"),
    (["-icount", "shift=3", "-accel", "tcg,thread=multi"], "No MTTCG when icount is enabled"),
]
RESULT = re.compile(rb"STRAIGHT=([0-9A-F]{8}):([0-9A-F]{8}) LOOP=([0-9A-F]{8}):([0-9A-F]{8}) "
                    rb"PIT=([0-9A-F]{8}) REP=([0-9A-F]{8}):([0-9A-F]{8})\r\n")


def run_guest(prog, kernel, workdir, icount):
    """One run of the kernel; (status, the result line or None, stdout and stderr)."""
    out = os.path.join(workdir, "com1.out")
    if os.path.exists(out):
        os.unlink(out)
    p = subprocess.run([prog, "-nodefaults", "-display", "none", "-m", "128", "-kernel", kernel,
                        "-serial", "file:" + out, "-icount", icount,
                        "-device", "isa-debug-exit,iobase=0xf4,iosize=4"],
                       cwd=workdir, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    with open(out, "rb") as f:
        m = RESULT.search(f.read())
    return p.returncode, m, (p.stdout + p.stderr).decode(errors="replace")


def check_refusals(prog, workdir):
    failures = []
    for args, text in REFUSED:
        p = subprocess.run([prog, "-nodefaults", "-display", "none", "-machine", "none"] + args,
                           cwd=workdir, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=30)
        err = p.stderr.decode(errors="replace")
        if p.returncode != 1 or text not in err:
            failures.append(f"{' '.join(args)}: status {p.returncode}, stderr {err!r}")
    return failures


def counts(m):
    straight = int(m.group(1), 16) << 32 | int(m.group(2), 16)
    loop = int(m.group(3), 16) << 32 | int(m.group(4), 16)
    return straight, loop, int(m.group(5), 16)


def check_exact_counts(prog, kernel, workdir):
    failures = []
    for shift in (0, 3, 10):
        status, m, err = run_guest(prog, kernel, workdir, f"shift={shift}")
        if status != EXIT_STATUS or not m:
            failures.append(f"shift={shift}: status {status}, no result; {err!r}")
            continue
        straight, loop, _ = counts(m)
        rep = int(m.group(6), 16) << 32 | int(m.group(7), 16)
        want = (STRAIGHT_INSNS << shift, LOOP_INSNS << shift, REP_INSNS << shift)
        if (straight, loop, rep) != want:
            failures.append(f"shift={shift}: TSC differences {straight}, {loop}, {rep}, "
                            f"want {want}")
        print(f"shift={shift}: TSC {straight} {loop} {rep}", flush=True)
    return failures


def check_pit_repeats(prog, kernel, workdir):
    """1,000,010 instructions of 8 ns between the latches: 8.00008 ms,
    9545 ticks at 1.193182 MHz."""
    lines = []
    for _ in range(3):
        status, m, err = run_guest(prog, kernel, workdir, "shift=3,sleep=off")
        if status != EXIT_STATUS or not m:
            return [f"shift=3,sleep=off: status {status}, no result; {err!r}"]
        lines.append(m.group(0))
    failures = []
    if len(set(lines)) != 1:
        failures.append(f"the runs differ: {lines}")
    ticks = counts(re.match(RESULT, lines[0]))[2]
    print(f"PIT ticks {ticks}", flush=True)
    if abs(ticks - 9545) > 1:
        failures.append(f"PIT ticks {ticks}, want 9545 +- 1")
    return failures


def check_irq_repeats(prog, workdir):
    """1193 PIT ticks (999,847 ns) are 124,981 instructions at shift 3:
    about 62,490 turns of the two-instruction loop, the same in both runs."""
    kernel = boot_test.build_small_kernel("icount-irq", workdir)
    counts_seen = []
    for _ in range(2):
        out = os.path.join(workdir, "com1.out")
        if os.path.exists(out):
            os.unlink(out)
        p = subprocess.run([prog, "-nodefaults", "-display", "none", "-m", "128", "-kernel",
                            kernel, "-serial", "file:" + out, "-icount", "shift=3,sleep=off",
                            "-device", "isa-debug-exit,iobase=0xf4,iosize=4"],
                           cwd=workdir, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        with open(out, "rb") as f:
            m = re.search(rb"IRQ=([0-9A-F]{8})\r\n", f.read())
        if p.returncode != EXIT_STATUS or not m:
            return [f"the PIT interrupt kernel: status {p.returncode}, {p.stderr!r}"]
        counts_seen.append(int(m.group(1), 16))
    print(f"PIT interrupt after {counts_seen} loop turns", flush=True)
    failures = []
    if len(set(counts_seen)) != 1:
        failures.append(f"the PIT interrupt came after {counts_seen} loop turns")
    if abs(counts_seen[0] - 62490) > 625:
        failures.append(f"the PIT interrupt came after {counts_seen[0]} loop turns, not ~62490")
    return failures


def check_adaptive(prog, kernel, workdir):
    status, m, err = run_guest(prog, kernel, workdir, "shift=auto")
    if status != EXIT_STATUS or not m:
        return [f"shift=auto: status {status}, no result; {err!r}"]
    straight, loop, _ = counts(m)
    # The shift may move between the two measurements, not inside the short one.
    if straight not in [STRAIGHT_INSNS << s for s in range(11)] or loop < LOOP_INSNS:
        return [f"shift=auto: TSC differences {straight}, {loop}"]
    return []


class Linux:
    """Debian's kernel on COM1 = stdio, under the given extra arguments."""

    def __init__(self, prog, guests, args, workdir):
        self.err_path = tempfile.mktemp(prefix="linux-", suffix=".err", dir=workdir)
        with open(self.err_path, "wb") as err:
            self.p = subprocess.Popen(
                [prog, "-nodefaults", "-display", "none", "-serial", "stdio", "-m", "512",
                 "-kernel", os.path.join(guests, "vmlinuz-686"),
                 "-initrd", os.path.join(guests, "initramfs.cpio.gz"),
                 "-append", "console=ttyS0 no_timer_check"] + args,
                cwd=workdir, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err)
        self.out = b""

    def wait_for(self, text, seconds):
        """The output from TEXT's first appearance on, or None after SECONDS."""
        end = time.monotonic() + seconds
        while text.encode() not in self.out:
            left = end - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.p.stdout], [], [], min(left, 1.0))
            if ready:
                chunk = os.read(self.p.stdout.fileno(), 65536)
                if not chunk:
                    return None
                self.out += chunk
        return self.out[self.out.index(text.encode()):]

    def run(self, command, seconds):
        """Types COMMAND; (host seconds until its end marker, its output) or None."""
        self.out = b""
        start = time.monotonic()
        self.p.stdin.write(command.encode() + b"; echo ZUVO-END-$((6*7))\n")
        self.p.stdin.flush()
        got = self.wait_for("ZUVO-END-42", seconds)
        return None if got is None else (time.monotonic() - start, self.out.decode(errors="replace"))

    def cpu_seconds(self):
        """The host processor time the emulator has used so far."""
        with open(f"/proc/{self.p.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def run_timed(self, command, seconds):
        """Runs COMMAND between two marks the guest prints; (host seconds
        between the marks, host processor seconds meanwhile, the output) or
        None.  The marks leave typing and the echo of the line out."""
        self.out = b""
        self.p.stdin.write(b"echo ZUVO-T0-$((6*7)); " + command.encode() +
                           b"; echo ZUVO-END-$((6*7))\n")
        self.p.stdin.flush()
        if self.wait_for("ZUVO-T0-42", seconds) is None:
            return None
        start, cpu = time.monotonic(), self.cpu_seconds()
        if self.wait_for("ZUVO-END-42", seconds) is None:
            return None
        host, cpu = time.monotonic() - start, self.cpu_seconds() - cpu
        text = self.out.decode(errors="replace")
        return host, cpu, text[text.index("ZUVO-T0-42"):]

    def stderr(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def close(self):
        self.p.kill()
        self.p.wait()


def linux_row(prog, guests, workdir, args, check):
    linux = Linux(prog, guests, args, workdir)
    try:
        boot = linux.wait_for("ZUVO-INIT-READY", 120)
        if boot is None:
            linux.close()
            return [f"{args}: no shell within 120 s; serial {linux.out[-2000:]!r}; "
                    f"{linux.stderr()!r}"]
        booted = linux.out
        return [f"{args}: {why}" for why in check(linux, booted)]
    finally:
        linux.close()


def guest_seconds(text):
    """The real time busybox's "time" reported in TEXT, or None."""
    m = re.search(r"real\s+(\d+)m\s*([\d.]+)s", text)
    return None if m is None else int(m.group(1)) * 60 + float(m.group(2))


def warp_check(strict):
    """sleep=off, -rtc clock=vm: the guest's 30 s pass at once, on its
    system clock and on its RTC, both driven by its instructions."""
    def check(linux, _):
        stamp = "date +ZUVO-D%s; echo ZUVO-R$(cat /sys/class/rtc/rtc0/since_epoch)"
        got = linux.run_timed(f"{stamp}; sleep 30; {stamp}", 60)
        if got is None:
            return ["sleep 30 did not return within 60 s of host time"]
        host, cpu, text = got
        dates = [int(x) for x in re.findall(r"ZUVO-D(\d+)", text)]
        rtc = [int(x) for x in re.findall(r"ZUVO-R(\d+)", text)]
        print(f"sleep=off: sleep 30 took {host:.2f} s of host time ({cpu:.2f} s of processor "
              f"time), guest date {dates}, RTC {rtc}", flush=True)
        failures = []
        # 30 s of sleep waited in real time would take longer than this even
        # on an idle host; the warp takes a second or two.
        limit = 5 if strict else 25
        if host > limit:
            failures.append(f"sleep 30 took {host:.2f} s of host time, more than {limit} s")
        for name, seen in (("date", dates), ("RTC", rtc)):
            if len(seen) != 2 or not 30 <= seen[1] - seen[0] <= 31:
                failures.append(f"the guest's {name} moved {seen}, not by 30 s")
        return failures
    return check


LATE = "Warning: The guest is now late"


def check_align(prog, kernel, workdir):
    """shift=6: the 10,000,004-instruction loop alone is 640 ms of guest
    time, which the host runs in a fraction of that; align=on sleeps the
    lead off, so the run lasts at least as long, and the guest is never
    late."""
    start = time.monotonic()
    status, m, err = run_guest(prog, kernel, workdir, "shift=6,align=on")
    host = time.monotonic() - start
    if status != EXIT_STATUS or not m:
        return [f"shift=6,align=on: status {status}, no result; {err!r}"]
    print(f"shift=6,align=on: {host:.2f} s of host time", flush=True)
    failures = []
    if host < (LOOP_INSNS << 6) / 1e9:
        failures.append(f"shift=6,align=on: the run took {host:.2f} s, less than its loop's "
                        f"guest time")
    if LATE in err:
        failures.append(f"shift=6,align=on: {err!r}")
    return failures


def align_boot_check(strict):
    """shift=0,align=on: an instruction lasts about what the host takes for
    it, so only a busy host makes the guest late."""
    def check(linux, _):
        got = linux.run("sleep 1", 60)
        if got is None:
            return ["sleep 1 did not return"]
        late = [line for line in linux.stderr().splitlines() if LATE in line]
        print(f"shift=0,align=on: {len(late)} late warnings {late[:3]}", flush=True)
        if strict and late:
            return [f"late warnings on an idle host: {late}"]
        return []
    return check


def adaptive_check(strict):
    """shift=auto: virtual time follows the host's clock, never ahead of it
    while the guest idles."""
    def check(linux, _):
        # The boot ends seconds ahead of real time: its busy-waits run more
        # than one instruction a nanosecond, the shortest an instruction
        # lasts (shift 0).  The idle guest waits its lead out.
        failures = []
        waits = []
        while len(waits) < 20 and (not waits or waits[-1] >= 1.2):
            got = linux.run_timed("sleep 1", 60)
            if got is None:
                return ["sleep 1 did not finish within 60 s"]
            waits.append(got[0])
        print(f"shift=auto: sleep 1 took {', '.join(f'{w:.2f}' for w in waits)} s of host time",
              flush=True)
        # A guest left standing still while it idles takes a second longer.
        if min(waits) >= (1.2 if strict else 1.5):
            failures.append(f"sleep 1 takes {min(waits):.2f} s of host time or more")
        for _ in range(3):
            got = linux.run_timed("time sleep 2", 60)
            if got is None:
                return failures + ["time sleep 2 did not finish within 60 s"]
            host, _, text = got
            guest = guest_seconds(text)
            if guest is None:
                return failures + [f"no time report in {text!r}"]
            print(f"shift=auto: time sleep 2 says {guest:.2f} s, host {host:.2f} s", flush=True)
            # A late wake-up on a busy host is late on the guest's clock too.
            if not 2 <= guest <= (2.2 if strict else 2.5):
                failures.append(f"the guest slept {guest:.2f} s")
            # An idle guest's clock never overtakes real time; what it lags
            # when it starts the sleep, it makes up at once.
            if host < 0.75 * guest:
                failures.append(f"the guest's {guest:.2f} s passed in {host:.2f} s of host time")
            if strict and abs(host - guest) > 0.1 * guest:
                failures.append(f"guest {guest:.2f} s and host {host:.2f} s differ by more "
                                f"than 10 %")
        got = linux.run_timed("time sh -c 'i=0; while [ $i -lt 100000 ]; do i=$((i+1)); done'",
                              120)
        if got is None:
            return failures + ["the shell loop did not finish within 120 s"]
        host, cpu, text = got
        print(f"shift=auto: a shell loop says {guest_seconds(text)} s, host {host:.2f} s "
              f"({cpu:.2f} s of processor time)", flush=True)
        return failures
    return check


def check_linux(prog, fetch, guests, workdir, strict):
    r = subprocess.run([fetch, guests], capture_output=True, text=True, timeout=1200)
    if r.returncode != 0:
        return [f"{fetch} failed (status {r.returncode}): {r.stderr.strip()!r}"]
    failures = linux_row(prog, guests, workdir,
                         ["-icount", "shift=3,sleep=off", "-rtc", "clock=vm"], warp_check(strict))
    failures += linux_row(prog, guests, workdir, ["-icount", "shift=auto"],
                          adaptive_check(strict))
    failures += linux_row(prog, guests, workdir, ["-icount", "shift=0,align=on"],
                          align_boot_check(strict))
    return failures


def subsections(desc, name):
    """The subsection tree under the description of section NAME."""
    def walk(d):
        return {sub["vmsd_name"]: walk(sub) for sub in d.get("subsections", [])}
    for dev in desc["devices"]:
        if dev.get("name") == name:
            return walk(dev)
    return None


def wait_migration(m, timeout=60):
    try:
        return m.wait_migration(timeout=timeout)
    except AssertionError:
        return {"status": "timed out"}


def check_saved_state(prog, workdir):
    """The stream of a counting machine carries "timer/icount" with its
    warp, timer and shift subsections, loads into a counting machine, and
    refuses a crafted shift."""
    failures = []
    with Row("icount-state", prog, workdir) as row:
        stream = os.path.join(row.dir, "state.stream")
        src = row.machine(["-m", "128", "-icount", "shift=auto"], name="src", zmp=True)
        time.sleep(1)
        r = src.zmp().cmd("migrate", {"uri": f"file:{stream}"})
        st = wait_migration(src)
        if r != {"return": {}} or st.get("status") != "completed":
            return [f"saving the counting machine: {r} {st}"]
        with open(stream, "rb") as f:
            data = f.read()
        try:
            migration_stream.decode(data)
        except migration_stream.StreamError as e:
            return [f"the decoder refuses the stream: {e}"]
        at = migration_stream.find_description(data)
        desc = json.loads(data[at + 5:].decode())
        tree = subsections(desc, "timer")
        want = {"timer/icount": {"timer/icount/warp_timer": {}, "timer/icount/timers": {},
                                 "timer/icount/shift": {}}}
        print(f"saved state: timer subsections {tree}", flush=True)
        if tree != want:
            failures.append(f"the timer section's subsections are {tree}, want {want}")
        # The shift subsection: marker 0x05, its counted name, version, the
        # 16-bit shift.
        name = b"timer/icount/shift"
        pos = data.find(bytes([5, len(name)]) + name)
        if pos < 0:
            return failures + ["no timer/icount/shift subsection in the stream"]
        shift_at = pos + 2 + len(name) + 4
        for shift, ok in ((None, True), (11, False), (255, False)):
            crafted = bytearray(data)
            if shift is not None:
                crafted[shift_at:shift_at + 2] = struct.pack(">h", shift)
            path = os.path.join(row.dir, f"crafted-{shift}.stream")
            with open(path, "wb") as f:
                f.write(crafted)
            dst = row.machine(["-m", "128", "-icount", "shift=auto", "-incoming", f"file:{path}"],
                              name=f"dst-{shift}", zmp=True)
            if ok:
                st = wait_migration(dst)
                if st.get("status") != "completed":
                    failures.append(f"the counting machine's stream did not load: {st}")
                continue
            try:
                dst.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                failures.append(f"shift {shift}: the destination still runs")
                continue
            with open(dst.err_path, errors="replace") as f:
                err = f.read()
            if dst.proc.returncode != 1 or f"icount_time_shift {shift} is outside 0-10" not in err:
                failures.append(f"shift {shift}: status {dst.proc.returncode}, {err!r}")
    return failures


def main():
    strict = "--adaptive-timing" in sys.argv
    args = [a for a in sys.argv[1:] if a != "--adaptive-timing"]
    prog = os.path.abspath(args[0])
    with tempfile.TemporaryDirectory() as d:
        kernel = boot_test.build_small_kernel("icount-clock", d)
        failures = check_refusals(prog, d)
        failures += check_exact_counts(prog, kernel, d)
        failures += check_pit_repeats(prog, kernel, d)
        failures += check_irq_repeats(prog, d)
        failures += check_adaptive(prog, kernel, d)
        failures += check_align(prog, kernel, d)
        failures += check_saved_state(prog, d)
        if len(args) >= 3:
            failures += check_linux(prog, os.path.abspath(args[1]), os.path.abspath(args[2]), d,
                                    strict)
        else:
            failures.append("no guest fetch script and directory were given")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

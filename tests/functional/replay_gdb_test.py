#!/usr/bin/env python3
"""Reverse debugging of a replay, driven by Debian's gdb and the monitors.
A small kernel (guests/rr-counter.asm) counts in EAX and prints each value
on COM1; it is recorded with "rrsnapshot=init" on a zcow2 scratch drive,
then replayed with "-S" and the debugger stub on a UNIX socket.  gdb
("set architecture i386", "target remote") breaks at the loop's head,
continues three times and logs forward steps; "reverse-stepi" goes back to
the logged states one by one, "reverse-continue" stops at the previous hit
of the breakpoint with EAX one lower, a "stepi" from there reaches the
state the forward run had, further reverse continues stop hit by hit and,
before the first hit, at the start of the run (count 0), and the guest's
output on the replay is made of runs of the recorded output, the last one
all of it.  Without a replay gdb is told the stub does not run backwards.
With a watchpoint on the word the kernel stores each value in,
"reverse-continue" stops just after the previous write.  A replay without
"rrsnapshot" gets the snapshot "start_debugging" when gdb connects, and
goes back through it.  Through the monitors of another replay:
"replay_break" then "cont" stops at that count, a break in the past is
refused, "replay_seek" backwards lands on its count through a snapshot
taken during the replay, a seek to the current count does not move, and
after "replay_delete_break" the replay runs to the end of its log.

Arguments: the program."""
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import zcow2img  # noqa: E402
from harness import Client, check, run_tests, stop  # noqa: E402
from unix_listener import wait_listening  # noqa: E402

PROG = sys.argv[1] if __name__ == "__main__" else None
GUESTS = os.path.join(HERE, "guests")
# The kernel's status through the debug-exit port.
EXIT_STATUS = 33
COUNT = 12


def symbol(tmp, name):
    """The address of NAME in the kernel built in TMP (from nasm's map)."""
    with open(os.path.join(tmp, "counter.map")) as f:
        m = re.search(rf"^\s*([0-9A-Fa-f]+)\s+[0-9A-Fa-f]+\s+{name}$", f.read(), re.M)
    assert m, f"no address of {name} in nasm's map"
    return int(m.group(1), 16)


def build_guest(tmp, defines=()):
    """The kernel (nasm DEFINES such as "SPIN=1000") and the address of its
    loop's head."""
    with open(os.path.join(tmp, "counter.asm"), "w") as f:
        f.write('[map symbols counter.map]\n%include "rr-counter.asm"\n')
    subprocess.run(["nasm", "-f", "bin", "-I", GUESTS + "/"] + [f"-D{d}" for d in defines] +
                   ["-o", "counter.bin", "counter.asm"], cwd=tmp, check=True)
    return os.path.join(tmp, "counter.bin"), symbol(tmp, "count")


def machine(kernel, icount, serial, extra=()):
    return [PROG, "-nodefaults", "-display", "none", "-m", "32", "-kernel", kernel,
            "-serial", "file:" + serial, "-device", "isa-debug-exit,iobase=0xf4,iosize=4",
            "-icount", icount] + list(extra)


def scratch(path):
    img, _ = zcow2img.pack(b"", 16, size=16 << 20)
    with open(path, "wb") as f:
        f.write(img)
    return ["-drive", f"file={path},format=zcow2,if=none,id=scratch"]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def record(tmp, kernel, snapshot="init"):
    """Records the whole run, taking SNAPSHOT at the start (none: None);
    (log, drive arguments, serial output)."""
    log = os.path.join(tmp, "counter.rr")
    drive = scratch(os.path.join(tmp, "scratch.zcow2"))
    out = os.path.join(tmp, "record.out")
    icount = f"shift=auto,rr=record,rrfile={log}" + (f",rrsnapshot={snapshot}" if snapshot else "")
    r = subprocess.run(machine(kernel, icount, out, drive), cwd=tmp, capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == EXIT_STATUS, (r.returncode, r.stderr)
    output = read(out)
    want = b"".join(b"%08X\n" % i for i in range(1, COUNT + 1)) + b"COUNT-DONE\r\n"
    assert output.endswith(want), output[-300:]
    return log, drive, output


def runs_of(output, recorded):
    """Splits OUTPUT into runs that each start the recorded output over (a
    reverse step or continue replays from the snapshot at the start); None
    when some part is not such a run."""
    runs = []
    pos = 0
    while pos < len(output):
        n = 0
        while pos + n < len(output) and n < len(recorded) and output[pos + n] == recorded[n]:
            n += 1
        if n == 0:
            return None
        runs.append(n)
        pos += n
    return runs


def gdb(sock, commands, timeout=180):
    args = ["gdb", "-q", "-nx", "-batch", "-ex", "set architecture i386",
            "-ex", "set pagination off", "-ex", f"target remote {sock}"]
    for c in commands:
        args += ["-ex", c]
    r = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    return r.stdout + r.stderr


def state(name):
    return f'printf "{name} %x %x\\n", $eip, $eax'


def states(out):
    """The logged (EIP, EAX) of each name."""
    return {m.group(1): (int(m.group(2), 16), int(m.group(3), 16))
            for m in re.finditer(r"^(\w+) ([0-9a-f]+) ([0-9a-f]+)$", out, re.M)}


def start_replay(tmp, kernel, log, drive, serial, extra, snapshot="init"):
    """Starts the replay of LOG stopped ("-S"), from SNAPSHOT (None: from
    the start without one)."""
    icount = f"shift=auto,rr=replay,rrfile={log}" + (f",rrsnapshot={snapshot}" if snapshot else "")
    return subprocess.Popen(machine(kernel, icount, serial, drive + ["-S"] + extra), cwd=tmp,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def test_gdb(tmp):
    kernel, loop = build_guest(tmp)
    print_hex = symbol(tmp, "print_hex")
    log, drive, recorded = record(tmp, kernel)
    sock = os.path.join(tmp, "gdb.sock")
    out = os.path.join(tmp, "replay.out")
    p = start_replay(tmp, kernel, log, drive, out, ["-gdb", f"unix:{sock},server=on,wait=off"])
    try:
        assert wait_listening(sock, p), f"no debugger socket; status {p.poll()}"
        text = gdb(sock, [
            f"break *{loop:#x}", "continue", "continue", "continue", state("hit"),
            "stepi", state("fwd1"), "stepi", state("fwd2"),
            "reverse-stepi", state("rev1"), "reverse-stepi", state("rev2"),
            "reverse-continue", state("rc"), "stepi", state("after"),
            "continue", state("again"),
            # Back hit by hit, then past the first one to the start.
            "reverse-continue", state("rc2"), "reverse-continue", state("rc3"),
            "reverse-continue", state("start"), "monitor info replay",
            "delete", "continue"])
        try:
            p.wait(timeout=120)
        except subprocess.TimeoutExpired:
            pass
        s = states(text)
        hit, fwd1, fwd2 = s.get("hit"), s.get("fwd1"), s.get("fwd2")
        check(hit == (loop, 2), f"third hit at the loop with EAX 2: {hit}\n{text}")
        # One instruction each: the one-byte "inc eax", then the call.
        check(fwd1 == (loop + 1, 3) and fwd2 and fwd2[0] == print_hex and fwd2[1] == 3,
              f"forward steps: {fwd1} {fwd2}\n{text}")
        check(s.get("rev1") == fwd1, f"reverse-stepi to the state before: {s.get('rev1')}, "
              f"the forward log had {fwd1}\n{text}")
        check(s.get("rev2") == hit, f"a second reverse-stepi: {s.get('rev2')}, not {hit}\n{text}")
        check(s.get("rc") == (loop, 1),
              f"reverse-continue at the previous hit with EAX 1: {s.get('rc')}\n{text}")
        check(fwd1 and s.get("after") == (fwd1[0], 2),
              f"stepi after it as in the forward run: {s.get('after')}\n{text}")
        check(s.get("again") == (loop, 2), f"forward again to the next hit: {s.get('again')}")
        check(s.get("rc2") == (loop, 1) and s.get("rc3") == (loop, 0),
              f"reverse-continue hit by hit: {s.get('rc2')} {s.get('rc3')}\n{text}")
        # No hit before the first: the start of the run, the reset vector.
        check(s.get("start") and s["start"][0] == 0xfff0,
              f"reverse-continue before the first hit: {s.get('start')}\n{text}")
        check(f"Replaying execution '{log}': instruction count = 0" in text,
              f"the count at the start\n{text}")
        check(p.poll() == EXIT_STATUS, f"the replay runs to its end: status {p.poll()}")
        output = read(out)
        runs = runs_of(output, recorded)
        check(runs is not None and runs[-1] == len(recorded),
              f"replayed output is runs of the recorded one ({runs}): {output[-300:]!r}")
    finally:
        stop(p)

    # Without a replay the stub does not announce reverse execution.
    plain = subprocess.Popen([PROG, "-nodefaults", "-display", "none", "-m", "32", "-S",
                              "-gdb", f"unix:{sock}.plain,server=on,wait=off"], cwd=tmp,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert wait_listening(sock + ".plain", plain), "no debugger socket"
        text = gdb(sock + ".plain", ["reverse-stepi"], timeout=60)
        check("Target remote does not support this command." in text, text)
    finally:
        stop(plain)


def test_gdb_watchpoint(tmp):
    """Reverse continue stops at the previous write of a watched word: the
    watchpoint's hits in the forward passes are only noted."""
    kernel, _ = build_guest(tmp)
    last = symbol(tmp, "last")
    log, drive, _ = record(tmp, kernel)
    sock = os.path.join(tmp, "watch.sock")
    p = start_replay(tmp, kernel, log, drive, os.path.join(tmp, "watch.out"),
                     ["-gdb", f"unix:{sock},server=on,wait=off"])
    word = f'printf "word %d\\n", *(int *){last:#x}'
    try:
        assert wait_listening(sock, p), f"no debugger socket; status {p.poll()}"
        text = gdb(sock, [f"watch *(int *){last:#x}", "continue", "continue", "continue",
                          state("third"), word, "reverse-continue", state("back1"), word,
                          "reverse-continue", state("back2"), word])
        s = states(text)
        words = re.findall(r"^word (\d+)$", text, re.M)
        third = s.get("third")
        check(third and third[1] == 3, f"forward: the third write: {third}\n{text}")
        # Each stop is just after a write, as the forward ones are.
        check(third and s.get("back1") == (third[0], 2) and s.get("back2") == (third[0], 1),
              f"reverse-continue to the writes before: {s.get('back1')} {s.get('back2')}\n{text}")
        check(words == ["3", "2", "1"], f"the watched word: {words}\n{text}")
    finally:
        stop(p)


def test_gdb_start_debugging(tmp):
    """A replay without "rrsnapshot": the debugger's connection takes the
    snapshot "start_debugging" at count 0, which reverse-continue goes back
    through."""
    kernel, loop = build_guest(tmp)
    log, drive, _ = record(tmp, kernel, snapshot=None)
    sock = os.path.join(tmp, "start.sock")
    p = start_replay(tmp, kernel, log, drive, os.path.join(tmp, "start.out"),
                     ["-gdb", f"unix:{sock},server=on,wait=off"], snapshot=None)
    try:
        assert wait_listening(sock, p), f"no debugger socket; status {p.poll()}"
        text = gdb(sock, ["monitor info snapshots", f"break *{loop:#x}", "continue", "continue",
                          "reverse-continue", state("back")])
        taken = [l for l in text.splitlines() if re.search(r"\bstart_debugging\b", l)]
        check(taken and taken[0].split()[-1] == "0", f"the snapshot at connection\n{text}")
        check(states(text).get("back") == (loop, 0), f"reverse-continue through it\n{text}")
    finally:
        stop(p)


def wait_stopped(zmp, seconds=120):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        status = zmp.cmd("query-status")["return"]["status"]
        if status != "running":
            return status
        time.sleep(0.05)
    return "running"


def icount_of(zmp):
    return zmp.cmd("query-replay")["return"]["icount"]


def test_monitor(tmp):
    kernel, _ = build_guest(tmp)
    log, drive, recorded = record(tmp, kernel)
    sock = os.path.join(tmp, "zmp.sock")
    out = os.path.join(tmp, "monitor.out")
    p = start_replay(tmp, kernel, log, drive, out, ["-zmp", f"unix:{sock},server=on,wait=off"])
    try:
        zmp = Client(sock)
        zmp.negotiate()
        check(zmp.hmp("replay_break 300000") == "", "replay_break")
        zmp.hmp("cont")
        check(wait_stopped(zmp) == "paused", "a break stops in the paused state")
        check(icount_of(zmp) == 300000, f"stopped at {icount_of(zmp)}, not 300000")
        check("cannot set breakpoint at the instruction in the past" in
              zmp.hmp("replay_break 299999"), "a break in the past")
        check(zmp.hmp("savevm mid") == "", "a snapshot during the replay")
        listing = zmp.hmp("info snapshots")
        mid = [line for line in listing.splitlines() if re.search(r"\bmid\b", line)]
        check(mid and mid[0].split()[-1] == "300000", listing)

        r = zmp.cmd("replay-break", {"icount": 700000})
        check(r == {"return": {}}, r)
        zmp.hmp("cont")
        wait_stopped(zmp)
        check(icount_of(zmp) == 700000, f"second break at {icount_of(zmp)}")
        # Behind the current count: through the snapshot "mid", then on.
        check(zmp.hmp("replay_seek 500000") == "", "replay_seek backwards")
        check(wait_stopped(zmp) == "paused", "the seek stops")
        check(icount_of(zmp) == 500000, f"seek backwards landed at {icount_of(zmp)}")
        r = zmp.cmd("replay-seek", {"icount": 200000})
        check(r == {"return": {}}, r)
        wait_stopped(zmp)
        check(icount_of(zmp) == 200000, f"seek before the snapshot landed at {icount_of(zmp)}")
        # The current count: stops again without an instruction.
        check(zmp.hmp("replay_seek 200000") == "", "replay_seek to the current count")
        check(wait_stopped(zmp) == "paused" and icount_of(zmp) == 200000,
              f"seek to the current count moved to {icount_of(zmp)}")

        check(zmp.hmp("replay_break 900000") == "", "replay_break")
        check(zmp.hmp("replay_delete_break") == "", "replay_delete_break")
        zmp.hmp("cont")
        try:
            p.wait(timeout=120)
        except subprocess.TimeoutExpired:
            pass
        check(p.poll() == EXIT_STATUS, f"without a break the replay runs to its end: {p.poll()}")
        runs = runs_of(read(out), recorded)
        check(runs is not None and runs[-1] == len(recorded), f"replayed output: {runs}")
    finally:
        stop(p)


def main():
    if not shutil.which("gdb") or not shutil.which("nasm"):
        print("FAIL: gdb and nasm are needed (scripts/install-deps installs them)")
        sys.exit(1)
    run_tests("replay-gdb",
              [test_gdb, test_gdb_watchpoint, test_gdb_start_debugging, test_monitor])


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Record/replay of a small kernel (guests/rr-counter.asm: it counts, prints
each value on COM1 and ends through the debug-exit port) on whole machines.
Each machine is recorded with "rrsnapshot=init" on a zcow2 drive and
replayed from that snapshot: the replay ends as the recording did (status
33) with the recording's serial output, byte for byte.  One row for the
default PC (its e1000 on user networking), one for each other adapter and
for none, and one for a machine with a device of every family (storage on the
"blkreplay" filter, the four adapters, sound, USB, the SVGA adapter, serial
and parallel ports); and one recorded twice on its drive, the second recording
replacing the snapshot.  Loading the snapshot runs every device's post-load step (the
e1000 arms its mitigation and link timers there), so these rows fail when
a replay starts from another machine than the one the recording went on
with: the replay then waits for a timer the log never ran, or diverges.

Ten recordings and replays with the default monitor, whose banner and
prompt come when the host runs it: each replay ends as its recording did.

A recording ended by SIGTERM or SIGINT closes its log as "quit" does: the
log is marked finished, and its replay shows the recording's output up to
where the signal stopped it and ends in order.

A replay that leaves the recording's path ends with a synchronisation
error and does not wait for good: the kernel waits for the PIT's interrupt
before it counts; its log replayed with the program whose "sti" is a "nop"
reaches the logged interrupt with interrupts off, which stops the replay;
replayed with the program it was recorded with, it ends as it did.

Arguments: the program."""
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import zcow2img  # noqa: E402
from harness import check, run_tests  # noqa: E402

PROG = sys.argv[1] if __name__ == "__main__" else None
GUESTS = os.path.join(HERE, "guests")
EXIT_STATUS = 33
COUNT = 30
VERSION = bytes([0x00, 0xE0, 0x20, 0x0E])


def build_guest(tmp, count, spin, irq_wait=None):
    """The kernel; with IRQ_WAIT ("sti" or "nop") it first waits for an
    interrupt."""
    wait = [f"-DIRQ_WAIT={irq_wait}"] if irq_wait else []
    path = os.path.join(tmp, f"counter-{count}-{spin}{'-' + irq_wait if irq_wait else ''}.bin")
    if not os.path.exists(path):
        src = os.path.join(tmp, "counter.asm")
        with open(src, "w") as f:
            f.write('%include "rr-counter.asm"\n')
        subprocess.run(["nasm", "-f", "bin", "-I", GUESTS + "/", f"-DCOUNT={count}",
                        f"-DSPIN={spin}", *wait, "-o", path, src], check=True)
    return path


def zcow2(path, size):
    img, _ = zcow2img.pack(b"", 16, size=size)
    with open(path, "wb") as f:
        f.write(img)
    return path


def every_family(d):
    """A device of every family; every writable drive takes snapshots.  The
    firmware reads the CD while it starts, so the drives sit on the
    "blkreplay" filter: a read completed by the host's I/O threads would
    otherwise reach the guest when the host finished it, at another
    instruction in the replay than in the recording."""
    def drive(name, fmt, path, extra=""):
        return ["-drive", f"if=none,id={name},driver=blkreplay,image.driver={fmt},"
                f"image.file.filename={path}{extra}"]

    def disk(name, size):
        return drive(name, "zcow2", zcow2(os.path.join(d, name + ".zcow2"), size))

    cd = os.path.join(d, "cd0.iso")
    with open(cd, "wb") as f:
        f.truncate(4 << 20)
    args = [*disk("hd0", 8 << 20), "-device", "ide-hd,drive=hd0,bus=ide.0,unit=0",
            *drive("cd0", "raw", cd, ",media=cdrom,readonly=on"),
            "-device", "ide-cd,drive=cd0,bus=ide.1,unit=0",
            *disk("fd0", 1474560), "-device", "floppy,drive=fd0",
            *disk("vd0", 8 << 20), "-device", "virtio-blk-pci,drive=vd0"]
    for i, model in enumerate(["e1000", "rtl8139", "pcnet", "virtio-net-pci"]):
        args += ["-netdev", f"hubport,id=n{i},hubid={i}", "-device", f"{model},netdev=n{i}"]
    args += ["-audiodev", "none,id=snd0", "-device", "sb16,audiodev=snd0",
             "-device", "ES1370,audiodev=snd0", "-device", "AC97,audiodev=snd0",
             "-machine", "pcspk-audiodev=snd0",
             "-device", "piix3-usb-uhci,id=uhci", "-device", "usb-hub,port=1",
             "-device", "usb-kbd,port=1.1", "-device", "usb-mouse,port=1.2",
             "-device", "usb-tablet,port=2",
             *disk("us0", 4 << 20), "-device", "usb-storage,drive=us0",
             "-vga", "vmware",
             "-device", "isa-serial,chardev=s1", "-chardev", "null,id=s1",
             "-device", "isa-parallel,chardev=p0", "-chardev", "null,id=p0",
             "-device", "pci-serial,chardev=s2",
             "-chardev", "null,id=s2"]
    return args


# (row, the machine's own arguments in directory D)
MACHINES = [
    ("default", lambda d: []),
    ("rtl8139", lambda d: ["-nic", "user,model=rtl8139"]),
    ("pcnet", lambda d: ["-nic", "user,model=pcnet"]),
    ("virtio-net", lambda d: ["-nic", "user,model=virtio-net-pci"]),
    ("no-nic", lambda d: ["-nic", "none"]),
    ("every-family", every_family),
]


def command(kernel, serial, icount, extra, monitor=("-monitor", "none")):
    return [PROG, "-display", "none", *monitor, "-serial", "file:" + serial,
            "-kernel", kernel,
            "-device", "isa-debug-exit,iobase=0xf4,iosize=4", "-icount", icount] + extra


def run(args, cwd, what):
    try:
        r = subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"{what} did not end within 120 s")
    return r


def read(path):
    """The file's bytes; none while it does not exist yet."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def machine_row(tmp, row, machine_args, records=1):
    """RECORDS recordings on one drive (a later one replaces the snapshot),
    then the replay of the last."""
    d = os.path.join(tmp, row)
    os.makedirs(d)
    kernel = build_guest(tmp, COUNT, 20000)
    log = os.path.join(d, "run.rr")
    extra = ["-drive", f"file={zcow2(os.path.join(d, 'rr.zcow2'), 16 << 20)},format=zcow2,"
             "if=ide,index=1"] + machine_args(d)
    out = {}
    for mode in ["record"] * records + ["replay"]:
        out[mode] = os.path.join(d, mode + ".out")
        r = run(command(kernel, out[mode], f"shift=auto,rr={mode},rrfile={log},rrsnapshot=init",
                        extra), d, f"{row}: the {mode}")
        check(r.returncode == EXIT_STATUS,
              f"{row}: the {mode} ended with {r.returncode}: {r.stderr[-1500:]}")
    recorded, replayed = read(out["record"]), read(out["replay"])
    want = b"".join(b"%08X\n" % i for i in range(1, COUNT + 1)) + b"COUNT-DONE\r\n"
    check(recorded.endswith(want), f"{row}: the recording printed {recorded[-300:]!r}")
    check(replayed == recorded,
          f"{row}: the replay printed {replayed[-300:]!r}, the recording {recorded[-300:]!r}")


def default_monitor_row(tmp, pairs=10):
    """Recordings and replays with the default monitor: it writes its banner
    and prompt when the host runs it, at another moment in each run, and
    none of that may be in the log.  Each replay ends as its recording did,
    with the recording's serial output."""
    d = os.path.join(tmp, "default-monitor")
    os.makedirs(d)
    kernel = build_guest(tmp, COUNT, 20000)
    log = os.path.join(d, "run.rr")
    for n in range(pairs):
        out = {}
        for mode in ("record", "replay"):
            out[mode] = os.path.join(d, f"{mode}-{n}.out")
            r = run(command(kernel, out[mode], f"shift=auto,rr={mode},rrfile={log}", [],
                            monitor=()), d, f"pair {n}: the {mode}")
            check(r.returncode == EXIT_STATUS,
                  f"pair {n}: the {mode} ended with {r.returncode}: {r.stderr[-1500:]}")
        recorded, replayed = read(out["record"]), read(out["replay"])
        check(recorded.endswith(b"COUNT-DONE\r\n") and replayed == recorded,
              f"pair {n}: the replay printed {replayed[-200:]!r}, the recording "
              f"{recorded[-200:]!r}")


def signal_row(tmp, signo):
    name = signal.Signals(signo).name
    d = os.path.join(tmp, name)
    os.makedirs(d)
    kernel = build_guest(tmp, 1000000, 200000)
    log = os.path.join(d, "run.rr")
    rec_out = os.path.join(d, "record.out")
    p = subprocess.Popen(command(kernel, rec_out, f"shift=auto,rr=record,rrfile={log}", []),
                         cwd=d, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        end = time.monotonic() + 60
        while time.monotonic() < end and read(rec_out).count(b"\n") < 200:
            time.sleep(0.1)
        seen = read(rec_out)
        check(seen.count(b"\n") >= 200, f"{name}: the recording printed {seen[-200:]!r}")
        p.send_signal(signo)
        _, err = p.communicate(timeout=60)
    except BaseException:
        p.kill()
        p.communicate()
        raise
    check(p.returncode == 0, f"{name}: the recording ended with {p.returncode}: {err[-1500:]}")
    check(read(log)[:4] == VERSION, f"{name}: the log is not marked finished: {err[-800:]}")
    recorded = read(rec_out)
    rep_out = os.path.join(d, "replay.out")
    r = run(command(kernel, rep_out, f"shift=auto,rr=replay,rrfile={log}", []), d,
            f"{name}: the replay")
    replayed = read(rep_out)
    check(r.returncode == 0 and "Replay" not in r.stderr,
          f"{name}: the replay ended with {r.returncode}: {r.stderr[-1500:]}")
    # The replay stops where the request was logged; the recording's vCPU
    # may have run on a little before the machine stopped.
    check(len(replayed) >= len(seen) and recorded.startswith(replayed),
          f"{name}: the replay printed {len(replayed)} bytes ({replayed[-100:]!r}), the "
          f"recording {len(recorded)} ({recorded[-100:]!r}), {len(seen)} before the signal")


def diverged_replay_row(tmp):
    """The log of the kernel that waits for an interrupt, replayed by the
    program that keeps interrupts out at the same instruction: the error,
    within the time-out; replayed by its own program: the recording's run."""
    d = os.path.join(tmp, "diverged")
    os.makedirs(d)
    log = os.path.join(d, "run.rr")
    out = {}
    for mode, kernel in [("record", "sti"), ("replay", "sti"), ("diverged", "nop")]:
        out[mode] = os.path.join(d, mode + ".out")
        rr = "record" if mode == "record" else "replay"
        r = run(command(build_guest(tmp, COUNT, 20000, kernel), out[mode],
                        f"shift=auto,rr={rr},rrfile={log}", []), d, f"the {mode} run")
        if mode == "diverged":
            check(r.returncode not in (0, EXIT_STATUS) and
                  "Replay: the log delivers an interrupt at icount " in r.stderr and
                  "but the CPU refuses its pending requests (0x2) there" in r.stderr,
                  f"the diverged replay ended with {r.returncode}: {r.stderr[-1500:]}")
        else:
            check(r.returncode == EXIT_STATUS,
                  f"the {mode} ended with {r.returncode}: {r.stderr[-1500:]}")
    recorded = read(out["record"])
    check(recorded.endswith(b"COUNT-DONE\r\n") and read(out["replay"]) == recorded,
          f"the replay printed {read(out['replay'])[-200:]!r}, the recording {recorded[-200:]!r}")
    # It stopped in the wait: the firmware's lines, and no count.
    diverged = read(out["diverged"])
    check(recorded.startswith(diverged) and b"00000001" not in diverged,
          f"the diverged replay printed {diverged[-200:]!r}")


def main():
    tests = []
    for row, machine_args in MACHINES:
        def t(tmp, row=row, machine_args=machine_args):
            machine_row(tmp, row, machine_args)
        t.__name__ = f"snapshot_start_{row.replace('-', '_')}"
        tests.append(t)
    def rerecorded(tmp):
        machine_row(tmp, "recorded-twice", lambda d: [], records=2)
    tests.append(rerecorded)
    tests.append(default_monitor_row)
    for signo in (signal.SIGTERM, signal.SIGINT):
        def s(tmp, signo=signo):
            signal_row(tmp, signo)
        s.__name__ = f"recording_ended_by_{signal.Signals(signo).name}"
        tests.append(s)
    tests.append(diverged_replay_row)
    run_tests("replay-machine", tests)


if __name__ == "__main__":
    main()

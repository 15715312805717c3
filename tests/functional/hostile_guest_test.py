#!/usr/bin/env python3
"""The hostile guest: the guest program hostile writes random values of
random widths to the PC's legacy ports and to every PCI function's I/O and
memory BARs, seed after seed, on a PC with one family of devices attached
(storage, network, sound, USB, display, chipset).  The guest may die of
it, reset or hang; the emulator must not: a row fails on any sanitizer
report, assertion, abort or signal of the program, and on a machine that
does not quit cleanly through the monitor at the end.  Meant for the
address/undefined sanitizer build, where CI runs it.

Arguments: the program, the fetch script, the guest directory and the
kit's cache directory, then, to run only some rows, their names
(FAMILY-SEED).  ZUVO_HOSTILE_JOBS machines run at once (default 3)."""
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile
import time

from harness import AssetError, Kit, MarkerTimeout, Row

# Accesses per seed, and the seeds CI runs for each family: each passed
# on the sanitizer build when it was chosen (storage 302 and 400 failed
# before the IDE's waiting transfers were mended); scripts/hostile-guest-seeds
# runs many more on demand.
ACCESSES = 300000
SEEDS = {
    "storage": [1, 2, 302, 400],
    "network": [1, 2],
    "sound": [1, 2],
    "usb": [1, 2],
    "display": [1, 2],
    "chipset": [1, 2],
}

INIT = r"""
seed=1
count=300000
for a in $(cat /proc/cmdline); do
  case "$a" in
    hostile.seed=*) seed=${a#*=} ;;
    hostile.count=*) count=${a#*=} ;;
    hostile.trace=1) trace=trace ;;
  esac
done
hostile "$seed" "$count" $trace
echo "HOSTILE-EXIT status=$?"
"""

# What the program prints when a sanitizer, an assertion or an abort
# stops it.
CRASH = re.compile(r"ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|"
                   r"assertion failed|Assertion .* failed|\bBail out!|Aborted|"
                   r"ERROR:.*:\d+:")


def family_args(family, d):
    """The devices of FAMILY, with the images they need made in D."""
    def image(name, size):
        path = os.path.join(d, name)
        with open(path, "wb") as fh:
            fh.truncate(size)
        return path

    if family == "storage":
        return ["-drive", f"if=none,id=hd0,file={image('hd0.img', 8 << 20)},format=raw",
                "-device", "ide-hd,drive=hd0,bus=ide.0,unit=0",
                "-drive", f"if=none,id=cd0,file={image('cd0.iso', 4 << 20)},format=raw,"
                "media=cdrom,readonly=on",
                "-device", "ide-cd,drive=cd0,bus=ide.1,unit=0",
                "-drive", f"if=none,id=fd0,file={image('fd0.img', 1474560)},format=raw",
                "-device", "floppy,drive=fd0",
                "-drive", f"if=none,id=vd0,file={image('vd0.img', 8 << 20)},format=raw",
                "-device", "virtio-blk-pci,drive=vd0"]
    if family == "network":
        # Hub ports with nothing else on their hubs: frames go nowhere.
        args = []
        for i, model in enumerate(["e1000", "rtl8139", "pcnet", "virtio-net-pci"]):
            args += ["-netdev", f"hubport,id=n{i},hubid={i}", "-device", f"{model},netdev=n{i}"]
        return args
    if family == "sound":
        return ["-audiodev", "none,id=snd0", "-device", "sb16,audiodev=snd0",
                "-device", "ES1370,audiodev=snd0", "-device", "AC97,audiodev=snd0",
                "-machine", "pcspk-audiodev=snd0"]
    if family == "usb":
        return ["-device", "piix3-usb-uhci,id=uhci", "-device", "usb-hub,port=1",
                "-device", "usb-kbd,port=1.1", "-device", "usb-mouse,port=1.2",
                "-device", "usb-tablet,port=2",
                "-drive", f"if=none,id=us0,file={image('us0.img', 4 << 20)},format=raw",
                "-device", "usb-storage,drive=us0"]
    if family == "display":
        return ["-vga", "vmware"]
    if family == "chipset":
        return ["-device", "isa-serial,chardev=s1", "-chardev", "null,id=s1",
                "-device", "isa-parallel,chardev=p0", "-chardev", "null,id=p0",
                "-device", "pci-serial-2x,chardev1=s2,chardev2=s3",
                "-chardev", "null,id=s2", "-chardev", "null,id=s3"]
    raise AssetError(f"no device family {family!r}")


def emulator_fault(m):
    """The sanitizer or assertion text of the program's error output, or
    None."""
    m.err.flush()
    with open(m.err_path, errors="replace") as fh:
        err = fh.read()
    hit = CRASH.search(err)
    if not hit:
        return None
    start = max(0, err.rfind("\n", 0, max(0, hit.start() - 2000)))
    return err[start:start + 4000].strip()


def initramfs(kit):
    """The hostile guest's initramfs (built once for its sources)."""
    return kit.initramfs("hostile", programs=["hostile"], init=INIT, shell=False)


def run_seed(prog, kit, family, seed, accesses, directory, stall=90, trace=False, initrd=None):
    """Boots the hostile guest (INITRD, by default built now) for FAMILY
    and SEED; returns a note on how the guest ended.  Raises
    AssertionError (with the emulator's own report) when the emulator
    failed."""
    initrd = initrd or initramfs(kit)
    with Row(f"{family}-{seed}", prog, directory) as row:
        append = f"console=ttyS0 panic=1 quiet hostile.seed={seed} hostile.count={accesses}"
        if trace:
            append += " hostile.trace=1"
        m = row.boot(kit.asset("vmlinuz-686"), initrd, append=append,
                     extra=["-no-reboot"] + family_args(family, row.dir), hmp=True)
        outcome = None
        try:
            m.wait_for("HOSTILE-START", 300)
        except MarkerTimeout as e:
            fault = emulator_fault(m)
            raise AssertionError(f"{family} seed {seed}: the guest program did not start"
                                 + (f"; the emulator failed:\n{fault}" if fault else f": {e}"))
        try:
            while outcome is None:
                line = m.wait_for(("HOSTILE-PROGRESS", "HOSTILE-DONE", "HOSTILE-EXIT"), stall)
                if "HOSTILE-DONE" in line or "HOSTILE-EXIT status=0" in line:
                    outcome = "done"
        except MarkerTimeout:
            outcome = "guest stopped"
        fault = emulator_fault(m)
        if fault:
            raise AssertionError(f"{family} seed {seed}: the emulator failed:\n{fault}")
        done = re.findall(r"HOSTILE-PROGRESS seed=\d+ done=(\d+)",
                          m.out.decode("latin-1"))
        reached = int(done[-1]) if done else 0
        if outcome == "done":
            reached = accesses
        if m.proc.poll() is not None:
            # The guest reset itself (-no-reboot ends the program then).
            if m.proc.returncode != 0:
                raise AssertionError(f"{family} seed {seed}: the program ended with status "
                                     f"{m.proc.returncode} after {reached} accesses\n"
                                     f"{m.tail()}")
            return f"guest reset after {reached} accesses"
        try:
            m.hmp("quit", timeout=60)
        except EOFError:
            pass  # the program closed the monitor as it ended
        except (OSError, AssetError) as e:
            if m.proc.poll() is None:
                raise AssertionError(f"{family} seed {seed}: the monitor did not answer "
                                     f"quit: {e} (guest at {reached} accesses, {outcome}); "
                                     f"its threads:\n{m.stacks()}")
        try:
            m.proc.wait(60)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{family} seed {seed}: the program did not end after quit; "
                                 f"its threads:\n{m.stacks()}")
        fault = emulator_fault(m)
        if fault:
            raise AssertionError(f"{family} seed {seed}: the emulator failed:\n{fault}")
        if m.proc.returncode != 0:
            raise AssertionError(f"{family} seed {seed}: status {m.proc.returncode} after quit")
        return ("all accesses done" if outcome == "done"
                else f"guest stopped after {reached} accesses")


def run_all(prog, kit, runs, accesses, jobs, directory, stop_at_first=False):
    """Runs every (family, seed) of RUNS, JOBS at a time, and prints a line
    a run; returns the failed runs in the order given and how many runs
    were reported (all of them, unless STOP_AT_FIRST cut the list)."""
    failed = []
    ran = 0

    # The image is built once, before the machines start: sources changed
    # during the run do not reach it.
    initrd = initramfs(kit)

    def one(run):
        family, seed = run
        start = time.monotonic()
        try:
            note = run_seed(prog, kit, family, seed, accesses, directory, initrd=initrd)
            problem = None
        except Exception as e:
            note, problem = None, f"{type(e).__name__}: {e}"
        return run, time.monotonic() - start, note, problem

    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        futures = [pool.submit(one, r) for r in runs]
        for f in futures:
            (family, seed), took, note, problem = f.result()
            ran += 1
            name = f"{family}-{seed}"
            if problem:
                failed.append((family, seed))
                print(f"FAIL {name} ({took:.1f} s): {problem}", flush=True)
                if stop_at_first:
                    for other in futures:
                        other.cancel()
                    break
            else:
                print(f"ok   {name} ({took:.1f} s): {note}", flush=True)
    return failed, ran


def main():
    prog = os.path.abspath(sys.argv[1])
    guests = sys.argv[3] if len(sys.argv) > 3 else None
    cache = sys.argv[4] if len(sys.argv) > 4 else None
    wanted = set(sys.argv[5:])
    runs = [(f, s) for f, seeds in SEEDS.items() for s in seeds
            if not wanted or f"{f}-{s}" in wanted]
    try:
        kit = Kit.from_args(guests, cache)
    except AssetError as e:
        print(f"FAIL hostile guest: {e}")
        print(f"0 passed, {len(runs)} failed")
        return 1
    jobs = int(os.environ.get("ZUVO_HOSTILE_JOBS", "3"))
    tmp = tempfile.mkdtemp(prefix="zuvo-hostile-")
    failed, _ = run_all(prog, kit, runs, ACCESSES, jobs, tmp)
    print("%d passed, %d failed" % (len(runs) - len(failed), len(failed)) +
          (": " + ", ".join(f"{f}-{s}" for f, s in failed) if failed else ""), flush=True)
    if not failed:
        subprocess.run(["rm", "-rf", tmp])
    else:
        print(f"the failed rows' logs are in {tmp}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The command line of the real program: for each argument vector, the first
line on standard error, what standard output holds, and the exit status.
Each run gets its own empty working directory."""
import os
import subprocess
import sys
import tempfile

PROG = sys.argv[1]
NAME = os.path.basename(PROG)
NOT_BUILT = f"{NAME}: machine construction is not built yet"
MACHINE_HINT = "Use -machine help to list supported machines\n"
# Rows that must get through the whole command line name the empty machine:
# without a machine, start-up stops at the choice of the board.
NONE = ["-machine", "none"]

ROMS = []
for _ in range(17):
    ROMS += ["-option-rom", "rom.bin"]

# (arguments, first stderr line or None for empty, stdout check, status)
# stdout check: None = empty, a str = must equal, a callable = must hold.
CASES = [
    (NONE + ["--S"], NOT_BUILT, None, 1),
    (["---S"], f"{NAME}: ---S: invalid option", None, 1),
    (["-g", "800x600"], f"{NAME}: -g 800x600: Option not supported for this target", None, 1),
    (["-smp", "2"], f"{NAME}: -smp: invalid option", None, 1),
    (["-ombrixdebugmode", "foo"],
     f"{NAME}: -ombrixdebugmode foo: Invalid value for -ombrixdebugmode: foo "
     "(expected simple or on)", None, 1),
    (NONE + ["-ombrixdebugmode", "on"], NOT_BUILT, None, 1),
    (["-add-fd", "fd=3,set=1"],
     f"{NAME}: -add-fd fd=3,set=1: File descriptor passing is disabled on this platform",
     None, 1),
    (["-add-fd"], f"{NAME}: -add-fd: requires an argument", None, 1),
    (["-fsdev", "local,id=x"], f"{NAME}: -fsdev local,id=x: fsdev support is disabled", None, 1),
    (ROMS, f"{NAME}: -option-rom rom.bin: too many option ROMs", None, 1),
    (NONE + ROMS[:32], NOT_BUILT, None, 1),
    (NONE + ["-echr", "x"], NOT_BUILT, "Bad argument to echr\n", 1),
    (NONE + ["-echr", "0x14"], NOT_BUILT, None, 1),
    (["-set", "drive.x.file=a"],
     f"{NAME}: -set drive.x.file=a: there is no drive \"x\" defined", None, 1),
    (["-set", "machine.a.b=1"],
     f"{NAME}: -set machine.a.b=1: -set is not supported with machine", None, 1),
    (["-cdvd"], "Ombrix: -cdvd requires an image path.", None, 1),
    (["-cdvd", "-S"], "Ombrix: -cdvd requires an image path.", None, 1),
    (["-cdvd", ""], "Ombrix: -cdvd requires an image path.", None, 1),
    (["-fd", "-cdvd", "x.iso"], "Ombrix: -fd requires an image path.", None, 1),
    # The second error is never reached: one message per failure.
    (["-sandbox", "on", "-smp", "2"], f"{NAME}: -smp: invalid option", None, 1),
    (["-sandbox", "on"],
     f"{NAME}: -sandbox on: -sandbox support is not enabled in this ZUVO binary", None, 1),
    # The launcher's own line comes first; its audio back end is the first
    # option this build cannot honour yet.
    ([], f"{NAME}: -audiodev sdl,id=audio0,in.voices=0: Option not supported in this build",
     None, 1),
    (["-fd", "floppy.img", "-no-such-option"],
     f"{NAME}: -no-such-option: invalid option", None, 1),
    (["-machine", "help"], None,
     lambda out: out.startswith("Supported machines are:\n")
     and "\nnone                 empty machine\n" in out, 0),
    (["-machine", "nosuch"],
     f"{NAME}: unsupported machine type: \"nosuch\"\n" + MACHINE_HINT, None, 1),
    (["-M", "none,accel=tcg"], NOT_BUILT, None, 1),
    (["-loadvm", "a", "-incoming", "b"],
     f"{NAME}: 'incoming' and 'loadvm' options are mutually exclusive", None, 1),
    (["-loadvm", "a", "-preconfig"],
     f"{NAME}: 'preconfig' and 'loadvm' options are mutually exclusive", None, 1),
    (["-incoming", "tcp:127.0.0.1:0", "-preconfig"],
     f"{NAME}: 'preconfig' supports '-incoming defer' only", None, 1),
    (["-append", "x"], f"{NAME}: -append only allowed with -kernel option", None, 1),
    (["-initrd", "x", "-shim", "y"], f"{NAME}: -shim only allowed with -kernel option",
     None, 1),
    # Machine options become properties of the machine.
    (NONE + ["-machine", "mem_merge=on"],
     f"{NAME}: Memory merging is not supported on this host", None, 1),
    (NONE + ["-machine", "mem-merge=off,mem_merge=off"],
     f"{NAME}: Conflict between 'mem_merge' and 'mem-merge'", None, 1),
    (NONE + ["-machine", "dump-guest-core=off"],
     f"{NAME}: Dumping guest memory cannot be disabled on this host", None, 1),
    # A plain -m size counts mebibytes.
    (NONE + ["-m", "3,maxmem=2M"],
     f"{NAME}: invalid value of maxmem: maximum memory size (0x200000) must be at least "
     "the initial memory size (0x300000)", None, 1),
    (NONE + ["-m", "2M,slots=2"], f"{NAME}: slots specified but no max-size", None, 1),
    (NONE + ["-m", "64M", "-machine", "accel=ztest"], NOT_BUILT, None, 1),
    # No graphics card type is built yet: only "none" is on offer.
    (NONE + ["-vga", "help"], None, "none                 no graphic card\n", 0),
    (NONE + ["-vga", "nonex"], f"{NAME}: unknown vga type: nonex", None, 1),
    (NONE + ["-vga", "std"], f"{NAME}: standard VGA not available", None, 1),
    (NONE + ["-vga", "none,retrace=x"], f"{NAME}: unknown vga type: none,retrace=x", None, 1),
    (NONE + ["-vga", "none,retrace=precise,retrace=dumb", "-nodefaults"], NOT_BUILT, None, 1),
    (NONE + ["-pidfile", "no-such-dir/zuvo.pid"],
     f"{NAME}: cannot create PID file: Failed to create PID file: No such file or directory",
     None, 1),
    # The models a user may create, by category.
    (["-device", "help"], None, '\nMisc devices:\nname "mc146818rtc", bus ISA\n', 0),
    # Help on one model: a model that does not exist is reported, and the
    # help request still ends the start-up.
    (NONE + ["-device", "isa-vga,help"],
     f"{NAME}: -device isa-vga,help: Device 'isa-vga' not found", None, 0),
    # "-global" in its short and long forms.
    (NONE + ["-global", "a.b=c", "-global", "driver=d,property=e,value=f"], NOT_BUILT, None, 1),
    (NONE + ["-global", "driver=a,property=b"],
     f"{NAME}: -global driver=a,property=b: options 'driver', 'property', and 'value' are "
     "required", None, 1),
    (["-S"], f"{NAME}: No machine specified, and there is no default\n" + MACHINE_HINT,
     None, 1),
    (["-version"], None, lambda out: out.startswith("ZUVO emulator version 11.1.90\n")
     and out.count("\n") == 2, 0),
    (["-h"], None, lambda out: check_help(out), 0),
    (["-help"], None, lambda out: check_help(out), 0),
]

HELP_BLOCKS = [
    "-f                  start Ombrix in fullscreen mode\n",
    "-ombrixdebugmode simple|on\n                enable compact logging or full logging\n",
]
HEADINGS = ["Standard options:", "Block device options:", "USB convenience options:",
            "Display options:", "i386 target only:", "Network options:",
            "Character device options:", "Boot Image or Kernel specific:",
            "Debug/Expert options:", "Generic object creation:"]


def check_help(out):
    lines = out.split("\n")
    if not lines[0].startswith("ZUVO emulator version 11.1.90"):
        return "no banner"
    if f"usage: {NAME} [options] [disk_image]\n\n'disk_image' is a raw hard disk image " \
       "for IDE hard disk 0\n\n" not in out:
        return "no usage"
    for block in HELP_BLOCKS:
        if block not in out:
            return f"missing block {block!r}"
    pos = 0
    for i, h in enumerate(HEADINGS):
        marker = ("\n" if i == 0 else "\n\n") + h + "\n"
        found = out.find(marker, pos)
        if found < 0:
            return f"heading {h!r} missing or out of order"
        pos = found
    if "\n-g WxH" in out:
        return "help of an option of other targets shown"
    if not out.endswith("When using -nographic, press 'ctrl-a h' to get some help.\n"):
        return "wrong ending"
    return True


def run(args):
    with tempfile.TemporaryDirectory() as d:
        p = subprocess.run([PROG] + args, cwd=d, capture_output=True, text=True, timeout=120)
    return p.stdout, p.stderr, p.returncode


def main():
    failures = 0
    for args, err_line, out_check, status in CASES:
        out, err, rc = run(args)
        first = err.split("\n")[0] if err else None
        problems = []
        # An expected text with a newline is the whole of standard error.
        whole = err_line is not None and "\n" in err_line
        if whole:
            first = err
        if rc != status:
            problems.append(f"status {rc}, expected {status}")
        if first != err_line:
            problems.append(f"stderr {first!r}, expected {err_line!r}")
        if err_line is not None and not whole and err.count("\n") != 1:
            problems.append(f"expected exactly one stderr line, got {err!r}")
        if out_check is None:
            if out:
                problems.append(f"unexpected stdout {out[:200]!r}")
        elif callable(out_check):
            verdict = out_check(out)
            if verdict is not True:
                problems.append(f"stdout check failed: {verdict}")
        elif out != out_check:
            problems.append(f"stdout {out[:200]!r}, expected {out_check!r}")
        label = " ".join(repr(a) for a in args[:6])
        if problems:
            failures += 1
            print(f"FAIL {label}: " + "; ".join(problems))
        else:
            print(f"ok   {label}")
    print(f"{len(CASES) - failures}/{len(CASES)} passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

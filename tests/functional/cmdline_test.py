#!/usr/bin/env python3
"""The command line of the real program: for each argument vector, the first
line on standard error, what standard output holds, and the exit status.
Each run gets its own empty working directory."""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

PROG = sys.argv[1]
NAME = os.path.basename(PROG)
MACHINE_HINT = "Use -machine help to list supported machines\n"
# Rows that must get through the whole command line name the empty machine
# and the test accelerator.  Those that must get through all of start-up up
# to the board end there on purpose: this host cannot lock guest memory.
NONE = ["-machine", "none", "-accel", "ztest"]
THROUGH = ["-overcommit", "mem-lock=on"]
LATE = f"{NAME}: locking memory failed"

ROMS = []
for _ in range(17):
    ROMS += ["-option-rom", "rom.bin"]

# (arguments, first stderr line or None for empty (or a check of all of it),
#  stdout check, status)
# stdout check: None = empty, a str = must equal, a callable = must hold.
CASES = [
    (NONE + ["--S"] + THROUGH, LATE, None, 1),
    (["---S"], f"{NAME}: ---S: invalid option", None, 1),
    (["-g", "800x600"], f"{NAME}: -g 800x600: Option not supported for this target", None, 1),
    (["-smp", "2"], f"{NAME}: -smp: invalid option", None, 1),
    (["-ombrixdebugmode", "foo"],
     f"{NAME}: -ombrixdebugmode foo: Invalid value for -ombrixdebugmode: foo "
     "(expected simple or on)", None, 1),
    (NONE + ["-ombrixdebugmode", "on"] + THROUGH, LATE, None, 1),
    (["-add-fd", "fd=3,set=1"],
     f"{NAME}: -add-fd fd=3,set=1: File descriptor passing is disabled on this platform",
     None, 1),
    (["-add-fd"], f"{NAME}: -add-fd: requires an argument", None, 1),
    (["-fsdev", "local,id=x"], f"{NAME}: -fsdev local,id=x: fsdev support is disabled", None, 1),
    (ROMS, f"{NAME}: -option-rom rom.bin: too many option ROMs", None, 1),
    (NONE + ROMS[:32] + THROUGH, LATE, None, 1),
    (NONE + ["-echr", "x"] + THROUGH, LATE, "Bad argument to echr\n", 1),
    (NONE + ["-echr", "0x14"] + THROUGH, LATE, None, 1),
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
    # The launcher's own line comes first; its CD-ROM drive becomes the
    # secondary IDE master and its floppy drive the floppy controller's
    # first; only a third floppy drive is an orphan (the board's display,
    # "vmware", is there).
    (["-drive", "if=floppy,index=2"], lambda err: err.endswith(
        f"{NAME}: -drive if=floppy,index=2: machine type does not support "
        "if=floppy,bus=0,unit=2\n") and "if=ide" not in err
        and "id=floppy" not in err, None, 1),
    (["-fd", "floppy.img", "-no-such-option"],
     f"{NAME}: -no-such-option: invalid option", None, 1),
    (["-machine", "help"], None,
     lambda out: out.startswith("Supported machines are:\n")
     and "\nnone                 empty machine\n" in out
     and "\npc                   Standard PC (i440FX + PIIX, 1996) (alias of pc-i440fx-11.2)\n"
     "pc-i440fx-11.2       Standard PC (i440FX + PIIX, 1996) (default)\n" in out, 0),
    (["-machine", "nosuch"],
     f"{NAME}: unsupported machine type: \"nosuch\"\n" + MACHINE_HINT, None, 1),
    (["-M", "none,accel=ztest"] + THROUGH, LATE, None, 1),
    (NONE + ["-machine", "accel=ztest"],
     f"{NAME}: The -accel and \"-machine accel=\" options are incompatible", None, 1),
    (["-machine", "none", "-accel", "nosuch"],
     f"{NAME}: -accel nosuch: invalid accelerator nosuch", None, 1),
    (["-machine", "none", "-accel", "help"], None,
     "Accelerators supported in ZUVO binary:\ntcg\n", 0),
    # CPU models: the listing is sorted by type name; errors end start-up.
    (["-cpu", "help"], None, lambda out: check_cpu_help(out), 0),
    (NONE + ["-cpu", ",x"], f"{NAME}: -cpu option cannot be empty", None, 1),
    (NONE + ["-cpu", "nosuch"], f"{NAME}: unable to find CPU model 'nosuch'", None, 1),
    # A bare name is name=on: an unknown one fails when the CPU takes it.
    (NONE + ["-cpu", "xp-p4,foo"],
     f"{NAME}: can't apply global xp-p4-i386-cpu.foo=on: Property 'xp-p4-i386-cpu.foo' not found",
     None, 1),
    # The fourth parallel port is one too many; "none" uses no number.
    (NONE + ["-parallel", "null"] * 4, f"{NAME}: -parallel null: too many parallel ports",
     None, 1),
    (NONE + ["-parallel", "none"] + ["-parallel", "null"] * 3 + THROUGH, LATE, None, 1),
    # The test protocol server never listens where other hosts can reach it.
    (NONE + ["-ztest", "tcp:0.0.0.0:4444,server=on,wait=off"],
     f"{NAME}: ztest accepts only a UNIX socket or a TCP address on a loopback host: "
     "\"tcp:0.0.0.0:4444,server=on,wait=off\"", None, 1),
    (NONE + ["-ztest", "tcp::4444,server=on,wait=off"],
     f"{NAME}: ztest accepts only a UNIX socket or a TCP address on a loopback host: "
     "\"tcp::4444,server=on,wait=off\"", None, 1),
    # The same for a server object on a character device of its own; the
    # null device of an in-process driver carries nothing out.
    (NONE + ["-chardev", "file,id=c0,path=out", "-object", "ztest,id=zt,chardev=c0"],
     f"{NAME}: ztest accepts only a UNIX socket or a TCP address on a loopback host: \"c0\"",
     None, 1),
    (NONE + ["-chardev", "null,id=c0", "-object", "ztest,id=zt,chardev=c0,log=none"] + THROUGH,
     LATE, None, 1),
    (["-loadvm", "a", "-incoming", "defer"],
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
    (NONE + ["-m", "64M"] + THROUGH, LATE, None, 1),
    # The one graphics card type built so far, the board's default.
    (NONE + ["-vga", "help"], None,
     "none                 no graphic card\nvmware               VMWare SVGA (default)\n", 0),
    (NONE + ["-vga", "nonex"], f"{NAME}: unknown vga type: nonex", None, 1),
    # The real-time clock's reference: bad values end the start-up.
    (NONE + ["-rtc", "clock=xx"], f"{NAME}: invalid option value 'xx'", None, 1),
    (NONE + ["-rtc", "base=bogus"],
     f"{NAME}: invalid datetime format\nvalid formats: '2006-06-17T16:01:21' or '2006-06-17'\n",
     None, 1),
    (NONE + ["-vga", "std"], f"{NAME}: standard VGA not available", None, 1),
    (NONE + ["-vga", "none,retrace=x"], f"{NAME}: unknown vga type: none,retrace=x", None, 1),
    (NONE + ["-vga", "none,retrace=precise,retrace=dumb", "-nodefaults"] + THROUGH, LATE,
     None, 1),
    (NONE + ["-pidfile", "no-such-dir/zuvo.pid"],
     f"{NAME}: cannot create PID file: Failed to create PID file: No such file or directory",
     None, 1),
    # "-msg guest-name=on" puts the guest name and a blank in front of the
    # program's name; the first value of "-name" is the guest name too.
    (NONE + ["-name", "guest=vm1", "-msg", "guest-name=on", "-pidfile", "no-such-dir/p.pid"],
     f"vm1 {NAME}: cannot create PID file: Failed to create PID file: No such file or directory",
     None, 1),
    (NONE + ["-msg", "guest-name=on", "-name", "vm1", "-pidfile", "no-such-dir/p.pid"],
     f"vm1 {NAME}: cannot create PID file: Failed to create PID file: No such file or directory",
     None, 1),
    (NONE + ["-name", "vm1", "-msg", "guest-name=off", "-pidfile", "no-such-dir/p.pid"],
     f"{NAME}: cannot create PID file: Failed to create PID file: No such file or directory",
     None, 1),
    (NONE + ["-name", "vm1", "-pidfile", "no-such-dir/p.pid"],
     f"{NAME}: cannot create PID file: Failed to create PID file: No such file or directory",
     None, 1),
    (NONE + ["-msg", "guest-name=on", "-pidfile", "no-such-dir/p.pid"],
     f"{NAME}: cannot create PID file: Failed to create PID file: No such file or directory",
     None, 1),
    # The models a user may create, by category.
    (["-device", "help"], None, lambda out: check_device_help(out), 0),
    # The debugger needs an accelerator that can stop and step the guest.
    (["-M", "pc", "-accel", "ztest", "-display", "none", "-nodefaults", "-gdb", "none"],
     f"{NAME}: -gdb none: gdbstub: current accelerator doesn't support guest debugging", None, 1),
    # Help on one model: a model that does not exist is reported, and the
    # help request still ends the start-up.
    (NONE + ["-device", "isa-vga,help"],
     f"{NAME}: -device isa-vga,help: Device 'isa-vga' not found", None, 0),
    # Command-line devices in both forms are created once the board exists.
    (NONE + ["-device", "nosuch"],
     f"{NAME}: -device nosuch: 'nosuch' is not a valid device model name", None, 1),
    (NONE + ["-device", '{"driver": "nosuch"}'],
     f"{NAME}: -device {{\"driver\": \"nosuch\"}}: 'nosuch' is not a valid device model name",
     None, 1),
    # The debug console is a command-line device; the empty machine has no
    # ISA bus to put it on.
    (NONE + ["-debugcon", "null"],
     f"{NAME}: -debugcon null: No 'ISA' bus found for device 'isa-debugcon'", None, 1),
    # Run-state actions go through the set-action command early on.
    (NONE + ["-no-reboot", "-action", "panic=none", "-watchdog-action", "pause"] + THROUGH,
     LATE, None, 1),
    (NONE + ["-action", "reboot=x"],
     f"{NAME}: -action reboot=x: Parameter 'reboot' does not accept value 'x'", None, 1),
    # Steps whose subsystem is not built refuse what needs them.
    (NONE + ["-loadvm", "snap"],
     f"{NAME}: no block device can store vmstate for snapshot",
     None, 1),
    # The empty machine has no CPU slots to place on nodes.
    (NONE + ["-numa", "node"], f"{NAME}: -numa node: NUMA is not supported by this machine-type",
     None, 1),
    (NONE + ["-icount", "shift=1,rr=replay,rrfile=absent.rr"],
     "Replay: open absent.rr: No such file or directory", None, 1),
    (NONE + ["-icount", "shift=1,rr=replay"],
     f"{NAME}: -icount shift=1,rr=replay: File name not specified for replay", None, 1),
    # Features that cannot be replayed refuse a recording (the log it
    # opened is closed again).
    (["-machine", "none", "-snapshot", "-icount", "shift=1,rr=record,rrfile=blocked.rr"],
     f"{NAME}: Record/replay: Record/replay is not supported with -snapshot", None, 1),
    (["-machine", "none", "-rtc", "base=localtime", "-icount",
      "shift=1,rr=record,rrfile=blocked.rr"],
     f"{NAME}: Record/replay: Record/replay is not supported with -rtc base=localtime", None, 1),
    (NONE + ["-icount", "shift=11"], f"{NAME}: -icount shift=11: icount: Invalid shift value",
     None, 1),
    # Firmware tables and blobs from the command line: option errors end
    # the start-up; -fw_cfg needs the board's device, which "none" lacks.
    (NONE + ["-acpitable", "sig=TEST"],
     f"{NAME}: -acpitable sig=TEST: '-acpitable' requires one of 'data' or 'file'", None, 1),
    (NONE + ["-smbios", "type=77"],
     f"{NAME}: -smbios type=77: Don't know how to build fields for SMBIOS type 77", None, 1),
    (NONE + ["-smbios", "type=1,foo=bar"],
     f"{NAME}: -smbios type=1,foo=bar: Invalid parameter 'foo'", None, 1),
    (NONE + ["-smbios", "type=1,manufacturer=x", "-acpitable", "sig=ABCD,data=/dev/null"]
     + THROUGH, LATE, None, 1),
    (NONE + ["-fw_cfg", "opt/x,string=y"],
     f"{NAME}: -fw_cfg opt/x,string=y: fw_cfg device not available", None, 1),
    # On the PC the sets reach its device: a name given twice ends start-up.
    (["-M", "pc", "-accel", "ztest", "-display", "none", "-nodefaults",
      "-fw_cfg", "opt/x,string=y", "-fw_cfg", "opt/x,string=z"],
     f"{NAME}: -fw_cfg opt/x,string=z: duplicate fw_cfg file name: opt/x", None, 1),
    # "-global" in its short and long forms.
    (NONE + ["-global", "a.b=c", "-global", "driver=d,property=e,value=f"] + THROUGH, LATE,
     None, 1),
    (NONE + ["-global", "driver=a,property=b"],
     f"{NAME}: -global driver=a,property=b: options 'driver', 'property', and 'value' are "
     "required", None, 1),
    # Without -machine the default board is built; its RAM limit is 3.5 GiB.
    (["-S", "-nodefaults", "-m", "3585"],
     f"{NAME}: XP fork: guest RAM (3759144960 bytes) exceeds 3.5 GiB", None, 1),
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


# Categories in the order the device list prints them, and models each must
# show; new models may appear between them.
DEVICE_HELP = [
    ("Controller/Bridge/Hub devices:",
     ['name "pci-bridge", bus PCI, desc "Standard PCI Bridge"']),
    ("USB devices:", ['name "piix3-usb-uhci", bus PCI']),
    ("Storage devices:", ['name "piix3-ide", bus PCI', 'name "piix4-ide", bus PCI']),
    ("Input devices:", ['name "i8042", bus ISA', 'name "isa-serial", bus ISA',
                        'name "pci-serial", bus PCI', 'name "pci-serial-4x", bus PCI']),
    ("Misc devices:", ['name "isa-debug-exit", bus ISA', 'name "mc146818rtc", bus ISA']),
    ("CPU devices:", ['name "xp-p4-i386-cpu"', 'name "xp-p4-v1-i386-cpu"']),
]


def check_device_help(out):
    """The device list: blank-line separated categories, each a heading and
    its models sorted by name, one 'name "x"[, bus Y][, desc "..."]' line each;
    only the first category (controllers, bridges and hubs) has no blank line
    before it."""
    first = "" if out.startswith("Controller/Bridge/Hub devices:\n") else "\n"
    if not out.startswith(first) or not out.endswith("\n"):
        return "not a list of blocks"
    blocks = {}
    order = []
    for block in out.strip("\n").split("\n\n"):
        heading, *models = block.split("\n")
        if not heading.endswith(":") or not models:
            return f"bad block {block[:60]!r}"
        for m in models:
            if not re.fullmatch(r'name "[A-Za-z0-9_.,+-]+"(, bus [A-Za-z0-9-]+)?'
                                r'(, alias "[A-Za-z0-9_.,+-]+")?(, desc "[^"\n]+")?', m):
                return f"bad model line {m!r}"
        names = [m.split('"')[1] for m in models]
        if names != sorted(names):
            return f"{heading} not sorted"
        blocks[heading] = models
        order.append(heading)
    wanted = [h for h, _ in DEVICE_HELP]
    if [h for h in order if h in wanted] != wanted:
        return f"categories {order}"
    for heading, models in DEVICE_HELP:
        for m in models:
            if m not in blocks[heading]:
                return f"{m} missing under {heading}"
    return True


def check_cpu_help(out):
    """The x86 models in their listing order with their descriptions, then
    the flag names sorted, two blanks ahead of each line."""
    head = ("Available CPUs:\n"
            "  xp-p4                 (alias configured by machine type)\n"
            "  xp-p4-v1              Intel(R) Pentium(R) 4 CPU 3.00GHz\n"
            "  base                  base CPU model type with no features enabled\n"
            "  max                   Enables all features supported by the accelerator"
            " in the current host\n"
            "\nRecognized CPUID flags:\n")
    if not out.startswith(head) or not out.endswith("\n\n"):
        return "model list: " + out[:400]
    lines = out[len(head):-2].split("\n")
    names = " ".join(lines).split()
    if not all(l.startswith("  ") and len(l) - 1 <= 74 for l in lines):
        return "flag lines"
    return names == sorted(names) and "sse2" in names and "avx2" in names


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


def wait_for(pred, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.05)
    return False


def check_running_machine():
    """The empty machine runs until SIGTERM, which ends it with status 0; its
    PID file holds the PID and a newline and is gone after the exit; an
    unused global property is reported once the machine is built."""
    with tempfile.TemporaryDirectory() as d:
        pidfile = os.path.join(d, "zuvo.pid")
        p = subprocess.Popen([PROG] + NONE + ["-nodefaults", "-display", "none", "-m", "64M",
                              "-pidfile", pidfile,
                              "-global", "a.b=c"],
                             cwd=d, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            if not wait_for(lambda: os.path.exists(pidfile) and
                            open(pidfile).read().endswith("\n")):
                return "no PID file"
            content = open(pidfile).read()
            if content != f"{p.pid}\n":
                return f"PID file holds {content!r}, expected {p.pid!r} and a newline"
            p.send_signal(signal.SIGTERM)
            out, err = p.communicate(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        if p.returncode != 0:
            return f"status {p.returncode} after SIGTERM: {err!r}"
        if os.path.exists(pidfile):
            return "PID file left behind"
        if err != f"{NAME}: warning: global a.b has invalid class name\n" or out:
            return f"unexpected output {out!r} {err!r}"
    return True


def main():
    failures = 0
    verdict = check_running_machine()
    print(("ok   " if verdict is True else "FAIL ") + "running machine, PID file, SIGTERM" +
          ("" if verdict is True else f": {verdict}"))
    if verdict is not True:
        failures += 1
    for args, err_line, out_check, status in CASES:
        out, err, rc = run(args)
        first = err.split("\n")[0] if err else None
        problems = []
        # An expected text with a newline is the whole of standard error; a
        # callable must hold for the whole of it.
        whole = callable(err_line) or (err_line is not None and "\n" in err_line)
        if whole:
            first = err
        if rc != status:
            problems.append(f"status {rc}, expected {status}")
        if callable(err_line):
            if not err_line(err):
                problems.append(f"stderr check failed: {err!r}")
        elif first != err_line:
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
    print(f"{len(CASES) + 1 - failures}/{len(CASES) + 1} passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

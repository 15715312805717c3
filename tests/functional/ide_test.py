#!/usr/bin/env python3
"""IDE drives on the PC board's PIIX function: the "-device ide-hd" and
"-device ide-cd" refusals (status 1 with the device's message), and
Debian's SeaBIOS on the board with drives attached: the boot order and
"bios-geometry" files name the drive's path, and with no command the
drives answer yet it ends in "No bootable device."."""
import os
import subprocess
import sys
import tempfile
import time

PROG = os.path.abspath(sys.argv[1])
BIOS = "/usr/share/seabios/bios-256k.bin"

# (arguments after the image's -drive, the message on stderr)
REFUSALS = [
    (["-device", "ide-hd"], "-device ide-hd: No drive specified"),
    (["-device", "ide-hd,drive=d0,unit=2"],
     "-device ide-hd,drive=d0,unit=2: Can't create IDE unit 2, bus supports only 2 units"),
    (["-device", "ide-cd,bus=ide.0", "-device", "ide-cd,bus=ide.0", "-device", "ide-cd,bus=ide.0"],
     "-device ide-cd,bus=ide.0: IDE unit 1 is in use"),
    (["-device", "ide-hd,drive=d0,logical_block_size=4096,physical_block_size=4096,"
                 "discard_granularity=0"],
     "logical_block_size must be 512 for IDE"),
    (["-device", "ide-hd,drive=d0,discard_granularity=4096"],
     "discard_granularity must be 512 for ide"),
    (["-device", "ide-hd,drive=d0,cyls=0,heads=16,secs=63"], "cyls must be between 1 and 65535"),
    (["-device", "ide-hd,drive=d0,cyls=100,heads=17,secs=63"], "heads must be between 1 and 16"),
    (["-device", "ide-hd,drive=d0,bios-chs-trans=huge"],
     "Parameter 'bios-chs-trans' does not accept value 'huge'"),
    (["-device", "ide-hd,drive=d0,werror=sometimes"],
     "Parameter 'werror' does not accept value 'sometimes'"),
    (["-device", "ide-hd,drive=ro"], "Block node is read-only"),
]

# (arguments, lines the firmware log must hold in order)
SEABIOS = [
    (["-device", "ide-hd,drive=d0,bus=ide.0,bootindex=1,lcyls=100,lheads=16,lsecs=63",
      "-device", "ide-cd,bus=ide.1,unit=1"],
     ["boot order:\n1: /pci@i0cf8/ide@1,1/drive@0/disk@0\n",
      "bios geometry:\n/pci@i0cf8/ide@1,1/drive@0/disk@0: (100, 16, 63)\n",
      "ATA controller 1 at 1f0/3f4/0 (irq 14 dev 9)", "No bootable device."]),
    (["-device", "ide-cd,bus=ide.1,unit=0,bootindex=2"],
     ["boot order:\n1: /pci@i0cf8/ide@1,1/drive@1/disk@0\n", "No bootable device."]),
]


def images(d):
    paths = [os.path.join(d, n) for n in ("disk.img", "ro.img")]
    for p in paths:
        with open(p, "wb") as f:
            f.truncate(16 << 20)
    return ["-drive", f"if=none,id=d0,file={paths[0]},format=raw",
            "-drive", f"if=none,id=ro,file={paths[1]},format=raw,read-only=on"]


def refusal(extra, want):
    with tempfile.TemporaryDirectory() as d:
        r = subprocess.run([PROG, "-display", "none", "-nodefaults"] + images(d) + extra,
                           cwd=d, capture_output=True, text=True, timeout=60)
        if r.returncode != 1 or want not in r.stderr:
            return f"status {r.returncode}, stderr {r.stderr!r}"
    return None


def seabios(extra, want):
    with tempfile.TemporaryDirectory() as d:
        log = os.path.join(d, "debug.log")
        args = [PROG, "-M", "pc", "-display", "none", "-nodefaults",
                "-chardev", f"file,id=dbg,path={log}",
                "-device", "isa-debugcon,iobase=0x402,chardev=dbg"] + images(d) + extra
        p = subprocess.Popen(args, cwd=d, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        text = ""
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and p.poll() is None:
            if os.path.exists(log):
                with open(log, errors="replace") as f:
                    text = f.read()
                if want[-1] in text:
                    break
            time.sleep(0.1)
        if p.poll() is None:
            p.kill()
        out = p.communicate()[0].decode(errors="replace")
    pos = 0
    for w in want:
        i = text.find(w, pos)
        if i < 0:
            return f"missing {w!r} (in order)\nprogram output:\n{out}\nfirmware log:\n{text}"
        pos = i + len(w)
    return None


def main():
    if not os.path.exists(BIOS):
        print(f"{BIOS} is missing: install Debian's seabios package")
        return 1
    failures = 0
    for extra, want in REFUSALS:
        why = refusal(extra, want)
        failures += why is not None
        print(f"{'FAIL' if why else 'ok  '} refused {extra}" + (f": {why}" if why else ""))
    for extra, want in SEABIOS:
        why = seabios(extra, want)
        failures += why is not None
        print(f"{'FAIL' if why else 'ok  '} seabios {extra}" + (f": {why}" if why else ""))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Disassemble the code dumps of a "-d in_asm" or "-d out_asm" log.

The program has no instruction decoder of its own: it logs each piece of
code as an address line "0x<address>:  " followed by lines "OBJD-T: <hex>"
(guest code) or "OBJD-H: <hex>" (host code).  This script turns every dump
back into bytes and runs GNU objdump over them at their own address, and
prints the log with the dumps replaced by objdump's instructions.

    objd-disas.py [-m MACHINE] [-M OPTIONS] LOG

MACHINE is objdump's machine for guest code ("i386", or "i8086" for
real-mode code); host code is always "i386:x86-64".  OPTIONS default to
"intel"."""
import argparse
import os
import re
import subprocess
import sys
import tempfile

ADDR = re.compile(r"^0x([0-9a-f]+):  $")
DUMP = re.compile(r"^OBJD-([HT]): ([0-9a-f]*)$")
# objdump -D lines: "    8000:	b8 78 56 34 12       	mov    eax,0x12345678"
INSN = re.compile(r"^\s*([0-9a-f]+):\t([0-9a-f ]+?)\s*(?:\t(.*))?$")


def dumps(lines):
    """(line index, address, 'H' or 'T', bytes, lines used) per dump."""
    i = 0
    while i < len(lines):
        m = ADDR.match(lines[i])
        if m:
            kind, data, j = None, b"", i + 1
            while j < len(lines):
                d = DUMP.match(lines[j])
                if not d or (kind and d.group(1) != kind) or len(d.group(2)) % 2:
                    break
                kind = d.group(1)
                data += bytes.fromhex(d.group(2))
                j += 1
            if kind:
                yield i, int(m.group(1), 16), kind, data, j - i
                i = j
                continue
        i += 1


def objdump(data, address, machine, options):
    """[(address, length, text)] of the instructions objdump finds in DATA."""
    with tempfile.NamedTemporaryFile(suffix=".bin") as f:
        f.write(data)
        f.flush()
        out = subprocess.run(["objdump", "-D", "-b", "binary", "-m", machine, "-M", options,
                              f"--adjust-vma={address:#x}", f.name],
                             check=True, capture_output=True, text=True).stdout
    insns = []
    for line in out.splitlines():
        m = INSN.match(line)
        if not m:
            continue
        addr, length = int(m.group(1), 16), len(m.group(2).split())
        if m.group(3) is None and insns:
            # A long instruction's bytes continued on a line of their own.
            a, n, t = insns[-1]
            insns[-1] = (a, n + length, t)
            continue
        insns.append((addr, length, re.sub(r"\s+", " ", m.group(3) or "").strip()))
    return insns


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("-m", dest="machine", default="i386")
    ap.add_argument("-M", dest="options", default="intel")
    ap.add_argument("log")
    args = ap.parse_args()
    with open(args.log, errors="replace") as f:
        lines = f.read().split("\n")
    out, at = [], 0
    for i, address, kind, data, used in dumps(lines):
        out.extend(lines[at:i])
        machine = args.machine if kind == "T" else "i386:x86-64"
        for a, n, text in objdump(data, address, machine, args.options):
            out.append(f"0x{a:08x}:  [{n}] {text}")
        at = i + used
    out.extend(lines[at:])
    sys.stdout.write("\n".join(out))


if __name__ == "__main__":
    main()

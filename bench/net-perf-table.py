#!/usr/bin/env python3
"""Where the time of a network row goes: reads the profiles that
"ZUVO_NET_BENCH_PERF=DIR bench/net-throughput.py ..." writes (one
DIR/ROW-PHASE.data per guest-side run) and prints, per profile, the share
of the emulator's samples in each part of the path: the guest (its
translated code and the translator's run-time helpers), the adapter's
device model, the memory core's translation and dispatch, the network core
(queues, filters, checksums), the user-mode back end (slirp), the TAP
reader, the host kernel (sockets, the host's own TCP stack, scheduling),
copies in the C library, and the rest.  Symbols of the program are placed
by the source file they were compiled from (from "nm -l" of PROGRAM).

usage: net-perf-table.py PROGRAM DIR"""
import collections
import os
import re
import subprocess
import sys

PARTS = ("guest", "device", "memory core", "network core", "slirp", "tap reader",
         "host kernel", "libc copies", "other")

# Source directories of the program, first match wins.
BY_SOURCE = (
    (re.compile(r"/(accel|tcg|target)/"), "guest"),
    (re.compile(r"/hw/net/|/hw/virtio/"), "device"),
    (re.compile(r"/system/(memory|physmem|dma|ioport)|/softmmu/|/exec/"), "memory core"),
    (re.compile(r"/net/tap"), "tap reader"),
    (re.compile(r"/net/slirp"), "slirp"),
    (re.compile(r"/net/"), "network core"),
)


def source_files(program):
    """Mangled symbol -> source file of PROGRAM's definitions."""
    out = subprocess.run(["nm", "-l", "--defined-only", program], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True).stdout
    files = {}
    for line in out.splitlines():
        f = line.split()
        if len(f) >= 4:
            files[f[2]] = f[3]
    return files


def part_of(dso, sym, files):
    if dso.startswith("[kernel"):
        return "host kernel"
    if "JIT" in dso or dso.startswith("[unknown") or dso.startswith("perf-"):
        return "guest"
    if "libslirp" in dso:
        return "slirp"
    if dso.startswith("libc"):
        return "libc copies" if re.search(r"mem(cpy|move|set)", sym) else "other"
    src = files.get(sym, "")
    for pat, part in BY_SOURCE:
        if pat.search(src):
            return part
    return "other"


def table(path, files):
    out = subprocess.run(["perf", "report", "-i", path, "--no-children", "--no-demangle",
                          "--sort", "dso,sym", "-g", "none", "--stdio", "-F",
                          "overhead,dso,sym"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True).stdout
    shares = collections.Counter()
    for line in out.splitlines():
        m = re.match(r"\s*([\d.]+)%\s+(.+?)\s+\[.\]\s+(\S+)", line)
        if m:
            shares[part_of(m.group(2), m.group(3), files)] += float(m.group(1))
    return shares


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    files = source_files(sys.argv[1])
    print("| profile | " + " | ".join(PARTS) + " |")
    print("|---" * (len(PARTS) + 1) + "|")
    for name in sorted(os.listdir(sys.argv[2])):
        if name.endswith(".data"):
            shares = table(os.path.join(sys.argv[2], name), files)
            print(f"| {name[:-5]} | " + " | ".join(f"{shares[p]:.0f}" for p in PARTS) + " |")


if __name__ == "__main__":
    main()

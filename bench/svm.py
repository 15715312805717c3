#!/usr/bin/env python3
"""Nested guests' speed, in one run of the SVM hypervisor kernel
(tests/functional/guests/svm-hv.asm assembled with -DBENCH) under
"-cpu xp-p4,+svm": time-stamp counts of the CRC-32 loop over 1 MiB run in a
paged nested guest (one VMRUN, no exits in the loop) against the same loop
run by the hypervisor itself (goal: the nested run at least 3/4 of the
hypervisor's speed), and of 100,000 VMMCALL round trips (#VMEXIT and
VMRUN in the hypervisor) against as many CPUIDs in the nested guest
(goal: a round trip within 20 CPUIDs).  Median of three runs.

    bench/svm.py [build-dir]"""
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
GUESTS = os.path.join(HERE, "..", "tests", "functional", "guests")
TRIPS = 100000
LINE = re.compile(r"BENCH nested-crc=([0-9A-F]{8}) host-crc=([0-9A-F]{8}) "
                  r"vmmcall-trips=([0-9A-F]{8}) cpuids=([0-9A-F]{8})")


def one_run(prog, kernel, d):
    out = os.path.join(d, "com1.txt")
    if os.path.exists(out):
        os.unlink(out)
    p = subprocess.Popen([prog, "-nodefaults", "-display", "none", "-m", "128", "-cpu",
                          "xp-p4,+svm", "-kernel", kernel, "-serial", f"file:{out}"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    try:
        for _ in range(1200):
            try:
                with open(out, errors="replace") as f:
                    text = f.read()
            except FileNotFoundError:
                text = ""
            if " END" in text:
                break
            try:
                p.wait(timeout=0.1)
                break
            except subprocess.TimeoutExpired:
                pass
    finally:
        p.kill()
        p.wait()
    m = LINE.search(text)
    if not m:
        raise SystemExit(f"no BENCH line in the kernel's output: {text[-500:]!r}")
    return [int(g, 16) for g in m.groups()]


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
    prog = os.path.join(build, "zuvo-system-i386")
    with tempfile.TemporaryDirectory() as d:
        kernel = os.path.join(d, "svm-hv.bin")
        subprocess.run(["nasm", "-f", "bin", "-DBENCH", "-I", GUESTS + "/", "-o", kernel,
                        os.path.join(GUESTS, "svm-hv.asm")], check=True)
        runs = [one_run(prog, kernel, d) for _ in range(3)]
    nested, host, trips, cpuids = (statistics.median(r[i] for r in runs) for i in range(4))
    speed = host / nested
    per_trip, per_cpuid = trips / TRIPS, cpuids / TRIPS
    print(f"CRC-32 of 1 MiB: nested guest {nested:.0f} ticks, hypervisor {host:.0f} ticks: "
          f"nested at {speed:.2f} of the hypervisor's speed (goal 0.75): "
          f"{'met' if speed >= 0.75 else 'missed'}")
    print(f"VMMCALL round trip {per_trip:.0f} ticks, CPUID in the nested guest "
          f"{per_cpuid:.0f} ticks: {per_trip / per_cpuid:.1f} CPUIDs a round trip (goal 20): "
          f"{'met' if per_trip <= 20 * per_cpuid else 'missed'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Instrumented translated code through the real program, with the test
plug-ins "insn", "mem", "regs" and "cond".  Small kernels: the instruction
counts of four stretches of code (straight-line, a loop, REP string
instructions, a loop across a page) equal their RDTSC differences under
"-icount shift=0" minus one, in the inline and the callback form; 100
reads of the HPET counter with paging on are I/O in the "hpet" region at
their physical address and RAM accesses are "RAM" at their translated
address; a callback reads EAX, writes EBX and skips an instruction, and
at level NO_REGS is refused; conditional callbacks fire by their unsigned
comparisons.  The Debian 686 guest boots to its shell with "insn", "mem"
(to a file) and "regs" loaded, and runs a sorting program whose work()
valgrind measures on the host: callgrind's instruction count and lackey's
loads and stores of the sorted array are exactly what the plug-ins saw.

Arguments: as plugin_test.py (the program, the test plug-ins, the export
table, the guest fetch script and directory)."""
import collections
import os
import re
import subprocess

import boot_test
import plugin_test as pt
from harness import Files, Kit, check, run_tests, stop

DEBUG_EXIT = ["-device", "isa-debug-exit,iobase=0xf4,iosize=4"]
# The measured stretches of guests/plugin-count.asm: first address and the
# address of the closing RDTSC.
STRETCHES = [(0x101000, 0x101800), (0x102000, 0x102100), (0x103000, 0x103100),
             (0x104fe0, 0x105040)]


def run_kernel(tmp, name, args):
    """One run of the small kernel NAME; (stderr, serial output)."""
    kernel = boot_test.build_small_kernel(name, tmp)
    out = os.path.join(tmp, "com1.out")
    if os.path.exists(out):
        os.unlink(out)
    p = subprocess.run([pt.PROG, "-nodefaults", "-display", "none", "-m", "128", "-kernel",
                        kernel, "-serial", "file:" + out] + DEBUG_EXIT + args, cwd=tmp,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    err = p.stderr.decode(errors="replace")
    with open(out, "rb") as f:
        serial = f.read().decode(errors="replace")
    check(p.returncode == 33, f"{name}: status {p.returncode}; {err!r}")
    return err, serial


def test_counts_between_rdtsc(tmp):
    ranges = ",".join(f"range={lo:x}-{hi:x}" for lo, hi in STRETCHES)
    for form in ("on", "off"):
        err, serial = run_kernel(tmp, "plugin-count", [
            "-icount", "shift=0", "-plugin", pt.lib("insn") + f",inline={form},check=on,{ranges}"])
        m = re.search(r"R0=([0-9A-F]{8}) R1=([0-9A-F]{8}) R2=([0-9A-F]{8}) R3=([0-9A-F]{8})",
                      serial)
        check(m is not None, f"no result line: {serial!r}")
        if not m:
            return
        for i, (lo, hi) in enumerate(STRETCHES):
            counted = re.search(rf"^insn: range {lo:x}-{hi:x} (\d+)$", err, re.M)
            check(counted is not None, f"no count for stretch {i}: {err!r}")
            diff = int(m.group(i + 1), 16)
            if counted:
                print(f"inline={form} stretch {i}: {counted.group(1)} instructions, "
                      f"counter difference {diff}", flush=True)
                check(int(counted.group(1)) == diff - 1,
                      f"inline={form} stretch {i}: {counted.group(1)} != {diff} - 1")
        # No decoder and no symbol table: an empty disassembly, no symbol.
        check("insn: disas='' symbol=null" in err, f"queries: {err!r}")


def test_hardware_addresses(tmp):
    err, serial = run_kernel(tmp, "plugin-hwaddr", [
        "-plugin", pt.lib("mem") + ",range=102000-102100,hwaddr=on"])
    check("HWADDR-DONE" in serial, f"serial: {serial!r}")
    lines = [l for l in err.splitlines() if l.startswith("mem: ") and "accesses=" not in l]
    hpet = [l for l in lines if re.fullmatch(
        r"mem: ld fed000f0 4 sign=0 be=0 value=[0-9a-f]+ io fed000f0 hpet", l)]
    check(len(hpet) == 100, f"{len(hpet)} HPET reads: {lines[:3]!r}")
    ram = [l for l in lines if l not in hpet]
    check(ram == ["mem: st 40000010 4 sign=0 be=0 value=cafebabe ram 400010 RAM",
                  "mem: ld 40000010 4 sign=0 be=0 value=cafebabe ram 400010 RAM"],
          f"RAM accesses: {ram!r}")
    check("mem: accesses=102" in err, err)


def test_registers(tmp):
    hook = ",addr=101000"
    # (arguments, stderr lines in order, the guest's registers afterwards)
    rows = [
        (hook + ",ebx=cafe,skip=on", ["regs: eax=12345678", "regs: ebx written"],
         "EAX=12345678 EBX=0000CAFE ECX=00000000"),
        (hook + ",level=rw", ["regs: eax=12345678"], "EAX=12345678 EBX=00000000 ECX=00000001"),
        (hook + ",ebx=cafe,level=r", ["regs: eax=12345678", "regs: write refused"],
         "EAX=12345678 EBX=00000000 ECX=00000001"),
        (hook + ",ebx=cafe,level=none", ["regs: read refused", "regs: write refused"],
         "EAX=12345678 EBX=00000000 ECX=00000001"),
    ]
    for args, want, regs in rows:
        err, serial = run_kernel(tmp, "plugin-regs", ["-plugin", pt.lib("regs") + args])
        seen = [l for l in err.splitlines() if l.startswith("regs: ")]
        check(seen == ["regs: eip readonly=1 odd=1"] + want, f"{args}: {seen!r}")
        check(regs in serial, f"{args}: serial {serial!r}")


def test_conditions(tmp):
    err, _ = run_kernel(tmp, "plugin-count", ["-plugin", pt.lib("cond") + ",limit=100"])
    m = re.search(r"cond: blocks=(\d+) lt=(\d+) eq=(\d+) ge=(\d+) always=(\d+) never=(\d+)", err)
    check(m is not None, f"no counts: {err!r}")
    if not m:
        return
    print(m.group(0), flush=True)
    blocks, lt, eq, ge, always, never = map(int, m.groups())
    check(lt == 99 and eq == 1 and never == 0, m.group(0))
    check(always == blocks and ge == blocks - 99, m.group(0))


def test_export_count(tmp):
    out = subprocess.run(["readelf", "--dyn-syms", "-W", pt.PROG], check=True,
                         capture_output=True, text=True).stdout
    names = {f[7].split("@")[0] for f in (l.split() for l in out.splitlines())
             if len(f) >= 8 and f[6] != "UND" and f[7].startswith("zuvo_plugin_")}
    check(len(names) == 65, f"{len(names)} zuvo_plugin_ exports")


def symbol(nm_out, name):
    m = re.search(rf"^([0-9a-f]+) ([0-9a-f]+) [A-Za-z] {name}$", nm_out, re.M)
    return int(m.group(1), 16), int(m.group(2), 16)


def valgrind(tmp, prog, tool_args):
    return subprocess.run(["valgrind", "-q"] + tool_args + [prog], cwd=tmp, check=True,
                          capture_output=True, text=True, timeout=300)


def host_reference(tmp, prog, array):
    """callgrind's instruction count of work(), and lackey's accesses to
    ARRAY (start, size) as a multiset of (kind, address, size)."""
    out = os.path.join(tmp, "callgrind.out")
    valgrind(tmp, prog, ["--tool=callgrind", "--toggle-collect=work",
                         "--callgrind-out-file=" + out])
    with open(out) as f:
        insns = int(re.search(r"^totals: (\d+)", f.read(), re.M).group(1))
    os.unlink(out)
    trace = valgrind(tmp, prog, ["--tool=lackey", "--trace-mem=yes"]).stderr
    accesses = collections.Counter()
    for kind, addr, size in re.findall(r"^ ([LSM]) ([0-9a-f]+),(\d+)$", trace, re.M):
        a = int(addr, 16)
        if not array[0] <= a < array[0] + array[1]:
            continue
        for k in ("ld", "st") if kind == "M" else ("ld" if kind == "L" else "st",):
            accesses[(k, a, int(size))] += 1
    return insns, accesses


def test_linux_guest_against_valgrind(tmp):
    kit = Kit(boot_test.GUESTS)
    prog = kit.program("sortwork", cflags=["-fno-pie", "-no-pie", "-Wl,-Ttext-segment=0x20000000"])
    nm = subprocess.run(["nm", "-S", prog], check=True, capture_output=True, text=True).stdout
    work, array = symbol(nm, "work"), symbol(nm, "array")
    insns, accesses = host_reference(tmp, prog, array)
    initrd = kit.initramfs("plugin-sortwork", files={"bin/sortwork": Files.host(prog)})
    code = f"range={work[0]:x}-{work[0] + work[1]:x}"
    log = os.path.join(tmp, "mem.log")
    c = pt.Console(["-m", "256", "-kernel", kit.asset("vmlinuz-686"), "-initrd", initrd,
                    "-append", "console=ttyS0 no_timer_check",
                    "-plugin", pt.lib("insn") + f",inline=on,{code}",
                    "-plugin", pt.lib("mem") + f",{code},out={log}",
                    "-plugin", pt.lib("regs")], tmp)
    try:
        c.wait_for("ZUVO-INIT-READY", 240)
        c.send("sortwork\n")
        c.wait_for("SORTWORK-SUM=", 120)
        status = c.poweroff()
    finally:
        stop(c.p)
    err = c.err.decode(errors="replace")
    check(status == 0, f"poweroff -f: status {status}; {err!r}")
    check("regs: eip readonly=1 odd=1" in err, f"regs: {err!r}")
    counted = re.search(rf"^insn: range {code[6:]} (\d+)$", err, re.M)
    check(counted is not None, f"no count: {err!r}")
    if counted:
        print(f"work(): {counted.group(1)} instructions in the guest, {insns} by callgrind",
              flush=True)
        check(int(counted.group(1)) == insns, f"{counted.group(1)} != callgrind's {insns}")
    seen = collections.Counter()
    with open(log) as f:
        for kind, addr, size in re.findall(r"^mem: (ld|st) ([0-9a-f]+) (\d+) ", f.read(), re.M):
            a = int(addr, 16)
            if array[0] <= a < array[0] + array[1]:
                seen[(kind, a, int(size))] += 1
    os.unlink(log)
    print(f"array accesses: {sum(seen.values())} in the guest, {sum(accesses.values())} by "
          "lackey", flush=True)
    check(seen == accesses, f"differences: guest-only {list((seen - accesses).items())[:5]}, "
          f"lackey-only {list((accesses - seen).items())[:5]}")


if __name__ == "__main__":
    run_tests("zuvo-plugin-insn-", [test_counts_between_rdtsc, test_hardware_addresses,
                                    test_registers, test_conditions, test_export_count,
                                    test_linux_guest_against_valgrind])

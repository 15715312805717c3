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
the host measures on its own CPU: gdb steps one call of work(), counting
its instructions and computing, from its registers and the memory operand
objdump shows for each instruction, the loads and stores of the sorted
array; both are exactly what the plug-ins saw.

Arguments: as plugin_test.py (the program, the test plug-ins, the export
table, the guest fetch script and directory)."""
import collections
import json
import os
import re
import subprocess

import boot_test
import plugin_test as pt
from harness import Files, Kit, check, run_tests, stop

HERE = os.path.dirname(os.path.abspath(__file__))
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


# How the mnemonics work() compiles to touch memory.  An explicit memory
# operand: the accesses when it is the first (destination) operand and when
# it is a later one; None where the form does not exist.
EXPLICIT = {"mov": (("st",), ("ld",)), "add": (("ld", "st"), ("ld",)),
            "sub": (("ld", "st"), ("ld",)), "xor": (("ld", "st"), ("ld",)),
            "cmp": (("ld",), ("ld",)), "imul": (None, ("ld",))}
# The stack accesses of instructions with register operands only: (kind,
# offset from ESP before the instruction), 4 bytes each.
STACK = {"push": (("st", -4),), "pop": (("ld", 0),), "ret": (("ld", 0),)}
# Instructions that reach no memory whatever their operands say (LEA and
# the long NOP only compute an address), and those that do only through
# an explicit memory operand.
NO_MEMORY = {"lea", "nop"}
REGISTER_ONLY = {"xchg", "shr", "jmp", "je", "jne", "jb"}
PTR_SIZES = {"BYTE": 1, "WORD": 2, "DWORD": 4, "QWORD": 8}
REGISTERS = ("eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi")
REG_SIZES = dict([(r, 4) for r in REGISTERS] + [(r[1:], 2) for r in REGISTERS] +
                 [(r, 1) for r in ("al", "cl", "dl", "bl", "ah", "ch", "dh", "bh")])


class Unclassified(Exception):
    pass


def memory_operand(text, sizes):
    """(base, index, scale, displacement, size) of the Intel-syntax operand
    TEXT, or None when it is no memory operand; SIZES are the register
    sizes of the other operands, for a size objdump leaves implicit."""
    m = re.fullmatch(r"(?:(BYTE|WORD|DWORD|QWORD) PTR )?(?:([cdefgs]s):)?(\[[^]]*\]|0x[0-9a-f]+)",
                     text)
    if not m or (not m.group(1) and not m.group(2) and not m.group(3).startswith("[")):
        return None
    size = PTR_SIZES[m.group(1)] if m.group(1) else (sizes[0] if len(set(sizes)) == 1 else None)
    if size is None:
        raise Unclassified(f"no operand size in {text!r}")
    expr = m.group(3).strip("[]")
    base, index, scale, disp = None, None, 1, 0
    terms = re.findall(r"([+-]?)([a-z]+(?:\*[1248])?|0x[0-9a-f]+)", expr)
    if "".join(sign + term for sign, term in terms) != expr:
        raise Unclassified(f"address {expr!r}")
    for sign, term in terms:
        if term.startswith("0x"):
            disp += -int(term, 16) if sign == "-" else int(term, 16)
        elif sign == "-":
            raise Unclassified(f"address {expr!r}")
        elif "*" in term:
            if index is not None or term[:-2] not in REGISTERS:
                raise Unclassified(f"address {expr!r}")
            index, scale = term[:-2], int(term[-1])
        elif base is None and term in REGISTERS:
            base = term
        elif index is None and term in REGISTERS:
            index = term
        else:
            raise Unclassified(f"address {expr!r}")
    return base, index, scale, disp, size


def access_table(disassembly):
    """{address: [[kind, base, index, scale, displacement, size], ...]} for
    every instruction of objdump -d -M intel's DISASSEMBLY; an instruction
    outside the few classified mnemonics raises Unclassified."""
    table = {}
    for line in disassembly.splitlines():
        m = re.fullmatch(r"\s*([0-9a-f]+):\t(\S+)\s*(.*?)\s*", line)
        if not m:
            continue
        addr, mnemonic, rest = int(m.group(1), 16), m.group(2), m.group(3)
        where = f"{addr:x}: {mnemonic} {rest}"
        if mnemonic in NO_MEMORY:
            table[addr] = []
            continue
        operands = rest.split(",") if rest else []
        sizes = [REG_SIZES[o] for o in operands if o in REG_SIZES]
        try:
            mem = [(i, memory_operand(o, sizes)) for i, o in enumerate(operands)]
        except Unclassified as e:
            raise Unclassified(f"{where}: {e}") from None
        mem = [(i, op) for i, op in mem if op is not None]
        ops = []
        if mnemonic in STACK and not mem:
            ops = [[kind, "esp", None, 1, offset, 4] for kind, offset in STACK[mnemonic]]
        elif mnemonic in EXPLICIT and len(mem) == 1:
            i, (base, index, scale, disp, size) = mem[0]
            kinds = EXPLICIT[mnemonic][0 if i == 0 else 1]
            if kinds is None:
                raise Unclassified(where)
            ops = [[kind, base, index, scale, disp, size] for kind in kinds]
        elif mem or mnemonic not in EXPLICIT and mnemonic not in REGISTER_ONLY:
            raise Unclassified(where)
        table[addr] = ops
    return table


def test_access_table(tmp):
    # (objdump's text of one instruction, its accesses, or None where the
    # reference must refuse it rather than guess)
    rows = [
        ("mov    DWORD PTR [edx*4+0x200a52e0],ecx", [["st", None, "edx", 4, 0x200a52e0, 4]]),
        ("mov    edx,DWORD PTR [eax*4+0x200a52dc]", [["ld", None, "eax", 4, 0x200a52dc, 4]]),
        ("mov    eax,DWORD PTR [esp+0x8]", [["ld", "esp", None, 1, 8, 4]]),
        ("mov    WORD PTR [ebx+esi*2-0x10],ax", [["st", "ebx", "esi", 2, -0x10, 2]]),
        ("mov    eax,ds:0x200a52e0", [["ld", None, None, 1, 0x200a52e0, 4]]),
        ("mov    ds:0x1000,al", [["st", None, None, 1, 0x1000, 1]]),
        ("xor    eax,DWORD PTR ds:0x200a578c", [["ld", None, None, 1, 0x200a578c, 4]]),
        ("add    DWORD PTR [ebx],0x1",
         [["ld", "ebx", None, 1, 0, 4], ["st", "ebx", None, 1, 0, 4]]),
        ("cmp    BYTE PTR [ecx+0x4],0x7", [["ld", "ecx", None, 1, 4, 1]]),
        ("imul   eax,DWORD PTR [ecx],0x3", [["ld", "ecx", None, 1, 0, 4]]),
        ("push   ebx", [["st", "esp", None, 1, -4, 4]]),
        ("pop    ebx", [["ld", "esp", None, 1, 0, 4]]),
        ("ret", [["ld", "esp", None, 1, 0, 4]]),
        ("lea    esi,[esi+eiz*1+0x0]", []),
        ("nop    DWORD PTR [eax+0x0]", []),
        ("xchg   ax,ax", []),
        ("imul   eax,eax,0x41c64e6d", []),
        ("add    eax,0x3039", []),
        ("jb     200017d0 <work+0x50>", []),
        ("push   DWORD PTR [eax]", None),
        ("xchg   DWORD PTR [eax],ecx", None),
        ("shr    DWORD PTR [eax],1", None),
        ("jmp    DWORD PTR [eax*4+0x1000]", None),
        ("call   20001000 <f>", None),
        ("rep stos DWORD PTR es:[edi],eax", None),
        ("movzx  eax,BYTE PTR [ebx]", None),
        ("mov    ds:0x10,0x5", None),
        ("mov    eax,DWORD PTR [ebx+ecx+edx]", None),
        ("mov    eax,DWORD PTR [ebx-ecx]", None),
        ("(bad)", None),
    ]
    for text, want in rows:
        try:
            got = access_table(f"20001000:\t{text}\n").get(0x20001000)
        except Unclassified:
            got = None
        check(got == want, f"{text!r}: {got!r}, not {want!r}")


def host_reference(tmp, prog, work, array):
    """The host's own run of PROG under gdb: the instructions of one call
    of WORK (start, size), stepped one by one, and the accesses to ARRAY
    (start, size) as a multiset of (kind, address, size), each address
    computed from the registers before the step and the memory operand
    objdump shows for it."""
    dis = subprocess.run(["objdump", "-d", "-M", "intel", "--no-show-raw-insn",
                          "--disassemble=work", prog], check=True, capture_output=True,
                         text=True).stdout
    table = access_table(dis)
    check(min(table) == work[0] and max(table) < work[0] + work[1],
          f"work() disassembled as {min(table):x}-{max(table):x}")
    table_file, out_file = os.path.join(tmp, "trace-table.json"), os.path.join(tmp, "trace.json")
    with open(table_file, "w") as f:
        json.dump({"start": work[0], "end": work[0] + work[1], "insns": table}, f)
    env = dict(os.environ, ZUVO_TRACE_TABLE=table_file, ZUVO_TRACE_OUT=out_file)
    p = subprocess.run(["gdb", "-nx", "-batch", "-iex", "set debuginfod enabled off",
                        "-x", os.path.join(HERE, "gdb_step_trace.py"), prog],
                       cwd=tmp, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                       text=True, timeout=300)
    if p.returncode != 0 or not os.path.exists(out_file):
        raise RuntimeError(f"gdb: status {p.returncode}; {p.stderr[-2000:]!r}")
    with open(out_file) as f:
        trace = json.load(f)
    os.unlink(out_file)
    os.unlink(table_file)
    accesses = collections.Counter((kind, addr, size) for kind, addr, size in trace["accesses"]
                                   if array[0] <= addr < array[0] + array[1])
    return trace["count"], accesses


def test_linux_guest_against_gdb(tmp):
    kit = Kit(boot_test.GUESTS)
    prog = kit.program("sortwork", cflags=["-fno-pie", "-no-pie", "-Wl,-Ttext-segment=0x20000000"])
    nm = subprocess.run(["nm", "-S", prog], check=True, capture_output=True, text=True).stdout
    work, array = symbol(nm, "work"), symbol(nm, "array")
    insns, accesses = host_reference(tmp, prog, work, array)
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
        print(f"work(): {counted.group(1)} instructions in the guest, {insns} stepped by gdb",
              flush=True)
        check(int(counted.group(1)) == insns, f"{counted.group(1)} != gdb's {insns}")
    seen = collections.Counter()
    with open(log) as f:
        for kind, addr, size in re.findall(r"^mem: (ld|st) ([0-9a-f]+) (\d+) ", f.read(), re.M):
            a = int(addr, 16)
            if array[0] <= a < array[0] + array[1]:
                seen[(kind, a, int(size))] += 1
    os.unlink(log)
    print(f"array accesses: {sum(seen.values())} in the guest, {sum(accesses.values())} by "
          "gdb and objdump", flush=True)
    check(seen == accesses, f"differences: guest-only {list((seen - accesses).items())[:5]}, "
          f"host-only {list((accesses - seen).items())[:5]}")


if __name__ == "__main__":
    run_tests("zuvo-plugin-insn-", [test_counts_between_rdtsc, test_hardware_addresses,
                                    test_registers, test_conditions, test_export_count,
                                    test_access_table, test_linux_guest_against_gdb])

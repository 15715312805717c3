#!/usr/bin/env python3
"""The code dumps of "-d in_asm" and "-d out_asm" read by an independent
disassembler: a nasm-assembled firmware blob runs on the PC, the
"OBJD-T" dumps of its blocks are turned back into bytes by
scripts/objd-disas.py and decoded by GNU objdump (binutils); the result
equals nasm's listing of the blob instruction by instruction (address,
length, mnemonic).  The "OBJD-H" dumps decode as x86-64 code whose block
starts with the exit-request check on the CPU state, and the code
generator's prologue decodes as its register saves and the jump to the block."""
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import check, need_tool, run_tests, stop  # noqa: E402

PROG = sys.argv[1]
SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "objd-disas.py")
BASE = 0xF0000

# 16-bit code at f000:0000 switches to flat 32-bit protected mode; the
# 32-bit body is straight-line code (a jump not taken ends a block), then halts.
BLOB = f"""bits 16
org 0
start:
    cli
    o32 lgdt [cs:gdtr]
    mov eax, cr0
    or al, 1
    mov cr0, eax
    jmp dword 0x08:({BASE:#x} + pm32)
align 8
gdt:
    dq 0
    dq 0x00cf9a000000ffff
    dq 0x00cf92000000ffff
gdtr:
    dw 23
    dd {BASE:#x} + gdt
bits 32
pm32:
    mov ax, 0x10
    mov ds, ax
    mov ss, ax
    mov esp, 0x7000
    mov eax, 0x12345678
    mov ebx, 3
    add eax, ebx
    imul ecx, eax, 7
    lea esi, [eax + ebx * 4 + 0x10]
    and esi, 0xfff
    movzx edi, byte [esi + 0x1000]
    push eax
    pop edx
    shl edx, 3
    xor edx, ecx
    cmp edx, edx
    jne pm32
    bswap eax
    mov [0x500], eax
    test ecx, ecx
    sete bl
    cmovne ebx, ecx
    inc ebx
    nop
    hlt
    jmp $
body_end:
times 0xfff0 - ($ - $$) db 0xf4
bits 16
    jmp 0xf000:start
times 0x10000 - ($ - $$) db 0xf4
"""

LISTING = re.compile(r"^\s*\d+\s+([0-9A-F]{8})\s+[0-9A-F]+\S*\s+(\S.*)$")


def listing(path):
    """{address: (length, mnemonic)} of the 32-bit body from nasm's listing."""
    rows, inside = [], False
    with open(path) as f:
        for line in f:
            if line.rstrip().endswith("pm32:") or line.rstrip().endswith("body_end:"):
                inside = "pm32" in line
                m = re.match(r"^\s*\d+\s+([0-9A-F]{8})", line)
                if not inside and m:
                    rows.append((BASE + int(m.group(1), 16), ""))
                continue
            m = LISTING.match(line)
            if m and inside:
                rows.append((BASE + int(m.group(1), 16), m.group(2).split()[0].lower()))
    out = {}
    for (a, mnem), (b, _) in zip(rows, rows[1:]):
        if b > a:
            out[a] = (b - a, mnem)
    return out


def run_logged(tmp, blob, flags):
    log = os.path.join(tmp, f"{flags}.log")
    p = subprocess.Popen([PROG, "-M", "pc", "-m", "32", "-display", "none", "-nodefaults",
                          "-bios", blob, "-d", flags, "-D", log],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    try:
        # The body's last block ends in the HLT; its dump is then complete.
        deadline = time.time() + 30
        while time.time() < deadline:
            time.sleep(0.2)
            if os.path.exists(log) and os.path.getsize(log) > 0 and p.poll() is None:
                with open(log, errors="replace") as f:
                    text = f.read()
                if flags == "in_asm" and "OBJD-T: " in text and "0x000f" in text:
                    if text.count("----------------") >= 4:
                        break
                if flags == "out_asm" and text.count("OUT: [size=") >= 3:
                    break
    finally:
        stop(p)
    with open(log, errors="replace") as f:
        return f.read()


def objd(log_path, machine):
    return subprocess.run([sys.executable, SCRIPT, "-m", machine, log_path], check=True,
                          capture_output=True, text=True).stdout


DECODED = re.compile(r"^0x([0-9a-f]+):  \[(\d+)\] (\S+)")


def guest_code(tmp):
    need_tool("nasm", "nasm")
    need_tool("objdump", "binutils")
    src, blob, lst = (os.path.join(tmp, n) for n in ("blob.asm", "blob.bin", "blob.lst"))
    with open(src, "w") as f:
        f.write(BLOB)
    subprocess.run(["nasm", "-f", "bin", "-o", blob, "-l", lst, src], check=True)
    body = listing(lst)
    lo, hi = min(body), max(a + n for a, (n, _) in body.items())
    text = run_logged(tmp, blob, "in_asm")
    check("OBJD-T: " in text, f"no guest dump in the log: {text[:400]!r}")
    check("IN: \n0x" in text, "the IN: line with no symbol name")
    path = os.path.join(tmp, "in.log")
    with open(path, "w") as f:
        f.write(text)
    got = {}
    for line in objd(path, "i386").splitlines():
        m = DECODED.match(line)
        if m:
            got[int(m.group(1), 16)] = (int(m.group(2)), m.group(3))
    # Every instruction of the 32-bit body ran once, as one or more blocks.
    seen = {a: v for a, v in got.items() if lo <= a < hi}
    check(seen == body, f"objdump's instructions differ from nasm's listing:\n"
          f"objdump {sorted(seen.items())}\nnasm    {sorted(body.items())}")
    check(len(body) > 20, f"the listing was read: {len(body)} instructions")
    # The reset vector's far jump, decoded as 16-bit code.
    reset = [line for line in objd(path, "i8086").splitlines() if line.startswith("0xfffffff0:")]
    check(reset == ["0xfffffff0:  [5] jmp 0xf000:0x0"], f"reset vector: {reset}")


def host_code(tmp):
    need_tool("nasm", "nasm")
    need_tool("objdump", "binutils")
    src, blob = os.path.join(tmp, "blob.asm"), os.path.join(tmp, "blob.bin")
    with open(src, "w") as f:
        f.write(BLOB)
    subprocess.run(["nasm", "-f", "bin", "-o", blob, src], check=True)
    text = run_logged(tmp, blob, "out_asm")
    check("OBJD-H: " in text, f"no host dump in the log: {text[:400]!r}")
    path = os.path.join(tmp, "out.log")
    with open(path, "w") as f:
        f.write(text)
    lines = objd(path, "i386").splitlines()
    check(not any(line.startswith("OBJD-H") for line in lines), "every dump was decoded")
    starts = [lines[i + 1] for i, line in enumerate(lines)
              if line.endswith("+ tb prologue") and i + 1 < len(lines)]
    check(len(starts) >= 3, f"blocks in the log: {len(starts)}")
    # A block starts by reading the exit request below the CPU state.
    for s in starts:
        check(re.match(r"^0x[0-9a-f]+:  \[\d+\] (mov|cmp|test) ", s) and "rbp-" in s,
              f"block start: {s}")
    # The code generator's prologue: callee-saved registers, the CPU state
    # pointer in rbp, the frame's stack pointer kept below it, then a jump
    # to the block.
    at = next((i for i, line in enumerate(lines) if line.startswith("PROLOGUE: [size=")), None)
    check(at is not None, "the prologue is logged")
    if at is not None:
        prologue = [re.sub(r"^0x[0-9a-f]+:  ", "", line) for line in lines[at + 1:at + 12]]
        check(prologue[:2] == ["[1] push rbp", "[1] push rbx"] and "[3] mov rbp,rdi" in prologue
              and "[4] mov QWORD PTR [rbp-0x8],rsp" in prologue and "[2] jmp rsi" in prologue,
              f"prologue: {prologue}")
    bad = [line for line in lines if "(bad)" in line]
    check(not bad, f"objdump found no instruction: {bad[:5]}")


if __name__ == "__main__":
    run_tests("zuvo-disas-", [guest_code, host_code])

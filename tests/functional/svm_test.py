#!/usr/bin/env python3
"""Nested virtualisation through the real program: with "-cpu xp-p4,+svm"
a small hypervisor kernel (guests/svm-hv.asm) runs nested guests and
prints the VMCB's exit fields on COM1: VMMCALL, an intercepted OUT to
0x3f8 with its I/O-map bit, a WRMSR of EFER with its MSR-map bit, a VMCB
without the VMRUN intercept (-1), the PIT's interrupt ending a spinning
nested guest through the INTR intercept; a paged nested guest's CRC-32 of 1 MiB
(zlib gives the same, as does the hypervisor running the same code
itself); a real-mode nested guest printing through intercepted port
writes; 1000 round trips keeping the hypervisor's registers.  Without
"+svm" VMRUN is an invalid opcode.  The same kernel through a live
migration to a second process taken while the nested guest computes:
the report is the same.

Argument: the program."""
import os
import struct
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import boot_test  # noqa: E402  (the small kernels)
from harness import Row, run_rows  # noqa: E402

PROG = None
KERNEL = None
ARGS = ["-m", "128", "-cpu", "xp-p4,+svm"]


def data_crc():
    """The CRC-32 of the kernel's data: 1 MiB of a linear congruential
    sequence, one little-endian dword a step."""
    x, words = 0x12345678, []
    for _ in range(0x100000 // 4):
        x = (x * 1103515245 + 12345) & 0xffffffff
        words.append(x)
    return zlib.crc32(struct.pack(f"<{len(words)}I", *words))


def report_lines(text):
    """The hypervisor's report: its lines from the first case to the end."""
    text = text.replace("\r", "")
    start = text.find("VMMCALL EXIT=")
    assert start >= 0, f"no report in {text!r}"
    end = text.find(" END", start)
    assert end >= 0, f"the report does not end: {text[start:]!r}"
    return text[start:end].splitlines()


def field(lines, name, key):
    for line in lines:
        if line.startswith(name + " ") or line.startswith(name + "="):
            for word in line.split():
                if word.startswith(key + "="):
                    return word.split("=", 1)[1]
    raise AssertionError(f"no {key} in the {name} line of {lines}")


def check_report(lines):
    crc = f"{data_crc():08X}"
    want = [
        ("VMMCALL", "EXIT", "00000081"), ("VMMCALL", "RAX", "00001234"),
        ("IOIO", "EXIT", "0000007B"), ("IOIO", "INFO1", "03F80010"),
        ("MSR", "EXIT", "0000007C"), ("MSR", "INFO1", "00000001"),
        ("NOVMRUN", "EXIT", "FFFFFFFF"), ("INTR", "EXIT", "00000060"),
        ("NESTED", "CRC", crc), ("HOST", "CRC", crc),
        ("REAL-END", "EXIT", "00000081"),
    ]
    for name, key, value in want:
        got = field(lines, name, key)
        assert got == value, f"{name} {key}={got}, expected {value}"
    assert field(lines, "IOIO", "INFO2") == field(lines, "IOIO-NEXT", "IOIO-NEXT"), lines
    assert "REAL: hello from real mode" in lines, lines
    assert "ROUNDTRIPS OK" in lines, lines


def plain(tmp):
    with Row("svm-hv", PROG, tmp) as row:
        m = row.machine(ARGS + ["-kernel", KERNEL])
        m.wait_for(" END", timeout=120)
        lines = report_lines(m.out.decode(errors="replace"))
        check_report(lines)
        with open(os.path.join(tmp, "plain.report"), "w") as f:
            f.write("\n".join(lines))
        return f"CRC {field(lines, 'NESTED', 'CRC')}"


def without_svm(tmp):
    with Row("svm-off", PROG, tmp) as row:
        m = row.machine(["-m", "128", "-kernel", KERNEL])
        # The first VMRUN is #UD: the kernel has no IDT, so the machine
        # resets through a triple fault and boots again; no nested guest
        # ever reports.
        m.wait_for("Booting from ROM", timeout=60)
        m.wait_for("Booting from ROM", timeout=60)
        assert "EXIT=" not in m.out.decode(errors="replace"), m.tail()


def migrated(tmp):
    with Row("svm-hv-migrate", PROG, tmp) as row:
        sock = os.path.join(row.dir, "mig.sock")
        dst = row.machine(ARGS + ["-kernel", KERNEL, "-incoming", f"unix:{sock}"], name="dst",
                          zmp=True)
        src = row.machine(ARGS + ["-kernel", KERNEL], name="src", zmp=True)
        src.wait_for("CRC START", timeout=120)
        r = src.zmp().cmd("migrate", {"uri": f"unix:{sock}"})
        assert r == {"return": {}}, r
        st = src.wait_migration()
        assert st["status"] == "completed", st
        before = src.out.decode(errors="replace")
        # Taken while the nested guest computed: its result comes from the
        # destination only.
        assert "NESTED CRC=" not in before, "the CRC ended before the migration did"
        dst.wait_for(" END", timeout=120)
        lines = report_lines(before + dst.out.decode(errors="replace"))
        check_report(lines)
        with open(os.path.join(tmp, "plain.report")) as f:
            plain_lines = f.read().splitlines()
        assert lines == plain_lines, f"{lines} differs from the run without migration"
        return f"downtime {st.get('downtime')} ms"


def main():
    global PROG, KERNEL
    PROG = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as d:
        KERNEL = boot_test.build_small_kernel("svm-hv", d)
        return run_rows([("svm-hv", plain), ("svm-off", without_svm),
                         ("svm-hv-migrate", migrated)])


if __name__ == "__main__":
    sys.exit(main())

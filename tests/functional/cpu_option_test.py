#!/usr/bin/env python3
"""The "-cpu" option of the real program: a small Multiboot kernel reports
the CPUID bits the option text left and, where XSAVE and AVX are offered,
runs FMA, AVX2 and F16C code (an invalid opcode is reported with its
address); rows that the option text must refuse end the program with
status 1 and their message, and an ambiguous text warns."""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import boot_test  # noqa: E402  (the serial-console runner and the small kernels)

PROG = sys.argv[1]
KERNEL = ["-m", "128", "-kernel", "%avx-cpu"]
AVX_SET = "+sse3,+ssse3,+sse4.1,+sse4.2,+xsave,+xsaveopt,+avx,+avx2,+fma,+f16c"
AVX_RESULTS = "FMA=40E00000 GATHER=000000CF F16C=47004700 CMDLINE= END"

# (name, -cpu text, texts that must come in order on COM1)
BOOT_ROWS = [
    ("model", "xp-p4",
     ["CPUID1-ECX=80000000 EDX=078BFBFD CPUID7-EBX=00000000 NO-AVX"]),
    ("minus", "xp-p4,-sse2", ["CPUID1-ECX=80000000 EDX=038BFBFD", "NO-AVX"]),
    ("off", "xp-p4,sse2=off", ["EDX=038BFBFD", "NO-AVX"]),
    ("plus", "xp-p4,+avx2", ["EDX=078BFBFD CPUID7-EBX=00000020 NO-AVX"]),
    ("avx-plus", "xp-p4," + AVX_SET,
     ["CPUID1-ECX=B4181201 EDX=078BFBFD CPUID7-EBX=00000020 " + AVX_RESULTS]),
    ("avx-on", "xp-p4,pni=on,ssse3,sse4_1=on,sse4-2=on,xsave=on,xsaveopt,avx=on,avx2=on,"
     "fma=on,f16c=on", ["CPUID1-ECX=B4181201", AVX_RESULTS]),
    # "-" wins over "+" in either order: no FMA in CPUID, and the first
    # multiply-add is an invalid opcode.
    ("minus-after-plus", "xp-p4," + AVX_SET + ",-fma", ["CPUID1-ECX=B4180201", " UD-AT="]),
    ("minus-before-plus", "xp-p4,-fma," + AVX_SET, ["CPUID1-ECX=B4180201", " UD-AT="]),
    ("ambiguous", "xp-p4,+sse3,sse3=off", ["CPUID1-ECX=80000001"]),
    # "max" turns on what the user did not set: without AVX2 the multiply-add
    # runs and the gather is an invalid opcode.
    ("max", "max", ["CPUID7-EBX=219C03A9 " + AVX_RESULTS]),
    ("max-minus", "max,-avx2", ["CPUID7-EBX=219C0389 FMA=40E00000 UD-AT="]),
    ("max-off", "max,avx2=off", ["CPUID7-EBX=219C0389 FMA=40E00000 UD-AT="]),
]

# (name, -cpu text, exit status or None (still running), text on stderr)
ERROR_ROWS = [
    ("unknown-plus", "xp-p4,+no-such-flag", 1, "Property 'xp-p4-i386-cpu.no-such-flag' not found"),
    ("unknown-key", "xp-p4,no-such-flag=on", 1, "no-such-flag"),
    ("bad-tsc-freq", "xp-p4,tsc-freq=fast", 1, "bad numerical value fast"),
    ("ambiguous-warning", "xp-p4,+sse3,sse3=off", None,
     "Ambiguous CPU model string. Don't mix both \"+sse3\" and \"sse3=off\""),
]


def run_error_row(cpu, status, text, seconds=60):
    """Starts the program paused; None when TEXT comes on stderr and it ends
    with STATUS (or, with STATUS None, is still running), else why not."""
    with tempfile.TemporaryDirectory() as d:
        p = subprocess.Popen([PROG, "-nodefaults", "-display", "none", "-S", "-cpu", cpu],
                             cwd=d, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        err = b""
        try:
            if status is not None:
                err = p.communicate(timeout=seconds)[1]
                if p.returncode != status:
                    return f"status {p.returncode}, not {status}: {err!r}"
            else:
                deadline = time.monotonic() + seconds
                os.set_blocking(p.stderr.fileno(), False)
                while text.encode() not in err and time.monotonic() < deadline:
                    if p.poll() is not None:
                        err += p.stderr.read() or b""
                        return f"ended with status {p.returncode}: {err!r}"
                    time.sleep(0.1)
                    err += p.stderr.read() or b""
        finally:
            if p.poll() is None:
                boot_test.stop(p)
        if text.encode() not in err:
            return f"no {text!r} on stderr: {err!r}"
        return None


def main():
    rows = [(name, lambda c=cpu, t=texts: boot_test.run_row(KERNEL + ["-cpu", c], 120, t))
            for name, cpu, texts in BOOT_ROWS]
    rows += [(name, lambda c=cpu, s=status, t=text: run_error_row(c, s, t))
             for name, cpu, status, text in ERROR_ROWS]
    return boot_test.run_reported(rows)


if __name__ == "__main__":
    sys.exit(main())

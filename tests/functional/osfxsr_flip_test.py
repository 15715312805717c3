#!/usr/bin/env python3
"""Blocks used again after CR4.OSFXSR changes, on the whole program: a
small kernel (guests/osfxsr-flip.asm) runs the same code in rounds under
alternating values of the bit, with SSE forms that raise #UD while it is
clear.  Its serial output is what the architecture gives, round by round;
recorded and replayed, the replay ends as the recording did with the same
output byte for byte (a replay that ran a block translated for the other
value would take another number of faults, and leave the log's path).
gdb on the replay, stepping the first SSE form of the rounds, lands on the
#UD handler's entry in the rounds with the bit clear and on the next
instruction in the others.

Arguments: the program."""
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from harness import check, run_tests, stop  # noqa: E402
from replay_gdb_test import gdb, read  # noqa: E402
from unix_listener import wait_listening  # noqa: E402

PROG = sys.argv[1] if __name__ == "__main__" else None
GUESTS = os.path.join(HERE, "guests")
EXIT_STATUS = 33
ROUNDS = 6
SSE_FORMS = 5
# The length of the first SSE form, MOVD xmm0, ebx (66 0F 6E C3).
SSE_FIRST_LEN = 4


def expected_output():
    """Round, faults, EAX after the SSE forms, the integer sum."""
    lines = []
    for r in range(ROUNDS):
        sse = r % 2 == 1
        eax = 2 * (r + 5) if sse else r + 5
        lines.append(b"%08X %08X %08X %08X\n" % (r, 0 if sse else SSE_FORMS, eax, 50 * 51 // 2))
    return b"".join(lines) + b"FLIP-DONE\r\n"


def build_guest(tmp):
    """The kernel and its symbols from nasm's map."""
    src = os.path.join(tmp, "flip.asm")
    with open(src, "w") as f:
        f.write('[map symbols flip.map]\n%include "osfxsr-flip.asm"\n')
    subprocess.run(["nasm", "-f", "bin", "-I", GUESTS + "/", f"-DROUNDS={ROUNDS}",
                    "-o", "flip.bin", "flip.asm"], cwd=tmp, check=True)
    with open(os.path.join(tmp, "flip.map")) as f:
        text = f.read()
    syms = {}
    for name in ("sse_first", "ud_handler"):
        m = re.search(rf"^\s*([0-9A-Fa-f]+)\s+[0-9A-Fa-f]+\s+{name}$", text, re.M)
        assert m, f"no address of {name} in nasm's map"
        syms[name] = int(m.group(1), 16)
    return os.path.join(tmp, "flip.bin"), syms


def machine(kernel, serial, icount, extra=()):
    return [PROG, "-nodefaults", "-display", "none", "-m", "32", "-kernel", kernel,
            "-serial", "file:" + serial, "-device", "isa-debug-exit,iobase=0xf4,iosize=4",
            "-icount", icount] + list(extra)


def record(tmp, kernel):
    log = os.path.join(tmp, "flip.rr")
    out = os.path.join(tmp, "record.out")
    r = subprocess.run(machine(kernel, out, f"shift=auto,rr=record,rrfile={log}"), cwd=tmp,
                       capture_output=True, text=True, timeout=120)
    check(r.returncode == EXIT_STATUS, f"the recording's status {r.returncode}: {r.stderr}")
    return log, read(out)


def test_record_replay(tmp):
    kernel, _ = build_guest(tmp)
    log, recorded = record(tmp, kernel)
    want = expected_output()
    check(recorded.endswith(want), f"recorded output {recorded[-400:]!r}, want {want!r}")
    out = os.path.join(tmp, "replay.out")
    r = subprocess.run(machine(kernel, out, f"shift=auto,rr=replay,rrfile={log}"), cwd=tmp,
                       capture_output=True, text=True, timeout=120)
    check(r.returncode == EXIT_STATUS, f"the replay's status {r.returncode}: {r.stderr}")
    replayed = read(out)
    check(replayed == recorded, f"replayed output {replayed[-400:]!r}\nrecorded {recorded[-400:]!r}")


def test_gdb_steps_on_replay(tmp):
    kernel, syms = build_guest(tmp)
    log, recorded = record(tmp, kernel)
    sock = os.path.join(tmp, "gdb.sock")
    out = os.path.join(tmp, "gdb-replay.out")
    p = subprocess.Popen(machine(kernel, out, f"shift=auto,rr=replay,rrfile={log}",
                                 ["-S", "-gdb", f"unix:{sock},server=on,wait=off"]),
                         cwd=tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert wait_listening(sock, p), f"no debugger socket; status {p.poll()}"
        commands = [f"break *{syms['sse_first']:#x}"]
        for r in range(ROUNDS):
            commands += ["continue", f'printf "hit{r} %x\\n", $eip', "stepi",
                         f'printf "step{r} %x\\n", $eip']
        commands += ["delete", "continue"]
        text = gdb(sock, commands)
        try:
            p.wait(timeout=120)
        except subprocess.TimeoutExpired:
            pass
        for r in range(ROUNDS):
            hit = re.search(rf"^hit{r} ([0-9a-f]+)$", text, re.M)
            step = re.search(rf"^step{r} ([0-9a-f]+)$", text, re.M)
            check(hit and int(hit.group(1), 16) == syms["sse_first"],
                  f"round {r}: the break at the first SSE form\n{text}")
            want = syms["sse_first"] + SSE_FIRST_LEN if r % 2 else syms["ud_handler"]
            check(step and int(step.group(1), 16) == want,
                  f"round {r}: a step to {want:#x} ({'SSE on' if r % 2 else '#UD'})\n{text}")
        check(p.poll() == EXIT_STATUS, f"the replay runs to its end: status {p.poll()}")
        check(read(out) == recorded, f"replayed output under gdb {read(out)[-400:]!r}")
    finally:
        stop(p)


def main():
    if not shutil.which("gdb") or not shutil.which("nasm"):
        print("FAIL: gdb and nasm are needed (scripts/install-deps installs them)")
        sys.exit(1)
    run_tests("osfxsr-flip", [test_record_replay, test_gdb_steps_on_replay])


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Seeking in a replay, through the real program: the small counting kernel
of the reverse-debugging row, with a spin loop in each pass, is recorded
with "rrsnapshot=init" on a zcow2 scratch drive and replayed stopped.  In
the same run: replaying forward from the start snapshot to 10^8
instructions ("replay_break", "cont"), then, from further on, "replay_seek"
back to 10^8, which loads the snapshot and replays the same instructions
(goal: at most 1.2 times the forward replay); then gdb's "reverse-stepi" at
that count, timed inside gdb, which replays from the snapshot as well
(reported, no goal).

    bench/replay-seek.py [build-dir]"""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "functional"))
import replay_gdb_test as row  # noqa: E402  (the kernel, the recording, the replay)
from harness import Client, stop  # noqa: E402
from unix_listener import wait_listening  # noqa: E402

TARGET = 10**8
GOAL = 1.2
# 12 passes of 2 * 10^7 instructions: well past the target and the point
# the seek starts from.
SPIN = 10**7


def run_to(zmp, icount):
    """Seconds from "cont" until the break at ICOUNT has stopped the replay."""
    assert zmp.hmp(f"replay_break {icount}") == ""
    start = time.monotonic()
    zmp.hmp("cont")
    status = row.wait_stopped(zmp, 600)
    seconds = time.monotonic() - start
    assert status == "paused" and row.icount_of(zmp) == icount, (status, row.icount_of(zmp))
    return seconds


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(SOURCE, "build"))
    row.PROG = os.path.join(build, "zuvo-system-i386")
    with tempfile.TemporaryDirectory(prefix="bench-replay-seek") as tmp:
        kernel, _ = row.build_guest(tmp, [f"SPIN={SPIN}"])
        log, drive, _ = row.record(tmp, kernel)
        zmp_sock = os.path.join(tmp, "zmp.sock")
        gdb_sock = os.path.join(tmp, "gdb.sock")
        p = row.start_replay(tmp, kernel, log, drive, os.path.join(tmp, "replay.out"),
                             ["-zmp", f"unix:{zmp_sock},server=on,wait=off",
                              "-gdb", f"unix:{gdb_sock},server=on,wait=off"])
        try:
            zmp = Client(zmp_sock)
            zmp.negotiate()
            forward = run_to(zmp, TARGET)
            run_to(zmp, TARGET + TARGET // 2)
            start = time.monotonic()
            assert zmp.hmp(f"replay_seek {TARGET}") == ""
            status = row.wait_stopped(zmp, 600)
            seek = time.monotonic() - start
            assert status == "paused" and row.icount_of(zmp) == TARGET, row.icount_of(zmp)

            assert wait_listening(gdb_sock, p)
            text = row.gdb(gdb_sock, [
                "python import time; t0 = time.monotonic()", "reverse-stepi",
                'python print("reverse-stepi %.3f" % (time.monotonic() - t0))',
                "monitor info replay"], timeout=600)
            line = [l for l in text.splitlines() if l.startswith("reverse-stepi ")]
            assert line, text
            reverse = float(line[0].split()[1])
            # Checked before gdb detaches, which lets the replay run on.
            assert f"instruction count = {TARGET - 1}\n" in text, text
        finally:
            stop(p)
    ratio = seek / forward
    verdict = "within" if ratio <= GOAL else "above"
    print(f"replay of {TARGET:.0e} instructions from the start snapshot:")
    print(f"  forward (replay_break, cont)   {forward:7.2f} s")
    print(f"  replay_seek back to it         {seek:7.2f} s  {ratio:5.2f} x  "
          f"({verdict} the goal of {GOAL} x)")
    print(f"  gdb reverse-stepi at it        {reverse:7.2f} s  (replays from the snapshot)")


if __name__ == "__main__":
    main()

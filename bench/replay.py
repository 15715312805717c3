#!/usr/bin/env python3
"""Record/replay's cost, reported only: wall seconds of Debian's 686 kernel
booting with the busybox initramfs to its shell, running "echo
ZUVO-RR-$((6*7)); poweroff -f" and powering off, once under "-icount
shift=auto" with no log, once recorded ("rr=record") and once replayed
("rr=replay") from that recording, in the same run; then each against the
run without a log (goals: recording and replay each at most 1.3 times) and
the log's size.

    bench/replay.py [--runs N] [build-dir]

With --runs N every figure is the best of N runs.  The guest software comes
from scripts/fetch-test-guests (run first) into BUILD-DIR/test-guests."""
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "functional"))
import replay_test  # noqa: E402  (the guest runs and the log reader)

GOAL = 1.3


def plain(prog, guests, workdir):
    g = replay_test.Guest(prog, guests, workdir, "plain", "shift=auto", ["-no-shutdown"])
    try:
        if not g.wait_for(b"ZUVO-INIT-READY", 120):
            raise RuntimeError(f"no shell: {g.out[-800:]!r}")
        g.p.stdin.write(replay_test.COMMAND)
        g.p.stdin.flush()
        if not g.wait_shutdown(120):
            raise RuntimeError(f"no power-off: {g.out[-800:]!r}")
    except BaseException:
        g.kill()
        raise
    g.finish()


def timed(fn):
    start = time.monotonic()
    fn()
    return time.monotonic() - start


def main():
    args = sys.argv[1:]
    runs = 1
    if args[:1] == ["--runs"]:
        runs = int(args[1])
        args = args[2:]
    build = os.path.abspath(args[0] if args else os.path.join(SOURCE, "build"))
    prog = os.path.join(build, "zuvo-system-i386")
    guests = os.path.join(build, "test-guests")
    best = {"plain": None, "record": None, "replay": None}
    size = 0
    with tempfile.TemporaryDirectory(prefix="bench-replay") as tmp:
        log = os.path.join(tmp, "boot.rr")
        for _ in range(runs):
            times = {
                "plain": timed(lambda: plain(prog, guests, tmp)),
                "record": timed(lambda: replay_test.record(prog, guests, tmp, log)),
                "replay": timed(lambda: replay_test.replay(prog, guests, tmp, log)),
            }
            size = os.path.getsize(log)
            for k, v in times.items():
                best[k] = v if best[k] is None else min(best[k], v)
    print(f"boot to power-off, best of {runs}:")
    print(f"  -icount shift=auto, no log  {best['plain']:7.2f} s")
    for k in ("record", "replay"):
        ratio = best[k] / best["plain"]
        verdict = "within" if ratio <= GOAL else "above"
        print(f"  {k:27s} {best[k]:7.2f} s  {ratio:5.2f} x  ({verdict} the goal of {GOAL} x)")
    print(f"  log size                    {size / 1e6:7.1f} MB")


if __name__ == "__main__":
    main()

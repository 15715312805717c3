#!/usr/bin/env python3
"""Cost of instrumented translated code, reported only: the sorting
program of the plug-in rows (tests/functional/guests/sortwork.c, its
work() looped ROUNDS times) in the Debian 686 guest without plug-ins, with
"insn" counting every instruction inline, and with "insn" calling a
callback for every instruction.  All in one run, each figure the seconds
from the command to its output, each instrumented form's speed given as a
share of the uninstrumented guest's.  Goal (a guess): inline counting at
least 1/2 of the uninstrumented guest's speed.

    bench/plugin-insn.py [--rounds N] [build-dir]

The guest software comes from scripts/fetch-test-guests (run first); the
program is built with gcc -m32 (Debian gcc-multilib)."""
import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))
from harness import Files, Kit, stop  # noqa: E402


def guest_seconds(prog, kit, initrd, plugin, rounds):
    """Seconds the guest takes for "sortwork ROUNDS" with PLUGIN (or none)."""
    args = [prog, "-nodefaults", "-display", "none", "-serial", "stdio", "-m", "256",
            "-kernel", kit.asset("vmlinuz-686"), "-initrd", initrd, "-append",
            "console=ttyS0 no_timer_check quiet"]
    if plugin:
        args += ["-plugin", plugin]
    p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    out = b""

    def wait_for(text, seconds):
        nonlocal out
        end = time.monotonic() + seconds
        while text not in out:
            if time.monotonic() > end or p.poll() is not None:
                raise RuntimeError(f"no {text!r}; last output {out[-300:]!r}")
            out += os.read(p.stdout.fileno(), 65536)
        out = out[out.index(text) + len(text):]

    try:
        wait_for(b"ZUVO-INIT-READY", 300)
        time.sleep(1)
        start = time.monotonic()
        p.stdin.write(f"sortwork {rounds}\n".encode())
        p.stdin.flush()
        wait_for(b"SORTWORK-SUM=", 600)
        return time.monotonic() - start
    finally:
        stop(p)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=2000)
    ap.add_argument("build", nargs="?", default=os.path.join(HERE, "..", "build"))
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    prog = os.path.join(build, "zuvo-system-i386")
    insn = os.path.join(build, "tests", "plugins", "libinsn.so")
    kit = Kit(os.path.join(build, "test-guests"), os.path.join(build, "test-kit"))
    work = kit.program("sortwork", cflags=["-fno-pie", "-no-pie"])
    initrd = kit.initramfs("plugin-bench", files={"bin/sortwork": Files.host(work)})

    plain = guest_seconds(prog, kit, initrd, None, a.rounds)
    inline = guest_seconds(prog, kit, initrd, insn + ",inline=on", a.rounds)
    callback = guest_seconds(prog, kit, initrd, insn + ",inline=off", a.rounds)

    print(f"sortwork {a.rounds} (seconds, lower is faster)")
    print(f"  guest, no plug-in               {plain:8.2f}")
    print(f"  guest, inline counting          {inline:8.2f}   speed {plain / inline:5.2f} of "
          "the plain guest (goal >= 0.50)")
    print(f"  guest, callback counting        {callback:8.2f}   speed {plain / callback:5.2f} of "
          "the plain guest")


if __name__ == "__main__":
    main()

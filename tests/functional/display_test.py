#!/usr/bin/env python3
"""The display choice of the real program: the list of front ends, the
refusal of one that is not there, and a run without a display."""
import os
import subprocess
import sys
import tempfile

PROG = sys.argv[1]
NAME = os.path.basename(PROG)

HELP = ("Available display backend types:\n"
        "none\n"
        "\n"
        "Some display backends support suboptions, which can be set with\n"
        "   -display backend,option=value,option=value...\n"
        "For a short list of the suboptions for each display, see the top-level -help "
        "output; more detail is in the documentation.\n")

# (arguments, stdout, last stderr line or None for empty, status)
CASES = [
    (["-display", "help"], HELP, None, 0),
    (["-display", "?"], HELP, None, 0),
    (["-machine", "none", "-nodefaults", "-display", "sdl"], "",
     f"{NAME}: Display 'sdl' is not available.", 1),
    (["-machine", "none", "-nodefaults", "-display", "curses"], "",
     f"{NAME}: Display 'curses' is not available.", 1),
    (["-machine", "none", "-nodefaults", "-display", "dbus"], "",
     f"{NAME}: Display 'dbus' is not available.", 1),
]


def main():
    failures = 0
    for args, out, err, status in CASES:
        with tempfile.TemporaryDirectory() as d:
            p = subprocess.run([PROG] + args, cwd=d, capture_output=True, text=True, timeout=60)
        lines = p.stderr.splitlines()
        last = lines[-1] if lines else None
        if p.stdout != out or last != err or p.returncode != status:
            failures += 1
            print(f"FAIL {args}: status {p.returncode}, stdout {p.stdout!r}, stderr {p.stderr!r}")
    # Without a display the machine starts and quits on request.
    with tempfile.TemporaryDirectory() as d:
        p = subprocess.run([PROG, "-machine", "none", "-nodefaults", "-display", "none",
                            "-accel", "ztest", "-S", "-zmp", "stdio"], cwd=d,
                           input='{"execute":"zmp_capabilities"}\n{"execute":"quit"}\n',
                           capture_output=True, text=True, timeout=60)
    if p.returncode != 0 or '"return"' not in p.stdout:
        failures += 1
        print(f"FAIL run without a display: status {p.returncode}, {p.stdout!r} {p.stderr!r}")
    print(f"{len(CASES) + 1 - failures}/{len(CASES) + 1} passed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

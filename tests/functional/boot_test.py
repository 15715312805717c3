#!/usr/bin/env python3
"""The boot table: the real program boots real guest software on the
default board, and each row's texts must appear on the first serial port,
in order, within the row's time-out.  A row whose guest image cannot be had
fails with a message that says why; none is skipped."""
import os
import select
import signal
import subprocess
import sys
import tempfile
import time

PROG = sys.argv[1]

# (name, arguments, seconds, texts in order: each a string or a tuple of
# alternatives, any one of which may come next)
ROWS = [
    # SeaBIOS from Debian's package prints its banner and, finding no disk,
    # its boot attempts on COM1 (its serial console follows fw_cfg's
    # "etc/sercon-port").
    ("seabios", ["-m", "128M"], 120,
     ["SeaBIOS (version", ("Booting from", "No bootable device.")]),
]


def run_row(args, seconds, texts):
    """Starts the program and reads COM1 until every text has come in order;
    returns None or the reason it failed."""
    with tempfile.TemporaryDirectory() as d:
        p = subprocess.Popen([PROG, "-nodefaults", "-display", "none", "-serial", "stdio"] + args,
                             cwd=d, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        out = b""
        pos = 0
        want = list(texts)
        deadline = time.monotonic() + seconds
        try:
            while want:
                left = deadline - time.monotonic()
                if left <= 0:
                    return f"timed out after {seconds} s waiting for {want[0]!r}; serial: {out!r}"
                ready, _, _ = select.select([p.stdout], [], [], min(left, 1.0))
                if ready:
                    chunk = os.read(p.stdout.fileno(), 65536)
                    if not chunk:
                        err = p.stderr.read().decode(errors="replace")
                        return f"the program ended (status {p.wait()}) waiting for {want[0]!r}: " \
                               f"{err!r}; serial: {out!r}"
                    out += chunk
                while want:
                    alternatives = want[0] if isinstance(want[0], tuple) else (want[0],)
                    found = [i for i in (out.find(a.encode(), pos) for a in alternatives) if i >= 0]
                    if not found:
                        break
                    pos = min(found) + 1
                    want.pop(0)
            return None
        finally:
            p.send_signal(signal.SIGTERM)
            try:
                p.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.communicate()


def main():
    failed = 0
    for name, args, seconds, texts in ROWS:
        start = time.monotonic()
        problem = run_row(args, seconds, texts)
        took = time.monotonic() - start
        if problem:
            failed += 1
            print(f"FAIL {name}: {problem}")
        else:
            print(f"ok   {name} ({took:.1f} s)")
    print(f"{len(ROWS) - failed}/{len(ROWS)} passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

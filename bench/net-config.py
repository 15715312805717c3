#!/usr/bin/env python3
"""Cost of creating and deleting a network back end over the JSON monitor,
reported only: round trips of "netdev_add" of a hub port plus its
"netdev_del", against round trips of "query-status" in the same run.

    bench/net-config.py [--count N] [build-dir]

Reports the mean time of each pair and of each "query-status", and their
ratio (the goal is at most 2)."""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))
from harness import MACHINE, Client, stop  # noqa: E402


def timed(n, fn):
    start = time.perf_counter()
    for i in range(n):
        fn(i)
    return (time.perf_counter() - start) / n


def main():
    args = sys.argv[1:]
    count = 2000
    if args[:1] == ["--count"]:
        count = int(args[1])
        args = args[2:]
    build = args[0] if args else os.path.join(HERE, "..", "build")
    prog = os.path.join(build, "zuvo-system-i386")
    with tempfile.TemporaryDirectory(prefix="zuvo-bench-net-") as tmp:
        path = os.path.join(tmp, "zmp.sock")
        p = subprocess.Popen([prog] + MACHINE + ["-zmp", "unix:%s,server=on,wait=off" % path],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        try:
            c = Client(path)
            c.negotiate()

            def pair(i):
                r = c.cmd("netdev_add", {"id": "b%d" % i, "type": "hubport", "hubid": 0})
                assert r == {"return": {}}, r
                r = c.cmd("netdev_del", {"id": "b%d" % i})
                assert r == {"return": {}}, r

            def status(_):
                c.cmd("query-status")

            status_t = timed(count, status)
            pair_t = timed(count, pair)
            status_t = min(status_t, timed(count, status))
        finally:
            stop(p)
    print("query-status round trip:         %8.1f us" % (status_t * 1e6))
    print("netdev_add + netdev_del (2 trips): %6.1f us" % (pair_t * 1e6))
    print("ratio (goal <= 2):                %8.2f" % (pair_t / status_t))


if __name__ == "__main__":
    main()

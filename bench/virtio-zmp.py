#!/usr/bin/env python3
"""Cost of the virtio status query over the JSON monitor, reported only:
round trips of "x-query-virtio-status" on a stopped PC's virtio-net
adapter against round trips of "query-pci" on the same machine, in the
same run.

    bench/virtio-zmp.py [--count N] [build-dir]

The goal is a ratio of at most 1 against "query-pci"."""
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))
from harness import Client, stop  # noqa: E402

PC = ["-nodefaults", "-display", "none", "-m", "32M", "-S",
      "-netdev", "user,id=n0", "-device", "virtio-net-pci,netdev=n0"]


def per_call(c, request, n):
    data = json.dumps(request).encode() + b"\n"
    c.sock.sendall(data)
    reply = json.loads(c.line())
    if "return" not in reply:
        raise SystemExit(f"{request}: {reply}")
    start = time.perf_counter()
    for _ in range(n):
        c.sock.sendall(data)
        c.line()
    return (time.perf_counter() - start) / n


def main():
    args = sys.argv[1:]
    count = 2000
    if args[:1] == ["--count"]:
        count = int(args[1])
        args = args[2:]
    build = args[0] if args else os.path.join(HERE, "..", "build")
    prog = os.path.join(build, "zuvo-system-i386")
    with tempfile.TemporaryDirectory(prefix="zuvo-bench-virtio-") as tmp:
        path = os.path.join(tmp, "zmp.sock")
        p = subprocess.Popen([prog] + PC + ["-zmp", "unix:%s,server=on,wait=off" % path],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        try:
            c = Client(path)
            c.negotiate()
            devs = c.cmd("x-query-virtio")["return"]
            status = per_call(c, {"execute": "x-query-virtio-status",
                                  "arguments": {"path": devs[0]["path"]}}, count)
            pci = per_call(c, {"execute": "query-pci"}, count)
            c.close()
        finally:
            stop(p)
    print(f"x-query-virtio-status {status * 1e6:.1f} us, query-pci {pci * 1e6:.1f} us, "
          f"ratio {status / pci:.2f} (goal <= 1)")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The mirror job through the real program, no guest: "drive-mirror" of a
1 GiB fully written raw file to a new raw file (sync "full", until
BLOCK_JOB_READY and then BLOCK_JOB_COMPLETED) against dd bs=1M conv=fsync
of the same file, and a 1 GiB file with 1 MiB allocated until
BLOCK_JOB_READY against cp --sparse=always, in the same run.  Goals: at
least half of dd's throughput; the sparse file ready within twice cp's
time.

    bench/mirror.py [build-dir]"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))
from harness import Client  # noqa: E402

SIZE = 1 << 30


def timed(cmd):
    t = time.monotonic()
    subprocess.run(cmd, check=True, capture_output=True)
    return time.monotonic() - t


def wait_event(c, name, timeout=600):
    c.sock.settimeout(timeout)
    while True:
        msg = json.loads(c.line())
        if msg.get("event") == name:
            c.sock.settimeout(None)
            return msg


def mirror(prog, tmp, src, dst):
    """Seconds until ready and until completed."""
    path = os.path.join(tmp, "zmp.sock")
    p = subprocess.Popen([prog, "-machine", "none", "-nodefaults", "-display", "none",
                          "-drive", f"if=none,id=vd0,file={src},format=raw",
                          "-zmp", f"unix:{path},server=on,wait=off"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    try:
        c = Client(path)
        c.negotiate()
        t = time.monotonic()
        r = c.cmd("drive-mirror", {"device": "vd0", "target": dst, "format": "raw",
                                   "sync": "full"})
        assert r == {"return": {}}, r
        wait_event(c, "BLOCK_JOB_READY")
        ready = time.monotonic() - t
        c.cmd("block-job-complete", {"device": "vd0"})
        wait_event(c, "BLOCK_JOB_COMPLETED")
        done = time.monotonic() - t
        c.cmd("quit")
        p.wait(60)
        return ready, done
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..",
                                                                              "build"))
    prog = os.path.join(build, "zuvo-system-i386")
    with tempfile.TemporaryDirectory(prefix="zuvo-mirror-bench-", dir=build) as tmp:
        full = os.path.join(tmp, "full.raw")
        subprocess.run(["dd", "if=/dev/urandom", f"of={full}", "bs=1M", f"count={SIZE >> 20}"],
                       check=True, capture_output=True)
        ref = os.path.join(tmp, "dd.raw")
        dd = timed(["dd", f"if={full}", f"of={ref}", "bs=1M", "conv=fsync"])
        os.unlink(ref)
        _, done = mirror(prog, tmp, full, os.path.join(tmp, "full-target.raw"))
        os.unlink(os.path.join(tmp, "full-target.raw"))
        print(f"full 1 GiB: dd {dd:.2f} s, mirror {done:.2f} s, "
              f"throughput ratio {dd / done:.2f} (goal >= 0.5)")

        sparse = os.path.join(tmp, "sparse.raw")
        with open(sparse, "wb") as f:
            f.truncate(SIZE)
            f.seek(SIZE // 2)
            f.write(os.urandom(1 << 20))
        cp = timed(["cp", "--sparse=always", sparse, os.path.join(tmp, "cp.raw")])
        ready, _ = mirror(prog, tmp, sparse, os.path.join(tmp, "sparse-target.raw"))
        print(f"sparse 1 GiB with 1 MiB allocated: cp {cp:.2f} s, ready {ready:.2f} s, "
              f"ratio {ready / cp:.2f} (goal <= 2)")


if __name__ == "__main__":
    main()

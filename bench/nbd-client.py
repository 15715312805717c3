#!/usr/bin/env python3
"""The nbd block driver through the real program against nbdcopy, in the
same run, on the same "nbdkit file" export of a 512 MiB file over a Unix
socket.  Reading: "blockdev-mirror" (sync "full", until BLOCK_JOB_READY)
from the nbd node to a null node, against nbdcopy --connections=1
--requests=16 URI null:.  Writing: "blockdev-mirror" from a raw file node
to the nbd node, against nbdcopy FILE URI.  Goals (guesses): each at least
half of nbdcopy's throughput; only the ratios count.

    bench/nbd-client.py [build-dir]"""
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))
from harness import Client  # noqa: E402
from mirror import timed, wait_event  # noqa: E402

SIZE = 512 << 20


def nbdkit(sock, path):
    if os.path.exists(sock):
        os.unlink(sock)
    p = subprocess.Popen(["nbdkit", "-f", "-U", sock, "file", path], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not os.path.exists(sock):
        time.sleep(0.01)
    return p


def mirror(prog, tmp, nodes, source, target):
    """Seconds from blockdev-mirror until BLOCK_JOB_READY."""
    path = os.path.join(tmp, "zmp.sock")
    args = []
    for n in nodes:
        args += ["-blockdev", json.dumps(n)]
    p = subprocess.Popen([prog, "-machine", "none", "-nodefaults", "-display", "none"] + args +
                         ["-zmp", f"unix:{path},server=on,wait=off"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    try:
        c = Client(path)
        c.negotiate()
        t = time.monotonic()
        r = c.cmd("blockdev-mirror", {"job-id": "j", "device": source, "target": target,
                                      "sync": "full"})
        assert r == {"return": {}}, r
        wait_event(c, "BLOCK_JOB_READY")
        took = time.monotonic() - t
        c.cmd("block-job-cancel", {"device": "j"})
        wait_event(c, "BLOCK_JOB_COMPLETED")
        c.cmd("quit")
        p.wait(timeout=60)
        return took
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build")
    prog = os.path.abspath(os.path.join(build, "zuvo-system-i386"))
    with tempfile.TemporaryDirectory(prefix="nbd-client-bench-") as tmp:
        served = os.path.join(tmp, "served.raw")
        source = os.path.join(tmp, "source.raw")
        with open(source, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(SIZE >> 20):
                f.write(block)
        subprocess.run(["cp", source, served], check=True)
        sock = os.path.join(tmp, "kit.sock")
        kit = nbdkit(sock, served)
        uri = f"nbd+unix:///?socket={sock}"
        nbd = {"driver": "nbd", "node-name": "n0",
               "server": {"type": "unix", "path": sock}}
        try:
            rows = []
            for _ in range(3):
                ref = timed(["nbdcopy", "--connections=1", "--requests=16", uri, "null:"])
                ours = mirror(prog, tmp, [nbd, {"driver": "null-co", "node-name": "sink",
                                                "size": SIZE}], "n0", "sink")
                rows.append(("read", ref, ours))
                ref = timed(["nbdcopy", source, uri])
                ours = mirror(prog, tmp, [nbd, {"driver": "raw", "node-name": "src", "file": {
                    "driver": "file", "filename": source}}], "src", "n0")
                rows.append(("write", ref, ours))
            for kind in ("read", "write"):
                best_ref = min(r[1] for r in rows if r[0] == kind)
                best_ours = min(r[2] for r in rows if r[0] == kind)
                ratio = best_ref / best_ours
                print(f"{kind} 512 MiB: nbdcopy {best_ref:.3f} s, nbd node {best_ours:.3f} s, "
                      f"ratio {ratio:.2f} (goal >= 0.5)")
        finally:
            kit.kill()
            kit.wait()


if __name__ == "__main__":
    main()

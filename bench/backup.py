#!/usr/bin/env python3
"""The backup job through the real program, no guest: "drive-backup" of a
1 GiB fully written raw file to a new raw file (sync "full", 64 workers,
until BLOCK_JOB_COMPLETED) against dd bs=1M conv=fsync of the same file,
in the same run, and the program's peak resident memory during the job
(VmHWM of /proc/PID/status) over what it held before the job.  Goals: at
least half of dd's throughput; the peak growth below the 128 MiB bounce
budget plus 32 MiB.

    bench/backup.py [build-dir]"""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))
sys.path.insert(0, HERE)
from harness import Client  # noqa: E402
from mirror import SIZE, timed, wait_event  # noqa: E402


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def backup(prog, tmp, src, dst):
    """Seconds until completed, and the peak memory growth in MiB."""
    path = os.path.join(tmp, "zmp.sock")
    p = subprocess.Popen([prog, "-machine", "none", "-nodefaults", "-display", "none",
                          "-drive", f"if=none,id=vd0,file={src},format=raw",
                          "-zmp", f"unix:{path},server=on,wait=off"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    try:
        c = Client(path)
        c.negotiate()
        before = status_kib(p.pid, "VmRSS")
        t = time.monotonic()
        r = c.cmd("drive-backup", {"device": "vd0", "target": dst, "format": "raw",
                                   "sync": "full", "x-perf": {"max-workers": 64}})
        assert r == {"return": {}}, r
        done = wait_event(c, "BLOCK_JOB_COMPLETED")
        seconds = time.monotonic() - t
        assert "error" not in done["data"], done
        peak = status_kib(p.pid, "VmHWM")
        c.cmd("quit")
        p.wait(60)
        return seconds, (peak - before) / 1024
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..",
                                                                              "build"))
    prog = os.path.join(build, "zuvo-system-i386")
    with tempfile.TemporaryDirectory(prefix="zuvo-backup-bench-", dir=build) as tmp:
        full = os.path.join(tmp, "full.raw")
        subprocess.run(["dd", "if=/dev/urandom", f"of={full}", "bs=1M", f"count={SIZE >> 20}"],
                       check=True, capture_output=True)
        ref = os.path.join(tmp, "dd.raw")
        dd = timed(["dd", f"if={full}", f"of={ref}", "bs=1M", "conv=fsync"])
        os.unlink(ref)
        target = os.path.join(tmp, "backup.raw")
        done, growth = backup(prog, tmp, full, target)
        os.unlink(target)
        print(f"full 1 GiB: dd {dd:.2f} s, backup {done:.2f} s, "
              f"throughput ratio {dd / done:.2f} (goal >= 0.5)")
        print(f"peak resident growth during the backup {growth:.1f} MiB "
              f"(goal < {128 + 32} MiB)")


if __name__ == "__main__":
    main()

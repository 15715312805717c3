#!/usr/bin/env python3
"""Shortening a backing chain through the real program, no guest, each
against dd of the same bytes in the same run:

  - "block-commit" of a 512 MiB fully allocated zcow2 top into its raw base
    (active commit: until BLOCK_JOB_READY, then "block-job-complete" until
    BLOCK_JOB_COMPLETED) against dd if=TOPDATA of=BASE bs=1M
    conv=notrunc,fsync;
  - "block-stream" of a 512 MiB raw base into an empty zcow2 top against the
    same dd;
  - the human monitor's "commit" (offline, one drive) of a 256 MiB
    allocated top against dd of 256 MiB;
  - "block-commit" of a 16 GiB top with 1 MiB allocated (the allocation
    walk must skip the holes).

Goals: both jobs at least 1/3 of dd's throughput, the offline commit at
least 1/2, the sparse commit within 1 s.

    bench/commit-stream.py [build-dir]"""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))
sys.path.insert(0, HERE)
from harness import Client  # noqa: E402
from jobs import JobClient  # noqa: E402
from mirror import timed, wait_event  # noqa: E402

MIB = 1 << 20
SIZE = 512 * MIB
PATTERN = 0xA5


class Program:
    """The program with no machine and a JSON monitor; images are attached
    as nodes with blockdev-add."""

    def __init__(self, prog, tmp):
        self.path = os.path.join(tmp, "zmp.sock")
        if os.path.exists(self.path):
            os.unlink(self.path)
        self.p = subprocess.Popen([prog, "-machine", "none", "-nodefaults", "-display", "none",
                                   "-zmp", f"unix:{self.path},server=on,wait=off"],
                                  cwd=tmp, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        c = Client(self.path)
        c.negotiate()
        self.j = JobClient(c)

    def ok(self, execute, args):
        r = self.j.cmd(execute, args)
        assert r == {"return": {}}, (execute, r)

    def create_top(self, top, size, base):
        """An empty zcow2 image of SIZE over the raw BASE."""
        open(top, "wb").close()
        self.ok("blockdev-add", {"driver": "file", "filename": top, "node-name": "topf"})
        r, entry, _ = self.j.run("blockdev-create", {"job-id": "create", "options": {
            "driver": "zcow2", "file": "topf", "size": size, "backing-file": base,
            "backing-fmt": "raw"}}, "create")
        assert entry is not None and "error" not in entry, (r, entry)
        self.ok("blockdev-del", {"node-name": "topf"})

    def attach(self, node, top):
        self.ok("blockdev-add", {"driver": "zcow2", "node-name": node,
                                 "file": {"driver": "file", "filename": top}})

    def write(self, node, offset, length, step=64 * MIB):
        end = offset + length
        while offset < end:
            n = min(step, end - offset)
            r = self.j.cmd("x-zuvo-io", {"device": node,
                                         "command": f"write -q -P {PATTERN:#x} {offset} {n}"})
            assert "return" in r, r
            offset += n

    def active_commit(self, node):
        """Seconds from "block-commit" to BLOCK_JOB_COMPLETED."""
        t = time.monotonic()
        self.ok("block-commit", {"device": node, "job-id": "c"})
        wait_event(self.j.c, "BLOCK_JOB_READY")
        self.ok("block-job-complete", {"device": "c"})
        done = wait_event(self.j.c, "BLOCK_JOB_COMPLETED")
        assert "error" not in done["data"], done
        return time.monotonic() - t

    def stream(self, node):
        t = time.monotonic()
        self.ok("block-stream", {"device": node, "job-id": "s"})
        done = wait_event(self.j.c, "BLOCK_JOB_COMPLETED")
        assert "error" not in done["data"], done
        return time.monotonic() - t

    def close(self):
        try:
            self.j.cmd("quit")
            self.p.wait(60)
        finally:
            if self.p.poll() is None:
                self.p.kill()
                self.p.wait()


def random_file(path, size):
    subprocess.run(["dd", "if=/dev/urandom", f"of={path}", "bs=1M", f"count={size // MIB}"],
                   check=True, capture_output=True)


def pattern_file(path, size):
    block = bytes([PATTERN]) * MIB
    with open(path, "wb") as f:
        for _ in range(size // MIB):
            f.write(block)


def dd_over(src, dst):
    return timed(["dd", f"if={src}", f"of={dst}", "bs=1M", "conv=notrunc,fsync"])


def check_pattern(path, length):
    with open(path, "rb") as f:
        data = f.read(length)
    assert data == bytes([PATTERN]) * length, f"{path} does not hold the committed data"


def commit_setup(tmp, size):
    """A random raw base of SIZE and a zcow2 top over it filled with the
    pattern (made and filled by the program), and dd's time to write the
    same bytes over a copy of the base."""
    base = os.path.join(tmp, "base.raw")
    top = os.path.join(tmp, "top.zcow2")
    random_file(base, size)
    ref = os.path.join(tmp, "ref.raw")
    subprocess.run(["cp", base, ref], check=True)
    topdata = os.path.join(tmp, "topdata.raw")
    pattern_file(topdata, size)
    dd = dd_over(topdata, ref)
    for f in (ref, topdata):
        os.unlink(f)
    return base, top, dd


def bench_commit(prog, tmp):
    base, top, dd = commit_setup(tmp, SIZE)
    p = Program(prog, tmp)
    try:
        p.create_top(top, SIZE, base)
        p.attach("top", top)
        p.write("top", 0, SIZE)
        job = p.active_commit("top")
    finally:
        p.close()
    check_pattern(base, SIZE)
    os.unlink(top)
    os.unlink(base)
    print(f"commit 512 MiB zcow2 top into raw base: dd {dd:.2f} s, block-commit {job:.2f} s, "
          f"throughput ratio {dd / job:.2f} (goal >= 0.33)")


def bench_stream(prog, tmp):
    base = os.path.join(tmp, "base.raw")
    top = os.path.join(tmp, "top.zcow2")
    random_file(base, SIZE)
    ref = os.path.join(tmp, "ref.raw")
    with open(ref, "wb") as f:
        f.truncate(SIZE)
    dd = dd_over(base, ref)
    os.unlink(ref)
    p = Program(prog, tmp)
    try:
        p.create_top(top, SIZE, base)
        p.attach("top", top)
        job = p.stream("top")
    finally:
        p.close()
    os.unlink(top)
    os.unlink(base)
    print(f"stream 512 MiB raw base into empty zcow2 top: dd {dd:.2f} s, block-stream {job:.2f} s, "
          f"throughput ratio {dd / job:.2f} (goal >= 0.33)")


def bench_offline(prog, tmp):
    size = 256 * MIB
    base, top, dd = commit_setup(tmp, size)
    # Made and filled in one run, committed by the human monitor in a second
    # run where the image is the drive "vd0".
    p = Program(prog, tmp)
    try:
        p.create_top(top, size, base)
        p.attach("top", top)
        p.write("top", 0, size)
    finally:
        p.close()
    path = os.path.join(tmp, "zmp.sock")
    os.unlink(path)
    proc = subprocess.Popen([prog, "-machine", "none", "-nodefaults", "-display", "none",
                             "-drive", f"if=none,id=vd0,file={top},format=zcow2",
                             "-zmp", f"unix:{path},server=on,wait=off"],
                            cwd=tmp, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        c = Client(path)
        c.negotiate()
        t = time.monotonic()
        said = c.hmp("commit vd0")
        seconds = time.monotonic() - t
        assert said.strip() == "", said
        c.cmd("quit")
        proc.wait(60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    check_pattern(base, size)
    os.unlink(top)
    os.unlink(base)
    print(f"offline commit 256 MiB: dd {dd:.2f} s, commit {seconds:.2f} s, "
          f"throughput ratio {dd / seconds:.2f} (goal >= 0.5)")


def bench_sparse(prog, tmp):
    size = 16 << 30
    base = os.path.join(tmp, "base.raw")
    top = os.path.join(tmp, "top.zcow2")
    with open(base, "wb") as f:
        f.truncate(size)
    p = Program(prog, tmp)
    try:
        p.create_top(top, size, base)
        p.attach("top", top)
        p.write("top", size // 2, MIB)
        job = p.active_commit("top")
    finally:
        p.close()
    with open(base, "rb") as f:
        f.seek(size // 2)
        assert f.read(MIB) == bytes([PATTERN]) * MIB, "the base does not hold the committed MiB"
    os.unlink(top)
    os.unlink(base)
    print(f"commit 16 GiB top with 1 MiB allocated: {job:.3f} s (goal <= 1 s)")


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..",
                                                                              "build"))
    prog = os.path.join(build, "zuvo-system-i386")
    with tempfile.TemporaryDirectory(prefix="zuvo-commit-stream-bench-", dir=build) as tmp:
        bench_commit(prog, tmp)
        bench_stream(prog, tmp)
        bench_offline(prog, tmp)
        bench_sparse(prog, tmp)


if __name__ == "__main__":
    main()

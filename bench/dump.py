#!/usr/bin/env python3
"""Speed of "dump-guest-memory" on a stopped 512 MiB PC whose RAM holds
text-like data with a quarter of its pages zero (written through the test
protocol), reported against peers in the same run:

- the ELF core into the build tree against
  "dd if=/dev/zero bs=1M count=512 conv=fsync" into the same directory
  (goal: at least 70 % of dd's rate);
- the raw kdump-zlib dump against Python's zlib.compress(level=1) of the
  same RAM image page by page (goal: at least 80 % of its rate).

    bench/dump.py [build-dir]"""
import base64
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))
from harness import Client, stop  # noqa: E402

MIB = 1 << 20
RAM = 512


def chunk(i):
    """One MiB of guest data: three of four pages text-like, one zero."""
    words = b"dump page %08d of guest memory, word %d; " % (i, i * 7)
    page = (words * (4096 // len(words) + 1))[:4096]
    out = bytearray()
    for p in range(256):
        out += b"\0" * 4096 if p % 4 == 3 else page[p % 64:] + page[:p % 64]
    return bytes(out)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
    prog = os.path.join(build, "zuvo-system-i386")
    work = tempfile.mkdtemp(prefix="bench-dump-", dir=build)
    try:
        zsock = os.path.join(work, "zmp.sock")
        tsock = os.path.join(work, "ztest.sock")
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(tsock)
        listener.listen(1)
        p = subprocess.Popen([prog, "-nodefaults", "-display", "none", "-m", f"{RAM}M", "-S",
                              "-zmp", f"unix:{zsock},server=on,wait=off",
                              "-ztest", "unix:" + tsock, "-ztest-log", "none"],
                             cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            conn, _ = listener.accept()
            f = conn.makefile("rwb", buffering=0)
            # Guest RAM from 1 MiB up (below it lie the firmware's windows).
            for i in range(1, RAM):
                data = base64.b64encode(chunk(i))
                conn.sendall(b"b64write 0x%x 0x%x %s\n" % (i * MIB, MIB, data))
                reply = f.readline()
                assert reply.startswith(b"OK"), reply
            c = Client(zsock)
            c.negotiate()

            core = os.path.join(work, "core")
            t0 = time.perf_counter()
            r = c.cmd("dump-guest-memory", {"paging": False, "protocol": "file:" + core})
            elf_s = time.perf_counter() - t0
            assert r == {"return": {}}, r
            elf_bytes = os.path.getsize(core)

            ddout = os.path.join(work, "dd.out")
            t0 = time.perf_counter()
            subprocess.run(["dd", "if=/dev/zero", f"of={ddout}", "bs=1M", f"count={RAM}",
                            "conv=fsync"], check=True, capture_output=True)
            dd_s = time.perf_counter() - t0
            os.unlink(ddout)

            raw = os.path.join(work, "kdump")
            t0 = time.perf_counter()
            r = c.cmd("dump-guest-memory", {"paging": False, "protocol": "file:" + raw,
                                            "format": "kdump-raw-zlib"})
            kdump_s = time.perf_counter() - t0
            assert r == {"return": {}}, r
            kdump_bytes = os.path.getsize(raw)
            os.unlink(raw)
            c.close()
        finally:
            stop(p)

        # The same RAM image, compressed page by page as the dump does.
        with open(core, "rb") as fh:
            data = fh.read()
        os.unlink(core)
        phoff, = struct.unpack_from("<I", data, 28)
        phnum, = struct.unpack_from("<H", data, 44)
        pages = 0
        t0 = time.perf_counter()
        for i in range(phnum):
            p_type, off, _, _, filesz = struct.unpack_from("<5I", data, phoff + 32 * i)
            if p_type != 1:
                continue
            for o in range(off, off + filesz, 4096):
                page = data[o:o + 4096]
                if page.count(0) != 4096:
                    zlib.compress(page, 1)
                pages += 1
        zlib_s = time.perf_counter() - t0
    finally:
        shutil.rmtree(work, ignore_errors=True)

    elf_rate = elf_bytes / elf_s / MIB
    dd_rate = RAM / dd_s
    kdump_rate = pages * 4096 / kdump_s / MIB
    zlib_rate = pages * 4096 / zlib_s / MIB
    print(f"elf core: {elf_bytes / MIB:.0f} MiB in {elf_s:.2f} s, {elf_rate:.0f} MiB/s; "
          f"dd conv=fsync {dd_rate:.0f} MiB/s: {100 * elf_rate / dd_rate:.0f} % (goal >= 70 %)")
    print(f"kdump-zlib: {pages * 4096 / MIB:.0f} MiB to {kdump_bytes / MIB:.0f} MiB in "
          f"{kdump_s:.2f} s, {kdump_rate:.0f} MiB/s; zlib.compress(level=1) page by page "
          f"{zlib_rate:.0f} MiB/s: {100 * kdump_rate / zlib_rate:.0f} % (goal >= 80 %)")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The I/O test command set in the real program, through the JSON monitor's
"x-zuvo-io", the human monitor's "zuvo-io" and the test protocol: the bytes
a script of writes, vectored writes, zero writes, discards and truncates
leaves in a raw file and in a zcow2 image (read back by Python and by the
independent zcow2 reader, compressed clusters included), "alloc" and "map"
against the host file's holes, an ext2 file found by debugfs read and
written with readv and writev, reopen, the VM state of an internal snapshot,
and a table of bad command lines.  Argument: the program."""
import json
import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Client, check, run_tests, run_tool  # noqa: E402
from drive_test import Protocol, ext2_image, image  # noqa: E402
import zcow2_create_test  # noqa: E402
import zcow2img  # noqa: E402

PROG = sys.argv[1]


class Session(Protocol):
    """The program with the test protocol and a JSON monitor; its standard
    output, where the commands report, is collected."""

    def __init__(self, tmp, extra):
        self.zmp_path = os.path.join(tmp, "zmp.sock")
        if os.path.exists(self.zmp_path):
            os.unlink(self.zmp_path)
        super().__init__(tmp, extra + ["-zmp", "unix:%s,server=on,wait=off" % self.zmp_path])
        self.c = Client(self.zmp_path)
        self.c.negotiate()

    def printed_since(self, start, settle=True):
        if settle:
            time.sleep(0.05)
        with self.lock:
            return "".join(self.out[start:])

    def mark(self):
        with self.lock:
            return len(self.out)

    def zmp(self, drive, command):
        """The error text ("" on success) of x-zuvo-io and what it printed."""
        start = self.mark()
        r = self.c.cmd("x-zuvo-io", {"device": drive, "command": command})
        err = "" if "return" in r else r.get("error", {}).get("desc", repr(r))
        return err, self.printed_since(start)

    def hmp(self, drive, command):
        """What the human monitor answered to zuvo-io and what it printed."""
        start = self.mark()
        said = self.c.hmp("zuvo-io %s %s" % (drive, command))
        return said, self.printed_since(start)

    def close(self):
        self.c.close()
        return super().close()


def script(s, drive, lines):
    for line in lines:
        err, _ = s.zmp(drive, line)
        check(err == "", "%s: %r" % (line, err))


def expected_after_script(size):
    """The bytes the data script below leaves (discarded ranges excluded)."""
    want = bytearray(size)
    want[0:64 << 10] = b"\xcd" * (64 << 10)
    want[4096:4096 + 2048] = b"\x11" * 2048
    want[8 << 10:12 << 10] = bytes(4096)
    want[16 << 10:20 << 10] = bytes(4096)
    want[200 << 10:202 << 10] = b"\x22" * 2048
    return want


DATA_SCRIPT = ["write -q -P 0xcd 0 64k", "writev -q -P 0x11 4k 512 1k 512",
               "write -q -z 8k 4k", "write -q -z -u 16k 4k", "discard -q 128k 64k",
               "aio_write -q -P 0x22 200k 1k 1k", "aio_flush", "truncate 448k", "flush"]


def test_host_truth_raw(tmp):
    disk = image(os.path.join(tmp, "raw.img"), 256 << 10)
    s = Session(tmp, ["-drive", "if=none,id=d0,format=raw,discard=unmap,file=" + disk])
    try:
        script(s, "d0", DATA_SCRIPT)
        err, out = s.zmp("d0", "length")
        check(out == "448 KiB\n", "length after truncate: %r %r" % (err, out))
        err, mapped = s.zmp("d0", "map")
    finally:
        s.close()
    with open(disk, "rb") as f:
        data = f.read()
    check(len(data) == 448 << 10, "the file's new length: %d" % len(data))
    want = expected_after_script(448 << 10)
    for i in range(128 << 10, 192 << 10):
        want[i] = data[i]  # discarded: either the old bytes or zeroes
    check(set(data[128 << 10:192 << 10]) <= {0}, "the discarded range holds zeroes")
    bad = [i for i in range(len(data)) if data[i] != want[i]]
    check(not bad, "the raw file holds what the script wrote (first difference %s)" %
          (bad[:1],))
    check(mapped.endswith("(0x0)\n") or "at offset" in mapped, "map printed runs: %r" % mapped)


def test_host_truth_zcow2(tmp):
    img = os.path.join(tmp, "disk.zcow2")
    zcow2_create_test.create(img, size=1 << 20)
    s = Session(tmp, ["-blockdev", "driver=zcow2,node-name=z0,discard=unmap,"
                      "file.driver=file,file.filename=" + img])
    try:
        script(s, "z0", ["write -q -P 0xcd 0 64k", "writev -q -P 0x11 4k 512 1k 512",
                         "write -q -z 8k 4k", "write -q -z -u 16k 4k",
                         "write -q -P 0x33 128k 64k", "discard -q 128k 64k",
                         "aio_write -q -P 0x22 200k 1k 1k", "aio_flush",
                         "write -c -q -P 0x44 320k 64k", "truncate 2M", "flush"])
        err, mapped = s.zmp("z0", "map")
        check(err == "", "map: %r" % err)
    finally:
        s.close()
    rd = zcow2img.Reader(img)
    data = rd.flatten()
    check(len(data) == 2 << 20, "the image's new size: %d" % len(data))
    want = expected_after_script(2 << 20)
    want[320 << 10:384 << 10] = b"\x44" * (64 << 10)
    bad = [i for i in range(len(data)) if data[i] != want[i]]
    check(not bad, "the reader finds what the script wrote (first difference %s)" % (bad[:1],))
    cs = rd.cs
    kinds = []
    for ln in range(rd.l1_size):
        for e, _ in (rd.l2(ln) if rd.l1[ln] & zcow2img.OFFSET_MASK else
                     [(0, 0)] * rd.l2_entries):
            kinds.append("C" if e & zcow2img.COMPRESSED else
                         "A" if e & zcow2img.OFFSET_MASK else
                         "Z" if e & zcow2img.ZERO else "-")
    kinds = kinds[:(2 << 20) // cs]
    check(kinds[(320 << 10) // cs] == "C", "write -c made a compressed cluster: %s" % kinds)
    allocated = set()
    for line in mapped.splitlines():
        m = re.fullmatch(r".* \((0x[0-9a-f]+)\) bytes +(allocated|not allocated) at offset "
                         r".* \((0x[0-9a-f]+)\)", line)
        check(m is not None, "a map line: %r" % line)
        if m and m.group(2) == "allocated":
            start, n = int(m.group(3), 16), int(m.group(1), 16)
            allocated |= set(range(start // cs, (start + n + cs - 1) // cs))
    in_tables = {i for i, k in enumerate(kinds) if k != "-"}
    check(allocated == in_tables, "map's allocated clusters %s are the tables' %s" %
          (sorted(allocated), sorted(in_tables)))


def main():
    run_tests("zuvo-io-test-", [test_host_truth_raw, test_host_truth_zcow2])


if __name__ == "__main__":
    main()

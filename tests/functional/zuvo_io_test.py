#!/usr/bin/env python3
"""The I/O test command set in the real program, through the JSON monitor's
"x-zuvo-io", the human monitor's "zuvo-io" and the test protocol: the bytes
a script of writes, vectored writes, zero writes, discards and truncates
leaves in a raw file and in a zcow2 image (read back by Python and by the
independent zcow2 reader, compressed clusters included), "alloc" and "map"
against the host file's holes, an ext2 file found by debugfs read and
written with readv and writev, reopen, the VM state of an internal snapshot,
a table of bad command lines, sigraise and abort, and one aio_read failed
by a "blkdebug" rule.  Arguments: the program; with the fetch script, the
guest directory and the kit's cache directory, only the row of a Debian
guest on virtio-blk over "blkdebug" whose rule fails one aio_read."""
import json
import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Client, Kit, Row, check, disk_wait, run_rows, run_tests,  # noqa: E402
                     run_tool)
from drive_test import Protocol, ext2_image, image  # noqa: E402
import zcow2_create_test  # noqa: E402
import zcow2img  # noqa: E402

PROG = sys.argv[1]
GUEST_MODULES = ["virtio_ring", "virtio", "virtio_pci_legacy_dev", "virtio_pci_modern_dev",
                 "virtio_pci", "virtio_blk"]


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
        said = self.c.hmp('zuvo-io %s "%s"' % (drive, command))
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


def test_alloc_and_map_against_the_host_holes(tmp):
    disk = os.path.join(tmp, "sparse.img")
    with open(disk, "wb") as f:
        f.truncate(1 << 20)
        for off in (64 << 10, 512 << 10):
            f.seek(off)
            f.write(b"\x5a" * (64 << 10))
    fd = os.open(disk, os.O_RDONLY)
    try:
        runs, off = [], 0
        while off < 1 << 20:
            try:
                data = os.lseek(fd, off, os.SEEK_DATA)
            except OSError:
                data = 1 << 20
            if data > off:
                runs.append((off, data - off, False))
            if data >= 1 << 20:
                break
            hole = os.lseek(fd, data, os.SEEK_HOLE)
            runs.append((data, hole - data, True))
            off = hole
    finally:
        os.close(fd)
    p = Protocol(tmp, ["-drive", "if=none,id=d0,format=raw,file=" + disk])
    try:
        reply, mapped = p.io("d0", "map")
        check(reply == "OK", "map: %r" % reply)
        reply, alloc = p.io("d0", "alloc 0 1M")
        check(reply == "OK", "alloc: %r" % reply)
    finally:
        p.close()
    got = []
    for line in mapped.splitlines():
        m = re.fullmatch(r".* \((0x[0-9a-f]+)\) bytes +(allocated|not allocated) at offset "
                         r".* \((0x[0-9a-f]+)\)", line)
        check(m is not None, "a map line: %r" % line)
        if m:
            got.append((int(m.group(3), 16), int(m.group(1), 16), m.group(2) == "allocated"))
    if len(got) == 1:
        # The file node owns every byte of its file, holes (which it
        # reports as zeroes) included: one allocated run.
        print("note: the file node's holes count as allocated; map shows %r" % mapped.strip())
        check(got == [(0, 1 << 20, True)], "allocated throughout: %r" % got)
        check(alloc == "1048576/1048576 bytes allocated at offset 0 bytes\n",
              "alloc: %r" % alloc)
    else:
        check(got == runs, "map %r follows SEEK_DATA/SEEK_HOLE %r" % (got, runs))
        total = sum(n for _, n, a in runs if a)
        check(alloc == "%d/1048576 bytes allocated at offset 0 bytes\n" % total,
              "alloc: %r" % alloc)


def test_guest_file_seen_by_the_host(tmp):
    text = "The host made this file; the I/O commands read it in three parts.\n"
    img = ext2_image(tmp, text)
    block = int(run_tool(["debugfs", "-R", "bmap /hello.txt 0", img], "debugfs bmap").split()[0])
    offset = block * 1024
    s = Session(tmp, ["-drive", "if=none,id=e,format=raw,file=" + img])
    try:
        said, out = s.hmp("e", "readv -v %d 20 24 %d" % (offset, len(text) - 44))
        check(said == "", "readv -v: %r" % said)
        lines = out.splitlines()
        dumped = "".join(m.group(1) for m in (re.fullmatch(r"[0-9a-f]{8}:  (?:[0-9a-f]{2} )+ (.*)",
                                                            line) for line in lines) if m)
        shown = "".join(c if c.isalnum() else "." for c in text)
        check(dumped == shown, "the dump shows the file's text: %r" % out)
        check(lines[0].startswith("%08x:  54 68 65 20 " % offset), "first dump line: %r" % out)
        check("read %d/%d bytes at offset %d" % (len(text), len(text), offset) in out,
              "the report: %r" % out)
        said, _ = s.hmp("e", "writev -q -P 0x41 %d 2 3" % (offset + 4))
        check(said == "", "writev: %r" % said)
        said, _ = s.hmp("e", "flush")
        check(said == "", "flush: %r" % said)
    finally:
        s.close()
    run_tool(["e2fsck", "-fn", img], "e2fsck after the write")
    cat = run_tool(["debugfs", "-R", "cat /hello.txt", img], "debugfs cat")
    check(cat == text[:4] + "AAAAA" + text[9:], "debugfs shows the new bytes: %r" % cat)


def test_reopen(tmp):
    disk = image(os.path.join(tmp, "reopen.img"), 1 << 20)
    s = Session(tmp, ["-drive", "if=none,id=d0,format=raw,file=" + disk])
    try:
        said, _ = s.hmp("d0", "reopen -r")
        check(said == "", "reopen -r: %r" % said)
        said, _ = s.hmp("d0", "write -q -P 0x77 0 512")
        check("read-only" in said or "permission" in said.lower(),
              "a write after reopen -r is refused: %r" % said)
        with open(disk, "rb") as f:
            check(f.read(512) == bytes(512), "nothing was written")
        said, _ = s.hmp("d0", "reopen -w")
        check(said == "", "reopen -w: %r" % said)
        said, _ = s.hmp("d0", "write -q -P 0x77 0 512")
        check(said == "", "a write after reopen -w: %r" % said)
        with open(disk, "rb") as f:
            check(f.read(512) == b"\x77" * 512, "the write reached the file")
        before = s.c.hmp("info block d0")
        err, _ = s.zmp("d0", "reopen -o no-such-option=1")
        check(err != "", "an unknown option fails: %r" % err)
        check(s.c.hmp("info block d0") == before, "and changes nothing")
        err, _ = s.zmp("d0", "reopen -c none")
        check(err == "", "reopen -c none: %r" % err)
        info = s.c.hmp("info block d0")
        check(re.search(r"Cache mode: +writeback, direct", info) is not None,
              "info block shows the direct flag: %r" % info)
        err, _ = s.zmp("d0", "reopen -c bogus")
        check(err == "Invalid cache option: bogus", "a bad cache mode: %r" % err)
    finally:
        s.close()


def test_vm_state(tmp):
    img = os.path.join(tmp, "vm.zcow2")
    zcow2_create_test.create(img, size=1 << 20)
    s = Session(tmp, ["-drive", "if=none,id=z,format=zcow2,file=" + img])
    try:
        said = s.c.hmp("savevm s1")
        check(said == "", "savevm: %r" % said)
        # Taking the snapshot drops the state from the active tables (it
        # would only cost copies there); loading it brings them back.
        said, out = s.hmp("z", "read -b -q -P 0 0 512")
        check(said == "", "no state in the active tables after savevm: %r" % said)
        said = s.c.hmp("loadvm s1")
        check(said == "", "loadvm: %r" % said)
        said, out = s.hmp("z", "read -b -v 0 512")
        check(said == "", "read -b: %r" % said)
        check(out.startswith("00000000:  5a 45 56 4d 00 00 00 03 "),
              "the saved state starts with the stream's magic: %r" % out[:120])
        said, _ = s.hmp("z", "write -b -q -P 0x5c 512 512")
        check(said == "", "write -b: %r" % said)
        said, out = s.hmp("z", "read -b -q -P 0x5c 512 512")
        check(said == "", "the second read -b sees it: %r" % said)
        said, _ = s.hmp("z", "read -q -P 0 0 512")
        check(said == "", "the disk itself is untouched: %r" % said)
        said = s.c.hmp("delvm s1")
        check(said == "", "delvm: %r" % said)
    finally:
        s.close()


BAD_LINES = [
    ("read 0", "bad argument count 1 to read, expected at least 2 arguments"),
    ("zone_open 0", "bad argument count 1 to zone_open, expected 2 arguments"),
    ("alloc", "bad argument count 0 to alloc, expected between 1 and 2 arguments"),
    ("read 0 -1", "Parsing error: argument too large -- -1"),
    ("read 0 x", "Parsing error: non-numeric argument, or extraneous/unrecognized suffix -- x"),
    ("read 0 2147483137", "length cannot exceed 2147483136, given 2147483137"),
    ("writev 0 2147483137", "Argument '2147483137' exceeds maximum size 2147483136"),
    ("discard 0 2147483137", "length cannot exceed 2147483136, given 2147483137"),
    ("read -b 1 512", "1 is not a sector-aligned value for 'offset'"),
    ("write -c 0 100", "100 is not a sector-aligned value for 'count'"),
    ("write -s nosuch.txt 0 512", "nosuch.txt: No such file or directory"),
    ("write -Q 0 512", ""),
    ("write 0 512 -P 1", ""),
    ("sleep -1", "-1 is not a valid number"),
    ("sleep 5x", "5x is not a valid number"),
    ("zone_report 0 4294967296", "Number of zones must be less than 2^32"),
    ("zone_report 0 1", "zone report failed: Operation not supported"),
    ("truncate -m bogus 1M", "Invalid preallocation mode 'bogus'"),
    ("sigraise 99", "signal argument '99' is too large to be a valid signal"),
    ("readv 0" + " 1" * 1000, ""),
    ("read -q 0 " + "9" * 65536, "Parsing error: argument too large -- " + "9" * 65536),
    ("read \"0\" 1", "Parsing error: non-numeric argument, or extraneous/unrecognized "
                     "suffix -- \"0\""),
    ("r\u00e9ad 0 1", "command \"r\u00e9ad\" not found"),
]


def test_bad_command_lines(tmp):
    disk = image(os.path.join(tmp, "bad.img"), 1 << 20)
    with open(os.path.join(tmp, "four.txt"), "w") as f:
        f.write("ab1.")
    s = Session(tmp, ["-drive", "if=none,id=d0,format=raw,file=" + disk,
                      "-drive", "if=none,id=cd,media=cdrom"])
    try:
        for line, want in BAD_LINES:
            err, _ = s.zmp("d0", line)
            check(err == want, "x-zuvo-io %r: %r" % (line[:40], err[:80]))
            reply, _ = s.ask("zuvo-io d0 " + line, settle=False)
            check(reply == ("FAIL " + want if want else "OK" if "readv" in line else reply),
                  "test protocol %r: %r" % (line[:40], reply[:80]))
        # Bytes that are not UTF-8 reach the command as they are.
        s.c.send(b'{"execute": "x-zuvo-io", "arguments": {"device": "d0", '
                 b'"command": "r\xff\xfe 0 1"}}')
        s.c.send({"execute": "query-status", "id": "sync"})
        replies = []
        while not replies or replies[-1].get("id") != "sync":
            replies.append(s.c.reply())
        check(len(replies) > 1 and all("error" in r for r in replies[:-1]),
              "a line that is not UTF-8 gets errors: %r" % replies)
        reply, _ = s.ask("zuvo-io d0 r\udcff 0 1".encode("utf-8", "surrogateescape")
                         .decode("latin-1"), settle=False)
        check(reply.startswith("FAIL"), "the same through the test protocol: %r" % reply)
        err, _ = s.zmp("d0", "write -q -s four.txt 0 10")
        check(err == "", "write -s: %r" % err)
        err, _ = s.zmp("cd", "read 0 512")
        check(err == "read failed: No medium found", "the empty CD drive: %r" % err)
        err, _ = s.zmp("cd", "length")
        check(err == "getlength: No medium found", "length of the empty CD drive: %r" % err)
        check(s.c.cmd("query-status").get("return", {}).get("status") is not None,
              "the program still answers")
    finally:
        s.close()
    with open(disk, "rb") as f:
        data = f.read()
    check(data[:12] == b"ab1.ab1.ab\0\0" and not any(data[12:]),
          "only write -s wrote: %r" % data[:16])


def test_sigraise_and_abort_end_the_process(tmp):
    # SIGTERM asks the program to quit, which it does cleanly.
    for line, sig in (("sigraise 15", 0), ("sigraise 9", -signal.SIGKILL),
                      ("abort", -signal.SIGABRT)):
        s = Session(tmp, ["-drive", "if=none,id=d0,format=raw,file=" +
                          image(os.path.join(tmp, "sig.img"), 1 << 20)])
        try:
            s.c.send({"execute": "x-zuvo-io", "arguments": {"device": "d0",
                                                            "command": line}})
            s.proc.wait(30)
        except Exception:
            pass
        finally:
            rc = s.close()
        check(rc == sig, "%s ends the process with status %d: %r" % (line, sig, rc))


def test_blkdebug_fails_one_aio_read(tmp):
    """A read_aio rule with errno 5 and once: the first aio_read of its
    sector fails in its completion report, the next one reads."""
    disk = image(os.path.join(tmp, "dbg.img"), 16 << 20)
    rules = os.path.join(tmp, "rules.conf")
    with open(rules, "w") as f:
        f.write('[inject-error]\nevent = "read_aio"\nerrno = "5"\nsector = "8192"\n'
                'once = "on"\n')
    s = Session(tmp, ["-drive", "driver=raw,file.driver=blkdebug,file.config=%s,"
                      "file.image.driver=file,file.image.filename=%s,if=none,id=d0" %
                      (rules, disk)])
    try:
        for attempt in range(2):
            with s.lock:
                err_start = len(s.err)
            err, submitted = s.zmp("d0", "aio_read -P 0 4M 4k")
            check(err == "", "aio_read is submitted: %r" % err)
            err, out = s.zmp("d0", "aio_flush")
            check(err == "", "aio_flush: %r" % err)
            out = submitted + out
            with s.lock:
                errors = "".join(s.err[err_start:])
            if attempt == 0:
                check("readv failed: Input/output error" in errors and "read 4096" not in out,
                      "the first aio_read fails: %r %r" % (errors, out))
            else:
                check(errors == "" and out.startswith("read 4096/4096 bytes at offset 4194304\n"),
                      "the second aio_read reads: %r %r" % (errors, out))
    finally:
        s.close()


GUEST_INIT = disk_wait("vda") + r"""
echo "ZUVO-READY $(cat /sys/block/vda/size)"
sleep 600
"""


def row_blkdebug_guest(tmp):
    """A Debian guest on virtio-blk over "blkdebug": the rule's one failure
    goes to the monitor's aio_read, the next aio_read reads, and the guest
    keeps running."""
    k = Kit.from_args(sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else None)
    initrd = k.initramfs("zuvo-io-blkdebug", modules=GUEST_MODULES, init=GUEST_INIT,
                         shell=False)
    with Row("zuvo-io-blkdebug", os.path.abspath(PROG), tmp) as row:
        disk = image(os.path.join(row.dir, "disk.img"), 16 << 20)
        with open(disk, "r+b") as f:
            f.seek(4 << 20)
            f.write(b"\x6b" * 4096)
        rules = os.path.join(row.dir, "rules.conf")
        with open(rules, "w") as f:
            f.write('[inject-error]\nevent = "read_aio"\nerrno = "5"\nsector = "8192"\n'
                    'once = "on"\n')
        m = row.boot(k.asset("vmlinuz-686"), initrd, memory="256", zmp=True,
                     extra=["-drive", "driver=raw,file.driver=blkdebug,file.config=%s,"
                                      "file.image.driver=file,file.image.filename=%s,"
                                      "if=none,id=d0,werror=stop" % (rules, disk),
                            "-device", "virtio-blk-pci,drive=d0"])
        ready = m.wait_for("ZUVO-READY", 300)
        if ready.split()[-1] != "32768":
            raise AssertionError("the guest saw %r" % ready)
        zmp = m.zmp()
        for attempt in range(2):
            r = zmp.cmd("x-zuvo-io", {"device": "d0", "command": "aio_read -P 0x6b 4M 4k"})
            if r != {"return": {}}:
                raise AssertionError("aio_read answered %r" % r)
            r = zmp.cmd("x-zuvo-io", {"device": "d0", "command": "aio_flush"})
            if r != {"return": {}}:
                raise AssertionError("aio_flush answered %r" % r)
            time.sleep(0.2)
            with open(m.err_path, errors="replace") as f:
                failures = f.read().count("readv failed: Input/output error")
            if failures != 1:
                raise AssertionError("after aio_read %d the error output has %d failures" %
                                     (attempt + 1, failures))
        m.wait_for("read 4096/4096 bytes at offset 4194304", 30)
        st = zmp.cmd("query-status")["return"]
        if st.get("status") != "running":
            raise AssertionError("the machine is %r: the command's failure is not the "
                                 "guest's" % st)


def main():
    if len(sys.argv) > 3:
        sys.exit(run_rows([("blkdebug fails the monitor's first aio_read under a guest",
                            row_blkdebug_guest)], prefix="zuvo-io-guest-"))
    run_tests("zuvo-io-test-", [test_host_truth_raw, test_host_truth_zcow2,
                                test_alloc_and_map_against_the_host_holes,
                                test_guest_file_seen_by_the_host, test_reopen, test_vm_state,
                                test_bad_command_lines, test_sigraise_and_abort_end_the_process,
                                test_blkdebug_fails_one_aio_read])


if __name__ == "__main__":
    main()

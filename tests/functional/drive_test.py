#!/usr/bin/env python3
"""Drives given with "-drive" to the real program: the block graph of a raw
drive as the JSON monitor shows it, the refusals at start-up (a missing
file, an orphaned drive), the format and driver lists, the probing warning,
a CD image opened read-only, the image lock between two processes, and the
I/O test commands through the test protocol on a raw file and on an ext2
image the host's own tools made and check.  Arguments: the program, the fetch script and the guest directory
(Debian's netboot installer, made into a CD image by xorriso; the CD row
fails saying why when it cannot be had)."""
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (MACHINE, AssetError, Client, Kit, check, need_tool,  # noqa: E402
                     run_tests, run_tool, stop)

PROG = sys.argv[1]
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
ZTEST = ["-machine", "none", "-accel", "ztest", "-nodefaults", "-display", "none", "-m", "32M"]
NOT_FOUND = "The system cannot find the file specified."


def run(args, cwd, timeout=60):
    """The status, standard output and standard error of a run that ends by
    itself."""
    r = subprocess.run([PROG] + args, cwd=cwd, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       timeout=timeout)
    return r.returncode, r.stdout, r.stderr


def image(path, size=8 << 20):
    with open(path, "wb") as f:
        f.truncate(size)
    return path


class Protocol:
    """The program on the test protocol (it connects to our UNIX socket);
    its standard output, where the I/O commands report, is collected."""

    def __init__(self, tmp, extra):
        self.sock_path = os.path.join(tmp, "ztest.sock")
        if os.path.exists(self.sock_path):
            os.unlink(self.sock_path)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(self.sock_path)
        listener.listen(1)
        listener.settimeout(60)
        self.proc = subprocess.Popen([PROG] + ZTEST + extra + ["-ztest", "unix:" + self.sock_path],
                                     cwd=tmp, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.out = []
        self.err = []
        self.lock = threading.Lock()
        self.readers = [threading.Thread(target=self._collect, args=(s, l), daemon=True)
                        for s, l in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for t in self.readers:
            t.start()
        try:
            self.conn, _ = listener.accept()
        except OSError:
            self.close()
            raise RuntimeError("the program did not connect: " + "".join(self.err))
        finally:
            listener.close()
        self.conn.settimeout(120)
        self.buf = b""

    def _collect(self, stream, lines):
        for line in stream:
            with self.lock:
                lines.append(line)

    def ask(self, request, settle=True):
        """The reply line to REQUEST and the output lines it printed (SETTLE:
        wait a moment for them)."""
        with self.lock:
            start = len(self.out)
        self.conn.sendall((request + "\n").encode())
        while b"\n" not in self.buf:
            data = self.conn.recv(65536)
            if not data:
                raise EOFError("the program closed the connection")
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        # The program flushes its output before it replies; give the pipe a
        # moment to deliver it.
        if settle:
            time.sleep(0.05)
        with self.lock:
            printed = self.out[start:]
        return line.decode(), "".join(printed)

    def io(self, drive, command, settle=True):
        return self.ask("zuvo-io %s %s" % (drive, command), settle)

    def close(self):
        if getattr(self, "conn", None):
            self.conn.close()
        stop(self.proc)
        for t in self.readers:
            t.join(5)
        return self.proc.returncode


def graph_edges(c):
    r = c.cmd("x-debug-query-block-graph")
    check("return" in r, "x-debug-query-block-graph: %r" % r)
    graph = r.get("return", {})
    nodes = {n["id"]: n for n in graph.get("nodes", [])}
    edges = {(e["parent"], e["name"]): e for e in graph.get("edges", [])}
    return nodes, edges


def test_graph_of_a_raw_drive(tmp):
    """The drive asks for reading only until something writes through it;
    the I/O test command's write permission then stays."""
    disk = image(os.path.join(tmp, "disk.img"))
    path = os.path.join(tmp, "zmp.sock")
    proto = Protocol(tmp, ["-drive", "if=none,id=d0,file=%s,format=raw" % disk,
                           "-zmp", "unix:%s,server=on,wait=off" % path])
    try:
        c = Client(path)
        c.negotiate()
        nodes, edges = graph_edges(c)
        check(nodes.get(1, {}).get("type") == "block-backend" and nodes[1]["name"] == "d0",
              "node 1 is the backend d0: %r" % nodes)
        kinds = sorted(n["type"] for n in nodes.values())
        check(kinds == ["block-backend", "block-driver", "block-driver"],
              "a backend and two nodes: %r" % kinds)
        root = edges.get((1, "root"), {})
        check(root.get("perm") == ["consistent-read"], "the root edge reads: %r" % edges)
        check(root.get("shared-perm") == ["resize", "write-unchanged", "write", "consistent-read"],
              "the root edge shares everything: %r" % edges)
        reply, _ = proto.io("d0", "write -q 0 512")
        check(reply == "OK", "a write: %r" % reply)
        nodes, edges = graph_edges(c)
        root = edges.get((1, "root"), {})
        check(root.get("perm") == ["write", "consistent-read"],
              "after a write the root edge asks for write and consistent-read: %r" % edges)
        fmt = root.get("child")
        check(nodes.get(fmt, {}).get("type") == "block-driver", "the raw node: %r" % nodes)
        file_edge = edges.get((fmt, "file"), {})
        check(file_edge.get("perm") == ["write", "consistent-read"],
              "the raw node's file edge: %r" % edges)
        c.close()
    finally:
        proto.close()


def test_start_up_refusals(tmp):
    image(os.path.join(tmp, "disk.img"))
    rows = [
        (["-drive", "if=none,id=d0,file=missing.img,format=raw"], 1,
         "Could not open 'missing.img': " + NOT_FOUND),
        (["-drive", "if=sd,id=card,file=disk.img,format=raw"], 1,
         "machine type does not support if=sd,bus=0,unit=0"),
        (["-drive", "if=none,id=d0,format=raw,werror=halt,file=disk.img"], 1,
         "'halt' invalid write error action"),
        (["-drive", "if=none,id=d0,file=disk.img", "-drive", "if=none,id=d0,file=disk.img"],
         1, "Duplicate ID 'd0' for drive"),
        # A string "file" names an existing node, not a file.
        (["-blockdev", "driver=raw,node-name=n0,file=disk.img"], 1,
         "-blockdev driver=raw,node-name=n0,file=disk.img: "
         "Cannot find device='disk.img' nor node-name='disk.img'"),
    ]
    for args, status, msg in rows:
        rc, out, err = run(MACHINE + args, tmp)
        check(rc == status, "%r exits %d, not %d: %s" % (args, rc, status, err))
        check(msg in err, "%r reports %r: %r" % (args, msg, err))


def test_format_and_driver_lists(tmp):
    rc, out, err = run(MACHINE + ["-drive", "if=none,format=help"], tmp)
    check(rc == 0, "format=help exits 0: %d %s" % (rc, err))
    m = re.fullmatch(r"Supported formats:((?: \S+)+)\nSupported formats \(read-only\):((?: \S+)+)\n",
                     out)
    check(m is not None, "format=help prints both lists: %r" % out)
    if m:
        writable = m.group(1).split()
        check(writable == sorted(writable) and {"raw", "file", "zcow2"} <= set(writable),
              "writable formats sorted: %r" % writable)
    for word in ("help", "?"):
        rc, out, err = run(MACHINE + ["-blockdev", word], tmp)
        lines = out.splitlines()
        check(rc == 0 and lines[:1] == ["Available blockdev drivers:"],
              "-blockdev %s: %d %r %r" % (word, rc, out, err))
        names = lines[1:]
        check(names == sorted(names) and
              {"file", "host_device", "raw", "throttle"} <= set(names),
              "-blockdev %s lists the drivers sorted: %r" % (word, names))
    # Every driver the program registers has node options of its own: its
    # branch of the node-option union is not the empty object.
    sock = os.path.join(tmp, "zmp-schema.sock")
    proto = Protocol(tmp, ["-zmp", "unix:%s,server=on,wait=off" % sock])
    try:
        c = Client(sock)
        c.negotiate()
        schema = {e["name"]: e for e in c.cmd("query-zmp-schema")["return"]}
    finally:
        proto.close()
    empty = [e["name"] for e in schema.values() if e.get("meta-type") == "object" and
             not e.get("members") and not e.get("variants")]
    union = [e for e in schema.values() if e.get("meta-type") == "object" and
             e.get("tag") == "driver" and any(m["name"] == "node-name" for m in e["members"])]
    check(len(union) == 1, "one node-option union: %r" % [e["name"] for e in union])
    if union:
        own = {v["case"] for v in union[0]["variants"] if v["type"] not in empty}
        check(set(names) <= own, "registered drivers without node options: %r" %
              sorted(set(names) - own))


def test_probing_warning(tmp):
    disk = image(os.path.join(tmp, "probe.img"))
    proto = Protocol(tmp, ["-drive", "if=none,id=p,file=" + disk])
    try:
        reply, _ = proto.io("p", "read -q 0 512")
        check(reply == "OK", "a read of the probed drive: %r" % reply)
    finally:
        proto.close()
    err = "".join(proto.err)
    warning = ("WARNING: Image format was not specified for '%s' and probing guessed raw.\n"
               "         Automatically detecting the format is dangerous for raw images, "
               "write operations on block 0 will be restricted.\n"
               "         Specify the 'raw' format explicitly to remove the restrictions.\n" % disk)
    check(err.count(warning) == 1, "the probing warning once: %r" % err)


def test_io_commands_on_a_raw_file(tmp):
    disk = image(os.path.join(tmp, "io.img"))
    proto = Protocol(tmp, ["-drive", "if=none,id=d0,format=raw,file=" + disk])
    try:
        reply, out = proto.io("d0", "write -P 0x5a 1048576 4096")
        check(reply == "OK", "write: %r" % reply)
        check(re.fullmatch(r"wrote 4096/4096 bytes at offset 1048576\n4 KiB, 1 ops; "
                           r"\d\d\.\d\d sec \([0-9.]+ (\wiB|bytes)/sec and [0-9.]+ ops/sec\)\n",
                           out) is not None, "write report: %r" % out)
        with open(disk, "rb") as f:
            data = f.read()
        changed = [i for i, b in enumerate(data) if b]
        check(changed == list(range(1048576, 1048576 + 4096)) and
              set(data[1048576:1048576 + 4096]) == {0x5a},
              "exactly the written bytes changed (%d bytes)" % len(changed))
        reply, out = proto.io("d0", "read -P 0x5a 1048576 4096")
        check(reply == "OK" and out.startswith("read 4096/4096 bytes at offset 1048576\n"),
              "read with the pattern: %r %r" % (reply, out))
        reply, _ = proto.io("d0", "read -P 0x5b 1048576 4096")
        check(reply == "FAIL Pattern verification failed at offset 1048576, 4096 bytes",
              "a wrong pattern: %r" % reply)
        reply, out = proto.io("d0", "length")
        check(reply == "OK" and out == "8 MiB\n", "length: %r %r" % (reply, out))
        reply, _ = proto.io("d0", "flush")
        check(reply == "OK", "flush: %r" % reply)
        reply, _ = proto.io("nosuch", "read 0 512")
        check(reply == "FAIL Cannot find device='' nor node-name='nosuch'",
              "an unknown drive: %r" % reply)
        reply, _ = proto.io("d0", "frobnicate")
        check(reply == 'FAIL command "frobnicate" not found', "an unknown command: %r" % reply)
    finally:
        proto.close()


def ext2_image(tmp, text):
    """An ext2 image made by mke2fs -d holding /hello.txt with TEXT."""
    need_tool("mke2fs", "e2fsprogs")
    need_tool("debugfs", "e2fsprogs")
    root = os.path.join(tmp, "ext2-root")
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "hello.txt"), "w") as f:
        f.write(text)
    img = os.path.join(tmp, "ext2.img")
    if os.path.exists(img):
        os.unlink(img)
    run_tool(["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-d", root, img, "4M"],
             "making the ext2 image")
    return img


def test_io_commands_on_ext2(tmp):
    text = "Hello from the host's ext2 image\n"
    img = ext2_image(tmp, text)
    block = int(run_tool(["debugfs", "-R", "bmap /hello.txt 0", img], "debugfs bmap").split()[0])
    offset = block * 1024
    proto = Protocol(tmp, ["-drive", "if=none,id=e,format=raw,file=" + img])
    try:
        reply, out = proto.io("e", "read -v %d 64" % offset)
        check(reply == "OK", "read -v: %r" % reply)
        dumped = "".join(line[60:] for line in out.splitlines()[:4])
        shown = "".join(c if c.isalnum() else "." for c in text)
        check(dumped.startswith(shown), "the dump shows the file's text: %r" % out)
        check(out.splitlines()[0].startswith("%08x:  48 65 6c 6c 6f " % offset),
              "the dump's first line: %r" % out)
        # "Hello" becomes "ZZZZZ" (0x5a), in place.
        reply, _ = proto.io("e", "write -q -P 0x5a %d 5" % offset)
        check(reply == "OK", "write into the file: %r" % reply)
        reply, _ = proto.io("e", "flush")
        check(reply == "OK", "flush: %r" % reply)
    finally:
        proto.close()
    run_tool(["e2fsck", "-fn", img], "e2fsck after the write")
    cat = run_tool(["debugfs", "-R", "cat /hello.txt", img], "debugfs cat")
    check(cat == "ZZZZZ" + text[5:], "debugfs shows the new bytes: %r" % cat)


def test_throttled_writes(tmp):
    disk = image(os.path.join(tmp, "slow.img"))
    proto = Protocol(tmp, ["-drive", "if=none,id=t,format=raw,throttling.bps-write=1048576,"
                                     "file=" + disk])
    try:
        start = time.monotonic()
        for i in range(6):
            reply, _ = proto.io("t", "write -q %d 512k" % (i * 524288), settle=False)
            check(reply == "OK", "throttled write %d: %r" % (i, reply))
        took = time.monotonic() - start
        print("six 512 KiB writes at 1 MiB/s: %.2f s" % took)
        check(2.0 <= took <= 3.0, "six 512 KiB writes at 1 MiB/s took %.2f s" % took)
    finally:
        proto.close()


def test_cdrom_image(tmp):
    """An ISO 9660 image that xorriso makes of the netboot installer's
    kernel and initrd (Debian's debian-installer-12-netboot-i386; the
    package carries no mini.iso of its own)."""
    if not GUESTS:
        raise AssetError("no guest directory given")
    kit = Kit(GUESTS)
    need_tool("xorriso", "xorriso")
    root = os.path.join(tmp, "cd-root")
    os.makedirs(root, exist_ok=True)
    for name in ("linux", "initrd.gz"):
        src = kit.asset("installer/text/" + name, installer=True)
        dst = os.path.join(root, name)
        if not os.path.exists(dst):
            os.link(src, dst) if os.stat(src).st_dev == os.stat(root).st_dev else \
                run_tool(["cp", src, dst], "copying " + name)
    iso = os.path.join(tmp, "mini.iso")
    if not os.path.exists(iso):
        run_tool(["xorriso", "-as", "mkisofs", "-quiet", "-V", "ZUVO_CD", "-o", iso, root],
                 "making the CD image")
    proto = Protocol(tmp, ["-drive", "if=none,id=cd,media=cdrom,file=" + iso])
    try:
        reply, out = proto.io("cd", "read -q 32768 2048")
        check(reply == "OK", "a read of the CD: %r" % reply)
        reply, _ = proto.io("cd", "write -q 0 512")
        check(reply.startswith("FAIL "), "a write to the CD fails: %r" % reply)
        reply, out = proto.io("cd", "read -v 32768 16")
        check("CD001" in out.replace(".", "") or "43 44 30 30 31" in out,
              "the ISO volume descriptor: %r" % out)
    finally:
        proto.close()
    err = "".join(proto.err)
    check("WARNING" not in err, "no probing warning for a read-only CD: %r" % err)
    with open(iso, "rb") as f:
        f.seek(32769)
        check(f.read(5) == b"CD001", "the image itself is unchanged")


def second_process(tmp, args):
    """A second process's status and error when it ends by itself (it could
    not open its image); None when it was still running after a while."""
    try:
        rc, _, err = run(MACHINE + args, tmp, timeout=10)
    except subprocess.TimeoutExpired:
        return None
    return rc, err


def test_image_lock(tmp):
    """Two processes on one image: while the first holds it, a second one
    that would write, or would read beside a writer, is refused at start-up
    with the lock message and the first keeps working; two readers share
    it; "locking=off" takes no lock; the lock goes when the first process
    ends, whether it exits or is killed."""
    disk = image(os.path.join(tmp, "locked.img"))
    msg = "Could not open '%s': the image is in use by another process" % disk

    def drive(mode, extra=""):
        return ["-drive", "if=none,id=d0,format=raw,file=%s%s%s" % (
            disk, ",readonly=on" if mode == "ro" else "", extra)]

    def second(mode, extra=""):
        return second_process(tmp, drive(mode, extra))

    for first, other, refused in (("rw", "rw", True), ("rw", "ro", True), ("ro", "rw", True),
                                  ("ro", "ro", False)):
        holder = Protocol(tmp, drive(first))
        try:
            got = second(other)
            if refused:
                check(got is not None and got[0] == 1 and msg in got[1],
                      "%s then %s: the second exits 1 with the lock message: %r" %
                      (first, other, got))
            else:
                check(got is None, "%s then %s: both run: %r" % (first, other, got))
            reply, _ = holder.io("d0", "read -q 0 512")
            check(reply == "OK", "%s then %s: the first still reads: %r" % (first, other, reply))
            if first == "rw":
                reply, _ = holder.io("d0", "write -q -P 0x33 0 512")
                check(reply == "OK", "%s then %s: the first still writes: %r" %
                      (first, other, reply))
        finally:
            holder.close()
    # The holder above ended with SIGTERM; now one killed outright.
    holder = Protocol(tmp, drive("rw"))
    try:
        check(second("rw") is not None, "a writer is refused while the holder runs")
        holder.proc.kill()
        holder.proc.wait(30)
        check(second("rw") is None, "a writer opens the image once the holder is killed")
    finally:
        holder.close()
    holder = Protocol(tmp, drive("rw", ",file.locking=off"))
    try:
        check(second("rw", ",file.locking=off") is None,
              "with locking=off on both sides both open the image")
    finally:
        holder.close()
    with open(disk, "rb") as f:
        check(f.read(512) == b"\x33" * 512, "the holders' writes are in the image")


def test_image_lock_released_on_close(tmp):
    """The lock belongs to the node that opened the file: a process that
    deletes its nodes through the JSON monitor lets a second process write
    the image while it keeps running itself.  A writer given a file node
    and a raw node over it holds the lock until the file node goes, not
    the raw node; a reader whose raw node made its file node implicitly
    lets go when the raw node goes."""
    disk = image(os.path.join(tmp, "closed.img"))
    msg = "Could not open '%s': the image is in use by another process" % disk
    writer = ["-drive", "if=none,id=d0,format=raw,file=" + disk]
    sock = os.path.join(tmp, "zmp-lock.sock")
    for mode, nodes, deletes in (
            ("rw", ["driver=file,node-name=f0,filename=" + disk, "driver=raw,node-name=r0,file=f0"],
             ["r0", "f0"]),
            ("ro", ["driver=raw,node-name=r0,read-only=on,file.driver=file,file.filename=" + disk],
             ["r0"])):
        args = ["-zmp", "unix:%s,server=on,wait=off" % sock]
        for node in nodes:
            args += ["-blockdev", node]
        holder = Protocol(tmp, args)
        try:
            c = Client(sock)
            c.negotiate()
            if mode == "rw":
                reply, _ = holder.io("r0", "write -q -P 0x44 0 512")
                check(reply == "OK", "the writer writes through its node: %r" % reply)
            for i, node in enumerate(deletes):
                got = second_process(tmp, writer)
                check(got is not None and got[0] == 1 and msg in got[1],
                      "%s holder, %s still there: a second writer is refused: %r" %
                      (mode, node, got))
                r = c.cmd("blockdev-del", {"node-name": node})
                check(r == {"return": {}}, "%s holder: blockdev-del %s: %r" % (mode, node, r))
            r = c.cmd("query-named-block-nodes")
            check(r == {"return": []}, "%s holder: no node is left: %r" % (mode, r))
            got = second_process(tmp, writer)
            check(got is None, "%s holder, nodes deleted: a second writer opens the image: %r" %
                  (mode, got))
            check(holder.proc.poll() is None, "%s holder: it still runs" % mode)
            reply, _ = holder.io("r0", "read -q 0 512")
            check(reply.startswith("FAIL"), "%s holder: its deleted node is gone: %r" %
                  (mode, reply))
        finally:
            holder.close()
    with open(disk, "rb") as f:
        check(f.read(512) == b"\x44" * 512, "the write through the deleted node is in the image")


TESTS = [test_graph_of_a_raw_drive, test_start_up_refusals, test_format_and_driver_lists,
         test_probing_warning, test_io_commands_on_a_raw_file, test_io_commands_on_ext2,
         test_throttled_writes, test_cdrom_image, test_image_lock,
         test_image_lock_released_on_close]


def main():
    wrapped = []
    for t in TESTS:
        def row(tmp, t=t):
            try:
                t(tmp)
            except AssetError as e:
                check(False, "%s: %s" % (t.__name__, e))
        row.__name__ = t.__name__
        wrapped.append(row)
    run_tests("drive-test-", wrapped)


if __name__ == "__main__":
    main()

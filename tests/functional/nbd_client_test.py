#!/usr/bin/env python3
"""The nbd block driver of the real program against NBD servers: nbdkit in
its handshake variants, nbd-server and the program's own server (extended
headers), each read back with nbdcopy; block status against nbdinfo --map
(through the program's own export of the nbd node); block sizes with
nbdkit's blocksize-policy and stats filters; server errors; the open
time-out; reconnection after the server restarts; the file-name and option
refusals; "-blockdev help"; and the bad-server table of nbd_evil_server.py.
Arguments: the program."""
import json
import os
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import check, need_tool, run_tests, stop  # noqa: E402
import blockdev_test  # noqa: E402
import nbd_evil_server as evil  # noqa: E402

PROG = sys.argv[1]
ZTEST = blockdev_test.ZTEST
DEBIAN_ENV = dict(os.environ, PATH="/usr/bin:" + os.environ.get("PATH", ""))
KIB = 1024
MIB = 1024 * 1024


def desc(r):
    return r.get("error", {}).get("desc")


def uri(path, export=""):
    return "nbd+unix:///%s?socket=%s" % (export, path)


def tool(cmd, timeout=60, ok=True):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=DEBIAN_ENV)
    if ok:
        check(r.returncode == 0, "%s: %d %s" % (cmd[0], r.returncode, r.stderr.strip()))
    return r


def sock(tmp, name):
    path = os.path.join(tmp, name)
    if os.path.exists(path):
        os.unlink(path)
    return path


class Nbdkit:
    """nbdkit in the foreground on a Unix socket, ready when the socket is."""

    def __init__(self, path, args):
        need_tool("nbdkit", "nbdkit")
        self.path = path
        self.args = args
        self.start()

    def start(self, delay=0):
        """Starts nbdkit, DELAY seconds from now when given (without waiting
        for it then)."""
        if os.path.exists(self.path):
            os.unlink(self.path)
        cmd = ["nbdkit", "-f", "-U", self.path] + self.args
        if delay:
            cmd = ["sh", "-c", 'sleep %s; exec "$@"' % delay, "sh"] + cmd
        self.p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True)
        if delay:
            return
        deadline = time.time() + 10
        while not os.path.exists(self.path) and time.time() < deadline:
            time.sleep(0.02)
        check(os.path.exists(self.path), "nbdkit %r did not start" % self.args)

    def kill(self):
        self.p.kill()
        self.p.wait()

    def close(self):
        if self.p.poll() is None:
            self.p.terminate()
            self.p.wait(timeout=10)


def start(tmp, extra=()):
    return blockdev_test.start(tmp, list(extra))


def add_node(c, server, name="n0", **opts):
    args = {"driver": "nbd", "node-name": name, "server": server}
    args.update(opts)
    return c.cmd("blockdev-add", args)


def unix(path):
    return {"type": "unix", "path": path}


def io(c, node, command):
    """The error text of x-zuvo-io ("" on success)."""
    r = c.cmd("x-zuvo-io", {"device": node, "command": command})
    return "" if "return" in r else desc(r) or repr(r)


def nbdcopy_bytes(tmp, u, size):
    out = os.path.join(tmp, "copy.raw")
    if os.path.exists(out):
        os.unlink(out)
    tool(["nbdcopy", "--connections=1", u, out])
    with open(out, "rb") as f:
        data = f.read()
    os.unlink(out)
    check(len(data) == size, "nbdcopy read %d bytes, not %d" % (len(data), size))
    return data


def write_read_copy(tmp, c, u, size, node="n0"):
    """The peer-table row: x-zuvo-io writes and reads 64 KiB of 0x5a at
    1 MiB; nbdcopy reads the same bytes back from the same server."""
    check(io(c, node, "write -P 0x5a 1M 64k") == "", "write through the node")
    check(io(c, node, "read -P 0x5a 1M 64k") == "", "read back through the node")
    # Some servers take one client at a time.
    c.cmd("blockdev-del", {"node-name": node})
    data = nbdcopy_bytes(tmp, u, size)
    check(data[MIB:MIB + 64 * KIB] == b"\x5a" * (64 * KIB), "nbdcopy sees the write")
    check(data[:MIB].count(0) == MIB, "nbdcopy sees zeroes before it")


def test_peer_table(tmp):
    need_tool("nbdcopy", "libnbd-bin")
    p, c = start(tmp)
    try:
        rows = [
            ("structured", []),
            ("simple", ["--no-sr"]),
            ("non-fixed newstyle", ["--mask-handshake=0"]),
            ("old-style", ["--oldstyle"]),
        ]
        for what, flags in rows:
            path = sock(tmp, "kit.sock")
            kit = Nbdkit(path, flags + ["memory", "4M"])
            try:
                r = add_node(c, unix(path))
                check(r == {"return": {}}, "%s: blockdev-add %r" % (what, r))
                write_read_copy(tmp, c, uri(path), 4 * MIB)
                if what == "old-style":
                    r = add_node(c, unix(path), export="disk")
                    check(desc(r) == "Server does not support non-empty export names",
                          "old-style with a name: %r" % r)
            finally:
                kit.close()

        # nbd-server (simple replies, a named export) on 127.0.0.1.
        need_tool("nbd-server", "nbd-server")
        disk = os.path.join(tmp, "nbd-server.img")
        with open(disk, "wb") as f:
            f.truncate(4 * MIB)
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        conf = os.path.join(tmp, "nbd-server.conf")
        with open(conf, "w") as f:
            f.write("[generic]\nlistenaddr = 127.0.0.1\nport = %d\nallowlist = false\n"
                    "[disk]\nexportname = %s\n" % (port, disk))
        def nbd_server():
            # In the foreground it serves one client, then ends.
            return subprocess.Popen(["nbd-server", "-C", conf, "-d"], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        srv = nbd_server()
        try:
            deadline = time.time() + 10
            r = None
            while time.time() < deadline:
                r = add_node(c, {"type": "inet", "host": "127.0.0.1", "port": str(port)},
                             export="disk")
                if "return" in r:
                    break
                time.sleep(0.1)
            check(r == {"return": {}}, "nbd-server: blockdev-add %r" % r)
            check(io(c, "n0", "write -P 0x5a 1M 64k") == "", "nbd-server: write")
            check(io(c, "n0", "read -P 0x5a 1M 64k") == "", "nbd-server: read back")
            c.cmd("blockdev-del", {"node-name": "n0"})
            srv.wait(timeout=10)
            srv = nbd_server()
            time.sleep(0.5)
            data = nbdcopy_bytes(tmp, "nbd://127.0.0.1:%d/disk" % port, 4 * MIB)
            check(data[MIB:MIB + 64 * KIB] == b"\x5a" * (64 * KIB), "nbdcopy sees the write")
        finally:
            srv.kill()
            srv.wait(timeout=10)

        # The program's own server, which offers extended headers.
        own_path = sock(tmp, "own.sock")
        own_zmp = os.path.join(tmp, "own")
        os.makedirs(own_zmp, exist_ok=True)
        p2, c2 = start(own_zmp, ["-blockdev", "null-co,node-name=z0,size=4M,read-zeroes=on"])
        try:
            img = os.path.join(tmp, "own.img")
            with open(img, "wb") as f:
                f.truncate(4 * MIB)
            r = c2.cmd("blockdev-add", {"driver": "file", "node-name": "f0", "filename": img})
            check(r == {"return": {}}, "own server node: %r" % r)
            r = c2.cmd("nbd-server-start", {"addr": {"type": "unix", "data": {"path": own_path}}})
            check(r == {"return": {}}, "nbd-server-start %r" % r)
            r = c2.cmd("block-export-add", {"type": "nbd", "id": "e0", "node-name": "f0",
                                            "name": "own", "writable": True})
            check(r == {"return": {}}, "block-export-add %r" % r)
            r = add_node(c, unix(own_path), export="own")
            check(r == {"return": {}}, "own server: blockdev-add %r" % r)
            write_read_copy(tmp, c, uri(own_path, "own"), 4 * MIB)
        finally:
            c2.cmd("quit")
            stop(p2)
    finally:
        c.cmd("quit")
        stop(p)


def merged_map(text):
    """nbdinfo --map lines as (start, length, type) with neighbours of one
    type merged."""
    out = []
    for line in text.splitlines():
        f = line.split()
        start, length, kind = int(f[0]), int(f[1]), int(f[2])
        if out and out[-1][2] == kind and out[-1][0] + out[-1][1] == start:
            out[-1] = (out[-1][0], out[-1][1] + length, kind)
        else:
            out.append((start, length, kind))
    return out


def reexported_map(tmp, c, node):
    """nbdinfo --map of NODE exported by the program's own server: the
    program's block status of the node, as a peer reads it."""
    path = sock(tmp, "re.sock")
    r = c.cmd("nbd-server-start", {"addr": {"type": "unix", "data": {"path": path}}})
    check(r == {"return": {}}, "nbd-server-start %r" % r)
    r = c.cmd("block-export-add", {"type": "nbd", "id": "re", "node-name": node, "name": ""})
    check(r == {"return": {}}, "block-export-add %r" % r)
    out = tool(["nbdinfo", "--map", uri(path)]).stdout
    c.cmd("block-export-del", {"id": "re"})
    c.cmd("nbd-server-stop")
    return merged_map(out)


def test_block_status(tmp):
    need_tool("nbdinfo", "libnbd-bin")
    p, c = start(tmp)
    try:
        pattern = "@0x100000 1 2 3 @0x200000 " + " ".join(["0x55"] * 8192) + " @0x3f0000 9"
        for what, filters in (("extents", []), ("noextents", ["--filter=noextents"])):
            path = sock(tmp, "data.sock")
            kit = Nbdkit(path, filters + ["data", pattern, "size=4M"])
            try:
                want = merged_map(tool(["nbdinfo", "--map", uri(path)]).stdout)
                if what == "noextents":
                    check(want == [(0, 4 * MIB, 0)], "noextents: all data %r" % want)
                else:
                    check(len(want) > 3, "the data plugin reports holes: %r" % want)
                r = add_node(c, unix(path))
                check(r == {"return": {}}, "%s: blockdev-add %r" % (what, r))
                got = reexported_map(tmp, c, "n0")
                check(got == want, "%s: map %r, nbdinfo %r" % (what, got, want))
                c.cmd("blockdev-del", {"node-name": "n0"})
            finally:
                kit.close()
    finally:
        c.cmd("quit")
        stop(p)


def test_block_sizes(tmp):
    p, c = start(tmp)
    path = sock(tmp, "bs.sock")
    stats = os.path.join(tmp, "stats.txt")
    kit = Nbdkit(path, ["--filter=blocksize-policy", "--filter=stats", "memory", "64M",
                        "blocksize-minimum=4096", "blocksize-preferred=65536",
                        "blocksize-maximum=65536", "blocksize-error-policy=error",
                        "statsfile=" + stats])
    try:
        r = add_node(c, unix(path))
        check(r == {"return": {}}, "blockdev-add %r" % r)
        r = c.cmd("query-named-block-nodes", {"flat": True})
        limits = [n for n in r["return"] if n["node-name"] == "n0"][0]["image"].get("limits", {})
        if limits:
            check(limits.get("request-alignment") == 4096, "alignment %r" % limits)
        check(io(c, "n0", "write -P 0x11 0 1M") == "", "1 MiB write")
        # A 512-byte write inside a block works through read-modify-write.
        check(io(c, "n0", "write -P 0x22 4608 512") == "", "a sub-block write")
        check(io(c, "n0", "read -P 0x22 4608 512") == "", "it reads back")
        check(io(c, "n0", "read -P 0x11 4096 512") == "", "its neighbours are intact")
        c.cmd("blockdev-del", {"node-name": "n0"})
    finally:
        kit.close()
        c.cmd("quit")
        stop(p)
    with open(stats) as f:
        text = f.read()
    # Every write the policy saw fitted its limits: none was refused, and
    # the megabyte arrived as 64 KiB requests.
    check("65536 bytes: 100.0%" in text or "64.0 KiB: 100.0%" in text
          or "write: 17 ops" in text, "stats: %r" % text[:600])


def test_server_errors(tmp):
    p, c = start(tmp)
    path = sock(tmp, "err.sock")
    kit = Nbdkit(path, ["--filter=error", "memory", "1M", "error-pread=EIO",
                        "error-pread-rate=100%"])
    try:
        check(add_node(c, unix(path)) == {"return": {}}, "blockdev-add")
        err = io(c, "n0", "read 0 4k")
        check("Input/output error" in err, "read fails with EIO: %r" % err)
        # The connection stays up: writes still reach the server.
        check(io(c, "n0", "write -P 7 0 4k") == "", "write after the error")
        err = io(c, "n0", "read 0 4k")
        check("Input/output error" in err, "the next read fails alike: %r" % err)
        c.cmd("blockdev-del", {"node-name": "n0"})
    finally:
        kit.close()
        c.cmd("quit")
        stop(p)


def test_open_timeout(tmp):
    p, c = start(tmp)
    try:
        # Nobody listens: attempts at about 0, 1, 3 s; the open time-out
        # fires while the thread pauses and the last attempt's error is the
        # open's.
        gone = sock(tmp, "nobody.sock")
        t0 = time.time()
        r = add_node(c, unix(gone), **{"open-timeout": 2})
        took = time.time() - t0
        check("error" in r and "No such file" in desc(r), "refused: %r" % r)
        check(1.5 < took < 5, "gave up after %.1f s" % took)
        # Without a time-out, a single attempt.
        t0 = time.time()
        r = add_node(c, unix(gone))
        check("error" in r and time.time() - t0 < 1, "one attempt: %r" % r)
        # A server that accepts and never greets: the attempt still hangs
        # when the time-out fires.
        hang = sock(tmp, "hang.sock")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(hang)
        listener.listen(4)
        try:
            t0 = time.time()
            r = add_node(c, unix(hang), **{"open-timeout": 2})
            took = time.time() - t0
            check(desc(r) == "Connection attempt cancelled by timeout", "hanging: %r" % r)
            check(1.5 < took < 5, "cancelled after %.1f s" % took)
        finally:
            listener.close()
    finally:
        c.cmd("quit")
        stop(p)


def test_reconnect(tmp):
    p, c = start(tmp)
    img = os.path.join(tmp, "served.img")
    with open(img, "wb") as f:
        f.truncate(4 * MIB)
    path = sock(tmp, "re.sock")
    kit = Nbdkit(path, ["file", img])
    try:
        # With a reconnect delay, a write issued while the server is gone
        # waits for it and is sent again on the new connection.
        r = add_node(c, unix(path), **{"reconnect-delay": 10})
        check(r == {"return": {}}, "blockdev-add %r" % r)
        check(io(c, "n0", "write -P 0x31 0 64k") == "", "first write")
        kit.kill()
        kit.start(delay=2)
        t0 = time.time()
        check(io(c, "n0", "write -P 0x32 64k 64k") == "", "write across the restart")
        check(time.time() - t0 > 1.5, "the write waited for the server")
        check(io(c, "n0", "read -P 0x32 64k 64k") == "", "read after the restart")
        c.cmd("blockdev-del", {"node-name": "n0"})
        with open(img, "rb") as f:
            data = f.read(128 * KIB)
        check(data == b"\x31" * (64 * KIB) + b"\x32" * (64 * KIB), "both writes are in the file")

        # Without one, the request fails at once and the node serves again
        # once the server is back.
        r = add_node(c, unix(path))
        check(r == {"return": {}}, "blockdev-add %r" % r)
        kit.kill()
        err = io(c, "n0", "write -P 0x33 0 4k")
        check("Input/output error" in err, "write while the server is gone: %r" % err)
        kit.start()
        # The first request after the loss starts the connection attempt in
        # the background and fails at once (no delay to wait in); one once
        # it has connected succeeds.
        io(c, "n0", "write -P 0x34 0 4k")
        time.sleep(1)
        check(io(c, "n0", "write -P 0x34 0 4k") == "", "the node serves again")
        check(io(c, "n0", "read -P 0x34 0 4k") == "", "and reads back")
        c.cmd("blockdev-del", {"node-name": "n0"})
    finally:
        kit.close()
        c.cmd("quit")
        stop(p)


def test_refusals(tmp):
    path = os.path.join(tmp, "none.sock")
    rows = [
        (["-drive", "file=nbd+unix:///,format=raw,if=none"], "No valid URL specified"),
        (["-drive", "file=nbd+unix://host/?socket=%s,format=raw,if=none" % path],
         "No valid URL specified"),
        (["-drive", "file=nbd://host/x?a=b,format=raw,if=none"], "No valid URL specified"),
        (["-drive", "file=nbd+ftp://host/,format=raw,if=none"], "Unknown protocol 'nbd+ftp'"),
        (["-drive", "file=nbd::exportname=,format=raw,if=none"], "NBD server address missing"),
        (["-drive", "file=foo,driver=nbd,if=none"],
         "File name string for NBD must start with 'nbd:'"),
        (["-drive", "file=nbd:unix:%s,format=raw,if=none,file.server.host=x" % path],
         "Option 'server.host' cannot be used with a file name"),
        (["-drive", "driver=nbd,if=none,path=%s,server.type=unix,server.path=%s"
          % (path, path)], "Cannot use 'server' and path/host/port at the same time"),
        (["-drive", "driver=nbd,if=none,path=%s,host=h" % path],
         "path and host may not be used at the same time"),
        (["-drive", "driver=nbd,if=none,path=%s,port=1" % path],
         "port may not be used without host"),
        (["-drive", "driver=nbd,if=none,port=1"], "NBD server address missing"),
        (["-blockdev", json.dumps({"driver": "nbd", "node-name": "n", "server": {
            "type": "unix", "path": path}, "tls-creds": "nope"})],
         "No TLS credentials with id 'nope'"),
        (["-blockdev", json.dumps({"driver": "nbd", "node-name": "n", "server": {
            "type": "unix", "path": path}, "export": "e" * 4097})],
         "export name too long to send to server"),
    ]
    for args, want in rows:
        r = subprocess.run([PROG] + ZTEST + args, capture_output=True, text=True, timeout=30,
                           cwd=tmp, stdin=subprocess.DEVNULL)
        check(r.returncode != 0 and want in r.stderr, "%s: %r" % (args[1][:60], r.stderr))
    r = subprocess.run([PROG, "-blockdev", "help"], capture_output=True, text=True, timeout=30)
    check("nbd" in r.stdout.split(), "-blockdev help lists nbd: %r" % r.stdout)


# ---- Bad servers ----

def data_reply(cookie, offset, data, flags=evil.FLAG_DONE):
    return evil.chunk(flags, evil.TYPE_OFFSET_DATA, cookie, struct.pack(">Q", offset) + data)


def error_reply(cookie, error, message=b"", flags=evil.FLAG_DONE, length=None):
    payload = struct.pack(">IH", error, len(message) if length is None else length) + message
    return evil.chunk(flags, evil.TYPE_ERROR, cookie, payload)


def good(s, req):
    if req.type == evil.CMD_READ:
        s.sendall(data_reply(req.cookie, req.offset, b"\x01" * req.length))
    else:
        s.sendall(evil.chunk(evil.FLAG_DONE, evil.TYPE_NONE, req.cookie, b""))


def first_read(bad):
    """The row's reply for the first read, good replies after it."""
    state = {"n": 0}

    def on_request(s, req):
        if req.type == evil.CMD_READ and state["n"] == 0:
            state["n"] += 1
            bad(s, req)
        else:
            good(s, req)
    return on_request


def test_bad_servers(tmp):
    p, c = start(tmp)
    path = os.path.join(tmp, "evil.sock")
    # (what, reply to the first read, error expected in the read, whether
    # the node has quit for good afterwards).
    rows = [
        ("cookie 0", lambda s, r: s.sendall(evil.simple(0, 0)), "Input/output error", True),
        ("cookie 17", lambda s, r: s.sendall(evil.simple(0, 17)), "Input/output error", True),
        ("error chunk with error 0", lambda s, r: s.sendall(error_reply(r.cookie, 0)),
         "Invalid argument", True),
        ("error chunk of 1001 bytes",
         lambda s, r: s.sendall(error_reply(r.cookie, 5, b"m" * 995)), "Invalid argument", True),
        ("error chunk with a longer message than it holds",
         lambda s, r: s.sendall(error_reply(r.cookie, 5, b"m", length=2)), "Invalid argument",
         True),
        ("server error ENOSPC", lambda s, r: s.sendall(error_reply(r.cookie, 28)),
         "No space left on device", False),
        ("NONE chunk without DONE",
         lambda s, r: s.sendall(evil.chunk(0, evil.TYPE_NONE, r.cookie, b"")),
         "Invalid argument", True),
        ("data chunk past the request",
         lambda s, r: s.sendall(data_reply(r.cookie, r.offset + 512, b"\x01" * r.length)),
         "Invalid argument", True),
        ("data chunk before the request",
         lambda s, r: s.sendall(data_reply(r.cookie, r.offset - 512, b"\x01" * 512)),
         "Invalid argument", True),
        ("reply leaving 124 bytes uncovered",
         lambda s, r: s.sendall(data_reply(r.cookie, r.offset, b"\x01" * (r.length - 124))),
         "Input/output error", False),
        ("the same chunk twice, the rest uncovered",
         lambda s, r: s.sendall(data_reply(r.cookie, r.offset, b"\x01" * (r.length // 2), 0) +
                                data_reply(r.cookie, r.offset, b"\x01" * (r.length // 2))),
         "Input/output error", False),
        ("a hole then data, covering all",
         lambda s, r: s.sendall(
             evil.chunk(0, evil.TYPE_OFFSET_HOLE, r.cookie,
                        struct.pack(">QI", r.offset, r.length // 2)) +
             data_reply(r.cookie, r.offset + r.length // 2, b"\x01" * (r.length // 2))),
         "", False),
        ("simple reply in structured mode", lambda s, r: s.sendall(evil.simple(0, r.cookie)),
         "Invalid argument", True),
        ("block status chunk in a read",
         lambda s, r: s.sendall(evil.chunk(evil.FLAG_DONE, evil.TYPE_BLOCK_STATUS, r.cookie,
                                           struct.pack(">III", 1, r.length, 0))),
         "Invalid argument", True),
        ("payload of 33554441 bytes",
         lambda s, r: s.sendall(struct.pack(">IHHQI", evil.STRUCTURED_MAGIC, 1, 1, r.cookie,
                                            33554441)),
         "Input/output error", True),
        ("closed in the middle of a chunk",
         lambda s, r: (s.sendall(data_reply(r.cookie, r.offset, b"\x01" * r.length)[:100]),
                       s.shutdown(socket.SHUT_RDWR)),
         "Input/output error", False),
    ]
    try:
        for what, bad, want, quits in rows:
            srv = evil.EvilServer(path, on_request=first_read(bad), timeout=5)
            try:
                r = add_node(c, unix(path))
                check(r == {"return": {}}, "%s: blockdev-add %r" % (what, r))
                err = io(c, "n0", "read 4k 4k" if what.startswith("a hole") else
                         "read -P 0x01 4k 4k")
                if want:
                    check(want in err, "%s: read error %r" % (what, err))
                else:
                    check(err == "", "%s: read %r" % (what, err))
                err = io(c, "n0", "read -P 0x01 8k 4k")
                if quits:
                    check("Input/output error" in err, "%s: quit, next read %r" % (what, err))
                    check(srv.connections == 1, "%s: no reconnection" % what)
                else:
                    # A node that only lost its connection reconnects
                    # (the server takes another connection).
                    if err:
                        time.sleep(1.5)
                        err = io(c, "n0", "read -P 0x01 8k 4k")
                    check(err == "", "%s: the node goes on: %r" % (what, err))
                c.cmd("blockdev-del", {"node-name": "n0"})
            finally:
                srv.close()

        # Handshake rows: the node does not open.
        def bad_hs(payload):
            def hs(s):
                s.sendall(payload)
                time.sleep(0.5)
            return hs
        hs_rows = [
            ("bad initial magic", bad_hs(b"NBDMAGIX" + b"\0" * 10),
             "Bad initial magic received: 0x4e42444d41474958"),
            ("bad server magic", bad_hs(b"NBDMAGIC" + struct.pack(">Q", 0x1234)),
             "Bad server magic received: 0x1234"),
        ]
        for what, hs, want in hs_rows:
            srv = evil.EvilServer(path, handshake=hs, timeout=5)
            try:
                r = add_node(c, unix(path))
                check(desc(r) == want, "%s: %r" % (what, r))
            finally:
                srv.close()
        srv = evil.EvilServer(path, size=1000, block_sizes=(512, 4096, 65536), on_request=good,
                              timeout=5)
        try:
            r = add_node(c, unix(path))
            check(desc(r) == "export size 1000 is not multiple of minimum block size 512",
                  "size 1000 after minimum 512: %r" % r)
        finally:
            srv.close()
        # A 1000-byte export without block sizes: reads of its end ask for
        # the bytes before it only.
        srv = evil.EvilServer(path, size=1000, on_request=good, timeout=5)
        try:
            check(add_node(c, unix(path)) == {"return": {}}, "1000-byte export")
            check(io(c, "n0", "read -P 0x01 0 1000") == "", "the whole export")
            reads = [(q.offset, q.length) for q in srv.requests if q.type == evil.CMD_READ]
            check(all(o + n <= 1000 for o, n in reads), "no request past the end: %r" % reads)
            c.cmd("blockdev-del", {"node-name": "n0"})
        finally:
            srv.close()
    finally:
        c.cmd("quit")
        stop(p)


def block_status_reply(cookie, context, length, flags=0):
    return evil.chunk(evil.FLAG_DONE, evil.TYPE_BLOCK_STATUS, cookie,
                      struct.pack(">III", context, length, flags))


def test_bad_block_status_and_yank(tmp):
    """Block-status replies the node refuses, seen through the program's own
    export of the node (nbdinfo --map asks it for block status), and a
    server that answers nothing: a peer's read through the export hangs
    until "yank" of the node, after which the program quits at once."""
    need_tool("nbdinfo", "libnbd-bin")
    p, c = start(tmp)
    path = os.path.join(tmp, "evil.sock")
    export = sock(tmp, "re.sock")
    try:
        r = c.cmd("nbd-server-start", {"addr": {"type": "unix", "data": {"path": export}}})
        check(r == {"return": {}}, "nbd-server-start %r" % r)
        rows = [
            ("zero length", lambda s, q: s.sendall(block_status_reply(q.cookie, 1, 0))),
            ("another context id", lambda s, q: s.sendall(block_status_reply(q.cookie, 7, 4096))),
            ("data chunk in block status",
             lambda s, q: s.sendall(data_reply(q.cookie, q.offset, b"\x01" * 8))),
        ]
        for what, bad in rows:
            def on_request(s, req, bad=bad):
                if req.type == evil.CMD_BLOCK_STATUS:
                    bad(s, req)
                else:
                    good(s, req)
            srv = evil.EvilServer(path, on_request=on_request, timeout=5)
            try:
                check(add_node(c, unix(path)) == {"return": {}}, "%s: blockdev-add" % what)
                r = c.cmd("block-export-add", {"type": "nbd", "id": "re", "node-name": "n0",
                                               "name": ""})
                check(r == {"return": {}}, "block-export-add %r" % r)
                out = tool(["nbdinfo", "--map", uri(export)], ok=False)
                check(out.returncode != 0, "%s: nbdinfo --map fails: %r" % (what, out.stdout))
                err = io(c, "n0", "read -P 0x01 0 4k")
                check("Input/output error" in err, "%s: the node has quit: %r" % (what, err))
                c.cmd("block-export-del", {"id": "re", "mode": "hard"})
                deadline = time.time() + 10
                while c.cmd("query-block-exports")["return"] and time.time() < deadline:
                    time.sleep(0.05)
                c.cmd("blockdev-del", {"node-name": "n0"})
            finally:
                srv.close()

        # Nothing answers: a peer's read hangs, yank ends it.
        srv = evil.EvilServer(path, on_request=lambda s, q: None, timeout=30)
        try:
            check(add_node(c, unix(path)) == {"return": {}}, "silent server: blockdev-add")
            r = c.cmd("block-export-add", {"type": "nbd", "id": "re", "node-name": "n0",
                                           "name": ""})
            check(r == {"return": {}}, "block-export-add %r" % r)
            reader = subprocess.Popen(["nbdcopy", "--connections=1", uri(export), "null:"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                      env=DEBIAN_ENV)
            time.sleep(1)
            check(reader.poll() is None, "the read hangs on the silent server")
            r = c.cmd("yank", {"instances": [{"type": "block-node", "node-name": "n0"}]})
            check(r == {"return": {}}, "yank %r" % r)
            reader.wait(timeout=10)
            check(reader.returncode != 0, "the read failed after the yank")
            t0 = time.time()
            c.cmd("quit")
            p.wait(timeout=20)
            check(time.time() - t0 < 5, "quit took %.1f s" % (time.time() - t0))
        finally:
            srv.close()
    finally:
        if p.poll() is None:
            c.cmd("quit")
        stop(p)


if __name__ == "__main__":
    run_tests("nbd-client-", [test_refusals, test_peer_table, test_block_status,
                              test_block_sizes, test_server_errors, test_open_timeout,
                              test_reconnect, test_bad_servers,
                              test_bad_block_status_and_yank])

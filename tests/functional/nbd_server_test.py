#!/usr/bin/env python3
"""The built-in NBD server of the real program against Debian's NBD peers:
nbdinfo listings and export details, nbdcopy round trips of raw and zcow2
nodes, nbdinfo --map of base:allocation (a sparse raw file's holes too),
zuvo:allocation-depth and a dirty bitmap, nbdsh scripts for simple
replies, the export-name-only handshake, the context listing and an
out-of-range read in non-strict mode, writes,
zeroes and trims, the connection limit and the handshake deadline, export
removal with clients attached, fio's pipelined verification, the command
refusals, the human monitor's four commands and the hostile-client table of
nbd_fuzz.py.  Arguments: the program."""
import json
import os
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import check, need_tool, run_tests, stop  # noqa: E402
import blockdev_test  # noqa: E402
from jobs import JobClient  # noqa: E402
from mirror_test import wait_event  # noqa: E402
import nbd_fuzz  # noqa: E402
import zcow2img  # noqa: E402

CLUSTER = 65536
# nbdsh runs "python3 -m nbd": Debian's own interpreter holds libnbd.
DEBIAN_ENV = dict(os.environ, PATH="/usr/bin:" + os.environ.get("PATH", ""))


def start(tmp, extra=()):
    p, c = blockdev_test.start(tmp, list(extra))
    return p, JobClient(c)


def desc(r):
    return r.get("error", {}).get("desc")


def sock_path(tmp, name="nbd.sock"):
    path = os.path.join(tmp, name)
    if os.path.exists(path):
        os.unlink(path)
    return path


def server_start(j, path, **opts):
    args = {"addr": {"type": "unix", "data": {"path": path}}}
    args.update(opts)
    r = j.cmd("nbd-server-start", args)
    check(r == {"return": {}}, "nbd-server-start: %r" % r)


def uri(path, export=""):
    return "nbd+unix:///%s?socket=%s" % (export, path)


def tool(cmd, timeout=60, ok=True, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)
    if ok:
        check(r.returncode == 0, "%s: %d %s" % (cmd[0], r.returncode, r.stderr.strip()))
    return r


def nbdsh(path, export, script, timeout=60):
    """Runs SCRIPT in Debian's nbdsh (its own Python, which holds libnbd) with
    h created; URI and EXPORT are in its globals.  Returns its stdout."""
    need_tool("nbdsh", "libnbd-bin")
    prelude = "URI = %r\nSOCK = %r\nEXPORT = %r\n" % (uri(path, export), path, export)
    r = tool(["nbdsh", "-c", prelude + script], timeout=timeout, env=DEBIAN_ENV)
    return r.stdout


def raw_file(tmp, name, data):
    path = os.path.join(tmp, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def zcow2_file(tmp, name, raw, **kw):
    img, _ = zcow2img.pack(raw, **kw)
    return raw_file(tmp, name, img)


def node(j, name, filename, fmt="raw", **more):
    args = {"driver": fmt, "node-name": name,
            "file": {"driver": "file", "filename": filename}}
    args.update(more)
    r = j.cmd("blockdev-add", args)
    check(r == {"return": {}}, "blockdev-add %s: %r" % (name, r))


def export(j, name, node_name, **more):
    args = {"type": "nbd", "id": name, "node-name": node_name}
    args.update(more)
    r = j.cmd("block-export-add", args)
    check(r == {"return": {}}, "block-export-add %s: %r" % (name, r))


def map_of(path, export, context=None):
    need_tool("nbdinfo", "libnbd-bin")
    cmd = ["nbdinfo", "--json", "--map" + ("=" + context if context else ""), uri(path, export)]
    return [(e["offset"], e["length"], e.get("description", str(e["type"])))
            for e in json.loads(tool(cmd).stdout)]


def test_listing_and_export_details(tmp):
    need_tool("nbdinfo", "libnbd-bin")
    disk = raw_file(tmp, "d.raw", os.urandom(1 << 20))
    p, j = start(tmp, ["-drive", "if=none,id=vd0,file=%s,format=raw" % disk])
    try:
        path = sock_path(tmp)
        server_start(j, path)
        r = j.cmd("nbd-server-add", {"device": "vd0", "writable": True,
                                     "description": "the first disk"})
        check(r == {"return": {}}, "nbd-server-add: %r" % r)
        r = j.cmd("blockdev-add", {"driver": "null-co", "node-name": "tiny", "size": 1000,
                                   "read-zeroes": True})
        check(r == {"return": {}}, "null-co: %r" % r)
        export(j, "tiny", "tiny")
        out = tool(["nbdinfo", "--list", uri(path)]).stdout
        check('export="vd0":' in out and 'export="tiny":' in out, "both listed: %s" % out)
        check("description: the first disk" in out, "the description is listed: %s" % out)
        check(out.index('export="vd0"') < out.index('export="tiny"'), "creation order")
        if os.path.exists("/usr/sbin/nbd-client"):
            # nbd-client's listing needs no kernel module; it speaks TCP only.
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
            s.close()
            r = j.cmd("nbd-server-stop")
            check(r == {"return": {}}, "stop: %r" % r)
            r = j.cmd("nbd-server-start", {"addr": {"type": "inet", "data": {
                "host": "127.0.0.1", "port": str(port)}}})
            check(r == {"return": {}}, "inet start: %r" % r)
            j.cmd("nbd-server-add", {"device": "vd0"})
            export(j, "tiny", "tiny")
            lst = tool(["/usr/sbin/nbd-client", "-l", "127.0.0.1", str(port)]).stdout
            check("vd0" in lst and "tiny" in lst, "nbd-client -l: %r" % lst)
            info = json.loads(tool(["nbdinfo", "--json",
                                    "nbd://127.0.0.1:%d/tiny" % port]).stdout)
        else:
            info = json.loads(tool(["nbdinfo", "--json", uri(path, "tiny")]).stdout)
        e = info["exports"][0]
        # The block layer counts lengths in whole sectors (a 1000-byte node
        # is 1024 bytes long); the export keeps whole 512-byte units of it.
        length = [n for n in j.cmd("query-named-block-nodes")["return"]
                  if n["node-name"] == "tiny"][0]["image"]["virtual-size"]
        check(e["export-size"] == length // 512 * 512 and length == 1024,
              "export size %r of a %r-byte node" % (e["export-size"], length))
        check(e["is_read_only"] is True and e["can_multi_conn"] is True, "flags: %r" % e)
        check(e["can_trim"] is False and e["can_zero"] is False, "read-only: no trim or zero")
        check(e["block_size_minimum"] == 1 and e["block_size_preferred"] == 4096 and
              e["block_size_maximum"] == 33554432, "block sizes: %r" % e)
    finally:
        stop(p)


def test_copy_round_trips(tmp):
    need_tool("nbdcopy", "libnbd-bin")
    size = 256 << 20
    disk = raw_file(tmp, "big.raw", os.urandom(size))
    zraw = bytearray(os.urandom(32 << 20))
    zraw[CLUSTER:4 * CLUSTER] = bytes(3 * CLUSTER)
    zdisk = zcow2_file(tmp, "z.zcow2", bytes(zraw))
    p, j = start(tmp)
    try:
        path = sock_path(tmp)
        server_start(j, path)
        node(j, "raw0", disk)
        node(j, "z0", zdisk, fmt="zcow2")
        export(j, "raw0", "raw0", writable=True)
        export(j, "z0", "z0", writable=True)
        out = os.path.join(tmp, "out.bin")
        for name, want in (("raw0", None), ("z0", bytes(zraw))):
            tool(["nbdcopy", uri(path, name), out], timeout=120)
            if want is None:
                tool(["cmp", out, disk])
            else:
                with open(out, "rb") as f:
                    check(f.read() == want, "%s copied out equals its content" % name)
            other = os.urandom(os.path.getsize(out))
            with open(out, "wb") as f:
                f.write(other)
            tool(["nbdcopy", out, uri(path, name)], timeout=120)
            if want is None:
                tool(["cmp", out, disk])
            else:
                back = os.path.join(tmp, "back.bin")
                tool(["nbdcopy", uri(path, name), back], timeout=120)
                tool(["cmp", out, back])
                os.unlink(back)
            os.unlink(out)
    finally:
        stop(p)
        for f in ("big.raw", "z.zcow2"):
            if os.path.exists(os.path.join(tmp, f)):
                os.unlink(os.path.join(tmp, f))


def test_maps(tmp):
    # Clusters: 0 data, 1 zero (a zero entry), 2 unallocated zeroes (the
    # writer leaves odd zero clusters unallocated), 3 data, rest zero.
    raw = bytearray(8 * CLUSTER)
    raw[0:CLUSTER] = os.urandom(CLUSTER)
    raw[3 * CLUSTER:4 * CLUSTER] = os.urandom(CLUSTER)
    zdisk = zcow2_file(tmp, "m.zcow2", bytes(raw))
    # A two-image chain: the base has clusters 0 and 1 (and zero entries),
    # the top 1 and 2.
    base = bytearray(8 * CLUSTER)
    base[0:2 * CLUSTER] = os.urandom(2 * CLUSTER)
    top = bytearray(base)
    top[CLUSTER:3 * CLUSTER] = os.urandom(2 * CLUSTER)
    # Zero clusters of the base: even ones zero entries (allocated), odd
    # ones unallocated.
    base_path = zcow2_file(tmp, "base.zcow2", bytes(base))
    top_path = zcow2_file(tmp, "top.zcow2", bytes(top), backing=base_path,
                          backing_format="zcow2", backing_data=bytes(base),
                          zero_clusters=False)
    disk = raw_file(tmp, "b.raw", bytes(64 * CLUSTER))
    p, j = start(tmp)
    try:
        path = sock_path(tmp)
        server_start(j, path)
        node(j, "m", zdisk, fmt="zcow2")
        export(j, "m", "m", writable=True)
        got = map_of(path, "m")
        kinds = {}
        for off, length, kind in got:
            for c in range(off // CLUSTER, (off + length) // CLUSTER):
                kinds[c] = kind
        check(kinds.get(0) == "data" and kinds.get(3) == "data", "data clusters: %r" % got)
        check("zero" in kinds.get(1, "") and "zero" in kinds.get(2, ""),
              "zero clusters: %r" % got)
        check(kinds.get(2) == "hole,zero", "an unallocated cluster is a hole: %r" % got)
        r = j.cmd("blockdev-add", {"driver": "zcow2", "node-name": "top",
                                   "file": {"driver": "file", "filename": top_path}})
        check(r == {"return": {}}, "chain: %r" % r)
        export(j, "top", "top", **{"allocation-depth": True})
        depth = {}
        for off, length, kind in map_of(path, "top", "zuvo:allocation-depth"):
            for c in range(off // CLUSTER, (off + length) // CLUSTER):
                depth[c] = kind
        check([depth.get(c) for c in range(5)] == ["2", "1", "1", "0", "2"],
              "depths 2, 1, 1, 0, 2: %r" % depth)

        # A sparse raw file, its holes made by the host's tools: holes are
        # "hole,zero", written blocks "data".
        sparse = os.path.join(tmp, "s.raw")
        subprocess.run(["truncate", "-s", str(16 * CLUSTER), sparse], check=True)
        with open(sparse, "r+b") as f:
            f.seek(2 * CLUSTER)
            f.write(os.urandom(4 * CLUSTER))
        subprocess.run(["fallocate", "-p", "-o", str(3 * CLUSTER), "-l", str(CLUSTER), sparse],
                       check=True)
        node(j, "sp", sparse)
        export(j, "sp", "sp")
        want = [(0, 2 * CLUSTER, "hole,zero"), (2 * CLUSTER, CLUSTER, "data"),
                (3 * CLUSTER, CLUSTER, "hole,zero"), (4 * CLUSTER, 2 * CLUSTER, "data"),
                (6 * CLUSTER, 10 * CLUSTER, "hole,zero")]
        got = map_of(path, "sp")
        check(got == want, "sparse raw map %r, made %r" % (got, want))

        node(j, "b", disk)
        r = j.cmd("block-dirty-bitmap-add", {"node": "b", "name": "b0",
                                             "granularity": CLUSTER})
        check(r == {"return": {}}, "bitmap: %r" % r)
        export(j, "b", "b", writable=True, bitmaps=["b0"])
        writes = [(5 * CLUSTER + 100, 10), (6 * CLUSTER, CLUSTER), (20 * CLUSTER - 1, 2),
                  (40 * CLUSTER, 3 * CLUSTER + 7)]
        nbdsh(path, "b", "h.connect_uri(URI)\n" + "".join(
            "h.pwrite(b'x' * %d, %d)\n" % (n, off) for off, n in writes))
        dirty = set()
        for off, n in writes:
            dirty.update(range(off // CLUSTER, (off + n - 1) // CLUSTER + 1))
        want = []
        for c in range(64):
            kind = "1" if c in dirty else "0"  # NBD_STATE_DIRTY
            if want and want[-1][2] == kind:
                want[-1] = (want[-1][0], want[-1][1] + CLUSTER, kind)
            else:
                want.append((c * CLUSTER, CLUSTER, kind))
        got = map_of(path, "b", "zuvo:dirty-bitmap:b0")
        check(got == want, "dirty map %r, model %r" % (got, want))
    finally:
        stop(p)


NBDSH_MODES = r"""
import errno
h.set_request_structured_replies(False)
h.connect_uri(URI)
assert not h.get_structured_replies_negotiated()
assert h.pread(512, 0) == bytes(512)
h.shutdown()

h = nbd.NBD()
h.set_handshake_flags(0)
h.set_export_name(EXPORT)
h.connect_unix(SOCK)
assert h.get_protocol() == "newstyle", h.get_protocol()
assert h.get_size() == 1 << 20
h.shutdown()

h = nbd.NBD()
h.set_opt_mode(True)
h.connect_uri(URI)
seen = []
h.opt_list_meta_context(lambda name: seen.append(name))
print("contexts", sorted(seen))
h.opt_abort()

h = nbd.NBD()
h.set_strict_mode(0)
h.connect_uri(URI)
try:
    h.pread(4096, (1 << 20) - 512)
    raise AssertionError("a read past the end succeeded")
except nbd.Error as e:
    assert e.errnum == errno.EINVAL, e
assert h.pread(512, 0) == bytes(512)
print("strict-ok")
h.pwrite(b"abc" * 1000, 8192)
h.zero(65536, 65536)
h.trim(65536, 131072)
h.flush()
assert h.pread(3000, 8192) == b"abc" * 1000
assert h.pread(65536, 65536) == bytes(65536)
print("io-ok")
h.shutdown()
"""


def test_nbdsh_modes_and_requests(tmp):
    disk = raw_file(tmp, "s.raw", bytes(1 << 20))
    p, j = start(tmp)
    try:
        path = sock_path(tmp)
        server_start(j, path)
        node(j, "s", disk)
        r = j.cmd("block-dirty-bitmap-add", {"node": "s", "name": "m1"})
        check(r == {"return": {}}, "bitmap: %r" % r)
        export(j, "s", "s", writable=True, bitmaps=["m1"], **{"allocation-depth": True})
        out = nbdsh(path, "s", NBDSH_MODES)
        check("contexts ['base:allocation', 'zuvo:allocation-depth', "
              "'zuvo:dirty-bitmap:m1']" in out, "context listing: %s" % out)
        check("strict-ok" in out and "io-ok" in out, "nbdsh: %s" % out)
        with open(disk, "rb") as f:
            data = f.read()
        check(data[8192:11192] == b"abc" * 1000, "the write reached the file")
    finally:
        stop(p)


def serve_drive(tmp, name, **opts):
    """The program with one zeroed 1 MiB drive vd0 exported by nbd-server-add."""
    disk = raw_file(tmp, name, bytes(1 << 20))
    p, j = start(tmp, ["-drive", "if=none,id=vd0,file=%s,format=raw" % disk])
    path = sock_path(tmp)
    server_start(j, path, **opts)
    j.cmd("nbd-server-add", {"device": "vd0"})
    return p, j, path


def test_connection_limit_and_deadline(tmp):
    p, j, path = serve_drive(tmp, "l.raw", **{"max-connections": 2})
    try:
        hold = "h.connect_uri(URI)\nimport sys\nsys.stdin.read()\n"
        holders = [subprocess.Popen(["nbdsh", "-c", "URI = %r\n" % uri(path, "vd0") + hold],
                                    stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, env=DEBIAN_ENV)
                   for _ in range(2)]
        time.sleep(1)
        third = subprocess.Popen(["nbdinfo", "--size", uri(path, "vd0")],
                                 stdout=subprocess.PIPE, text=True)
        time.sleep(1.5)
        check(third.poll() is None, "a third client waits while two are connected")
        holders[0].stdin.close()
        holders[0].wait(10)
        out, _ = third.communicate(timeout=20)
        check(out.strip() == str(1 << 20), "the third client is served: %r" % out)
        holders[1].stdin.close()
        holders[1].wait(10)
        r = j.cmd("nbd-server-stop")
        check(r == {"return": {}}, "stop: %r" % r)

        # A limit of one: no multi-conn.  A client that sends nothing is
        # dropped at the deadline.
        server_start(j, path, **{"max-connections": 1})
        j.cmd("nbd-server-add", {"device": "vd0"})
        info = json.loads(tool(["nbdinfo", "--json", uri(path, "vd0")]).stdout)
        check(info["exports"][0]["can_multi_conn"] is False, "limit 1: no multi-conn")
        s = socket.socket(socket.AF_UNIX)
        s.connect(path)
        s.settimeout(20)
        t0 = time.monotonic()
        greeting = s.recv(18)
        check(greeting[:8] == b"NBDMAGIC", "greeting: %r" % greeting)
        rest = s.recv(1)
        took = time.monotonic() - t0
        s.close()
        check(rest == b"" and 9 <= took <= 14, "dropped after the 10 s deadline (%.1f s)" % took)
    finally:
        stop(p)


def test_export_removal_with_clients(tmp):
    p, j, path = serve_drive(tmp, "r.raw")
    try:
        hold = ("h.connect_uri(URI)\nimport sys\nprint('connected', flush=True)\n"
                "sys.stdin.readline()\n"
                "try:\n    h.pread(512, 0)\n    print('read-ok')\n"
                "except nbd.Error:\n    print('read-failed')\n")
        holder = subprocess.Popen(["nbdsh", "-c", "URI = %r\n" % uri(path, "vd0") + hold],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                  env=DEBIAN_ENV)
        check(holder.stdout.readline().strip() == "connected", "the client is attached")
        r = j.cmd("block-export-del", {"id": "vd0"})
        check(desc(r) == "export 'vd0' still in use", "safe mode refuses: %r" % r)
        r = j.cmd("nbd-server-remove", {"name": "vd0", "mode": "hard"})
        check(r == {"return": {}}, "hard: %r" % r)
        ev = wait_event(j, "BLOCK_EXPORT_DELETED", 10)
        check(ev["data"] == {"id": "vd0"}, "event: %r" % ev)
        out, _ = holder.communicate("\n", timeout=20)
        check("read-failed" in out, "the client was disconnected: %r" % out)
        check(j.cmd("query-block-exports") == {"return": []}, "no export left")
        time.sleep(0.3)
        j.cmd("query-block-exports")
        check(not any(e["event"] == "BLOCK_EXPORT_DELETED" for e in j.events),
              "one event only: %r" % j.events)

        # Stopping the server with a client attached removes every export.
        j.cmd("nbd-server-add", {"device": "vd0"})
        node(j, "other", raw_file(tmp, "r2.raw", bytes(65536)))
        export(j, "other", "other")
        holder = subprocess.Popen(["nbdsh", "-c", "URI = %r\n" % uri(path, "vd0") + hold],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                  env=DEBIAN_ENV)
        check(holder.stdout.readline().strip() == "connected", "the client is attached")
        r = j.cmd("nbd-server-stop")
        check(r == {"return": {}}, "stop: %r" % r)
        ids = sorted(wait_event(j, "BLOCK_EXPORT_DELETED", 10)["data"]["id"] for _ in range(2))
        check(ids == ["other", "vd0"], "an event per export: %r" % ids)
        out, _ = holder.communicate("\n", timeout=20)
        check("read-failed" in out, "stop disconnected the client: %r" % out)
        check(not os.path.exists(path) or
              subprocess.run(["nbdinfo", "--size", uri(path, "vd0")], capture_output=True,
                             timeout=20).returncode != 0, "nothing listens any more")
    finally:
        stop(p)


def test_iothread_export(tmp):
    """An export in an I/O thread, four connections at once each way."""
    need_tool("nbdcopy", "libnbd-bin")
    disk = raw_file(tmp, "io.raw", os.urandom(32 << 20))
    p, j = start(tmp, ["-object", "iothread,id=io0"])
    try:
        path = sock_path(tmp)
        server_start(j, path)
        node(j, "io", disk)
        export(j, "io", "io", writable=True, iothread="io0", **{"fixed-iothread": True})
        out = os.path.join(tmp, "io-out.raw")
        tool(["nbdcopy", "--connections=4", uri(path, "io"), out])
        tool(["cmp", out, disk])
        with open(out, "wb") as f:
            f.write(os.urandom(32 << 20))
        tool(["nbdcopy", "--connections=4", out, uri(path, "io")])
        tool(["cmp", out, disk])
        check(j.cmd("block-export-del", {"id": "io"}) == {"return": {}}, "del")
        check(wait_event(j, "BLOCK_EXPORT_DELETED", 10)["data"] == {"id": "io"}, "deleted")
        os.unlink(out)
    finally:
        stop(p)


def test_pull_backup_through_snapshot_access(tmp):
    """Fleecing: a copy-before-write filter over the source, a
    snapshot-access node over the filter; writes through the writable export
    of the filter reach the source while nbdcopy of the snapshot's export
    still gives the data at the filter's insertion."""
    size = 4 << 20
    old = os.urandom(size)
    src = raw_file(tmp, "fl-src.raw", old)
    tgt = raw_file(tmp, "fl-tgt.raw", bytes(size))
    p, j = start(tmp)
    try:
        path = sock_path(tmp)
        server_start(j, path)
        node(j, "src", src)
        node(j, "tgt", tgt)
        for args in ({"driver": "copy-before-write", "node-name": "fl", "file": "src",
                      "target": "tgt"},
                     {"driver": "snapshot-access", "node-name": "snap", "file": "fl"}):
            r = j.cmd("blockdev-add", args)
            check(r == {"return": {}}, "%s: %r" % (args["driver"], r))
        export(j, "fl", "fl", writable=True)
        export(j, "snap", "snap")
        writes = [(0, 4096), (65536 + 512, 70000), (size - 8192, 8192)]
        nbdsh(path, "fl", "h.connect_uri(URI)\n" + "".join(
            "h.pwrite(b'N' * %d, %d)\n" % (n, off) for off, n in writes) + "h.flush()\n")
        new = bytearray(old)
        for off, n in writes:
            new[off:off + n] = b"N" * n
        out = os.path.join(tmp, "fl-out.raw")
        tool(["nbdcopy", uri(path, "snap"), out])
        with open(out, "rb") as f:
            check(f.read() == old, "the snapshot's export keeps the data at insertion")
        with open(src, "rb") as f:
            check(f.read() == bytes(new), "the writes reached the source")
        os.unlink(out)
    finally:
        stop(p)


def test_fio_pipelined_verify(tmp):
    need_tool("fio", "fio")
    size = 96 << 20
    disk = raw_file(tmp, "f.raw", bytes(size))
    p, j = start(tmp)
    try:
        path = sock_path(tmp)
        server_start(j, path)
        node(j, "f", disk)
        export(j, "f", "f", writable=True)
        r = tool(["fio", "--name=nbd", "--ioengine=nbd", "--uri=" + uri(path, "f"),
                  "--rw=randrw", "--bsrange=4k-1m", "--iodepth=16", "--size=%d" % size,
                  "--io_size=%d" % (192 << 20), "--verify=crc32c", "--verify_fatal=1",
                  "--verify_state_save=0",
                  "--output-format=json"], timeout=120)
        res = json.loads(r.stdout[r.stdout.index("{"):])
        job = res["jobs"][0]
        check(job["error"] == 0, "fio verification passed: %r" % job["error"])
    finally:
        stop(p)
        os.unlink(disk)


def test_command_refusals(tmp):
    disk = raw_file(tmp, "c.raw", bytes(1 << 20))
    p, j = start(tmp, ["-drive", "if=none,id=ro0,file=%s,format=raw,readonly=on" % disk,
                       "-object", "iothread,id=io0"])
    try:
        path = sock_path(tmp)
        r = j.cmd("query-block")["return"]
        ro_node = r[0]["inserted"]["node-name"]
        r = j.cmd("block-export-add", {"type": "nbd", "id": "e0", "node-name": ro_node})
        check(desc(r) == "NBD server not running", "no server: %r" % r)
        check(desc(j.cmd("nbd-server-stop")) == "NBD server not running", "stop when stopped")
        for creds, want in (("nothing", "No TLS credentials with id 'nothing'"),
                            ("io0", "Object with id 'io0' is not TLS credentials")):
            r = j.cmd("nbd-server-start", {"addr": {"type": "unix", "data": {"path": path}},
                                           "tls-creds": creds})
            check(desc(r) == want, "tls-creds %s: %r" % (creds, r))
        r = j.cmd("object-add", {"zom-type": "tls-creds-anon", "id": "t0", "endpoint": "server"})
        check(desc(r) == "TLS credentials support requires GNUTLS", "no TLS library: %r" % r)
        server_start(j, path)
        r = j.cmd("nbd-server-start", {"addr": {"type": "unix", "data": {"path": path}}})
        check(desc(r) == "NBD server already running", "twice: %r" % r)
        rows = [
            ({"id": "1abc"}, "Invalid block export id"),
            ({"writable": True}, "Cannot export read-only node as writable"),
            ({"name": "x" * 4097}, "export name '%s' too long" % ("x" * 4097)),
            ({"bitmaps": ["nope"]}, "Bitmap 'nope' is not found"),
            ({"iothread": ["io0"], "fixed-iothread": True},
             "Cannot use fixed-iothread for a multi-threaded export"),
            ({"iothread": []}, "The set of I/O threads must not be empty"),
            ({"iothread": "nope"}, 'iothread "nope" not found'),
            ({"iothread": ["io0"]}, "NBD export does not support multi-threading"),
            ({"node-name": "nope"}, "Cannot find device='' nor node-name='nope'"),
        ]
        for extra, want in rows:
            args = {"type": "nbd", "id": "e0", "node-name": ro_node}
            args.update(extra)
            r = j.cmd("block-export-add", args)
            check(desc(r) == want, "%r: %r" % (extra, r))
        check(j.cmd("query-block-exports") == {"return": []}, "the refusals left nothing")
        # nbd-server-add exports a read-only drive read-only even when asked
        # for writable; block-export-add ids are unique; deletion refusals.
        r = j.cmd("nbd-server-add", {"device": "ro0", "writable": True})
        check(r == {"return": {}}, "read-only drive, writable asked: %r" % r)
        info = json.loads(tool(["nbdinfo", "--json", uri(path, "ro0")]).stdout)
        check(info["exports"][0]["is_read_only"] is True, "exported read-only")
        r = j.cmd("block-export-add", {"type": "nbd", "id": "ro0", "node-name": ro_node,
                                       "name": "second"})
        check(desc(r) == "Block export id 'ro0' is already in use", "dup id: %r" % r)
        r = j.cmd("block-export-add", {"type": "nbd", "id": "e1", "node-name": ro_node,
                                       "name": "ro0"})
        check(desc(r) == "NBD server already has export named 'ro0'", "dup name: %r" % r)
        r = j.cmd("block-export-add", {"type": "nbd", "id": "e2", "node-name": ro_node,
                                       "name": "second"})
        check(r == {"return": {}}, "second export: %r" % r)
        ids = [e["id"] for e in j.cmd("query-block-exports")["return"]]
        check(ids == ["e2", "ro0"], "newest first: %r" % ids)
        check(desc(j.cmd("block-export-del", {"id": "nope"})) == "Export 'nope' is not found",
              "unknown export")
        check(desc(j.cmd("nbd-server-remove", {"name": "nope"})) == "Export 'nope' is not found",
              "unknown NBD export")
        check(j.cmd("block-export-del", {"id": "e2"}) == {"return": {}}, "del e2")
    finally:
        stop(p)


def test_human_monitor(tmp):
    disk = raw_file(tmp, "h.raw", bytes(1 << 20))
    disk2 = raw_file(tmp, "h2.raw", bytes(1 << 20))
    p, j = start(tmp, ["-drive", "if=none,id=vd0,file=%s,format=raw" % disk,
                       "-drive", "if=none,id=vd1,file=%s,format=raw" % disk2])
    try:
        class Hmp:
            @staticmethod
            def hmp(line):
                r = j.cmd("human-monitor-command", {"command-line": line})
                return r["return"].replace("\r\n", "\n") if "return" in r else r
        c = Hmp
        sock = os.path.join(tmp, "n.sock")
        out = c.hmp("nbd_server_start -w unix:n.sock")
        check("-w only valid together with -a" in str(out), "-w without -a: %r" % out)
        check(not os.path.exists(sock), "nothing started")
        check(c.hmp("nbd_server_start unix:n.sock") == "", "start")
        check(c.hmp("nbd_server_add -w vd0") == "", "add")
        info = json.loads(tool(["nbdinfo", "--json", uri(sock, "vd0")]).stdout)
        check(info["exports"][0]["is_read_only"] is False, "-w exports writable")
        check(c.hmp("nbd_server_remove -f vd0") == "", "remove")
        wait_event(j, "BLOCK_EXPORT_DELETED", 10)
        check(c.hmp("nbd_server_stop") == "", "stop")
        out = c.hmp("nbd_server_stop")
        check("NBD server not running" in str(out), "stop twice: %r" % out)
        check(c.hmp("nbd_server_start -a unix:n.sock") == "", "start -a")
        lst = tool(["nbdinfo", "--list", "--json", uri(sock)]).stdout
        names = sorted(e["export-name"] for e in json.loads(lst)["exports"])
        check(names == ["vd0", "vd1"], "-a exports every drive: %r" % names)
        check(c.hmp("nbd_server_stop") == "", "stop again")
    finally:
        stop(p)


def test_hostile_clients(tmp):
    # An empty zcow2 image: its clusters read as holes until written.
    disk = zcow2_file(tmp, "x.zcow2", bytes(1 << 20))
    p, j = start(tmp)
    try:
        path = sock_path(tmp)
        server_start(j, path, **{"max-connections": 0})
        node(j, "x", disk, fmt="zcow2")
        export(j, "x", "x", writable=True)
        nbd_fuzz.run(path, "x", 1 << 20, check)
        with open("/proc/%d/status" % p.pid) as f:
            peak = [line for line in f if line.startswith("VmHWM")]
        print("peak resident size after the table:", peak[0].split(":")[1].strip(), flush=True)
        r = tool(["nbdinfo", "--size", uri(path, "x")])
        check(r.stdout.strip() == str(1 << 20), "still serving after the table")
    finally:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
        _, err = p.communicate(timeout=30)
    for want in nbd_fuzz.EXPECTED_MESSAGES:
        check(want in err, "printed %r" % want)


if __name__ == "__main__":
    run_tests("zuvo-nbd-", [
        test_listing_and_export_details,
        test_copy_round_trips,
        test_maps,
        test_nbdsh_modes_and_requests,
        test_connection_limit_and_deadline,
        test_export_removal_with_clients,
        test_iothread_export,
        test_pull_backup_through_snapshot_access,
        test_fio_pipelined_verify,
        test_command_refusals,
        test_human_monitor,
    ])

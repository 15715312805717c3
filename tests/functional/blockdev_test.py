#!/usr/bin/env python3
"""Block nodes managed by node name through the real program: "-blockdev"
in both syntaxes over an ext2 image from mke2fs, the named-node and drive
queries checked against the host's own view of the file, deletion order,
start-up refusals, inactive nodes while an incoming migration waits, the
dirty-bitmap commands with a digest computed here from writes of the test
protocol's I/O commands, resizing, and the schema's node-option branches.
Arguments: the program."""
import hashlib
import json
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Client, check, need_tool, run_tests, run_tool, stop  # noqa: E402
from drive_test import Protocol, image, run  # noqa: E402

PROG = sys.argv[1]
ZTEST = ["-machine", "none", "-accel", "ztest", "-nodefaults", "-display", "none", "-m", "32M"]


def start(tmp, extra):
    path = os.path.join(tmp, "zmp.sock")
    if os.path.exists(path):
        os.unlink(path)
    p = subprocess.Popen([PROG] + ZTEST + extra + ["-zmp", "unix:%s,server=on,wait=off" % path],
                         cwd=tmp, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    c = Client(path)
    c.negotiate()
    return p, c


def ext2_image(tmp):
    need_tool("mke2fs", "e2fsprogs")
    src = os.path.join(tmp, "src")
    os.makedirs(src, exist_ok=True)
    with open(os.path.join(src, "hello.txt"), "w") as f:
        f.write("hello from the host\n" * 100)
    disk = os.path.join(tmp, "ext2.img")
    run_tool(["mke2fs", "-q", "-F", "-t", "ext2", "-d", src, disk, "4M"], "mke2fs")
    return disk


def error_desc(r):
    return r.get("error", {}).get("desc")


def test_blockdev_nodes_and_queries(tmp):
    disk = ext2_image(tmp)
    raw = json.dumps({"driver": "raw", "node-name": "d0", "file": "f0"})
    p, c = start(tmp, ["-blockdev", "file,node-name=f0,filename=%s" % disk, "-blockdev", raw])
    try:
        r = c.cmd("query-named-block-nodes")
        nodes = r.get("return", [])
        check([n["node-name"] for n in nodes] == ["d0", "f0"],
              "the last named node first: %r" % [n.get("node-name") for n in nodes])
        d0, f0 = nodes
        st = os.stat(disk)
        out = subprocess.run(["stat", "-c", "%s %b", disk], capture_output=True, text=True)
        size, blocks = map(int, out.stdout.split())
        check(size == st.st_size, "stat agrees with Python")
        for n in (d0, f0):
            check(n["image"]["virtual-size"] == size,
                  "%s: virtual-size %r == %d" % (n["node-name"], n["image"]["virtual-size"], size))
            check(n["image"]["actual-size"] == blocks * 512,
                  "%s: actual-size %r == %d" % (n["node-name"], n["image"].get("actual-size"),
                                                blocks * 512))
        check(d0["drv"] == "raw" and f0["drv"] == "file", "drivers: %r %r" % (d0["drv"], f0["drv"]))
        check(d0["children"] == [{"child": "file", "node-name": "f0"}],
              "d0's child is f0: %r" % d0["children"])
        check(f0["children"] == [], "f0 has no children")
        check(d0["backing_file_depth"] == 0 and "backing_file" not in d0, "no backing file")
        check(d0["cache"] == {"writeback": True, "direct": False, "no-flush": False},
              "cache of a node without a backend: %r" % d0["cache"])
        check(d0["active"] is True and d0["ro"] is False, "active and writable")
        check("dirty-bitmaps" not in d0 and "bps_max" not in d0 and "group" not in d0,
              "no optional members without a reason: %r" % sorted(d0))
        check(d0["image"]["format"] == "raw" and "backing-image" not in d0["image"],
              "image record: %r" % d0["image"])
        lim = d0["image"]["limits"]
        for key in ("request-alignment", "max-iov", "min-mem-alignment", "opt-mem-alignment"):
            check(key in lim, "limits always carry %s: %r" % (key, lim))

        r = c.cmd("query-block")
        check(r == {"return": []}, "no drive, nothing in query-block: %r" % r)

        r = c.cmd("blockdev-del", {"node-name": "f0"})
        check(error_desc(r) == "Block device f0 is in use", "f0 is used by d0: %r" % r)
        r = c.cmd("blockdev-del", {"node-name": "nx"})
        check(error_desc(r) == "Failed to find node with node-name='nx'", "unknown: %r" % r)
        r = c.cmd("blockdev-add", {"driver": "raw", "file": "f0"})
        check(error_desc(r) == "'node-name' must be specified for the root node",
              "no node-name: %r" % r)
        r = c.cmd("blockdev-add", {"driver": "raw", "node-name": "x", "file": "f0", "backing": None})
        check("backing" in (error_desc(r) or ""), "raw has no backing member: %r" % r)
        r = c.cmd("blockdev-add", {"driver": "raw", "node-name": "x", "file": None})
        check(error_desc(r) == "Invalid parameter type for 'file', expected: BlockdevRef",
              "null is no BlockdevRef: %r" % r)
        check(c.cmd("blockdev-del", {"node-name": "d0"}) == {"return": {}}, "d0 goes first")
        check(c.cmd("blockdev-del", {"node-name": "f0"}) == {"return": {}}, "then f0")
        r = c.cmd("query-named-block-nodes")
        check(r == {"return": []}, "nothing left: %r" % r)

        # Every driver this build registers has its node-option branch.
        r = c.cmd("query-zmp-schema")
        schema = {e["name"]: e for e in r["return"]}
        drivers = next(e for e in schema.values() if e.get("meta-type") == "enum" and
                       "snapshot-access" in e.get("values", []) and len(e["values"]) == 41)
        check(drivers["values"][11] == "snapshot-access", "snapshot-access is 11")
        opts = next(e for e in schema.values() if e.get("meta-type") == "object" and
                    e.get("tag") == "driver" and
                    any(m["name"] == "node-name" for m in e.get("members", [])))
        # Every listed driver has a branch with members, built here or not,
        # in the union's declared order.
        empty = next(e["name"] for e in schema.values() if e.get("meta-type") == "object" and
                     not e.get("members") and not e.get("variants"))
        check(all(v["type"] != empty for v in opts["variants"]), "no driver on the empty object")
        cases = [v["case"] for v in opts["variants"]]
        check(cases == ["blkdebug", "blklogwrites", "blkverify", "blkreplay", "bochs", "cloop",
                        "compress", "copy-before-write", "copy-on-read", "dmg", "file", "ftp",
                        "ftps", "host_cdrom", "host_device", "http", "https", "iscsi", "luks",
                        "nbd", "nfs", "null-aio", "null-co", "nvme", "parallels", "preallocate",
                        "zcow2", "zcow", "zed", "quorum", "raw", "rbd", "replication",
                        "snapshot-access", "ssh", "throttle", "vdi", "vhdx", "vmdk", "vpc",
                        "vvfat"],
              "branches in the schema's order: %r" % cases)
        c.close()
    finally:
        stop(p)


def test_startup_refusals_and_incoming(tmp):
    disk = image(os.path.join(tmp, "disk.img"), 1 << 20)
    rc, _, err = run(ZTEST + ["-blockdev", "driver=file,filename=%s" % disk], tmp)
    check(rc == 1, "a -blockdev without node-name exits 1: %d" % rc)
    check("-blockdev driver=file" in err and
          "'node-name' must be specified for the root node" in err,
          "the message names the option: %r" % err)
    rc, _, err = run(ZTEST + ["-blockdev", "driver=nosuch,node-name=x"], tmp)
    check(rc == 1 and "nosuch" in err, "an unknown driver: %d %r" % (rc, err))
    rc, out, _ = run(ZTEST + ["-blockdev", "help"], tmp)
    check(rc == 0 and "file" in out and "raw" in out, "-blockdev help lists drivers")

    p, c = start(tmp, ["-incoming", "defer"])
    try:
        r = c.cmd("blockdev-add", {"driver": "file", "node-name": "f1", "filename": disk})
        check(r == {"return": {}}, "blockdev-add while waiting: %r" % r)
        nodes = c.cmd("query-named-block-nodes")["return"]
        check(nodes[0]["active"] is False, "a new node is inactive: %r" % nodes[0]["active"])
        c.close()
    finally:
        stop(p)


def model_digest(size, granularity, dirty):
    """SHA-256 of the bitmap's 32-bit word array: bit i of word w is chunk
    32 * w + i."""
    nbits = (size + granularity - 1) // granularity
    words = [0] * ((nbits + 31) // 32)
    for chunk in dirty:
        words[chunk // 32] |= 1 << (chunk % 32)
    return hashlib.sha256(b"".join(struct.pack("<I", w) for w in words)).hexdigest()


def test_bitmaps_and_resize(tmp):
    size = 2 << 20
    disk = image(os.path.join(tmp, "disk.img"), size)
    path = os.path.join(tmp, "zmp.sock")
    proto = Protocol(tmp, ["-drive", "if=none,id=d0,file=%s,format=raw" % disk,
                           "-zmp", "unix:%s,server=on,wait=off" % path])
    try:
        c = Client(path)
        c.negotiate()
        gran = 65536
        for g, ok in ((512, True), (511, False), (1536, False)):
            r = c.cmd("block-dirty-bitmap-add", {"node": "d0", "name": "g%d" % g,
                                                 "granularity": g})
            if ok:
                check(r == {"return": {}}, "granularity %d accepted: %r" % (g, r))
            else:
                check(error_desc(r) == "Granularity must be power of 2 and at least 512",
                      "granularity %d refused: %r" % (g, r))
        check(c.cmd("block-dirty-bitmap-remove", {"node": "d0", "name": "g512"}) ==
              {"return": {}}, "removed")
        r = c.cmd("block-dirty-bitmap-add", {"node": "d0", "name": "b0", "granularity": gran})
        check(r == {"return": {}}, "b0 added: %r" % r)
        r = c.cmd("block-dirty-bitmap-add", {"node": "d0", "name": "b1", "granularity": gran,
                                             "disabled": True})
        check(r == {"return": {}}, "b1 added disabled: %r" % r)

        writes = [(0, 4096), (65536 * 3 + 100, 70000), (size - 512, 512)]
        dirty = set()
        for off, length in writes:
            proto.io("d0", "write -q %d %d" % (off, length))
            dirty.update(range(off // gran, (off + length - 1) // gran + 1))
        r = c.cmd("x-debug-block-dirty-bitmap-sha256", {"node": "d0", "name": "b0"})
        want = model_digest(size, gran, dirty)
        check(r.get("return", {}).get("sha256") == want,
              "digest %r equals the model's %s" % (r, want))
        info = c.cmd("query-block")["return"][0]
        bms = {b["name"]: b for b in info["inserted"]["dirty-bitmaps"]}
        check(bms["b0"]["count"] == len(dirty) * gran and bms["b0"]["recording"] is True,
              "b0 count and recording: %r" % bms["b0"])
        check(bms["b1"]["count"] == 0 and bms["b1"]["recording"] is False, "b1 disabled")

        r = c.cmd("block-dirty-bitmap-merge", {"node": "d0", "target": "b1",
                                               "bitmaps": ["b0", "nosuch"]})
        check(error_desc(r) == "Dirty bitmap 'nosuch' not found", "second source fails: %r" % r)
        r = c.cmd("x-debug-block-dirty-bitmap-sha256", {"node": "d0", "name": "b1"})
        check(r["return"]["sha256"] == model_digest(size, gran, set()),
              "a failed merge leaves the target as it was")
        r = c.cmd("block-dirty-bitmap-merge", {"node": "d0", "target": "b1",
                                               "bitmaps": [{"node": "d0", "name": "b0"}]})
        check(r == {"return": {}}, "merge: %r" % r)
        r = c.cmd("x-debug-block-dirty-bitmap-sha256", {"node": "d0", "name": "b1"})
        check(r["return"]["sha256"] == want, "merged target has b0's bits")

        check(c.cmd("block-dirty-bitmap-clear", {"node": "d0", "name": "b0"}) == {"return": {}},
              "clear")
        r = c.cmd("x-debug-block-dirty-bitmap-sha256", {"node": "d0", "name": "b0"})
        check(r["return"]["sha256"] == model_digest(size, gran, set()), "cleared")
        check(c.cmd("block-dirty-bitmap-disable", {"node": "d0", "name": "b0"}) ==
              {"return": {}}, "disable")
        proto.io("d0", "write -q 0 512")
        r = c.cmd("x-debug-block-dirty-bitmap-sha256", {"node": "d0", "name": "b0"})
        check(r["return"]["sha256"] == model_digest(size, gran, set()),
              "a disabled bitmap records nothing")
        check(c.cmd("block-dirty-bitmap-enable", {"node": "d0", "name": "b0"}) ==
              {"return": {}}, "enable")
        for name in ("b0", "b1"):
            check(c.cmd("block-dirty-bitmap-remove", {"node": "d0", "name": name}) ==
                  {"return": {}}, "remove %s" % name)
        r = c.cmd("block-dirty-bitmap-remove", {"node": "d0", "name": "b0"})
        check(error_desc(r) == "Dirty bitmap 'b0' not found", "gone: %r" % r)
        r = c.cmd("block-dirty-bitmap-add", {"node": "nx", "name": "b"})
        check(error_desc(r) == "Cannot find device='nx' nor node-name='nx'", "node: %r" % r)
        r = c.cmd("block-dirty-bitmap-add", {"node": "d0", "name": ""})
        check(error_desc(r) == "Bitmap name cannot be empty", "empty name: %r" % r)

        r = c.cmd("block_resize", {"device": "d0", "size": -1})
        check(error_desc(r) == "Parameter 'size' expects a >0 size", "negative: %r" % r)
        r = c.cmd("block_resize", {"device": "d0", "size": 3 << 20})
        check(r == {"return": {}}, "resize: %r" % r)
        check(os.stat(disk).st_size == 3 << 20, "stat sees 3 MiB: %d" % os.stat(disk).st_size)
        info = c.cmd("query-block")["return"][0]
        check(info["device"] == "d0" and info["inserted"]["image"]["virtual-size"] == 3 << 20,
              "query-block sees 3 MiB: %r" % info["inserted"]["image"]["virtual-size"])
        check(info["removable"] is True and "tray_open" not in info and "io-status" not in info,
              "a device-less drive: %r" % sorted(info))
        c.close()
    finally:
        proto.close()


def test_unstable_member_policy(tmp):
    disk = image(os.path.join(tmp, "disk.img"), 1 << 20)
    opts = {"driver": "file", "node-name": "f0", "filename": disk,
            "x-check-cache-dropped": True}
    p, c = start(tmp, ["-compat", "unstable-input=reject"])
    try:
        r = c.cmd("blockdev-add", opts)
        check(error_desc(r) == "Unstable parameter x-check-cache-dropped disabled by policy",
              "refused by policy: %r" % r)
        c.close()
    finally:
        stop(p)


def test_drivers_not_built_in(tmp):
    """A listed driver this build does not open: its own members are read,
    a well-formed node fails naming the driver, also as a child, and nothing
    is left behind."""
    disk = image(os.path.join(tmp, "disk.img"), 1 << 20)
    iscsi = {"driver": "iscsi", "transport": "tcp", "portal": "127.0.0.1:3260",
             "target": "iqn.2001-04.com.example:t"}
    ssh = {"driver": "ssh", "server": {"host": "127.0.0.1", "port": "22"}, "path": "/img"}
    rows = [
        (dict(iscsi, **{"node-name": "i0"}), "Unknown driver 'iscsi'"),
        (dict(ssh, **{"node-name": "s0"}), "Unknown driver 'ssh'"),
        ({"driver": "raw", "node-name": "r0", "file": iscsi}, "Unknown driver 'iscsi'"),
        ({"driver": "zcow2", "node-name": "z0", "file": {"driver": "file", "filename": disk},
          "backing": ssh}, "Image is not in zcow2 format"),
        (dict(ssh, **{"node-name": "s1", "filename": disk}), "Parameter 'filename' is unexpected"),
        (dict(iscsi, **{"node-name": "i1", "header-digest": "md5"}),
         "Parameter 'header-digest' does not accept value 'md5'"),
        ({"driver": "blkdebug", "node-name": "b0", "image": {"driver": "null-co"},
          "inject-error": [{"event": "no_such_event"}]},
         "Parameter 'event' does not accept value 'no_such_event'"),
        ({"driver": "nfs", "node-name": "n0", "server": {"type": "inet", "host": "h"},
          "path": "/p", "user": "root"},
         "Invalid parameter type for 'user', expected: integer"),
        ({"driver": "ftp", "node-name": "f0", "url": "ftp://h/x", "sslverify": True},
         "Parameter 'sslverify' is unexpected"),
    ]
    p, c = start(tmp, [])
    try:
        for opts, want in rows:
            # (The zcow2 row: an ssh backing node passes the options check,
            # so the format reads its header and refuses the plain file.)
            r = c.cmd("blockdev-add", opts)
            check(error_desc(r) == want, "%s: %r (want %r)" % (opts["driver"], r, want))
        r = c.cmd("query-named-block-nodes")
        check(r == {"return": []}, "nothing opened: %r" % r)
        c.close()
    finally:
        stop(p)


if __name__ == "__main__":
    run_tests("blockdev-test-", [test_blockdev_nodes_and_queries,
                                 test_startup_refusals_and_incoming,
                                 test_bitmaps_and_resize,
                                 test_unstable_member_policy,
                                 test_drivers_not_built_in])

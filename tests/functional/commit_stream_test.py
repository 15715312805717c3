#!/usr/bin/env python3
"""Shortening backing chains through the real program's monitors, without
a guest: a chain base.raw <- mid.zcow2 <- top.zcow2 made here (zcow2img),
"block-commit" of the middle layer (top's header then names base.raw, mid
leaves the graph, base.raw holds mid over base), "block-stream" of the
whole chain into top (the copy-on-read filter in the graph while it runs,
top's header then names no backing file and holds every byte), the
argument refusals of both commands (no job, no node change), and the human
monitor's "commit" (one drive and "all"), "block_stream", "info
block-jobs" and "info block".  Arguments: the program."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import check, run_tests, stop  # noqa: E402
import blockdev_test  # noqa: E402
from jobs import JobClient  # noqa: E402
from mirror_test import desc, wait_event  # noqa: E402
import zcow2img  # noqa: E402

SIZE = 4 << 20
MIB = 1 << 20


def layer(fill, ranges):
    """SIZE bytes, zero but for RANGES (offset, length) filled from FILL."""
    data = bytearray(SIZE)
    for off, n in ranges:
        data[off:off + n] = (fill * (n // len(fill) + 1))[:n]
    return data


def over(lower, upper, ranges):
    out = bytearray(lower)
    for off, n in ranges:
        out[off:off + n] = upper[off:off + n]
    return out


BASE_R = [(0, SIZE)]
MID_R = [(0, MIB), (3 * MIB, 64 << 10)]
TOP_R = [(MIB // 2, 128 << 10), (2 * MIB, 64 << 10)]


def chain(tmp, layers=3):
    """The chain's files; returns (paths, the guest's view of each layer)."""
    base = layer(b"base", BASE_R)
    mid = layer(os.urandom(4096), MID_R)
    top = layer(os.urandom(4096), TOP_R)
    paths = [os.path.join(tmp, n) for n in ("base.raw", "mid.zcow2", "top.zcow2")]
    with open(paths[0], "wb") as f:
        f.write(base)
    views = [bytes(base)]
    below, fmt = paths[0], "raw"
    data = [(mid, MID_R), (top, TOP_R)][:layers - 1]
    for path, (d, ranges) in zip(paths[1:], data):
        view = bytes(over(views[-1], d, ranges))
        img, _ = zcow2img.pack(view, backing=below, backing_format=fmt, backing_data=views[-1])
        with open(path, "wb") as f:
            f.write(img)
        views.append(view)
        below, fmt = path, "zcow2"
    return paths[:layers], views


def start(tmp, top):
    p, c = blockdev_test.start(tmp, ["-drive", "if=none,id=vd0,file=%s,format=zcow2" % top])
    return p, JobClient(c)


def nodes(j):
    return {n["node-name"]: (n["drv"], n["file"])
            for n in j.cmd("query-named-block-nodes")["return"]}


def test_commit_the_middle_layer_then_stream(tmp):
    paths, views = chain(tmp)
    base, mid, top = paths
    p, j = start(tmp, top)
    try:
        r = j.cmd("block-commit", {"job-id": "c", "device": "vd0", "top": mid})
        check(r == {"return": {}}, "block-commit: %r" % r)
        done = wait_event(j, "BLOCK_JOB_COMPLETED")
        check(done["data"]["type"] == "commit" and "error" not in done["data"],
              "commit completed: %r" % done["data"])
        check(zcow2img.Reader(top).backing == base, "top names base.raw: %r" %
              zcow2img.Reader(top).backing)
        files = [f for _, f in nodes(j).values()]
        check(mid not in files, "mid left the graph: %r" % files)
        with open(base, "rb") as f:
            check(f.read() == views[1], "base.raw holds mid over base")

        # Streaming the whole chain into top, slowly enough to see the filter.
        r = j.cmd("block-stream", {"device": "vd0", "speed": 1 << 20})
        check(r == {"return": {}}, "block-stream: %r" % r)
        drvs = [d for d, _ in nodes(j).values()]
        check("copy-on-read" in drvs, "the filter while streaming: %r" % drvs)
        done = wait_event(j, "BLOCK_JOB_COMPLETED")
        check(done["data"]["type"] == "stream" and done["data"]["device"] == "vd0" and
              "error" not in done["data"], "stream completed: %r" % done["data"])
        drvs = [d for d, _ in nodes(j).values()]
        check("copy-on-read" not in drvs and "commit_top" not in drvs, "filters gone: %r" % drvs)
        out = j.c.hmp("info block vd0")
        check("Backing file" not in out and top in out, "info block: %r" % out)
        j.c.close()
    finally:
        stop(p)
    rd = zcow2img.Reader(top)
    check(rd.backing is None, "top names no backing file: %r" % rd.backing)
    check(bytes(rd.flatten()[:SIZE]) == views[2], "top alone holds the guest's data")


def test_refusals_leave_no_job(tmp):
    paths, _ = chain(tmp)
    base, mid, top = paths
    p, j = start(tmp, top)
    try:
        before = nodes(j)
        rows = [
            ("block-commit", {"device": "nope"}, "Device 'nope' not found", "DeviceNotFound"),
            ("block-commit", {"device": "vd0", "top": "nofile"}, "Top image file nofile not found",
             "GenericError"),
            ("block-commit", {"device": "vd0", "top": mid, "base": "nofile"},
             "Can't find 'nofile' in the backing chain", "GenericError"),
            ("block-commit", {"device": "vd0", "top": mid, "base": mid},
             "Can't find '%s' in the backing chain" % mid, "GenericError"),
            ("block-commit", {"device": "vd0", "backing-file": "x.img"},
             "'backing-file' specified, but 'top' is the active layer", "GenericError"),
            ("block-stream", {"device": "vd0", "base": "a", "bottom": "b"},
             "'base' and 'bottom' cannot be specified at the same time", "GenericError"),
            ("block-stream", {"device": "vd0", "backing-file": "x.img"},
             "backing file specified, but streaming the entire chain", "GenericError"),
            ("block-stream", {"device": "vd0", "base": "\x01name"},
             "Can't find '\x01name' in the backing chain", "GenericError"),
            ("block-stream", {"device": "nope"},
             "Cannot find device='nope' nor node-name='nope'", "GenericError"),
        ]
        for command, args, want, cls in rows:
            r = j.cmd(command, args)
            check("error" in r and desc(r) == want and r["error"]["class"] == cls,
                  "%s %r: %r" % (command, args, r))
            check(j.cmd("query-block-jobs") == {"return": []}, "no job after %r" % args)
            check(nodes(j) == before, "no node change after %r" % args)
        j.c.close()
    finally:
        stop(p)


def test_human_monitor_rows(tmp):
    paths, views = chain(tmp, layers=2)
    base, overlay = paths
    p, j = start(tmp, overlay)
    try:
        out = j.c.hmp("commit nope")
        check(out == "Device 'nope' not found\n", "unknown drive: %r" % out)
        out = j.c.hmp("commit vd0")
        check(out == "", "commit vd0: %r" % out)
        with open(base, "rb") as f:
            check(f.read() == views[1], "base.raw holds the overlay's data")
        # The committed overlay is emptied: it reads through to the base.
        ov = zcow2img.Reader(overlay)
        check(ov.info()["l2_allocated"] == 0, "the overlay keeps data clusters: %r" % ov.info())
        check(ov.flatten()[:SIZE] == views[1], "the overlay reads the base's data")
        out = j.c.hmp("commit all")
        check(out == "", "commit all: %r" % out)

        out = j.c.hmp("block_stream vd0 1M")
        check(out == "", "block_stream: %r" % out)
        out = j.c.hmp("info block-jobs")
        check(out.startswith("Streaming device vd0: Completed ") and
              out.endswith(" of %d bytes, speed limit 1048576 bytes/s\n" % SIZE),
              "info block-jobs: %r" % out)
        wait_event(j, "BLOCK_JOB_COMPLETED")
        out = j.c.hmp("info block-jobs")
        check(out == "No active jobs\n", "after the job: %r" % out)
        out = j.c.hmp("info block vd0")
        check("Backing file" not in out, "info block: the shortened chain: %r" % out)
        j.c.close()
    finally:
        stop(p)
    check(zcow2img.Reader(overlay).backing is None, "the overlay names no backing file")


def snapshot_files(tmp):
    """Every image file under TMP and its bytes."""
    out = {}
    for d, _, names in os.walk(tmp):
        for n in names:
            if n.endswith((".raw", ".zcow2")):
                with open(os.path.join(d, n), "rb") as f:
                    out[os.path.join(d, n)] = f.read()
    return out


def printable(s):
    """A name as the human monitor shows names taken from images."""
    return "".join("?" if ord(ch) < 0x20 or 0x7f <= ord(ch) <= 0x9f else ch for ch in s)


def test_untrusted_backing_names(tmp):
    """Zcow2 headers are untrusted: a missing backing file, a loop of two
    images naming each other, a name one byte too long and a missing name
    with control characters are refused with the exact message by
    "blockdev-add" and the human monitor's "drive_add", leave no node and
    change no file.  A name of the longest length kept (259 bytes) and one
    with control characters open; "info block" shows the name with its
    controls replaced, and a stream job over the chain completes."""
    tmp = os.path.join(tmp, "untrusted")
    os.makedirs(tmp)
    base_view = bytes(layer(b"base", BASE_R))
    view = bytes(over(base_view, layer(b"top!", TOP_R), TOP_R))

    def raw(path):
        with open(path, "wb") as f:
            f.write(base_view)

    def overlay(path, backing, fmt="raw", data=True):
        img, _ = zcow2img.pack(view if data else base_view, backing=backing,
                               backing_format=fmt, backing_data=base_view)
        with open(path, "wb") as f:
            f.write(img)
        return path

    def long_name(n):
        """An absolute file name of N bytes, its directory made."""
        d = os.path.join(tmp, "d" * 100)
        os.makedirs(d, exist_ok=True)
        name = os.path.join(d, "n" * (n - len(d) - 5) + ".raw")
        assert len(name.encode()) == n
        return name

    a, b = os.path.join(tmp, "a.zcow2"), os.path.join(tmp, "b.zcow2")
    overlay(a, b, "zcow2")
    overlay(b, a, "zcow2", data=False)
    ctl_missing = os.path.join(tmp, "gone\x1b[2J\x07\n.raw")
    refused = [
        ("missing", overlay(os.path.join(tmp, "missing.zcow2"), "gone.raw"),
         "Could not open backing file: Could not open '%s': The system cannot find the file specified."
         % os.path.join(tmp, "gone.raw")),
        ("loop", a,
         "Could not open backing file: Backing file '%s' is already in the chain being "
         "opened: Too many levels of symbolic links" % a),
        ("260 bytes", overlay(os.path.join(tmp, "n260.zcow2"), long_name(260)),
         "Backing file name too long"),
        ("controls", overlay(os.path.join(tmp, "ctl-missing.zcow2"), ctl_missing),
         "Could not open backing file: Could not open '%s': The system cannot find the file specified."
         % printable(ctl_missing)),
    ]
    raw(long_name(260))
    n259 = long_name(259)
    raw(n259)
    ctl = os.path.join(tmp, "b\x1b]0;x\x07\x7f\u0085.raw")
    raw(ctl)
    opened = [("259 bytes", overlay(os.path.join(tmp, "n259.zcow2"), n259), n259),
              ("controls", overlay(os.path.join(tmp, "ctl.zcow2"), ctl), ctl)]

    p, c = blockdev_test.start(tmp, [])
    j = JobClient(c)
    try:
        before_nodes = nodes(j)
        for what, top, msg in refused:
            files = snapshot_files(tmp)
            r = j.cmd("blockdev-add", {"driver": "zcow2", "node-name": "t",
                                       "file": {"driver": "file", "filename": top}})
            check(desc(r) == msg, "%s: blockdev-add %r" % (what, r))
            out = j.c.hmp("drive_add 0 if=none,id=bad,format=zcow2,file=%s" % top)
            check(out == "Error: %s\n" % msg, "%s: drive_add %r" % (what, out))
            check(nodes(j) == before_nodes, "%s: no node left" % what)
            check(snapshot_files(tmp) == files, "%s: no file changed" % what)
        for i, (what, top, name) in enumerate(opened):
            dev = "vd%d" % (i + 1)
            out = j.c.hmp("drive_add 0 if=none,id=%s,format=zcow2,file=%s" % (dev, top))
            check(out == "OK\n", "%s: drive_add %r" % (what, out))
            out = j.c.hmp("info block %s" % dev)
            want = "    Backing file:     %s (chain depth: 1)\n" % printable(name)
            check(want in out and all(c >= " " and c != "\x7f" for c in out.replace("\n", "")),
                  "%s: info block %r" % (what, out))
            r = j.cmd("block-stream", {"device": dev})
            check(r == {"return": {}}, "%s: block-stream %r" % (what, r))
            done = wait_event(j, "BLOCK_JOB_COMPLETED")
            check("error" not in done["data"], "%s: stream completed %r" % (what, done["data"]))
        check(j.cmd("query-status").get("return") is not None, "the program still answers")
        j.c.close()
    finally:
        stop(p)
    for what, top, _ in opened:
        rd = zcow2img.Reader(top)
        flat = bytes(rd.flatten()[:SIZE])
        check(rd.backing is None and flat == view,
              "%s: top holds the chain's data (backing %r)" % (what, rd.backing))


if __name__ == "__main__":
    run_tests("commit-stream-test-", [test_commit_the_middle_layer_then_stream,
                                      test_refusals_leave_no_job, test_human_monitor_rows,
                                      test_untrusted_backing_names])

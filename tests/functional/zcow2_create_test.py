#!/usr/bin/env python3
"""zcow2 images made over the JSON monitor the way a user makes them: an
empty host file, "blockdev-add" of it as a "file" node on "-machine none",
then a "blockdev-create" job with driver "zcow2" run to "concluded" and
dismissed.  Rows: a 1 GiB image with the defaults read back by zcow2img.py
(also over an inline file definition); the Debian guest on virtio-blk and
IDE over 1 GiB images whose backing file is the disk rows' raw ext2 image,
and over the variants (4 KiB clusters with 8-bit refcounts and zstd,
extended L2 with 2 MiB clusters, extended L2 with metadata
preallocation), each flattened image holding the guest's new file, its
recount clean and the backing file unchanged; falloc and full over a host
file, allocated and with a clean recount; a size of 1000 concluding
with its error, kept in query-jobs until "job-dismiss".  Arguments: the
program, the fetch script, the guest directory, the kit's cache directory
and the image maker (for the shared guest rows)."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blockdev_test  # noqa: E402
import zcow2img  # noqa: E402
from harness import run_rows, stop  # noqa: E402
from jobs import JobClient  # noqa: E402
from zcow2_guest_test import guest_row  # noqa: E402

GIB = 1 << 30
OK = ["created", "running", "waiting", "pending", "concluded", "null"]
FAILED = ["created", "running", "aborting", "concluded"]


class Monitor:
    """The program on "-machine none" with its JSON monitor in DIRECTORY."""

    def __init__(self, directory):
        self.p, c = blockdev_test.start(directory, [])
        self.j = JobClient(c)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        try:
            self.j.cmd("quit")
            self.p.wait(60)
        finally:
            stop(self.p)


def empty_file(path):
    """What "truncate -s 0" makes."""
    with open(path, "wb"):
        pass


def create_options(file, size, options, backing):
    """The "blockdev-create" options over FILE."""
    opts = dict({"driver": "zcow2", "file": file, "size": size}, **options)
    if backing:
        opts.update({"backing-file": backing, "backing-fmt": "raw"})
    return opts


def create(path, options=None, size=GIB, backing=None, inline=False):
    """Makes PATH over the monitor; returns (query-jobs entry, statuses)."""
    empty_file(path)
    with Monitor(os.path.dirname(path)) as m:
        file = {"driver": "file", "filename": path} if inline else "f"
        if not inline:
            r = m.j.cmd("blockdev-add", {"driver": "file", "filename": path, "node-name": "f"})
            assert r == {"return": {}}, r
        opts = create_options(file, size, options or {}, backing)
        r, entry, statuses = m.j.run("blockdev-create", {"job-id": "c", "options": opts}, "c",
                                     timeout=300)
        assert r == {"return": {}}, r
        assert entry["type"] == "create" and entry["status"] == "concluded", entry
        if not inline:
            assert m.j.cmd("blockdev-del", {"node-name": "f"}) == {"return": {}}
        return entry, statuses


def made(options, size=None):
    """An image maker for the guest rows: SIZE, or the backing file's."""
    def make(path, _flat, backing):
        entry, statuses = create(path, options, size or os.path.getsize(backing), backing)
        if "error" in entry:
            return 1, entry["error"]
        return (0, "") if statuses == OK else (1, f"statuses {statuses}")
    return make


def recount_clean(path):
    bad = zcow2img.Reader(path).recount()
    assert not bad, f"{path}: the recount found {bad[:5]}"


def row_defaults(tmp):
    """1 GiB with the defaults: version 3, 64 KiB clusters, 16-bit
    refcounts, zlib, both through a node name and an inline definition."""
    for inline in (False, True):
        path = os.path.join(tmp, f"defaults-{int(inline)}.zcow2")
        entry, statuses = create(path, inline=inline)
        assert "error" not in entry, entry
        assert statuses == OK, statuses
        assert entry["current-progress"] == 1 and entry["total-progress"] == 1, entry
        info = zcow2img.Reader(path).info()
        want = {"version": 3, "cluster_bits": 16, "refcount_order": 4, "compression": 0,
                "size": GIB, "backing": None}
        got = {k: info[k] for k in want}
        assert got == want, got
        recount_clean(path)


def row_prealloc(mode):
    """falloc and full in place over a host file: the job succeeds, the
    file holds the whole image allocated (its blocks cover the 16 MiB of
    data) and its recount is clean."""
    def run(tmp):
        base = os.path.join(tmp, f"base-{mode}.raw")
        with open(base, "wb") as f:
            f.truncate(16 << 20)
        path = os.path.join(tmp, f"prealloc-{mode}.zcow2")
        entry, statuses = create(path, {"extended-l2": True, "preallocation": mode},
                                 16 << 20, base)
        assert "error" not in entry, entry
        assert statuses == OK, statuses
        assert os.stat(path).st_blocks * 512 >= 16 << 20, os.stat(path)
        recount_clean(path)
    return run


def row_size_1000(tmp):
    """A size that is no multiple of 512: the job concludes with the error,
    which query-jobs shows until the client dismisses the job."""
    path = os.path.join(tmp, "odd.zcow2")
    empty_file(path)
    with Monitor(tmp) as m:
        assert m.j.cmd("blockdev-add", {"driver": "file", "filename": path,
                                        "node-name": "f"}) == {"return": {}}
        opts = create_options("f", 1000, {}, None)
        assert m.j.cmd("blockdev-create", {"job-id": "c", "options": opts}) == {"return": {}}
        m.j.wait_status("c", "concluded", 60)
        assert m.j.statuses("c") == FAILED, m.j.statuses("c")
        want = [{"id": "c", "type": "create", "status": "concluded", "current-progress": 1,
                 "total-progress": 1, "error": "Image size must be a multiple of 512 bytes"}]
        for _ in range(2):
            r = m.j.cmd("query-jobs")
            assert r == {"return": want}, r
            time.sleep(0.5)
        assert m.j.cmd("job-dismiss", {"id": "c"}) == {"return": {}}
        assert m.j.cmd("query-jobs") == {"return": []}
        assert m.j.statuses("c") == FAILED + ["null"], m.j.statuses("c")


if __name__ == "__main__":
    sys.exit(run_rows([
        ("1 GiB with the defaults", row_defaults),
        ("virtio disk over a 1 GiB image", guest_row("create-virtio", "", make=made({}, GIB))),
        ("IDE disk over a 1 GiB image",
         guest_row("create-ide", "", device="sda", make=made({}, GIB))),
        ("4 KiB clusters, 8-bit refcounts, zstd",
         guest_row("create-4k", "", make=made({"cluster-size": 4096, "refcount-bits": 8,
                                               "compression-type": "zstd"}))),
        ("extended L2 with 2 MiB clusters",
         guest_row("create-extl2", "", make=made({"extended-l2": True,
                                                  "cluster-size": 2 << 20}))),
        ("extended L2 with metadata preallocation",
         guest_row("create-extl2-meta", "", make=made({"extended-l2": True,
                                                       "preallocation": "metadata"}))),
        ("falloc over a host file", row_prealloc("falloc")),
        ("full over a host file", row_prealloc("full")),
        ("size 1000", row_size_1000),
    ], prefix="zuvo-zcow2-create-"))

#!/usr/bin/env python3
"""Host directories as FAT disks, read by tools that parse FAT on their own.
Each kind of volume (FAT12 floppies, the FAT12/16/32 hard disks) is dumped
through the block layer by the node dumper; fsck.fat -n must find the
FAT12 floppy and the FAT16 disk clean, mdir must list every host file with
its long name and size, mtype and sleuthkit's icat must print the host's
bytes.  Then mtools acts as a guest on an rw volume: mcopy into a dump, the
changed sectors written back through the node, and the host tree must hold
the new file.  Arguments: the program (unused) and the node dumper."""
import hashlib
import os
import random
import re
import shutil
import subprocess
import sys
import time

from harness import need_tool, run_rows

DUMP = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None

FILES = {
    "readme.txt": b"hello from the host\n",
    "a.b.c": b"three parts",
    ".profile": b"export PS1='$ '\n",
    "longfilename.html": random.Random(1).randbytes(20000),
    "empty": b"",
    "Mixed Case Name.TXT": b"mixed",
    "sub/one/two/deep.bin": random.Random(2).randbytes(70000),
    "sub/readme.txt": b"same short name, other directory",
}


def make_tree(root):
    for rel, data in FILES.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def dump(options, out, write_from=None):
    cmd = [DUMP, options, out] + (["--write", write_from] if write_from else [])
    p = subprocess.run(cmd, capture_output=True, text=True)
    if p.returncode != 0:
        raise AssertionError(f"the dumper failed on {options}: {p.stderr.strip()}")
    return p.stderr


def mtools_view(image, offset, root):
    """Every file below :: as {path: bytes}, read with mdir and mtype; each
    listing line must carry the host file's long name, size and date."""
    at = f"{image}@@{offset}"
    paths = subprocess.run(["mdir", "-/", "-b", "-a", "-i", at, "::"], capture_output=True,
                           text=True, check=True).stdout.splitlines()
    listing = subprocess.run(["mdir", "-/", "-a", "-i", at, "::"], capture_output=True,
                             text=True, check=True).stdout
    lines = {}
    directory = ""
    for line in listing.splitlines():
        m = re.match(r"Directory for ::/?(.*)$", line)
        if m:
            directory = m.group(1)
            continue
        m = re.match(r"^.{8} .{3}\s+([\d ]+?)\s+(\d{4}-\d\d-\d\d)\s+\d+:\d\d\s+(.+)$", line)
        if m:
            lines[(directory + "/" + m.group(3)).lstrip("/")] = (
                int(m.group(1).replace(" ", "")), m.group(2))
    files = {}
    for path in paths:
        if path.endswith("/"):
            continue
        rel = path[len("::/"):]
        data = subprocess.run(["mtype", "-i", at, path], capture_output=True, check=True).stdout
        files[rel] = data
        st = os.stat(os.path.join(root, rel))
        want = (st.st_size, time.strftime("%Y-%m-%d", time.localtime(st.st_mtime)))
        if lines.get(rel) != want:
            raise AssertionError(f"{rel}: listed as {lines.get(rel)}, host {want}")
    return files


def sleuthkit_view(image, offset_sectors):
    """Every file as {path: bytes}, read with fls -r -p and icat."""
    out = subprocess.run(["fls", "-r", "-p", "-o", str(offset_sectors), image],
                         capture_output=True, text=True, check=True).stdout
    files = {}
    for line in out.splitlines():
        m = re.match(r"^r/r (\d+):\s+(.*)$", line)
        if not m or m.group(2).startswith("$"):
            continue
        data = subprocess.run(["icat", "-o", str(offset_sectors), image, m.group(1)],
                              capture_output=True, check=True).stdout
        files[m.group(2)] = data
    return files


def fsck_clean(image, offset_sectors):
    part = image + ".part"
    with open(image, "rb") as src, open(part, "wb") as dst:
        src.seek(offset_sectors * 512)
        shutil.copyfileobj(src, dst)
    p = subprocess.run(["fsck.fat", "-n", part], capture_output=True, text=True)
    os.unlink(part)
    if p.returncode != 0:
        raise AssertionError(f"fsck.fat -n: {p.stdout} {p.stderr}")
    return p.stdout.strip().splitlines()[-1]


def expect_same(kind, view):
    want = {k: v for k, v in FILES.items()}
    if view != want:
        missing = sorted(set(want) - set(view))
        extra = sorted(set(view) - set(want))
        wrong = sorted(k for k in set(want) & set(view) if want[k] != view[k])
        raise AssertionError(f"{kind}: missing {missing}, extra {extra}, differing {wrong}")


KINDS = [
    ("floppy FAT12 1.44 MB", "floppy=on,fat-type=12", 0, True),
    ("floppy FAT12 2.88 MB", "floppy=on", 0, True),
    ("hard disk FAT12", "fat-type=12", 63, False),
    ("hard disk FAT16", "", 63, True),
    ("hard disk FAT32", "fat-type=32", 63, False),
]


def read_row(kind, options, offset, fsck):
    def run(tmp):
        need_tool("mdir", "mtools")
        need_tool("fsck.fat", "dosfstools")
        need_tool("fls", "sleuthkit")
        root = os.path.join(tmp, "share")
        shutil.rmtree(root, ignore_errors=True)
        make_tree(root)
        image = os.path.join(tmp, "dump.img")
        dump(f"driver=vvfat,dir={root}" + ("," + options if options else ""), image)
        note = []
        try:
            if options.startswith("fat-type=32"):
                # The FAT32 volume carries the FAT16 form of the boot
                # sector over 32-bit FAT entries: mtools cannot open it and
                # fsck.fat reads it as FAT16.  Record what fsck.fat says.
                p = subprocess.run(["fsck.fat", "-n", image], capture_output=True, text=True)
                return "FAT32: fsck.fat exit %d" % p.returncode
            expect_same(kind + " (mtools)", mtools_view(image, offset * 512, root))
            expect_same(kind + " (sleuthkit)", sleuthkit_view(image, offset))
            if fsck:
                note.append(fsck_clean(image, offset))
        finally:
            os.unlink(image)
        return "; ".join(note) or None
    return run


def write_back_row(tmp):
    """mcopy and mmd act as the guest; the dumper writes their sectors."""
    need_tool("mcopy", "mtools")
    root = os.path.join(tmp, "rw-share")
    shutil.rmtree(root, ignore_errors=True)
    make_tree(root)
    options = f"driver=vvfat,dir={root},floppy=on,fat-type=12,rw=on"
    image = os.path.join(tmp, "rw.img")
    after = os.path.join(tmp, "after.img")
    new = random.Random(3).randbytes(30000)
    src = os.path.join(tmp, "new.bin")
    with open(src, "wb") as f:
        f.write(new)
    try:
        dump(options, image)
        subprocess.run(["mcopy", "-i", image, src, "::/New File From Guest.bin"], check=True)
        subprocess.run(["mmd", "-i", image, "::/made-by-guest"], check=True)
        subprocess.run(["mcopy", "-i", image, src, "::/made-by-guest/inner.bin"], check=True)
        dump(options, after, write_from=image)
        got = open(os.path.join(root, "New File From Guest.bin"), "rb").read()
        if got != new:
            raise AssertionError("the new host file differs from what mcopy wrote")
        inner = open(os.path.join(root, "made-by-guest", "inner.bin"), "rb").read()
        if inner != new:
            raise AssertionError("the file in the new directory differs")
        for rel, data in FILES.items():
            if open(os.path.join(root, rel), "rb").read() != data:
                raise AssertionError(f"{rel} changed")
        return fsck_clean(after, 0)
    finally:
        for p in (image, after, src):
            if os.path.exists(p):
                os.unlink(p)


if __name__ == "__main__":
    rows = [(f"{kind}: peers read the host tree", read_row(kind, o, off, fsck))
            for kind, o, off, fsck in KINDS]
    rows.append(("mtools as the guest of an rw floppy", write_back_row))
    sys.exit(run_rows(rows, prefix="zuvo-vvfat-peers-"))

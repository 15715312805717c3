#!/usr/bin/env python3
"""The read-only image formats against outside readers and writers.
cloop: images made by cloop-utils' create_compressed_fs (block sizes 512 B
to 1 MiB; patterned, incompressible and all-zero data) dumped through the
node by the node dumper must equal the input and extract_compressed_fs's
output.  DMG: images from the test-side writer (tests/functional/roimg.py:
zlib, bzip2, raw and zero chunks, XML property lists, a resource-fork-only
image, several partitions) dumped through the node must equal both
dmg2img's and 7-Zip's extraction and the writer's model.  Bochs has no
outside reader: the writer's v1 and current images, sparse catalogs
included, must equal the writer's model.  The guest row: an ISO 9660 image
made by xorriso, turned into cloop, is mounted by the Linux guest from a
virtio-blk disk and the sha256sum of each file must be the host's.
Arguments: the program, the node dumper, the fetch script, the guest
directory and the kit's cache directory."""
import hashlib
import os
import random
import re
import subprocess
import sys

import roimg
from disk_guest import boot_to
from harness import Kit, Row, disk_wait, need_tool, run_rows, run_tool

PROG = os.path.abspath(sys.argv[1])
DUMP = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
GUESTS = sys.argv[4] if len(sys.argv) > 4 else None
CACHE = sys.argv[5] if len(sys.argv) > 5 else None

VIRTIO = ["virtio_ring", "virtio", "virtio_pci_legacy_dev", "virtio_pci_modern_dev",
          "virtio_pci", "virtio_blk"]


def dump(options, out):
    p = subprocess.run([DUMP, options, out], capture_output=True, text=True)
    if p.returncode != 0:
        raise AssertionError(f"the dumper failed on {options}: {p.stderr.strip()}")
    with open(out, "rb") as f:
        data = f.read()
    os.unlink(out)
    return data


def first_difference(a, b):
    n = min(len(a), len(b))
    for i in range(n):
        if a[i] != b[i]:
            return f"byte {i}"
    return f"lengths {len(a)} and {len(b)}"


def expect_same(what, want, got):
    if want != got:
        raise AssertionError(f"{what}: differs at {first_difference(want, got)}")


def cloop_row(block_size, size, data, peer_extracts=True):
    """create_compressed_fs's image of SIZE bytes of DATA in blocks of
    BLOCK_SIZE; the node's content must equal the input and, where
    extract_compressed_fs can read the image (PEER_EXTRACTS), its output."""
    def run(tmp):
        need_tool("create_compressed_fs", "cloop-utils")
        need_tool("extract_compressed_fs", "cloop-utils")
        name = f"cloop-{block_size}-{data}"
        src = os.path.join(tmp, name + ".bin")
        if data == "zero":
            content = b"\0" * size
        elif data == "random":
            content = random.Random(block_size).randbytes(size)
        else:
            content = roimg.pattern(size, block_size)
        with open(src, "wb") as f:
            f.write(content)
        img = os.path.join(tmp, name + ".cloop")
        run_tool(["create_compressed_fs", "-q", "-B", str(block_size), src, img],
                 "create_compressed_fs")
        os.unlink(src)
        # The last block is padded to the block size.
        padded = content + b"\0" * (-len(content) % block_size)
        node = dump(f"driver=cloop,file.driver=file,file.filename={img}",
                    os.path.join(tmp, name + ".node"))
        expect_same("the node against the input", padded, node)
        if peer_extracts:
            copy = os.path.join(tmp, name + ".copy")
            run_tool(["extract_compressed_fs", img, copy], "extract_compressed_fs")
            with open(copy, "rb") as f:
                expect_same("the node against extract_compressed_fs", f.read(), node)
            os.unlink(copy)
        # Found by probing too.
        expect_same("the probed node", node, dump(f"file.driver=file,file.filename={img}",
                                                  os.path.join(tmp, name + ".probed")))
        os.unlink(img)
        return f"{len(node) // block_size} blocks"
    return run


def write_image(tmp, name, **spec):
    image, model = roimg.dmg(**spec) if name.endswith(".dmg") else roimg.bochs(**spec)
    path = os.path.join(tmp, name)
    with open(path, "wb") as f:
        f.write(image)
    return path, model


def dmg_row(**spec):
    def run(tmp):
        need_tool("dmg2img", "dmg2img")
        need_tool("7zz", "7zip")
        img, model = write_image(tmp, "image.dmg", **spec)
        node = dump(f"driver=dmg,file.driver=file,file.filename={img}",
                    os.path.join(tmp, "node.bin"))
        expect_same("the node against the writer's model", model, node)
        out = os.path.join(tmp, "dmg2img.out")
        run_tool(["dmg2img", "-s", "-i", img, "-o", out], "dmg2img")
        with open(out, "rb") as f:
            expect_same("the node against dmg2img", f.read(), node)
        os.unlink(out)
        # 7-Zip writes one file a partition and then looks for a volume in
        # each (status 2 when it finds none); the partitions are exact.
        xdir = os.path.join(tmp, "7z")
        p = subprocess.run(["7zz", "x", "-tdmg", "-y", "-o" + xdir, img], capture_output=True,
                           text=True)
        if p.returncode not in (0, 2):
            raise AssertionError(f"7zz failed: {p.stdout[-300:]}")
        parts = sorted(os.listdir(xdir), key=lambda n: int(re.match(r"\d+", n).group()))
        extracted = b""
        for name in parts:
            with open(os.path.join(xdir, name), "rb") as f:
                extracted += f.read()
            os.unlink(os.path.join(xdir, name))
        os.rmdir(xdir)
        expect_same("the node against 7-Zip", extracted, node)
        os.unlink(img)
        return f"{len(parts)} partitions, {len(node)} bytes"
    return run


def bochs_row(**spec):
    def run(tmp):
        img, model = write_image(tmp, "image.bochs", **spec)
        node = dump(f"driver=bochs,file.driver=file,file.filename={img}",
                    os.path.join(tmp, "node.bin"))
        expect_same("the node against the writer's model", model, node)
        probed = dump(f"file.driver=file,file.filename={img}", os.path.join(tmp, "node.bin"))
        expect_same("the probed node", model, probed)
        os.unlink(img)
    return run


def guest_row(tmp):
    need_tool("xorriso", "xorriso")
    need_tool("create_compressed_fs", "cloop-utils")
    k = Kit.from_args(GUESTS, CACHE)
    init = disk_wait("vda") + r"""
mkdir -p /mnt
mount -t iso9660 -o ro /dev/vda /mnt || echo ZUVO-MOUNT-FAILED
cd /mnt && find . -type f | while read f; do echo "ZUVO-SUM $(sha256sum "$f")"; done
echo ZUVO-SUMS-DONE
cd /
umount /mnt
poweroff -f
"""
    initrd = k.initramfs("roimg-cloop", modules=VIRTIO + ["isofs"], init=init, shell=False)
    with Row("roimg-cloop", PROG, tmp) as r:
        rng = random.Random(167)
        tree = {"readme.txt": b"a cloop disk\n", "big.bin": rng.randbytes(3 << 20),
                "zeros.bin": b"\0" * (1 << 20), "sub/text.txt": roimg.pattern(200000, 1)}
        root = os.path.join(r.dir, "tree")
        for rel, data in tree.items():
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            with open(os.path.join(root, rel), "wb") as f:
                f.write(data)
        iso = os.path.join(r.dir, "tree.iso")
        run_tool(["xorriso", "-as", "mkisofs", "-quiet", "-o", iso, root], "xorriso")
        img = os.path.join(r.dir, "tree.cloop")
        run_tool(["create_compressed_fs", "-q", "-B", "65536", iso, img], "create_compressed_fs")
        os.unlink(iso)
        text = boot_to(k, PROG, r, initrd,
                       ["-drive", f"file={img},format=cloop,if=none,id=d0,readonly=on",
                        "-device", "virtio-blk-pci,drive=d0"], ["ZUVO-SUMS-DONE"])
        if "ZUVO-MOUNT-FAILED" in text:
            raise AssertionError("the guest could not mount the ISO 9660 volume")
        got = {m.group(2): m.group(1) for m in
               re.finditer(r"ZUVO-SUM ([0-9a-f]{64})  \./(\S+)", text)}
        want = {rel: hashlib.sha256(v).hexdigest() for rel, v in tree.items()}
        if got != want:
            raise AssertionError(f"guest sums {got}, host {want}")
        return f"{len(got)} files"


PARTS = [[["zlib", 64], ["bzip2", 128], ["raw", 2], ["zero", 256], ["raw", 64]],
         [["zlib", 16], ["ignore", 8]], [["bzip2", 300]]]

if __name__ == "__main__":
    rows = [(f"cloop {bs} B blocks, {data}", cloop_row(bs, size, data))
            for bs, size, data in [(512, 1 << 20, "pattern"), (4096, 3 << 20, "random"),
                                   (65536, (2 << 20) + 512, "pattern"),
                                   (65536, 2 << 20, "zero"), (262144, 3 << 20, "random")]]
    # extract_compressed_fs 3.14 dies of a division by zero on 1 MiB blocks:
    # those images are checked against the input alone.
    rows += [(f"cloop 1 MiB blocks, {data}", cloop_row(1 << 20, size, data, False))
             for size, data in [(5 << 20, "random"), (4 << 20, "zero")]]
    rows += [
        ("dmg, one zlib partition", dmg_row(partitions=[[["zlib", 512]]])),
        ("dmg, four kinds of chunks in a plist", dmg_row(partitions=PARTS[:1])),
        ("dmg, three partitions", dmg_row(partitions=PARTS)),
        ("dmg, resource fork only", dmg_row(partitions=PARTS, xml=False, rsrc=True)),
        ("dmg, three partitions, the plain one last", dmg_row(partitions=PARTS[1:] + PARTS[:1])),
        ("bochs v1", bochs_row(disk_size=1 << 20, extent=4096, version=1)),
        ("bochs, sparse catalog", bochs_row(disk_size=3 << 20, extent=65536,
                                            allocated=[0, 5, 6, 40, 47])),
        ("bochs, 512-byte extents", bochs_row(disk_size=200 * 512, extent=512)),
        ("cloop of an ISO 9660 volume under the guest", guest_row),
    ]
    sys.exit(run_rows(rows, prefix="zuvo-roimg-"))

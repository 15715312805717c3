#!/usr/bin/env python3
"""zcow2 images given to the real program with "-drive ...,format=zcow2":
crafted headers make it exit with status 1 and the open's exact message; a
corrupt image is refused read-write and opens read-only with its data; the
format's runtime options, given on the drive, are refused with their exact
texts or open, take writes and close with a consistent image.  The images
come from the independent image tool.  Arguments: the program."""
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import MACHINE, check, run_tests  # noqa: E402
from drive_test import PROG, Protocol  # noqa: E402
import zcow2img  # noqa: E402

SIZE = 4 << 20
DATA = bytes(range(256)) * (SIZE // 2 // 256)  # the first half holds data


def write_image(path, cluster_bits=16, version=3, patches=()):
    """An image of DATA by the tool, with PATCHES ((offset, struct format,
    value), ...) applied to its header."""
    img, _ = zcow2img.pack(DATA, cluster_bits, size=SIZE, version=version)
    img = bytearray(img)
    for off, fmt, value in patches:
        struct.pack_into(fmt, img, off, value)
    with open(path, "wb") as f:
        f.write(img)
    return path


def start(tmp, drive):
    """Status and standard error of the program given DRIVE; None as status
    when it was still running after a while (the open succeeded)."""
    try:
        r = subprocess.run([PROG] + MACHINE + ["-drive", drive], cwd=tmp, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=10)
    except subprocess.TimeoutExpired:
        return None, ""
    return r.returncode, r.stderr


def expect_refusal(tmp, drive, message):
    rc, err = start(tmp, drive)
    want = "zuvo-system-i386: -drive %s: %s\n" % (drive, message)
    check(rc == 1 and err == want, "%s: status 1 and %r, not %r %r" % (drive, want, rc, err))


# Header fields: version at 4, cluster bits at 20, L1 offset at 40,
# refcount table clusters at 56, incompatible features at 72, refcount
# order at 96, header length at 100, compression type at 104.
CRAFTED = [
    ([(4, ">I", 4)], "Unsupported zcow2 version 4"),
    ([(4, ">I", 1)], "Unsupported zcow2 version 1"),
    ([(20, ">I", 8)], "Unsupported cluster size: 2^8"),
    ([(20, ">I", 22)], "Unsupported cluster size: 2^22"),
    ([(100, ">I", 103)], "zcow2 header too short"),
    ([(8, ">Q", 0x10001)], "Invalid backing file offset"),
    ([(104, ">B", 2)], "zcow2: unknown compression type: 2"),
    ([(104, ">B", 1)], "zcow2: Compression type incompatible feature bit must be set"),
    ([(72, ">Q", 0x60)], "Unsupported zcow2 feature(s): Unknown incompatible feature: 60"),
    ([(96, ">I", 7)], "Reference count entry width too large; may not exceed 64 bits"),
    ([(56, ">I", 0)], "Image does not contain a reference count table"),
    ([(40, ">Q", 0x10200)], "Active L1 table offset invalid"),
    ([(40, ">Q", 1 << 63)], "Active L1 table offset invalid"),
    ([(36, ">I", 0)], "L1 table is too small"),
]


def test_crafted_headers(tmp):
    for i, (patches, message) in enumerate(CRAFTED):
        path = write_image(os.path.join(tmp, "crafted-%d.zcow2" % i), patches=patches)
        expect_refusal(tmp, "if=none,id=d0,format=zcow2,file=" + path, message)


def test_corrupt_image_opens_read_only(tmp):
    path = write_image(os.path.join(tmp, "corrupt.zcow2"), patches=[(72, ">Q", 2)])
    before = open(path, "rb").read()
    expect_refusal(tmp, "if=none,id=d0,format=zcow2,file=" + path,
                   "zcow2: Image is corrupt; cannot be opened read/write")
    proto = Protocol(tmp, ["-drive", "if=none,id=d0,format=zcow2,readonly=on,file=" + path])
    try:
        reply, out = proto.io("d0", "read -q -P 5 5 1")
        check(reply == "OK", "a read of the corrupt image read-only: %r" % reply)
        reply, _ = proto.io("d0", "read -q -P 0 %d 4096" % (SIZE // 2))
        check(reply == "OK", "its second half reads zeros: %r" % reply)
        reply, _ = proto.io("d0", "write -q 0 512")
        check(reply.startswith("FAIL"), "a write to it fails: %r" % reply)
    finally:
        proto.close()
    check(open(path, "rb").read() == before, "the corrupt image is unchanged")


OPTION_ERRORS = [
    ("cache-size=1M,l2-cache-size=512K,refcount-cache-size=512K", 16, 3,
     "cache-size, l2-cache-size and refcount-cache-size may not be set at the same time"),
    ("cache-size=1M,l2-cache-size=2M", 16, 3, "l2-cache-size may not exceed cache-size"),
    ("cache-size=1M,refcount-cache-size=2M", 16, 3,
     "refcount-cache-size may not exceed cache-size"),
    ("l2-cache-entry-size=256", 15, 3,
     "L2 cache entry size must be a power of two between 512 and the cluster size (32768)"),
    ("l2-cache-entry-size=64K", 15, 3,
     "L2 cache entry size must be a power of two between 512 and the cluster size (32768)"),
    ("cache-clean-interval=600", 16, 3, "cache-clean-interval not supported on this host"),
    ("overlap-check=all,overlap-check.template=cached", 16, 3,
     "Conflicting values for zcow2 options 'overlap-check' ('all') and "
     "'overlap-check.template' ('cached')"),
    ("overlap-check=some", 16, 3,
     "Unsupported value 'some' for zcow2 option 'overlap-check'. Allowed are any of the "
     "following: none, constant, cached, all"),
    ("lazy-refcounts=on", 16, 2,
     "Lazy refcounts require a zcow2 image with at least zuvo 1.1 compatibility level"),
    ("discard-no-unref=on", 16, 2, "discard-no-unref is only supported since zcow2 version 3"),
    ("encrypt.format=luks", 16, 3,
     "No encryption in image header, but options specified format 'luks'"),
]


def test_option_errors(tmp):
    for i, (opts, bits, version, message) in enumerate(OPTION_ERRORS):
        path = write_image(os.path.join(tmp, "opts-%d.zcow2" % i), bits, version)
        expect_refusal(tmp, "if=none,id=d0,format=zcow2,file=%s,%s" % (path, opts), message)


def test_options_that_open(tmp):
    """Each set opens, takes writes and reads them back; after the program
    ends the tool's flattened image holds them and its recount is clean."""
    for i, opts in enumerate(["overlap-check=none", "cache-size=1M", "cache-clean-interval=0",
                              "overlap-check=constant,overlap-check.active-l2=on",
                              "l2-cache-size=128K,l2-cache-entry-size=4K,lazy-refcounts=on"]):
        path = write_image(os.path.join(tmp, "open-%d.zcow2" % i))
        model = bytearray(DATA + bytes(SIZE - len(DATA)))
        proto = Protocol(tmp, ["-drive", "if=none,id=d0,format=zcow2,file=%s,%s" % (path, opts)])
        try:
            for n, off in enumerate((0, 65536 + 512, SIZE // 2, SIZE - 4096)):
                reply, _ = proto.io("d0", "write -q -P %d %d 4096" % (n + 1, off))
                check(reply == "OK", "%s: write at %d: %r" % (opts, off, reply))
                model[off:off + 4096] = bytes([n + 1]) * 4096
            reply, _ = proto.io("d0", "read -q -P 2 %d 4096" % (65536 + 512))
            check(reply == "OK", "%s: the write reads back: %r" % (opts, reply))
            reply, _ = proto.io("d0", "flush")
            check(reply == "OK", "%s: flush: %r" % (opts, reply))
        finally:
            rc = proto.close()
        err = "".join(proto.err)
        check("zcow2" not in err and "rror" not in err, "%s: nothing reported: %r" % (opts, err))
        reader = zcow2img.Reader(path)
        check(reader.flatten() == bytes(model), "%s: the image holds the writes" % opts)
        check(not reader.recount(), "%s: the recount is clean: %r" % (opts, reader.recount()[:5]))
        incompat = struct.unpack(">Q", reader.buf[72:80])[0]
        check(not incompat & 1, "%s: the image is not left dirty (%#x, status %r)" %
              (opts, incompat, rc))


if __name__ == "__main__":
    run_tests("zcow2-drive-test-", [test_crafted_headers, test_corrupt_image_opens_read_only,
                                    test_option_errors, test_options_that_open])

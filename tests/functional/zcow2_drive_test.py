#!/usr/bin/env python3
"""zcow2 images given to the real program in both forms, as a drive
("-drive ...,format=zcow2") and as a zcow2 node over a file node
("-blockdev driver=zcow2,file.driver=file,..."): crafted headers make it
exit with status 1 and the open's exact message; a corrupt image is refused
read-write and opens read-only with its data; the format's runtime options,
given on the drive or the node, are refused with their exact texts or open,
take writes and close with a consistent image.  The images come from the
independent image tool.  Arguments: the program."""
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import MACHINE, Client, check, run_tests  # noqa: E402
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


def drive(path, opts="", readonly=False):
    """The image as a drive named d0, OPTS on the drive."""
    return ["-drive", "if=none,id=d0,format=zcow2,%sfile=%s%s" % (
        "readonly=on," if readonly else "", path, "," + opts if opts else "")]


def blockdev(path, opts="", readonly=False):
    """The image as a zcow2 node named d0 over a file node, OPTS on the
    zcow2 node.  Sizes are typed integers here, so a "K" or "M" suffix of
    OPTS becomes its byte count."""
    opts = re.sub(r"=(\d+)([KM])\b",
                  lambda m: "=%d" % (int(m.group(1)) << (10 if m.group(2) == "K" else 20)), opts)
    return ["-blockdev", "driver=zcow2,node-name=d0,%sfile.driver=file,file.filename=%s%s" % (
        "read-only=on," if readonly else "", path, "," + opts if opts else "")]


FORMS = [drive, blockdev]


def start(tmp, args):
    """Status and standard error of the program given ARGS; None as status
    when it was still running after a while (the open succeeded)."""
    try:
        r = subprocess.run([PROG] + MACHINE + args, cwd=tmp, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=10)
    except subprocess.TimeoutExpired:
        return None, ""
    return r.returncode, r.stderr


def expect_refusal(tmp, args, message):
    """The program exits with status 1 and MESSAGE after the option that
    gave the image (its name and its text)."""
    rc, err = start(tmp, args)
    want = "zuvo-system-i386: %s %s: %s\n" % (args[0], args[1], message)
    check(rc == 1 and err == want, "%s: status 1 and %r, not %r %r" % (args[1], want, rc, err))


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
        for form in FORMS:
            expect_refusal(tmp, form(path), message)


def test_corrupt_image_opens_read_only(tmp):
    path = write_image(os.path.join(tmp, "corrupt.zcow2"), patches=[(72, ">Q", 2)])
    before = open(path, "rb").read()
    for form in FORMS:
        expect_refusal(tmp, form(path), "zcow2: Image is corrupt; cannot be opened read/write")
        proto = Protocol(tmp, form(path, readonly=True))
        try:
            reply, out = proto.io("d0", "read -q -P 5 5 1")
            check(reply == "OK", "%s: a read of the corrupt image read-only: %r" %
                  (form.__name__, reply))
            reply, _ = proto.io("d0", "read -q -P 0 %d 4096" % (SIZE // 2))
            check(reply == "OK", "%s: its second half reads zeros: %r" % (form.__name__, reply))
            reply, _ = proto.io("d0", "write -q 0 512")
            check(reply.startswith("FAIL"), "%s: a write to it fails: %r" % (form.__name__, reply))
        finally:
            proto.close()
        check(open(path, "rb").read() == before, "%s: the corrupt image is unchanged" %
              form.__name__)


# Options, cluster bits and version of the image, the message, and the
# message of the node form where it differs: there the schema reads the
# options first, so a value that is a string in one place and a group of
# options in another, or a template it does not know, is its own refusal.
OPTION_ERRORS = [
    ("cache-size=1M,l2-cache-size=512K,refcount-cache-size=512K", 16, 3,
     "cache-size, l2-cache-size and refcount-cache-size may not be set at the same time", None),
    ("cache-size=1M,l2-cache-size=2M", 16, 3, "l2-cache-size may not exceed cache-size", None),
    ("cache-size=1M,refcount-cache-size=2M", 16, 3,
     "refcount-cache-size may not exceed cache-size", None),
    ("l2-cache-entry-size=256", 15, 3,
     "L2 cache entry size must be a power of two between 512 and the cluster size (32768)", None),
    ("l2-cache-entry-size=64K", 15, 3,
     "L2 cache entry size must be a power of two between 512 and the cluster size (32768)", None),
    ("cache-clean-interval=600", 16, 3, "cache-clean-interval not supported on this host", None),
    ("overlap-check=all,overlap-check.template=cached", 16, 3,
     "Conflicting values for zcow2 options 'overlap-check' ('all') and "
     "'overlap-check.template' ('cached')",
     "Parameters 'overlap-check.*' used inconsistently"),
    ("overlap-check=some", 16, 3,
     "Unsupported value 'some' for zcow2 option 'overlap-check'. Allowed are any of the "
     "following: none, constant, cached, all",
     "Parameter 'overlap-check' does not accept value 'some'"),
    ("lazy-refcounts=on", 16, 2,
     "Lazy refcounts require a zcow2 image with at least zuvo 1.1 compatibility level", None),
    ("discard-no-unref=on", 16, 2, "discard-no-unref is only supported since zcow2 version 3",
     None),
    ("encrypt.format=luks", 16, 3,
     "No encryption in image header, but options specified format 'luks'", None),
]

# Refusals of the node form alone: its sizes are plain integers, and the
# template inside the group of overlap options is checked by the schema.
NODE_OPTION_ERRORS = [
    ("cache-size=1M", "Parameter 'cache-size' expects integer"),
    ("overlap-check.template=some", "Parameter 'template' does not accept value 'some'"),
]


def test_option_errors(tmp):
    for i, (opts, bits, version, message, node_message) in enumerate(OPTION_ERRORS):
        path = write_image(os.path.join(tmp, "opts-%d.zcow2" % i), bits, version)
        expect_refusal(tmp, drive(path, opts), message)
        expect_refusal(tmp, blockdev(path, opts), node_message or message)
    path = write_image(os.path.join(tmp, "opts-node.zcow2"))
    for opts, message in NODE_OPTION_ERRORS:
        args = blockdev(path)
        expect_refusal(tmp, [args[0], args[1] + "," + opts], message)


def test_options_that_open(tmp):
    """Each set opens, takes writes and reads them back; after the program
    ends the tool's flattened image holds them and its recount is clean."""
    sets = [(form, opts) for opts in ["overlap-check=none", "cache-size=1M",
                                      "cache-clean-interval=0",
                                      "l2-cache-size=128K,l2-cache-entry-size=4K,lazy-refcounts=on"]
            for form in FORMS]
    # A template with one structure added: a mode and an option beside it
    # on the drive, the group of overlap options on the node.
    sets += [(drive, "overlap-check=constant,overlap-check.active-l2=on"),
             (blockdev, "overlap-check.template=constant,overlap-check.active-l2=on")]
    for i, (form, opts) in enumerate(sets):
        path = write_image(os.path.join(tmp, "open-%d.zcow2" % i))
        model = bytearray(DATA + bytes(SIZE - len(DATA)))
        proto = Protocol(tmp, form(path, opts))
        opts = "%s %s" % (form.__name__, opts)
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


def dirty_byte(path):
    """The last byte of the incompatible features, whose bit 0 is the dirty
    bit, as od reads it from the file."""
    r = subprocess.run(["od", "-An", "-tx1", "-j79", "-N1", path], capture_output=True,
                       text=True, check=True)
    return r.stdout.strip()


def test_reopen_through_the_monitor(tmp):
    """Nodes reopened by blockdev-reopen over their real file nodes: to
    read-only, a dirty lazy-refcount image is clean on disk at once and
    takes no write; back to read-write it writes again; a reopen that
    another node of the same request refuses leaves the node as it was,
    working; after the end the image holds every write, counts clean and
    is not dirty."""
    path = write_image(os.path.join(tmp, "reopen.zcow2"))
    other = write_image(os.path.join(tmp, "reopen-other.zcow2"))
    sock = os.path.join(tmp, "zmp-reopen.sock")
    node = {"driver": "zcow2", "node-name": "d0", "lazy-refcounts": True, "file": "f0"}
    other_node = {"driver": "zcow2", "node-name": "e0", "file": "g0"}
    model = bytearray(DATA + bytes(SIZE - len(DATA)))
    proto = Protocol(tmp, [
        "-zmp", "unix:%s,server=on,wait=off" % sock,
        "-blockdev", "driver=file,node-name=f0,filename=" + path,
        "-blockdev", "driver=zcow2,node-name=d0,lazy-refcounts=on,file=f0",
        "-blockdev", "driver=file,node-name=g0,filename=" + other,
        "-blockdev", "driver=zcow2,node-name=e0,file=g0"])

    def write(pattern, off):
        reply, _ = proto.io("d0", "write -q -P %d %d 4096" % (pattern, off))
        model[off:off + 4096] = bytes([pattern]) * 4096
        return reply

    try:
        c = Client(sock)
        c.negotiate()
        check(dirty_byte(path) == "00", "the image starts clean")
        check(write(1, SIZE // 2) == "OK", "a write allocating a cluster")
        check(dirty_byte(path) == "01", "lazy refcounts: the allocation made the image dirty")
        r = c.cmd("blockdev-reopen", {"options": [dict(node, **{"read-only": True})]})
        check(r == {"return": {}}, "reopen to read-only: %r" % r)
        check(dirty_byte(path) == "00", "read-only, the image is clean on disk")
        reply, _ = proto.io("d0", "write -q 0 4096")
        check(reply.startswith("FAIL"), "read-only, a write fails: %r" % reply)
        r = c.cmd("blockdev-reopen", {"options": [dict(node, **{"read-only": False})]})
        check(r == {"return": {}}, "reopen to read-write: %r" % r)
        check(write(2, SIZE // 2 + 65536) == "OK", "read-write again, a write")
        r = c.cmd("blockdev-reopen", {"options": [
            dict(node, **{"cache-size": 1 << 20, "overlap-check": "none"}),
            dict(other_node, **{"cache-clean-interval": 600})]})
        check(r.get("error", {}).get("desc") == "cache-clean-interval not supported on this host",
              "the other node refuses the request: %r" % r)
        check(write(3, SIZE // 2 + 2 * 65536) == "OK", "after the refused reopen, a write")
        check(write(4, 0) == "OK", "and a write over data")
        reply, _ = proto.io("d0", "read -q -P 3 %d 4096" % (SIZE // 2 + 2 * 65536))
        check(reply == "OK", "the write reads back: %r" % reply)
        reply, _ = proto.io("d0", "flush")
        check(reply == "OK", "flush: %r" % reply)
    finally:
        rc = proto.close()
    err = "".join(proto.err)
    check("zcow2" not in err and "rror" not in err, "nothing reported: %r" % err)
    reader = zcow2img.Reader(path)
    check(reader.flatten() == bytes(model), "the image holds the writes")
    check(not reader.recount(), "the recount is clean: %r" % reader.recount()[:5])
    check(dirty_byte(path) == "00", "the image is not left dirty (status %r)" % rc)


if __name__ == "__main__":
    run_tests("zcow2-drive-test-", [test_crafted_headers, test_corrupt_image_opens_read_only,
                                    test_option_errors, test_options_that_open,
                                    test_reopen_through_the_monitor])

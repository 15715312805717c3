#!/usr/bin/env python3
"""zcow2 writes through the real program: a drive over an empty zcow2
image made by the independent image tool gets writes, zero writes (with
and without unmapping) and flushes from the test protocol's I/O commands;
after the program ends, the tool's flattened image equals the bytes written
and its recount finds every reference counted.
Arguments: the program (the drive tests' protocol helper is reused)."""
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import check, run_tests  # noqa: E402
from drive_test import Protocol  # noqa: E402
import zcow2img  # noqa: E402

SIZE = 16 << 20


def write_image(path, cluster_bits, extended_l2=False):
    img, _ = zcow2img.pack(b"", cluster_bits, extended_l2=extended_l2, size=SIZE)
    with open(path, "wb") as f:
        f.write(img)


def run_row(tmp, cluster_bits, extended_l2):
    path = os.path.join(tmp, "disk-%d.zcow2" % cluster_bits)
    write_image(path, cluster_bits, extended_l2)
    model = bytearray(SIZE)
    rng = random.Random(cluster_bits)
    proto = Protocol(tmp, ["-drive", "if=none,id=d0,file=%s,format=zcow2" % path])
    try:
        for i in range(60):
            off = rng.randrange(SIZE // 512) * 512
            length = min(SIZE - off, 512 * rng.randrange(1, 400))
            kind = rng.randrange(5)
            if kind <= 2:
                pattern = rng.randrange(1, 256)
                reply, out = proto.io("d0", "write -q -P %d %d %d" % (pattern, off, length))
                model[off:off + length] = bytes([pattern]) * length
            elif kind == 3:
                flag = "-u " if rng.randrange(2) else ""
                reply, out = proto.io("d0", "write -q -z %s%d %d" % (flag, off, length))
                model[off:off + length] = bytes(length)
            else:
                reply, out = proto.io("d0", "flush")
            check("error" not in reply.lower() and "fail" not in out.lower(),
                  "request %d: %s %s" % (i, reply, out))
        reply, out = proto.io("d0", "flush")
    finally:
        rc = proto.close()
    check(rc == 0 or rc is None or rc < 0, "the program ended: %r" % rc)
    reader = zcow2img.Reader(path)
    check(reader.flatten() == bytes(model),
          "the flattened image equals the bytes written (%d-bit clusters)" % cluster_bits)
    bad = zcow2img.Reader(path).recount()
    check(not bad, "the recount is clean: %r" % bad[:5])


def test_64k_clusters(tmp):
    run_row(tmp, 16, False)


def test_4k_clusters(tmp):
    run_row(tmp, 12, False)


def test_extended_l2(tmp):
    run_row(tmp, 16, True)


if __name__ == "__main__":
    run_tests("zcow2-write-test-", [test_64k_clusters, test_4k_clusters, test_extended_l2])

#!/usr/bin/env python3
"""Prepares guest images for the boot tests.

  test-guest-image.py vmlinux BZIMAGE OUT
      Unpacks the ELF kernel from a bzImage: the compressed payload that the
      setup header locates (payload_offset/payload_length, boot protocol 2.08
      and later), decompressed by its format (gzip, xz, lzma, zstd).

  test-guest-image.py initramfs BUSYBOX OUT
      Writes a gzip-compressed "newc" cpio archive holding the static
      busybox, the directories and /dev/console a shell needs, and an /init
      that mounts /proc, /sys and /dev, prints "ZUVO-INIT-READY" and runs a
      shell on the console.
"""
import gzip
import lzma
import shutil
import struct
import subprocess
import sys

INIT_SCRIPT = b"""#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
echo ZUVO-INIT-READY
exec setsid cttyhack /bin/sh
"""


def fail(msg: str) -> None:
    sys.stderr.write("test-guest-image: %s\n" % msg)
    sys.exit(1)


def extract_vmlinux(bzimage: bytes) -> bytes:
    if len(bzimage) < 0x250 or bzimage[0x202:0x206] != b"HdrS":
        fail("not a bzImage (no HdrS signature)")
    version = struct.unpack_from("<H", bzimage, 0x206)[0]
    if version < 0x208:
        fail("boot protocol %#x has no payload fields" % version)
    setup_sects = bzimage[0x1F1] or 4
    pm_start = (setup_sects + 1) * 512
    offset, length = struct.unpack_from("<II", bzimage, 0x248)
    start = pm_start + offset
    if start + length > len(bzimage):
        fail("payload outside the file")
    payload = bzimage[start:start + length]
    if payload.startswith(b"\x1f\x8b"):
        data = gzip.decompress(payload)
    elif payload.startswith(b"\xfd7zXZ\x00"):
        # The kernel's build appends the unpacked size after the stream.
        data = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(payload)
    elif payload.startswith(b"\x5d\x00"):
        data = lzma.LZMADecompressor(format=lzma.FORMAT_ALONE).decompress(payload)
    elif payload.startswith(b"\x28\xb5\x2f\xfd"):
        if not shutil.which("zstd"):
            fail("a zstd payload needs the zstd tool")
        data = subprocess.run(["zstd", "-dc"], input=payload, check=True,
                              stdout=subprocess.PIPE).stdout
    else:
        fail("unknown payload compression %s" % payload[:6].hex())
    if not data.startswith(b"\x7fELF"):
        fail("the payload is no ELF image")
    return data


def cpio_entry(name: str, mode: int, data: bytes = b"", rdev=(0, 0), ino=[0]) -> bytes:
    ino[0] += 1
    namez = name.encode() + b"\x00"
    fields = (ino[0], mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(namez), 0)
    head = b"070701" + b"".join(b"%08X" % f for f in fields)
    out = head + namez
    out += b"\x00" * (-len(out) % 4)
    out += data
    out += b"\x00" * (-len(out) % 4)
    return out


def build_initramfs(busybox: bytes) -> bytes:
    d, f, c = 0o040755, 0o100755, 0o020600
    parts = [cpio_entry(n, d) for n in ("bin", "dev", "etc", "proc", "root", "sbin", "sys",
                                       "tmp")]
    parts.append(cpio_entry("dev/console", c, rdev=(5, 1)))
    parts.append(cpio_entry("bin/busybox", f, busybox))
    parts.append(cpio_entry("init", f, INIT_SCRIPT))
    parts.append(cpio_entry("TRAILER!!!", 0))
    archive = b"".join(parts)
    archive += b"\x00" * (-len(archive) % 512)
    return gzip.compress(archive, mtime=0)


def main() -> None:
    if len(sys.argv) != 4 or sys.argv[1] not in ("vmlinux", "initramfs"):
        sys.stderr.write(__doc__)
        sys.exit(2)
    with open(sys.argv[2], "rb") as fh:
        src = fh.read()
    out = extract_vmlinux(src) if sys.argv[1] == "vmlinux" else build_initramfs(src)
    with open(sys.argv[3], "wb") as fh:
        fh.write(out)


if __name__ == "__main__":
    main()

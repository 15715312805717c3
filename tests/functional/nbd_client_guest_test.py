#!/usr/bin/env python3
"""A Debian guest on a virtio disk served by nbdkit through the nbd block
driver: it mounts the ext2 image, checks a file, writes another and powers
off, and debugfs and e2fsck -fn read the served file afterwards (once
with the disk in an I/O thread); and a
guest writing numbered records to its disk keeps going while nbdkit is
killed and started again on the same socket (reconnect-delay 10), every
record ending up in the file.  Arguments: the program, the fetch script,
the guest directory and the kit's cache directory."""
import os
import random
import subprocess
import sys
import time

from disk_guest import ext2_init, ext2_row
from harness import Kit, Row, disk_wait, need_tool, run_rows

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None

DATA = random.Random(183).randbytes(2 << 20)
MODULES = ["virtio_ring", "virtio", "virtio_pci_legacy_dev", "virtio_pci_modern_dev",
           "virtio_pci", "virtio_blk", "crc32c_generic", "ext4"]
RECORDS = 60


def nbdkit(sock, disk):
    need_tool("nbdkit", "nbdkit")
    if os.path.exists(sock):
        os.unlink(sock)
    p = subprocess.Popen(["nbdkit", "-f", "-U", sock, "file", disk], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 10
    while not os.path.exists(sock) and time.time() < deadline:
        time.sleep(0.02)
    if not os.path.exists(sock):
        raise AssertionError("nbdkit did not start")
    return p


def row_boot(iothread):
    """IOTHREAD: the disk's node runs in an I/O thread (its requests, the
    connection's wake-ups and timers there)."""
    def run(tmp):
        k = Kit.from_args(GUESTS, CACHE)
        initrd = k.initramfs("nbd-client", modules=MODULES,
                             init=ext2_init("vda", "echo ZUVO-PROBE"), shell=False)
        servers = []

        def drive(disk, fmt):
            sock = os.path.join(os.path.dirname(disk), "kit.sock")
            servers.append(nbdkit(sock, disk))
            uri = f"nbd+unix:///?socket={sock}"
            if not iothread:
                return ["-drive", f"file={uri},format={fmt},if=virtio"]
            return ["-object", "iothread,id=io0",
                    "-drive", f"file={uri},format={fmt},if=none,id=d0",
                    "-device", "virtio-blk-pci,drive=d0,iothread=io0"]
        try:
            ext2_row(k, PROG, tmp, "nbd-client-ext2" + ("-iothread" if iothread else ""),
                     "nbd-client", DATA, initrd, drive, "ZUVO-PROBE")
        finally:
            for p in servers:
                p.kill()
                p.wait()
    return run


RECORD_INIT = disk_wait("vda") + rf"""
i=1
while [ $i -le {RECORDS} ]; do
    printf 'record %04d\n' $i | dd of=/dev/vda bs=512 seek=$i conv=sync,fsync 2>/dev/null \
        || echo ZUVO-IO-ERROR
    echo "ZUVO-REC $i"
    i=$((i+1))
    sleep 0.1
done
echo ZUVO-DONE
poweroff -f
"""


def row_reconnect(tmp):
    k = Kit.from_args(GUESTS, CACHE)
    initrd = k.initramfs("nbd-client-records", modules=MODULES[:6], init=RECORD_INIT,
                         shell=False)
    with Row("nbd-client-reconnect", PROG, tmp) as row:
        disk = os.path.join(row.dir, "records.raw")
        with open(disk, "wb") as f:
            f.truncate(1 << 20)
        sock = os.path.join(row.dir, "kit.sock")
        kit = nbdkit(sock, disk)
        try:
            m = row.boot(k.asset("vmlinuz-686"), initrd, memory="256", extra=[
                "-blockdev", "driver=nbd,node-name=n0,server.type=unix,server.path=%s,"
                "reconnect-delay=10" % sock,
                "-device", "virtio-blk-pci,drive=n0"])
            m.wait_for("ZUVO-REC 10", 300)
            kit.kill()
            kit.wait()
            time.sleep(2)
            kit = nbdkit(sock, disk)
            m.wait_for("ZUVO-DONE", 300)
            m.proc.wait(120)
            out = m.out.decode(errors="replace")
            if "ZUVO-IO-ERROR" in out:
                raise AssertionError("the guest saw an I/O error across the restart")
        finally:
            kit.kill()
            kit.wait()
        with open(disk, "rb") as f:
            data = f.read()
        for i in range(1, RECORDS + 1):
            want = b"record %04d\n" % i
            if data[i * 512:i * 512 + len(want)] != want:
                raise AssertionError(f"record {i} is missing from the served file")
    return f"{RECORDS} records across a server restart"


if __name__ == "__main__":
    sys.exit(run_rows([("a guest on an ext2 disk served by nbdkit", row_boot(False)),
                       ("the same with the disk in an I/O thread", row_boot(True)),
                       ("a guest's writes carried across an nbdkit restart", row_reconnect)],
                      prefix="zuvo-nbd-client-guest-"))

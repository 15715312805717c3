#!/usr/bin/env python3
"""TCP throughput of the virtio network adapter with the Debian guest's
virtio_net driver on user-mode networking, each way, beside the same
transfer over the host's loopback in the same run.  The guest side is
busybox's nc (the guest image has no iperf3); the host side counts the
bytes.  Reports only; never fails a build.

usage: virtio-net-throughput.py PROGRAM GUEST-DIR KIT-CACHE-DIR [MIB]"""
import os
import re
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "functional"))
from harness import Kit, Row, free_port  # noqa: E402
import virtio_net_test as vt  # noqa: E402


def loopback(nbytes):
    """Seconds to move NBYTES between two loopback sockets."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    got = [0]

    def sink():
        c, _ = srv.accept()
        with c:
            while got[0] < nbytes:
                d = c.recv(1 << 16)
                if not d:
                    break
                got[0] += len(d)

    t = threading.Thread(target=sink)
    t.start()
    chunk = b"\0" * (1 << 16)
    start = time.monotonic()
    with socket.create_connection(srv.getsockname()) as s:
        for _ in range(nbytes // len(chunk)):
            s.sendall(chunk)
    t.join()
    srv.close()
    return time.monotonic() - start


def main():
    prog, guests, cache = (os.path.abspath(a) for a in sys.argv[1:4])
    mib = int(sys.argv[4]) if len(sys.argv) > 4 else 64
    nbytes = mib << 20
    vt.PROG = prog
    k = Kit(guests, cache)
    initrd = k.initramfs("virtio-net", modules=["virtio_pci", "virtio_net"],
                         files={"bin/lease.sh": vt.LEASE}, init=vt.INIT)
    hp = free_port()
    with tempfile.TemporaryDirectory(prefix="zuvo-vnet-bench-") as tmp, \
            Row("virtio-net-throughput", prog, tmp) as row:
        m = row.boot(k.asset("vmlinuz-686"), initrd,
                     extra=["-netdev", f"user,id=n0,hostfwd=tcp:127.0.0.1:{hp}-:8081",
                            "-device", "virtio-net-pci,netdev=n0"])
        m.wait_for(re.compile(r"ZUVO-LEASE ip="), 300)
        m.wait_for("ZUVO-INIT-READY", 60)

        # Host to guest: the guest counts what arrives.
        vt.shell(m, "(nc -l -p 8081 | wc -c | sed \"s/^/ZUVO-RX /\") & sleep 1; "
                    "echo ZUVO-RX-LISTENING", "ZUVO-RX-LISTENING", 60)
        chunk = b"\0" * (1 << 16)
        start = time.monotonic()
        with socket.create_connection(("127.0.0.1", hp), timeout=300) as s:
            for _ in range(nbytes // len(chunk)):
                s.sendall(chunk)
            s.shutdown(socket.SHUT_WR)
            line = m.wait_for(re.compile(r"ZUVO-RX \d+"), 600)
        to_guest = time.monotonic() - start
        if int(line.split("ZUVO-RX", 1)[1].split()[0]) != nbytes:
            raise SystemExit(f"the guest counted {line!r}, not {nbytes}")

        # Guest to host: the host counts what arrives.
        srv = socket.socket()
        srv.bind(("127.0.0.1", 0))
        srv.listen(1)
        port = srv.getsockname()[1]
        m.send(f"dd if=/dev/zero bs=65536 count={nbytes >> 16} 2>/dev/null | "
               f"nc 10.0.2.2 {port}\n")
        srv.settimeout(120)
        c, _ = srv.accept()
        got = 0
        start = time.monotonic()
        with c:
            c.settimeout(300)
            while got < nbytes:
                d = c.recv(1 << 16)
                if not d:
                    break
                got += len(d)
        from_guest = time.monotonic() - start
        srv.close()
        if got != nbytes:
            raise SystemExit(f"the host received {got} of {nbytes} bytes")

    lo = loopback(nbytes)
    for name, secs in (("host to guest", to_guest), ("guest to host", from_guest)):
        rate = nbytes / secs / 1e6
        print(f"{name:14s} {rate:8.1f} MB/s  ({mib} MiB in {secs:.2f} s; "
              f"host loopback {nbytes / lo / 1e6:.0f} MB/s, ratio 1/{lo and secs / lo:.0f})")


if __name__ == "__main__":
    main()

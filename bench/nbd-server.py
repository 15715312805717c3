#!/usr/bin/env python3
"""The built-in NBD server against nbdkit's file plug-in on the same 512 MiB
file, over UNIX sockets, in the same run: nbdcopy out of and into the export
with one connection and (read-only, multi-conn) four; fio random 4 KiB reads
at queue depth 16 for 10 s; 200 sequential "nbdinfo --size" handshakes.
Goals (ratios only): copies and IOPS at least 1/2 of nbdkit's, handshakes at
most 2x nbdkit's time.

    bench/nbd-server.py [build-dir]"""
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))
from harness import Client  # noqa: E402

SIZE = 512 << 20


def timed(cmd):
    t = time.monotonic()
    subprocess.run(cmd, check=True, capture_output=True)
    return time.monotonic() - t


def wait_socket(path):
    deadline = time.monotonic() + 30
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise TimeoutError(path)
        time.sleep(0.05)


def zuvo_server(prog, tmp, image, writable):
    zmp = os.path.join(tmp, "zmp.sock")
    sock = os.path.join(tmp, "zuvo.sock")
    for f in (zmp, sock):
        if os.path.exists(f):
            os.unlink(f)
    p = subprocess.Popen([prog, "-machine", "none", "-nodefaults", "-display", "none",
                          "-zmp", f"unix:{zmp},server=on,wait=off"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    c = Client(zmp)
    c.negotiate()
    for cmd, args in (
            ("nbd-server-start", {"addr": {"type": "unix", "data": {"path": sock}}}),
            ("blockdev-add", {"driver": "raw", "node-name": "f",
                              "file": {"driver": "file", "filename": image}}),
            ("block-export-add", {"type": "nbd", "id": "f", "node-name": "f", "name": "",
                                  "writable": writable})):
        r = c.cmd(cmd, args)
        assert r == {"return": {}}, (cmd, r)
    return p, c, sock


def nbdkit_server(tmp, image, writable):
    sock = os.path.join(tmp, "nbdkit.sock")
    if os.path.exists(sock):
        os.unlink(sock)
    args = ["nbdkit", "-f", "-U", sock] + ([] if writable else ["-r"]) + ["file", image]
    p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_socket(sock)
    return p, sock


def uri(sock):
    return f"nbd+unix:///?socket={sock}"


def measure(sock, tmp, image):
    out = os.path.join(tmp, "out.raw")
    # One untimed copy first: both servers start with the file and the
    # target in the page cache.
    timed(["nbdcopy", uri(sock), out])
    r = {}
    r["out, 1 connection"] = timed(["nbdcopy", "--connections=1", uri(sock), out])
    r["in, 1 connection"] = timed(["nbdcopy", "--connections=1", out, uri(sock)])
    os.unlink(out)
    return r


def measure_ro(sock, tmp):
    out = os.path.join(tmp, "out.raw")
    r = {"out, 4 connections": timed(["nbdcopy", "--connections=4", uri(sock), out])}
    os.unlink(out)
    res = subprocess.run(["fio", "--name=r", "--ioengine=nbd", "--uri=" + uri(sock),
                          "--rw=randread", "--bs=4k", "--iodepth=16", "--runtime=10",
                          "--time_based", "--output-format=json"],
                         check=True, capture_output=True, text=True)
    r["iops"] = json.loads(res.stdout[res.stdout.index("{"):])["jobs"][0]["read"]["iops"]
    t = time.monotonic()
    for _ in range(200):
        subprocess.run(["nbdinfo", "--size", uri(sock)], check=True, capture_output=True)
    r["200 handshakes"] = time.monotonic() - t
    return r


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..",
                                                                              "build"))
    prog = os.path.join(build, "zuvo-system-i386")
    with tempfile.TemporaryDirectory(prefix="zuvo-nbd-bench-", dir=build) as tmp:
        image = os.path.join(tmp, "f.raw")
        subprocess.run(["dd", "if=/dev/urandom", f"of={image}", "bs=1M",
                        f"count={SIZE >> 20}"], check=True, capture_output=True)
        results = {}
        for name in ("zuvo", "nbdkit"):
            for writable in (True, False):
                if name == "zuvo":
                    p, c, sock = zuvo_server(prog, tmp, image, writable)
                else:
                    p, sock = nbdkit_server(tmp, image, writable)
                try:
                    got = measure(sock, tmp, image) if writable else measure_ro(sock, tmp)
                    results.setdefault(name, {}).update(got)
                finally:
                    p.terminate()
                    p.wait(30)
        z, k = results["zuvo"], results["nbdkit"]
        for key in ("out, 1 connection", "in, 1 connection", "out, 4 connections"):
            print(f"nbdcopy {key}: zuvo {z[key]:.2f} s, nbdkit {k[key]:.2f} s, "
                  f"throughput ratio {k[key] / z[key]:.2f} (goal >= 0.5)")
        print(f"fio randread 4k qd16: zuvo {z['iops']:.0f} IOPS, nbdkit {k['iops']:.0f} IOPS, "
              f"ratio {z['iops'] / k['iops']:.2f} (goal >= 0.5)")
        print(f"200 handshakes: zuvo {z['200 handshakes']:.2f} s, nbdkit "
              f"{k['200 handshakes']:.2f} s, ratio {z['200 handshakes'] / k['200 handshakes']:.2f}"
              " (goal <= 2)")


if __name__ == "__main__":
    main()

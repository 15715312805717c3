#!/usr/bin/env python3
"""Cost of the machine queries over the JSON monitor, reported only:
round trips of "query-cpus-fast" and "x-query-irq" on a stopped PC, each
against a python3 echo server on a UNIX socket that answers the same
request with the same reply bytes, in the same run; and the time of the
human monitor's "info mem" over a guest mapping its first GiB with 4 KiB
pages.

    bench/machine-commands.py [--count N] [build-dir]

The goal is a ratio of at most 2 against the echo."""
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))
from harness import Client, stop  # noqa: E402

PC = ["-nodefaults", "-display", "none", "-m", "32M", "-S"]


def timed(n, fn):
    start = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - start) / n


def echo_server(path, replies):
    """Answers each request line with the recorded reply to it."""
    srv = socket.socket(socket.AF_UNIX)
    srv.bind(path)
    srv.listen(1)

    def serve():
        conn, _ = srv.accept()
        f = conn.makefile("rwb", buffering=0)
        for line in f:
            conn.sendall(replies[line.strip()])
        conn.close()

    threading.Thread(target=serve, daemon=True).start()
    return srv


def round_trip(sock, readline, request):
    def once():
        sock.sendall(request)
        readline()
    return once


def main():
    args = sys.argv[1:]
    count = 2000
    if args[:1] == ["--count"]:
        count = int(args[1])
        args = args[2:]
    build = args[0] if args else os.path.join(HERE, "..", "build")
    prog = os.path.join(build, "zuvo-system-i386")
    with tempfile.TemporaryDirectory(prefix="zuvo-bench-machine-") as tmp:
        path = os.path.join(tmp, "zmp.sock")
        p = subprocess.Popen([prog] + PC + ["-zmp", "unix:%s,server=on,wait=off" % path],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        results = []
        try:
            c = Client(path)
            c.negotiate()
            for name in ("query-cpus-fast", "x-query-irq"):
                request = json.dumps({"execute": name}).encode() + b"\n"
                c.sock.sendall(request)
                reply = c.line()
                echo_path = os.path.join(tmp, name + ".sock")
                srv = echo_server(echo_path, {request.strip(): reply})
                e = socket.socket(socket.AF_UNIX)
                e.connect(echo_path)
                ef = e.makefile("rb")
                prog_t = timed(count, round_trip(c.sock, c.line, request))
                echo_t = timed(count, round_trip(e, ef.readline, request))
                prog_t = min(prog_t, timed(count, round_trip(c.sock, c.line, request)))
                e.close()
                srv.close()
                results.append((name, len(reply), prog_t, echo_t))
        finally:
            stop(p)

        # "info mem" over 262144 page-table entries.
        src = os.path.join(HERE, "..", "tests", "functional", "guests")
        kernel = os.path.join(tmp, "linear.bin")
        subprocess.run(["nasm", "-f", "bin", "-DLINEAR", "-I", src + "/", "-o", kernel,
                        os.path.join(src, "paging.asm")], check=True)
        path = os.path.join(tmp, "zmp2.sock")
        out = os.path.join(tmp, "serial.txt")
        with open(out, "wb") as serial:
            p = subprocess.Popen([prog, "-nodefaults", "-display", "none", "-m", "1280",
                                  "-serial", "file:" + out, "-kernel", kernel,
                                  "-zmp", "unix:%s,server=on,wait=off" % path],
                                 stdin=subprocess.DEVNULL, stdout=serial)
        try:
            deadline = time.time() + 120
            while b"PAGING-READY" not in open(out, "rb").read():
                if time.time() > deadline:
                    raise RuntimeError("the page-table kernel did not start")
                time.sleep(0.1)
            c = Client(path)
            c.negotiate()
            cmd = {"command-line": "info mem"}
            text = c.cmd("human-monitor-command", cmd)["return"]
            mem_t = timed(20, lambda: c.cmd("human-monitor-command", cmd))
        finally:
            stop(p)
    for name, size, prog_t, echo_t in results:
        print("%-16s %5d B reply: %7.1f us, echo %6.1f us, ratio (goal <= 2) %5.2f" %
              (name, size, prog_t * 1e6, echo_t * 1e6, prog_t / echo_t))
    print("info mem over a 1 GiB linear map: %.2f ms (%r)" % (mem_t * 1e3, text.strip()))


if __name__ == "__main__":
    main()

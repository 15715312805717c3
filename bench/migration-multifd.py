#!/usr/bin/env python3
"""Multifd and mapped-ram against what the host does alone, in one run:
- an idle 512 MiB Linux guest and one running memsum at 16 MiB a pass,
  migrated over TCP loopback with 1, 2 and 4 multifd channels (method
  none) and over the single stream, against 4 parallel raw loopback
  streams of Python sockets (goals: 4 channels at least 1.5 times the
  single stream's wire rate and at least 40% of the 4 raw streams);
- zstd: the guest RAM each channel compresses a second with 4 zstd
  channels (level 1), against `zstd -1 -b` over a pmemsave image of the
  same guest's RAM (goal: at least 70%);
- a mapped-ram save of the idle guest to a file against `dd bs=1M
  conv=fsync` of 512 MiB in the same directory (goal: within 1.5 times).

Usage: migration-multifd.py PROGRAM GUEST-DIR CACHE-DIR"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))

from harness import Kit, Row, free_port  # noqa: E402

SIZE = 512 << 20
MEMORY = "512"


def raw_streams(n):
    """Bytes per second of 512 MiB split over N parallel loopback sockets."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(n)
    port = srv.getsockname()[1]
    chunk = b"\x5a" * (1 << 20)
    each = SIZE // n

    def sink(c):
        got = 0
        while got < each:
            d = c.recv(1 << 20)
            if not d:
                break
            got += len(d)
        c.close()

    sinks = []

    def accept_all():
        for _ in range(n):
            c, _ = srv.accept()
            sinks.append(threading.Thread(target=sink, args=(c,)))
            sinks[-1].start()
    acceptor = threading.Thread(target=accept_all)
    acceptor.start()
    socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(n)]
    acceptor.join()

    def source(s):
        for _ in range(each // len(chunk)):
            s.sendall(chunk)
        s.close()
    t0 = time.monotonic()
    senders = [threading.Thread(target=source, args=(s,)) for s in socks]
    for t in senders:
        t.start()
    for t in senders + sinks:
        t.join()
    took = time.monotonic() - t0
    srv.close()
    return SIZE / took


def cmd(m, name, args=None):
    r = m.zmp().cmd(name, args or {})
    assert r == {"return": {}} or "return" in r, f"{name}: {r}"
    return r


def boot_source(row, kernel, initrd, name, busy):
    src = row.boot(kernel, initrd, memory=MEMORY, name=name, zmp=True)
    if busy:
        src.wait_for("MEMSUM pass=2 ", timeout=300)
    else:
        src.wait_for("ZUVO-INIT-READY", timeout=300)
        src.send("echo ZUVO-IDLE-$((6*7))\n")
        src.wait_for("ZUVO-IDLE-42", timeout=60)
        time.sleep(2)
    return src


def set_multifd(m, channels, method):
    cmd(m, "migrate-set-capabilities",
        {"capabilities": [{"capability": "multifd", "state": True}]})
    params = {"multifd-channels": channels, "multifd-compression": method}
    if method == "zstd":
        params["multifd-zstd-level"] = 1
    cmd(m, "migrate-set-parameters", params)


def tcp_migration(row, kernel, initrd, name, busy, channels, method="none"):
    """One migration; its query-migrate record and the source."""
    src = boot_source(row, kernel, initrd, f"{name}-src", busy)
    port = free_port()
    dst = row.boot(kernel, initrd, memory=MEMORY, name=f"{name}-dst", zmp=True,
                   extra=["-incoming", "defer"])
    cmd(src, "migrate-set-parameters", {"max-bandwidth": 0})
    if channels:
        for m in (src, dst):
            set_multifd(m, channels, method)
    cmd(dst, "migrate-incoming", {"uri": f"tcp:127.0.0.1:{port}"})
    time.sleep(0.5)
    cmd(src, "migrate", {"uri": f"tcp:127.0.0.1:{port}"})
    st = src.wait_migration(timeout=600)
    dst.stop()
    return st, src


def wire_rate(st):
    """Bytes on the wire a second: the main stream's and the channels'."""
    ram = st.get("ram", {})
    sent = ram.get("transferred", 0)
    return sent / max(st.get("total-time", 1), 1) * 1000


def zstd_bench(image):
    """zstd -1's compression speed over IMAGE, bytes a second."""
    r = subprocess.run(["zstd", "-1", "-b", image], capture_output=True, text=True)
    out = r.stdout + r.stderr
    speeds = re.findall(r"([0-9.]+) MB/s", out)
    if r.returncode or not speeds:
        raise SystemExit(f"zstd -b: {out.strip()[-400:]}")
    return float(speeds[0]) * 1e6


def dd_rate(directory):
    path = os.path.join(directory, "dd.bin")
    t0 = time.monotonic()
    subprocess.run(["dd", "if=/dev/zero", f"of={path}", "bs=1M", "count=512", "conv=fsync"],
                   check=True, capture_output=True)
    took = time.monotonic() - t0
    os.unlink(path)
    return took


def main():
    prog, guests, cache = sys.argv[1:4]
    prog = os.path.abspath(prog)
    kit = Kit(guests, cache)
    kernel = kit.asset("vmlinuz-686")
    idle = kit.asset("initramfs.cpio.gz")
    busy = kit.initramfs("memsum-16", programs=["memsum"], init="memsum 16 1000 0\n",
                         shell=False)
    raw4 = raw_streams(4)
    tmp = tempfile.mkdtemp(prefix="migration-multifd-")
    try:
        rows(prog, kernel, idle, busy, raw4, tmp)
    except BaseException:
        print(f"logs kept in {tmp}", file=sys.stderr, flush=True)
        raise
    shutil.rmtree(tmp, ignore_errors=True)


def rows(prog, kernel, idle, busy, raw4, tmp):
    with Row("bench", prog, tmp) as row:
        for name, initrd, is_busy in (("idle", idle, False), ("memsum-16", busy, True)):
            rates = {}
            for channels in (0, 1, 2, 4):
                label = f"{name}-{channels or 'single'}"
                st, src = tcp_migration(row, kernel, initrd, label, is_busy, channels)
                src.stop()
                rates[channels] = wire_rate(st)
                print(f"{label}: {st['status']}, total {st.get('total-time')} ms, "
                      f"downtime {st.get('downtime')} ms, wire {rates[channels] / 1e9:.2f} GB/s",
                      flush=True)
            print(f"{name}: 4 channels {rates[4] / max(rates[0], 1):.2f} x the single stream "
                  f"(goal >= 1.5); {100 * rates[4] / raw4:.0f}% of 4 raw loopback streams "
                  f"({raw4 / 1e9:.2f} GB/s; goal >= 40%)", flush=True)

        # zstd: the RAM of the busy guest, compressed by 4 channels.
        st, src = tcp_migration(row, kernel, busy, "zstd", True, 4, "zstd")
        image = os.path.join(tmp, "ram.img")
        cmd(src, "pmemsave", {"val": 0, "size": SIZE, "filename": image})
        deadline = time.monotonic() + 60
        while (not os.path.exists(image) or os.path.getsize(image) < SIZE) and \
                time.monotonic() < deadline:
            time.sleep(0.2)
        src.stop()
        ram = st.get("ram", {})
        per_channel = ram.get("total", 0) / max(st.get("total-time", 1), 1) * 1000 / 4
        ref = zstd_bench(image)
        os.unlink(image)
        print(f"zstd: {st['status']}, {per_channel / 1e6:.0f} MB/s of guest RAM a channel; "
              f"zstd -1 -b {ref / 1e6:.0f} MB/s = {100 * per_channel / ref:.0f}% (goal >= 70%)",
              flush=True)

        # Mapped-ram: the idle guest saved to a file.
        src = boot_source(row, kernel, idle, "mapped-src", False)
        cmd(src, "migrate-set-capabilities",
            {"capabilities": [{"capability": "mapped-ram", "state": True}]})
        cmd(src, "migrate-set-parameters", {"max-bandwidth": 0})
        path = os.path.join(tmp, "mapped.ram")
        t0 = time.monotonic()
        cmd(src, "migrate", {"uri": f"file:{path}"})
        st = src.wait_migration(timeout=600)
        wall = time.monotonic() - t0
        src.stop()
        os.unlink(path)
        dd = dd_rate(tmp)
        print(f"mapped-ram: {st['status']}, total {st.get('total-time')} ms (wall {wall:.2f} s); "
              f"dd bs=1M conv=fsync of 512 MiB {dd:.2f} s; {wall / dd:.2f} x (goal <= 1.5)",
              flush=True)


if __name__ == "__main__":
    main()

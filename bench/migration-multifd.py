#!/usr/bin/env python3
"""Multifd and mapped-ram against what the host does alone, in one run:
- an idle 512 MiB Linux guest and one running memsum at 16 MiB a pass,
  migrated over TCP loopback with 1, 2 and 4 multifd channels (method
  none) and over the single stream, against 4 parallel raw loopback
  streams of Python sockets (goals: 4 channels at least 1.5 times the
  single stream's wire rate and at least 40% of the 4 raw streams);
- zstd: the pages each of 4 zstd channels (level 1) compresses a second
  in the RAM phase of the busy guest's migration, against `zstd -1 -b`
  over the pages of a pmemsave image of the same guest's RAM that are not
  zero, the same bytes (goal: at least 70%);
- a mapped-ram save of the idle guest to a file against `dd bs=1M
  conv=fsync` of 512 MiB in the same directory (goal: within 1.5 times).

Each configuration runs ZUVO_BENCH_REPEATS times (5), in turns; the
figures are medians.  A migration is timed from the source's start to
the destination's end (see Run).

Usage: migration-multifd.py PROGRAM GUEST-DIR CACHE-DIR"""
import os
import re
import json
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))

import harness  # noqa: E402
from harness import Kit, Row, free_port  # noqa: E402

SIZE = 512 << 20
MEMORY = "512"
CHANNELS = [0, 1, 2, 4]
REPEATS = int(os.environ.get("ZUVO_BENCH_REPEATS", "5"))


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


class EventClient(harness.EventClient):
    """The monitor client that keeps the events it reads past, with their
    timestamps, for the bench to time a migration by."""

    def wait_event(self, name, status, timeout=60):
        """The wall time (seconds) of event NAME with data status STATUS,
        read past already or read now."""
        deadline = time.monotonic() + timeout
        while True:
            for e in self.events:
                if e["event"] == name and e.get("data", {}).get("status") == status:
                    t = e["timestamp"]
                    return t["seconds"] + t["microseconds"] / 1e6
            if time.monotonic() > deadline:
                raise AssertionError(f"no {name} {status} event after {timeout} s")
            msg = json.loads(self.line())
            if "event" in msg:
                self.events.append(msg)


def zmp(m):
    if m._zmp is None:
        m._zmp = EventClient(m.zmp_path)
        m._zmp.negotiate()
    return m._zmp


def cmd(m, name, args=None):
    r = zmp(m).cmd(name, args or {})
    assert r == {"return": {}} or "return" in r, f"{name}: {r}"
    return r


def boot_source(row, kernel, initrd, name, busy):
    src = row.boot(kernel, initrd, memory=MEMORY, name=name, zmp=True)
    zmp(src)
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


class Run:
    """One migration as both sides saw it.  The source's total-time ends
    when the source has written its last byte, which may still wait in the
    sockets' buffers (several MiB each on loopback, a large part of an
    idle guest's few tens of MiB): the bench times a migration from the
    source's "setup" event to the destination's "completed" one (the
    destination has loaded everything and runs), both stamped by the same
    host clock, and the RAM phase from the source's "active" event (set-up,
    with the channels' connections, is over) to the same end."""

    def __init__(self, st, t_setup, t_active, t_done):
        self.st = st
        ram = st.get("ram", {})
        # What both kinds of migration count alike: every byte written to
        # the main stream and to the channels, headers included.
        self.transferred = ram.get("transferred", 0)
        self.normal_bytes = ram.get("normal-bytes", 0)
        self.total = t_done - t_setup
        self.ram_phase = t_done - t_active

    def rate(self):
        return self.transferred / self.total


def tcp_migration(row, kernel, initrd, name, busy, channels, method="none"):
    """One migration; its Run and the stopped source."""
    src = boot_source(row, kernel, initrd, f"{name}-src", busy)
    port = free_port()
    dst = row.boot(kernel, initrd, memory=MEMORY, name=f"{name}-dst", zmp=True,
                   extra=["-incoming", "defer"])
    cmd(src, "migrate-set-parameters", {"max-bandwidth": 0})
    for m in (src, dst):
        cmd(m, "migrate-set-capabilities",
            {"capabilities": [{"capability": "events", "state": True}]})
        if channels:
            set_multifd(m, channels, method)
    cmd(dst, "migrate-incoming", {"uri": f"tcp:127.0.0.1:{port}"})
    time.sleep(0.5)
    cmd(src, "migrate", {"uri": f"tcp:127.0.0.1:{port}"})
    st = src.wait_migration(timeout=600)
    assert st["status"] == "completed", f"{name}: {st}"
    t_setup = zmp(src).wait_event("MIGRATION", "setup")
    t_active = zmp(src).wait_event("MIGRATION", "active")
    t_done = zmp(dst).wait_event("MIGRATION", "completed")
    dst.stop()
    return Run(st, t_setup, t_active, t_done), src


def zstd_bench(image):
    """zstd -1's compression speed over IMAGE, bytes a second."""
    r = subprocess.run(["zstd", "-1", "-b", image], capture_output=True, text=True)
    out = r.stdout + r.stderr
    # Its progress lines repeat the figures as they settle: the last
    # compression speed (after the ratio) is the result.
    speeds = re.findall(r"\(x[0-9.]+\), *([0-9.]+) MB/s", out)
    if r.returncode or not speeds:
        raise SystemExit(f"zstd -b: {out.strip()[-400:]}")
    return float(speeds[-1]) * 1e6


def nonzero_pages(image, out):
    """Writes the pages of IMAGE that are not all zero to OUT: the bytes a
    channel compresses (zero pages are found before and never reach the
    compressor); their count."""
    zero = bytes(4096)
    n = 0
    with open(image, "rb") as f, open(out, "wb") as o:
        while True:
            page = f.read(4096)
            if not page:
                break
            if page != zero:
                o.write(page)
                n += 1
    return n


def dd_rate(directory):
    path = os.path.join(directory, "dd.bin")
    t0 = time.monotonic()
    subprocess.run(["dd", "if=/dev/zero", f"of={path}", "bs=1M", "count=512", "conv=fsync"],
                   check=True, capture_output=True)
    took = time.monotonic() - t0
    os.unlink(path)
    return took


def spread(values):
    """The median of VALUES with their range."""
    m = statistics.median(values)
    return m, min(values), max(values)


def fmt(values, scale, unit):
    m, lo, hi = spread(values)
    return f"{m / scale:.2f} {unit} ({lo / scale:.2f}-{hi / scale:.2f})"


def main():
    prog, guests, cache = sys.argv[1:4]
    prog = os.path.abspath(prog)
    kit = Kit(guests, cache)
    kernel = kit.asset("vmlinuz-686")
    idle = kit.asset("initramfs.cpio.gz")
    busy = kit.initramfs("memsum-16", programs=["memsum"], init="memsum 16 1000 0\n",
                         shell=False)
    tmp = tempfile.mkdtemp(prefix="migration-multifd-")
    try:
        rows(prog, kernel, idle, busy, tmp)
    except BaseException:
        print(f"logs kept in {tmp}", file=sys.stderr, flush=True)
        raise
    shutil.rmtree(tmp, ignore_errors=True)


def load():
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def rows(prog, kernel, idle, busy, tmp):
    print(f"{REPEATS} runs of each, in turn; medians (range); host load {load()}", flush=True)
    with Row("bench", prog, tmp) as row:
        raw4 = []
        for name, initrd, is_busy in (("idle", idle, False), ("memsum-16", busy, True)):
            runs = {c: [] for c in CHANNELS}
            for rep in range(REPEATS):
                # Each round starts at another configuration, so that a
                # slow spell of the host does not fall on one of them.
                order = CHANNELS[rep % len(CHANNELS):] + CHANNELS[:rep % len(CHANNELS)]
                raw4.append(raw_streams(4))
                for channels in order:
                    label = f"{name}-{channels or 'single'}"
                    run, src = tcp_migration(row, kernel, initrd, label, is_busy, channels)
                    src.stop()
                    runs[channels].append(run)
                    print(f"  {label}: {run.total * 1e3:.0f} ms (source's total "
                          f"{run.st.get('total-time')} ms, downtime {run.st.get('downtime')} ms), "
                          f"{run.transferred >> 20} MiB, {run.rate() / 1e9:.2f} GB/s", flush=True)
            rates = {c: [r.rate() for r in runs[c]] for c in CHANNELS}
            for c in CHANNELS:
                print(f"{name}-{c or 'single'}: {fmt([r.total for r in runs[c]], 1e-3, 'ms')}, "
                      f"wire {fmt(rates[c], 1e9, 'GB/s')}", flush=True)
            single = statistics.median(rates[0])
            four = statistics.median(rates[4])
            raw = statistics.median(raw4)
            print(f"{name}: 4 channels {four / single:.2f} x the single stream "
                  f"(goal >= 1.5); {100 * four / raw:.0f}% of 4 raw loopback streams "
                  f"({fmt(raw4, 1e9, 'GB/s')}; goal >= 40%); host load {load()}", flush=True)

        # zstd: the busy guest's RAM, compressed by 4 channels; against
        # zstd -1 over the same guest's pages that are not zero, which are
        # the bytes the channels compress (zero pages never reach zstd, and
        # compress far faster than the rest in an image that keeps them).
        per_channel = []
        for rep in range(REPEATS):
            run, src = tcp_migration(row, kernel, busy, "zstd", True, 4, "zstd")
            if rep == REPEATS - 1:
                image = os.path.join(tmp, "ram.img")
                cmd(src, "pmemsave", {"val": 0, "size": SIZE, "filename": image})
                deadline = time.monotonic() + 60
                while (not os.path.exists(image) or os.path.getsize(image) < SIZE) and \
                        time.monotonic() < deadline:
                    time.sleep(0.2)
            src.stop()
            per_channel.append(run.normal_bytes / 4 / run.ram_phase)
            print(f"  zstd: {run.total * 1e3:.0f} ms, RAM phase {run.ram_phase * 1e3:.0f} ms, "
                  f"{run.normal_bytes >> 20} MiB of pages compressed, "
                  f"{per_channel[-1] / 1e6:.0f} MB/s a channel", flush=True)
        pages = os.path.join(tmp, "pages.img")
        n = nonzero_pages(image, pages)
        ref = statistics.median(zstd_bench(pages) for _ in range(3))
        whole = zstd_bench(image)
        os.unlink(image)
        os.unlink(pages)
        m = statistics.median(per_channel)
        print(f"zstd: {fmt(per_channel, 1e6, 'MB/s')} of pages a channel; zstd -1 -b over the "
              f"{n * 4096 >> 20} MiB of pages that are not zero {ref / 1e6:.0f} MB/s "
              f"= {100 * m / ref:.0f}% (goal >= 70%); over the whole image with its zero pages "
              f"{whole / 1e6:.0f} MB/s; host load {load()}", flush=True)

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

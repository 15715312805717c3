#!/usr/bin/env python3
"""Live migration of an idle 512 MiB Linux guest over TCP loopback with no
bandwidth limit: the wire rate (query-migrate's ram.mbps) against a raw
Python socket moving 512 MiB over loopback in the same run (goal: at least
50% of it), with the downtime (goal: at
most the 300 ms limit) and the total time; then memsum rewriting 16 MiB a
pass must still converge with the default parameters.

Usage: migration-live.py PROGRAM GUEST-DIR CACHE-DIR"""
import os
import shutil
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))

from harness import Kit, Row, free_port  # noqa: E402

SIZE = 512 << 20


def raw_loopback():
    """Bytes per second of one 512 MiB transfer over a loopback socket."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    port = srv.getsockname()[1]
    chunk = b"\x5a" * (1 << 20)

    def sink():
        c, _ = srv.accept()
        got = 0
        while got < SIZE:
            d = c.recv(1 << 20)
            if not d:
                break
            got += len(d)
        c.close()
    t = threading.Thread(target=sink)
    t.start()
    s = socket.create_connection(("127.0.0.1", port))
    t0 = time.monotonic()
    for _ in range(SIZE // len(chunk)):
        s.sendall(chunk)
    s.close()
    t.join()
    took = time.monotonic() - t0
    srv.close()
    return SIZE / took


def main():
    prog, guests, cache = sys.argv[1:4]
    kit = Kit(guests, cache)
    kernel = kit.asset("vmlinuz-686")
    idle = kit.asset("initramfs.cpio.gz")
    busy = kit.initramfs("memsum-16", programs=["memsum"], init="memsum 16 1000 0\n",
                         shell=False)
    raw = raw_loopback()
    # A directory of this run's own for the machines' sockets and logs, so
    # that runs at the same time never meet; kept when a row fails.
    tmp = tempfile.mkdtemp(prefix="migration-live-")
    try:
        rows(prog, kernel, idle, busy, raw, tmp)
    except BaseException:
        print(f"logs kept in {tmp}", file=sys.stderr, flush=True)
        raise
    shutil.rmtree(tmp, ignore_errors=True)


def rows(prog, kernel, idle, busy, raw, tmp):
    with Row("bench", prog, tmp) as row:
        for name, initrd, params in (("idle", idle, {"max-bandwidth": 0}), ("memsum-16", busy, {})):
            src = row.boot(kernel, initrd, memory="512", name=f"{name}-src", zmp=True)
            if name == "idle":
                # Booted to its shell and answering, then left alone: the
                # kernel's late start-up work is over before the migration.
                src.wait_for("ZUVO-INIT-READY", timeout=300)
                src.send("echo ZUVO-IDLE-$((6*7))\n")
                src.wait_for("ZUVO-IDLE-42", timeout=60)
                time.sleep(2)
            else:
                src.wait_for("MEMSUM pass=2 ", timeout=300)
            port = free_port()
            dst = row.boot(kernel, initrd, memory="512", name=f"{name}-dst", zmp=True,
                           extra=["-incoming", f"tcp:127.0.0.1:{port}"])
            time.sleep(1)
            if params:
                r = src.zmp().cmd("migrate-set-parameters", params)
                assert r == {"return": {}}, r
            t0 = time.monotonic()
            assert src.zmp().cmd("migrate", {"uri": f"tcp:127.0.0.1:{port}"}) == {"return": {}}
            st = src.wait_migration(timeout=600)
            wall = time.monotonic() - t0
            ram = st.get("ram", {})
            rate = ram.get("mbps", 0) * 1e6 / 8
            # Guest RAM moved per second: mostly zero pages cost the wire
            # little, so the wire rate alone says little for an idle guest.
            ram_rate = ram.get("total", 0) / max(st.get("total-time", 1), 1) * 1000
            # The goal is the idle row's wire rate (query-migrate's ram.mbps)
            # against the raw loopback rate; the memsum row runs under the
            # default bandwidth limit and must converge; the guest RAM rate
            # is for information.
            goal = "goal 50%" if name == "idle" else "default bandwidth limit, no goal"
            print(f"{name}: {st['status']}, total {st.get('total-time')} ms (wall {wall:.2f} s), "
                  f"downtime {st.get('downtime')} ms (goal <= 300 ms), "
                  f"{ram.get('transferred', 0) >> 20} MiB sent; raw loopback {raw / 1e9:.2f} GB/s; "
                  f"wire {rate / 1e9:.2f} GB/s = {100 * rate / raw:.0f}% of raw ({goal}); "
                  f"guest RAM {ram_rate / 1e9:.2f} GB/s = {100 * ram_rate / raw:.0f}% of raw "
                  f"(no goal); dirty syncs {ram.get('dirty-sync-count')}",
                  flush=True)
            dst.stop()
            src.stop()


if __name__ == "__main__":
    main()

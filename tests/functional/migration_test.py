#!/usr/bin/env python3
"""Live migration between two processes of the real program: a Debian 686
kernel with the busybox initramfs and memsum, a static 32-bit program that
fills 64 MiB from a seed and, pass after pass, rewrites part of it and
prints an FNV-1a sum of the buffer.  The same program built for the host
gives the expected sums.  The source migrates at pass 3 to a second process
started with -incoming; the passes after it come on the destination's
serial port and must match.  Rows: tcp on 127.0.0.1 port 0 (the
destination's query-migrate names the port), unix, exec, file with an
offset, an inherited pipe, -incoming defer with migrate-incoming, a paused
source, -S, the human monitor's synchronous migrate, socat as a relay whose
capture the independent decoder reads, and the failure rows: a destination
missing a device, a killed destination, yank and migrate_cancel on the
source, garbage and a stalled three-byte peer on the destination; and the
clock row, a ticker guest migrated early and late whose next tick must
follow at once on the destination.  The multifd rows: four channels over
tcp, and over unix and tcp through a socat relay whose copies an
independent decoder reads (zlib, zstd), bad multifd peers, and the
transport refusals.  The convergence rows run a writer beside memsum that
touches more pages a second than the link carries: without auto-converge
the migration never ends, with it the throttle slows the guest until it
does; with xbzrle the deltas of the writer's pages fit the link.
Arguments: the program, the fetch script, the guest directory and the
kit's cache directory."""
import os
import random
import socket
import subprocess
import sys
import threading
import time

from harness import Kit, Row, free_port, need_tool, run_rows
import memsum_guest

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None
HERE = os.path.dirname(os.path.abspath(__file__))

PASSES = 10
# Seconds between passes: a migration started right after pass 3 is over
# before pass 4.
PAUSE = 3
MIGRATE_AT = 3
MEMORY = "256"


def native_sums(mib=1):
    """pass -> sum from memsum built for the host."""
    return memsum_guest.native_sums(PASSES, mib)


_assets = {}


def assets():
    if not _assets:
        _assets.update(memsum_guest.guest_assets(GUESTS, CACHE, "memsum", PASSES, PAUSE))
    return _assets


def boot(row, name, extra=(), **kw):
    a = assets()
    return row.boot(a["kernel"], a["initrd"], memory=MEMORY, name=name, zmp=True,
                    extra=list(extra), **kw)


def start_memsum(src):
    line = src.wait_for(f"MEMSUM pass={MIGRATE_AT} ", timeout=300)
    want = assets()["sums"][MIGRATE_AT]
    assert want in line, f"pass {MIGRATE_AT} on the source: {line!r}, expected {want}"


def status(m):
    return m.zmp().cmd("query-migrate")["return"]


def wait_status(m, done=("completed", "failed", "cancelled"), timeout=120):
    return m.wait_migration(done, timeout)


def check_passes(m, first=MIGRATE_AT + 1, last=PASSES):
    """The sums FIRST..LAST come on M's serial port and match the host's."""
    sums = assets()["sums"]
    for p in range(first, last + 1):
        line = m.wait_for(f"MEMSUM pass={p} ", timeout=180)
        assert sums[p] in line, f"pass {p}: {line!r}, expected {sums[p]}"


def migrate(src, uri):
    r = src.zmp().cmd("migrate", {"uri": uri})
    assert r == {"return": {}}, f"migrate {uri}: {r}"


def source_completed(src):
    st = wait_status(src)
    assert st["status"] == "completed", f"the source ended {st}"
    run = src.zmp().cmd("query-status")["return"]
    assert run["status"] == "postmigrate", f"the source's run state is {run}"
    return st


def dest_running(dst, want="running"):
    st = wait_status(dst, done=("completed", "failed"))
    assert st["status"] == "completed", f"the destination ended {st}"
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        run = dst.zmp().cmd("query-status")["return"]
        if run["status"] == want:
            return
        time.sleep(0.1)
    raise AssertionError(f"the destination's run state is {run}, expected {want}")


def live_row(name, make_uris):
    """A row: MAKE_URIS (row, tmp) -> (source URI, -incoming text, options)."""
    def row_fn(tmp):
        with Row(name, PROG, tmp) as row:
            src = boot(row, "src")
            out_uri, in_uri, opts = make_uris(row, row.dir)
            dst = None
            if not opts.get("after"):
                dst = boot(row, "dst", ["-incoming", in_uri], **opts.get("boot", {}))
                out_uri = opts.get("resolve", lambda d, u: u)(dst, out_uri)
            start_memsum(src)
            for cap in opts.get("caps", ()):
                set_cap(src, cap)
            migrate(src, out_uri)
            st = source_completed(src)
            if dst is None:
                dst = boot(row, "dst", ["-incoming", in_uri])
            dest_running(dst)
            check_passes(dst)
            return f"downtime {st.get('downtime')} ms, total {st.get('total-time')} ms"
    return row_fn


def tcp_uris(row, tmp):
    def resolve(dst, uri):
        # Port 0: the destination's listener names the port it got.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            addrs = status(dst).get("socket-address")
            if addrs:
                assert addrs[0]["host"] == "127.0.0.1", addrs
                port = int(addrs[0]["port"])
                assert port != 0, addrs
                return f"tcp:127.0.0.1:{port}"
            time.sleep(0.1)
        raise AssertionError("the destination lists no listening address")
    return None, "tcp:127.0.0.1:0", {"resolve": resolve}


def unix_uris(row, tmp):
    path = os.path.join(tmp, "mig.sock")
    # With the return path: the source ends when the destination's SHUT 0
    # comes back.
    return f"unix:{path}", f"unix:{path}", {"resolve": lambda d, u: wait_path(path, u),
                                            "caps": ["return-path"]}


def wait_path(path, uri):
    deadline = time.monotonic() + 30
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.1)
    return uri


def exec_uris(row, tmp):
    f = os.path.join(tmp, "mig.stream")
    return f"exec:cat > {f}", f"exec:cat {f}", {"after": True}


def file_uris(row, tmp):
    f = os.path.join(tmp, "mig-file.stream")
    with open(f, "wb") as fh:
        fh.write(b"\xee" * 8192)
    return f"file:{f},offset=4096", f"file:{f},offset=4096", {"after": True}


def row_file_offset_truncates(tmp):
    """The file transport truncates to the offset before writing from it:
    the first 4096 bytes stay, the stream follows."""
    live_row("file-offset", file_uris)(tmp)
    f = os.path.join(tmp, "file-offset", "mig-file.stream")
    with open(f, "rb") as fh:
        head = fh.read(4100)
    assert head[:4096] == b"\xee" * 4096 and head[4096:4100] == b"ZEVM", head[4090:4100]


def fd_uris(row, tmp):
    r, w = os.pipe()
    os.set_inheritable(r, True)
    row.callback(os.close, w)
    pid = os.getpid()

    def after(dst, uri):
        os.close(r)
        return uri
    return (f"exec:cat > /proc/{pid}/fd/{w}", f"fd:{r}",
            {"boot": {"pass_fds": (r,)}, "resolve": after})


def row_defer(tmp):
    with Row("defer", PROG, tmp) as row:
        src = boot(row, "src")
        dst = boot(row, "dst", ["-incoming", "defer"])
        time.sleep(0.5)
        assert dst.zmp().cmd("query-status")["return"]["status"] == "inmigrate"
        path = os.path.join(row.dir, "defer.sock")
        r = dst.zmp().cmd("migrate-incoming", {"uri": f"unix:{path}"})
        assert r == {"return": {}}, r
        r = dst.zmp().cmd("migrate-incoming", {"uri": f"unix:{path}-2"})
        assert "error" in r, f"a second migrate-incoming: {r}"
        wait_path(path, None)
        start_memsum(src)
        migrate(src, f"unix:{path}")
        source_completed(src)
        dest_running(dst)
        check_passes(dst)


def row_paused_and_dash_s(tmp):
    """A paused source and a destination started with -S both leave the
    destination paused; continuing it runs the guest on."""
    with Row("paused", PROG, tmp) as row:
        for case in ("paused-source", "dash-S"):
            src = boot(row, f"src-{case}")
            path = os.path.join(row.dir, f"{case}.sock")
            extra = ["-incoming", f"unix:{path}"] + (["-S"] if case == "dash-S" else [])
            dst = boot(row, f"dst-{case}", extra)
            start_memsum(src)
            if case == "paused-source":
                assert src.zmp().cmd("stop") == {"return": {}}
            wait_path(path, None)
            migrate(src, f"unix:{path}")
            source_completed(src)
            dest_running(dst, want="paused")
            assert dst.zmp().cmd("cont") == {"return": {}}
            check_passes(dst)


def row_hmp_sync_migrate(tmp):
    with Row("hmp", PROG, tmp) as row:
        a = assets()
        src = row.boot(a["kernel"], a["initrd"], memory=MEMORY, name="src", zmp=True, hmp=True)
        path = os.path.join(row.dir, "hmp.sock")
        dst = boot(row, "dst", ["-incoming", f"unix:{path}"])
        wait_path(path, None)
        start_memsum(src)
        # A slow migration, so that "info migrate" on the JSON monitor's
        # human-monitor-command sees it running.
        r = src.zmp().cmd("migrate-set-parameters", {"max-bandwidth": 32 << 20})
        assert r == {"return": {}}, r
        result = {}
        waiter = threading.Thread(
            target=lambda: result.update(out=src.hmp(f"migrate unix:{path}", timeout=180)))
        waiter.start()
        during = ""
        deadline = time.monotonic() + 60
        while waiter.is_alive() and time.monotonic() < deadline:
            text = src.zmp().hmp("info migrate")
            if "Status: \t\tactive" in text:
                during = text
                break
            time.sleep(0.05)
        waiter.join(timeout=180)
        assert "RAM info:" in during and "Remaining: " in during, \
            f"info migrate while it ran: {during!r}"
        out = result.get("out")
        assert out == "", f"a synchronous migrate printed {out!r}"
        # The prompt came back only after the end.
        assert status(src)["status"] == "completed", status(src)
        info = src.hmp("info migrate")
        assert "Status: \t\tcompleted" in info, info
        assert "RAM info:" in info, info
        dest_running(dst)
        check_passes(dst)


def row_socat_relay_and_decoder(tmp):
    """socat relays UNIX to TCP and keeps a copy of the stream; the
    independent decoder reads the copy and its RAM pages equal what the
    destination's pmemsave writes."""
    need_tool("socat", "socat")
    with Row("socat", PROG, tmp) as row:
        src = boot(row, "src")
        port = free_port()
        # -S: the loaded memory stays as it came until it is dumped.
        dst = boot(row, "dst", ["-incoming", f"tcp:127.0.0.1:{port}", "-S"])
        time.sleep(0.5)
        sock = os.path.join(row.dir, "relay.sock")
        capture = os.path.join(row.dir, "capture.stream")
        relay = os.path.join(row.dir, "relay.sh")
        with open(relay, "w") as fh:
            fh.write(f"#!/bin/sh\nexec tee {capture} | socat - TCP:127.0.0.1:{port}\n")
        os.chmod(relay, 0o755)
        row.socat(f"UNIX-LISTEN:{sock}", f"EXEC:{relay}")
        wait_path(sock, None)
        start_memsum(src)
        # The source's guest is stopped at the end, so the pages sent last
        # equal the destination's memory before it runs on.
        migrate(src, f"unix:{sock}")
        source_completed(src)
        dest_running(dst, want="paused")
        dump = os.path.join(row.dir, "dst.mem")
        r = dst.zmp().cmd("pmemsave", {"val": 0, "size": int(MEMORY) << 20, "filename": dump})
        assert r == {"return": {}}, r
        deadline = time.monotonic() + 30
        while os.path.getsize(capture) == 0 and time.monotonic() < deadline:
            time.sleep(0.1)
        res = subprocess.run([sys.executable, os.path.join(HERE, "migration_stream.py"),
                              "--ram-compare", "pc.ram", dump, capture],
                             capture_output=True, text=True)
        assert res.returncode == 0, f"the decoder: {res.stderr.strip()}"
        assert dst.zmp().cmd("cont") == {"return": {}}
        return res.stderr.strip().splitlines()[-1]


def row_missing_device(tmp):
    with Row("missing-device", PROG, tmp) as row:
        src = boot(row, "src", ["-device", "pci-bridge,chassis_nr=1"])
        start_memsum(src)
        # The return path tells the source that the destination failed.
        set_cap(src, "return-path")
        path = os.path.join(row.dir, "m.sock")
        dst = boot(row, "dst", ["-incoming", f"unix:{path}"])
        wait_path(path, None)
        migrate(src, f"unix:{path}")
        st = wait_status(src)
        assert st["status"] == "failed", st
        dst.proc.wait(timeout=60)
        assert dst.proc.returncode == 1, f"the destination's status {dst.proc.returncode}"
        with open(dst.err_path) as fh:
            err = fh.read()
        assert "Unknown section or instance '" in err, err
        assert src.zmp().cmd("query-status")["return"]["status"] == "running"
        check_passes(src)


def row_exit_on_error_false(tmp):
    with Row("exit-on-error", PROG, tmp) as row:
        src = boot(row, "src", ["-device", "pci-bridge,chassis_nr=1"])
        start_memsum(src)
        path = os.path.join(row.dir, "e.sock")
        dst = boot(row, "dst", ["-incoming", "defer"])
        r = dst.zmp().cmd("migrate-incoming", {"uri": f"unix:{path}", "exit-on-error": False})
        assert r == {"return": {}}, r
        wait_path(path, None)
        migrate(src, f"unix:{path}")
        # The source may have sent its last byte before the destination
        # meets the unknown section (nothing acknowledges a precopy load),
        # so it ends failed or completed; the destination is the subject.
        st = wait_status(src)
        assert st["status"] in ("failed", "completed"), st
        st = wait_status(dst, done=("failed",))
        assert "Unknown section or instance" in st.get("error-desc", ""), st
        assert dst.zmp().cmd("query-status")["return"]["status"] == "inmigrate"


def row_source_survives(tmp):
    """Killing the destination, yank and migrate_cancel each leave the
    source's guest running with the right sums."""
    with Row("source-survives", PROG, tmp) as row:
        src = boot(row, "src")
        start_memsum(src)
        # A slow migration: 2 MB/s, so that each stop hits it mid-stream.
        r = src.zmp().cmd("migrate-set-parameters", {"max-bandwidth": 2 << 20})
        assert r == {"return": {}}, r
        ends = []
        for how in ("kill", "yank", "cancel"):
            path = os.path.join(row.dir, f"{how}.sock")
            dst = boot(row, f"dst-{how}", ["-incoming", f"unix:{path}"])
            wait_path(path, None)
            migrate(src, f"unix:{path}")
            time.sleep(1)
            assert status(src)["status"] == "active", status(src)
            if how == "kill":
                dst.proc.kill()
            elif how == "yank":
                r = src.zmp().cmd("yank", {"instances": [{"type": "migration"}]})
                assert r == {"return": {}}, r
            else:
                assert src.zmp().cmd("migrate_cancel") == {"return": {}}
            st = wait_status(src)
            ends.append(st["status"])
            assert st["status"] in ("failed", "cancelled"), st
            assert src.zmp().cmd("query-status")["return"]["status"] == "running"
            dst.stop()
        check_passes(src)
        return ", ".join(ends)


def set_cap(m, cap, on=True):
    r = m.zmp().cmd("migrate-set-capabilities",
                    {"capabilities": [{"capability": cap, "state": on}]})
    assert r == {"return": {}}, r


def row_pre_switchover_cancel_and_paused_failure(tmp):
    """A cancel while the switchover waits ends cancelled with "Switchover
    is interrupted" and the guest running on; a failed migration of a
    paused guest leaves it paused."""
    with Row("pre-switchover", PROG, tmp) as row:
        src = boot(row, "src", ["-device", "pci-bridge,chassis_nr=1"])
        path = os.path.join(row.dir, "p.sock")
        dst = boot(row, "dst", ["-incoming", f"unix:{path}"])
        wait_path(path, None)
        start_memsum(src)
        set_cap(src, "pause-before-switchover")
        set_cap(src, "events")
        migrate(src, f"unix:{path}")
        wait_status(src, done=("pre-switchover",))
        assert src.zmp().cmd("query-status")["return"]["status"] == "finish-migrate"
        assert src.zmp().cmd("migrate_cancel") == {"return": {}}
        st = wait_status(src)
        assert st["status"] == "cancelled", st
        assert st.get("error-desc") == "Switchover is interrupted", st
        assert src.zmp().cmd("query-status")["return"]["status"] == "running"
        check_passes(src, MIGRATE_AT + 1, MIGRATE_AT + 2)
        dst.stop()

        set_cap(src, "pause-before-switchover", False)
        set_cap(src, "return-path")
        assert src.zmp().cmd("stop") == {"return": {}}
        path2 = os.path.join(row.dir, "p2.sock")
        dst2 = boot(row, "dst2", ["-incoming", f"unix:{path2}"])
        wait_path(path2, None)
        migrate(src, f"unix:{path2}")
        st = wait_status(src)
        assert st["status"] == "failed", st
        run = src.zmp().cmd("query-status")["return"]["status"]
        assert run == "paused", f"a failed migration of a paused guest left it {run}"
        dst2.proc.wait(timeout=60)
        assert dst2.proc.returncode == 1, dst2.proc.returncode


def row_bad_peers(tmp):
    """Random bytes or the magic with garbage make the destination exit 1
    with a message; a peer that sends three bytes and stalls leaves its
    monitor answering."""
    with Row("bad-peers", PROG, tmp) as row:
        rng = random.Random(20261229)
        for case in ("random", "magic-garbage"):
            port = free_port()
            dst = row.machine(["-incoming", f"tcp:127.0.0.1:{port}"], name=f"dst-{case}")
            deadline = time.monotonic() + 30
            while True:
                try:
                    s = socket.create_connection(("127.0.0.1", port))
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.1)
            body = bytes(rng.randrange(256) for _ in range(4096))
            if case == "magic-garbage":
                body = b"ZEVM\x00\x00\x00\x03" + body
            else:
                body = b"\x01" + body  # not the magic
            try:
                s.sendall(body)
            except OSError:
                pass
            dst.proc.wait(timeout=60)
            s.close()
            assert dst.proc.returncode == 1, f"{case}: status {dst.proc.returncode}"
            with open(dst.err_path) as fh:
                err = fh.read().strip()
            assert err, f"{case}: no message"
        port = free_port()
        dst = row.machine(["-incoming", f"tcp:127.0.0.1:{port}"], name="dst-stall", zmp=True)
        time.sleep(0.5)
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"ZEV")
        time.sleep(1)
        t0 = time.monotonic()
        r = dst.zmp().cmd("query-status")
        took = time.monotonic() - t0
        assert r["return"]["status"] == "inmigrate", r
        assert took < 2, f"the monitor took {took:.1f} s"
        s.close()


# The clock rows: a ticker prints a line every half second of the guest's
# own clock and dirties 8 MiB a tick; migrated early and late in its run,
# the destination's guest prints its next line within a second of the
# end (half a second of the guest's time at most, and the rest for the
# destination to start it and translate its code afresh).  A destination
# that started the guest's time-stamp counter and virtual clock from zero
# instead of from the source's would stall the guest for as long as the
# source had run.
CLOCK_MIGRATE_AT = (5, 40)
TICK_MS = 500
TICK_AFTER = 1.0


def ticker_initrd():
    a = assets()
    if "ticker" not in a:
        a["ticker"] = Kit(GUESTS, CACHE).initramfs("ticker", programs=["ticker"], init=f"ticker {TICK_MS}\n",
                                                     shell=False)
    return a["ticker"]


def row_clock_early_and_late(tmp):
    """Both pairs start together, so that the late one costs no more than
    its own wait: each source migrates over TCP at its time after its
    start (or at its first tick, if the guest boots slower than that)."""
    with Row("clock", PROG, tmp) as row:
        pairs = []
        for at in CLOCK_MIGRATE_AT:
            port = free_port()
            start = time.monotonic()
            src = row.boot(assets()["kernel"], ticker_initrd(), memory=MEMORY, name=f"src-{at}",
                           zmp=True)
            dst = row.boot(assets()["kernel"], ticker_initrd(), memory=MEMORY, name=f"dst-{at}",
                           zmp=True, extra=["-incoming", f"tcp:127.0.0.1:{port}"])
            pairs.append((at, start, port, src, dst))
        notes = []
        for at, start, port, src, dst in pairs:
            src.wait_for("TICK 1 ", timeout=300)
            time.sleep(max(0.0, start + at - time.monotonic()))
            ran = time.monotonic() - start
            migrate(src, f"tcp:127.0.0.1:{port}")
            # The destination polled closely: its end is where the wait starts.
            deadline = time.monotonic() + 120
            while True:
                st = status(dst).get("status")
                if st in ("completed", "failed"):
                    break
                assert time.monotonic() < deadline, f"migrated at {at} s: no end, {st}"
                time.sleep(0.02)
            done = time.monotonic()
            assert st == "completed", f"migrated at {at} s: the destination ended {status(dst)}"
            line = dst.wait_for("TICK ", timeout=120)
            took = time.monotonic() - done
            assert took <= TICK_AFTER, \
                f"migrated {ran:.1f} s after the start: the guest's next line {line!r} came " \
                f"{took:.1f} s after the end"
            # And it goes on ticking.
            dst.wait_for("TICK ", timeout=5)
            source_completed(src)
            notes.append(f"at {ran:.1f} s: next tick after {took:.2f} s")
            src.stop()
            dst.stop()
        return ", ".join(notes)


def set_multifd(m, channels, compression):
    set_cap(m, "multifd")
    r = m.zmp().cmd("migrate-set-parameters",
                    {"multifd-channels": channels, "multifd-compression": compression})
    assert r == {"return": {}}, r


def multifd_row(name, transport, compression, channels=4):
    """MULTIFD channels beside the main stream over TRANSPORT, the pages
    plain or compressed; the destination's passes must match."""
    def row_fn(tmp):
        with Row(name, PROG, tmp) as row:
            src = boot(row, "src")
            dst = boot(row, "dst", ["-incoming", "defer"])
            for m in (src, dst):
                set_multifd(m, channels, compression)
            if transport == "unix":
                path = os.path.join(row.dir, "mfd.sock")
                in_uri = out_uri = f"unix:{path}"
            else:
                in_uri = "tcp:127.0.0.1:0"
            r = dst.zmp().cmd("migrate-incoming", {"uri": in_uri})
            assert r == {"return": {}}, r
            if transport == "unix":
                wait_path(path, None)
            else:
                out_uri = tcp_uris(row, tmp)[2]["resolve"](dst, None)
            start_memsum(src)
            migrate(src, out_uri)
            st = source_completed(src)
            assert st["ram"]["multifd-bytes"] > 64 * 1024 * 1024 // 2, st["ram"]
            dest_running(dst)
            check_passes(dst)
            return f"{compression}: multifd bytes {st['ram']['multifd-bytes']}, " \
                   f"total {st.get('total-time')} ms"
    return row_fn


def row_multifd_refusals(tmp):
    """Multifd needs a multi-channel transport, mapped-ram a seekable one."""
    with Row("multifd-refusals", PROG, tmp) as row:
        src = boot(row, "src")
        set_cap(src, "multifd")
        r = src.zmp().cmd("migrate", {"uri": f"exec:cat > {row.dir}/x"})
        assert r.get("error", {}).get("desc") == \
            "Migration requires multi-channel URIs (e.g. tcp)", r
        set_cap(src, "multifd", False)
        set_cap(src, "mapped-ram")
        r = src.zmp().cmd("migrate", {"uri": "tcp:127.0.0.1:1"})
        assert r.get("error", {}).get("desc") == \
            "Migration requires seekable transport (e.g. file)", r
        src.stop()


MULTIFD_MAGIC = 0x11223344
PAGE = 4096


MAPPED_RAM_ALIGN = 0x100000


def mapped_ram_blocks(path):
    """{name: (length, version, page size, bitmap offset, pages offset)}
    from the block list at a mapped-ram file's start."""
    import struct
    blocks = {}
    with open(path, "rb") as fh:
        # The "ram" section's start frame (name, instance 0, version 4)
        # comes before the list, somewhere in the first MiB.
        head = fh.read(MAPPED_RAM_ALIGN)
        frame = b"\x03ram" + (0).to_bytes(4, "big") + (4).to_bytes(4, "big")
        at = head.find(frame)
        assert at > 0, "no ram section in the file"
        fh.seek(at + len(frame))
        word, = struct.unpack(">Q", fh.read(8))
        assert word & 0xFFF == 0x04, f"the file starts with {word:#x}, not the block list"
        total = word & ~0xFFF
        while total:
            name = fh.read(fh.read(1)[0]).decode()
            length, = struct.unpack(">Q", fh.read(8))
            header_at = fh.tell()
            version, psize, bmap, pages = struct.unpack(">IQQQ", fh.read(28))
            assert bmap == header_at + 28, (name, bmap, header_at)
            assert pages % MAPPED_RAM_ALIGN == 0, (name, pages)
            assert bmap + (length // PAGE + 31) // 32 * 4 <= pages, (name, bmap, pages)
            blocks[name] = (length, version, psize, bmap, pages)
            total -= length
            fh.seek(pages + length)
    return blocks


def check_mapped_ram_file(path, dump):
    """Every page pc.ram's bitmap marks present equals the stopped source's
    memory and every other page of its area is a hole; zero pages of the
    source are not present.  Returns (present, holes)."""
    blocks = mapped_ram_blocks(path)
    length, version, psize, bmap_at, pages_at = blocks["pc.ram"]
    assert version == 1 and psize == PAGE, blocks["pc.ram"]
    npages = length // PAGE
    with open(dump, "rb") as fh:
        mem = fh.read()
    assert len(mem) >= length, (len(mem), length)
    fd = os.open(path, os.O_RDONLY)
    try:
        bitmap = os.pread(fd, (npages + 31) // 32 * 4, bmap_at)
        present = holes = 0
        for pg in range(npages):
            here = pages_at + pg * PAGE
            # The legacy hole: ROM and VGA sit over this RAM in pmemsave.
            legacy = 0xA0000 <= pg * PAGE < 0x100000
            if bitmap[pg // 8] >> (pg % 8) & 1:
                present += 1
                if not legacy:
                    got = os.pread(fd, PAGE, here)
                    assert got == mem[pg * PAGE:(pg + 1) * PAGE], f"page {pg:#x} differs"
            else:
                holes += 1
                if not legacy:
                    assert mem[pg * PAGE:(pg + 1) * PAGE] == bytes(PAGE), \
                        f"page {pg:#x} is not in the file but not zero at the source"
                try:
                    data = os.lseek(fd, here, os.SEEK_DATA)
                except OSError:
                    data = None  # nothing but holes up to the end
                assert data is None or data >= here + PAGE, \
                    f"page {pg:#x} is absent but the file has data there"
    finally:
        os.close(fd)
    assert present > 64 * 1024 * 1024 // PAGE, f"only {present} pages present"
    assert holes > 0, "no zero page left as a hole"
    return present, holes


def mapped_ram_row(name, channels=0):
    """The stopped source's RAM at fixed offsets of a file (with CHANNELS
    multifd channels, or none); a fresh process loads it and memsum runs
    on.  A copy with its header version at 0 loads too; version 2 and a
    file cut inside pc.ram's page area are refused."""
    def setup_caps(m):
        set_cap(m, "mapped-ram")
        if channels:
            set_multifd(m, channels, "none")

    def incoming(row, dst_name, path):
        dst = boot(row, dst_name, ["-incoming", "defer"])
        setup_caps(dst)
        r = dst.zmp().cmd("migrate-incoming", {"uri": f"file:{path}"})
        assert r == {"return": {}}, r
        return dst

    def refused(row, dst_name, path, text):
        dst = incoming(row, dst_name, path)
        dst.proc.wait(timeout=60)
        assert dst.proc.returncode == 1, f"{dst_name}: status {dst.proc.returncode}"
        with open(dst.err_path) as fh:
            err = fh.read()
        texts = (text,) if isinstance(text, str) else text
        assert any(t in err for t in texts), f"{dst_name}: {err[-2000:]}"

    def row_fn(tmp):
        with Row(name, PROG, tmp) as row:
            src = boot(row, "src")
            setup_caps(src)
            path = os.path.join(row.dir, "mapped.ram")
            start_memsum(src)
            migrate(src, f"file:{path}")
            st = source_completed(src)
            if channels:
                assert st["ram"]["multifd-bytes"] > 64 * 1024 * 1024 // 2, st["ram"]
            dump = os.path.join(row.dir, "src.mem")
            r = src.zmp().cmd("pmemsave", {"val": 0, "size": int(MEMORY) << 20,
                                           "filename": dump})
            assert r == {"return": {}}, r
            present, holes = check_mapped_ram_file(path, dump)
            src.stop()
            os.unlink(dump)

            # Header variants of the same file: version 0 loads, 2 does not.
            blocks = mapped_ram_blocks(path)
            hdr = None
            with open(path, "rb") as fh:
                data = fh.read(blocks["pc.ram"][3])
            # pc.ram's header: version 1, page size 4096, its bitmap offset.
            hdr = data.index(b"\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x10\x00" +
                             blocks["pc.ram"][3].to_bytes(8, "big"))
            v2 = path + ".v2"
            cut = path + ".cut"
            with open(v2, "wb") as fh:
                fh.write(data[:hdr] + b"\x00\x00\x00\x02" + data[hdr + 4:])
            refused(row, "dst-v2", v2, "Migration mapped-ram capability version not supported "
                                       "(expected <= 1, got 2)")
            length, _, _, _, pages_at = blocks["pc.ram"]
            with open(path, "rb") as src_fh, open(cut, "wb") as fh:
                fh.write(src_fh.read(pages_at + length // 2))
            # Without channels the loader's read fails; with them the
            # channel's read, seen at the next hand-off or the sync.
            refused(row, "dst-cut", cut, ("failed to read page", "multifd recv ("))
            os.unlink(v2)
            os.unlink(cut)
            with open(path, "r+b") as fh:
                fh.seek(hdr)
                fh.write(b"\x00\x00\x00\x00")

            dst = incoming(row, "dst", path)
            dest_running(dst)
            check_passes(dst)
            return f"{present} pages present, {holes} holes, total {st.get('total-time')} ms"
    return row_fn




def decode_multifd_channel(path, method, zstd_tool, tmp):
    """The pages of one captured multifd channel: [(packet_num, block,
    offset, data or None for a zero page)], decoded with zlib's own
    decompressobj or Debian's libzstd, not with the program's code."""
    import struct
    import zlib
    with open(path, "rb") as fh:
        data = fh.read()
    magic, version = struct.unpack_from(">II", data, 0)
    assert (magic, version) == (MULTIFD_MAGIC, 1), path
    pos = 64
    packets = []
    inflater = zlib.decompressobj()
    zstd_payload = bytearray()
    while pos < len(data):
        magic, version, flags = struct.unpack_from(">III", data, pos)
        assert (magic, version) == (MULTIFD_MAGIC, 1), f"{path}: packet at {pos}"
        assert not flags & 0x40, "no device state in these rows"
        (pages_alloc, normal, size, num, zero) = struct.unpack_from(">IIIQI", data, pos + 12)
        block = data[pos + 64:pos + 320].split(b"\0")[0].decode()
        offsets = struct.unpack_from(">128Q", data, pos + 320)
        pos += 1344
        payload = data[pos:pos + size]
        pos += size
        if flags & 1:
            assert normal == zero == size == 0, "a SYNC packet carries nothing"
            continue
        want_bits = {"none": 0, "zlib": 2, "zstd": 4}[method]
        assert flags & 0x3E == want_bits, f"method bits {flags:#x}"
        assert pages_alloc == 128 and normal + zero <= 128
        if method == "none":
            assert size == normal * PAGE
            raw = payload
        elif method == "zlib":
            raw = inflater.decompress(payload) if normal else b""
            assert len(raw) == normal * PAGE, f"zlib gave {len(raw)} for {normal} pages"
        else:
            zstd_payload += payload
            raw = None
        packets.append((num, block, offsets[:normal], offsets[normal:normal + zero], raw))
    if method == "zstd":
        comp = os.path.join(tmp, os.path.basename(path) + ".zst")
        with open(comp, "wb") as fh:
            fh.write(zstd_payload)
        with open(comp, "rb") as fh:
            res = subprocess.run([zstd_tool], stdin=fh, capture_output=True)
        assert res.returncode == 0, res.stderr
        out, at = res.stdout, 0
        decoded = []
        for num, block, normal, zero, _ in packets:
            decoded.append((num, block, normal, zero, out[at:at + len(normal) * PAGE]))
            at += len(normal) * PAGE
        assert at == len(out), f"zstd gave {len(out)} bytes, the packets name {at}"
        packets = decoded
    pages = []
    for num, block, normal, zero, raw in packets:
        for i, off in enumerate(normal):
            pages.append((num, block, off, raw[i * PAGE:(i + 1) * PAGE]))
        for off in zero:
            pages.append((num, block, off, None))
    return pages


def multifd_relay_row(name, method, src_transport):
    """Every connection of a 4-channel migration goes through a socat
    relay that keeps a copy; the multifd channels' packets are read with
    struct, the payloads decoded by zlib or libzstd, and the last copy of
    every page equals the stopped source's memory from pmemsave.  The
    destination goes on with the right sums."""
    def row_fn(tmp):
        need_tool("socat", "socat")
        with Row(name, PROG, tmp) as row:
            zstd_tool = None
            if method == "zstd":
                zstd_tool = os.path.join(row.dir, "zstd-decode")
                subprocess.run(["cc", "-O1", "-o", zstd_tool,
                                os.path.join(HERE, "zstd_stream_decode.c"), "-lzstd"],
                               check=True)
            src = boot(row, "src")
            dst = boot(row, "dst", ["-incoming", "defer"])
            for m in (src, dst):
                set_multifd(m, 4, method)
            caps = os.path.join(row.dir, "caps")
            os.mkdir(caps)
            relay = os.path.join(row.dir, "relay.sh")
            dsock = os.path.join(row.dir, "dst.sock")
            ssock = os.path.join(row.dir, "src.sock")
            if src_transport == "unix":
                r = dst.zmp().cmd("migrate-incoming", {"uri": "tcp:127.0.0.1:0"})
                assert r == {"return": {}}, r
                to = tcp_uris(row, tmp)[2]["resolve"](dst, None)[len("tcp:"):]
                target = f"TCP:{to}"
                listen, out_uri = f"UNIX-LISTEN:{ssock},fork", f"unix:{ssock}"
            else:
                r = dst.zmp().cmd("migrate-incoming", {"uri": f"unix:{dsock}"})
                assert r == {"return": {}}, r
                wait_path(dsock, None)
                target = f"UNIX-CONNECT:{dsock}"
                port = free_port()
                listen, out_uri = f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork", \
                    f"tcp:127.0.0.1:{port}"
            with open(relay, "w") as fh:
                fh.write(f"#!/bin/sh\nexec tee {caps}/c.$$ | socat - {target}\n")
            os.chmod(relay, 0o755)
            row.socat(listen, f"EXEC:{relay}")
            if src_transport == "unix":
                wait_path(ssock, None)
            else:
                time.sleep(0.5)
            start_memsum(src)
            migrate(src, out_uri)
            source_completed(src)
            dump = os.path.join(row.dir, "src.mem")
            r = src.zmp().cmd("pmemsave", {"val": 0, "size": int(MEMORY) << 20,
                                           "filename": dump})
            assert r == {"return": {}}, r
            dest_running(dst)
            check_passes(dst)
            latest = {}
            channels = 0
            for c in sorted(os.listdir(caps)):
                path = os.path.join(caps, c)
                with open(path, "rb") as fh:
                    head = fh.read(4)
                if head != MULTIFD_MAGIC.to_bytes(4, "big"):
                    continue
                channels += 1
                for num, block, off, page in decode_multifd_channel(path, method, zstd_tool,
                                                                    row.dir):
                    if block == "pc.ram" and (off not in latest or latest[off][0] < num):
                        latest[off] = (num, page)
            assert channels == 4, f"{channels} multifd channels captured"
            with open(dump, "rb") as fh:
                mem = fh.read()
            assert len(latest) * PAGE >= 60 << 20, f"only {len(latest)} pages of pc.ram seen"
            zero = 0
            for off, (_, page) in latest.items():
                want = mem[off:off + PAGE]
                if page is None:
                    zero += 1
                    assert want == bytes(PAGE), f"zero page {off:#x} is not zero at the source"
                else:
                    assert page == want, f"page {off:#x} differs from the source's memory"
            return f"{len(latest)} pages compared, {zero} zero"
    return row_fn


def multifd_init(channel_id, uuid=bytes(16)):
    import struct
    return struct.pack(">II16sB7s32s", MULTIFD_MAGIC, 1, uuid, channel_id, bytes(7), bytes(32))


def row_multifd_bad_peers(tmp):
    """A destination with 2 channels: an initial message naming channel 255,
    and a device-state packet naming no section and asking for 4 GiB, each
    fail the incoming migration with their text; nothing is allocated for
    the 4 GiB (the process stays small)."""
    import struct
    with Row("multifd-bad-peers", PROG, tmp) as row:
        cases = [
            ("id-255", multifd_init(255),
             "multifd: received channel id 255 exceeds channel count 2"),
            ("device-state-4g", multifd_init(1) +
             struct.pack(">III256sII", MULTIFD_MAGIC, 1, 0x40, b"nosuch", 7, 0xFFFFFFFF),
             "Unknown idstr nosuch or instance id 7 for load state buffer"),
        ]
        notes = []
        for case, body, text in cases:
            port = free_port()
            dst = boot(row, f"dst-{case}", ["-incoming", "defer"])
            set_multifd(dst, 2, "none")
            r = dst.zmp().cmd("migrate-incoming", {"uri": f"tcp:127.0.0.1:{port}"})
            assert r == {"return": {}}, r
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            s.sendall(body)
            # Refused at once: the channel's failure ends the process (exit
            # on error), or the receiving thread's leaves the incoming
            # migration failed with its text.
            deadline = time.monotonic() + 30
            seen = None
            while time.monotonic() < deadline and seen is None:
                if dst.proc.poll() is not None:
                    assert dst.proc.returncode == 1, f"{case}: status {dst.proc.returncode}"
                    with open(dst.err_path) as fh:
                        seen = fh.read()
                    break
                try:
                    st = status(dst)
                except (EOFError, OSError):
                    continue  # it is exiting: its message comes next time
                if st.get("status") == "failed":
                    seen = st.get("error-desc", "")
                time.sleep(0.1)
            s.close()
            assert seen is not None and text in seen, f"{case}: {seen!r}"
            notes.append(case)
        return ", ".join(notes)


def row_multifd_stalled_cancel(tmp):
    """A destination that takes the main connection and two multifd
    channels but never reads: once the source's writes block, migrate_cancel
    still ends the migration cancelled within seconds and the guest runs on."""
    with Row("multifd-stalled-cancel", PROG, tmp) as row:
        lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        lsock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        lsock.bind(("127.0.0.1", 0))
        lsock.listen(8)
        held = []

        def accept():
            while True:
                try:
                    c, _ = lsock.accept()
                except OSError:
                    return
                held.append(c)
        threading.Thread(target=accept, daemon=True).start()
        try:
            src = boot(row, "src")
            start_memsum(src)
            set_multifd(src, 2, "none")
            migrate(src, f"tcp:127.0.0.1:{lsock.getsockname()[1]}")
            # Stalled: three connections and no more bytes going out.
            deadline = time.monotonic() + 60
            last = None
            while True:
                assert time.monotonic() < deadline, f"no stall: {status(src)}"
                st = status(src)
                assert st.get("status") in ("setup", "active"), st
                sent = st.get("ram", {}).get("transferred")
                if len(held) == 3 and sent == last:
                    break
                last = sent
                time.sleep(1)
            assert src.zmp().cmd("migrate_cancel") == {"return": {}}
            st = wait_status(src, timeout=20)
            assert st["status"] == "cancelled", st
            assert src.zmp().cmd("query-status")["return"]["status"] == "running"
            check_passes(src, MIGRATE_AT + 1, MIGRATE_AT + 2)
            return f"cancelled after {last} bytes"
        finally:
            lsock.close()
            for c in held:
                c.close()


# The convergence rows' load: a writer touching this many distinct pages
# a second (64 MiB/s), twice the bandwidth the source may use.
DIRTY_PAGES = 16384
SLOW_LINK = 32 << 20
# memsum goes on for as long as the slowed-down migration may take.
DIRTY_PASSES = 60


def boot_dirtied(row, name, extra=()):
    """The memsum guest with the dirtier running beside it."""
    a = assets()
    if "dirtied" not in _assets:
        kit = Kit(GUESTS, CACHE)
        _assets["dirtied"] = kit.initramfs(
            "memsum-dirtier", programs=["memsum", "dirtier"],
            init=f"dirtier {DIRTY_PAGES} &\nmemsum 1 {DIRTY_PASSES} {PAUSE}\n", shell=False)
        _assets["dirtied_sums"] = memsum_guest.native_sums(DIRTY_PASSES, 1)
    return row.boot(a["kernel"], _assets["dirtied"], memory=MEMORY, name=name, zmp=True,
                    extra=list(extra))


def check_next_passes(m, count=3):
    """The first COUNT sums M prints match the host's: for a migration that
    may take longer than a pass."""
    sums = _assets["dirtied_sums"]
    line = m.wait_for("MEMSUM pass=", timeout=180)
    first = int(line.split("pass=")[1].split()[0])
    for p in range(first, min(first + count, DIRTY_PASSES + 1)):
        if p > first:
            line = m.wait_for(f"MEMSUM pass={p} ", timeout=180)
        assert sums[p] in line, f"pass {p}: {line!r}, expected {sums[p]}"
    return first


def set_params(m, params):
    r = m.zmp().cmd("migrate-set-parameters", params)
    assert r == {"return": {}}, r


def tcp_dest(row, name):
    dst = boot_dirtied(row, name, ["-incoming", "tcp:127.0.0.1:0"])
    return dst, tcp_uris(row, row.dir)[2]["resolve"](dst, None)


def row_auto_converge(tmp):
    """Against a writer faster than the link the migration goes on without
    end; with auto-converge the throttle slows the guest until it ends."""
    with Row("auto-converge", PROG, tmp) as row:
        src = boot_dirtied(row, "src")
        dst, uri = tcp_dest(row, "dst")
        src.wait_for("DIRTIER rate=", timeout=300)
        start_memsum(src)
        set_params(src, {"max-bandwidth": SLOW_LINK})
        migrate(src, uri)
        # With auto-converge it ends within this (see below).
        time.sleep(15)
        st = status(src)
        assert st["status"] == "active", f"without auto-converge: {st}"
        assert "cpu-throttle-percentage" not in st, st
        r = src.zmp().cmd("migrate_cancel")
        assert r == {"return": {}}, r
        wait_status(src, done=("cancelled",))
        dst.stop()

        dst, uri = tcp_dest(row, "dst2")
        set_cap(src, "auto-converge")
        set_params(src, {"cpu-throttle-initial": 60, "cpu-throttle-increment": 20})
        migrate(src, uri)
        seen = None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            st = status(src)
            if "cpu-throttle-percentage" in st:
                seen = st["cpu-throttle-percentage"]
            # "device" (the last pass and the devices' state) comes
            # between "active" and the end.
            if st["status"] in ("completed", "failed", "cancelled"):
                break
            time.sleep(0.2)
        assert st["status"] == "completed", f"with auto-converge: {st}"
        assert seen is not None and 60 <= seen <= 99, f"throttle seen: {seen}"
        dest_running(dst)
        first = check_next_passes(dst)
        return f"from pass {first}, throttle reached {seen} %, total {st.get('total-time')} ms"


def row_xbzrle(tmp):
    """The same writer changes a word per page: the deltas are small enough
    for the link, and the pages the destination rebuilds from them are
    right."""
    with Row("xbzrle", PROG, tmp) as row:
        src = boot_dirtied(row, "src")
        dst, uri = tcp_dest(row, "dst")
        src.wait_for("DIRTIER rate=", timeout=300)
        start_memsum(src)
        set_cap(src, "xbzrle")
        # Room for every page of the guest: no two compete for a slot.
        set_params(src, {"max-bandwidth": SLOW_LINK, "xbzrle-cache-size": 256 << 20})
        migrate(src, uri)
        st = wait_status(src, timeout=90)
        assert st["status"] == "completed", f"the source ended {st}"
        x = st.get("xbzrle-cache")
        assert x and x["pages"] > 0 and x["cache-size"] == 256 << 20, st
        dest_running(dst)
        first = check_next_passes(dst)
        return (f"from pass {first}, xbzrle pages {x['pages']}, bytes {x['bytes']}, misses {x['cache-miss']}, "
                f"overflows {x['overflow']}, total {st.get('total-time')} ms")


# The dirty-rate row's writer: 4096 distinct pages a second (16 MiB/s) for
# long enough to be measured, then nothing.
RATE_PAGES = 4096
RATE_SECONDS = 10


def measured_rate(m, unit="millisecond"):
    """Polls query-dirty-rate until the measurement is over."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        r = m.zmp().cmd("query-dirty-rate", {"calc-time-unit": unit})["return"]
        if r["status"] == "measured":
            return r
        assert r["status"] == "measuring", r
        time.sleep(0.1)
    raise AssertionError("the dirty-rate measurement never ended")


def row_dirty_rate(tmp):
    """Page sampling against a guest writer of a known rate: within a factor
    of 2 of it while the writer runs, near 0 once it stopped; the human
    monitor's commands start and report the second measurement."""
    with Row("dirty-rate", PROG, tmp) as row:
        a = assets()
        kit = Kit(GUESTS, CACHE)
        initrd = kit.initramfs("dirtier-timed", programs=["dirtier"],
                               init=f"dirtier {RATE_PAGES} {RATE_SECONDS}\n", shell=False)
        m = row.boot(a["kernel"], initrd, memory=MEMORY, name="guest", zmp=True)
        m.wait_for("DIRTIER rate=", timeout=300)
        r = m.zmp().cmd("calc-dirty-rate", {"calc-time": 2, "sample-pages": 16384})
        assert r == {"return": {}}, r
        r = m.zmp().cmd("calc-dirty-rate", {"calc-time": 2})
        assert r.get("error", {}).get("desc") == "the dirty rate is already being measured.", r
        info = measured_rate(m)
        want = RATE_PAGES * 4096 // (1 << 20)
        busy = info["dirty-rate"]
        assert want / 2 <= busy <= want * 2, f"writing {want} MiB/s, measured {info}"
        assert 2000 <= info["calc-time"] < 3000 and info["sample-pages"] == 16384, info

        m.wait_for("DIRTIER done", timeout=RATE_SECONDS + 60)
        out = m.zmp().hmp("calc_dirty_rate 1 16384")
        assert "Starting dirty rate measurement with period 1 seconds" in out, out
        measured_rate(m)
        out = m.zmp().hmp("info dirty_rate")
        lines = [ln.strip() for ln in out.splitlines()]
        assert "Status: measured" in lines and "Period: 1 (sec)" in lines, out
        assert "Sample Pages: 16384 (per GB)" in lines and "Mode: page-sampling" in lines, out
        rate = [ln for ln in lines if ln.startswith("Dirty rate: ")]
        assert rate and rate[0].endswith(" (MB/s)"), out
        idle = int(rate[0].split()[2])
        assert idle <= want / 4, f"after the writer stopped: {out}"
        return f"writing {want} MiB/s: measured {busy} MiB/s, then {idle} MiB/s idle"


ROWS = [
    ("tcp", live_row("tcp", tcp_uris)),
    ("unix", live_row("unix", unix_uris)),
    ("exec", live_row("exec", exec_uris)),
    ("file-offset", row_file_offset_truncates),
    ("fd-pipe", live_row("fd-pipe", fd_uris)),
    ("defer", row_defer),
    ("paused-and-S", row_paused_and_dash_s),
    ("hmp-sync", row_hmp_sync_migrate),
    ("socat-relay-decoder", row_socat_relay_and_decoder),
    ("missing-device", row_missing_device),
    ("exit-on-error-false", row_exit_on_error_false),
    ("source-survives", row_source_survives),
    ("bad-peers", row_bad_peers),
    ("pre-switchover", row_pre_switchover_cancel_and_paused_failure),
    ("clock-early-and-late", row_clock_early_and_late),
    ("multifd-tcp-none", multifd_row("multifd-tcp-none", "tcp", "none")),
    ("multifd-relay-zlib", multifd_relay_row("multifd-relay-zlib", "zlib", "unix")),
    ("multifd-relay-zstd", multifd_relay_row("multifd-relay-zstd", "zstd", "tcp")),
    ("multifd-bad-peers", row_multifd_bad_peers),
    ("multifd-refusals", row_multifd_refusals),
    ("multifd-stalled-cancel", row_multifd_stalled_cancel),
    ("mapped-ram", mapped_ram_row("mapped-ram")),
    ("mapped-ram-multifd", mapped_ram_row("mapped-ram-multifd", channels=4)),
    ("auto-converge", row_auto_converge),
    ("xbzrle", row_xbzrle),
    ("dirty-rate", row_dirty_rate),
]

if __name__ == "__main__":
    only = os.environ.get("MIGRATION_ROWS")
    rows = [r for r in ROWS if not only or r[0] in only.split(",")]
    sys.exit(run_rows(rows, prefix="zuvo-migration-"))

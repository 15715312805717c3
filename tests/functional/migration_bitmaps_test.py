#!/usr/bin/env python3
"""Block dirty bitmaps through a live migration between two processes of
the real program.  Each process has a raw disk of its own, given by
-blockdev as the node "disk0" on ata_piix; the Debian 686 kernel's busybox
writes a few 64 KiB blocks with dd while a bitmap added over ZMP on the
source records them, then idles.  Rows: with dirty-bitmaps on both sides
a precopy migration leaves x-debug-block-dirty-bitmap-sha256 equal on both
sides and the destination's bitmap enabled, recording the guest's later
writes; with the capability on the source only, the destination still
reads the section (it is always there) and the bitmap arrives; with the
capability off nothing travels and the destination has no bitmap; with
migrate-start-postcopy the source passes postcopy-device and
postcopy-active to completed while the destination's guest already runs,
the hashes agree and the destination records the guest's later writes.  And
RAM postcopy, which this host cannot do: a source with postcopy-ram sends
its advice with the page sizes, the destination (which cannot turn
postcopy-ram on) fails at it and exits 1, and the source's guest runs on.
Arguments: the program, the fetch script, the guest directory and the
kit's cache directory."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Kit, Row, run_rows  # noqa: E402

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None
SIZE = 64 << 20

# The guest waits for its disk, sleeps while the row adds the bitmap,
# writes four blocks, and after a pause long enough for the migration two
# more (on the destination by then).
INIT = r"""
n=0
while [ $n -lt 600 ] && ! dd if=/dev/sda of=/dev/null count=1 2>/dev/null; do
    sleep 0.1; n=$((n+1))
done
echo ZUVO-DISK-READY
# The row adds the bitmap while the guest sleeps here.
sleep 4
for b in 3 17 200 513; do
    dd if=/dev/urandom of=/dev/sda bs=64k count=1 seek=$b conv=fsync 2>/dev/null
done
sync
echo ZUVO-WRITES-DONE
sleep 25
for b in 700 701; do
    dd if=/dev/urandom of=/dev/sda bs=64k count=1 seek=$b conv=fsync 2>/dev/null
done
sync
echo ZUVO-LATE-WRITES-DONE
while true; do sleep 60; done
"""

_kit = {}


def initrd():
    if "initrd" not in _kit:
        k = Kit.from_args(GUESTS, CACHE)
        _kit["kernel"] = k.asset("vmlinuz-686")
        _kit["initrd"] = k.initramfs("migration-bitmaps",
                                     modules=["libata", "ata_piix", "sd_mod"], init=INIT,
                                     shell=False)
    return _kit["kernel"], _kit["initrd"]


def disk_args(path, size=SIZE):
    with open(path, "wb") as f:
        f.truncate(size)
    return ["-blockdev", f"driver=file,filename={path},node-name=file0",
            "-blockdev", "driver=raw,file=file0,node-name=disk0",
            "-device", "ide-hd,drive=disk0"]


def boot(row, name, extra=(), size=SIZE):
    kernel, rd = initrd()
    return row.boot(kernel, rd, name=name, zmp=True,
                    extra=disk_args(os.path.join(row.dir, f"{name}.img"), size) + list(extra))


def cmd(m, name, args=None):
    r = m.zmp().cmd(name, args or {})
    assert "return" in r, f"{name} {args}: {r}"
    return r["return"]


def set_cap(m, cap, on=True):
    cmd(m, "migrate-set-capabilities",
        {"capabilities": [{"capability": cap, "state": on}]})


def sha(m):
    r = m.zmp().cmd("x-debug-block-dirty-bitmap-sha256", {"node": "disk0", "name": "bm0"})
    return r.get("return", {}).get("sha256"), r


def dest_port(dst):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        addrs = cmd(dst, "query-migrate").get("socket-address")
        if addrs and int(addrs[0]["port"]):
            return int(addrs[0]["port"])
        time.sleep(0.1)
    raise AssertionError("the destination lists no listening address")


def wait_status(m, done=("completed", "failed", "cancelled"), timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        st = cmd(m, "query-migrate")
        if st.get("status") in done:
            return st
        time.sleep(0.2)
    raise AssertionError(f"no end state after {timeout} s: {cmd(m, 'query-migrate')}")


def bitmaps_of(m):
    """name -> (count, recording) of disk0's bitmaps, from query-block."""
    out = {}
    for dev in cmd(m, "query-named-block-nodes"):
        if dev.get("node-name") == "disk0":
            for b in dev.get("dirty-bitmaps", []):
                out[b["name"]] = (b["count"], b["recording"])
    return out


def two_sides_with_bitmap(row, size=SIZE, granularity=65536):
    """Source and destination booted, the bitmap added on the source and the
    guest's four writes recorded in it; the source's hash."""
    src = boot(row, "src", size=size)
    dst = boot(row, "dst", ["-incoming", "tcp:127.0.0.1:0"], size=size)
    src.wait_for("ZUVO-DISK-READY", timeout=300)
    cmd(src, "block-dirty-bitmap-add",
        {"node": "disk0", "name": "bm0", "granularity": granularity})
    src.wait_for("ZUVO-WRITES-DONE", timeout=120)
    src_sha, r = sha(src)
    assert src_sha, r
    return src, dst, src_sha


def migrate_row(src_cap, dst_cap):
    def row_fn(tmp):
        name = f"bitmaps-src-{'on' if src_cap else 'off'}-dst-{'on' if dst_cap else 'off'}"
        with Row(name, PROG, tmp) as row:
            src, dst, src_sha = two_sides_with_bitmap(row)
            count = bitmaps_of(src)["bm0"][0]
            assert count == 4 * 65536, f"the guest's four blocks: {bitmaps_of(src)}"
            if src_cap:
                set_cap(src, "dirty-bitmaps")
            if dst_cap:
                set_cap(dst, "dirty-bitmaps")
            port = dest_port(dst)
            cmd(src, "migrate", {"uri": f"tcp:127.0.0.1:{port}"})
            st = wait_status(src)
            assert st["status"] == "completed", f"the source ended {st}"
            dst_st = wait_status(dst, done=("completed", "failed"))
            assert dst_st["status"] == "completed", f"the destination ended {dst_st}"
            if not src_cap:
                # Nothing travels: the destination has no bitmap, and says
                # nothing of one.
                assert bitmaps_of(dst) == {}, bitmaps_of(dst)
                return "no bitmap without the capability"
            got, r = sha(dst)
            assert got == src_sha, f"destination {r}, source {src_sha}"
            bm = bitmaps_of(dst)["bm0"]
            assert bm == (4 * 65536, True), f"the destination's bitmap: {bm}"
            # The destination's guest goes on and its writes are recorded.
            dst.wait_for("ZUVO-LATE-WRITES-DONE", timeout=120)
            bm = bitmaps_of(dst)["bm0"]
            assert bm[0] == 6 * 65536, f"after the guest's later writes: {bm}"
            return f"sha256 {src_sha[:16]}... on both sides"
    return row_fn


def err_tail(m, n=2000):
    with open(m.err_path, errors="replace") as f:
        return f.read()[-n:]


def record_events(m):
    """The events M's monitor sends from now on, collected as replies are
    read (the harness's client skips them)."""
    c = m.zmp()
    events = []

    def reply():
        while True:
            msg = json.loads(c.line())
            if "event" not in msg:
                return msg
            events.append(msg)
    c.reply = reply
    return events


def row_postcopy_bitmaps(tmp):
    with Row("postcopy-bitmaps", PROG, tmp) as row:
        src, dst, src_sha = two_sides_with_bitmap(row)
        for m in (src, dst):
            set_cap(m, "dirty-bitmaps")
            set_cap(m, "return-path")
        set_cap(src, "events")
        events = record_events(src)
        port = dest_port(dst)
        cmd(src, "migrate", {"uri": f"tcp:127.0.0.1:{port}"})
        cmd(src, "migrate-start-postcopy")
        st = wait_status(src)
        assert st["status"] == "completed", \
            f"the source ended {st}: dst {err_tail(dst)} src {err_tail(src)}"
        seen = [e["data"]["status"] for e in events if e["event"] == "MIGRATION"]
        want = ["device", "postcopy-device", "postcopy-active", "completed"]
        assert [s for s in seen if s in want] == want, f"the source passed {seen}"
        dst_st = wait_status(dst, done=("completed", "failed"))
        assert dst_st["status"] == "completed", f"the destination ended {dst_st}"
        run = cmd(dst, "query-status")
        assert run["status"] == "running", f"the destination's guest: {run}"
        got, r = sha(dst)
        assert got == src_sha, f"destination {r}, source {src_sha}"
        # The destination's guest went on while the bitmap arrived, and
        # its later writes are recorded.
        dst.wait_for("ZUVO-LATE-WRITES-DONE", timeout=120)
        bm = bitmaps_of(dst)["bm0"]
        assert bm == (6 * 65536, True), f"after the guest's later writes: {bm}"
        return f"source passed {' -> '.join(seen)}"


def row_postcopy_pause(tmp):
    """migrate-pause in postcopy-active: the source pauses for a recovery;
    the destination, which only had bitmaps to come, completes with the hint
    and has nothing to recover."""
    with Row("postcopy-pause", PROG, tmp) as row:
        # A sparse 1 GiB disk at 512-byte granularity: 256 chunks of bitmap
        # to send after the switch.
        src, dst, _ = two_sides_with_bitmap(row, size=1 << 30, granularity=512)
        r = src.zmp().cmd("migrate-pause")
        assert "migrate-pause is currently only supported during postcopy-active or " \
            "postcopy-recover state" in str(r), r
        for m in (src, dst):
            set_cap(m, "dirty-bitmaps")
            set_cap(m, "return-path")
        # At this rate one chunk goes per measuring window of 100 ms, so
        # postcopy-active lasts about 25 s.
        cmd(src, "migrate-set-parameters", {"max-postcopy-bandwidth": 16})
        port = dest_port(dst)
        cmd(src, "migrate", {"uri": f"tcp:127.0.0.1:{port}"})
        cmd(src, "migrate-start-postcopy")
        wait_status(src, done=("postcopy-active", "completed", "failed"))
        cmd(src, "migrate-pause")
        st = wait_status(src, done=("postcopy-paused", "completed", "failed"))
        assert st["status"] == "postcopy-paused", f"the source ended {st}"
        assert st.get("error-desc") == "Postcopy migration is paused by the user", st
        dst_st = wait_status(dst, done=("completed", "failed"))
        assert dst_st["status"] == "completed", f"the destination ended {dst_st}"
        text = err_tail(dst, 4000)
        assert "All state is migrated except dirty bitmaps" in text, text
        r = dst.zmp().cmd("migrate-recover", {"uri": "tcp:127.0.0.1:0"})
        assert "Migrate recover can only be run when postcopy is paused." in str(r), r
        run = cmd(dst, "query-status")
        assert run["status"] == "running", f"the destination's guest: {run}"
        return "source paused, destination completed with the hint"


def row_postcopy_ram_refused(tmp):
    with Row("postcopy-ram-refused", PROG, tmp) as row:
        src = boot(row, "src")
        dst = boot(row, "dst", ["-incoming", "tcp:127.0.0.1:0"])
        src.wait_for("ZUVO-DISK-READY", timeout=300)
        set_cap(src, "postcopy-ram")
        port = dest_port(dst)
        cmd(src, "migrate", {"uri": f"tcp:127.0.0.1:{port}"})
        code = dst.proc.wait(60)
        assert code == 1, f"the destination exited {code}"
        with open(dst.err_path, errors="replace") as f:
            text = f.read()
        # The destination cannot turn postcopy-ram on here, so the advice's
        # page sizes find it off.
        assert "RAM postcopy is disabled but have 16 byte advise" in text, text[-2000:]
        st = wait_status(src, done=("failed", "cancelled", "completed"))
        assert st["status"] == "failed", f"the source ended {st}"
        run = cmd(src, "query-status")
        assert run["status"] == "running", f"the source's guest: {run}"
        # Still running: its later writes come.
        src.wait_for("ZUVO-WRITES-DONE", timeout=120)
        return f"source: {st.get('error-desc', '')}"


ROWS = [
    ("precopy, dirty-bitmaps on both sides", migrate_row(True, True)),
    ("precopy, dirty-bitmaps on the source only", migrate_row(True, False)),
    ("precopy, dirty-bitmaps off", migrate_row(False, False)),
    ("postcopy of bitmaps", row_postcopy_bitmaps),
    ("postcopy paused by the user", row_postcopy_pause),
    ("postcopy-ram refused by the destination", row_postcopy_ram_refused),
]

if __name__ == "__main__":
    only = os.environ.get("MIGRATION_BITMAPS_ROWS")
    ROWS = [r for r in ROWS if not only or r[0] in only.split(",")]
    sys.exit(run_rows(ROWS, prefix="zuvo-migration-bitmaps-"))

#!/usr/bin/env python3
"""Postcopy of block dirty bitmaps when its channel breaks, between two
processes of the real program (the machines, the disk and the guest of
migration_bitmaps_test.py).  The migration runs through a socat relay; the
relay is killed while the bitmap's contents still follow in postcopy-active.
Only bitmaps were outstanding, so the destination, whose guest already runs,
ends its load: the migration completes there with the hint that dirty
bitmaps may be lost, and the bitmap that had not arrived is deleted.  The
source pauses for a recovery (it cannot know the destination has nothing
left to recover).  migrate-recover is refused on the destination, which is
not paused; "migrate -r" over a new relay finds no paused destination
behind it to answer for RAM's received bitmaps, and the source returns to
postcopy-paused.  Before all this,
"migrate -r" without a paused migration and migrate-pause outside postcopy
are refused with their texts.
Arguments: the program, the fetch script, the guest directory and the
kit's cache directory."""
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Row, run_rows  # noqa: E402
import migration_bitmaps_test as mb  # noqa: E402

PROG = mb.PROG


def relay(row, name, port):
    """socat joining one connection on a UNIX socket in the row's directory
    to the destination's port; the socket's path."""
    path = os.path.join(row.dir, f"{name}.sock")
    peer = row.socat("-d", "-d", f"UNIX-LISTEN:{path}", f"TCP:127.0.0.1:{port}", name=name)
    peer.wait_output(r"listening on", name)
    return peer, path


def wait_text(m, text, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = mb.err_tail(m, 20000)
        if text in got:
            return got
        time.sleep(0.2)
    raise AssertionError(f"{m.name} never printed {text!r}: {mb.err_tail(m)}")


def row_relay_killed(tmp):
    with Row("postcopy-relay-killed", PROG, tmp) as row:
        # A sparse 1 GiB disk at 512-byte granularity: 256 chunks of bitmap
        # to send after the switch.
        src, dst, _ = mb.two_sides_with_bitmap(row, size=1 << 30, granularity=512)
        # Refusals outside a postcopy.
        out = src.zmp().hmp("migrate -d -r unix:/nonexistent")
        assert "Cannot resume if there is no paused migration" in str(out), out
        r = src.zmp().cmd("migrate-pause")
        assert "migrate-pause is currently only supported during postcopy-active or " \
            "postcopy-recover state" in str(r), r
        for m in (src, dst):
            mb.set_cap(m, "dirty-bitmaps")
            mb.set_cap(m, "return-path")
        # One chunk goes per measuring window of 100 ms: postcopy-active
        # lasts about 25 s.
        mb.cmd(src, "migrate-set-parameters", {"max-postcopy-bandwidth": 16})
        port = mb.dest_port(dst)
        peer, path = relay(row, "relay", port)
        mb.cmd(src, "migrate", {"uri": f"unix:{path}"})
        mb.cmd(src, "migrate-start-postcopy")
        st = mb.wait_status(src, done=("postcopy-active", "completed", "failed"))
        assert st["status"] == "postcopy-active", f"the source reached {st}"
        peer.proc.send_signal(signal.SIGKILL)
        peer.proc.wait(30)

        st = mb.wait_status(src, done=("postcopy-paused", "completed", "failed"))
        assert st["status"] == "postcopy-paused", f"the source ended {st}"
        wait_text(src, "Detected IO failure for postcopy. Migration paused.")
        dst_st = mb.wait_status(dst, done=("completed", "failed"))
        assert dst_st["status"] == "completed", f"the destination ended {dst_st}"
        text = wait_text(dst, "All state is migrated except dirty bitmaps")
        assert "loadvm failed during postcopy" in text, text[-2000:]
        run = mb.cmd(dst, "query-status")
        assert run["status"] == "running", f"the destination's guest: {run}"
        # The bitmap that had not arrived whole is gone, not left half-filled.
        assert mb.bitmaps_of(dst) == {}, mb.bitmaps_of(dst)
        r = dst.zmp().cmd("migrate-recover", {"uri": "tcp:127.0.0.1:0"})
        assert "Migrate recover can only be run when postcopy is paused." in str(r), r

        # The source is paused, so it may resume; behind a new relay no
        # destination waits (its listener went with its incoming state):
        # the request for RAM's received bitmaps finds the return path
        # closed, and the source is back in postcopy-paused.
        peer2, path2 = relay(row, "relay2", port)
        out = src.zmp().hmp(f"migrate -d -r unix:{path2}")
        assert "Cannot resume" not in str(out), out
        wait_text(src, "postcopy_do_resume: resume_prepare() failure detected: -1")
        st = mb.wait_status(src, done=("postcopy-paused", "completed", "failed"))
        assert st["status"] == "postcopy-paused", f"after the resume: {st}"
        run = mb.cmd(src, "query-status")
        assert run["status"] != "running", f"the source's guest runs beside the destination's: {run}"
        r = src.zmp().cmd("migrate_cancel")
        assert "Postcopy migration in progress, cannot cancel." in str(r), r
        return "source paused, destination completed with the hint, resume back to paused"


ROWS = [
    ("postcopy relay killed", row_relay_killed),
]

if __name__ == "__main__":
    sys.exit(run_rows(ROWS, prefix="zuvo-migration-postcopy-"))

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
are refused with their texts.  And the source's preempt channel, against a
scripted destination (no destination here can take postcopy-ram): opened
at the start for a peer of the old layout, else at the switch to postcopy.
Arguments: the program, the fetch script, the guest directory and the
kit's cache directory."""
import os
import select
import signal
import socket
import sys
import threading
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


class FakeDestination:
    """A UNIX listener standing in for the destination: it drains every
    connection it accepts, and can answer on the first one's return path."""

    def __init__(self, directory):
        self.path = os.path.join(directory, "dst.sock")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        self.sock.listen(4)
        self.conns = []
        self.drained = [0, 0, 0, 0]
        self.first = [b"", b"", b"", b""]

    def accept(self, timeout=60):
        self.sock.settimeout(timeout)
        c, _ = self.sock.accept()
        i = len(self.conns)
        self.conns.append(c)
        threading.Thread(target=self._drain, args=(c, i), daemon=True).start()
        return c

    def pending(self):
        """Whether a connection waits to be accepted (looked at once)."""
        r, _, _ = select.select([self.sock], [], [], 0)
        return bool(r)

    def _drain(self, c, i):
        try:
            while True:
                b = c.recv(1 << 16)
                if not b:
                    return
                if len(self.first[i]) < 4:
                    self.first[i] += b[:4 - len(self.first[i])]
                self.drained[i] += len(b)
        except OSError:
            return

    def close(self):
        for c in self.conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()
        self.sock.close()


def wait_until(what, pred, timeout=60):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} after {timeout} s")
        time.sleep(0.05)


PONG_1 = bytes([0, 2, 0, 4, 0, 0, 0, 1])


def preempt_row(at_setup):
    """The source's preempt channel (postcopy-ram and postcopy-preempt on
    the source, which this host lets it have): opened at the start with
    x-preempt-pre-7-2, else only at the switch to postcopy, after a PONG.
    It goes to the same address as the main channel and carries no magic.
    The scripted destination then closes: the migration fails and the
    source's machine runs on."""
    def row_fn(tmp):
        name = "preempt-at-setup" if at_setup else "preempt-at-postcopy-start"
        with Row(name, PROG, tmp) as row:
            extra = ["-global", "migration.x-preempt-pre-7-2=on"] if at_setup else []
            src = row.machine(["-m", "32"] + extra, name="src", zmp=True)
            mb.cmd(src, "migrate-set-capabilities", {"capabilities": [
                {"capability": "postcopy-ram", "state": True},
                {"capability": "postcopy-preempt", "state": True}]})
            # Slow enough that the precopy of 32 MiB is still running when
            # the switch is asked for.
            mb.cmd(src, "migrate-set-parameters", {"max-bandwidth": 1 << 20})
            dst = FakeDestination(row.dir)
            try:
                mb.cmd(src, "migrate", {"uri": f"unix:{dst.path}"})
                main = dst.accept()
                if at_setup:
                    dst.accept()
                else:
                    main.sendall(PONG_1)
                    wait_until("precopy data", lambda: dst.drained[0] > 256 << 10)
                    assert not dst.pending(), "a second channel before the switch"
                    mb.cmd(src, "migrate-start-postcopy")
                    dst.accept()
                wait_until("the main stream's magic", lambda: len(dst.first[0]) == 4)
                assert dst.first[0] == b"ZEVM", dst.first[0]
                # Nothing but postcopy pages would go on the preempt
                # channel, and none has gone yet: certainly no stream
                # header.
                assert dst.first[1] != b"ZEVM", dst.first[1]
            finally:
                dst.close()
            st = mb.wait_status(src, done=("failed", "completed", "cancelled"))
            assert st["status"] == "failed", f"the source ended {st}"
            run = mb.cmd(src, "query-status")
            assert run["status"] == "running", f"the source's machine: {run}"
            return f"two channels, then {st.get('error-desc', '')}"
    return row_fn


ROWS = [
    ("postcopy relay killed", row_relay_killed),
    ("preempt channel at the start", preempt_row(True)),
    ("preempt channel at the switch to postcopy", preempt_row(False)),
]

if __name__ == "__main__":
    sys.exit(run_rows(ROWS, prefix="zuvo-migration-postcopy-"))

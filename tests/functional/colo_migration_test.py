#!/usr/bin/env python3
"""COLO between two processes of the real program, on the Linux memsum guest
of the migration rows (a Debian 686 kernel with the busybox initramfs and
memsum, whose sums the same program built for the host gives).  Both sides
turn on x-colo and return-path; the primary's x-checkpoint-delay is 2000 ms.
The first migration must put both sides in the status colo, checkpoints
must follow every 2 s (the primary's trace of the checkpoint-request
messages), and a new x-checkpoint-delay must take one checkpoint at once.
The two sides talk through a relay in the test that, like a network that
has lost its partner, keeps the survivor's connection open when the other
process dies: after kill -9 of one side, x-colo-lost-heartbeat on the other
must end COLO with the event COLO_EXIT (its mode, reason "request"), and
the survivor must run on, every memsum pass it prints carrying the host's
sum of that pass number.  The multifd row makes the first migration over
two channels, which fill the secondary's cache.  Arguments: the program, the fetch script, the
guest directory and the kit's cache directory."""
import json
import os
import re
import socket
import sys
import threading
import time

from harness import Client, Row, run_rows
import memsum_guest

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None

PASSES = 200
PAUSE = 1
MIGRATE_AT = 3
MEMORY = "256"
DELAY_MS = 2000

SUM = re.compile(r"MEMSUM pass=(\d+) sum=([0-9a-f]{16})")


def _reply_keeping_events(self):
    """Client.reply, keeping the events it passes over for wait_event."""
    while True:
        msg = json.loads(self.line())
        if "event" not in msg:
            return msg
        self.__dict__.setdefault("events", []).append(msg)


Client.reply = _reply_keeping_events

_assets = {}


def assets():
    if not _assets:
        _assets.update(memsum_guest.guest_assets(GUESTS, CACHE, "memsum-colo", PASSES, PAUSE))
    return _assets


def boot(row, name, extra=()):
    a = assets()
    trace = os.path.join(row.dir, f"{name}-trace.log")
    m = row.boot(a["kernel"], a["initrd"], memory=MEMORY, name=name, zmp=True,
                 extra=["-trace", "colo_send_message", "-D", trace] + list(extra))
    m.trace = trace
    return m


def ok(r, what):
    assert r == {"return": {}}, f"{what}: {r}"


def set_colo(m, multifd=False):
    caps = [{"capability": "return-path", "state": True},
            {"capability": "x-colo", "state": True}]
    if multifd:
        caps.append({"capability": "multifd", "state": True})
    ok(m.zmp().cmd("migrate-set-capabilities", {"capabilities": caps}), "x-colo")
    if multifd:
        ok(m.zmp().cmd("migrate-set-parameters", {"multifd-channels": 2}), "channels")


def status(m):
    return m.zmp().cmd("query-migrate")["return"].get("status")


def wait_until(what, fn, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = fn()
        if v:
            return v
        time.sleep(0.1)
    raise AssertionError(f"no {what} after {timeout} s")


def requests(m):
    """Host times (seconds) at which the primary's trace shows each
    checkpoint request, read as they come."""
    try:
        with open(m.trace, errors="replace") as fh:
            n = sum(1 for line in fh if "checkpoint-request" in line)
    except FileNotFoundError:
        n = 0
    seen = getattr(m, "seen", [])
    now = time.monotonic()
    while len(seen) < n:
        seen.append(now)
    m.seen = seen
    return seen


def watch_requests(m, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        requests(m)
        time.sleep(0.05)
    return requests(m)


def wait_event(m, name, timeout=60):
    c = m.zmp()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for ev in getattr(c, "events", []):
            if ev["event"] == name:
                return ev
        # Any reply brings the events before it.
        c.cmd("query-status")
        time.sleep(0.1)
    raise AssertionError(f"no {name} event after {timeout} s")


def check_passes(m, count):
    """The next COUNT passes M prints carry the host's sums; every pass line
    printed before them (the secondary's runs between checkpoints) too."""
    sums = assets()["sums"]
    last = None
    for _ in range(count):
        line = m.wait_for(SUM, timeout=120)
        p, got = SUM.search(line).groups()
        assert sums[int(p)] == got, f"pass {p}: {line!r}, expected {sums[int(p)]}"
        last = int(p)
    text = m.out.decode(errors="replace")
    for p, got in SUM.findall(text):
        assert sums[int(p)] == got, f"pass {p} printed with {got}, expected {sums[int(p)]}"
    return last


class Relay:
    """Joins the primary's connection on a UNIX socket to the secondary's
    -incoming socket.  When one side closes, the other stays open, as a
    partner lost on the network looks."""

    def __init__(self, directory, target, connections=1):
        self.path = os.path.join(directory, "relay.sock")
        self.target = target
        self.lsock = socket.socket(socket.AF_UNIX)
        self.lsock.bind(self.path)
        self.lsock.listen(connections)
        self.socks = []
        for _ in range(connections):
            threading.Thread(target=self._run, daemon=True).start()

    def _pump(self, a, b):
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    return
                b.sendall(data)
        except OSError:
            return

    def _run(self):
        src, _ = self.lsock.accept()
        dst = socket.socket(socket.AF_UNIX)
        wait_until("the secondary's socket", lambda: os.path.exists(self.target), 60)
        dst.connect(self.target)
        self.socks += [src, dst]
        threading.Thread(target=self._pump, args=(src, dst), daemon=True).start()
        threading.Thread(target=self._pump, args=(dst, src), daemon=True).start()

    def stop(self):
        for s in self.socks + [self.lsock]:
            s.close()


def start_colo(row, multifd=False):
    src = boot(row, "primary")
    inc = os.path.join(row.dir, "incoming.sock")
    dst = boot(row, "secondary", ["-incoming", "defer"])
    set_colo(dst, multifd)
    set_colo(src, multifd)
    ok(dst.zmp().cmd("migrate-incoming", {"uri": f"unix:{inc}"}), "migrate-incoming")
    relay = Relay(row.dir, inc, connections=3 if multifd else 1)
    row.callback(relay.stop)
    ok(src.zmp().cmd("migrate-set-parameters", {"x-checkpoint-delay": DELAY_MS}), "delay")
    line = src.wait_for(f"MEMSUM pass={MIGRATE_AT} ", timeout=300)
    assert assets()["sums"][MIGRATE_AT] in line, line
    ok(src.zmp().cmd("migrate", {"uri": f"unix:{relay.path}"}), "migrate")
    wait_until("status colo on the primary", lambda: status(src) == "colo")
    wait_until("status colo on the secondary", lambda: status(dst) == "colo")
    st = src.zmp().cmd("query-colo-status")["return"]
    assert st == {"mode": "primary", "last-mode": "none", "reason": "none"}, st
    st = dst.zmp().cmd("query-colo-status")["return"]
    assert st == {"mode": "secondary", "last-mode": "none", "reason": "none"}, st
    return src, dst


def check_checkpoints(src):
    # A checkpoint every 2 s.
    seen = watch_requests(src, 7)
    gaps = [b - a for a, b in zip(seen, seen[1:])]
    assert len(seen) >= 3, f"checkpoint requests at {seen}"
    assert all(1.2 <= g <= 3.5 for g in gaps[-2:]), f"gaps between checkpoints {gaps}"
    # A new delay takes one checkpoint at once, then waits the new delay.
    before = len(requests(src))
    ok(src.zmp().cmd("migrate-set-parameters", {"x-checkpoint-delay": 20000}), "delay")
    at = time.monotonic()
    seen = watch_requests(src, 4)
    new = [t for t in seen[before:]]
    assert len(new) == 1 and new[0] - at < 1.5, f"after the change: {new} (changed at {at})"
    return len(seen)


def survivor(m, mode):
    ev = wait_event(m, "COLO_EXIT")
    assert ev["data"] == {"mode": mode, "reason": "request"}, ev
    st = m.zmp().cmd("query-colo-status")["return"]
    assert st == {"mode": "none", "last-mode": mode, "reason": "request"}, st
    wait_until("the survivor running",
               lambda: m.zmp().cmd("query-status")["return"]["status"] == "running", 60)
    return check_passes(m, 3)


def primary_lost_row(name, multifd=False):
    """The primary killed, failover on the secondary.  With MULTIFD the
    first migration goes over two channels, which fill the secondary's
    cache through their hooks: a cache that differed from guest memory
    would put wrong pages back at the checkpoints, and the sums would show
    it."""
    def row_fn(tmp):
        with Row(name, PROG, tmp) as row:
            src, dst = start_colo(row, multifd)
            n = check_checkpoints(src)
            src.proc.kill()
            src.proc.wait()
            ok(dst.zmp().cmd("x-colo-lost-heartbeat"), "lost heartbeat")
            last = survivor(dst, "secondary")
            return f"{n} checkpoints; the secondary printed up to pass {last}"
    return row_fn


def row_secondary_lost(tmp):
    with Row("secondary-lost", PROG, tmp) as row:
        src, dst = start_colo(row)
        n = check_checkpoints(src)
        dst.proc.kill()
        dst.proc.wait()
        ok(src.zmp().cmd("x-colo-lost-heartbeat"), "lost heartbeat")
        r = src.zmp().cmd("x-colo-lost-heartbeat")
        assert r.get("error", {}).get("desc") in ("COLO failover is already activated",
                                                  "VM is not in COLO mode"), r
        last = survivor(src, "primary")
        return f"{n} checkpoints; the primary printed up to pass {last}"


ROWS = [
    ("primary-lost", primary_lost_row("primary-lost")),
    ("secondary-lost", row_secondary_lost),
    ("primary-lost-multifd", primary_lost_row("primary-lost-multifd", multifd=True)),
]

if __name__ == "__main__":
    only = os.environ.get("COLO_ROWS")
    rows = [r for r in ROWS if not only or r[0] in only.split(",")]
    sys.exit(run_rows(rows, prefix="zuvo-colo-"))

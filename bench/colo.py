#!/usr/bin/env python3
"""One COLO checkpoint of an idle 256 MiB Linux guest: the time from the
primary's STOP event to its RESUME event (the stamps the program puts on
them) for a checkpoint taken at once by a new x-checkpoint-delay, against a
plain stop/cont pair over the same monitor in the same run.  Goal (a guess):
the checkpoint at most 50 ms more than the pair, as the median of a few.

Usage: colo.py PROGRAM GUEST-DIR CACHE-DIR"""
import json
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))

from harness import Client, Kit, Row  # noqa: E402

ROUNDS = 5
GOAL_MS = 50


def events(c):
    return c.__dict__.setdefault("events", [])


def reply(self):
    while True:
        msg = json.loads(self.line())
        if "event" not in msg:
            return msg
        events(self).append(msg)


Client.reply = reply


def stamp(ev):
    return ev["timestamp"]["seconds"] + ev["timestamp"]["microseconds"] / 1e6


def stop_to_resume(c, action):
    """Milliseconds between the STOP and the RESUME that ACTION causes."""
    events(c).clear()
    action()
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        evs = events(c)
        stop = [e for e in evs if e["event"] == "STOP"]
        resume = [e for e in evs if e["event"] == "RESUME"]
        if stop and resume:
            return (stamp(resume[-1]) - stamp(stop[0])) * 1000
        c.cmd("query-status")
        time.sleep(0.02)
    raise AssertionError(f"no STOP and RESUME: {events(c)}")


def main():
    prog, guests, cache = (os.path.abspath(a) for a in sys.argv[1:4])
    kit = Kit(guests, cache)
    kernel = kit.asset("vmlinuz-686")
    # memsum fills its buffer once and then sleeps: an idle guest.
    initrd = kit.initramfs("memsum-idle", programs=["memsum"], init="memsum 1 2 100000\n",
                           shell=False)
    tmp = tempfile.mkdtemp(prefix="zuvo-colo-bench-")
    with Row("colo", prog, tmp) as row:
        caps = {"capabilities": [{"capability": "return-path", "state": True},
                                 {"capability": "x-colo", "state": True}]}
        inc = os.path.join(row.dir, "mig.sock")
        src = row.boot(kernel, initrd, memory="256", name="primary", zmp=True)
        dst = row.boot(kernel, initrd, memory="256", name="secondary", zmp=True,
                       extra=["-incoming", "defer"])
        for m in (dst, src):
            assert m.zmp().cmd("migrate-set-capabilities", caps) == {"return": {}}
        assert dst.zmp().cmd("migrate-incoming", {"uri": f"unix:{inc}"}) == {"return": {}}
        c = src.zmp()
        c.cmd("migrate-set-parameters", {"x-checkpoint-delay": 3600000})
        src.wait_for("MEMSUM pass=1 ", timeout=300)
        assert c.cmd("migrate", {"uri": f"unix:{inc}"}) == {"return": {}}
        deadline = time.monotonic() + 120
        while c.cmd("query-migrate")["return"].get("status") != "colo":
            assert time.monotonic() < deadline, c.cmd("query-migrate")
            time.sleep(0.1)
        time.sleep(2)
        plain, colo = [], []
        for i in range(ROUNDS):
            plain.append(stop_to_resume(c, lambda: (c.cmd("stop"), c.cmd("cont"))))
            delay = 3600000 + i + 1
            colo.append(stop_to_resume(
                c, lambda: c.cmd("migrate-set-parameters", {"x-checkpoint-delay": delay})))
            time.sleep(0.5)
        p, k = statistics.median(plain), statistics.median(colo)
        print(f"stop/cont pair: median {p:.1f} ms ({', '.join(f'{x:.1f}' for x in plain)})")
        print(f"COLO checkpoint: median {k:.1f} ms ({', '.join(f'{x:.1f}' for x in colo)})")
        verdict = "met" if k - p <= GOAL_MS else "missed"
        print(f"goal: checkpoint at most {GOAL_MS} ms over the pair: {k - p:.1f} ms, {verdict}")
        return 0 if verdict == "met" else 1


if __name__ == "__main__":
    sys.exit(main())

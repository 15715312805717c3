#!/usr/bin/env python3
"""The write threshold of a node through the real program: armed with
"block-set-write-threshold" on the JSON monitor, crossed by a write of the
test protocol's I/O commands, reported once by BLOCK_WRITE_THRESHOLD.
Arguments: the program (the drive tests' protocol helper is reused)."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Client, check, run_tests  # noqa: E402
from drive_test import Protocol, image  # noqa: E402


def command_and_events(c, execute, args=None):
    """The reply to a command and the events that came before it."""
    req = {"execute": execute}
    if args is not None:
        req["arguments"] = args
    c.send(req)
    events = []
    while True:
        msg = json.loads(c.line())
        if "event" in msg:
            events.append(msg)
        else:
            return msg, events


def thresholds(events):
    return [e["data"] for e in events if e["event"] == "BLOCK_WRITE_THRESHOLD"]


def test_one_event_per_setting(tmp):
    disk = image(os.path.join(tmp, "disk.img"), 4 << 20)
    path = os.path.join(tmp, "zmp.sock")
    proto = Protocol(tmp, ["-drive", "if=none,id=d0,file=%s,format=raw,node-name=n0" % disk,
                           "-zmp", "unix:%s,server=on,wait=off" % path])
    try:
        c = Client(path)
        c.negotiate()
        r = c.cmd("block-set-write-threshold", {"node-name": "n0", "write-threshold": 1048576})
        check(r == {"return": {}}, "the threshold is armed: %r" % r)

        reply, _ = proto.io("d0", "write -q %d 4096" % (1048576 - 1024))
        _, events = command_and_events(c, "query-status")
        got = thresholds(events)
        check(got == [{"node-name": "n0", "amount-exceeded": 3072, "write-threshold": 1048576}],
              "one event for the crossing write: %r (%s)" % (got, reply))

        proto.io("d0", "write -q %d 4096" % (1048576 - 1024))
        _, events = command_and_events(c, "query-status")
        check(thresholds(events) == [], "a second write sends none: %r" % events)

        r = c.cmd("block-set-write-threshold", {"node-name": "nx", "write-threshold": 1})
        check(r.get("error", {}).get("desc") == "Device 'nx' not found",
              "an unknown node name: %r" % r)

        # Above 2^63 the threshold stays an unsigned number.
        big = (1 << 63) + 1
        r = c.cmd("block-set-write-threshold", {"node-name": "n0", "write-threshold": big})
        check(r == {"return": {}}, "a threshold of 2^63 + 1 is accepted: %r" % r)
        c.close()
    finally:
        proto.close()


if __name__ == "__main__":
    run_tests("write-threshold-test-", [test_one_event_per_setting])

#!/usr/bin/env python3
"""Throttle groups in the real program: "-object throttle-group" refusals
that stop the start with status 1 and their messages, and a valid group
that starts and is listed in the object tree with its limits."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import MACHINE, Client, check, desc, run_tests, stop  # noqa: E402

PROG = sys.argv[1]


def test_command_line_refusals(tmp):
    rows = [
        ("throttle-group,id=g,x-iops-total-max-length=4294967296",
         "x-iops-total-max-length value must be in therange [0, 4294967295]"),
        ("throttle-group,id=g,x-bps-read=-1", "Property values cannot be negative"),
        ("throttle-group,id=g,x-iops-total=100,x-iops-total-max=50",
         "bps_max/iops_max cannot be lower than bps/iops"),
    ]
    for arg, want in rows:
        r = subprocess.run([PROG] + MACHINE + ["-object", arg],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        err = r.stderr.decode(errors="replace")
        check(r.returncode == 1, "%s: exit status %d" % (arg, r.returncode))
        check(want in err, "%s: stderr %r" % (arg, err))


def test_valid_group_starts(tmp):
    path = os.path.join(tmp, "m.sock")
    proc = subprocess.Popen([PROG] + MACHINE + [
        "-object", "throttle-group,id=g,x-iops-total=100,x-bps-write=4096",
        "-zmp", "unix:%s,server=on,wait=off" % path],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        c = Client(path)
        c.negotiate()
        r = c.cmd("zom-get", {"path": "/objects/g", "property": "x-iops-total"})
        check(r == {"return": 100}, "x-iops-total: %s" % r)
        r = c.cmd("zom-get", {"path": "/objects/g", "property": "limits"})
        lim = r.get("return", {})
        check(lim.get("iops-total") == 100 and lim.get("bps-write") == 4096,
              "limits: %s" % r)
        r = c.cmd("zom-set", {"path": "/objects/g", "property": "x-bps-read", "value": 5})
        check(desc(r) == "Property cannot be set after initialization", "zom-set: %s" % r)
        r = c.cmd("zom-set", {"path": "/objects/g", "property": "limits",
                              "value": {"bps-read": 8192}})
        check(r == {"return": {}}, "limits at run time: %s" % r)
        r = c.cmd("object-add", {"zom-type": "throttle-group", "id": "g2",
                                 "x-iops-read-max-length": 4294967296})
        check(desc(r) == "x-iops-read-max-length value must be in therange [0, 4294967295]",
              "object-add: %s" % r)
        r = c.cmd("object-del", {"id": "g"})
        check(r == {"return": {}}, "an unused group goes: %s" % r)
    finally:
        stop(proc)


def main():
    run_tests("throttle-group-test-", [test_command_line_refusals, test_valid_group_starts])


if __name__ == "__main__":
    main()

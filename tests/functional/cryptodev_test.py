#!/usr/bin/env python3
"""Crypto device back ends in the real program: created from the command
line and with object-add, listed by query-cryptodev and the human monitor's
"info cryptodev", refused configurations, and the command line's exit on a
back end that cannot complete."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import MACHINE, Client, check, desc, run_tests, stop  # noqa: E402

PROG = sys.argv[1]

BUILTIN_INFO = {"id": "cd0", "service": ["mac", "hash", "cipher"],
                "client": [{"queue": 0, "type": "builtin"}]}


def test_listing_and_object_add(tmp):
    path = os.path.join(tmp, "m.sock")
    proc = subprocess.Popen([PROG] + MACHINE + [
        "-object", "cryptodev-backend-builtin,id=cd0,throttle-ops=100",
        "-zmp", "unix:%s,server=on,wait=off" % path],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        c = Client(path)
        c.negotiate()
        r = c.cmd("query-cryptodev")
        check(r == {"return": [BUILTIN_INFO]}, "query-cryptodev: %s" % r)
        out = c.hmp("info cryptodev")
        check(out == "cd0: service=[mac|hash|cipher]\n    queue 0: type=builtin\n",
              "info cryptodev: %r" % out)
        r = c.cmd("zom-get", {"path": "/objects/cd0", "property": "throttle-ops"})
        check(r == {"return": 100}, "throttle-ops from the command line: %s" % r)

        refused = [
            ({"zom-type": "cryptodev-backend-builtin", "id": "x1", "queues": 2},
             "Only support one queue in cryptdov-builtin backend"),
            ({"zom-type": "cryptodev-backend-builtin", "id": "x2", "queues": 0},
             "Property 'cryptodev-backend-builtin.queues' doesn't take value '0'"),
            ({"zom-type": "cryptodev-backend-builtin", "id": "x3", "throttle-bps": -1},
             "bps/iops/max values must be within [0, 1000000000000000]"),
            ({"zom-type": "cryptodev-backend-lkcf", "id": "x4"},
             "invalid object type: cryptodev-backend-lkcf"),
        ]
        for args, want in refused:
            r = c.cmd("object-add", args)
            check(desc(r) == want, "object-add %s: %s" % (args, r))

        r = c.cmd("object-add", {"zom-type": "cryptodev-backend-builtin", "id": "cd1",
                                 "queues": 1, "throttle-bps": 4096})
        check(r == {"return": {}}, "object-add cd1: %s" % r)
        r = c.cmd("query-cryptodev")
        ids = sorted(i["id"] for i in r.get("return", []))
        check(ids == ["cd0", "cd1"], "two back ends listed: %s" % r)
        out = c.hmp("info cryptodev")
        check("cd1: service=[mac|hash|cipher]\n    queue 0: type=builtin\n" in out,
              "info cryptodev lists cd1: %r" % out)
        r = c.cmd("object-del", {"id": "cd1"})
        check(r == {"return": {}}, "object-del cd1: %s" % r)
        r = c.cmd("query-cryptodev")
        check(r == {"return": [BUILTIN_INFO]}, "after object-del: %s" % r)
    finally:
        stop(proc)


def test_command_line_refusal(tmp):
    r = subprocess.run([PROG] + MACHINE + [
        "-object", "cryptodev-backend-builtin,id=bad,queues=2"],
        stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    err = r.stderr.decode(errors="replace")
    check(r.returncode == 1, "exit status %d" % r.returncode)
    check("Only support one queue in cryptdov-builtin backend" in err, "stderr: %r" % err)


def main():
    run_tests("cryptodev-test-", [test_listing_and_object_add, test_command_line_refusal])


if __name__ == "__main__":
    main()

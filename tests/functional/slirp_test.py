#!/usr/bin/env python3
"""The "user" back end in the real program: "hostfwd_add" and
"hostfwd_remove" with their exact lines, a rule's listener reached from
the host, "info usernet" and "x-query-usernet" with and without a hub,
back ends made and deleted at run time, and start-up refusals."""
import os
import re
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import MACHINE, check, run_tests, stop  # noqa: E402
from net_test import start  # noqa: E402

PROG = sys.argv[1]


def rule_ports(c, backend, proto="TCP"):
    """The host ports of BACKEND's forwarding rules of PROTO, from the
    connection table of "x-query-usernet"."""
    for entry in c.cmd("x-query-usernet")["return"]:
        if entry["hub-name"] == backend:
            return [int(m.group(1)) for m in
                    re.finditer(proto + r"\[HOST_FORWARD\]\s+\d+\s+127\.0\.0\.1\s+(\d+)",
                                entry["info"])]
    return None


def test_hostfwd_add_and_remove(tmp):
    p, c = start(tmp, "fwd", ["-netdev", "user,id=u0", "-netdev", "user,id=u1",
                              "-netdev", "hubport,id=hp,hubid=1"])
    try:
        # One argument: the first back end.
        check(c.hmp("hostfwd_add tcp:127.0.0.1:0-:22") == "", "hostfwd_add")
        ports = rule_ports(c, "u0")
        check(ports is not None and len(ports) == 1, "rule in u0's table: %r" % ports)
        port = ports[0]
        # The rule listens: a host connection is accepted there.
        with socket.create_connection(("127.0.0.1", port), timeout=10):
            pass
        # Two arguments: the named back end.
        check(c.hmp("hostfwd_add u1 udp:127.0.0.1:0-:53") == "", "hostfwd_add with an id")
        udp = rule_ports(c, "u1", "UDP")
        check(udp is not None and len(udp) == 1, "UDP rule in u1's table: %r" % udp)
        check(rule_ports(c, "u0", "UDP") == [], "the id chose the back end")

        # Ports beyond 16 bits name no rule (their low bits would name
        # this one): refused, and the rule stays.
        r = c.hmp("hostfwd_remove tcp:127.0.0.1:%d" % (port + 65536))
        check(r == "invalid format\n", "port above 65535: %r" % r)
        check(rule_ports(c, "u0") == [port], "rule kept after the refused removal")

        rule = "tcp:127.0.0.1:%d" % port
        r = c.hmp("hostfwd_remove " + rule)
        check(r == "host forwarding rule for %s removed\n" % rule, "removed: %r" % r)
        r = c.hmp("hostfwd_remove " + rule)
        check(r == "host forwarding rule for %s not found\n" % rule, "not found: %r" % r)
        check(rule_ports(c, "u0") == [], "rule gone: %r" % rule_ports(c, "u0"))
        urule = "udp:127.0.0.1:%d" % udp[0]
        # The protocol is part of the rule's name.
        r = c.hmp("hostfwd_remove u1 tcp:127.0.0.1:%d" % udp[0])
        check(r.endswith(" not found\n"), "TCP removal of a UDP rule: %r" % r)
        r = c.hmp("hostfwd_remove u1 " + urule)
        check(r == "host forwarding rule for %s removed\n" % urule, "UDP removed: %r" % r)

        for line, want in [
                ("hostfwd_add icmp::1-:1",
                 "Invalid host forwarding rule 'icmp::1-:1' (Bad protocol name)\n"),
                ("hostfwd_add tcp:127.0.0.1:0-:0",
                 "Invalid host forwarding rule 'tcp:127.0.0.1:0-:0' (Bad guest port)\n"),
                ("hostfwd_add nosuch tcp:127.0.0.1:0-:1", "unrecognized netdev id 'nosuch'\n"),
                ("hostfwd_add hp tcp:127.0.0.1:0-:1", "invalid device specified\n"),
                ("hostfwd_remove nosuch tcp::1", "unrecognized netdev id 'nosuch'\n"),
                ("hostfwd_remove bogus", "invalid format\n"),
                ("hostfwd_remove icmp::1", "invalid format\n"),
                ("hostfwd_remove tcp:bad:1", "invalid format\n"),
                ("hostfwd_remove tcp::1x", "invalid format\n"),
                ("hostfwd_remove tcp::-1", "invalid format\n"),
                ("hostfwd_remove tcp::70000", "invalid format\n"),
                ("hostfwd_remove udp::1", "host forwarding rule for udp::1 not found\n")]:
            r = c.hmp(line)
            check(r == want, "%s: %r" % (line, r))
    finally:
        stop(p)


def test_no_user_back_end(tmp):
    p, c = start(tmp, "none", ["-netdev", "hubport,id=hp,hubid=1"])
    try:
        for line in ("hostfwd_add tcp:127.0.0.1:0-:22", "hostfwd_remove tcp::22"):
            r = c.hmp(line)
            check(r == "user mode network stack not in use\n", "%s: %r" % (line, r))
        check(c.hmp("info usernet") == "", "info usernet with none")
        check(c.cmd("x-query-usernet") == {"return": []}, "x-query-usernet with none")
    finally:
        stop(p)


def test_usernet_listing(tmp):
    p, c = start(tmp, "list", ["-netdev", "user,id=u0,hostfwd=tcp:127.0.0.1:0-:22",
                               "-netdev", "user,id=u2",
                               "-netdev", "hubport,id=hp,hubid=5,netdev=u2"])
    try:
        r = c.cmd("x-query-usernet")["return"]
        check([(e["hub-name"], e.get("hub-id")) for e in r] == [("u0", None), ("u2", 5)],
              "back ends in creation order, with the hub of a hub-port peer: %r" % r)
        head = "  Protocol[State]    FD  Source Address  Port   Dest. Address  Port RecvQ SendQ\n"
        check(all(e["info"].startswith(head) for e in r), "connection tables: %r" % r)
        text = c.hmp("info usernet")
        want = "Hub -1 (u0):\n" + r[0]["info"] + "Hub 5 (u2):\n" + r[1]["info"]
        check(text == want, "info usernet: %r, want %r" % (text, want))
        check(c.hmp("info network").count("restrict=off") == 2, "info strings in the listing")
        # Deleting a back end takes it out of the listing.
        check(c.cmd("netdev_del", {"id": "u0"}) == {"return": {}}, "netdev_del of u0")
        r = c.cmd("x-query-usernet")["return"]
        check([e["hub-name"] for e in r] == ["u2"], "after netdev_del: %r" % r)
        # And "netdev_add" makes one at run time.
        check(c.hmp("netdev_add user,id=u3,restrict=on") == "", "netdev_add user")
        r = c.cmd("x-query-usernet")["return"]
        check([e["hub-name"] for e in r] == ["u2", "u3"], "after netdev_add: %r" % r)
        r = c.hmp("netdev_add user,id=u4,net=10.0.2.0/40")
        check(r == "Error: Invalid netmask provided (must be in range 4-32)\n",
              "netdev_add refusal: %r" % r)
    finally:
        stop(p)


def test_start_up_refusals(tmp):
    for opts, want in [
            ("user,id=u,hostfwd=tcp::0-:0",
             "Invalid host forwarding rule 'tcp::0-:0' (Bad guest port)"),
            # A port beyond 16 bits is refused, not cut to its low bits.
            ("user,id=u,hostfwd=tcp:127.0.0.1:70000-:22",
             "Invalid host forwarding rule 'tcp:127.0.0.1:70000-:22' (Bad host port)"),
            ("user,id=u,guestfwd=udp:10.0.2.100:1-cmd:true",
             "Invalid guest forwarding rule 'udp:10.0.2.100:1-cmd:true'"),
            ("user,id=u,dns=10.0.2.2", "DNS must be different from host"),
            ("user,id=u,ipv6=off,ipv6-prefix=fec0::",
             "IPv6 disabled but prefix/host6/dns6 provided")]:
        r = subprocess.run([PROG] + MACHINE + ["-netdev", opts], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=60)
        check(r.returncode == 1 and want in r.stderr,
              "%s: status %d, %r" % (opts, r.returncode, r.stderr))


if __name__ == "__main__":
    run_tests("zuvo-slirp-", [test_hostfwd_add_and_remove, test_no_user_back_end,
                              test_usernet_listing, test_start_up_refusals])

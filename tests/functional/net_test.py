#!/usr/bin/env python3
"""The network commands of the real program over the JSON monitor and the
human monitor: hub-port back ends made by "netdev_add", the refusals of
"netdev_add" and "netdev_del", "set_link", "query-rx-filter",
"x-query-network", "info network" line by line, and self-announce."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import MACHINE, Client, check, desc, run_tests, stop  # noqa: E402

PROG = sys.argv[1]


def start(tmp, name):
    path = os.path.join(tmp, name + ".sock")
    p = subprocess.Popen([PROG] + MACHINE + ["-zmp", "unix:%s,server=on,wait=off" % path],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    c = Client(path)
    c.negotiate()
    return p, c


def hubport(c, id_, hubid, netdev=None):
    args = {"id": id_, "type": "hubport", "hubid": hubid}
    if netdev:
        args["netdev"] = netdev
    return c.cmd("netdev_add", args)


def test_netdev_add_and_del(tmp):
    p, c = start(tmp, "add")
    try:
        check(hubport(c, "hp0", 0) == {"return": {}}, "a hub port is created")
        r = hubport(c, "hp0", 0)
        check(desc(r) == "Duplicate ID 'hp0'", "duplicate id: %r" % r)
        r = hubport(c, "0hp", 0)
        check(desc(r) == "Parameter 'id' expects an identifier", "id with a digit: %r" % r)
        r = c.cmd("netdev_add", {"id": "l2", "type": "l2tpv3", "src": "1.2.3.4",
                                 "dst": "5.6.7.8", "txsession": 1})
        check(desc(r) == "network backend 'l2tpv3' is not compiled into this binary",
              "l2tpv3: %r" % r)
        r = c.cmd("netdev_add", {"id": "n", "type": "nic"})
        check(desc(r) == "network backend 'nic' is not compiled into this binary",
              "nic: %r" % r)
        r = c.cmd("netdev_add", {"id": "hx", "type": "hubport", "hubid": 2147483648})
        check("int32_t" in (desc(r) or ""), "hubid out of range: %r" % r)
        r = hubport(c, "hp9", 0, netdev="nosuch")
        check(desc(r) == "netdev 'nosuch' not found", "missing netdev: %r" % r)
        r = c.cmd("netdev_del", {"id": "nosuch"})
        check(r.get("error", {}).get("class") == "DeviceNotFound"
              and desc(r) == "Device 'nosuch' not found", "netdev_del unknown: %r" % r)
        check(c.cmd("netdev_del", {"id": "hp0"}) == {"return": {}}, "netdev_del")
        check(hubport(c, "hp0", 0) == {"return": {}}, "the id can be used again")
        r = c.cmd("set_link", {"name": "nosuch", "up": False})
        check(desc(r) == "Device 'nosuch' not found", "set_link unknown: %r" % r)
        check(c.cmd("set_link", {"name": "hp0", "up": False}) == {"return": {}}, "set_link")
        check(c.hmp("set_link hp0 on") == "", "set_link from the human monitor")
        check(c.hmp("netdev_del nosuch") == "Error: Device 'nosuch' not found\n",
              "netdev_del from the human monitor: %r" % c.hmp("netdev_del nosuch"))
        check(c.cmd("query-rx-filter") == {"return": []}, "no NIC: empty rx-filter list")
        r = c.cmd("query-rx-filter", {"name": "hp0"})
        check(desc(r) == "net client(hp0) isn't a NIC", "rx-filter of a back end: %r" % r)
    finally:
        stop(p)


def test_network_listing(tmp):
    p, c = start(tmp, "list")
    try:
        for id_, hub in (("hp0", 0), ("hp1", 0), ("hp2", 1)):
            check(hubport(c, id_, hub) == {"return": {}}, "hub port " + id_)
        check(hubport(c, "hp3", 2, netdev="hp2") == {"return": {}}, "port wired to a port")
        r = c.cmd("x-query-network")["return"]
        check(r["clients"] == [], "hub-attached clients only under their ports: %r" % r)
        hubs = [(h["id"], [port["name"] for port in h["ports"]]) for h in r["hubs"]]
        check(hubs == [(2, ["hp3"]), (1, ["hp2"]), (0, ["hp1", "hp0"])],
              "hubs and ports newest first: %r" % hubs)
        want = [
            "hub 2",
            " \\ hp3: hp2: index=0,type=hubport,",
            "hub 1",
            " \\ hp2: hp3: index=0,type=hubport,",
            "hub 0",
            " \\ hp1",
            " \\ hp0",
        ]
        got = c.hmp("info network").splitlines()
        check(got == want, "info network:\n%s" % "\n".join(got))
        check(c.cmd("announce-self", {"initial": 50, "max": 550, "rounds": 5, "step": 100})
              == {"return": {}}, "announce-self")
        check(c.hmp("announce_self") == "", "announce_self")
    finally:
        stop(p)


if __name__ == "__main__":
    run_tests("zuvo-net-", [test_netdev_add_and_del, test_network_listing])

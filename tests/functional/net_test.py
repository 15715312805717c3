#!/usr/bin/env python3
"""The network commands of the real program over the JSON monitor and the
human monitor: hub-port back ends made by "netdev_add", the refusals of
"netdev_add" and "netdev_del", "set_link", "query-rx-filter",
"x-query-network", "info network" line by line, and self-announce."""
import os
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import MACHINE, Client, check, desc, run_tests, stop  # noqa: E402

PROG = sys.argv[1]


def start(tmp, name, extra=(), machine=MACHINE):
    path = os.path.join(tmp, name + ".sock")
    p = subprocess.Popen([PROG] + machine + list(extra) +
                         ["-zmp", "unix:%s,server=on,wait=off" % path],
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


NETDEVS = ("Available netdev backend types:\nsocket\nstream\ndgram\nhubport\ntap\nuser\n")
PC = ["-machine", "pc", "-nodefaults", "-display", "none", "-m", "32M", "-S"]


def run(args, machine=MACHINE):
    with tempfile.TemporaryDirectory() as d:
        p = subprocess.run([os.path.abspath(PROG)] + machine + args, cwd=d, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=120)
    return p.stdout, p.stderr, p.returncode


def stop_collect(p):
    """Ends P like stop() and returns what it wrote to standard error."""
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
    try:
        _, err = p.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        _, err = p.communicate()
    return err.decode(errors="replace")


def nics(option, text, count):
    args = []
    for _ in range(count):
        args += [option, text]
    return args


# Command lines that end the program: (arguments, exit status, the text
# that standard output or standard error must hold).
EXITS = [
    (nics("-nic", "hubport,hubid=0", 9), 1, "no more on-board/default NIC slots available"),
    (nics("-net", "nic", 9), 1, "too many NICs"),
    (["-nic", "hubport,hubid=0,mac=01:00:00:00:00:01"], 1,
     "NIC cannot have multicast MAC address\n"),
    (["-net", "nic,macaddr=03:00:00:00:00:01"], 1,
     "NIC cannot have multicast MAC address (odd 1st byte)"),
    (["-nic", "hubport,hubid=0,mac=52:54:00:12:34"], 1, "invalid syntax for ethernet address"),
    (["-net", "nic,macaddr=52:54:00:12:34:5g"], 1, "invalid syntax for ethernet address"),
    (["-net", "nic,vectors=134217728"], 1, "invalid # of vectors: 134217728"),
    (["-net", "nic,netdev=nosuch"], 1, "netdev 'nosuch' not found"),
    (["-net", "hubport,hubid=0"], 1,
     "network backend 'hubport' is only supported with -netdev/-nic"),
    (["-netdev", "hubport,id=a,hubid=0", "-nic", "hubport,id=a,hubid=1"], 1, "Duplicate ID 'a'"),
    # "-nic" makes a "user" back end unless told otherwise.
    (["-nic", "model=e1000,ipv4=off,ipv6=off"], 1, "IPv4 and IPv6 disabled"),
    (["-netdev", "user,id=u,net=10.0.2.0/33"], 1,
     "Invalid netmask provided (must be in range 4-32)"),
    (["-net", "user,hostfwd=icmp::1-:1"], 1,
     "Invalid host forwarding rule 'icmp::1-:1' (Bad protocol name)"),
    (["-netdev", "tap,id=t"], 1, "tap: no interface name"),
    (["-netdev", "bridge,id=t"], 1, "network backend 'bridge' is not compiled into this binary"),
    (["-netdev", "l2tpv3,id=l,src=1.2.3.4,dst=5.6.7.8,txsession=1"], 1,
     "network backend 'l2tpv3' is not compiled into this binary"),
    (["-netdev", "hubport,id=h"], 1, "Parameter 'hubid' is missing"),
    (["-netdev", "hubport,id=h,hubid=0,ipv6-net=/64"], 1,
     "Parameter 'ipv6-net' expects a valid IPv6 prefix"),
    (["-netdev", "hubport,id=h,hubid=0,ipv6-net=fd00::/x"], 1,
     "parameter 'ipv6-net' expects a number after '/'"),
    # The schema parser reads JSON and the stream and dgram kinds.
    (["-netdev", '{"id": "d", "type": "dgram", "local": {"type": "inet", "host": "127.0.0.1", '
      '"port": "70000"}, "remote": {"type": "inet", "host": "127.0.0.1", "port": "1"}}'], 1,
     "port number '70000' is invalid"),
    (["-netdev", '{"id": "h", "type": "hubport"}'], 1, "Parameter 'hubid' is missing"),
    (["-netdev", '{"id": "h", "type": "hubport", "hubid": "0"}'], 1,
     "Invalid parameter type for 'hubid', expected: integer"),
    (["-netdev", "dgram,id=d"], 1, "dgram requires local= parameter"),
    (["-netdev", '{"id": "s", "type": "stream"}'], 1, "Parameter 'addr' is missing"),
    (["-netdev", "{"], 1, "JSON"),
    # Listings end the program with status 0.
    (["-netdev", "help"], 0, NETDEVS),
    (["-nic", "help"], 0,
     NETDEVS + "\nAvailable NIC models (use -nic model=help for a filtered list):\n"),
    (["-nic", "model=help"], 0, "Available NIC models for this configuration:\n"),
    (["-net", "nic,model=?"], 0, "Available NIC models for this configuration:\n"),
]


def test_start_up_edges(tmp):
    for args, status, text in EXITS:
        out, err, rc = run(args)
        check(rc == status and (text in err or text in out),
              "%s: status %d, out %r, err %r" % (" ".join(args)[:80], rc, out, err))
    # A listing prints nothing but itself.
    out, err, rc = run(["-netdev", "?"])
    check((out, rc) == (NETDEVS, 0), "netdev listing: %r" % out)
    out, err, rc = run(["-nic", "model=help"])
    check(out == "Available NIC models for this configuration:\n", "no bus, no model: %r" % out)


def test_start_up_clients(tmp):
    # Legacy NICs and back ends meet on hub 0; "-nic none" makes nothing.
    extra = ["-netdev", "hubport,id=hp,hubid=1", "-net", "nic,macaddr=0x123456,model=m1",
             "-net", "nic,id=n2,macaddr=52-54-00-12-34-99", "-nic", "none",
             "-nic", "hubport,hubid=2,id=n3,model=m3"]
    p, c = start(tmp, "cli", extra)
    try:
        r = c.cmd("x-query-network")["return"]
        hubs = [(h["id"], [port["name"] for port in h["ports"]]) for h in r["hubs"]]
        # Created "-netdev" first, then "-nic", then "-net"; listed newest first.
        check(hubs == [(0, ["hub0port1", "hub0port0"]), (2, ["n3"]), (1, ["hp"])],
              "hubs of the command line: %r" % hubs)
        r = c.cmd("netdev_del", {"id": "hub0port0"})
        check(desc(r) == "Device 'hub0port0' is not a netdev", "netdev_del of -net port: %r" % r)
        check(c.cmd("netdev_del", {"id": "hp"}) == {"return": {}}, "netdev_del of -netdev")
        check(c.cmd("netdev_del", {"id": "n3"}) == {"return": {}}, "netdev_del of a -nic port")
        check(hubport(c, "n3", 0) == {"return": {}}, "the -nic id can be used again")
    finally:
        err = stop_collect(p)
    for line in ("requested NIC (n2, model unspecified) was not created "
                 "(not supported by this machine?)",
                 "requested NIC (n3, model m3) was not created (not supported by this machine?)",
                 "netdev hp has no peer"):
        check(line in err, "start-up warning %r in %r" % (line, err))
    check("model m1) was not created" in err, "generated -net id: %r" % err)


def test_board_nics(tmp):
    out, err, rc = run(["-nic", "model=help"], machine=PC)
    check(rc == 0 and out == "Available NIC models for this configuration:\n"
          "e1000\ne1000-82544gc\ne1000-82545em\npcnet\nrtl8139\n"
          "virtio-net-pci (aka virtio)\nvirtio-net-pci-non-transitional\n"
          "virtio-net-pci-transitional\n", "the board's model listing: %r %r" % (out, err))
    p, c = start(tmp, "pc", ["-nic", "hubport,hubid=0,id=e,model=e1000",
                             "-nic", "hubport,hubid=0,id=v,model=virtio"], machine=PC)
    try:
        check(c.cmd("query-status")["return"]["status"] == "prelaunch", "the board starts")
        # The alias made a virtio-net-pci on the board, named after the request.
        info = c.hmp("info network")
        check(" \\ v: virtio-net-pci.0: index=0,type=nic,model=virtio-net-pci,"
              "macaddr=52:54:00:12:34:57\n" in info, "info network: %r" % info)
    finally:
        err = stop_collect(p)
    check("requested NIC (e, model e1000) was not created" not in err, "e1000 made: %r" % err)
    check("model virtio) was not created" not in err, "virtio in %r" % err)


def test_hmp_netdev_add(tmp):
    p, c = start(tmp, "hmpadd")
    try:
        check(c.hmp("netdev_add help") == NETDEVS, "netdev_add help: %r" % c.hmp("netdev_add ?"))
        check(c.hmp("netdev_add hubport,id=hx,hubid=3") == "", "netdev_add of a hub port")
        r = c.hmp("netdev_add bridge,id=u")
        check(r == "Error: network backend 'bridge' is not compiled into this binary\n",
              "netdev_add of a back end not built: %r" % r)
        # The failed option set was dropped, so its id is free.
        check(c.hmp("netdev_add hubport,id=u,hubid=4") == "", "id of a failed netdev_add")
        got = c.hmp("info network").splitlines()
        check(got == ["hub 4", " \\ u", "hub 3", " \\ hx"], "info network: %r" % got)
        check(c.hmp("netdev_del hx") == "", "netdev_del")
        check(c.hmp("netdev_add hubport,id=hx,hubid=3") == "", "the deleted id again")
    finally:
        stop(p)


if __name__ == "__main__":
    run_tests("zuvo-net-", [test_netdev_add_and_del, test_network_listing, test_start_up_edges,
                            test_start_up_clients, test_board_nics, test_hmp_netdev_add])

#!/usr/bin/env python3
"""The host-socket network back ends of the real program with real peers.

Without a guest: a "socket" back end listening for TCP joined through a hub
to a "socket" back end on UDP, with Python and socat peers writing and
reading the frame records; the "stream" back end's one client at a time
and its NETDEV_STREAM_CONNECTED / NETDEV_STREAM_DISCONNECTED events, its
reconnecting client against a socat server that comes and goes, a client
that does not reconnect, "netdev_add" and "netdev_del" at run time, and the
dotted and JSON option forms of "stream" and "dgram".

With guests: two machines joined by "-netdev stream" on a unix socket, by
"-netdev dgram" unix sockets and by a "-netdev socket" TCP connection on
loopback, for every pair of the four adapters (PCnet, e1000, RTL8139 and
virtio-net), booting the shared network guest with static addresses: each
pings the other and one fetches 16 MiB the other serves with busybox
httpd."""
import json
import os
import re
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Kit, Row, free_port, run_rows  # noqa: E402
from jobs import JobClient  # noqa: E402

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None

NONE = ["-machine", "none", "-m", "32M"]


class Monitor(JobClient):
    """The JSON monitor of a machine, keeping the events it reads."""

    def __init__(self, m):
        super().__init__(m.zmp())

    def wait_event(self, name, timeout=10):
        """The first kept event NAME not yet taken, waiting for it."""
        deadline = time.monotonic() + timeout
        while True:
            for i, e in enumerate(self.events):
                if e["event"] == name:
                    return self.events.pop(i)
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {name} event in {timeout} s; kept {self.events}")
            try:
                self.events.append(self._next(deadline))
            except socket.timeout:
                pass

    def drain(self, seconds):
        """Reads events for SECONDS."""
        deadline = time.monotonic() + seconds
        while deadline > time.monotonic():
            try:
                self.events.append(self._next(deadline))
            except socket.timeout:
                pass

    def named(self, name):
        return [e for e in self.events if e["event"] == name]

    def info(self, id_):
        r = self.cmd("x-query-network")["return"]
        clients = list(r["clients"])
        for hub in r["hubs"]:
            clients += [p["peer"] for p in hub["ports"] if "peer" in p]
        for c in clients:
            if c["name"] == id_:
                return c["info-str"]
        raise AssertionError(f"no client {id_} in {r}")

    def wait_info(self, id_, pred, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            s = self.info(id_)
            if pred(s):
                return s
            if time.monotonic() > deadline:
                raise AssertionError(f"info of {id_} stayed {s!r}")
            time.sleep(0.05)


def record(frame):
    return struct.pack(">I", len(frame)) + frame


def read_record(sock):
    def exactly(n):
        b = b""
        while len(b) < n:
            d = sock.recv(n - len(b))
            if not d:
                raise AssertionError("the stream ended inside a record")
            b += d
        return b
    n = struct.unpack(">I", exactly(4))[0]
    return exactly(n)


def frame(n, seed):
    """An Ethernet frame of N bytes to a unicast address, numbered SEED."""
    head = bytes([0x52, 0x54, 0, 0, 0, 2, 0x52, 0x54, 0, 0, 0, 1, 0x88, 0xb5])
    return head + bytes((seed + i * 7) & 0xff for i in range(n - len(head)))


def expect(cond, what):
    if not cond:
        raise AssertionError(what)


def row_socket_framing(tmp):
    """TCP records in, UDP datagrams out and back, through a hub."""
    with Row("socket-framing", PROG, tmp) as row:
        tport, uport, rport = free_port(), free_port(), free_port()
        remote = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        row.callback(remote.close)
        remote.bind(("127.0.0.1", rport))
        remote.settimeout(10)
        m = row.machine(NONE + [
            "-netdev", f"socket,id=t,listen=127.0.0.1:{tport}",
            "-netdev", f"socket,id=u,udp=127.0.0.1:{rport},localaddr=127.0.0.1:{uport}",
            "-netdev", "hubport,id=h0,hubid=0,netdev=t",
            "-netdev", "hubport,id=h1,hubid=0,netdev=u"], zmp=True)
        mon = Monitor(m)
        expect(mon.info("t") == "", f"listening: {mon.info('t')!r}")
        expect(mon.info("u") == f"socket: udp=127.0.0.1:{rport}", mon.info("u"))
        tcp = None
        for _ in range(100):
            try:
                tcp = socket.create_connection(("127.0.0.1", tport), timeout=10)
                break
            except OSError:
                time.sleep(0.05)
        expect(tcp, "the listening back end never answered")
        row.callback(tcp.close)
        mon.wait_info("t", lambda s: s == "socket: connection from 127.0.0.1:%d"
                      % tcp.getsockname()[1])
        # Two records and an empty one in one write, then one split in three.
        f1, f2, f3 = frame(60, 1), frame(1514, 2), frame(900, 3)
        tcp.sendall(record(f1) + record(b"") + record(f2) + record(f3)[:3])
        time.sleep(0.1)
        tcp.sendall(record(f3)[3:500])
        time.sleep(0.1)
        tcp.sendall(record(f3)[500:])
        got = [remote.recvfrom(70000) for _ in range(3)]
        expect([g[0] for g in got] == [f1, f2, f3], "frames out of the UDP side: %r"
               % [len(g[0]) for g in got])
        expect(got[0][1] == ("127.0.0.1", uport), f"sent from {got[0][1]}")
        # A stranger's datagram is dropped; the remote's becomes a record.
        stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        row.callback(stranger.close)
        stranger.sendto(frame(70, 4), ("127.0.0.1", uport))
        remote.sendto(b"", ("127.0.0.1", uport))
        remote.sendto(frame(71, 5), ("127.0.0.1", uport))
        tcp.settimeout(10)
        expect(read_record(tcp) == frame(71, 5), "the remote's datagram as a record")
        # A record above the limit ends the connection; a socat client is next.
        tcp.sendall(struct.pack(">I", 69633) + b"\0" * 69633)
        tcp.settimeout(10)
        try:
            rest = tcp.recv(10)
        except ConnectionResetError:
            rest = b""
        expect(rest == b"", f"the connection stays after an oversized record: {rest!r}")
        mon.wait_info("t", lambda s: s == "")
        err = open(m.err_path, errors="replace").read()
        expect("serious error: oversized packet received,connection terminated." in err, err)
        src = os.path.join(row.dir, "records")
        with open(src, "wb") as fh:
            fh.write(record(frame(100, 6)) + record(frame(101, 7)))
        row.socat("-u", f"OPEN:{src}", f"TCP:127.0.0.1:{tport}")
        got = [remote.recvfrom(70000)[0] for _ in range(2)]
        expect(got == [frame(100, 6), frame(101, 7)], "socat's records")


def row_stream_server_events(tmp):
    """One client at a time; one CONNECTED and one DISCONNECTED each."""
    with Row("stream-server", PROG, tmp) as row:
        path = os.path.join(row.dir, "srv.sock")
        m = row.machine(NONE + ["-netdev",
                                f"stream,id=n,server=on,addr.type=unix,addr.path={path}"],
                        zmp=True)
        mon = Monitor(m)
        mon.wait_info("n", lambda s: s == "listening")
        a = socket.socket(socket.AF_UNIX)
        a.connect(path)
        e = mon.wait_event("NETDEV_STREAM_CONNECTED")
        expect(e["data"] == {"netdev-id": "n", "addr": {"type": "unix", "path": path}},
               f"event: {e}")
        expect(mon.info("n") == "unix:" + path, f"a unix server names its own address: "
               f"{mon.info('n')!r}")
        b = socket.socket(socket.AF_UNIX)
        b.connect(path)  # waits in the kernel's queue
        mon.drain(0.5)
        expect(mon.named("NETDEV_STREAM_CONNECTED") == [], "a second client was taken")
        a.close()
        mon.wait_event("NETDEV_STREAM_DISCONNECTED")
        mon.wait_event("NETDEV_STREAM_CONNECTED")
        b.close()
        mon.wait_event("NETDEV_STREAM_DISCONNECTED")
        mon.drain(0.3)
        expect(mon.events == [], f"events left: {mon.events}")
        expect(mon.info("n") == "listening", mon.info("n"))
        # At run time: added by JSON, a client, deleted, added again.
        p2 = os.path.join(row.dir, "srv2.sock")
        args = {"id": "n2", "type": "stream", "server": True,
                "addr": {"type": "unix", "path": p2}}
        expect(mon.cmd("netdev_add", args) == {"return": {}}, "netdev_add")
        mon.wait_info("n2", lambda s: s == "listening")
        c = socket.socket(socket.AF_UNIX)
        c.connect(p2)
        mon.wait_event("NETDEV_STREAM_CONNECTED")
        expect(mon.cmd("netdev_del", {"id": "n2"}) == {"return": {}}, "netdev_del")
        c.settimeout(10)
        expect(c.recv(10) == b"", "the connection ends with the back end")
        c.close()
        expect(mon.cmd("netdev_add", args) == {"return": {}}, "netdev_add again")
        mon.wait_info("n2", lambda s: s == "listening")
        r = mon.cmd("netdev_add", {"id": "n3", "type": "stream", "server": True,
                                   "reconnect-ms": 1000,
                                   "addr": {"type": "unix", "path": p2 + "x"}})
        expect(r.get("error", {}).get("desc") ==
               "'reconnect-ms' option is incompatible with socket in server mode", r)


def row_stream_reconnect(tmp):
    """reconnect-ms 1000: errors while no server, connected when one comes,
    connecting again when it goes; without the option, down for good."""
    with Row("stream-reconnect", PROG, tmp) as row:
        port, port2 = free_port(), free_port()
        m = row.machine(NONE + [
            "-netdev", json.dumps({"type": "stream", "id": "r", "reconnect-ms": 1000,
                                   "addr": {"type": "inet", "host": "127.0.0.1",
                                            "port": str(port)}}),
            "-netdev", f"stream,id=o,addr.type=inet,addr.host=127.0.0.1,addr.port={port2}"],
            zmp=True)
        mon = Monitor(m)
        seen = []
        deadline = time.monotonic() + 3.5
        while time.monotonic() < deadline:
            s = mon.info("r")
            if not seen or seen[-1] != s:
                seen.append(s)
            time.sleep(0.02)
        errors = [s for s in seen if s.startswith("error: ")]
        expect(errors, f"no error shown: {seen}")
        expect(mon.named("NETDEV_STREAM_CONNECTED") == [], "connected to nothing")
        srv = row.socat("-u", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr", "STDOUT",
                        name="socat-server")
        e = mon.wait_event("NETDEV_STREAM_CONNECTED", 5)
        expect(e["data"]["netdev-id"] == "r" and e["data"]["addr"]["type"] == "inet", e)
        expect(mon.info("r") == f"tcp:127.0.0.1:{port}", mon.info("r"))
        srv.stop()
        mon.wait_event("NETDEV_STREAM_DISCONNECTED", 5)
        mon.wait_info("r", lambda s: s == "connecting" or s.startswith("error: "))
        # A server that hangs up at once: one attempt a second, "connecting"
        # while the client waits.
        lsn = socket.socket()
        row.callback(lsn.close)
        lsn.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        lsn.bind(("127.0.0.1", port))
        lsn.listen(4)
        lsn.settimeout(5)
        times = []
        for _ in range(3):
            conn, _ = lsn.accept()
            times.append(time.monotonic())
            conn.close()
            mon.wait_event("NETDEV_STREAM_CONNECTED", 5)
            mon.wait_event("NETDEV_STREAM_DISCONNECTED", 5)
            expect(mon.info("r") == "connecting", f"waiting: {mon.info('r')!r}")
        gaps = [b - a for a, b in zip(times, times[1:])]
        expect(all(0.8 < g < 2.5 for g in gaps), f"attempts {gaps} s apart")
        # Without reconnect-ms a client stays down after a failed connect,
        # and after its server hangs up.
        expect(mon.info("o").startswith("error: "), f"o: {mon.info('o')!r}")
        lsn2 = socket.socket()
        row.callback(lsn2.close)
        lsn2.bind(("127.0.0.1", 0))
        lsn2.listen(4)
        lsn2.settimeout(5)
        expect(mon.cmd("netdev_add", {"id": "o2", "type": "stream", "addr": {
            "type": "inet", "host": "127.0.0.1", "port": str(lsn2.getsockname()[1])}})
            == {"return": {}}, "netdev_add of a client")
        conn, _ = lsn2.accept()
        e = mon.wait_event("NETDEV_STREAM_CONNECTED", 5)
        expect(e["data"]["netdev-id"] == "o2", e)
        conn.close()
        e = mon.wait_event("NETDEV_STREAM_DISCONNECTED", 5)
        expect(e["data"]["netdev-id"] == "o2", e)
        mon.drain(2.5)
        lsn2.settimeout(0.1)
        try:
            lsn2.accept()
            expect(False, "o2 connected again")
        except socket.timeout:
            pass
        expect(mon.info("o2") == "tcp:127.0.0.1:%d" % lsn2.getsockname()[1],
               f"o2 keeps its last peer: {mon.info('o2')!r}")
        o_events = [e for e in mon.events if e["data"].get("netdev-id") in ("o", "o2")]
        expect(o_events == [], f"o reconnected: {o_events}")


def row_dgram_forms(tmp):
    """The dotted and the JSON forms make the same dgram back end."""
    with Row("dgram-forms", PROG, tmp) as row:
        p, q = os.path.join(row.dir, "p.sock"), os.path.join(row.dir, "q.sock")
        m = row.machine(NONE + [
            "-netdev", f"dgram,id=a,local.type=unix,local.path={p},"
                       f"remote.type=unix,remote.path={q}",
            "-netdev", json.dumps({"type": "dgram", "id": "b",
                                   "local": {"type": "unix", "path": q},
                                   "remote": {"type": "unix", "path": p}}),
            "-netdev", "hubport,id=h0,hubid=0,netdev=a",
            "-netdev", "hubport,id=h1,hubid=0,netdev=b"], zmp=True)
        mon = Monitor(m)
        expect(mon.info("a") == f"udp={p}:{q}", mon.info("a"))
        expect(mon.info("b") == f"udp={q}:{p}", mon.info("b"))


# The four adapters with the Debian guest's drivers for them.
NICS = {
    "pcnet": "pcnet32",
    "e1000": "e1000",
    "rtl8139": "8139too,8139cp",
    "virtio-net-pci": "virtio_net",
}
# Every pair of two different adapters.
NIC_PAIRS = [(a, b) for i, a in enumerate(NICS) for b in list(NICS)[i + 1:]]
PAIR_SIZE = 16 << 20


def guest_pair(tmp, row, kit, sides, nic_a, nic_b):
    """Two guests joined by the back ends SIDES(tag) gives (their -netdev
    texts), NIC_A on one side and NIC_B on the other: each pings the other
    (the first frames are ARP's 42 bytes, which only cross padded), and B
    fetches 16 MiB that A serves with busybox httpd."""
    kernel, initrd = kit.asset("vmlinuz-686"), kit.asset("initramfs-net.cpio.gz")
    tag = f"{nic_a}-{nic_b}"
    side_a, side_b = sides(tag)

    def boot(nm, netdev, nic, ip):
        return row.boot(kernel, initrd, name=f"{tag}-{nm}",
                        append=f"console=ttyS0 zuvo.nic={NICS[nic]} zuvo.ip={ip}/24",
                        extra=["-netdev", netdev, "-device", f"{nic},netdev=n"])
    a = boot("a", side_a, nic_a, "192.168.76.1")
    a.wait_for("ZUVO-STATIC ip=192.168.76.1/24", 300)
    b = boot("b", side_b, nic_b, "192.168.76.2")
    b.wait_for("ZUVO-STATIC ip=192.168.76.2/24", 300)
    for m in (a, b):
        m.wait_for("ZUVO-INIT-READY", 60)

    def shell(m, command, marker, timeout):
        m.send("M=ZUVO; " + command.replace("ZUVO-", "$M-") + "\n")
        line = m.wait_for(re.compile(re.escape(marker) + r" ?(\S*)"), timeout)
        rest = line.split(marker, 1)[1].split()
        return rest[0] if rest else ""
    for m, peer in ((a, "192.168.76.2"), (b, "192.168.76.1")):
        got = shell(m, f"ping -c 3 -W 5 {peer} >/dev/null; echo ZUVO-PING $?",
                    "ZUVO-PING", 120)
        expect(got == "0", f"{tag}: ping {peer}: status {got}")
    want = shell(a, "mkdir -p /srv && dd if=/dev/urandom of=/srv/g bs=65536 "
                    f"count={PAIR_SIZE >> 16} 2>/dev/null && httpd -p 8080 -h /srv && "
                    "sha256sum /srv/g | sed \"s/^/ZUVO-SERVED /\"", "ZUVO-SERVED", 120)
    got = shell(b, "wget -q -O - http://192.168.76.1:8080/g | sha256sum "
                   "| sed \"s/^/ZUVO-WGET /\"", "ZUVO-WGET", 300)
    expect(len(want) == 64 and got == want, f"{tag}: SHA-256 {got} of {want}")
    for m in (a, b):
        m.stop()


def guest_pairs(tmp, name, sides):
    """Every pair of the four adapters over the back ends SIDES(tag) gives."""
    k = Kit.from_args(GUESTS, CACHE)
    with Row(name, PROG, tmp) as row:
        for nic_a, nic_b in NIC_PAIRS:
            guest_pair(tmp, row, k, sides, nic_a, nic_b)


def row_guests_stream(tmp):
    def sides(tag):
        path = os.path.join(tmp, f"gs-{tag}.sock")
        return (f"stream,id=n,server=on,addr.type=unix,addr.path={path}",
                f"stream,id=n,reconnect-ms=500,addr.type=unix,addr.path={path}")
    return guest_pairs(tmp, "guests-stream", sides)


def row_guests_dgram(tmp):
    def sides(tag):
        p, q = os.path.join(tmp, f"gd-{tag}-p.sock"), os.path.join(tmp, f"gd-{tag}-q.sock")
        return (f"dgram,id=n,local.type=unix,local.path={p},remote.type=unix,remote.path={q}",
                f"dgram,id=n,local.type=unix,local.path={q},remote.type=unix,remote.path={p}")
    return guest_pairs(tmp, "guests-dgram", sides)


def row_guests_socket(tmp):
    def sides(tag):
        port = free_port()
        return (f"socket,id=n,listen=127.0.0.1:{port}",
                f"socket,id=n,connect=127.0.0.1:{port}")
    return guest_pairs(tmp, "guests-socket", sides)


ROWS = [
    ("socket-framing", row_socket_framing),
    ("stream-server-events", row_stream_server_events),
    ("stream-reconnect", row_stream_reconnect),
    ("dgram-forms", row_dgram_forms),
    ("guests-stream", row_guests_stream),
    ("guests-dgram", row_guests_dgram),
    ("guests-socket", row_guests_socket),
]

if __name__ == "__main__":
    sys.exit(run_rows(ROWS, prefix="zuvo-netsock-"))

#!/usr/bin/env python3
"""Network adapter throughput: the guest's iperf3 (from the shared network
guest) to and from a host "iperf3 -s" on 127.0.0.1 through user-mode
networking, TCP for SECONDS each way, and 60-byte UDP frames
("-u -l 18 -b 0") in packets per second; each against the same iperf3 run
over the host's loopback in the same run, and TCP against the guest's own
loopback iperf3 (client and server inside the guest on 127.0.0.1, the same
seconds), which isolates the adapter and back end from the translated
guest's own TCP cost.  One row per adapter; with both the e1000 and the
RTL8139 rows, the e1000's TCP rates as fractions of the RTL8139's.  The row
"tap" (root and /dev/net/tun only) runs the emulator in a network namespace
on "-netdev tap,ifname=zt0" with a virtio-net adapter, the guest on a static
address, and measures TCP between the namespace's iperf3 and the guest's
against iperf3 over a veth pair between two namespaces in the same run.
The row "stream" joins two guests (virtio-net, static addresses) by
"-netdev stream" on a unix socket and measures TCP between their iperf3s
against the host's loopback.  Reports only; never fails a build.

With ZUVO_NET_BENCH_PERF=DIR set, each guest-side TCP and UDP run of the
adapter rows is profiled: "perf record -g" of the emulator for that run,
written to DIR/ROW-PHASE.data (for the table of where the time goes).

With ZUVO_NET_BENCH_PCAP=DIR set, the adapter rows capture their user
back end's frames ("filter-dump", headers only) to DIR/ROW.pcap, and each
row prints how the host-to-guest TCP run was acknowledged: the window the
stack's SYN-ACK offered (with or without scaling), the bytes each of the
guest's acknowledgements released and the time between them.  The
capture costs the emulator time: its rates are not the row's figures.

usage: net-throughput.py PROGRAM GUEST-DIR KIT-CACHE-DIR [SECONDS] [ROW...]"""
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "functional"))
from harness import Kit, Row  # noqa: E402
import nic_guest  # noqa: E402

# name: (drivers zuvo.nic loads, the program's network arguments, goals:
# TCP fraction of the host's loopback both ways, small-frame fraction of
# the host's loopback packets/s, TCP fraction of the guest's own loopback
# both ways).
ROWS = {
    "virtio-net": (["virtio_net"], ["-netdev", "user,id=n0", "-device", "virtio-net-pci,netdev=n0"],
                   (1 / 20, 1 / 4, 1 / 2)),
    "e1000": (["e1000"], ["-nic", "user,model=e1000"], (1 / 80, 1 / 16, 1 / 3)),
    "rtl8139": (["8139cp"], ["-nic", "user,model=rtl8139"], (1 / 80, 1 / 16, 1 / 4)),
    "pcnet": (["pcnet32"], ["-nic", "user,model=pcnet"], (1 / 80, 1 / 16, 1 / 4)),
}


def pcap_tcp(path):
    """The IPv4 TCP segments of the capture at PATH: (time, source address
    and port, destination address and port, flags, seq, ack, window,
    payload length, options bytes)."""
    out = []
    with open(path, "rb") as fh:
        data = fh.read()
    endian = "<" if data[:4] == b"\xd4\xc3\xb2\xa1" else ">"
    off = 24
    while off + 16 <= len(data):
        sec, usec, incl, _ = struct.unpack(endian + "IIII", data[off:off + 16])
        pkt = data[off + 16:off + 16 + incl]
        off += 16 + incl
        if len(pkt) < 54 or pkt[12:14] != b"\x08\x00" or pkt[23] != 6:
            continue
        ihl = (pkt[14] & 15) * 4
        total = struct.unpack(">H", pkt[16:18])[0]
        t = pkt[14 + ihl:]
        if len(t) < 20:
            continue
        sport, dport, seq, ack = struct.unpack(">HHII", t[:12])
        doff = (t[12] >> 4) * 4
        out.append((sec + usec / 1e6, (pkt[26:30], sport), (pkt[30:34], dport), t[13], seq, ack,
                    struct.unpack(">H", t[14:16])[0], total - ihl - doff, t[20:doff]))
    return out


def window_scaled(options):
    """Whether TCP OPTIONS carry a window-scale option."""
    i = 0
    while i < len(options):
        kind = options[i]
        if kind == 0:
            break
        if kind == 1:
            i += 1
            continue
        if kind == 3:
            return True
        if i + 1 >= len(options) or options[i + 1] < 2:
            break
        i += options[i + 1]
    return False


def acknowledgements(path):
    """How the guest acknowledged the connection that carried the most
    data from the host in the capture at PATH, as a line."""
    segs = pcap_tcp(path)
    guest = bytes([10, 0, 2, 15])
    carried = {}
    for s in segs:
        if s[2][0] == guest and s[7]:
            carried[(s[1], s[2])] = carried.get((s[1], s[2]), 0) + s[7]
    if not carried:
        return "no data from the host in the capture"
    src, dst = max(carried, key=carried.get)
    synack = next((s for s in segs if s[1] == src and s[2] == dst and s[3] & 0x12 == 0x12), None)
    acks = [s for s in segs if s[1] == dst and s[2] == src and s[3] & 0x10 and not s[7]]
    steps = []
    for a, b in zip(acks, acks[1:]):
        released = (b[5] - a[5]) & 0xFFFFFFFF
        if 0 < released < 1 << 30:
            steps.append((released, b[0] - a[0]))
    if not steps:
        return "no acknowledgements in the capture"
    got = sum(r for r, _ in steps)
    secs = sum(t for _, t in steps)
    offer = (f"window {synack[6]}, {'scaled' if window_scaled(synack[8]) else 'not scaled'}"
             if synack else "no SYN-ACK captured")
    return (f"the stack's SYN-ACK: {offer}; {len(steps)} acknowledgements, "
            f"{got / len(steps) / 1000:.1f} KB and {secs / len(steps) * 1e6:.0f} us apart each")


def host_run(row, args, seconds):
    """The JSON result of the host's iperf3 client ARGS against a fresh
    server of ROW."""
    srv = row.iperf3_server()
    r = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(srv.port), "-t", str(seconds),
                        "-J"] + args, stdout=subprocess.PIPE, text=True, timeout=seconds + 60)
    return json.loads(r.stdout)


def host_rates(row, seconds):
    tcp_out = host_run(row, [], seconds)["end"]["sum_received"]["bits_per_second"]
    tcp_in = host_run(row, ["-R"], seconds)["end"]["sum_received"]["bits_per_second"]
    udp = host_run(row, ["-u", "-l", "18", "-b", "0"], seconds)["end"]["sum"]
    pps = (udp["packets"] - udp["lost_packets"]) / udp["seconds"]
    return tcp_out, tcp_in, pps


def profiled(m, name, seconds):
    """A "perf record" of M's emulator for most of the next SECONDS, into
    the profile directory as NAME.data; None without one."""
    out = os.environ.get("ZUVO_NET_BENCH_PERF")
    if not out:
        return None
    os.makedirs(out, exist_ok=True)
    return subprocess.Popen(["perf", "record", "-q", "-g", "-F", "999", "-p", str(m.proc.pid),
                             "-o", os.path.join(out, name + ".data"), "--", "sleep",
                             str(max(1, seconds - 1))],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def guest_run(m, row, args, seconds, profile=None):
    """The guest iperf3's receiver summary line for ARGS (profiled as
    PROFILE when profiles are asked for)."""
    srv = row.iperf3_server()
    cmd = (f"iperf3 -c 10.0.2.2 -p {srv.port} -t {seconds} -f k {args} 2>&1 "
           "| grep receiver | tail -n 1 | sed \"s/^/ZUVO-IPERF /\"")
    m.send("M=ZUVO; " + cmd.replace("ZUVO-", "$M-") + "\n")
    perf = profiled(m, profile, seconds) if profile else None
    line = m.wait_for(re.compile(r"ZUVO-IPERF .*receiver"), seconds + 120)
    if perf:
        perf.wait()
    return line


def kbits(line):
    v = re.search(r"([\d.]+) Kbits/sec", line)
    if not v:
        raise SystemExit(f"no rate in {line!r}")
    return float(v.group(1)) * 1000


def guest_loopback(m, seconds, name, mtu=None):
    """TCP bits/s of the guest's iperf3 against a server inside the guest on
    127.0.0.1: the guest's own stack, with no adapter in the path; with MTU,
    the loopback device's MTU set to it first (and put back after), so that
    the guest's stack handles as many segments per byte as on the adapter."""
    prep = f"ifconfig lo mtu {mtu}; " if mtu else ""
    nic_guest.shell(m, prep + "iperf3 -s -D -B 127.0.0.1 -p 5299 >/dev/null 2>&1; sleep 1; "
                       "echo ZUVO-LOOPBACK-SERVER", "ZUVO-LOOPBACK-SERVER", 60)
    cmd = (f"iperf3 -c 127.0.0.1 -p 5299 -t {seconds} -f k 2>&1 "
           "| grep receiver | tail -n 1 | sed \"s/^/ZUVO-IPERF /\"")
    m.send("M=ZUVO; " + cmd.replace("ZUVO-", "$M-") + "\n")
    perf = profiled(m, f"{name}-guest-loopback{'-' + str(mtu) if mtu else ''}", seconds)
    rate = kbits(m.wait_for(re.compile(r"ZUVO-IPERF .*receiver"), seconds + 120))
    if perf:
        perf.wait()
    nic_guest.shell(m, "killall iperf3; sleep 1; ifconfig lo mtu 65536; echo ZUVO-LOOPBACK-DONE",
                    "ZUVO-LOOPBACK-DONE", 60)
    return rate


def guest_rates(m, row, seconds, name):
    tcp_out = kbits(guest_run(m, row, "", seconds, f"{name}-out"))
    tcp_in = kbits(guest_run(m, row, "-R", seconds, f"{name}-in"))
    line = guest_run(m, row, "-u -l 18 -b 0", seconds, f"{name}-udp")
    d = re.search(r"([\d.]+)-([\d.]+)\s+sec.*?(\d+)/(\d+) \(", line)
    if not d:
        raise SystemExit(f"no datagram counts in {line!r}")
    secs = float(d.group(2)) - float(d.group(1))
    pps = (int(d.group(4)) - int(d.group(3))) / secs if secs else 0.0
    return tcp_out, tcp_in, pps


TAP_GOAL = 1 / 20
# The e1000's TCP rates against the RTL8139's on the same path: within this
# factor either way.
PEER_GOAL = 1.2


def ns(name, cmd, **kw):
    return subprocess.run(["ip", "netns", "exec", name] + cmd, stdout=subprocess.PIPE,
                          text=True, **kw)


def ns_iperf(client_ns, server_ns, server_ip, seconds, reverse=False):
    """TCP bits/s from CLIENT_NS to an iperf3 server in SERVER_NS (the other
    way with REVERSE)."""
    srv = subprocess.Popen(["ip", "netns", "exec", server_ns, "iperf3", "-s", "-1", "-B",
                            server_ip], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(50):
            r = ns(client_ns, ["iperf3", "-c", server_ip, "-t", str(seconds), "-J"] +
                   (["-R"] if reverse else []), timeout=seconds + 60)
            end = json.loads(r.stdout or "{}").get("end", {}) if r.returncode == 0 else {}
            if "sum_received" in end:
                return end["sum_received"]["bits_per_second"]
            time.sleep(0.2)
        raise SystemExit(f"iperf3 between namespaces failed: {r.stdout[-500:]}")
    finally:
        srv.kill()
        srv.wait()


def tap_guest(wrapper, k, tmp, seconds, netns, model, driver):
    """TCP bits/s both ways between the guest, on MODEL over "-netdev tap"
    in NETNS, and that namespace's iperf3."""
    with Row(f"net-throughput-tap-{driver}", wrapper, tmp) as row:
        m = row.boot(k.asset("vmlinuz-686"), k.asset("initramfs-net.cpio.gz"),
                     append=f"console=ttyS0 zuvo.nic={driver}",
                     extra=["-netdev", "tap,id=t0,ifname=zt0", "-device", f"{model},netdev=t0"])
        m.wait_for("ZUVO-INIT-READY", 300)  # after the lease that cannot come
        nic_guest.shell(m, "ifconfig eth0 10.77.0.2 netmask 255.255.255.0 up; "
                           "echo ZUVO-STATIC", "ZUVO-STATIC", 60)
        got = []
        for reverse in (False, True):
            srv = subprocess.Popen(["ip", "netns", "exec", netns, "iperf3", "-s", "-1", "-B",
                                    "10.77.0.1"], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
            time.sleep(0.5)
            cmd = (f"iperf3 -c 10.77.0.1 -t {seconds} -f k {'-R' if reverse else ''} 2>&1 "
                   "| grep receiver | tail -n 1 | sed \"s/^/ZUVO-IPERF /\"")
            m.send("M=ZUVO; " + cmd.replace("ZUVO-", "$M-") + "\n")
            perf = profiled(m, f"tap-{driver}-{'in' if reverse else 'out'}", seconds)
            line = m.wait_for(re.compile(r"ZUVO-IPERF .*receiver"), seconds + 120)
            if perf:
                perf.wait()
            srv.kill()
            srv.wait()
            v = re.search(r"([\d.]+) Kbits/sec", line)
            got.append(float(v.group(1)) * 1000 if v else 0.0)
        return got


def tap_row(prog, k, tmp, seconds):
    """The TAP row: the namespace's iperf3 and the guest's, against a veth
    pair between two namespaces."""
    if os.geteuid() != 0 or not os.access("/dev/net/tun", os.R_OK | os.W_OK):
        print("tap: skipped (TAP tests need root and /dev/net/tun (CI runs them))")
        return
    pid = os.getpid()
    a, b, c = f"zuvo-tapb-{pid}", f"zuvo-vetha-{pid}", f"zuvo-vethb-{pid}"
    try:
        for n in (a, b, c):
            subprocess.run(["ip", "netns", "add", n], check=True)
            ns(n, ["ip", "link", "set", "lo", "up"], check=True)
        ns(a, ["ip", "tuntap", "add", "dev", "zt0", "mode", "tap"], check=True)
        ns(a, ["ip", "addr", "add", "10.77.0.1/24", "dev", "zt0"], check=True)
        ns(a, ["ip", "link", "set", "zt0", "up"], check=True)
        ns(b, ["ip", "link", "add", "zv0", "type", "veth", "peer", "name", "zv1", "netns", c],
           check=True)
        ns(b, ["ip", "addr", "add", "10.78.0.1/24", "dev", "zv0"], check=True)
        ns(b, ["ip", "link", "set", "zv0", "up"], check=True)
        ns(c, ["ip", "addr", "add", "10.78.0.2/24", "dev", "zv1"], check=True)
        ns(c, ["ip", "link", "set", "zv1", "up"], check=True)
        ref_out = ns_iperf(b, c, "10.78.0.2", seconds)
        ref_in = ns_iperf(b, c, "10.78.0.2", seconds, reverse=True)
        wrapper = os.path.join(tmp, "in-namespace")
        with open(wrapper, "w") as fh:
            fh.write(f"#!/bin/sh\nexec ip netns exec {a} {prog} \"$@\"\n")
        os.chmod(wrapper, 0o755)
        for model, driver in (("virtio-net-pci", "virtio_net"), ("e1000", "e1000")):
            got = tap_guest(wrapper, k, tmp, seconds, a, model, driver)
            print(f"tap {model}: guest to namespace {got[0] / 1e6:.1f} Mbit/s "
                  f"({ratio(got[0], ref_out)} of veth {ref_out / 1e6:.0f}), namespace to guest "
                  f"{got[1] / 1e6:.1f} Mbit/s ({ratio(got[1], ref_in)} of veth "
                  f"{ref_in / 1e6:.0f}), goal 1/{1 / TAP_GOAL:.0f}")
    finally:
        for n in (a, b, c):
            subprocess.run(["ip", "netns", "del", n], stderr=subprocess.DEVNULL)


STREAM_GOAL = 1 / 40


def stream_row(prog, k, tmp, seconds, ref_out):
    """The stream row: TCP between two guests (virtio-net) joined by
    "-netdev stream" on a unix socket, against the host's loopback."""
    path = os.path.join(tmp, "stream-row.sock")
    sides = (("a", "192.168.77.1", f"stream,id=s0,server=on,addr.type=unix,addr.path={path}"),
             ("b", "192.168.77.2", f"stream,id=s0,reconnect-ms=200,addr.type=unix,"
                                   f"addr.path={path}"))
    with Row("net-throughput-stream", prog, tmp) as row:
        ms = []
        for name, ip, netdev in sides:
            m = row.boot(k.asset("vmlinuz-686"), k.asset("initramfs-net.cpio.gz"), name=name,
                         append=f"console=ttyS0 zuvo.nic=virtio_net zuvo.ip={ip}/24",
                         extra=["-netdev", netdev, "-device", "virtio-net-pci,netdev=s0"])
            m.wait_for(f"ZUVO-STATIC ip={ip}/24", 300)
            ms.append(m)
        for m in ms:
            m.wait_for("ZUVO-INIT-READY", 60)
        nic_guest.shell(ms[0], "iperf3 -s -D -B 192.168.77.1 >/dev/null 2>&1; sleep 1; "
                               "echo ZUVO-IPERF-SERVER", "ZUVO-IPERF-SERVER", 60)
        cmd = (f"iperf3 -c 192.168.77.1 -t {seconds} -f k 2>&1 "
               "| grep receiver | tail -n 1 | sed \"s/^/ZUVO-IPERF /\"")
        ms[1].send("M=ZUVO; " + cmd.replace("ZUVO-", "$M-") + "\n")
        line = ms[1].wait_for(re.compile(r"ZUVO-IPERF .*receiver"), seconds + 120)
        v = re.search(r"([\d.]+) Kbits/sec", line)
        got = float(v.group(1)) * 1000 if v else 0.0
    print(f"stream: guest to guest {got / 1e6:.1f} Mbit/s ({ratio(got, ref_out)} of host "
          f"loopback), goal 1/{1 / STREAM_GOAL:.0f}")


def capturing(extra, path):
    """The network arguments EXTRA of a row with its user back end named
    and its frames captured to PATH."""
    if extra[0] == "-nic":
        opts, model = extra[1].split(",model=")
        extra = ["-netdev", opts + ",id=n0", "-device", f"{model},netdev=n0"]
    netdev = re.search(r"id=([^,]+)", extra[1]).group(1)
    return extra + ["-object", f"filter-dump,id=cap0,netdev={netdev},file={path},maxlen=96"]


def ratio(x, ref):
    return f"1/{ref / x:.0f}" if x else "none"


def fraction(x, ref):
    """X over REF as a decimal fraction (the guest-loopback ratios are near 1)."""
    return f"{x / ref:.2f}" if ref else "none"


def main():
    if len(sys.argv) < 4:
        raise SystemExit(__doc__)
    prog, guests, cache = (os.path.abspath(a) for a in sys.argv[1:4])
    seconds = int(sys.argv[4]) if len(sys.argv) > 4 else 10
    names = sys.argv[5:] or list(ROWS) + ["tap", "stream"]
    k = Kit(guests, cache)
    tcp = {}
    with tempfile.TemporaryDirectory(prefix="zuvo-net-bench-") as tmp:
        with Row("loopback", prog, tmp) as row:
            ref = host_rates(row, seconds)
        print(f"host loopback: out {ref[0] / 1e6:.0f} Mbit/s, in {ref[1] / 1e6:.0f} Mbit/s, "
              f"UDP 18-byte {ref[2]:.0f} packets/s")
        for name in names:
            if name == "tap":
                tap_row(prog, k, tmp, seconds)
                continue
            if name == "stream":
                stream_row(prog, k, tmp, seconds, ref[0])
                continue
            drivers, extra, goals = ROWS[name]
            pcap_dir = os.environ.get("ZUVO_NET_BENCH_PCAP")
            pcap = os.path.join(os.path.abspath(pcap_dir), name + ".pcap") if pcap_dir else None
            if pcap:
                os.makedirs(pcap_dir, exist_ok=True)
                extra = capturing(extra, pcap)
            with Row(f"net-throughput-{name}", prog, tmp) as row:
                m, nic = nic_guest.boot(row, k, drivers, extra)
                got = guest_rates(m, row, seconds, name)
                lo = guest_loopback(m, seconds, name)
                lo1500 = guest_loopback(m, seconds, name, 1500)
            if pcap:
                print(f"{name}: host to guest, {acknowledgements(pcap)}")
            tcp[name] = got[:2]
            print(f"{name}: guest to host {got[0] / 1e6:.1f} Mbit/s ({ratio(got[0], ref[0])}), "
                  f"host to guest {got[1] / 1e6:.1f} Mbit/s ({ratio(got[1], ref[1])}), "
                  f"goal 1/{1 / goals[0]:.0f}; UDP {got[2]:.0f} packets/s "
                  f"({ratio(got[2], ref[2])}, goal 1/{1 / goals[1]:.0f}); driver {nic.get('driver')}")
            print(f"{name}: guest loopback {lo / 1e6:.1f} Mbit/s; out {fraction(got[0], lo)}, "
                  f"in {fraction(got[1], lo)} of it, goal {fraction(goals[2], 1)}; "
                  f"in/out {got[1] / got[0]:.2f}" if got[0] else f"{name}: no transmit rate")
            print(f"{name}: guest loopback at MTU 1500 {lo1500 / 1e6:.1f} Mbit/s; out "
                  f"{fraction(got[0], lo1500)}, in {fraction(got[1], lo1500)} of it")
        if "e1000" in tcp and "rtl8139" in tcp:
            e, r = tcp["e1000"], tcp["rtl8139"]
            print(f"e1000 against rtl8139: out {fraction(e[0], r[0])}, in {fraction(e[1], r[1])}, "
                  f"goal {fraction(1, PEER_GOAL)} to {fraction(PEER_GOAL, 1)} both ways")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Network adapter throughput: the guest's iperf3 (from the shared network
guest) to and from a host "iperf3 -s" on 127.0.0.1 through user-mode
networking, TCP for SECONDS each way, and 60-byte UDP frames
("-u -l 18 -b 0") in packets per second; each against the same iperf3 run
over the host's loopback in the same run.  One row per adapter.  Reports
only; never fails a build.

usage: net-throughput.py PROGRAM GUEST-DIR KIT-CACHE-DIR [SECONDS] [ROW...]"""
import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "functional"))
from harness import Kit, Row  # noqa: E402
import nic_guest  # noqa: E402

# name: (drivers zuvo.nic loads, the program's network arguments, goals:
# TCP fraction of loopback both ways, small-frame fraction).
ROWS = {
    "virtio-net": (["virtio_net"], ["-netdev", "user,id=n0", "-device", "virtio-net-pci,netdev=n0"],
                   (1 / 20, 1 / 4)),
    "rtl8139": (["8139cp"], ["-nic", "user,model=rtl8139"], (1 / 80, 1 / 16)),
    "pcnet": (["pcnet32"], ["-nic", "user,model=pcnet"], (1 / 80, 1 / 16)),
}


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


def guest_run(m, row, args, seconds):
    """The guest iperf3's receiver summary line for ARGS."""
    srv = row.iperf3_server()
    cmd = (f"iperf3 -c 10.0.2.2 -p {srv.port} -t {seconds} -f k {args} 2>&1 "
           "| grep receiver | tail -n 1 | sed \"s/^/ZUVO-IPERF /\"")
    m.send("M=ZUVO; " + cmd.replace("ZUVO-", "$M-") + "\n")
    return m.wait_for(re.compile(r"ZUVO-IPERF .*receiver"), seconds + 120)


def guest_rates(m, row, seconds):
    def kbits(line):
        v = re.search(r"([\d.]+) Kbits/sec", line)
        if not v:
            raise SystemExit(f"no rate in {line!r}")
        return float(v.group(1)) * 1000

    tcp_out = kbits(guest_run(m, row, "", seconds))
    tcp_in = kbits(guest_run(m, row, "-R", seconds))
    line = guest_run(m, row, "-u -l 18 -b 0", seconds)
    d = re.search(r"([\d.]+)-([\d.]+)\s+sec.*?(\d+)/(\d+) \(", line)
    if not d:
        raise SystemExit(f"no datagram counts in {line!r}")
    secs = float(d.group(2)) - float(d.group(1))
    pps = (int(d.group(4)) - int(d.group(3))) / secs if secs else 0.0
    return tcp_out, tcp_in, pps


def ratio(x, ref):
    return f"1/{ref / x:.0f}" if x else "none"


def main():
    if len(sys.argv) < 4:
        raise SystemExit(__doc__)
    prog, guests, cache = (os.path.abspath(a) for a in sys.argv[1:4])
    seconds = int(sys.argv[4]) if len(sys.argv) > 4 else 10
    names = sys.argv[5:] or list(ROWS)
    k = Kit(guests, cache)
    with tempfile.TemporaryDirectory(prefix="zuvo-net-bench-") as tmp:
        with Row("loopback", prog, tmp) as row:
            ref = host_rates(row, seconds)
        print(f"host loopback: out {ref[0] / 1e6:.0f} Mbit/s, in {ref[1] / 1e6:.0f} Mbit/s, "
              f"UDP 18-byte {ref[2]:.0f} packets/s")
        for name in names:
            drivers, extra, goals = ROWS[name]
            with Row(f"net-throughput-{name}", prog, tmp) as row:
                m, nic = nic_guest.boot(row, k, drivers, extra)
                got = guest_rates(m, row, seconds)
            print(f"{name}: guest to host {got[0] / 1e6:.1f} Mbit/s ({ratio(got[0], ref[0])}), "
                  f"host to guest {got[1] / 1e6:.1f} Mbit/s ({ratio(got[1], ref[1])}), "
                  f"goal 1/{1 / goals[0]:.0f}; UDP {got[2]:.0f} packets/s "
                  f"({ratio(got[2], ref[2])}, goal 1/{1 / goals[1]:.0f}); driver {nic.get('driver')}")


if __name__ == "__main__":
    main()

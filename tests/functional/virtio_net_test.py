#!/usr/bin/env python3
"""The virtio network adapter with the Debian guest's own virtio_net
driver on user-mode networking: the DHCP lease, a random 4 MiB file
fetched by the guest from a host HTTP server, a file the guest serves
with busybox httpd fetched by the host through a forwarded port, and
4 MiB the host sends to a second forwarded port reaching the guest's
"nc -l" intact; "info network", the start-up address and "set_link"
as the guest sees them; the transfers again on the legacy interface, without MSI-X,
without mergeable buffers and with packed rings; with "rss=on,hash=on",
where "ethtool -X" configures RSS (carried out in software by the device)
before the transfers.  The saved state:
savevm while the guest fetches files in a loop, loadvm, and a new 4 MiB
SHA-256-checked transfer after it, the gratuitous ARPs the driver sends
for the rounds the load starts and for "announce_self", "-loadvm" at
start; a live migration over TCP loopback after which the destination's
guest keeps its lease, fetches a file and logged no driver reset, its
announce rounds acknowledged.  With event index on, 96 MiB sent from
the guest to a host listener through the gateway several times, none
stalling.  Arguments: the program, the fetch script,
the guest directory and the kit's cache directory."""
import hashlib
import json
import os
import re
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zcow2img  # noqa: E402
from harness import Row, free_port, run_rows  # noqa: E402
from nic_guest import (BULK, LEASE, SIZE, BulkSink, boot, bulk_send, kit, nic_row,  # noqa: E402
                       shell)

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None


def monitor_checks(m):
    """The adapter as the human monitor shows it, the address the guest was
    given at start-up, and "set_link" taking the link down on both ends:
    the guest sees its carrier go and come back."""
    want = ("vn: index=0,type=nic,model=virtio-net-pci,macaddr=52:54:00:12:34:56\n"
            " \\ n0: index=0,type=user,net=10.0.2.0,restrict=off\n")
    got = m.hmp("info network")
    if got != want:
        raise AssertionError(f"info network: {got!r}")
    mac = shell(m, "sed \"s/^/ZUVO-MAC /\" /sys/class/net/eth0/address", "ZUVO-MAC", 60)
    if mac != "52:54:00:12:34:56":
        raise AssertionError(f"the guest's address: {mac}")
    for state, carrier in (("off", "0"), ("on", "1")):
        m.hmp(f"set_link vn {state}")
        got = shell(m, "sleep 1; sed \"s/^/ZUVO-CARRIER /\" /sys/class/net/eth0/carrier",
                    "ZUVO-CARRIER", 60)
        if got != carrier:
            raise AssertionError(f"the guest's carrier after set_link {state}: {got}")
    # "netdev_del" never searches NICs; deleting the back end takes the
    # NIC's link down with it, and the back end's id is free afterwards.
    got = m.hmp("netdev_del vn")
    if got != "Error: Device 'vn' not found\n":
        raise AssertionError(f"netdev_del of the NIC's id: {got!r}")
    got = m.hmp("netdev_del n0")
    if got != "":
        raise AssertionError(f"netdev_del of the back end: {got!r}")
    got = shell(m, "sleep 1; sed \"s/^/ZUVO-CARRIER /\" /sys/class/net/eth0/carrier",
                "ZUVO-CARRIER", 60)
    if got != "0":
        raise AssertionError(f"the guest's carrier after netdev_del of its peer: {got}")
    got = m.hmp("netdev_del n0")
    if got != "Error: Device 'n0' not found\n":
        raise AssertionError(f"a second netdev_del of the back end: {got!r}")


def net_row(name, device, tmp, monitor=False):
    nic_row(name, PROG, tmp, GUESTS, CACHE, ["virtio_net"],
            lambda fwd: ["-netdev", f"user,id=n0,{fwd}", "-device",
                         f"{device},netdev=n0,id=vn,mac=52:54:00:12:34:56"],
            "virtio_net", hmp=monitor, checks=(lambda m, nic: monitor_checks(m)) if monitor
            else None)


# The verification key of the RSS definition.
RSS_KEY = ("6d:5a:56:da:25:5b:0e:c2:41:67:25:3d:43:a3:8f:b0:d0:ca:2b:cb:ae:7b:30:b4:77:cb:2d:a3:"
           "80:30:f2:0c:6a:42:b7:3b:be:ac:01:fa")


def rss_row(tmp, device):
    """Linux's driver on a device offering RSS: "ethtool -X" sends the table
    and key through the control queue, the device carries them out in
    software (its trace and warning) and "ethtool -x" reads them back; the
    guest then takes its lease and moves the transfers with RSS on."""
    trace = os.path.join(tmp, "rss-trace.log")

    def configure(m, hp, np):
        # One line, no spaces: the helper returns the first word.
        got = shell(m, f"ethtool -X eth0 equal 1 hkey {RSS_KEY} && ethtool -x eth0 "
                       "| tr '\\n ' '|_' | sed \"s/^/ZUVO-RSS /\"", "ZUVO-RSS", 60)
        got = got.replace("_", " ").replace("|", "\n")
        for want in ("with 1 RX ring(s):\n", "\n  120:      0" + "     0" * 7 + "\n",
                     "RSS hash key:\n" + RSS_KEY + "\n", "toeplitz: on"):
            if want not in got:
                raise AssertionError(f"ethtool -x shows {got!r}, without {want!r}")
        with open(trace, errors="replace") as fh:
            log = fh.read()
        if not re.search(r"virtio_net_rss_enable nic=0x[0-9a-f]+ hashes 0x[0-9a-f]+, "
                         r"table of 128, key of 40", log):
            raise AssertionError(f"no RSS commit in the trace: {log[-500:]!r}")
        with open(m.err_path, errors="replace") as fh:
            err = fh.read()
        if "Can't load eBPF RSS - fallback to software RSS" not in err:
            raise AssertionError(f"no software fallback warning: {err[-500:]!r}")

    nic_row("virtio-net-rss", PROG, tmp, GUESTS, CACHE, ["virtio_net"],
            lambda fwd: ["-netdev", f"user,id=n0,{fwd}", "-device",
                         f"{device},netdev=n0,id=vn,mac=52:54:00:12:34:56",
                         "-trace", "virtio_net_rss_*", "-D", trace],
            "virtio_net", prepare=configure)


def row(name, device, monitor=False):
    return (name, lambda tmp: net_row(name, device, tmp, monitor))


MAC = "52:54:00:12:34:56"


def gratuitous_arps(path):
    """The guest's gratuitous ARP frames in the pcap file at PATH: sender
    and target address both the guest's own."""
    with open(path, "rb") as fh:
        data = fh.read()
    count, off = 0, 24
    mac = bytes.fromhex(MAC.replace(":", ""))
    while off + 16 <= len(data):
        caplen = struct.unpack_from("<I", data, off + 8)[0]
        frame = data[off + 16:off + 16 + caplen]
        off += 16 + caplen
        if len(frame) >= 42 and frame[6:12] == mac and frame[12:14] == b"\x08\x06" \
                and frame[28:32] == frame[38:42] == bytes([10, 0, 2, 15]):
            count += 1
    return count


def wait_arps(path, more_than, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = gratuitous_arps(path)
        if got > more_than:
            return got
        time.sleep(0.5)
    raise AssertionError(f"no gratuitous ARP from the guest after {more_than} in {timeout} s")


def fetch_checked(m, web, srv, name):
    """A new 4 MiB file fetched by the guest from WEB, its SHA-256 checked."""
    blob = os.urandom(SIZE)
    with open(os.path.join(srv, name), "wb") as fh:
        fh.write(blob)
    got = shell(m, f"wget -q -O - http://10.0.2.2:{web.port}/{name} | sha256sum "
                   "| sed \"s/^/ZUVO-WGET /\"", "ZUVO-WGET", 300)
    if got != hashlib.sha256(blob).hexdigest():
        raise AssertionError(f"the guest's SHA-256 of {name}: {got}")


def no_driver_reset(m):
    """The kernel logged no transmit timeout or reset of eth0's driver."""
    m.send("M=ZUVO; dmesg | grep -i -e eth0 -e virtio | grep -i -e 'timed out' -e reset "
           "-e watchdog | sed \"s/^/$M-TROUBLE /\"; echo $M-LOG-END\n")
    line = m.wait_for(("ZUVO-TROUBLE", "ZUVO-LOG-END"), 60)
    if "ZUVO-TROUBLE" in line:
        raise AssertionError(f"the guest's log: {line}")


def acks(log_path):
    """The rounds acknowledged by the driver, from the trace log."""
    try:
        with open(log_path, errors="replace") as fh:
            return [int(x) for x in re.findall(r"virtio_net_handle_announce (-?\d+)", fh.read())]
    except FileNotFoundError:
        return []


def wait_acks(log_path, count, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = acks(log_path)
        if len(got) >= count:
            return got
        time.sleep(0.5)
    raise AssertionError(f"acknowledged rounds: {acks(log_path)}, wanted {count}")


def net_args(extra=()):
    return ["-netdev", "user,id=n0", "-device", f"virtio-net-pci,netdev=n0,id=vn,mac={MAC}"] + \
        list(extra)


def row_savevm(tmp):
    """savevm with the guest's fetch loop running, loadvm: the driver
    announces for the rounds the load starts, a new transfer is intact,
    "announce_self" makes it announce again and acknowledge; a fresh run
    with "-loadvm" on the same image has a working network."""
    k = kit(GUESTS, CACHE)
    with Row("virtio-net-savevm", PROG, tmp) as row:
        scratch = os.path.join(row.dir, "scratch.zcow2")
        img, _ = zcow2img.pack(b"", 16, size=16 << 20)
        with open(scratch, "wb") as fh:
            fh.write(img)
        dump = os.path.join(row.dir, "dump.pcap")
        trace = os.path.join(row.dir, "trace.log")
        srv = os.path.join(row.dir, "srv")
        os.makedirs(srv)
        with open(os.path.join(srv, "loop"), "wb") as fh:
            fh.write(os.urandom(1 << 20))
        web = row.http_server(srv)
        m, _ = boot(row, k, ["virtio_net"], net_args([
            "-drive", f"file={scratch},format=zcow2,if=none,id=s0",
            "-object", f"filter-dump,id=d0,netdev=n0,file={dump}",
            "-trace", "virtio_net_handle_announce", "-D", trace]), hmp=True)
        shell(m, f"(while true; do wget -q -O /dev/null http://10.0.2.2:{web.port}/loop; done) "
                 "& echo ZUVO-LOOPING", "ZUVO-LOOPING", 60)
        time.sleep(2)
        before = gratuitous_arps(dump)
        for cmd in ("savevm s1", "loadvm s1"):
            got = m.hmp(cmd)
            if got != "":
                raise AssertionError(f"{cmd}: {got!r}")
        wait_arps(dump, before)
        fetch_checked(m, web, srv, "after-loadvm")
        rounds = wait_acks(trace, 5)
        if rounds[:5] != [4, 3, 2, 1, 0]:
            raise AssertionError(f"acknowledged rounds after loadvm: {rounds}")
        before = gratuitous_arps(dump)
        if m.hmp("announce_self") != "":
            raise AssertionError("announce_self printed something")
        wait_arps(dump, before)
        got = wait_acks(trace, 6)
        if got[5] != 0:
            raise AssertionError(f"the acknowledgement of announce_self: {got}")
        no_driver_reset(m)
        m.stop()
        # The same snapshot at start: the guest resumes with its network.
        m = row.machine(["-m", "256", "-kernel", k.asset("vmlinuz-686"), "-initrd",
                         k.asset("initramfs-net.cpio.gz"), "-append",
                         "console=ttyS0 zuvo.nic=virtio_net no_timer_check", "-loadvm", "s1"]
                        + net_args(["-drive", f"file={scratch},format=zcow2,if=none,id=s0"]),
                        name="resumed")
        fetch_checked(m, web, srv, "after-loadvm-option")
        no_driver_reset(m)


def row_migrate(tmp):
    """A live migration over TCP loopback: the destination's guest keeps
    its lease, fetches a file intact, logged no driver reset, and
    acknowledged the rounds of the migration's announce parameters."""
    k = kit(GUESTS, CACHE)
    with Row("virtio-net-migrate", PROG, tmp) as row:
        srv = os.path.join(row.dir, "srv")
        os.makedirs(srv)
        web = row.http_server(srv)
        trace = os.path.join(row.dir, "dst-trace.log")
        append = "console=ttyS0 zuvo.nic=virtio_net no_timer_check"
        base = ["-m", "256", "-kernel", k.asset("vmlinuz-686"), "-initrd",
                k.asset("initramfs-net.cpio.gz"), "-append", append] + net_args()
        src = row.machine(base, name="src", zmp=True)
        src.wait_for("ZUVO-LEASE " + LEASE, 300)
        src.wait_for("ZUVO-INIT-READY", 60)
        dst = row.machine(base + ["-incoming", "tcp:127.0.0.1:0", "-trace",
                                  "virtio_net_handle_announce", "-D", trace],
                          name="dst", zmp=True)
        port = None
        deadline = time.monotonic() + 30
        while port is None and time.monotonic() < deadline:
            addrs = dst.zmp().cmd("query-migrate")["return"].get("socket-address")
            port = addrs[0]["port"] if addrs else None
            time.sleep(0.1)
        r = src.zmp().cmd("migrate", {"uri": f"tcp:127.0.0.1:{port}"})
        if r != {"return": {}}:
            raise AssertionError(f"migrate: {r}")
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            st = src.zmp().cmd("query-migrate")["return"].get("status")
            if st in ("completed", "failed", "cancelled"):
                break
            time.sleep(0.2)
        if st != "completed":
            raise AssertionError(f"the migration ended {st}")
        dst.wait_running()
        lease = shell(dst, "ip -4 addr show eth0 "
                           "| sed -n \"s/.*inet \\([0-9.]*\\).*/ZUVO-ADDR \\1/p\"",
                      "ZUVO-ADDR", 120)
        if lease != "10.0.2.15":
            raise AssertionError(f"the destination guest's address: {lease}")
        fetch_checked(dst, web, srv, "after-migrate")
        no_driver_reset(dst)
        rounds = wait_acks(trace, 5)
        if rounds != [4, 3, 2, 1, 0]:
            raise AssertionError(f"acknowledged rounds on the destination: {rounds}")


USER_TRANSFERS = 5


def row_bulk_user(tmp):
    """Event index on, user networking: BULK bytes from the guest to a host
    listener reached through the gateway USER_TRANSFERS times, none
    stalling (a transmit queue that loses a notification stops one)."""
    k = kit(GUESTS, CACHE)
    port = free_port()
    with BulkSink("127.0.0.1", port, USER_TRANSFERS) as sink, \
            Row("virtio-net-bulk-user", PROG, tmp) as row:
        m, _ = boot(row, k, ["virtio_net"], [
            "-netdev", "user,id=n0", "-device",
            f"virtio-net-pci,netdev=n0,id=vn,event_idx=on,mac={MAC}"])
        took = [bulk_send(m, sink, n, f"10.0.2.2 {port}")[1] for n in range(USER_TRANSFERS)]
        return f"{USER_TRANSFERS} x {BULK >> 20} MiB in {', '.join(took)} s"


def pci_ids(m):
    """The (vendor, device) pairs "query-pci" lists."""
    buses = m.zmp().cmd("query-pci")["return"]
    return [(d["id"]["vendor"], d["id"]["device"]) for b in buses for d in b["devices"]]


def wait_zmp_event(client, name, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        msg = json.loads(client.line())
        if msg.get("event") == name:
            return msg
    raise AssertionError(f"no {name} event in {timeout} s")


def row_failover(tmp):
    """"failover=on" with an e1000 primary naming the adapter: the primary
    is hidden at start, a second one is refused, and the guest's virtio_net
    acknowledges STANDBY (FAILOVER_NEGOTIATED).  This board's PCI bus is
    not PCI Express, so the primary cannot be realized then: the warning
    says so and "query-pci" still has no e1000."""
    k = kit(GUESTS, CACHE)
    e1000 = (0x8086, 0x100e)
    with Row("virtio-net-failover", PROG, tmp) as row:
        m = row.machine(["-m", "256", "-kernel", k.asset("vmlinuz-686"), "-initrd",
                         k.asset("initramfs-net.cpio.gz"), "-append",
                         "console=ttyS0 zuvo.nic=virtio_net no_timer_check",
                         "-netdev", "user,id=n0", "-device",
                         f"virtio-net-pci,netdev=n0,id=v0,mac={MAC},failover=on",
                         "-netdev", "user,id=n1", "-device",
                         "e1000,netdev=n1,id=p0,failover_pair_id=v0"], zmp=True)
        c = m.zmp()
        if e1000 in pci_ids(m):
            raise AssertionError("the primary is on the bus before negotiation")
        r = c.cmd("device_add", {"driver": "e1000", "id": "p1", "failover_pair_id": "v0"})
        want = "Cannot attach more than one primary device to 'v0': 'p0' and 'p1'"
        if r.get("error", {}).get("desc") != want:
            raise AssertionError(f"a second primary: {r}")
        ev = wait_zmp_event(c, "FAILOVER_NEGOTIATED")
        if ev.get("data") != {"device-id": "v0"}:
            raise AssertionError(f"the event: {ev}")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with open(m.err_path, errors="replace") as fh:
                err = fh.read()
            if "failover primary device must be on PCIExpress bus" in err:
                break
            time.sleep(0.5)
        else:
            raise AssertionError(f"no warning about the primary; stderr: {err!r}")
        if e1000 in pci_ids(m):
            raise AssertionError("an e1000 on a bus that is not PCI Express")


if __name__ == "__main__":
    sys.exit(run_rows([
        row("virtio-net", "virtio-net-pci", monitor=True),
        row("virtio-net-legacy", "virtio-net-pci,disable-modern=on"),
        row("virtio-net-intx", "virtio-net-pci,vectors=0"),
        row("virtio-net-no-mrg", "virtio-net-pci,mrg_rxbuf=off"),
        row("virtio-net-packed", "virtio-net-pci,packed=on"),
        ("virtio-net-rss", lambda tmp: rss_row(tmp, "virtio-net-pci,rss=on,hash=on")),
        ("virtio-net-savevm", row_savevm),
        ("virtio-net-migrate", row_migrate),
        ("virtio-net-bulk-user", row_bulk_user),
        ("virtio-net-failover", row_failover),
    ], prefix="zuvo-virtio-net-"))

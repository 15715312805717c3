#!/usr/bin/env python3
"""The virtio network adapter with the Debian guest's own virtio_net
driver on user-mode networking: the DHCP lease, a random 4 MiB file
fetched by the guest from a host HTTP server, a file the guest serves
with busybox httpd fetched by the host through a forwarded port, and
4 MiB the host sends to a second forwarded port reaching the guest's
"nc -l" intact; "info network", the start-up address and "set_link"
as the guest sees them; the transfers again on the legacy interface, without MSI-X,
without mergeable buffers and with packed rings.  Arguments: the
program, the fetch script, the guest directory and the kit's cache
directory."""
import hashlib
import os
import re
import socket
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import AssetError, Kit, Row, free_port, run_rows  # noqa: E402

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None

# udhcpc's script: configure the lease and say what it was.
LEASE = r"""#!/bin/sh
case "$1" in
bound|renew)
  ifconfig "$interface" "$ip" netmask "${subnet:-255.255.255.0}" up
  for r in $router; do route add default gw "$r" dev "$interface"; done
  echo "ZUVO-LEASE ip=$ip router=$router dns=$dns"
  ;;
esac
exit 0
"""

INIT = r"""
chmod +x /bin/lease.sh
ifconfig lo up
ifconfig eth0 up
udhcpc -i eth0 -s /bin/lease.sh -q -n -t 20 -T 2 || echo ZUVO-LEASE-FAILED
"""

SIZE = 4 << 20


def kit():
    if not GUESTS or not CACHE:
        raise AssetError("the test was given no guest and cache directories")
    return Kit(GUESTS, CACHE)


def shell(m, command, marker, timeout):
    """Runs COMMAND on the guest's console; what follows MARKER on the
    first line that has it.  The command spells every marker through a
    shell variable, so that the console's echo of it does not match."""
    m.send("M=ZUVO; " + command.replace("ZUVO-", "$M-") + "\n")
    line = m.wait_for(re.compile(re.escape(marker) + r" ?(\S*)"), timeout)
    rest = line.split(marker, 1)[1].split()
    return rest[0] if rest else ""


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
    k = kit()
    initrd = k.initramfs("virtio-net", modules=["virtio_pci", "virtio_net"],
                         files={"bin/lease.sh": LEASE}, init=INIT)
    blob = os.urandom(SIZE)
    srv = os.path.join(tmp, f"srv-{name}")
    os.makedirs(srv, exist_ok=True)
    with open(os.path.join(srv, "blob"), "wb") as fh:
        fh.write(blob)
    hp, np = free_port(), free_port()
    with Row(name, PROG, tmp) as row:
        web = row.http_server(srv)
        netdev = (f"user,id=n0,hostfwd=tcp:127.0.0.1:{hp}-:8080,"
                  f"hostfwd=tcp:127.0.0.1:{np}-:8081")
        m = row.boot(k.asset("vmlinuz-686"), initrd, hmp=monitor,
                     extra=["-netdev", netdev, "-device",
                            f"{device},netdev=n0,id=vn,mac=52:54:00:12:34:56"])
        lease = m.wait_for(re.compile(r"ZUVO-LEASE( |-FAILED)"), 300).strip()
        if lease != "ZUVO-LEASE ip=10.0.2.15 router=10.0.2.2 dns=10.0.2.3":
            raise AssertionError(f"the lease: {lease!r}")
        m.wait_for("ZUVO-INIT-READY", 60)
        # Host to guest over HTTP.
        got = shell(m, f"wget -q -O - http://10.0.2.2:{web.port}/blob | sha256sum "
                       "| sed \"s/^/ZUVO-WGET /\"", "ZUVO-WGET", 300)
        if got != hashlib.sha256(blob).hexdigest():
            raise AssertionError(f"the guest's SHA-256 of the host's file: {got}")
        # Guest to host: busybox httpd behind the first forwarded port.
        want = shell(m, "mkdir -p /srv && dd if=/dev/urandom of=/srv/g bs=65536 count=64 "
                        "2>/dev/null && httpd -p 8080 -h /srv && sha256sum /srv/g "
                        "| sed \"s/^/ZUVO-SERVED /\"", "ZUVO-SERVED", 120)
        data = None
        for _ in range(30):
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{hp}/g", timeout=120) as r:
                    data = r.read()
                break
            except OSError:
                time.sleep(1)
        if data is None or hashlib.sha256(data).hexdigest() != want or len(data) != SIZE:
            raise AssertionError(f"the host's copy of the guest's file: "
                                 f"{len(data or b'')} bytes")
        # Host to guest on the second forwarded port.
        shell(m, "(nc -l -p 8081 | sha256sum | sed \"s/^/ZUVO-NC /\") & sleep 1; "
                 "echo ZUVO-NC-LISTENING", "ZUVO-NC-LISTENING", 60)
        blob2 = os.urandom(SIZE)
        for _ in range(30):
            try:
                s = socket.create_connection(("127.0.0.1", np), timeout=120)
                break
            except OSError:
                time.sleep(1)
        else:
            raise AssertionError("the second forwarded port never answered")
        with s:
            s.sendall(blob2)
            s.shutdown(socket.SHUT_WR)
            line = m.wait_for(re.compile(r"ZUVO-NC \S+"), 300)
        got = line.split("ZUVO-NC", 1)[1].split()[0]
        if got != hashlib.sha256(blob2).hexdigest():
            raise AssertionError(f"the guest's SHA-256 of what the host sent: {got}")
        if monitor:
            monitor_checks(m)


def row(name, device, monitor=False):
    return (name, lambda tmp: net_row(name, device, tmp, monitor))


if __name__ == "__main__":
    sys.exit(run_rows([
        row("virtio-net", "virtio-net-pci", monitor=True),
        row("virtio-net-legacy", "virtio-net-pci,disable-modern=on"),
        row("virtio-net-intx", "virtio-net-pci,vectors=0"),
        row("virtio-net-no-mrg", "virtio-net-pci,mrg_rxbuf=off"),
        row("virtio-net-packed", "virtio-net-pci,packed=on"),
    ], prefix="zuvo-virtio-net-"))

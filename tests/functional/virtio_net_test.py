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
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import run_rows  # noqa: E402
from nic_guest import nic_row, shell  # noqa: E402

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

#!/usr/bin/env python3
"""The PCnet adapter with the Debian guest's own pcnet32 driver on
user-mode networking: the driver binds the adapter and reads its address
PROM, the guest takes its DHCP lease and moves the same data both ways as
the virtio-net rows (a file fetched from a host HTTP server, a file served
by busybox httpd fetched through a forwarded port, and 4 MiB sent to the
guest's "nc -l"), on the "-nic" shorthand and on "-device pcnet" with
"info network" as the monitor shows it.  Arguments: the program, the fetch
script, the guest directory and the kit's cache directory."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import run_rows  # noqa: E402
from nic_guest import nic_row  # noqa: E402

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None

MAC = "52:54:00:12:34:77"


def check_nic(m, nic):
    if nic.get("mac") != MAC:
        raise AssertionError(f"the guest read the address {nic.get('mac')}, want {MAC}")


def check_monitor(m, nic):
    check_nic(m, nic)
    want = (f"pn: index=0,type=nic,model=pcnet,macaddr={MAC}\n"
            " \\ n0: index=0,type=user,net=10.0.2.0,restrict=off\n")
    got = m.hmp("info network")
    if got != want:
        raise AssertionError(f"info network: {got!r}")


def row(name, extra, checks, hmp=False):
    return (name, lambda tmp: nic_row(name, PROG, tmp, GUESTS, CACHE, ["pcnet32"], extra,
                                      "pcnet32", hmp=hmp, checks=checks))


if __name__ == "__main__":
    sys.exit(run_rows([
        row("pcnet-nic", lambda fwd: ["-nic", f"user,model=pcnet,mac={MAC},{fwd}"], check_nic),
        row("pcnet-device",
            lambda fwd: ["-netdev", f"user,id=n0,{fwd}", "-device",
                         f"pcnet,netdev=n0,id=pn,mac={MAC}"], check_monitor, hmp=True),
    ], prefix="zuvo-pcnet-"))

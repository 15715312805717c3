#!/usr/bin/env python3
"""PCI hot-plug through ACPI with the Debian guest's own acpiphp (built
into its kernel), on the shared network guest (nic_guest.py) booted with no
adapter: the DSDT the guest's firmware installed, read back from
/sys/firmware/acpi/tables and disassembled by iasl, has the hot-plug parts
(acpi_dsl.py); the kernel finds the processor container with its CPU
present (its _STA reads the CPU hot-plug registers) and acpiphp registers
the root bus's slots.  An e1000 added with device_add into slot 5 shows in
Debian's lspci of the configuration space the guest reads, gets its link
and a DHCP lease; device_del makes the guest eject it (DEVICE_DELETED, gone
from the guest and from query-pci); a second add into the same slot works,
and after savevm and loadvm the added adapter still moves a file intact.
A guest that does not take part (ACPI off) never ejects: the device stays,
no DEVICE_DELETED comes, a repeated device_del is accepted, and the reset
carries out the pending removal.  Behind a bridge present from the start
the same add and removal work twice.  device_add into a taken slot or onto a
bus without hot-plug is refused with its message and changes nothing.
Arguments: the program, the fetch script, the guest directory and the kit's
cache directory."""
import hashlib
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import acpi_dsl  # noqa: E402
import zcow2img  # noqa: E402
from harness import EventClient, Row, need_tool, run_rows, run_tool  # noqa: E402
from nic_guest import LEASE, kit, shell  # noqa: E402

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None

E1000 = (0x8086, 0x100E)
SLOT5 = "00:05.0"


def monitor(m):
    c = EventClient(m.zmp_path)
    c.negotiate()
    return c


def ok(r, what):
    if r != {"return": {}}:
        raise AssertionError(f"{what}: {r}")


def root_devices(c):
    """{slot: (vendor, device)} of function 0 of the root bus."""
    bus = c.cmd("query-pci")["return"][0]
    return {d["slot"]: (d["id"]["vendor"], d["id"]["device"]) for d in bus["devices"]
            if d["function"] == 0}


def boot_guest(row, k, extra, append=""):
    """The network guest with the e1000 driver loaded and no adapter; the
    machine after its shell started."""
    m = row.boot(k.asset("vmlinuz-686"), k.asset("initramfs-net.cpio.gz"),
                 append=f"console=ttyS0 zuvo.nic=e1000 {append}".strip(), zmp=True, hmp=True,
                 extra=extra)
    m.wait_for("ZUVO-MODULE-LOADED e1000", 300)
    nic = m.wait_for("ZUVO-NIC ", 120)
    if "driver=none" not in nic:
        raise AssertionError(f"an adapter before any was added: {nic!r}")
    m.wait_for("ZUVO-INIT-READY", 120)
    return m


def guest_table(m, row, sig):
    """The table SIG as the guest's kernel exposes it, saved in the row's
    directory; its path and bytes."""
    hexed = shell(m, f"echo \"ZUVO-TABLE $(od -An -v -tx1 /sys/firmware/acpi/tables/{sig} "
                     "| tr -d ' \\n')\"", "ZUVO-TABLE", 120)
    data = bytes.fromhex(hexed)
    path = os.path.join(row.dir, f"guest-{sig}.dat")
    with open(path, "wb") as fh:
        fh.write(data)
    return path, data


def wait_guest_function(m, name, present, timeout=60):
    """Waits until the guest sees (PRESENT) or no longer sees the PCI
    function NAME (bus:slot.function); the first 64 bytes of its
    configuration space as the guest reads them, or None."""
    path = f"/sys/bus/pci/devices/0000:{name}"
    cond = f"[ ! -e {path} ]" if present else f"[ -e {path} ]"
    got = shell(m, f"t=0; while {cond} && [ $t -lt {timeout * 5} ]; do sleep 0.2; "
                   f"t=$((t+1)); done; if [ -e {path} ]; then "
                   f"echo \"ZUVO-FUNCTION $(od -An -v -tx1 -N 64 {path}/config | tr -d ' \\n')\"; "
                   "else echo ZUVO-FUNCTION missing; fi", "ZUVO-FUNCTION", timeout + 30)
    return None if got == "missing" else bytes.fromhex(got)


def lspci(row, name, config):
    """Debian's lspci on the guest's view of the function NAME (its dump
    format)."""
    need_tool("lspci", "pciutils")
    path = os.path.join(row.dir, "function.dump")
    with open(path, "w") as fh:
        fh.write(f"{name} guest\n")
        for off in range(0, len(config), 16):
            fh.write(f"{off:02x}: " + " ".join(f"{b:02x}" for b in config[off:off + 16]) + "\n")
    return run_tool(["lspci", "-F", path, "-nn"], "lspci on the guest's dump").strip()


def lease_on_added(m):
    """The added adapter's link and DHCP lease."""
    path = f"/sys/bus/pci/devices/0000:{SLOT5}"
    got = shell(m, f"t=0; while [ ! -e {path}/net ] && [ $t -lt 100 ]; do sleep 0.1; "
                   f"t=$((t+1)); done; i=$(ls {path}/net); ifconfig $i up; t=0; "
                   "while [ \"$(cat /sys/class/net/$i/carrier)\" != 1 ] && [ $t -lt 100 ]; "
                   "do sleep 0.1; t=$((t+1)); done; "
                   "echo \"ZUVO-LINK $i,$(cat /sys/class/net/$i/carrier)\"", "ZUVO-LINK", 60)
    iface, carrier = got.split(",")
    if carrier != "1":
        raise AssertionError(f"the added adapter {iface} has no link")
    m.send(f"M=ZUVO; udhcpc -i {iface} -s /etc/udhcpc.sh -q -n -t 20 -T 2 || "
           "echo $M-LEASE-FAILED\n")
    lease = m.wait_for(re.compile(r"ZUVO-LEASE( |-FAILED)"), 120).strip()
    if lease != "ZUVO-LEASE " + LEASE:
        raise AssertionError(f"the lease on the added adapter: {lease!r}")
    return iface


def add_e1000(row, c, m, name=SLOT5, bus=None):
    """device_add of an e1000 that the guest must see as NAME (in slot 5 of
    the root bus, or in the slot of NAME on BUS)."""
    args = {"driver": "e1000", "id": "h1", "netdev": "n0", "addr": name.split(":")[1][:2],
            "mac": "52:54:00:12:34:65"}
    if bus:
        args["bus"] = bus
    ok(c.cmd("device_add", args), "device_add")
    config = wait_guest_function(m, name, True)
    if config is None:
        raise AssertionError(f"the guest never saw {name}")
    line = lspci(row, name, config)
    if not line.startswith(f"{name} Ethernet controller [0200]: ") or "[8086:100e]" not in line:
        raise AssertionError(f"lspci of the guest's {name}: {line!r}")


def del_e1000(c, m, name=SLOT5):
    """device_del: the guest ejects the function, DEVICE_DELETED comes."""
    ok(c.cmd("device_del", {"id": "h1"}), "device_del")
    ev = c.wait_event("DEVICE_DELETED", 60)
    if not ev or ev["data"].get("device") != "h1":
        raise AssertionError(f"DEVICE_DELETED: {ev}")
    if wait_guest_function(m, name, False) is not None:
        raise AssertionError(f"the guest still has {name}")


def row_hotplug(tmp):
    k = kit(GUESTS, CACHE)
    with Row("pci-hotplug-e1000", PROG, tmp) as row:
        scratch = os.path.join(row.dir, "scratch.zcow2")
        img, _ = zcow2img.pack(b"", 16, size=16 << 20)
        with open(scratch, "wb") as fh:
            fh.write(img)
        srv = os.path.join(row.dir, "srv")
        os.makedirs(srv)
        blob = os.urandom(1 << 20)
        with open(os.path.join(srv, "blob"), "wb") as fh:
            fh.write(blob)
        web = row.http_server(srv)
        m = boot_guest(row, k, ["-netdev", "user,id=n0", "-drive",
                                f"file={scratch},format=zcow2,if=none,id=s0"])
        c = monitor(m)

        # The tables as the guest's firmware installed them.
        dsdt_path, _ = guest_table(m, row, "DSDT")
        _, madt = guest_table(m, row, "APIC")
        dsl, noise = acpi_dsl.disassemble(dsdt_path)
        problems = [f"iasl: {n}" for n in noise] + acpi_dsl.dsdt_problems(dsl, madt, {0, 1})
        if problems:
            raise AssertionError("the guest's DSDT: " + "; ".join(problems[:20]))
        slots = shell(m, "echo \"ZUVO-SLOTS $(ls /sys/bus/pci/slots | sort -n | tr '\\n' ,)\"",
                      "ZUVO-SLOTS", 60)
        if slots != ",".join(str(s) for s in range(2, 32)) + ",":
            raise AssertionError(f"the slots acpiphp registered: {slots!r}")

        # The processor container and the CPU in it, present through the
        # hot-plug registers' enabled bit (_STA by way of CSTA).
        cpu = shell(m, "d=/sys/bus/acpi/devices; echo \"ZUVO-CPU $(ls -d $d/ACPI0010:00 "
                       "$d/LNXCPU:00 | wc -l),$(cat $d/LNXCPU:00/status)\"", "ZUVO-CPU", 60)
        if cpu != "2,15":
            raise AssertionError(f"the guest's processor container and CPU status: {cpu!r}")

        before = root_devices(c)
        add_e1000(row, c, m)
        if root_devices(c).get(5) != E1000:
            raise AssertionError(f"query-pci after the add: {root_devices(c)}")
        lease_on_added(m)
        del_e1000(c, m)
        if root_devices(c) != before:
            raise AssertionError(f"query-pci after the removal: {root_devices(c)}")

        # The slot is free again.
        add_e1000(row, c, m)
        iface = lease_on_added(m)

        for cmd in ("savevm s1", "loadvm s1"):
            got = c.hmp(cmd)
            if got != "":
                raise AssertionError(f"{cmd}: {got!r}")
        if root_devices(c).get(5) != E1000:
            raise AssertionError(f"query-pci after loadvm: {root_devices(c)}")
        got = shell(m, f"wget -q -O - http://10.0.2.2:{web.port}/blob | sha256sum "
                       "| sed \"s/^/ZUVO-WGET /\"", "ZUVO-WGET", 120)
        if got != hashlib.sha256(blob).hexdigest():
            raise AssertionError(f"the file fetched over {iface} after loadvm: {got}")
        return f"DSDT {len(dsl)} characters of ASL, slots {slots[:-1]}"


def row_bridge(tmp):
    """Behind a bridge present from the start: the bridge's bus has a
    selector and slots of its own, reached through the root bus's PCNT."""
    k = kit(GUESTS, CACHE)
    with Row("pci-hotplug-bridge", PROG, tmp) as row:
        m = boot_guest(row, k, ["-netdev", "user,id=n0", "-device",
                                "pci-bridge,id=br0,chassis_nr=1,addr=3"])
        c = monitor(m)
        for _ in range(2):
            add_e1000(row, c, m, "01:02.0", "br0")
            del_e1000(c, m, "01:02.0")


def row_refused(tmp):
    """A guest without ACPI leaves the eject request unanswered."""
    k = kit(GUESTS, CACHE)
    with Row("pci-hotplug-refused", PROG, tmp) as row:
        m = boot_guest(row, k, ["-netdev", "user,id=n0"], append="acpi=off")
        c = monitor(m)
        add = {"driver": "e1000", "id": "h1", "netdev": "n0", "addr": "5"}
        ok(c.cmd("device_add", add), "device_add")
        ok(c.cmd("device_del", {"id": "h1"}), "device_del")
        if c.wait_event("DEVICE_DELETED", 10):
            raise AssertionError("DEVICE_DELETED without the guest's eject")
        if root_devices(c).get(5) != E1000:
            raise AssertionError(f"query-pci while the removal is pending: {root_devices(c)}")
        # The request's deadline is the time it was made: it may be repeated.
        ok(c.cmd("device_del", {"id": "h1"}), "a repeated device_del")
        if c.wait_event("DEVICE_DELETED", 5):
            raise AssertionError("DEVICE_DELETED after the repeated request")
        # The reset carries out the pending removal.
        ok(c.cmd("system_reset"), "system_reset")
        ev = c.wait_event("DEVICE_DELETED", 30)
        if not ev or ev["data"].get("device") != "h1":
            raise AssertionError(f"DEVICE_DELETED at the reset: {ev}")
        if 5 in root_devices(c):
            raise AssertionError(f"query-pci after the reset: {root_devices(c)}")


def row_bad_input(tmp):
    """Refusals on machines that never start their CPU: the bus and the
    id are as they were."""
    cases = [
        ("taken-slot", ["-netdev", "user,id=n0", "-device", "e1000,id=cold,netdev=n0,addr=5"],
         "5", "PCI: slot 5 function 0 not available for e1000, in use by e1000,id=cold"),
        ("no-root-hotplug", ["-global", "PIIX4_PM.acpi-root-pci-hotplug=off"], "6",
         "Bus 'pci.0' does not support hotplugging"),
    ]
    with Row("pci-hotplug-bad-input", PROG, tmp) as row:
        for name, args, addr, want in cases:
            m = row.machine(["-S"] + args, zmp=True, name=name)
            c = monitor(m)
            before = root_devices(c)
            r = c.cmd("device_add", {"driver": "e1000", "id": "h2", "addr": addr})
            if r.get("error", {}).get("desc") != want:
                raise AssertionError(f"{name}: device_add: {r}")
            if root_devices(c) != before:
                raise AssertionError(f"{name}: query-pci after the refusal: {root_devices(c)}")
            r = c.cmd("device_del", {"id": "h2"})
            if r.get("error", {}).get("desc") != "Device 'h2' not found":
                raise AssertionError(f"{name}: the refused add left its id behind: {r}")
            m.stop()


if __name__ == "__main__":
    sys.exit(run_rows([
        ("pci-hotplug-bad-input", row_bad_input),
        ("pci-hotplug-e1000", row_hotplug),
        ("pci-hotplug-bridge", row_bridge),
        ("pci-hotplug-refused", row_refused),
    ], prefix="zuvo-pci-hotplug-"))

"""The network adapters' shared guest rows: Debian's 686 kernel on the
shared network guest (initramfs-net.cpio.gz from scripts/fetch-test-guests)
with the drivers "zuvo.nic=" names, on user-mode networking.  A row checks
the driver bound to eth0, the DHCP lease (10.0.2.15 via 10.0.2.2, DNS
10.0.2.3), then moves data both ways: a random 4 MiB file fetched by the
guest from a host HTTP server, a file the guest serves with busybox httpd
fetched by the host through a forwarded port, and 4 MiB the host sends to a
second forwarded port reaching the guest's "nc -l" intact."""
import hashlib
import os
import re
import socket
import time
import urllib.request

from harness import AssetError, Kit, Row, fields, free_port

SIZE = 4 << 20
LEASE = "ip=10.0.2.15 router=10.0.2.2 dns=10.0.2.3"


def kit(guests, cache):
    return Kit.from_args(guests, cache)


def shell(m, command, marker, timeout):
    """Runs COMMAND on the guest's console; what follows MARKER on the
    first line that has it.  The command spells every marker through a
    shell variable, so that the console's echo of it does not match."""
    m.send("M=ZUVO; " + command.replace("ZUVO-", "$M-") + "\n")
    line = m.wait_for(re.compile(re.escape(marker) + r" ?(\S*)"), timeout)
    rest = line.split(marker, 1)[1].split()
    return rest[0] if rest else ""


def boot(row, k, drivers, extra, hmp=False, append=""):
    """Boots the network guest loading DRIVERS (a list of zuvo.nic names)
    with the program's arguments EXTRA; the machine after its lease line
    and the ZUVO-NIC line's fields."""
    cmdline = f"console=ttyS0 zuvo.nic={','.join(drivers)} {append}".strip()
    m = row.boot(k.asset("vmlinuz-686"), k.asset("initramfs-net.cpio.gz"), append=cmdline,
                 hmp=hmp, extra=extra)
    nic = fields(m.wait_for("ZUVO-NIC ", 300))
    lease = m.wait_for(re.compile(r"ZUVO-LEASE( |-FAILED)"), 300).strip()
    if lease != "ZUVO-LEASE " + LEASE:
        raise AssertionError(f"the lease: {lease!r} (driver {nic})")
    m.wait_for("ZUVO-INIT-READY", 60)
    return m, nic


def transfers(m, row, tmp, name, hp, np):
    """The three transfers on a booted guest whose user back end forwards
    127.0.0.1:HP to the guest's port 8080 and NP to 8081."""
    blob = os.urandom(SIZE)
    srv = os.path.join(tmp, f"srv-{name}")
    os.makedirs(srv, exist_ok=True)
    with open(os.path.join(srv, "blob"), "wb") as fh:
        fh.write(blob)
    web = row.http_server(srv)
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
        raise AssertionError(f"the host's copy of the guest's file: {len(data or b'')} bytes")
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


def forwards():
    """Two free host ports and the hostfwd options for guest ports 8080
    and 8081."""
    hp, np = free_port(), free_port()
    return hp, np, f"hostfwd=tcp:127.0.0.1:{hp}-:8080,hostfwd=tcp:127.0.0.1:{np}-:8081"


def nic_row(name, prog, tmp, guests, cache, drivers, extra, want_driver, hmp=False,
            checks=None, prepare=None):
    """A whole row: EXTRA(forward options) gives the program's network
    arguments; the guest must bind WANT_DRIVER; PREPARE(m, hp, np) runs
    before the transfers (for forwards made at run time), CHECKS(m, nic)
    last."""
    k = kit(guests, cache)
    hp, np, fwd = forwards()
    with Row(name, prog, tmp) as row:
        m, nic = boot(row, k, drivers, extra(fwd), hmp=hmp)
        if nic.get("driver") != want_driver:
            raise AssertionError(f"the driver bound to eth0: {nic}, want {want_driver}")
        if prepare:
            prepare(m, hp, np)
        transfers(m, row, tmp, name, hp, np)
        if checks:
            checks(m, nic)

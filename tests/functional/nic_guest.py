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
import subprocess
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


# Bulk transmission from the guest: one connection at a time from the
# guest's "dd | nc" to a host listener, each read to BULK bytes and closed.
# A connection that brings nothing for STALL seconds is reported with what
# it had brought: a transmit queue that loses a notification stops there.
BULK = 96 << 20
STALL = 20


def sink_program(addr, port, transfers):
    """The listener's program for TRANSFERS transfers on ADDR:PORT.  It
    prints "open N" when transfer N connects, then "got N BYTES SECONDS
    END" (END on the host's monotonic clock) or "stall N BYTES"."""
    return f"""
import socket, sys, time
lsn = socket.socket()
lsn.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
lsn.bind(("{addr}", {port}))
lsn.listen(1)
lsn.settimeout(120)
print("listening", flush=True)
for n in range({transfers}):
    try:
        c, _ = lsn.accept()
    except socket.timeout:
        print(f"unconnected {{n}}", flush=True)
        sys.exit(1)
    print(f"open {{n}}", flush=True)
    c.settimeout({STALL})
    got, start = 0, time.monotonic()
    try:
        while got < {BULK}:
            b = c.recv(1 << 20)
            if not b:
                break
            got += len(b)
    except socket.timeout:
        print(f"stall {{n}} {{got}}", flush=True)
        sys.exit(1)
    c.close()
    end = time.monotonic()
    print(f"got {{n}} {{got}} {{end - start:.1f}} {{end:.3f}}", flush=True)
"""


class BulkSink:
    """The host's listener for TRANSFERS bulk transfers on ADDR:PORT, run
    by PREFIX (a command that puts it in a namespace, or nothing)."""

    def __init__(self, addr, port, transfers, prefix=()):
        self.addr, self.port = addr, port
        self.proc = subprocess.Popen(list(prefix) + ["/usr/bin/python3", "-c",
                                     sink_program(addr, port, transfers)],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if self.line() != ["listening"]:
            self.close()
            raise AssertionError(f"the listener on {addr}:{port} did not start")

    def line(self):
        return self.proc.stdout.readline().split()

    def close(self):
        self.proc.kill()
        self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def bulk_send(m, sink, n, target, during=None):
    """Transfer N: BULK bytes from the guest M to SINK, which the guest
    reaches at TARGET ("address port").  DURING(), when given, runs once
    the listener has the connection and returns the machine whose console
    the transfer ends on.  That machine, the transfer's seconds and its end
    on the host's monotonic clock."""
    m.send(f"M=ZUVO; dd if=/dev/zero bs=65536 count={BULK >> 16} 2>/dev/null "
           f"| nc {target}; echo $M-SENT $?\n")
    line = sink.line()
    if line != ["open", str(n)]:
        raise AssertionError(f"transfer {n}: the guest never connected to {target} "
                             f"(the listener says {line or 'nothing'})")
    if during:
        m = during()
    line = sink.line()
    if line[:1] == ["stall"]:
        raise AssertionError(f"transfer {n} of {BULK} bytes stalled: nothing came for {STALL} s "
                             f"after {line[2]} bytes")
    if line[:3] != ["got", str(n), str(BULK)]:
        raise AssertionError(f"transfer {n} of {BULK} bytes: the listener says "
                             f"{line or 'nothing'}")
    m.wait_for("ZUVO-SENT", 60)
    return m, line[3], float(line[4])

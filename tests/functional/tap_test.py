#!/usr/bin/env python3
"""The "tap" back end in the real program: the emulator runs inside a
private network namespace with "-netdev tap,ifname=zt0" and an e1000 NIC
on a persistent TAP interface of that namespace; the Debian guest takes a
static address on the namespace's private subnet, answers ping from the
namespace, serves a file by busybox httpd that the namespace fetches
intact, and fetches a file from a "python3 -m http.server" in the
namespace.  A second row puts virtio-net (event index on, the guest's
virtio_net driver) on such a TAP and sends 96 MiB from the guest to a
listener in the namespace several times: a transmit queue that loses a
notification stalls one of them.  A third row runs such transfers with a
live migration during one of them, the source's and the destination's
TAPs on one bridge.  It needs root and /dev/net/tun;
elsewhere it skips (status 77) with the message below.  Arguments: the program, the fetch script, the
guest directory and the kit's cache directory."""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import AssetError, Kit, Row, run_rows  # noqa: E402
from nic_guest import BULK, BulkSink, bulk_send  # noqa: E402

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None
SKIP = "TAP tests need root and /dev/net/tun (CI runs them)"

HOST, GUEST = "10.77.0.1", "10.77.0.2"
SIZE = 1 << 20

INIT = f"""
ifconfig lo up
ifconfig eth0 {GUEST} netmask 255.255.255.0 up
echo ZUVO-NET-UP
"""


def ns_run(ns, cmd, **kw):
    return subprocess.run(["ip", "netns", "exec", ns] + cmd, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, **kw)


def shell(m, command, marker, timeout):
    m.send("M=ZUVO; " + command.replace("ZUVO-", "$M-") + "\n")
    line = m.wait_for(re.compile(re.escape(marker) + r" ?(\S*)"), timeout)
    rest = line.split(marker, 1)[1].split()
    return rest[0] if rest else ""


class Namespace:
    """A private network namespace holding the persistent TAP zt0 at HOST/24
    and a wrapper that runs the program inside it.  With more TAPS they are
    ports of a bridge that holds HOST/24 instead."""

    def __init__(self, tmp, taps=("zt0",)):
        self.name = f"zuvo-tapf-{os.getpid()}"
        subprocess.run(["ip", "netns", "del", self.name], stderr=subprocess.DEVNULL)
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        cmds = [["ip", "link", "set", "lo", "up"]]
        cmds += [["ip", "tuntap", "add", "dev", tap, "mode", "tap"] for tap in taps]
        host_dev = taps[0]
        if len(taps) > 1:
            host_dev = "zbr0"
            cmds.append(["ip", "link", "add", host_dev, "type", "bridge"])
            cmds += [["ip", "link", "set", tap, "master", host_dev] for tap in taps]
        cmds.append(["ip", "addr", "add", f"{HOST}/24", "dev", host_dev])
        cmds += [["ip", "link", "set", dev, "up"] for dev in dict.fromkeys(taps + (host_dev,))]
        for cmd in cmds:
            r = ns_run(self.name, cmd)
            if r.returncode != 0:
                self.close()
                raise AssertionError(f"{' '.join(cmd)}: {r.stdout}")
        self.wrapper = os.path.join(tmp, "in-namespace")
        with open(self.wrapper, "w") as fh:
            fh.write(f"#!/bin/sh\nexec ip netns exec {self.name} {PROG} \"$@\"\n")
        os.chmod(self.wrapper, 0o755)

    def close(self):
        subprocess.run(["ip", "netns", "del", self.name], stderr=subprocess.DEVNULL)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def tap_row(tmp):
    k = Kit.from_args(GUESTS, CACHE)
    initrd = k.initramfs("tap-e1000", modules=["e1000"], init=INIT)
    web = None
    with Namespace(tmp) as ns_obj:
        ns = ns_obj.name
        srv = os.path.join(tmp, "srv")
        os.makedirs(srv, exist_ok=True)
        blob = os.urandom(SIZE)
        with open(os.path.join(srv, "blob"), "wb") as fh:
            fh.write(blob)
        web = subprocess.Popen(["ip", "netns", "exec", ns, "/usr/bin/python3", "-m",
                                "http.server", "8000", "--bind", HOST, "--directory", srv],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            with Row("tap", ns_obj.wrapper, tmp) as row:
                m = row.boot(k.asset("vmlinuz-686"), initrd,
                             extra=["-netdev", "tap,id=t0,ifname=zt0", "-device",
                                    "e1000,netdev=t0,mac=52:54:00:12:34:78"])
                m.wait_for("ZUVO-NET-UP", 300)
                m.wait_for("ZUVO-INIT-READY", 60)
                # The namespace pings the guest.
                r = None
                for _ in range(30):
                    r = ns_run(ns, ["ping", "-c", "3", "-W", "2", GUEST], timeout=60)
                    if r.returncode == 0:
                        break
                    time.sleep(1)
                if r.returncode != 0:
                    raise AssertionError(f"ping of the guest: {r.stdout}")
                # The guest serves a file; the namespace fetches it.
                want = shell(m, "mkdir -p /srv && dd if=/dev/urandom of=/srv/g bs=65536 "
                                "count=16 2>/dev/null && httpd -p 8080 -h /srv && sha256sum "
                                "/srv/g | sed \"s/^/ZUVO-SERVED /\"", "ZUVO-SERVED", 120)
                fetch = ("import hashlib, urllib.request; print(hashlib.sha256(urllib.request."
                         f"urlopen('http://{GUEST}:8080/g', timeout=60).read()).hexdigest())")
                r = ns_run(ns, ["/usr/bin/python3", "-c", fetch], timeout=120)
                if r.returncode != 0 or r.stdout.strip() != want:
                    raise AssertionError(f"the namespace's copy of the guest's file: {r.stdout}")
                # The guest fetches the namespace's file.
                got = shell(m, f"wget -q -O - http://{HOST}:8000/blob | sha256sum "
                               "| sed \"s/^/ZUVO-WGET /\"", "ZUVO-WGET", 300)
                if got != hashlib.sha256(blob).hexdigest():
                    raise AssertionError(f"the guest's SHA-256 of the namespace's file: {got}")
        finally:
            web.kill()
            web.wait()


TRANSFERS = 10
# The transport under the guest's virtio_net is a module of its own.
VIRTIO_NET_MODULES = ["virtio_ring", "virtio", "virtio_pci_legacy_dev", "virtio_pci_modern_dev",
                      "virtio_pci", "virtio_net"]
VIRTIO_NET = "virtio-net-pci,netdev=t0,event_idx=on,mac=52:54:00:12:34:79"


def tap_virtio_bulk_row(tmp):
    """virtio-net with event index on a TAP: BULK bytes from the guest to
    the namespace TRANSFERS times, none stalling."""
    k = Kit.from_args(GUESTS, CACHE)
    initrd = k.initramfs("tap-virtio-net", modules=VIRTIO_NET_MODULES, init=INIT)
    with Namespace(tmp) as ns_obj, \
            BulkSink(HOST, 9000, TRANSFERS, ["ip", "netns", "exec", ns_obj.name]) as sink:
        with Row("tap-virtio-bulk", ns_obj.wrapper, tmp) as row:
            m = row.boot(k.asset("vmlinuz-686"), initrd,
                         extra=["-netdev", "tap,id=t0,ifname=zt0", "-device", VIRTIO_NET])
            m.wait_for("ZUVO-NET-UP", 300)
            m.wait_for("ZUVO-INIT-READY", 60)
            took = [bulk_send(m, sink, n, f"{HOST} 9000")[1] for n in range(TRANSFERS)]
            return f"{TRANSFERS} x {BULK >> 20} MiB in {', '.join(took)} s"


MIGRATING_TRANSFERS = 4
MIGRATED = 1


def tap_virtio_bulk_migrate_row(tmp):
    """The bulk transfers with a live migration over a unix socket during
    transfer MIGRATED: the source's and the destination's TAPs are ports
    of one bridge in the namespace, which learns the guest's new port from
    the destination's announcements.  No transfer stalls, and the
    migrated one ends after the switchover."""
    k = Kit.from_args(GUESTS, CACHE)
    initrd = k.initramfs("tap-virtio-net", modules=VIRTIO_NET_MODULES, init=INIT)
    with Namespace(tmp, taps=("zt0", "zt1")) as ns_obj, \
            BulkSink(HOST, 9000, MIGRATING_TRANSFERS,
                     ["ip", "netns", "exec", ns_obj.name]) as sink:
        with Row("tap-virtio-bulk-migrate", ns_obj.wrapper, tmp) as row:
            def boot(name, tap, more=()):
                return row.boot(k.asset("vmlinuz-686"), initrd, name=name, zmp=True, extra=[
                    "-netdev", f"tap,id=t0,ifname={tap}", "-device", VIRTIO_NET, *more])
            m = boot("src", "zt0")
            m.wait_for("ZUVO-NET-UP", 300)
            m.wait_for("ZUVO-INIT-READY", 60)
            path = os.path.join(row.dir, "migrate.sock")
            dst = boot("dst", "zt1", ["-incoming", f"unix:{path}"])
            switched = []

            def migrate():
                for _ in range(100):
                    if os.path.exists(path):
                        break
                    time.sleep(0.1)
                r = m.zmp().cmd("migrate", {"uri": f"unix:{path}"})
                if r != {"return": {}}:
                    raise AssertionError(f"migrate: {r}")
                st = m.wait_migration(timeout=300)
                if st.get("status") != "completed":
                    raise AssertionError(f"the migration during transfer {MIGRATED}: {st}")
                switched.append(time.monotonic())
                dst.wait_running()
                return dst

            took = []
            for n in range(MIGRATING_TRANSFERS):
                m, secs, end = bulk_send(m, sink, n, f"{HOST} 9000",
                                         migrate if n == MIGRATED else None)
                if n == MIGRATED and end <= switched[0]:
                    raise AssertionError(f"transfer {n} ended before the switchover: nothing "
                                         "was sent across it")
                took.append(secs)
            return (f"{MIGRATING_TRANSFERS} x {BULK >> 20} MiB in {', '.join(took)} s, "
                    f"migrated during transfer {MIGRATED}")


if __name__ == "__main__":
    if os.geteuid() != 0 or not os.access("/dev/net/tun", os.R_OK | os.W_OK) or \
            not shutil.which("ip"):
        print(SKIP, flush=True)
        sys.exit(77)
    sys.exit(run_rows([("tap-e1000", tap_row), ("tap-virtio-net-bulk", tap_virtio_bulk_row),
                      ("tap-virtio-net-bulk-migrate", tap_virtio_bulk_migrate_row)],
                      prefix="zuvo-tap-"))

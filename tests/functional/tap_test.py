#!/usr/bin/env python3
"""The "tap" back end in the real program: the emulator runs inside a
private network namespace with "-netdev tap,ifname=zt0" and an e1000 NIC
on a persistent TAP interface of that namespace; the Debian guest takes a
static address on the namespace's private subnet, answers ping from the
namespace, serves a file by busybox httpd that the namespace fetches
intact, and fetches a file from a "python3 -m http.server" in the
namespace.  It needs root and /dev/net/tun; elsewhere it skips (status 77)
with the message below.  Arguments: the program, the fetch script, the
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


def tap_row(tmp):
    k = Kit.from_args(GUESTS, CACHE)
    initrd = k.initramfs("tap-e1000", modules=["e1000"], init=INIT)
    ns = f"zuvo-tapf-{os.getpid()}"
    subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
    subprocess.run(["ip", "netns", "add", ns], check=True)
    web = None
    try:
        for cmd in (["ip", "link", "set", "lo", "up"],
                    ["ip", "tuntap", "add", "dev", "zt0", "mode", "tap"],
                    ["ip", "addr", "add", f"{HOST}/24", "dev", "zt0"],
                    ["ip", "link", "set", "zt0", "up"]):
            r = ns_run(ns, cmd)
            if r.returncode != 0:
                raise AssertionError(f"{' '.join(cmd)}: {r.stdout}")
        wrapper = os.path.join(tmp, "in-namespace")
        with open(wrapper, "w") as fh:
            fh.write(f"#!/bin/sh\nexec ip netns exec {ns} {PROG} \"$@\"\n")
        os.chmod(wrapper, 0o755)
        srv = os.path.join(tmp, "srv")
        os.makedirs(srv, exist_ok=True)
        blob = os.urandom(SIZE)
        with open(os.path.join(srv, "blob"), "wb") as fh:
            fh.write(blob)
        web = subprocess.Popen(["ip", "netns", "exec", ns, "/usr/bin/python3", "-m",
                                "http.server", "8000", "--bind", HOST, "--directory", srv],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with Row("tap", wrapper, tmp) as row:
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
            want = shell(m, "mkdir -p /srv && dd if=/dev/urandom of=/srv/g bs=65536 count=16 "
                            "2>/dev/null && httpd -p 8080 -h /srv && sha256sum /srv/g "
                            "| sed \"s/^/ZUVO-SERVED /\"", "ZUVO-SERVED", 120)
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
        if web:
            web.kill()
            web.wait()
        subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    if os.geteuid() != 0 or not os.access("/dev/net/tun", os.R_OK | os.W_OK) or \
            not shutil.which("ip"):
        print(SKIP, flush=True)
        sys.exit(77)
    sys.exit(run_rows([("tap-e1000", tap_row)], prefix="zuvo-tap-"))

#!/usr/bin/env python3
"""Sequential reads from a USB disk on the UHCI and OHCI controllers,
against the controller's frame budget and the host.  In one run: the host's dd bs=64k
of a 16 MiB raw image (warm cache, median of three), then Debian's 686
kernel with uhci-hcd, usb-storage and sd_mod reading the same image as
/dev/sda with dd bs=64k after dropping its caches.  A full-speed bulk
pipe carries at most 1280 bytes in each of 1000 frames a second, so the
budget is 1.28 MB/s; goal: at least 90% of it on UHCI.  The same image on
"pci-ohci" with ohci-pci against full speed's 12 Mbit/s (1.2 MB/s of
data after framing); goal: at least 80% of it.  On "usb-ehci" with
ehci-pci, a 256 MiB image read with dd bs=1M against the host's dd bs=1M
of it; goal: at least 1/250 of the host, at least 40 MB/s (about what
real USB 2.0 disks reach) and at least 20 times the UHCI rate.

    bench/usb-storage-read.py [build-dir]

The guest software comes from scripts/fetch-test-guests (run first); the
kit's cache goes below the build directory."""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))
from harness import Kit, Row  # noqa: E402

SIZE_MIB = 16
FRAME_BUDGET = 1280 * 1000  # bytes per second
INIT = r"""
n=0
while [ ! -b /dev/sda ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done
echo 3 > /proc/sys/vm/drop_caches
s=$(cat /proc/uptime); s=${s%% *}
dd if=/dev/sda of=/dev/null bs=BS 2>/dev/null
e=$(cat /proc/uptime); e=${e%% *}
echo "ZUVO-DD $s $e"
poweroff -f
"""


def host_rate(path, size_mib=SIZE_MIB, bs="64k"):
    rates = []
    for _ in range(4):
        t = time.monotonic()
        subprocess.run(["dd", f"if={path}", "of=/dev/null", f"bs={bs}"], check=True,
                       capture_output=True)
        rates.append((size_mib << 20) / (time.monotonic() - t))
    return statistics.median(rates[1:])  # the first run warms the cache


CONTROLLERS = {
    "uhci": ("uhci_hcd", ["-machine", "usb=on"], ""),
    "ohci": ("ohci_pci", ["-device", "pci-ohci,id=ohci"], ",bus=ohci.0"),
    "ehci": ("ehci_pci", ["-device", "usb-ehci,id=ehci"], ",bus=ehci.0"),
}
EHCI_SIZE_MIB = 256
OHCI_BUDGET = 1200 * 1000  # bytes per second


def guest_rate(kit, prog, tmp, path, hc="uhci", size_mib=SIZE_MIB, bs="64k"):
    module, machine, bus = CONTROLLERS[hc]
    initrd = kit.initramfs(f"usb-storage-read-{hc}", modules=[module, "usb_storage", "sd_mod"],
                           init=INIT.replace("BS", bs), shell=False)
    with Row(f"usb-storage-read-{hc}", prog, tmp) as row:
        m = row.boot(kit.asset("vmlinuz-686"), initrd, memory="256",
                     extra=machine + ["-drive", f"if=none,id=u,format=raw,file={path}",
                                      "-device", f"usb-storage,drive=u{bus}"])
        m.wait_for("ZUVO-DD ", 900)
        m.wait_for("\n", 10)
        s, e = map(float, re.search(r"ZUVO-DD (\S+) (\S+)", m.out.decode(errors="replace"))
                   .groups())
        return (size_mib << 20) / (e - s)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..",
                                                                              "build"))
    prog = os.path.join(build, "zuvo-system-i386")
    kit = Kit(os.path.join(build, "test-guests"), os.path.join(build, "test-kit"))
    with tempfile.TemporaryDirectory(prefix="zuvo-usb-storage-read-") as tmp:
        path = os.path.join(tmp, "disk.img")
        with open(path, "wb") as f:
            f.write(os.urandom(SIZE_MIB << 20))
        host = host_rate(path)
        guest = guest_rate(kit, prog, tmp, path)
        ohci = guest_rate(kit, prog, tmp, path, "ohci")
        os.unlink(path)
        with open(path, "wb") as f:
            for _ in range(EHCI_SIZE_MIB):
                f.write(os.urandom(1 << 20))
        ehci_host = host_rate(path, EHCI_SIZE_MIB, "1M")
        ehci = guest_rate(kit, prog, tmp, path, "ehci", EHCI_SIZE_MIB, "1M")
    print(f"host dd bs=64k (warm, median of 3): {host / 1e6:.0f} MB/s")
    print(f"guest dd bs=64k on UHCI: {guest / 1e6:.3f} MB/s = {100 * guest / FRAME_BUDGET:.0f}% "
          f"of the 1.28 MB/s frame budget (goal 90%), 1/{host / guest:.0f} of the host")
    print(f"guest dd bs=64k on OHCI: {ohci / 1e6:.3f} MB/s = {100 * ohci / OHCI_BUDGET:.0f}% "
          f"of full speed's 1.2 MB/s (goal 80%), 1/{host / ohci:.0f} of the host")
    print(f"host dd bs=1M of {EHCI_SIZE_MIB} MiB (warm, median of 3): {ehci_host / 1e6:.0f} MB/s")
    print(f"guest dd bs=1M on EHCI: {ehci / 1e6:.1f} MB/s (goal 40 MB/s), "
          f"1/{ehci_host / ehci:.0f} of the host (goal 1/250), {ehci / guest:.0f}x UHCI "
          f"(goal 20x)")


if __name__ == "__main__":
    main()

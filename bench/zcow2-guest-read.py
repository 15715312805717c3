#!/usr/bin/env python3
"""Guest reads of a zcow2 disk against a raw disk in the same boot: Debian's
686 kernel with virtio_blk runs dd if=/dev/vdX of=/dev/null bs=1M count=256
iflag=direct on a raw image of random data and on a zcow2 image holding the
same data (packed by the independent image tool), five times each,
alternating; the disks are told apart by their serial numbers.  Goal: zcow2 at least 0.9 of raw (median rates).

    bench/zcow2-guest-read.py [build-dir]

The guest software comes from scripts/fetch-test-guests (run first)."""
import os
import re
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))
from harness import Kit, Row  # noqa: E402
import zcow2img  # noqa: E402

SIZE_MIB = 256
MODULES = ["virtio_ring", "virtio", "virtio_pci_legacy_dev", "virtio_pci_modern_dev",
           "virtio_pci", "virtio_blk"]
INIT = r"""
n=0
while { [ ! -b /dev/vda ] || [ ! -b /dev/vdb ]; } && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done
for i in 1 2 3 4 5; do
  for d in vda vdb; do
    s=$(cat /proc/uptime); s=${s%% *}
    dd if=/dev/$d of=/dev/null bs=1M count=256 iflag=direct 2>/dev/null
    e=$(cat /proc/uptime); e=${e%% *}
    echo "ZUVO-DD $(cat /sys/block/$d/serial) $s $e"
  done
done
echo ZUVO-DONE
poweroff -f
"""


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..",
                                                                              "build"))
    prog = os.path.join(build, "zuvo-system-i386")
    kit = Kit(os.path.join(build, "test-guests"), os.path.join(build, "test-kit"))
    with tempfile.TemporaryDirectory(prefix="zuvo-zcow2-read-") as tmp:
        raw = os.path.join(tmp, "disk.raw")
        data = os.urandom(SIZE_MIB << 20)
        with open(raw, "wb") as f:
            f.write(data)
        img, _ = zcow2img.pack(data)
        disk = os.path.join(tmp, "disk.zcow2")
        with open(disk, "wb") as f:
            f.write(img)
        del data, img
        initrd = kit.initramfs("zcow2-guest-read", modules=MODULES, init=INIT, shell=False)
        with Row("zcow2-guest-read", prog, tmp) as row:
            m = row.boot(kit.asset("vmlinuz-686"), initrd, memory="256", extra=[
                "-drive", f"file={raw},format=raw,if=none,id=r", "-device",
                "virtio-blk-pci,drive=r,serial=raw", "-drive",
                f"file={disk},format=zcow2,if=none,id=z", "-device",
                "virtio-blk-pci,drive=z,serial=zcow2"])
            m.wait_for("ZUVO-DONE", 1800)
            text = m.out.decode(errors="replace")
    rates = {"raw": [], "zcow2": []}
    for d, s, e in re.findall(r"ZUVO-DD (raw|zcow2) (\S+) (\S+)", text):
        rates[d].append(SIZE_MIB / (float(e) - float(s)))
    raw_rate, zcow2_rate = statistics.median(rates["raw"]), statistics.median(rates["zcow2"])
    print(f"guest dd of raw: {raw_rate:.0f} MiB/s, of zcow2: {zcow2_rate:.0f} MiB/s = "
          f"{zcow2_rate / raw_rate:.2f} of raw (goal 0.9)")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The EHCI controller under real guest software.  Linux's ehci-pci finds a
usb-storage disk on "usb-ehci" at high speed, its md5sum of the disk equals
the host's and its 1 MiB write is in the image after power-off.  On the
ICH9 pairing ("ich9-usb-ehci1" with the UHCI companions "ich9-usb-uhci1" to
"3") the disk runs at 480 Mbit/s on the EHCI and a usb-tablet at 12 behind
a companion, whose events arrive; savevm and loadvm keep the disk
readable; the tablet unplugged and a keyboard plugged in at run time land
on a companion.  SeaBIOS's EHCI driver boots a boot sector from the disk.
Arguments: the program, the fetch script, the guest directory and the
kit's cache directory."""
import hashlib
import os
import random
import re
import sys

from disk_guest import seabios_usb_boot
from harness import Kit, Row, disk_wait, run_rows

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zcow2img  # noqa: E402

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None

IMAGE = random.Random(163).randbytes(16 << 20)
WRITE = random.Random(1630).randbytes(1 << 20)
WRITE_AT = 5 << 20
TABLET = "ZUVO ZUVO USB Tablet"
KEYBOARD = "ZUVO ZUVO USB Keyboard"

WAIT_DISK = disk_wait("sda") + r"""
[ -b /dev/sda ] || echo ZUVO-NO-DISK
"""

RAW_INIT = WAIT_DISK + r"""
echo "ZUVO-PRODUCT $(cat /sys/bus/usb/devices/1-1/product) speed $(cat /sys/bus/usb/devices/1-1/speed)"
echo "ZUVO-MD5 $(md5sum /dev/sda)"
dd if=/write.bin of=/dev/sda bs=64k seek=80 conv=notrunc 2>/dev/null && echo ZUVO-WROTE
sync
echo ZUVO-SYNCED
poweroff -f
"""

# The companions' buses come up as usb2..usb4 after the EHCI's usb1; the
# speed of each device is what its driver negotiated.
PAIR_INIT = WAIT_DISK + r"""
n=0
while [ $n -lt 100 ]; do
  grep -q 'ZUVO ZUVO USB Tablet' /proc/bus/input/devices && break
  sleep 0.2; n=$((n+1))
done
for d in /sys/bus/usb/devices/[0-9]-*; do
  case $d in *:*) continue;; esac
  echo "ZUVO-DEV $(basename $d) $(cat $d/product) speed $(cat $d/speed) on $(cat $d/../product)"
done
echo ZUVO-DEVS-END
echo "ZUVO-MD5 $(md5sum /dev/sda)"
evread &
"""

ABS_X, ABS_Y, EV_ABS = 0, 1, 3


def kit():
    return Kit.from_args(GUESTS, CACHE)


def disk_md5(m):
    line = m.wait_for("ZUVO-MD5 ", 300)
    if "ZUVO-NO-DISK" in m.out.decode(errors="replace"):
        raise AssertionError("the guest found no USB disk on EHCI:\n" + m.tail())
    return line


def row_storage(tmp):
    """usb-storage on "usb-ehci": a new high-speed device, the md5sum, a
    1 MiB write found by the host after power-off."""
    k = kit()
    with Row("ehci-storage", PROG, tmp) as row:
        initrd = k.initramfs("ehci-storage", modules=["ehci_pci", "usb_storage", "sd_mod"],
                             files={"write.bin": WRITE}, init=RAW_INIT, shell=False)
        img = os.path.join(row.dir, "disk.img")
        with open(img, "wb") as f:
            f.write(IMAGE)
        m = row.boot(k.asset("vmlinuz-686"), initrd, memory="256",
                     extra=["-device", "usb-ehci,id=ehci",
                            "-drive", f"if=none,id=u,format=raw,file={img}",
                            "-device", "usb-storage,bus=ehci.0,drive=u"])
        product = m.wait_for("ZUVO-PRODUCT ", 120)
        if product.strip() != "ZUVO-PRODUCT ZUVO USB HARDDRIVE speed 480":
            raise AssertionError(f"the guest's USB disk in sysfs: {product!r}\n{m.tail()}")
        if not re.search(r"usb 1-1: new high-speed USB device number \d+ using ehci-pci",
                         m.out.decode(errors="replace")):
            raise AssertionError("no new high-speed device in the kernel log:\n" + m.tail())
        line = disk_md5(m)
        want = hashlib.md5(IMAGE).hexdigest()
        if want not in line:
            raise AssertionError(f"the guest's md5sum of /dev/sda is {line!r}, the host's "
                                 f"{want}:\n{m.tail()}")
        m.wait_for("ZUVO-WROTE", 120)
        m.wait_for("ZUVO-SYNCED", 120)
        m.proc.wait(120)
        with open(img, "rb") as f:
            f.seek(WRITE_AT)
            got = f.read(len(WRITE))
        if got != WRITE:
            raise AssertionError("the guest's 1 MiB write is not in the image at 5 MiB")


def devices(m):
    """The guest's USB devices: {path: (product, speed, bus product)}."""
    m.wait_for("ZUVO-DEVS-END", 120)
    text = m.out.decode(errors="replace").replace("\r", "")
    found = {}
    for path, product, speed, bus in re.findall(
            r"^ZUVO-DEV (\S+) (.*?) speed (\S+) on (.*)$", text, re.M):
        found[path] = (product, speed, bus)
    return found


def tablet_moves(m, c, x, y):
    start = len(m.out)
    r = c.cmd("input-send-event", {"events": [
        {"type": "abs", "data": {"axis": "x", "value": x}},
        {"type": "abs", "data": {"axis": "y", "value": y}}]})
    if r.get("return") != {}:
        raise AssertionError(f"input-send-event: {r}")
    last = 'ZUVO-EV dev="%s" type=%d code=%d value=%d' % (TABLET, EV_ABS, ABS_Y, y)
    m.wait_for(last, 60)
    pat = re.compile(r'ZUVO-EV dev="%s" type=(\d+) code=(\d+) value=(-?\d+)' % TABLET)
    got = sorted(tuple(int(v) for v in g)
                 for g in pat.findall(m.out[start:].decode(errors="replace")))
    if got != [(EV_ABS, ABS_X, x), (EV_ABS, ABS_Y, y)]:
        raise AssertionError(f"tablet events: {got}")


def row_ich9_pairing(tmp):
    """The ICH9 EHCI with three UHCI companions: the disk at 480 on the
    EHCI, the tablet at 12 on a companion with its events arriving; the
    disk readable after savevm/loadvm; the tablet unplugged and a keyboard
    plugged in at run time, found by uhci_hcd."""
    k = kit()
    initrd = k.initramfs("ehci-ich9", modules=["ehci_pci", "uhci_hcd", "usb_storage", "sd_mod",
                                               "usbhid", "hid_generic", "evdev"],
                         programs=["evread"], init=PAIR_INIT, shell=True)
    with Row("ehci-ich9", PROG, tmp) as row:
        img = os.path.join(row.dir, "disk.zcow2")
        with open(img, "wb") as f:
            f.write(zcow2img.pack(IMAGE, 16)[0])
        extra = ["-device", "ich9-usb-ehci1,id=ehci,addr=1d.7,multifunction=on",
                 "-device", "ich9-usb-uhci1,masterbus=ehci.0,firstport=0,addr=1d.0,"
                            "multifunction=on",
                 "-device", "ich9-usb-uhci2,masterbus=ehci.0,firstport=2,addr=1d.1,"
                            "multifunction=on",
                 "-device", "ich9-usb-uhci3,masterbus=ehci.0,firstport=4,addr=1d.2,"
                            "multifunction=on",
                 "-drive", f"if=none,id=u,format=zcow2,file={img}",
                 "-device", "usb-storage,bus=ehci.0,port=1,drive=u",
                 "-device", "usb-tablet,id=tablet,bus=ehci.0,port=3,usb_version=1"]
        m = row.boot(k.asset("vmlinuz-686"), initrd, memory="256", extra=extra, zmp=True)
        found = devices(m)
        disk = [v for v in found.values() if v[0] == "ZUVO USB HARDDRIVE"]
        tablet = [v for v in found.values() if v[0] == "ZUVO USB Tablet"]
        if len(disk) != 1 or disk[0][1] != "480" or "EHCI" not in disk[0][2]:
            raise AssertionError(f"the disk is not at high speed on the EHCI: {found}")
        if len(tablet) != 1 or tablet[0][1] != "12" or "UHCI" not in tablet[0][2]:
            raise AssertionError(f"the tablet is not at full speed on a UHCI: {found}")
        want = hashlib.md5(IMAGE).hexdigest()
        line = disk_md5(m)
        if want not in line:
            raise AssertionError(f"the guest's md5sum of /dev/sda is {line!r}, the host's "
                                 f"{want}:\n{m.tail()}")
        line = m.wait_for(re.compile(r"ZUVO-EV-(READY|FAILED)[^\n]*"), 60)
        if "READY" not in line:
            raise AssertionError(f"the reader did not start: {line!r}")
        c = m.zmp()
        tablet_moves(m, c, 16384, 8192)

        # savevm and loadvm while idle: the disk reads the same after it.
        for cmd in ("savevm s1", "loadvm s1"):
            r = c.cmd("human-monitor-command", {"command-line": cmd})
            if r.get("return", "").strip() != "":
                raise AssertionError(f"{cmd}: {r}")
        start = len(m.out)
        m.send("echo 3 > /proc/sys/vm/drop_caches; echo \"ZUVO-AGAIN $(md5sum /dev/sda)\"\n")
        m.wait_for(re.compile(r"ZUVO-AGAIN [0-9a-f]{32}"), 120)
        again = m.out[start:].decode(errors="replace")
        if f"ZUVO-AGAIN {want}" not in again:
            raise AssertionError("the disk after loadvm:\n" + m.tail())
        tablet_moves(m, c, 1000, 2000)

        # Unplugged and plugged at run time, on a companion port.
        r = c.cmd("device_del", {"id": "tablet"})
        if r.get("return") != {}:
            raise AssertionError(f"device_del: {r}")
        m.wait_for(re.compile(r"usb \d-1: USB disconnect, device number \d+"), 60)
        r = c.cmd("device_add", {"driver": "usb-kbd", "id": "kbd", "bus": "ehci.0", "port": "4",
                                 "usb_version": 1})
        if r.get("return") != {}:
            raise AssertionError(f"device_add usb-kbd: {r}")
        m.wait_for(re.compile(r"usb \d-2: new full-speed USB device number \d+ using uhci_hcd"),
                   60)
        m.wait_for(re.compile(r"input: ZUVO ZUVO USB Keyboard as .*usb\d/\d-2/"), 60)


def row_seabios(tmp):
    """SeaBIOS's EHCI driver boots the sector from usb-storage on usb-ehci."""
    with Row("ehci-seabios", PROG, tmp) as row:
        seabios_usb_boot(row, "ZUVO-BOOTED-FROM-USB-STORAGE-ON-EHCI",
                         ["-device", "usb-ehci,id=ehci",
                          "-device", "usb-storage,bus=ehci.0,drive=u,bootindex=1"])


if __name__ == "__main__":
    sys.exit(run_rows([("Linux reads and writes a USB disk on EHCI", row_storage),
                       ("ICH9 EHCI with UHCI companions", row_ich9_pairing),
                       ("SeaBIOS boots from USB storage on EHCI", row_seabios)],
                      prefix="zuvo-ehci-guest-"))

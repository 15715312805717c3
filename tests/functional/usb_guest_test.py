#!/usr/bin/env python3
"""USB with real guest software on the PC's UHCI controller (and one row
on "pci-ohci" with Linux's ohci-pci: a tablet and a hub with a keyboard):
Linux's
uhci-hcd with a chain of five hubs and a hub plugged in and out at run
time; SeaBIOS's own UHCI driver behind two hubs; the USB tablet, keyboard
and mouse with the Debian guest's drivers (usbhid, hid-generic, evdev):
the devices the guest lists with their vendor and product, their report
descriptors as the guest read them, and input from the JSON monitor
arriving as the guest's input events.  Arguments: the program, the fetch
script, the guest directory and the kit's cache directory."""
import os
import re
import sys

from harness import AssetError, Kit, Row, need_tool, run_rows, run_tool

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zcow2img  # noqa: E402

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None

NAMES = {"tablet": "ZUVO ZUVO USB Tablet", "keyboard": "ZUVO ZUVO USB Keyboard",
         "mouse": "ZUVO ZUVO USB Mouse"}
REPORTS = {
    "mouse": "05 01 09 02 A1 01 09 01 A1 00 05 09 19 01 29 05 15 00 25 01 95 05 75 01 81 02 "
             "95 01 75 03 81 01 05 01 09 30 09 31 09 38 15 81 25 7F 75 08 95 03 81 06 C0 C0",
    "tablet": "05 01 09 02 A1 01 09 01 A1 00 05 09 19 01 29 05 15 00 25 01 95 05 75 01 81 02 "
              "95 01 75 03 81 01 05 01 09 30 09 31 15 00 26 FF 7F 35 00 46 FF 7F 75 10 95 02 "
              "81 02 05 01 09 38 15 81 25 7F 35 00 45 00 75 08 95 01 81 06 C0 C0",
    "keyboard": "05 01 09 06 A1 01 75 01 95 08 05 07 19 E0 29 E7 15 00 25 01 81 02 95 01 75 "
                "08 81 01 95 05 75 01 05 08 19 01 29 05 91 02 95 01 75 03 91 01 95 06 75 08 "
                "15 00 25 FF 05 07 19 00 29 FF 81 00 C0",
}

# The guest waits for the devices, prints what it found, then reads events.
INIT = r"""
n=0
while [ $n -lt 100 ]; do
  c=$(grep -c 'ZUVO ZUVO USB' /proc/bus/input/devices)
  [ "$c" -ge WANT ] && break
  sleep 0.2; n=$((n+1))
done
echo ZUVO-INPUT-DEVICES-BEGIN
cat /proc/bus/input/devices
echo ZUVO-INPUT-DEVICES-END
for d in /sys/bus/hid/devices/*; do
  echo "ZUVO-HID $(cat $d/uevent | grep HID_NAME=) $(od -An -tx1 -v $d/report_descriptor | tr -d '\n')"
done
echo ZUVO-HID-END
evread &
wait
"""

ABS_X, ABS_Y, REL_X, KEY_A = 0, 1, 0, 30
EV_KEY, EV_REL, EV_ABS = 1, 2, 3


def kit():
    return Kit.from_args(GUESTS, CACHE)


def boot(row, devices, want):
    k = kit()
    initrd = k.initramfs(f"usb-hid-{want}", modules=["uhci_hcd", "usbhid", "hid_generic", "evdev"],
                         programs=["evread"], init=INIT.replace("WANT", str(want)), shell=False)
    return row.boot(k.asset("vmlinuz-686"), initrd, extra=["-machine", "usb=on"] + devices,
                    zmp=True)


def between(m, begin, end, timeout):
    """The serial text from the line BEGIN to the line END, once END came."""
    m.wait_for(end, timeout)
    text = m.out.decode(errors="replace").replace("\r", "")
    return text[text.rindex(begin):text.rindex(end)]


def listed(m):
    """The guest's input devices by name: (vendor, product)."""
    text = between(m, "ZUVO-INPUT-DEVICES-BEGIN", "ZUVO-INPUT-DEVICES-END", 300)
    found = {}
    for block in text.split("\n\n"):
        name = re.search(r'^N: Name="([^"]*)"', block, re.M)
        ident = re.search(r"^I: Bus=\w+ Vendor=(\w+) Product=(\w+)", block, re.M)
        if name and ident:
            found[name.group(1)] = (ident.group(1), ident.group(2))
    return found


def events(m, start, dev, last, timeout=60):
    """The (type, code, value) events of device DEV after START, up to the
    event LAST."""
    m.wait_for('ZUVO-EV dev="%s" type=%d code=%d value=%d' % ((dev,) + last), timeout)
    pat = re.compile(r'ZUVO-EV dev="%s" type=(\d+) code=(\d+) value=(-?\d+)' % re.escape(dev))
    got = [tuple(int(x) for x in g) for g in pat.findall(m.out[start:].decode(errors="replace"))]
    return got[:got.index(last) + 1]


def row_devices_and_input(tmp):
    with Row("usb-hid", PROG, tmp) as row:
        pcap = os.path.join(row.dir, "tablet.pcap")
        m = boot(row, ["-device", f"usb-tablet,pcap={pcap}", "-device", "usb-kbd",
                       "-device", "usb-mouse"], 3)
        found = listed(m)
        for kind, name in NAMES.items():
            if found.get(name) != ("0627", "0001"):
                raise AssertionError(f"{kind}: {name!r} not listed with 0627:0001: {found}")
        text = between(m, "ZUVO-INPUT-DEVICES-END", "ZUVO-HID-END", 60)
        reports = {}
        for line in re.findall(r"^ZUVO-HID HID_NAME=(.*?)  ?([0-9a-f ]+)$", text, re.M):
            reports[line[0].strip()] = line[1].split()
        for kind, want in REPORTS.items():
            got = " ".join(reports.get(NAMES[kind], [])).upper()
            if got != want:
                raise AssertionError(f"{kind} report descriptor as the guest read it: {got!r}")
        line = m.wait_for(re.compile(r"ZUVO-EV-(READY|FAILED)[^\n]*"), 60)
        if "READY" not in line:
            raise AssertionError(f"the reader did not start: {line!r}")
        c = m.zmp()

        start = len(m.out)
        r = c.cmd("input-send-event", {"events": [
            {"type": "abs", "data": {"axis": "x", "value": 16384}},
            {"type": "abs", "data": {"axis": "y", "value": 8192}}]})
        if r.get("return") != {}:
            raise AssertionError(f"input-send-event abs: {r}")
        got = events(m, start, NAMES["tablet"], (EV_ABS, ABS_Y, 8192))
        if sorted(got) != [(EV_ABS, ABS_X, 16384), (EV_ABS, ABS_Y, 8192)]:
            raise AssertionError(f"tablet events: {got}")

        start = len(m.out)
        r = c.cmd("send-key", {"keys": [{"type": "zcode", "data": "a"}]})
        if r.get("return") != {}:
            raise AssertionError(f"send-key: {r}")
        got = events(m, start, NAMES["keyboard"], (EV_KEY, KEY_A, 0))
        if got != [(EV_KEY, KEY_A, 1), (EV_KEY, KEY_A, 0)]:
            raise AssertionError(f"keyboard events: {got}")

        start = len(m.out)
        r = c.cmd("input-send-event", {"events": [
            {"type": "rel", "data": {"axis": "x", "value": 10}}]})
        if r.get("return") != {}:
            raise AssertionError(f"input-send-event rel: {r}")
        got = events(m, start, NAMES["mouse"], (EV_REL, REL_X, 10))
        if got != [(EV_REL, REL_X, 10)]:
            raise AssertionError(f"mouse events: {got}")
        check_tablet_capture(pcap)


def check_tablet_capture(pcap):
    """tshark reads the tablet's traffic capture: nothing malformed, the
    device descriptor Linux read with the tablet's identity, and the
    interrupt reports the tablet sent."""
    need_tool("tshark", "tshark")
    info = run_tool(["tshark", "-r", pcap, "-T", "fields", "-e", "_ws.col.Info"], "tshark")
    if "Malformed" in info:
        raise AssertionError("tshark found malformed packets in the tablet's capture")
    fields = run_tool(["tshark", "-r", pcap, "-Y", "usb.idVendor", "-T", "fields",
                       "-e", "usb.idVendor", "-e", "usb.idProduct", "-e", "usb.bLength"],
                      "tshark")
    if not any(line.split("\t")[:2] == ["0x0627", "0x0001"] for line in fields.splitlines()):
        raise AssertionError(f"no device descriptor with 0627:0001 in the capture: {fields!r}")
    if "URB_INTERRUPT in" not in info:
        raise AssertionError("no interrupt transfer of the tablet in the capture")


def row_ohci_tablet_and_hub(tmp):
    """Linux's ohci-pci with a tablet on root port 1 and a keyboard behind a
    hub on port 2 of "pci-ohci": both listed, the tablet's report
    descriptor as the guest read it, an absolute move arriving as events,
    also after savevm and loadvm; then a usb-storage disk added on port 3
    and removed at run time."""
    k = kit()
    initrd = k.initramfs("usb-hid-ohci", modules=["ohci_pci", "usbhid", "hid_generic", "evdev"],
                         programs=["evread"], init=INIT.replace("WANT", "2"), shell=False)
    devices = ["-device", "pci-ohci,id=ohci",
               "-device", "usb-tablet,bus=ohci.0,port=1",
               "-device", "usb-hub,bus=ohci.0,port=2",
               "-device", "usb-kbd,bus=ohci.0,port=2.1"]
    with Row("usb-hid-ohci", PROG, tmp) as row:
        # zcow2 images: the scratch drive keeps the snapshot, and savevm
        # wants every writable drive to take one.
        paths = {}
        for name in ("scratch", "late"):
            paths[name] = os.path.join(row.dir, name + ".zcow2")
            with open(paths[name], "wb") as f:
                f.write(zcow2img.pack(b"", 16, size=1 << 20)[0])
        devices += ["-drive", f"if=none,id=s0,format=zcow2,file={paths['scratch']}",
                    "-drive", f"if=none,id=late,format=zcow2,file={paths['late']}"]
        m = row.boot(k.asset("vmlinuz-686"), initrd, extra=devices, zmp=True)
        found = listed(m)
        for kind in ("tablet", "keyboard"):
            if found.get(NAMES[kind]) != ("0627", "0001"):
                raise AssertionError(f"{kind} not listed on OHCI: {found}")
        text = between(m, "ZUVO-INPUT-DEVICES-END", "ZUVO-HID-END", 60)
        reports = {}
        for line in re.findall(r"^ZUVO-HID HID_NAME=(.*?)  ?([0-9a-f ]+)$", text, re.M):
            reports[line[0].strip()] = line[1].split()
        got = " ".join(reports.get(NAMES["tablet"], [])).upper()
        if got != REPORTS["tablet"]:
            raise AssertionError(f"the tablet's report descriptor on OHCI: {got!r}")
        if not re.search(r"usb 1-2\.1: new (full|low)-speed USB device number \d+ using ohci-pci",
                         m.out.decode(errors="replace")):
            raise AssertionError("the keyboard was not found behind the hub:\n" + m.tail())
        line = m.wait_for(re.compile(r"ZUVO-EV-(READY|FAILED)[^\n]*"), 60)
        if "READY" not in line:
            raise AssertionError(f"the reader did not start: {line!r}")
        c = m.zmp()
        start = len(m.out)
        r = c.cmd("input-send-event", {"events": [
            {"type": "abs", "data": {"axis": "x", "value": 16384}},
            {"type": "abs", "data": {"axis": "y", "value": 8192}}]})
        if r.get("return") != {}:
            raise AssertionError(f"input-send-event abs: {r}")
        got = events(m, start, NAMES["tablet"], (EV_ABS, ABS_Y, 8192))
        if sorted(got) != [(EV_ABS, ABS_X, 16384), (EV_ABS, ABS_Y, 8192)]:
            raise AssertionError(f"tablet events on OHCI: {got}")

        # savevm and loadvm of the idle guest: the tablet still reports.
        for line in ("savevm s1", "loadvm s1"):
            r = c.cmd("human-monitor-command", {"command-line": line})
            if r.get("return", "").strip() != "":
                raise AssertionError(f"{line}: {r}")
        start = len(m.out)
        r = c.cmd("input-send-event", {"events": [
            {"type": "abs", "data": {"axis": "x", "value": 1000}},
            {"type": "abs", "data": {"axis": "y", "value": 2000}}]})
        if r.get("return") != {}:
            raise AssertionError(f"input-send-event abs after loadvm: {r}")
        got = events(m, start, NAMES["tablet"], (EV_ABS, ABS_Y, 2000))
        if sorted(got) != [(EV_ABS, ABS_X, 1000), (EV_ABS, ABS_Y, 2000)]:
            raise AssertionError(f"tablet events on OHCI after loadvm: {got}")

        # A USB disk plugged into root port 3 and pulled again at run time.
        r = c.cmd("device_add", {"driver": "usb-storage", "id": "disk", "drive": "late",
                                 "bus": "ohci.0", "port": "3"})
        if r.get("return") != {}:
            raise AssertionError(f"device_add usb-storage: {r}")
        m.wait_for(re.compile(r"usb 1-3: new full-speed USB device number \d+ using ohci-pci"),
                   60)
        m.wait_for(re.compile(r"usb 1-3: Product: ZUVO USB HARDDRIVE"), 60)
        r = c.cmd("device_del", {"id": "disk"})
        if r.get("return") != {}:
            raise AssertionError(f"device_del: {r}")
        m.wait_for(re.compile(r"usb 1-3: USB disconnect, device number \d+"), 60)


def row_usbdevice_tablet(tmp):
    with Row("usbdevice-tablet", PROG, tmp) as row:
        m = boot(row, ["-usbdevice", "tablet"], 1)
        found = listed(m)
        if found.get(NAMES["tablet"]) != ("0627", "0001"):
            raise AssertionError(f"-usbdevice tablet: {found}")


HUB_INIT = r"""
n=0
while [ ! -e /sys/bus/usb/devices/1-1.1.1.1.1 ] && [ $n -lt 150 ]; do sleep 0.2; n=$((n+1)); done
echo "ZUVO-HUB product=$(cat /sys/bus/usb/devices/1-1/product) maxchild=$(cat /sys/bus/usb/devices/1-1/maxchild) fifth=$(cat /sys/bus/usb/devices/1-1.1.1.1.1/product)"
"""


def row_hub_chain(tmp):
    """Five hubs in a chain, then a hub plugged into the second root port
    and removed again while the guest runs."""
    k = kit()
    initrd = k.initramfs("usb-hubs", modules=["uhci_hcd"], init=HUB_INIT)
    chain = []
    port = "1"
    for i in range(5):
        chain += ["-device", f"usb-hub,id=hub{i},port={port}"]
        port += ".1"
    with Row("usb-hubs", PROG, tmp) as row:
        m = row.boot(k.asset("vmlinuz-686"), initrd, extra=["-machine", "usb=on"] + chain,
                     zmp=True)
        line = m.wait_for("ZUVO-HUB ", 300)
        want = "ZUVO-HUB product=ZUVO USB Hub maxchild=8 fifth=ZUVO USB Hub"
        if line.strip() != want:
            raise AssertionError(f"the guest's hubs: {line!r}")
        m.wait_for("ZUVO-INIT-READY", 120)
        c = m.zmp()
        r = c.cmd("device_add", {"driver": "usb-hub", "id": "late", "port": "2"})
        if r.get("return") != {}:
            raise AssertionError(f"device_add usb-hub: {r}")
        m.wait_for(re.compile(r"usb 1-2: new full-speed USB device number \d+ using uhci_hcd"),
                   60)
        m.wait_for(re.compile(r"hub 1-2:1\.0: 8 ports detected"), 60)
        r = c.cmd("device_del", {"id": "late"})
        if r.get("return") != {}:
            raise AssertionError(f"device_del: {r}")
        m.wait_for(re.compile(r"usb 1-2: USB disconnect, device number \d+"), 60)


def row_seabios_hubs(tmp):
    """SeaBIOS's UHCI driver walks two hubs and still tries to boot."""
    with Row("seabios-usb", PROG, tmp) as row:
        m = row.machine(["-m", "64", "-machine", "usb=on", "-device", "usb-hub,port=1",
                         "-device", "usb-hub,port=1.1"])
        m.wait_for("SeaBIOS (version", 120)
        m.wait_for(("Booting from", "No bootable device."), 120)


if __name__ == "__main__":
    sys.exit(run_rows([("hub chain", row_hub_chain), ("seabios hubs", row_seabios_hubs),
                       ("devices and input", row_devices_and_input),
                       ("usbdevice tablet", row_usbdevice_tablet),
                       ("OHCI tablet and hub", row_ohci_tablet_and_hub)],
                      prefix="zuvo-usb-guest-"))

#!/usr/bin/env python3
"""USB mass storage on the PC's UHCI and OHCI controllers under real guest
software.
Linux's uhci-hcd, usb-storage and sd_mod read a 32 MiB image of random
bytes whose md5sum equals the host's, write 1 MiB at an offset that the
host then finds in the image; a FAT image made with mkfs.fat and mcopy
mounts and a file's md5sum matches.  SeaBIOS boots a boot sector from the
USB disk through its own UHCI driver, and the sector prints its marker on
COM1.  Linux's ohci-pci reads (and writes) a usb-storage disk behind a
"pci-ohci" controller, and SeaBIOS boots the sector through its OHCI
driver.  Arguments: the program, the fetch script, the guest directory and
the kit's cache directory."""
import hashlib
import os
import random
import sys

from disk_guest import seabios_usb_boot
from harness import AssetError, Kit, Row, disk_wait, need_tool, run_rows, run_tool

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None

MODULES = ["uhci_hcd", "usb_storage", "sd_mod"]
IMAGE = random.Random(115).randbytes(32 << 20)
WRITE = random.Random(1150).randbytes(1 << 20)
WRITE_AT = 5 << 20
FILE = random.Random(1151).randbytes(700 << 10)

WAIT_DISK = disk_wait("sda") + r"""
[ -b /dev/sda ] || echo ZUVO-NO-DISK
"""

RAW_INIT = WAIT_DISK + r"""
sum=$(md5sum /dev/sda) || dmesg | tail -n 30
echo "ZUVO-MD5 $sum"
dd if=/write.bin of=/dev/sda bs=64k seek=80 conv=notrunc 2>/dev/null && echo ZUVO-WROTE
sync
echo ZUVO-SYNCED
poweroff -f
"""

FAT_INIT = WAIT_DISK + r"""
mkdir -p /mnt
mount -t vfat /dev/sda /mnt || echo ZUVO-MOUNT-FAILED
echo "ZUVO-MD5 $(md5sum /mnt/DATA.BIN)"
umount /mnt
poweroff -f
"""

def kit():
    return Kit.from_args(GUESTS, CACHE)


def usb_disk(path, extra=""):
    return ["-machine", "usb=on", "-drive", f"if=none,id=u,format=raw,file={path}",
            "-device", f"usb-storage,drive=u{extra}"]


def md5_line(m):
    line = m.wait_for("ZUVO-MD5 ", 300)
    text = m.out.decode(errors="replace")
    if "ZUVO-NO-DISK" in text or "ZUVO-MOUNT-FAILED" in text:
        raise AssertionError("the guest found no USB disk:\n" + m.tail())
    return line


def row_raw(tmp):
    k = kit()
    with Row("usb-storage-raw", PROG, tmp) as row:
        initrd = k.initramfs("usb-storage-raw", modules=MODULES, files={"write.bin": WRITE},
                             init=RAW_INIT, shell=False)
        img = os.path.join(row.dir, "disk.img")
        with open(img, "wb") as f:
            f.write(IMAGE)
        pcap = os.path.join(row.dir, "storage.pcap")
        m = row.boot(k.asset("vmlinuz-686"), initrd, memory="256",
                     extra=usb_disk(img, f",pcap={pcap}"))
        want = hashlib.md5(IMAGE).hexdigest()
        line = md5_line(m)
        if want not in line:
            raise AssertionError(f"the guest's md5sum of /dev/sda is {line!r}, the host's "
                                 f"{want}:\n{m.tail()}")
        m.wait_for("ZUVO-WROTE", 300)
        m.wait_for("ZUVO-SYNCED", 300)
        m.proc.wait(120)
        with open(img, "rb") as f:
            f.seek(WRITE_AT)
            got = f.read(len(WRITE))
        if got != WRITE:
            raise AssertionError("the guest's 1 MiB write is not in the image at 5 MiB")
        check_storage_capture(pcap)


def check_storage_capture(pcap):
    """tshark reads the traffic capture: no malformed packet, the SCSI
    commands Linux sent, and a good command status for every command
    block the commands that matter came in."""
    need_tool("tshark", "tshark")
    info = run_tool(["tshark", "-r", pcap, "-T", "fields", "-e", "_ws.col.Info"], "tshark")
    # Data endpoints are recorded a packet at a time, so a SCSI response
    # longer than one 64-byte packet reaches the SCSI dissector in pieces,
    # which it marks as malformed; every other record must decode.
    bad = [line for line in info.splitlines()
           if "Malformed" in line and "SCSI: Data In" not in line]
    if bad:
        raise AssertionError(f"tshark found malformed packets in the capture: {bad[:5]}")
    for command in ("Inquiry", "Read Capacity(10)", "Read(10)", "Write(10)"):
        if f"SCSI: {command}" not in info:
            raise AssertionError(f"no {command} command in the capture")
    # Each wrapper's tag with its command and the status its answer gave.
    rows = run_tool(["tshark", "-r", pcap, "-Y", "usbms", "-T", "fields", "-E", "separator=|",
                     "-e", "usbms.dCBWSignature", "-e", "usbms.dCBWTag",
                     "-e", "usbms.dCSWStatus", "-e", "_ws.col.Info"], "tshark")
    commands, statuses = {}, {}
    for line in rows.splitlines():
        sig, tag, status, what = (line.split("|") + ["", "", "", ""])[:4]
        if sig.lower() in ("0x43425355", "1128420181"):
            commands[tag] = what
        elif status:
            statuses[tag] = int(status, 0)
    if not commands:
        raise AssertionError("no command block wrappers in the capture")
    for tag, what in commands.items():
        if tag not in statuses:
            raise AssertionError(f"command block {tag} ({what}) got no status")
        if any(c in what for c in ("Inquiry", "Read Capacity", "Read(10)", "Write(10)")) and \
                statuses[tag] != 0:
            raise AssertionError(f"{what}: status {statuses[tag]}")


OHCI_MODULES = ["ohci_pci", "usb_storage", "sd_mod"]
OHCI_IMAGE = random.Random(147).randbytes(8 << 20)

OHCI_INIT = WAIT_DISK + r"""
echo "ZUVO-PRODUCT $(cat /sys/bus/usb/devices/1-1/product) on $(cat /sys/bus/usb/devices/usb1/product)"
echo "ZUVO-SHA256 $(sha256sum /dev/sda)"
dd if=/write.bin of=/dev/sda bs=64k seek=80 conv=notrunc 2>/dev/null && echo ZUVO-WROTE
sync
echo ZUVO-SYNCED
poweroff -f
"""


def row_ohci(tmp):
    """ohci-pci enumerates a usb-storage disk on its own root hub; the
    guest's sha256 of the disk equals the host's, and its 1 MiB write is in
    the image after power-off."""
    k = kit()
    with Row("usb-storage-ohci", PROG, tmp) as row:
        initrd = k.initramfs("usb-storage-ohci", modules=OHCI_MODULES,
                             files={"write.bin": WRITE}, init=OHCI_INIT, shell=False)
        img = os.path.join(row.dir, "disk.img")
        with open(img, "wb") as f:
            f.write(OHCI_IMAGE)
        m = row.boot(k.asset("vmlinuz-686"), initrd, memory="256",
                     extra=["-device", "pci-ohci,id=ohci",
                            "-drive", f"if=none,id=u,format=raw,file={img}",
                            "-device", "usb-storage,bus=ohci.0,drive=u"])
        product = m.wait_for("ZUVO-PRODUCT ", 120)
        if product.strip() != "ZUVO-PRODUCT ZUVO USB HARDDRIVE on OHCI PCI host controller":
            raise AssertionError(f"the guest's USB device in sysfs: {product!r}\n{m.tail()}")
        line = m.wait_for("ZUVO-SHA256 ", 120)
        if "ZUVO-NO-DISK" in m.out.decode(errors="replace"):
            raise AssertionError("the guest found no USB disk on OHCI:\n" + m.tail())
        want = hashlib.sha256(OHCI_IMAGE).hexdigest()
        if want not in line:
            raise AssertionError(f"the guest's sha256 of /dev/sda is {line!r}, the host's "
                                 f"{want}:\n{m.tail()}")
        m.wait_for("ZUVO-WROTE", 120)
        m.wait_for("ZUVO-SYNCED", 120)
        m.proc.wait(120)
        with open(img, "rb") as f:
            f.seek(WRITE_AT)
            got = f.read(len(WRITE))
        if got != WRITE:
            raise AssertionError("the guest's 1 MiB write is not in the image at 5 MiB:\n" +
                                 m.tail())


def row_fat(tmp):
    need_tool("mkfs.fat", "dosfstools")
    need_tool("mcopy", "mtools")
    k = kit()
    initrd = k.initramfs("usb-storage-fat", modules=MODULES + ["vfat", "nls_cp437", "nls_ascii",
                                                               "nls_iso8859-1"],
                         init=FAT_INIT, shell=False)
    with Row("usb-storage-fat", PROG, tmp) as row:
        data = os.path.join(row.dir, "data.bin")
        with open(data, "wb") as f:
            f.write(FILE)
        img = os.path.join(row.dir, "fat.img")
        run_tool(["mkfs.fat", "-C", img, str(16 << 10)], "mkfs.fat")
        run_tool(["mcopy", "-i", img, data, "::DATA.BIN"], "mcopy DATA.BIN")
        pcap = os.path.join(row.dir, "storage.pcap")
        m = row.boot(k.asset("vmlinuz-686"), initrd, memory="256",
                     extra=usb_disk(img, f",pcap={pcap}"))
        want = hashlib.md5(FILE).hexdigest()
        line = md5_line(m)
        if f"{want}  /mnt/DATA.BIN" not in line:
            raise AssertionError(f"the guest's md5sum of the file is {line!r}, the host's {want}")


def row_seabios(tmp):
    with Row("usb-storage-seabios", PROG, tmp) as row:
        seabios_usb_boot(row, "ZUVO-BOOTED-FROM-USB-STORAGE",
                         ["-machine", "usb=on", "-device", "usb-storage,drive=u,bootindex=1"])


def row_seabios_ohci(tmp):
    """SeaBIOS's OHCI driver boots the sector from usb-storage on pci-ohci."""
    with Row("usb-storage-seabios-ohci", PROG, tmp) as row:
        seabios_usb_boot(row, "ZUVO-BOOTED-FROM-USB-STORAGE-ON-OHCI",
                         ["-device", "pci-ohci,id=ohci",
                          "-device", "usb-storage,bus=ohci.0,drive=u,bootindex=1"])

if __name__ == "__main__":
    sys.exit(run_rows([("Linux reads and writes a raw USB disk", row_raw),
                       ("Linux mounts a FAT USB disk", row_fat),
                       ("SeaBIOS boots from USB storage", row_seabios),
                       ("Linux reads and writes a USB disk on OHCI", row_ohci),
                       ("SeaBIOS boots from USB storage on OHCI", row_seabios_ohci)],
                      prefix="zuvo-usb-storage-"))

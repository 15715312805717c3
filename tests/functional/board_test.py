#!/usr/bin/env python3
"""The default board as the firmware sees it, read through the test
protocol server of the real program: the BIOS mapping, ports 0x80 and 0x92,
the CMOS bytes, the firmware-configuration items and files, the ACPI
tables (with the DSDT's PCI and CPU hot-plug parts checked part by part,
acpi_dsl.py, and a user SLIC table's OEM ids in the FADT and RSDT); and the
start-up refusals of the board's options, each with its message and
status 1."""
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

import acpi_dsl

PROG = sys.argv[1]
NAME = os.path.basename(PROG)
BIOS = "/usr/share/seabios/bios-256k.bin"
BASE = ["-nodefaults", "-display", "none"]


class Session:
    """The program with the test protocol server connected to us."""

    def __init__(self, args, workdir):
        path = os.path.join(workdir, "ztest.sock")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        listener.listen(1)
        self.p = subprocess.Popen([PROG] + BASE + args + ["-accel", "ztest", "-ztest",
                                                          "unix:" + path, "-ztest-log", "none"],
                                  cwd=workdir, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        listener.settimeout(60)
        self.conn, _ = listener.accept()
        self.conn.settimeout(60)
        listener.close()
        self.buf = b""

    def ask(self, request):
        self.conn.sendall((request + "\n").encode())
        while b"\n" not in self.buf:
            data = self.conn.recv(65536)
            if not data:
                raise EOFError(f"connection closed at {request!r}")
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        reply = line.decode()
        if not reply.startswith("OK"):
            raise RuntimeError(f"{request!r} -> {reply!r}")
        return reply

    def value(self, request):
        return int(self.ask(request).split()[1], 16)

    def memory(self, addr, size):
        out = b""
        for a in range(addr, addr + size, 4096):
            n = min(4096, addr + size - a)
            out += bytes.fromhex(self.ask(f"read {a:#x} {n}").split()[1][2:])
        return out

    def cmos(self, index):
        self.ask(f"outb 0x70 {index:#x}")
        return self.value("inb 0x71")

    def fw_cfg(self, key, size):
        if size <= 64:
            self.ask(f"outw 0x510 {key:#x}")
            return bytes(self.value("inb 0x511") for _ in range(size))
        # Larger items through DMA, as the firmware reads them: a descriptor
        # (select and read, length, address; big-endian) at 0x10000, the
        # data to 0x20000.
        desc = struct.pack(">IIQ", key << 16 | 0x08 | 0x02, size, 0x20000)
        self.ask(f"write 0x10000 16 0x{desc.hex()}")
        self.ask("outl 0x514 0")
        self.ask(f"outl 0x518 {struct.unpack('<I', struct.pack('>I', 0x10000))[0]:#x}")
        control = self.memory(0x10000, 4)
        if control != bytes(4):
            raise RuntimeError(f"fw_cfg DMA of {key:#x} ended with {control.hex()}")
        return self.memory(0x20000, size)

    def fw_cfg_files(self):
        count = struct.unpack(">I", self.fw_cfg(0x19, 4))[0]
        files = {}
        for _ in range(count):
            size, select, _, name = struct.unpack(">IHH56s", bytes(
                self.value("inb 0x511") for _ in range(64)))
            files[name.rstrip(b"\0").decode()] = (select, size)
        return files

    def fw_cfg_file(self, name):
        select, size = self.fw_cfg_files()[name]
        return self.fw_cfg(select, size)

    def stop(self):
        self.p.terminate()
        self.p.communicate(timeout=60)


def check(problems, what, got, want):
    if got != want:
        problems.append(f"{what}: got {got!r}, want {want!r}")


def default_board(s):
    problems = []
    check(problems, "port 0x80", s.value("inb 0x80"), 0xff)
    image = open(BIOS, "rb").read()
    check(problems, "BIOS at the top of 4 GiB", s.memory(0x100000000 - len(image), len(image)),
          image)
    check(problems, "BIOS top below 1 MiB", s.memory(0xe0000, 0x20000), image[-0x20000:])
    # The ROM is read-only.
    s.ask("writel 0xfffffff0 0")
    check(problems, "BIOS after a write", s.memory(0xfffffff0, 16), image[-16:])
    cmos = {0x10: 0, 0x12: 0, 0x14: 0x06, 0x15: 0x80, 0x16: 0x02, 0x17: 0xff, 0x18: 0xff,
            0x30: 0xff, 0x31: 0xff, 0x34: 0x00, 0x35: 0x7f, 0x38: 0x30, 0x3d: 0x12, 0x5b: 0,
            0x5c: 0, 0x5d: 0, 0x5f: 0}
    for index, want in cmos.items():
        check(problems, f"CMOS {index:#x}", s.cmos(index), want)
    # The signature the shipped firmware compares its detection reads with.
    check(problems, "fw_cfg signature", s.fw_cfg(0x00, 4), bytes([0x51, 0x45, 0x4D, 0x55]))
    check(problems, "CPU count", s.fw_cfg(0x05, 2), b"\x01\x00")
    check(problems, "APIC ID limit", s.fw_cfg(0x0f, 2), b"\x01\x00")
    check(problems, "RAM size", s.fw_cfg(0x03, 8), struct.pack("<Q", 2 << 30))
    check(problems, "IRQ 0 override", s.fw_cfg(0x8002, 4), b"\x01\x00\x00\x00")
    check(problems, "NUMA map", s.fw_cfg(0x0d, 16), bytes(16))
    hpet = s.fw_cfg(0x8004, 121)
    check(problems, "HPET record count and address", (hpet[0], hpet[5:13]),
          (1, struct.pack("<Q", 0xfed00000)))
    files = s.fw_cfg_files()
    check(problems, "e820", s.fw_cfg_file("etc/e820"), struct.pack("<QQI", 0, 2 << 30, 1))
    check(problems, "feature-control file", "etc/msr_feature_control" in files, False)
    check(problems, "serial console file without a serial port", "etc/sercon-port" in files,
          False)
    for name in ["etc/smbios/smbios-tables", "etc/smbios/smbios-anchor"]:
        check(problems, name, name in files, True)
    # HPET and IO-APIC windows answer.
    check(problems, "HPET capabilities", s.value("readl 0xfed00000") & 0xffff, 0xa201)
    s.ask("writel 0xfec00000 1")
    check(problems, "IO-APIC version", s.value("readl 0xfec00010") & 0xff, 0x20)
    # Port 92: bit 1 is kept; setting bit 0 resets the machine, which
    # clears bit 0 again.
    s.ask("outb 0x92 0x02")
    check(problems, "port 92 after 0x02", s.value("inb 0x92"), 0x02)
    s.ask("outb 0x92 0x03")
    for _ in range(200):
        if s.value("inb 0x92") == 0x02:
            break
        time.sleep(0.01)
    check(problems, "port 92 after the reset", s.value("inb 0x92"), 0x02)
    return problems


# ---- ACPI and SMBIOS ----------------------------------------------------------------

def pci_config_write(s, devfn, reg, value, size):
    s.ask(f"outl 0xcf8 {0x80000000 | devfn << 8 | (reg & 0xfc):#x}")
    s.ask(f"out{ {1: 'b', 2: 'w', 4: 'l'}[size] } {0xcfc + (reg & 3):#x} {value:#x}")


def program_pm_base(s, base):
    """Does what the firmware does: the power-management function (00:01.3)
    gets its I/O base and decodes it."""
    pci_config_write(s, 0x0b, 0x40, base | 1, 4)
    pci_config_write(s, 0x0b, 0x80, 1, 1)


def acpi_tables(s):
    """The tables the loader commands name, with the checksums the firmware
    would fill in: {signature: bytes}."""
    loader = s.fw_cfg_file("etc/table-loader")
    blob = bytearray(s.fw_cfg_file("etc/acpi/tables"))
    tables = {}
    for i in range(0, len(loader), 128):
        command, = struct.unpack("<I", loader[i:i + 4])
        if command != 3 or loader[i + 4:i + 60].rstrip(b"\0") != b"etc/acpi/tables":
            continue
        offset, start, length = struct.unpack("<III", loader[i + 60:i + 72])
        blob[offset] = 0
        blob[offset] = (-sum(blob[start:start + length])) & 0xff
        tables[bytes(blob[start:start + 4]).decode()] = bytes(blob[start:start + length])
    # The FACS has no checksum command: it follows the FADT's pointer.
    return tables


def disassemble(problems, workdir, tables):
    """Every table must disassemble under iasl with no error or warning;
    returns the DSDT's text."""
    texts = {}
    for sig, data in tables.items():
        path = os.path.join(workdir, sig + ".dat")
        with open(path, "wb") as f:
            f.write(data)
        r = subprocess.run(["iasl", "-d", path], cwd=workdir, capture_output=True, text=True,
                           timeout=120)
        noise = [l for l in (r.stdout + r.stderr).splitlines()
                 if "Error" in l or "Warning" in l or "rror(s)" in l and " 0 Error" not in l]
        if r.returncode != 0 or noise:
            problems.append(f"iasl {sig}: status {r.returncode}: {noise}")
        with open(os.path.join(workdir, sig + ".dsl")) as f:
            texts[sig] = f.read()
    return texts


def acpi(workdir):
    def body(s):
        problems = []
        program_pm_base(s, 0x600)
        tables = acpi_tables(s)
        check(problems, "tables", sorted(tables), ["APIC", "DSDT", "FACP", "HPET", "RSDT",
                                                   "WAET"])
        check(problems, "tables blob size", s.fw_cfg_files()["etc/acpi/tables"][1] % 0x20000, 0)
        check(problems, "loader blob size", s.fw_cfg_files()["etc/table-loader"][1] % 4096, 0)
        check(problems, "RSDP", s.fw_cfg_file("etc/acpi/rsdp")[:16], b"RSD PTR \0BOCHS \0")
        texts = disassemble(problems, workdir, tables)
        fadt = tables["FACP"]
        check(problems, "FADT revision", fadt[8], 1)
        check(problems, "FADT flags", struct.unpack("<I", fadt[112:116])[0], 0x80a5)
        check(problems, "FADT PM1a event block", struct.unpack("<I", fadt[56:60])[0], 0x600)
        madt = tables["APIC"]
        check(problems, "MADT local APIC address and flags", struct.unpack("<II", madt[36:44]),
              (0xfee00000, 1))
        want = (bytes([0, 8, 0, 0, 1, 0, 0, 0]) + bytes([1, 12, 0, 0]) +
                struct.pack("<II", 0xfec00000, 0) + bytes([2, 10, 0, 0]) + struct.pack("<IH", 2, 0))
        for irq in (5, 9, 10, 11):
            want += bytes([2, 10, 0, irq]) + struct.pack("<IH", irq, 0xd)
        want += bytes([4, 6, 0xff, 0, 0, 1])
        check(problems, "MADT entries", madt[44:], want)
        dsdt = texts["DSDT"]
        for prt in ["0xFFFF, \n                        Zero, \n                        LNKD",
                    "0xFFFF, \n                        One, \n                        LNKA",
                    "0x0001FFFF, \n                        Zero, \n                        LNKS",
                    "0x0001FFFF, \n                        One, \n                        LNKB",
                    "0x001FFFFF, \n                        0x03, \n                        LNKB"]:
            check(problems, "_PRT entry " + prt.split(",")[0], prt in dsdt, True)
        for name in ["Name (_S3, Package", "Name (_S5, Package", "Device (FWCF)",
                     "Device (HPET)", "Device (LNKS)", "Field (PCI0.S08.P40C"]:
            check(problems, name, name in dsdt, True)
        # Built once until the next reset, which the next read follows.
        program_pm_base(s, 0xb000)
        check(problems, "FADT before the reset", acpi_tables(s)["FACP"][56:60],
              struct.pack("<I", 0x600))
        s.ask("outb 0xcf9 0x06")
        time.sleep(0.5)
        program_pm_base(s, 0xb000)
        check(problems, "FADT after the reset", acpi_tables(s)["FACP"][56:60],
              struct.pack("<I", 0xb000))
        return problems
    return body


def hotplug_aml(workdir, fixed_slots, bridges=None):
    """The DSDT's PCI and CPU hot-plug parts, checked part by part against
    the order the board writes them, the slots of the root bus (all but
    FIXED_SLOTS may be ejected) and of the buses behind BRIDGES (as
    acpi_dsl.bus_problems takes them) and the CPU's MADT entry."""
    def body(s):
        problems = []
        program_pm_base(s, 0x600)
        tables = acpi_tables(s)
        path = os.path.join(workdir, "hotplug-DSDT.dat")
        with open(path, "wb") as f:
            f.write(tables["DSDT"])
        dsl, noise = acpi_dsl.disassemble(path)
        problems += [f"iasl: {n}" for n in noise]
        problems += acpi_dsl.dsdt_problems(dsl, tables["APIC"], fixed_slots, bridges)
        return problems
    return body


def no_pci_hotplug(workdir):
    """Without hot-plug on the root bus and behind bridges: no register
    block, slots, notification method or GPE bit 1 method; the CPU parts
    stay."""
    def body(s):
        problems = []
        program_pm_base(s, 0x600)
        tables = acpi_tables(s)
        dsdt = acpi_dsl.Dsdt(disassemble(problems, workdir, tables)["DSDT"])
        for name in ["PCST", "BLCK", "PCNT", "DVNT", "BSEL", "PHPR", "S10._EJ0"]:
            check(problems, name, "\\_SB.PCI0." + name in dsdt.index, False)
        check(problems, "_E01", "\\_GPE._E01" in dsdt.index, False)
        check(problems, "EDSM", "\\_SB.PCI0.EDSM" in dsdt.index, True)
        problems += acpi_dsl.cpu_hotplug_problems(
            dsdt, acpi_dsl.madt_local_apic_entries(tables["APIC"]))
        return problems
    return body


def slic_oem(workdir):
    """A user SLIC table gives the FADT and the RSDT its OEM ids; the other
    tables and the RSDP keep the machine's."""
    def body(s):
        problems = []
        program_pm_base(s, 0x600)
        tables = acpi_tables(s)
        for sig in ["FACP", "RSDT"]:
            check(problems, f"{sig} OEM ids", tables[sig][10:24], b"LENOVOTP-R0W\0\0")
        for sig in ["DSDT", "APIC", "HPET", "WAET"]:
            check(problems, f"{sig} OEM ids", tables[sig][10:24], b"BOCHS BXPC    ")
        check(problems, "RSDP OEM id", s.fw_cfg_file("etc/acpi/rsdp")[9:15], b"BOCHS ")
        return problems
    return body


def no_s3(workdir):
    def body(s):
        problems = []
        program_pm_base(s, 0x600)
        texts = disassemble(problems, workdir, acpi_tables(s))
        check(problems, "_S3", "_S3" in texts["DSDT"], False)
        check(problems, "_S5", "Name (_S5, Package" in texts["DSDT"], True)
        return problems
    return body


def no_acpi(s):
    problems = []
    files = s.fw_cfg_files()
    for name in ["etc/acpi/tables", "etc/table-loader", "etc/acpi/rsdp"]:
        check(problems, name, name in files, False)
    return problems


def smbios(workdir):
    """The SMBIOS entry point and tables as dmidecode reads a dump: the entry
    point at 0 with the table address 32, the table at 32."""
    def body(s):
        problems = []
        anchor = bytearray(s.fw_cfg_file("etc/smbios/smbios-anchor"))
        table = s.fw_cfg_file("etc/smbios/smbios-tables")
        if anchor[:4] == b"_SM_":
            struct.pack_into("<I", anchor, 0x18, 32)
            anchor[0x15] = 0
            anchor[0x15] = (-sum(anchor[0x10:0x1f])) & 0xff
            anchor[4] = 0
            anchor[4] = (-sum(anchor[:anchor[5]])) & 0xff
        else:
            struct.pack_into("<Q", anchor, 0x10, 32)
            anchor[5] = 0
            anchor[5] = (-sum(anchor[:anchor[6]])) & 0xff
        path = os.path.join(workdir, "smbios.dump")
        with open(path, "wb") as f:
            f.write(bytes(anchor).ljust(32, b"\0") + table)
        # dmidecode lives in /usr/sbin, which a user's PATH often leaves out.
        dmidecode = shutil.which("dmidecode",
                                 path=os.environ.get("PATH", os.defpath) + ":/usr/sbin:/sbin")
        r = subprocess.run([dmidecode or "dmidecode", "--from-dump", path], capture_output=True,
                           text=True, timeout=60)
        check(problems, "dmidecode status", r.returncode, 0)
        for line in ["\tManufacturer: ZUVO\n", "\tProduct Name: Standard PC (i440FX + PIIX, 1996)\n",
                     "\tVersion: pc-i440fx-11.2\n", "\tSize: 2 GB\n"]:
            check(problems, f"dmidecode {line.strip()!r}", line in r.stdout, True)
        check(problems, "dmidecode complaints", [l for l in r.stdout.splitlines()
                                                 if "Invalid" in l or "wrong" in l], [])
        return problems
    return body


def keyboard_controller(present):
    def body(s):
        problems = []
        # Nothing answers an absent controller's status port or port 92.
        check(problems, "i8042 status port answers", s.value("inb 0x64") != 0xff, present)
        check(problems, "port 92 answers", s.value("inb 0x92") != 0xff, present)
        return problems
    return body


def largest_ram(s):
    problems = []
    check(problems, "RAM size", s.fw_cfg(0x03, 8), struct.pack("<Q", 0xe0000000))
    check(problems, "e820", s.fw_cfg_file("etc/e820"), struct.pack("<QQI", 0, 0xe0000000, 1))
    check(problems, "CMOS 0x34-0x35", (s.cmos(0x34), s.cmos(0x35)), (0x00, 0xdf))
    return problems


def no_hpet(s):
    problems = []
    check(problems, "HPET window", s.value("readl 0xfed00000") & 0xffff == 0xa201, False)
    check(problems, "HPET record count", s.fw_cfg(0x8004, 1), b"\xff")
    return problems


def boot_order(s):
    problems = []
    check(problems, "CMOS 0x3d", s.cmos(0x3d), 0x32)
    check(problems, "CMOS 0x38", s.cmos(0x38), 0x41)
    return problems


def serial_console(s):
    problems = []
    check(problems, "etc/sercon-port", s.fw_cfg_file("etc/sercon-port"),
          struct.pack("<Q", 0x3f8))
    return problems


def small_bios(image):
    def body(s):
        problems = []
        check(problems, "64 KiB BIOS at 0xffff0000", s.memory(0xffff0000, 0x10000), image)
        check(problems, "64 KiB BIOS below 1 MiB", s.memory(0xf0000, 0x10000), image)
        return problems
    return body


def floppy(workdir):
    """One 1.44 MB drive: its type in CMOS 0x10, one drive in the equipment
    byte, and FDC0 in the DSDT with FLPA's _FDI and no FLPB."""
    def body(s):
        problems = []
        check(problems, "CMOS 0x10", s.cmos(0x10), 0x40)
        check(problems, "equipment byte", s.cmos(0x14), 0x07)
        program_pm_base(s, 0x600)
        dsdt = disassemble(problems, workdir, acpi_tables(s))["DSDT"]
        # The disassembly's comments out, its layout folded to single spaces.
        compact = " ".join(re.sub(r"//[^\n]*|/\*.*?\*/", "", dsdt).split())
        for want in ["Device (FDC0)", 'Name (_HID, EisaId ("PNP0700"))',
                     "IO (Decode16, 0x03F2, 0x03F2, 0x00, 0x04, )",
                     "IO (Decode16, 0x03F7, 0x03F7, 0x00, 0x01, )", "IRQNoFlags () {6}",
                     "DMA (Compatibility, NotBusMaster, Transfer8, ) {2}", "Device (FLPA)",
                     "Name (_FDI, Package (0x10) { Zero, 0x04, 0x52, 0x18, One, 0xAF, 0x02, "
                     "0x25, 0x02, 0x12, 0x1B, 0xFF, 0x6C, 0xF6, 0x0F, 0x08 })",
                     "Name (_FDE, Buffer (0x14) { 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, "
                     "0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, "
                     "0x00 })"]:
            check(problems, want, want in compact, True)
        check(problems, "FLPB", "FLPB" in dsdt, False)
        return problems
    return body


def sessions(workdir):
    fd = os.path.join(workdir, "fd.img")
    with open(fd, "wb") as f:
        f.truncate(1474560)
    small = bytes((i * 7) & 0xff for i in range(0x10000))
    slic = os.path.join(workdir, "slic.bin")
    with open(slic, "wb") as f:
        f.write(bytes(range(64)))
    small_path = os.path.join(workdir, "small.bin")
    with open(small_path, "wb") as f:
        f.write(small)
    return [
        ("default board", [], default_board),
        ("3.5 GiB of RAM", ["-m", "3584"], largest_ram),
        ("hpet=off", ["-machine", "hpet=off"], no_hpet),
        ("boot order and fd-bootchk", ["-boot", "order=cdn", "-machine", "fd-bootchk=off"],
         boot_order),
        ("serial console", ["-serial", "null"], serial_console),
        ("64 KiB BIOS", ["-bios", small_path], small_bios(small)),
        ("ACPI tables", [], acpi(workdir)),
        ("ACPI without S3", ["-global", "PIIX4_PM.disable_s3=1"], no_s3(workdir)),
        ("acpi=off", ["-machine", "acpi=off"], no_acpi),
        # The host bridge in slot 0 and the south bridge's functions in slot
        # 1 cannot be unplugged; every other slot is a hot-plug slot.
        ("hot-plug AML", [], hotplug_aml(workdir, {0, 1})),
        # A NIC present from the start is a hot-plug slot like the free ones.
        ("hot-plug AML with a NIC in slot 5", ["-device", "e1000,addr=5"],
         hotplug_aml(workdir, {0, 1})),
        # A bridge present from the start gives its bus the next selector and
        # hot-plug slots of its own; the bridge itself stays.
        ("hot-plug AML with a bridge in slot 3",
         ["-device", "pci-bridge,id=br0,chassis_nr=1,addr=3"],
         hotplug_aml(workdir, {0, 1, 3}, {"S18": (1, set())})),
        ("without PCI hot-plug", ["-global", "PIIX4_PM.acpi-root-pci-hotplug=off",
                                  "-global", "PIIX4_PM.acpi-pci-hotplug-with-bridge-support=off"],
         no_pci_hotplug(workdir)),
        ("SLIC OEM ids", ["-acpitable", f"sig=SLIC,oem_id=LENOVO,oem_table_id=TP-R0W,"
                                        f"data={slic}"], slic_oem(workdir)),
        ("i8042", [], keyboard_controller(True)),
        ("i8042=off, vmport auto", ["-machine", "i8042=off"], keyboard_controller(False)),
        ("SMBIOS", [], smbios(workdir)),
        ("floppy drive", ["-drive", f"if=floppy,file={fd},format=raw"], floppy(workdir)),
    ]


def refusals(workdir):
    odd = os.path.join(workdir, "odd.bin")
    with open(odd, "wb") as f:
        f.write(bytes(100000))
    return [
        (["-m", "3585"], f"{NAME}: XP fork: guest RAM (3759144960 bytes) exceeds 3.5 GiB"),
        (["-machine", "i8042=off,vmport=on"],
         f"{NAME}: vmport requires the i8042 controller to be enabled"),
        (["-bios", odd], f"zuvo: could not load PC BIOS '{odd}'"),
        (["-bios", "nosuch.bin"], "zuvo: could not load PC BIOS 'nosuch.bin'"),
        (["-machine", "max-fw-size=17M"],
         f"{NAME}: User specified max allowed firmware size 17825792 is greater than 16MiB. If "
         "combined firmware size exceeds 16MiB the system may not boot, or experience "
         "intermittentstability issues."),
        (["-boot", "order=cadn"], f"{NAME}: Too many boot devices for PC"),
        (["-machine", "x-south-bridge=piix5"],
         f"{NAME}: Parameter 'x-south-bridge' does not accept value 'piix5'"),
        # The flash's drive and the speaker's audio back end must name ones
        # that exist.
        (["-machine", "pflash0=disk0"],
         f"{NAME}: Property 'cfi.pflash01.drive' can't find value 'disk0'"),
        (["-machine", "pcspk-audiodev=audio0"], f"{NAME}: audiodev 'audio0' not found"),
    ]


def main():
    failed = 0
    total = 0
    with tempfile.TemporaryDirectory() as workdir:
        for args, want in refusals(workdir):
            total += 1
            r = subprocess.run([PROG] + BASE + args + ["-accel", "ztest"], cwd=workdir,
                               stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               timeout=120)
            first = r.stderr.splitlines()[0] if r.stderr else ""
            if r.returncode != 1 or first != want:
                failed += 1
                print(f"FAIL {args}: status {r.returncode}, stderr {r.stderr!r}")
            else:
                print(f"ok   {args}")
        for name, args, body in sessions(workdir):
            total += 1
            s = Session(args, workdir)
            try:
                problems = body(s)
            except Exception as e:
                problems = [f"{type(e).__name__}: {e}"]
            finally:
                s.stop()
            os.unlink(os.path.join(workdir, "ztest.sock"))
            if problems:
                failed += 1
                print(f"FAIL {name}: " + "; ".join(problems))
            else:
                print(f"ok   {name}")
    print(f"{total - failed}/{total} passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The default board as the firmware sees it, read through the test
protocol server of the real program: the BIOS mapping, ports 0x80 and 0x92,
the CMOS bytes, the firmware-configuration items and files; and the
start-up refusals of the board's options, each with its message and
status 1."""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

PROG = sys.argv[1]
NAME = os.path.basename(PROG)
BIOS = "/usr/share/seabios/bios-256k.bin"
# The power-management function is not built yet: the board runs without ACPI.
BASE = ["-nodefaults", "-display", "none", "-machine", "pc,acpi=off"]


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
        self.ask(f"outw 0x510 {key:#x}")
        return bytes(self.value("inb 0x511") for _ in range(size))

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
    check(problems, "fw_cfg signature", s.fw_cfg(0x00, 4), b"QEMU")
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


def sessions(workdir):
    small = bytes((i * 7) & 0xff for i in range(0x10000))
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

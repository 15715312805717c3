#!/usr/bin/env python3
"""The firmware configuration device as Debian's SeaBIOS sees it on the PC
board: for each argument vector, the lines the firmware's debug console
must and must not show by the time it starts booting.  Each run gets its
own empty working directory."""
import os
import subprocess
import sys
import tempfile
import time

PROG = os.path.abspath(sys.argv[1])
BIOS = "/usr/share/seabios/bios-256k.bin"
DONE = "Booting from"  # the firmware has read everything it takes from fw_cfg
FOUND = [" fw_cfg DMA interface supported"]  # printed once the device is found


def option_rom(path):
    """A one-block option ROM that returns at once."""
    rom = bytearray(512)
    rom[0:3] = b"\x55\xaa\x01"
    rom[3] = 0xCB  # retf
    rom[-1] = -sum(rom) & 0xFF
    with open(path, "wb") as f:
        f.write(rom)


# (extra arguments, lines the log must hold, lines it must not)
CASES = [
    # The ACPI tables come through the loader script: the firmware finds
    # the FADT ("FACP") through the RSDT and parses the DSDT.
    ([], FOUND + ["/e820: addr 0x0000000000000000 len 0x0000000080000000 [RAM]",
                  "Copying SMBIOS from ", "table(50434146)=", " (via rsdt)",
                  "ACPI: parse DSDT at "],
     ["Press ESC for boot menu.", "Copying SMBIOS 3.0"]),
    (["-machine", "acpi=off"], FOUND, ["(via rsdt)", "ACPI: parse DSDT"]),
    (["-m", "256"], ["/e820: addr 0x0000000000000000 len 0x0000000010000000 [RAM]"], []),
    # The SMBIOS anchor and tables: the firmware copies a 3.0 entry point
    # only when it takes one from fw_cfg.
    (["-machine", "smbios-entry-point-type=64"], ["Copying SMBIOS 3.0 from "], []),
    # Key 0x0e and "etc/boot-menu-wait".
    (["-boot", "menu=on,splash-time=100"], ["Press ESC for boot menu."], []),
    # "genroms/test.rom" with its boot path in "bootorder", rebuilt at reset.
    (["-option-rom", "test.rom,bootindex=1"],
     ["boot order:\n1: /rom@genroms/test.rom\n", "Running option rom at c000:0003"], []),
    (["-option-rom", "test.rom,bootindex=1", "-boot", "strict=on"],
     ["boot order:\n1: /rom@genroms/test.rom\n2: HALT\n"], []),
    # A "pci-bridge": the firmware numbers its bus, takes its reservations
    # and maps the function behind it through the bridge's I/O window.
    (["-device", "pci-bridge,chassis_nr=1,id=br1,addr=5,bus-reserve=3,io-reserve=8K",
      "-device", "pci-serial,bus=br1,addr=3"],
     [" resource reserve cap: bus = 3", "PCI: subordinate bus = 0x0 -> 0x4",
      "PCI: secondary bus 1 size 00002000 type io",
      "PCI: init bdf=00:05.0 id=1b36:0001", "PCI: init bdf=01:03.0 id=1b36:0002"], []),
]


def run(extra):
    with tempfile.TemporaryDirectory() as d:
        option_rom(os.path.join(d, "test.rom"))
        log = os.path.join(d, "debug.log")
        args = [PROG, "-M", "pc", "-display", "none", "-nodefaults",
                "-chardev", f"file,id=dbg,path={log}",
                "-device", "isa-debugcon,iobase=0x402,chardev=dbg"] + extra
        p = subprocess.Popen(args, cwd=d, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        text = ""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and p.poll() is None:
            if os.path.exists(log):
                with open(log, errors="replace") as f:
                    text = f.read()
                if DONE in text:
                    break
            time.sleep(0.1)
        if p.poll() is None:
            p.kill()
        out = p.communicate()[0].decode(errors="replace")
        return text, out


def main():
    if not os.path.exists(BIOS):
        print(f"{BIOS} is missing: install Debian's seabios package")
        return 1
    failures = 0
    for extra, want, unwanted in CASES:
        text, out = run(extra)
        missing = [w for w in want if w not in text]
        present = [u for u in unwanted if u in text]
        if DONE not in text or missing or present:
            failures += 1
            print(f"FAIL {extra}: missing {missing}, unwanted {present}\n"
                  f"program output:\n{out}\nfirmware log:\n{text}")
        else:
            print(f"ok   {extra}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

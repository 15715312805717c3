#!/usr/bin/env python3
"""The board's firmware in CFI flash: the start-up refusals of flash images
(each with its message and status 1), the memory map of a 256 KiB image in
flash 0 ("info mtree"), Debian's SeaBIOS run from a read-only flash drive,
and the Linux guest with the firmware in flash 0 and a writable 64 KiB
flash 1, where busybox devmem reads the CFI query, programs a byte and
erases a block, found in the host file after power off.

Arguments: the program, the fetch script, the guest directory and the
kit's cache directory."""
import os
import shutil
import subprocess
import sys

from harness import AssetError, Kit, Row, run_rows

PROG = os.path.abspath(sys.argv[1])
NAME = os.path.basename(PROG)
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None
BIOS = "/usr/share/seabios/bios-256k.bin"
BASE = ["-nodefaults", "-display", "none"]

FLASH1 = 0xFFFB0000  # 64 KiB directly below the 256 KiB of flash 0

INIT = r"""
q() { devmem $1 8; }
devmem 0x%(f1)x 8 0x98
echo "ZUVO-QUERY $(q 0x%(q)x) $(q 0x%(r)x) $(q 0x%(y)x)"
devmem 0x%(f1)x 8 0xFF
devmem 0x%(prog)x 8 0x40
devmem 0x%(prog)x 8 0x5A
echo "ZUVO-PROGRAM-STATUS $(q 0x%(prog)x)"
devmem 0x%(prog)x 8 0xFF
echo "ZUVO-PROGRAMMED $(q 0x%(prog)x)"
devmem 0x%(erase)x 8 0x20
devmem 0x%(erase)x 8 0xD0
echo "ZUVO-ERASE-STATUS $(q 0x%(erase)x)"
devmem 0x%(erase)x 8 0xFF
echo ZUVO-FLASH-DONE
poweroff -f
""" % {"f1": FLASH1, "q": FLASH1 + 0x10, "r": FLASH1 + 0x11, "y": FLASH1 + 0x12,
       "prog": FLASH1 + 0x100, "erase": FLASH1 + 0x2000}


def need_bios():
    if not os.path.exists(BIOS):
        raise AssetError(f"{BIOS} is missing: install Debian's seabios")


def image(path, size, fill=b"\0"):
    with open(path, "wb") as f:
        f.write(fill * size)
    return path


def refusal(args, want):
    r = subprocess.run([PROG] + BASE + args + ["-accel", "ztest"], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=120)
    lines = r.stderr.splitlines()
    if r.returncode != 1 or not lines or lines[0] != want:
        raise AssertionError(f"{args}: status {r.returncode}, stderr {r.stderr!r}; "
                             f"wanted {want!r}")
    return lines


def row_refusals(tmp):
    # The block layer counts whole sectors: 256 KiB + 1 byte is 262656.
    odd = image(os.path.join(tmp, "odd.img"), 256 * 1024 + 1)
    lines = refusal(["-drive", f"if=pflash,format=raw,file={odd}"],
                    f"{NAME}: system firmware block device pflash0 has invalid size 262656")
    if lines[1:2] != [f"{NAME}: info: its size must be a non-zero multiple of 0x1000"]:
        raise AssertionError(f"no hint line after the size: {lines}")
    a = image(os.path.join(tmp, "a.img"), 5 << 20)
    b = image(os.path.join(tmp, "b.img"), 5 << 20)
    refusal(["-drive", f"if=pflash,format=raw,file={a}", "-drive",
             f"if=pflash,format=raw,file={b}"],
            f"{NAME}: combined size of system firmware exceeds 8388608 bytes")
    refusal(["-drive", f"if=pflash,format=raw,unit=1,file={a}"],
            f"{NAME}: pflash1 requires pflash0")
    refusal(["-machine", "pflash0=disk0"],
            f"{NAME}: Property 'cfi.pflash01.drive' can't find value 'disk0'")


def row_memory_map(tmp):
    img = image(os.path.join(tmp, "flash.img"), 256 * 1024, b"\xAA")
    r = subprocess.run([PROG] + BASE + ["-S", "-monitor", "stdio", "-drive",
                                        f"if=pflash,format=raw,file={img}"],
                       input="info mtree\nquit\n", capture_output=True, text=True, timeout=120)
    text = r.stdout
    flash = [l for l in text.splitlines() if "system.flash0" in l and "alias" not in l]
    if not any("00000000fffc0000-00000000ffffffff" in l for l in flash):
        raise AssertionError(f"flash 0 is not at 0xFFFC0000: {flash or text[-2000:]}")
    low = [l for l in text.splitlines() if "isa-bios" in l]
    if not any("00000000000e0000-00000000000fffff" in l and "system.flash0" in l and "@" in l
               for l in low):
        raise AssertionError(f"the low window is not the top 128 KiB of flash 0: {low}")
    if "system.flash1" in text:
        raise AssertionError("the unused flash 1 was left in the machine")


def row_seabios(tmp):
    need_bios()
    with Row("pflash-seabios", PROG, tmp) as row:
        m = row.machine(["-m", "64", "-drive", f"if=pflash,format=raw,readonly=on,file={BIOS}"])
        m.wait_for("SeaBIOS (version", 60)
        m.wait_for("No bootable device.", 120)


def row_linux(tmp):
    need_bios()
    k = Kit.from_args(GUESTS, CACHE)
    initrd = k.initramfs("pflash-devmem", init=INIT, shell=False)
    with Row("pflash-linux", PROG, tmp) as row:
        fw = os.path.join(row.dir, "bios.bin")
        shutil.copyfile(BIOS, fw)
        vars_ = image(os.path.join(row.dir, "vars.img"), 64 * 1024, b"\x11")
        m = row.boot(k.asset("vmlinuz-686"), initrd, memory="256",
                     extra=["-drive", f"if=pflash,format=raw,readonly=on,file={fw}",
                            "-drive", f"if=pflash,format=raw,file={vars_}"])
        m.wait_for("SeaBIOS (version", 60)
        query = m.wait_for("ZUVO-QUERY ", 300)
        if "0x51 0x52 0x59" not in query:
            raise AssertionError(f"the CFI query reads {query!r}")
        for marker, want in (("ZUVO-PROGRAM-STATUS ", "0x80"), ("ZUVO-PROGRAMMED ", "0x5A"),
                             ("ZUVO-ERASE-STATUS ", "0x80")):
            line = m.wait_for(marker, 60)
            if want not in line:
                raise AssertionError(f"{line!r}: wanted {want}")
        m.wait_for("ZUVO-FLASH-DONE", 60)
        m.proc.wait(120)
        with open(vars_, "rb") as f:
            data = f.read()
        if data[0x100] != 0x5A:
            raise AssertionError(f"the host file holds 0x{data[0x100]:02x} at the program")
        if data[0x2000:0x3000] != b"\xff" * 0x1000:
            raise AssertionError("the erased block is not 0xFF in the host file")
        if data[0x1000:0x2000] != b"\x11" * 0x1000 or data[0x3000:0x4000] != b"\x11" * 0x1000:
            raise AssertionError("the erase reached beyond its block")


if __name__ == "__main__":
    sys.exit(run_rows([("refusals", row_refusals), ("memory map", row_memory_map),
                       ("SeaBIOS from flash", row_seabios),
                       ("Linux with writable flash 1", row_linux)], prefix="zuvo-pflash-"))

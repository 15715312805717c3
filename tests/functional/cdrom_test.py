#!/usr/bin/env python3
"""The IDE CD-ROM with real peers: SeaBIOS boots an El Torito ISO built by
xorriso with isolinux (SERIAL 0), which starts Debian's 686 kernel with an
initramfs; the guest's sr_mod reads /dev/sr0, mounts it and its sha256sum
of a file equals the host's.  Once by bus-master DMA, once with
libata.dma=0, and once through a CUE sheet naming the ISO ("FILE cd.iso
BINARY", MODE1/2048).  A sheet with a MODE1/2352 data track (sectors
encoded by the ECMA-130 fixture) and a sox AUDIO track with a pregap: the
guest mounts the data track, and a static i386 program prints the TOC,
a CRC-32 of the audio frames and sub-channel positions through the cdrom
driver's ioctls, all matching what the host computes from the files.
GRUB's rescue CD (Debian's grub-rescue-pc) boots
to its menu, on COM1 through SeaBIOS's serial console and on the screen.
Arguments: the program, the fetch script, the guest directory and the
kit's cache directory."""
import hashlib
import os
import random
import shutil
import sys
import time
import wave
import zlib

from harness import AssetError, Kit, Row, disk_wait, drawn_text, need_tool, ocr, run_rows, run_tool, screendump

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None

DATA = random.Random(64).randbytes(5 << 20)

INIT = disk_wait("sr0") + r"""
for f in /sys/class/ata_device/dev*/xfer_mode; do echo "ZUVO-XFER $(cat $f)"; done
mkdir -p /mnt
mount -t iso9660 -o ro /dev/sr0 /mnt || echo ZUVO-MOUNT-FAILED
echo "ZUVO-SUM $(sha256sum /mnt/data.bin)"
umount /mnt
echo ZUVO-DONE
"""

ISOLINUX_CFG = """SERIAL 0 115200
DEFAULT linux
LABEL linux
  KERNEL /boot/vmlinuz
  INITRD /boot/initrd
  APPEND console=ttyS0 no_timer_check
"""


def kit():
    return Kit.from_args(GUESTS, CACHE)


def build_iso(k, directory, dma):
    need_tool("xorriso", "xorriso")
    # Debian's isolinux and syslinux-common, as the fetch script keeps them.
    isolinux = k.asset("cd/isolinux.bin")
    ldlinux = k.asset("cd/syslinux/ldlinux.c32")
    initrd = k.initramfs("cdrom-" + ("dma" if dma else "pio"),
                         modules=["libata" + ("" if dma else " dma=0"), "ata_piix", "cdrom",
                                  "sr_mod", "isofs"],
                         init=INIT, shell=True)
    tree = os.path.join(directory, "tree")
    os.makedirs(os.path.join(tree, "isolinux"), exist_ok=True)
    os.makedirs(os.path.join(tree, "boot"), exist_ok=True)
    shutil.copy(isolinux, os.path.join(tree, "isolinux", "isolinux.bin"))
    shutil.copy(ldlinux, os.path.join(tree, "isolinux", "ldlinux.c32"))
    with open(os.path.join(tree, "isolinux", "isolinux.cfg"), "w") as f:
        f.write(ISOLINUX_CFG)
    shutil.copy(k.asset("vmlinuz-686"), os.path.join(tree, "boot", "vmlinuz"))
    shutil.copy(initrd, os.path.join(tree, "boot", "initrd"))
    with open(os.path.join(tree, "data.bin"), "wb") as f:
        f.write(DATA)
    iso = os.path.join(directory, "cd.iso")
    run_tool(["xorriso", "-as", "mkisofs", "-quiet", "-o", iso, "-b", "isolinux/isolinux.bin",
              "-c", "isolinux/boot.cat", "-no-emul-boot", "-boot-load-size", "4",
              "-boot-info-table", tree], "xorriso")
    shutil.rmtree(tree, ignore_errors=True)
    return iso


def row_boot(dma, sheet):
    def run(tmp):
        k = kit()
        name = "cdrom-eltorito-" + ("dma" if dma else "pio") + ("-cue" if sheet else "")
        with Row(name, PROG, tmp) as row:
            medium = build_iso(k, row.dir, dma)
            if sheet:
                medium = os.path.join(row.dir, "cd.cue")
                with open(medium, "w") as f:
                    f.write('FILE "cd.iso" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n')
            m = row.machine(["-m", "256", "-drive",
                             f"file={medium},format=raw,if=ide,index=2,media=cdrom,readonly=on"])
            m.wait_for("Booting from DVD/CD...", 120)
            m.wait_for("ZUVO-DONE", 300)
            text = m.out.decode(errors="replace")
            want = hashlib.sha256(DATA).hexdigest()
            if f"ZUVO-SUM {want}  /mnt/data.bin" not in text:
                raise AssertionError(f"the guest's sha256sum differs from {want}")
            mode = "ZUVO-XFER XFER_" + ("MW_DMA" if dma else "PIO")
            if mode not in text:
                raise AssertionError(f"no {mode!r} line: the transfer mode is not the one asked for")
    return run


ECMA130 = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "cdrom",
                       "ecma130.py")
# The fixture's EDC comes from Debian's python3-crcmod.
DEBIAN_PYTHON = "/usr/bin/python3"

MIXED_INIT = disk_wait("sr0") + r"""
mkdir -p /mnt
mount -t iso9660 -o ro /dev/sr0 /mnt || echo ZUVO-MOUNT-FAILED
echo "ZUVO-SUM $(sha256sum /mnt/data.bin)"
umount /mnt
cdrom-audio /dev/sr0 @LBAS@
echo ZUVO-DONE
"""


def msf(frames):
    return f"{frames // 4500}:{frames // 75 % 60}:{frames % 75}"


def row_mixed_sheet(tmp):
    """TRACK 01 MODE1/2352 (an ISO's sectors with sync, header, EDC and
    ECC) and TRACK 02 AUDIO from a WAVE file with INDEX 00 two seconds
    before INDEX 01."""
    k = kit()
    need_tool("xorriso", "xorriso")
    need_tool("sox", "sox")
    with Row("cdrom-mixed-sheet", PROG, tmp) as row:
        tree = os.path.join(row.dir, "tree")
        os.makedirs(tree, exist_ok=True)
        data = DATA[:384 << 10]
        with open(os.path.join(tree, "data.bin"), "wb") as f:
            f.write(data)
        iso = os.path.join(row.dir, "data.iso")
        run_tool(["xorriso", "-as", "mkisofs", "-quiet", "-o", iso, tree], "xorriso")
        if not os.path.exists(DEBIAN_PYTHON):
            raise AssetError(f"no {DEBIAN_PYTHON} (Debian's python3 with python3-crcmod)")
        run_tool([DEBIAN_PYTHON, ECMA130, "encode", "mode1", iso,
                  os.path.join(row.dir, "track1.bin"), "0"], "encoding the MODE1/2352 track")
        wav = os.path.join(row.dir, "audio.wav")
        run_tool(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", "-e", "signed-integer", wav,
                  "synth", "4", "sine", "440", "sine", "661"], "sox")
        with wave.open(wav) as w:
            pcm = w.readframes(w.getnframes())
        data_sectors = os.path.getsize(iso) // 2048
        pregap, audio_frames = 150, len(pcm) // 2352
        if audio_frames != 300 or len(pcm) % 2352:
            raise AssetError(f"sox made {len(pcm)} bytes of audio, not 300 CD frames")
        cue = os.path.join(row.dir, "cd.cue")
        with open(cue, "w") as f:
            f.write('FILE "track1.bin" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n'
                    'FILE "audio.wav" WAVE\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n'
                    '    INDEX 01 00:02:00\n')
        track2 = data_sectors + pregap
        leadout = data_sectors + audio_frames
        # Sub-channel positions in track 2's pregap and after its INDEX 01
        # (the driver reads audio with READ CD of expected type CD-DA, which
        # a data track refuses).
        probes = [data_sectors + 5, track2 + 10]
        initrd = k.initramfs("cdrom-mixed", modules=["libata", "ata_piix", "cdrom", "sr_mod",
                                                     "isofs"],
                             programs=["cdrom-audio"],
                             init=MIXED_INIT.replace("@LBAS@", " ".join(map(str, probes))))
        m = row.boot(k.asset("vmlinuz-686"), initrd, extra=[
            "-drive", f"file={cue},format=raw,if=ide,index=2,media=cdrom,readonly=on"])
        m.wait_for("ZUVO-DONE", 300)
        text = m.out.decode(errors="replace").replace("\r", "")
        lines = [l.strip() for l in text.splitlines() if l.startswith("ZUVO-")]
        want = hashlib.sha256(data).hexdigest()
        crc = zlib.crc32(pcm[pregap * 2352:])
        expect = [
            f"ZUVO-SUM {want}  /mnt/data.bin",
            "ZUVO-CD-TOCHDR first=1 last=2",
            "ZUVO-CD-TRACK track=1 ctrl=4 adr=1 lba=0",
            f"ZUVO-CD-TRACK track=2 ctrl=0 adr=1 lba={track2}",
            # The lead-out carries the last track's control.
            f"ZUVO-CD-TRACK track=170 ctrl=0 adr=1 lba={leadout}",
            f"ZUVO-CD-AUDIO track=2 frames={leadout - track2} crc={crc:08x}",
        ]
        # The relative address counts down to INDEX 01 in the pregap.
        for at, index, rel in ((probes[0], 0, track2 - probes[0]),
                               (probes[1], 1, probes[1] - track2)):
            expect.append(f"ZUVO-CD-SUBCHNL at={at} status=21 track=2 index={index} "
                          f"abs={msf(at + 150)} rel={msf(rel)}")
        expect.append("ZUVO-CD-DONE")
        missing = [e for e in expect if e not in lines]
        if missing:
            raise AssertionError(f"missing {missing}; the guest printed {lines}")


def row_grub_rescue(tmp):
    """grub-rescue-cdrom.iso: El Torito boots GRUB's CD image, which reads
    its modules and menu from the ISO file system and shows the menu; GRUB
    draws through the BIOS, which SeaBIOS mirrors on COM1."""
    iso = kit().asset("cd/grub-rescue-cdrom.iso")
    with Row("cdrom-grub-rescue", PROG, tmp) as row:
        m = row.machine(["-m", "256", "-vga", "vmware", "-drive",
                         f"file={iso},format=raw,if=ide,index=2,media=cdrom,readonly=on"],
                        zmp=True)
        m.wait_for("Booting from DVD/CD...", 120)
        m.wait_for(drawn_text("GNU GRUB  version 2"), 120)
        m.wait_for(drawn_text("Memtest86+"), 60)
        m.wait_for(drawn_text("executed automatically in"), 60)
        path = os.path.join(row.dir, "screen.png")
        text = ""
        for _ in range(20):
            text = ocr(screendump(m, path))
            if "GNU GRUB" in text and "Press enter to boot the selected OS" in text:
                return None
            time.sleep(1)
        raise AssertionError(f"the screen shows no GRUB menu; tesseract read {text!r}")


if __name__ == "__main__":
    sys.exit(run_rows([("El Torito ISO by DMA", row_boot(True, False)),
                       ("El Torito ISO by PIO", row_boot(False, False)),
                       ("El Torito through a CUE sheet", row_boot(True, True)),
                       ("MODE1/2352 and AUDIO sheet", row_mixed_sheet),
                       ("GRUB rescue CD", row_grub_rescue)],
                      prefix="zuvo-cdrom-"))

#!/usr/bin/env python3
"""The guest test kit's own rows: each piece of the kit used once the way a
boot row uses it, against the real program where the machine can take part
(direct kernel boot) and against the real host tools for the media and the
display.  Arguments: the program, the fetch script, the guest directory and
the kit's cache directory in the build tree, then, to run only some rows,
their names."""
import gzip
import hashlib
import importlib.util
import lzma
import os
import random
import re
import select
import subprocess
import sys
import time
import zlib

from harness import (IMAGE_TOOL, AssetError, audio_stats, write_wav, Files, Kit, MarkerTimeout, Row, fb_pattern_crc,
                     fb_pattern_image, fields, file_hash, image_difference, ocr, pattern_bytes,
                     pil, run_rows, run_tool, tone_samples)

PROG = sys.argv[1]
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None
KIT = Kit(GUESTS, CACHE) if GUESTS and CACHE else None

HELLO = "hello from the host side\n"
# One mebibyte that no simple pattern repeats, the same on every run.
DATA = random.Random(44).randbytes(1 << 20)


def need_kit():
    if KIT is None:
        raise AssetError("the test was given no guest and cache directories")
    return KIT


def expect(cond, what):
    if not cond:
        raise AssertionError(what)


def floppy_files():
    return {"HELLO.TXT": HELLO, "DATA.BIN": DATA[:100000], "SUB/NOTE.TXT": "in a folder\n"}


def ext_files():
    return {"hello.txt": HELLO, "dir/data.bin": DATA}


def debugfs(image, request, writable=False):
    return run_tool(["debugfs"] + (["-w"] if writable else []) + ["-R", request, image],
                    f"debugfs -R {request!r}")


def row_modules(tmp):
    """A variant that loads vfat (after fat, which it depends on), its code
    pages and loop with a parameter, then mounts the kit's FAT floppy and an
    ext2 image written from the host through loop devices; the monitors
    answer while it runs."""
    kit = need_kit()
    order = [os.path.basename(p) for p in kit.module_order(["vfat", "ext4"])]
    expect(order.index("fat.ko") < order.index("vfat.ko"), f"load order {order}")
    expect(all(order.index(d) < order.index("ext4.ko") for d in ("jbd2.ko", "mbcache.ko",
                                                                 "crc16.ko")),
           f"ext4 before its dependencies: {order}")
    base = kit.ext_image("modules", ext_files())

    def write_note(d):
        # The host's write carries the time it was made: done once for the
        # image it goes to, so the initramfs holding it stays cached.
        ext = kit.working_copy(base, d)
        note = os.path.join(d, "note.txt")
        with open(note, "w") as fh:
            fh.write("written by debugfs\n")
        debugfs(ext, f"write {note} note.txt", writable=True)
        os.unlink(note)
    ext = kit.cached("modules", "ext2-written", os.path.basename(base),
                     [file_hash(base), "note.txt"], write_note)
    with Row("modules", PROG, tmp) as row:
        script = """
cat /proc/modules
echo ZUVO-MAX-LOOP $(cat /sys/module/loop/parameters/max_loop)
losetup /dev/loop0 /floppy.img || exit 10
mount -t vfat -o ro,codepage=437,iocharset=iso8859-1 /dev/loop0 /mnt || exit 11
echo ZUVO-FAT "$(cat /mnt/hello.txt)" "$(cat /mnt/sub/note.txt)" \\
     "$(md5sum < /mnt/data.bin | cut -d" " -f1)"
umount /mnt
losetup /dev/loop1 /ext.img || exit 12
mount -t ext2 -o ro /dev/loop1 /mnt || exit 13
echo ZUVO-EXT "$(cat /mnt/hello.txt)" "$(cat /mnt/note.txt)" \\
     "$(md5sum < /mnt/dir/data.bin | cut -d" " -f1)"
"""
        initrd = kit.initramfs("modules", modules=["vfat", "nls_cp437", "nls_iso8859-1",
                                                   "loop max_loop=2", "ext4",
                                                   "crc32c_generic"],
                               files={"floppy.img": Files.host(kit.floppy("modules",
                                                                          floppy_files())),
                                      "ext.img": Files.host(ext)},
                               init=script, shell=False)
        m = row.boot(kit.asset("vmlinuz-686"), initrd, zmp=True, hmp=True)
        m.wait_for("ZUVO-INIT-MOUNTED", 300)
        for name in ("fat", "vfat", "nls_cp437", "nls_iso8859-1", "loop", "ext4"):
            m.wait_for(re.compile(r"ZUVO-MODULE-(LOADED|FAILED) %s\b" % name), 60)
        m.wait_for("ZUVO-MODULES-DONE", 60)
        m.wait_for("ZUVO-SCRIPT-START", 60)
        mods = {}
        while True:
            line = m.wait_for(re.compile(r"^(\w+ \d+ \d+ .*|ZUVO-MAX-LOOP.*)$", re.M), 60)
            if line.startswith("ZUVO-MAX-LOOP"):
                break
            name, _, _, users = line.split()[:4]
            mods[name] = users
        for name in ("fat", "vfat", "nls_cp437", "nls_iso8859_1", "loop", "ext4", "jbd2"):
            expect(name in mods, f"/proc/modules lists no {name}: {sorted(mods)}")
        expect("vfat" in mods["fat"], f"fat is not used by vfat: {mods['fat']!r}")
        expect("ext4" in mods["jbd2"], f"jbd2 is not used by ext4: {mods['jbd2']!r}")
        expect(line.split()[1:] == ["2"], f"loop's parameter: {line!r}")
        fat = m.wait_for("ZUVO-FAT ", 60)
        want = md5(DATA[:100000])
        expect(fat == f"ZUVO-FAT {HELLO.strip()} in a folder {want}", f"the floppy: {fat!r}")
        ext = m.wait_for("ZUVO-EXT ", 60)
        expect(ext == f"ZUVO-EXT {HELLO.strip()} written by debugfs {md5(DATA)}",
               f"the ext2 image: {ext!r}")
        m.wait_for("ZUVO-SCRIPT-END status=0", 60)
        m.wait_for("ZUVO-INIT-DONE", 60)
        r = m.zmp().cmd("query-status")
        expect(r.get("return", {}).get("status") == "running", f"query-status: {r}")
        status = m.hmp("info status")
        expect("running" in status, f"info status: {status!r}")


def md5(data):
    return hashlib.md5(data).hexdigest()


def row_programs(tmp):
    """The static guest programs in one variant: a TCP transfer over the
    guest's loopback, a block-device read through loop, the frame-buffer
    pattern on the virtual frame buffer and a tone on the dummy sound card
    (snd-dummy needs snd-pcm, which needs snd-timer and snd, which needs
    soundcore); each result line is checked against the host's own."""
    kit = need_kit()
    order = [os.path.basename(p) for p in kit.module_order(["snd-dummy"])]
    expect(order == ["soundcore.ko", "snd.ko", "snd-timer.ko", "snd-pcm.ko", "snd-dummy.ko"],
           f"snd-dummy's load order: {order}")
    tcp_bytes = 3_000_000
    script = f"""
ip link set lo up
tcpxfer recv 5001 > /tmp/recv.log &
n=0; until grep -q LISTENING /tmp/recv.log; do n=$((n+1)); [ $n -gt 600 ] && exit 20; \\
    sleep 0.1; done
tcpxfer send 127.0.0.1 5001 {tcp_bytes} || exit 21
wait
cat /tmp/recv.log
losetup /dev/loop0 /data.bin || exit 22
blockread /dev/loop0 || exit 23
for v in /sys/class/vtconsole/vtcon*/bind; do echo 0 > $v; done 2>/dev/null
fbpattern /dev/fb0 || exit 24
tone /dev/snd/pcmC0D0p 48000 440 250 || exit 25
"""
    initrd = kit.initramfs("programs",
                           modules=["snd-dummy", "vfb vfb_enable=1 mode_option=320x240-32",
                                    "loop"],
                           programs=["tcpxfer", "blockread", "fbpattern", "tone"],
                           files={"data.bin": DATA}, init=script, shell=False)
    with Row("programs", PROG, tmp) as row:
        m = row.boot(kit.asset("vmlinuz-686"), initrd)
        m.wait_for("ZUVO-MODULES-DONE", 300)
        crc = "%08x" % zlib.crc32(pattern_bytes(tcp_bytes))
        for marker in ("ZUVO-TCP-SENT", "ZUVO-TCP-RECEIVED"):
            f = fields(m.wait_for(marker, 120))
            expect(f.get("bytes") == str(tcp_bytes) and f.get("crc32") == crc,
                   f"{marker}: {f} (want {tcp_bytes} bytes, crc32 {crc})")
        f = fields(m.wait_for("ZUVO-BLOCKREAD-DONE", 60))
        expect(f.get("bytes") == str(len(DATA)) and f.get("crc32") == "%08x" % zlib.crc32(DATA),
               f"blockread: {f}")
        f = fields(m.wait_for("ZUVO-FB-DONE", 60))
        expect((f.get("width"), f.get("height"), f.get("bpp")) == ("320", "240", "32"),
               f"the frame buffer's mode: {f}")
        expect(f.get("crc32") == "%08x" % fb_pattern_crc(f), f"the frame buffer's pixels: {f}")
        f = fields(m.wait_for("ZUVO-TONE-DONE", 60))
        want = "%08x" % zlib.crc32(tone_samples(48000, 440, 250))
        expect(f.get("frames") == "12000" and f.get("crc32") == want,
               f"tone: {f} (want 12000 frames, crc32 {want})")
        m.wait_for("ZUVO-SCRIPT-END status=0", 60)
    return f"tcp {fields_rate(m, 'ZUVO-TCP-SENT')} MB/s"


def fields_rate(m, marker):
    for line in m.out.decode(errors="replace").splitlines():
        if line.startswith(marker):
            return fields(line).get("mbps")
    return "?"


def row_ext2(tmp):
    """An ext2 image and a partitioned ext4 disk built from files, written to
    from the host side, read back with debugfs and checked with e2fsck."""
    kit = need_kit()
    with Row("ext2", PROG, tmp) as row:
        img = kit.working_copy(kit.ext_image("ext2", ext_files()), row.dir)
        sb = run_tool(["dumpe2fs", "-h", img], "dumpe2fs")
        expect(re.search(r"Filesystem volume name:\s+zuvo", sb), "the label")
        expect("ext_attr" in sb and "has_journal" not in sb, "an ext2 file system")
        added = os.path.join(row.dir, "added.bin")
        with open(added, "wb") as fh:
            fh.write(DATA[::-1])
        debugfs(img, f"write {added} added.bin", writable=True)
        debugfs(img, "mkdir made", writable=True)
        expect(debugfs(img, "cat hello.txt") == HELLO, "hello.txt")
        out = os.path.join(row.dir, "back.bin")
        debugfs(img, f"dump dir/data.bin {out}")
        expect(open(out, "rb").read() == DATA, "dir/data.bin read back")
        debugfs(img, f"dump added.bin {out}")
        expect(open(out, "rb").read() == DATA[::-1], "added.bin read back")
        expect("made" in debugfs(img, "ls"), "the directory made")
        run_tool(["e2fsck", "-fn", img], "e2fsck -fn after the writes")

        disk = kit.working_copy(kit.ext_image("ext4-disk", ext_files(), fs="ext4", size_mib=24,
                                              partitioned=True), row.dir)
        table = run_tool(["sfdisk", "--dump", disk], "sfdisk --dump")
        expect(re.search(r"start=\s*2048, size=\s*47104, type=83", table), f"table: {table}")
        part = os.path.join(row.dir, "part.img")
        with open(disk, "rb") as fh:
            fh.seek(1 << 20)
            with open(part, "wb") as p:
                p.write(fh.read())
        expect("has_journal" in run_tool(["dumpe2fs", "-h", part], "dumpe2fs"), "ext4")
        expect(debugfs(part, "cat hello.txt") == HELLO, "the partition's hello.txt")
        run_tool(["e2fsck", "-fn", part], "e2fsck -fn of the partition")


def row_floppy(tmp):
    """A FAT floppy image listed by mdir and read back by mtype."""
    kit = need_kit()
    img = kit.floppy("floppy", floppy_files())
    expect(os.path.getsize(img) == 1474560, f"size {os.path.getsize(img)}")
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    listing = run_tool(["mdir", "-i", img, "::/"], "mdir", env=env)
    for name in ("HELLO", "DATA", "SUB"):
        expect(re.search(r"^%s\b" % name, listing, re.M), f"mdir lists no {name}: {listing}")
    expect("ZUVO" in listing, f"the volume label: {listing}")
    expect(run_tool(["mtype", "-i", img, "::/SUB/NOTE.TXT"], "mtype", env=env) ==
           "in a folder\n", "SUB/NOTE.TXT")
    with Row("floppy", PROG, tmp) as row:
        out = os.path.join(row.dir, "data.bin")
        run_tool(["mcopy", "-i", img, "::/DATA.BIN", out], "mcopy", env=env)
        expect(open(out, "rb").read() == DATA[:100000], "DATA.BIN read back")


def cd_for_row(kit, row):
    return kit.iso(row, kit.asset("vmlinuz-686"), kit.asset("initramfs.cpio.gz"),
                   "console=ttyS0", files={"hello.txt": HELLO})


def check_el_torito(iso, kernel, what):
    report = run_tool(["xorriso", "-indev", iso, "-report_el_torito", "plain"],
                      "xorriso -report_el_torito")
    expect(re.search(r"El Torito img path :\s+1\s+/isolinux/isolinux\.bin", report),
           f"{what}: the El Torito catalogue names no ISOLINUX: {report}")
    expect(re.search(r"El Torito boot img :\s+1\s+BIOS\s+y\s+none", report),
           f"{what}: no bootable no-emulation BIOS image: {report}")
    return report


def iso_file(iso, path, out):
    run_tool(["xorriso", "-osirrox", "on", "-indev", iso, "-extract", path, out],
             f"xorriso -extract {path}")
    with open(out, "rb") as fh:
        return fh.read()


def row_iso(tmp):
    """An ISOLINUX CD: its El Torito catalogue, its loader configuration,
    and the kernel and initramfs it holds, byte for byte."""
    kit = need_kit()
    iso = cd_for_row(kit, "iso")
    check_el_torito(iso, None, "the CD")
    with Row("iso", PROG, tmp) as row:
        cfg = iso_file(iso, "/isolinux/isolinux.cfg", os.path.join(row.dir, "cfg")).decode()
        expect("kernel /boot/vmlinuz" in cfg and "append console=ttyS0" in cfg, cfg)
        for inside, outside in (("/boot/vmlinuz", "vmlinuz-686"),
                                ("/boot/initrd", "initramfs.cpio.gz")):
            got = iso_file(iso, inside, os.path.join(row.dir, "x"))
            with open(kit.asset(outside), "rb") as fh:
                expect(got == fh.read(), f"{inside} is not {outside}")
        expect(iso_file(iso, "/hello.txt", os.path.join(row.dir, "h")).decode() == HELLO,
               "hello.txt")
        with open(iso, "rb") as fh:
            head = fh.read(512)
        expect(head[510:512] == b"\x55\xaa", "no isohybrid boot record")


def row_cue(tmp):
    """A CUE sheet whose BIN holds the ISO's bytes."""
    kit = need_kit()
    iso = cd_for_row(kit, "iso")
    cue = kit.cue("cue", iso)
    binary = cue[:-4] + ".bin"
    with open(cue) as fh:
        sheet = fh.read()
    expect(sheet.splitlines()[0] == 'FILE "cd.bin" BINARY', sheet)
    expect("TRACK 01 MODE1/2048" in sheet and "INDEX 01 00:00:00" in sheet, sheet)
    with open(iso, "rb") as a, open(binary, "rb") as b:
        expect(a.read() == b.read(), "the BIN differs from the ISO")


def row_installer(tmp):
    """Debian's netboot installer, text and graphical, on ISOLINUX CDs."""
    kit = need_kit()
    with Row("installer", PROG, tmp) as row:
        for variant in ("text", "gtk"):
            iso = kit.installer_cd(variant)
            check_el_torito(iso, None, f"the {variant} installer CD")
            got = iso_file(iso, "/boot/vmlinuz", os.path.join(row.dir, "k"))
            with open(kit.asset(f"installer/{variant}/linux", installer=True), "rb") as fh:
                expect(got == fh.read(), f"the {variant} CD's kernel")
            expect(got[0x202:0x206] == b"HdrS", f"the {variant} kernel is no bzImage")
            cfg = iso_file(iso, "/isolinux/isolinux.cfg", os.path.join(row.dir, "c")).decode()
            expect(("vga=788" in cfg) == (variant == "gtk"), f"{variant}: {cfg}")


def read_line(p, timeout=30):
    """The next line of P's output, or AssertionError after TIMEOUT."""
    ready, _, _ = select.select([p.stdout], [], [], timeout)
    expect(ready, f"no output from the window program in {timeout} s")
    return p.stdout.readline().strip()


def row_display(tmp):
    """An Xvfb screenshot of the kit's pattern window equals the pattern; a
    key typed by xdotool reaches the window."""
    kit = need_kit()
    prog = kit.host_program("pattern-window")
    with Row("display", PROG, tmp) as row:
        d = row.display(width=640, height=480)
        p = subprocess.Popen([prog, "320", "240"], env=dict(d.env, SDL_VIDEODRIVER="x11"),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        row.callback(lambda: (p.poll() is None and p.kill(), p.wait()))
        expect(read_line(p) == "ready", "the window did not come up")
        win = d.find_window("^zuvo-kit-pattern$")
        shot = os.path.join(row.dir, "shot.png")
        want = fb_pattern_image(320, 240)
        # The first frame may still be on its way to the server.
        for _ in range(20):
            d.screenshot(shot, win)
            frac, worst = image_difference(shot, want, tolerance=4)
            if frac == 0:
                break
            time.sleep(0.1)
        expect(frac == 0, f"the screenshot differs from the pattern: {frac:.3%} "
               f"of the pixels, by up to {worst}")
        # A wrong pattern must not pass: the bars in another order differ.
        swapped = fb_pattern_image(320, 240).transpose(0)
        expect(image_difference(shot, swapped, tolerance=4)[0] > 0.5, "the comparison")
        d.click(win, 100, 50)
        line = read_line(p)
        expect(line == "button 1 at 100 50", f"the click: {line!r}")
        d.key(win, "q")
        out, err = p.communicate(timeout=30)
        expect(p.returncode == 0 and out.strip() == "key Q",
               f"the key: {out!r}, exit status {p.returncode}, {err.strip()[-300:]!r}")


def row_ocr(tmp):
    """Tesseract reads back a text rendered into an image."""
    pil()
    from PIL import Image, ImageDraw, ImageFont
    with Row("ocr", PROG, tmp) as row:
        font_path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
        if not os.path.exists(font_path):
            raise AssetError(f"no {font_path} (Debian package fonts-dejavu-core)")
        text = "Booting the kernel 42"
        img = Image.new("RGB", (900, 120), "white")
        ImageDraw.Draw(img).text((20, 25), text, fill="black",
                                 font=ImageFont.truetype(font_path, 56))
        path = os.path.join(row.dir, "text.png")
        img.save(path)
        got = ocr(path, psm=7).strip()
        expect(got == text, f"OCR read {got!r}")


def row_audio(tmp):
    """The tone the guest program plays is what it says: sox measures the
    host's copy of its samples as a 440 Hz tone of a quarter second."""
    with Row("audio", PROG, tmp) as row:
        stats = audio_stats(write_wav(os.path.join(row.dir, "tone.wav"),
                                      tone_samples(48000, 440, 250)))
        expect(abs(stats.get("Length (seconds)", 0) - 0.25) < 1e-6, f"the length: {stats}")
        expect(abs(stats.get("Rough frequency", 0) - 440) < 5, f"the frequency: {stats}")
        # Half the full scale: a sine's RMS is its peak over the root of 2.
        expect(abs(stats.get("RMS amplitude", 0) - 0.5 / 2 ** 0.5) < 0.005, f"the level: {stats}")
        right = audio_stats(os.path.join(row.dir, "tone.wav"), channel=2)
        expect(abs(right.get("Rough frequency", 0) - 440) < 5 and
               right.get("Maximum amplitude") == -stats.get("Minimum amplitude"),
               f"the right channel: {right}")
        silence = audio_stats(write_wav(os.path.join(row.dir, "silence.wav"), bytes(4800)))
        expect(silence.get("RMS amplitude") == 0, f"silence: {silence}")


def row_peers(tmp):
    """The host-side peers on loopback ports the kernel picks: an HTTP
    server, socat and iperf3, each gone once the row ends."""
    import socket
    import urllib.request
    with Row("peers", PROG, tmp) as row:
        www = os.path.join(row.dir, "www")
        os.makedirs(www)
        with open(os.path.join(www, "data.bin"), "wb") as fh:
            fh.write(DATA)
        http = row.http_server(www)
        with urllib.request.urlopen(f"http://127.0.0.1:{http.port}/data.bin", timeout=30) as r:
            expect(r.read() == DATA, "the HTTP server's file")
        echo = row.socat_listen("EXEC:cat")
        with socket.create_connection(("127.0.0.1", echo.port), timeout=30) as s:
            s.sendall(b"ping through socat\n")
            s.shutdown(socket.SHUT_WR)
            got = b""
            while chunk := s.recv(4096):
                got += chunk
        expect(got == b"ping through socat\n", f"socat echoed {got!r}")
        iperf = row.iperf3_server()
        out = run_tool(["iperf3", "-c", "127.0.0.1", "-p", str(iperf.port), "-n", "4M", "-J"],
                       "iperf3 -c")
        import json
        end = json.loads(out)["end"]
        sent, got = end["sum_sent"]["bytes"], end["sum_received"]["bytes"]
        expect(sent == 4 << 20 and 0 < got <= sent, f"iperf3 sent {sent}, received {got} bytes")
        ports = (http.port, echo.port)
        procs = (echo.proc, iperf.proc)
    for p in procs:
        expect(p.poll() is not None, "a peer outlived its row")
    for port in ports:
        with socket.socket() as s:
            expect(s.connect_ex(("127.0.0.1", port)) != 0, f"port {port} still listens")


def cpio_members(path):
    """{name: data} of a gzip-compressed newc archive."""
    data = gzip.decompress(open(path, "rb").read())
    out, pos = {}, 0
    while True:
        expect(data[pos:pos + 6] == b"070701", f"no newc header at {pos}")
        size = int(data[pos + 54:pos + 62], 16)
        namesize = int(data[pos + 94:pos + 102], 16)
        name = data[pos + 110:pos + 110 + namesize - 1].decode()
        pos = (pos + 110 + namesize + 3) & ~3
        if name == "TRAILER!!!":
            return out
        out[name] = data[pos:pos + size]
        pos = (pos + size + 3) & ~3


def fake_module(directory, name, depends, compress=False):
    """An object file of the host with a .modinfo section, as modules have."""
    src = os.path.join(directory, name + ".c")
    with open(src, "w") as fh:
        fh.write('__attribute__((section(".modinfo"), used)) static const char info[] = '
                 f'"license=GPL\\0depends={depends}\\0name={name}";\n')
    obj = os.path.join(directory, name + ".ko")
    run_tool(["gcc", "-c", "-o", obj, src], "gcc -c")
    os.unlink(src)
    if compress:
        with open(obj, "rb") as fh:
            data = fh.read()
        with open(obj + ".xz", "wb") as fh:
            fh.write(lzma.compress(data))
        os.unlink(obj)


def image_tool(*args):
    r = subprocess.run([sys.executable, IMAGE_TOOL] + list(args), capture_output=True,
                       text=True)
    return r.returncode, r.stdout + r.stderr


# The drivers the device rows load into their guests.
DEVICE_MODULES = ["ata_piix", "sd_mod", "sr_mod", "cdrom", "isofs", "floppy", "virtio_pci",
                  "virtio_blk", "virtio_net", "e1000", "8139too", "8139cp", "pcnet32", "vmwgfx",
                  "snd-intel8x0", "snd-ens1370", "snd-sb16", "uhci_hcd", "ohci_hcd", "ehci_hcd",
                  "usbhid", "usb-storage", "ext4", "vfat", "nls_cp437"]


def row_builder(tmp):
    """The image builder on a small module tree: dependency order (through
    a compressed module and a name spelt with "-" for "_"), built-in
    modules, a missing module and a loop named in the error; a variant's
    archive and /init; the stock archive as it always was; a file that
    would leave the archive refused."""
    kit = need_kit()
    with Row("builder", PROG, tmp) as row:
        tree = os.path.join(row.dir, "mods", "kernel", "x")
        os.makedirs(tree)
        fake_module(tree, "top", "b-mid")
        fake_module(tree, "b_mid", "leaf,builtin_one")
        fake_module(tree, "leaf", "", compress=True)
        fake_module(tree, "ring1", "ring2")
        fake_module(tree, "ring2", "ring1")
        fake_module(tree, "orphan", "nothere")
        mods = os.path.join(row.dir, "mods")
        with open(os.path.join(mods, "modules.builtin"), "w") as fh:
            fh.write("kernel/x/builtin_one.ko\n")
        status, out = image_tool("modules", mods, "top")
        expect(status == 0 and [os.path.basename(p) for p in out.split()] ==
               ["leaf.ko.xz", "b_mid.ko", "top.ko"], f"the load order: {out!r}")
        status, out = image_tool("modules", mods, "ring1")
        expect(status == 1 and "loop: ring1 -> ring2 -> ring1" in out, f"a loop: {out!r}")
        status, out = image_tool("modules", mods, "orphan")
        expect(status == 1 and "no module nothere (needed by orphan)" in out, f"missing: {out!r}")

        # Every driver the device rows load, from the real tree: each module
        # comes after every module its own "depends=" names.
        spec = importlib.util.spec_from_file_location("test_guest_image", IMAGE_TOOL)
        tool = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(tool)
        order = kit.module_order(DEVICE_MODULES)
        seen = set()
        for path in order:
            for dep in tool.modinfo(tool.module_bytes(path), path).get("depends", []):
                for d in filter(None, dep.split(",")):
                    expect(tool.module_key(d) in seen, f"{path} loads before {d}")
            seen.add(tool.module_key(tool.module_file_name(path)))
        for name in DEVICE_MODULES:
            expect(tool.module_key(name) in seen, f"{name} is not loaded")
        expect(len(order) == len(set(order)), "a module loads twice")

        busybox = kit.asset("busybox")
        variant = os.path.join(row.dir, "variant.gz")
        status, out = image_tool("initramfs", busybox, variant, "--modules", mods, "--module",
                                 "top answer=42 'word=two words'", "--file",
                                 f"{IMAGE_TOOL}:usr/share/tool.py", "--no-shell")
        expect(status == 0, f"the variant: {out}")
        members = cpio_members(variant)
        expect(members["lib/modules/leaf.ko"][:4] == b"\x7fELF", "leaf.ko is not unpacked")
        expect(members["usr/share/tool.py"] == open(IMAGE_TOOL, "rb").read(), "the extra file")
        init = members["init"].decode()
        loads = re.findall(r"^insmod /lib/modules/(\S+)\.ko(.*); s=\$\?$", init, re.M)
        expect([n for n, _ in loads] == ["leaf", "b_mid", "top"], f"the insmods: {init}")
        expect(loads[2][1].strip() == "answer=42 'word=two words'", f"the parameters: {loads}")
        expect("ZUVO-INIT-DONE" in init and "cttyhack" not in init, "--no-shell")

        stock = os.path.join(row.dir, "stock.gz")
        status, out = image_tool("initramfs", busybox, stock)
        expect(status == 0, out)
        expect(open(stock, "rb").read() == open(kit.asset("initramfs.cpio.gz"), "rb").read(),
               "the stock archive differs from the fetched one")
        members = cpio_members(stock)
        expect(sorted(members) == sorted(["bin", "dev", "etc", "proc", "root", "sbin", "sys",
                                          "tmp", "dev/console", "bin/busybox", "init"]),
               f"the stock archive holds {sorted(members)}")
        expect(members["init"].decode().splitlines()[-2:] ==
               ["echo ZUVO-INIT-READY", "exec setsid cttyhack /bin/sh"], "the stock /init")
        status, out = image_tool("initramfs", busybox, stock, "--file", f"{IMAGE_TOOL}:../x")
        expect(status == 1 and "inside the archive" in out, f"a file outside: {out!r}")


def row_harness(tmp):
    """The row helpers' own failures: a marker that never comes and a
    program that ends are named with the serial log's tail; a missing asset
    says which; a cached image is reused for the same inputs only."""
    kit = need_kit()
    with Row("harness", PROG, tmp) as row:
        m = row.machine(["-m", "32"])
        m.wait_for(("No bootable device.", "Booting from"), 120)
        try:
            m.wait_for("ZUVO-NEVER", 2)
            expect(False, "a marker that never came was found")
        except MarkerTimeout as e:
            expect("timed out after 2 s waiting for 'ZUVO-NEVER'" in str(e) and
                   "SeaBIOS" in str(e), f"the time-out: {e}")
        bad = row.machine(["-no-such-option"], name="bad")
        try:
            bad.wait_for("anything", 60)
            expect(False, "a program that ended was waited for")
        except MarkerTimeout as e:
            expect("the program ended (status 1)" in str(e) and "no-such-option" in str(e),
                   f"the end: {e}")
    try:
        kit.asset("no-such-asset")
        expect(False, "a missing asset was found")
    except AssetError as e:
        expect("no no-such-asset in" in str(e), f"the missing asset: {e}")
    first = kit.floppy("harness", {"A.TXT": "one\n"})
    again = kit.floppy("harness", {"A.TXT": "one\n"})
    other = kit.floppy("harness", {"A.TXT": "two\n"})
    expect(first == again and first != other, f"the cache: {first} {again} {other}")
    expect(kit.log[-2][2] == "cached", f"the second build was not reused: {kit.log[-2]}")


ROWS = [
    ("builder", row_builder),
    ("harness", row_harness),
    ("modules", row_modules),
    ("programs", row_programs),
    ("ext2", row_ext2),
    ("floppy", row_floppy),
    ("iso", row_iso),
    ("cue", row_cue),
    ("installer", row_installer),
    ("display", row_display),
    ("ocr", row_ocr),
    ("audio", row_audio),
    ("peers", row_peers),
]


def main():
    # Row names after the directories run only those rows.
    wanted = sys.argv[5:]
    rows = [r for r in ROWS if not wanted or r[0] in wanted]
    status = run_rows(rows, prefix="zuvo-kit-")
    if KIT:
        for row, kind, how, took in KIT.log:
            print(f"  image {row}/{kind}: {how} in {took:.2f} s")
    return status


if __name__ == "__main__":
    sys.exit(main())

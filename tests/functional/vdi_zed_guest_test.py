#!/usr/bin/env python3
"""VDI and ZED disks under a Linux guest.  Copy rows: images made by the
program's blockdev-create (VDI dynamic and static, ZED alone and over a raw
backing file), the guest copies a raw disk of random data onto them with dd
over ata_piix, syncs and powers off; 7-Zip (VDI) and the independent readers
(vdiimg.py, zedimg.py) must see the raw disk's bytes.  The ZED row without a
backing file also reads the need-check bit from the file: set right after
the guest's copy, clear about five seconds after its last write.  Outside
row: a VDI image of the test-side writer (blocks out of order, a gap after
the map, a discarded block) on a read-only CD drive; the guest's sha256sum
equals 7-Zip's extraction.  Arguments: the program, the fetch script, the
guest directory and the kit's cache directory."""
import hashlib
import os
import random
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from disk_guest import boot_to, copy_init, extract_7z  # noqa: E402
from harness import Kit, Row, disk_wait, run_rows, stop  # noqa: E402
import blockdev_test  # noqa: E402
from jobs import JobClient  # noqa: E402

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None
HERE = os.path.dirname(os.path.abspath(__file__))
VDI_TOOL = os.path.join(HERE, "vdiimg.py")
ZED_TOOL = os.path.join(HERE, "zedimg.py")
SIZE = 16 << 20
DISK_AT = "readlink /sys/block/$d/device | grep -q '%s$'"
CD_MODULES = ["libata", "ata_piix", "cdrom", "sr_mod"]


def create(tmp, path, options):
    """PATH as a new image made by the program's blockdev-create from
    OPTIONS (without "file")."""
    open(path, "wb").close()
    p, c = blockdev_test.start(tmp, ["-blockdev", "driver=file,node-name=f0,filename=%s" % path])
    try:
        j = JobClient(c)
        r, entry, statuses = j.run("blockdev-create",
                                   {"job-id": "c0", "options": dict(options, file="f0")}, "c0")
        if "error" in r or (entry or {}).get("error"):
            raise AssertionError("blockdev-create %r: %r %r" % (options, r, entry))
        c.close()
    finally:
        stop(p)


def reader_view(tool, img, out, extra=()):
    subprocess.run([sys.executable, tool, "read", img, out] + list(extra), check=True)
    with open(out, "rb") as f:
        return f.read()


def need_check(img):
    return subprocess.run([sys.executable, ZED_TOOL, "needcheck", img], check=True,
                          capture_output=True, text=True).stdout.strip() == "1"


def first_difference(a, b):
    return next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), -1)


def compare(views, data):
    for who, got in views.items():
        if got != data:
            raise AssertionError(f"{who}'s view differs from the raw disk (length {len(got)}, "
                                 f"first difference at {first_difference(got, data)})")


def copy_initrd(k, linger=0):
    init = copy_init("sd*", DISK_AT % "0:0:0:0", DISK_AT % "0:0:1:0")
    if linger:
        init = init.replace("poweroff -f", f"sleep {linger}\npoweroff -f")
    return k.initramfs("vdi-zed-copy" + (f"-{linger}" if linger else ""),
                       modules=["libata", "ata_piix", "sd_mod"], init=init, shell=False)


def source_disk(r):
    data = bytearray(random.Random(189).randbytes(SIZE))
    data[2 << 20:4 << 20] = bytes(2 << 20)
    data = bytes(data)
    raw = os.path.join(r.dir, "source.img")
    with open(raw, "wb") as f:
        f.write(data)
    return raw, data


def vdi_copy_row(static):
    def run(tmp):
        k = Kit.from_args(GUESTS, CACHE)
        with Row("vdi-copy-" + ("static" if static else "dynamic"), PROG, tmp) as r:
            raw, data = source_disk(r)
            target = os.path.join(r.dir, "disk.vdi")
            options = {"driver": "vdi", "size": SIZE}
            if static:
                options["preallocation"] = "metadata"
            create(r.dir, target, options)
            text = boot_to(k, PROG, r, copy_initrd(k),
                           ["-drive", f"file={raw},format=raw,if=ide,index=0",
                            "-drive", f"file={target},format=vdi,if=ide,index=1"],
                           ["ZUVO-SYNCED"])
            if "ZUVO-COPIED" not in text:
                raise AssertionError("the guest's dd failed")
            compare({"7zz": extract_7z(target, os.path.join(r.dir, "x")),
                     "vdiimg.py": reader_view(VDI_TOOL, target, os.path.join(r.dir, "v.raw"))},
                    data)
    return run


def vdi_outside_row(tmp):
    k = Kit.from_args(GUESTS, CACHE)
    initrd = k.initramfs("vdi-sum", modules=CD_MODULES, shell=False,
                         init=disk_wait("sr0") + 'echo "ZUVO-DISKSUM $(sha256sum /dev/sr0)"\n'
                         "poweroff -f\n")
    with Row("vdi-outside", PROG, tmp) as r:
        raw, data = source_disk(r)
        img = os.path.join(r.dir, "outside.vdi")
        subprocess.run([sys.executable, VDI_TOOL, "write", raw, img, "shuffle=4", "gap=3",
                        "discard=9"], check=True)
        peer = extract_7z(img, os.path.join(r.dir, "x"))
        want = bytearray(data)
        want[9 << 20:10 << 20] = bytes(1 << 20)
        if peer != bytes(want):
            raise AssertionError("7zz does not read the writer's image as written")
        text = boot_to(k, PROG, r, initrd,
                       ["-drive", f"file={img},format=vdi,if=ide,index=0,media=cdrom,readonly=on"],
                       ["ZUVO-DISKSUM"])
        digest = hashlib.sha256(peer).hexdigest()
        if f"ZUVO-DISKSUM {digest}" not in text:
            raise AssertionError("the guest's sum differs from 7zz's extraction:\n" + text[-2000:])


def zed_copy_row(with_backing):
    def run(tmp):
        k = Kit.from_args(GUESTS, CACHE)
        name = "zed-copy" + ("-over-backing" if with_backing else "")
        with Row(name, PROG, tmp) as r:
            raw, data = source_disk(r)
            target = os.path.join(r.dir, "disk.zed")
            options = {"driver": "zed", "size": SIZE}
            drive = f"file={target},format=zed,if=ide,index=1"
            extra = []
            if with_backing:
                under = os.path.join(r.dir, "under.raw")
                with open(under, "wb") as f:
                    f.write(random.Random(7).randbytes(SIZE))
                options.update({"backing-file": under, "backing-fmt": "raw"})
                drive += f",backing.driver=raw,backing.file.filename={under}"
                extra = [under]
            create(r.dir, target, options)
            args = ["-drive", f"file={raw},format=raw,if=ide,index=0", "-drive", drive]
            if with_backing:
                text = boot_to(k, PROG, r, copy_initrd(k), args, ["ZUVO-SYNCED"])
            else:
                # The bit on the file: set by the copy's allocating writes,
                # clear five seconds after the last one (the guest lingers).
                m = r.boot(k.asset("vmlinuz-686"), copy_initrd(k, linger=12),
                           append="console=ttyS0", memory="256", extra=args)
                m.wait_for("ZUVO-COPIED", 300)
                if not need_check(target):
                    raise AssertionError("the need-check bit is clear right after the copy")
                m.wait_for("ZUVO-SYNCED", 300)
                synced = time.monotonic()
                cleared = None
                while time.monotonic() - synced < 10:
                    if not need_check(target):
                        cleared = time.monotonic() - synced
                        break
                    time.sleep(0.1)
                if cleared is None or not 4.0 <= cleared <= 6.0:
                    raise AssertionError(f"the need-check bit cleared {cleared} s after the sync")
                m.proc.wait(120)
                text = m.out.decode(errors="replace")
            if "ZUVO-COPIED" not in text:
                raise AssertionError("the guest's dd failed")
            if need_check(target):
                raise AssertionError("the need-check bit is set after a clean close")
            compare({"zedimg.py": reader_view(ZED_TOOL, target, os.path.join(r.dir, "v.raw"),
                                              extra)}, data)
    return run


if __name__ == "__main__":
    sys.exit(run_rows([("dd onto a dynamic VDI disk", vdi_copy_row(False)),
                       ("dd onto a static VDI disk", vdi_copy_row(True)),
                       ("an outside VDI disk read by the guest", vdi_outside_row),
                       ("dd onto a ZED disk, need-check bit timed", zed_copy_row(False)),
                       ("dd onto a ZED disk over a raw backing file", zed_copy_row(True))],
                      prefix="zuvo-vdi-zed-guest-"))

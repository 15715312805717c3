#!/usr/bin/env python3
"""Internal snapshots of the whole machine into zcow2 images, on the Debian
686 kernel with the busybox initramfs.  Rows: memsum with a zcow2 scratch
drive saved with savevm at pass 3 and loaded with loadvm at pass 6 (the
passes after the load are those that followed pass 3, with the host's
sums); a guest that writes marker A to one sector of a zcow2 disk on
virtio-blk and on IDE, is saved, writes marker B to another sector and is
loaded back, then reads both sectors with dd iflag=direct (A and zeros),
and the same on virtio-blk with a dd writer busy on the disk when the load
comes;
"-loadvm" at start resuming at the snapshot, and with -S staying paused;
delvm then loadvm failing with the does-not-exist text and leaving the
machine stopped; a machine without RAM saved and loaded; a machine with
each PCI serial card saved and loaded;
Debian's vmwgfx driver showing a test card on the VMware
adapter, saved, and a fresh run started with "-loadvm" showing the same
screen pixel for pixel (the JSON monitor's snapshot jobs are in
snapshot_jobs_test.py).  Arguments: the program, the fetch script, the guest
directory and the kit's cache directory."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zcow2img  # noqa: E402
from harness import AssetError, Kit, Row, disk_wait, run_rows  # noqa: E402
from memsum_guest import SUM, native_sums  # noqa: E402
import vmvga_test  # noqa: E402

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None
HERE = os.path.dirname(os.path.abspath(__file__))

PASSES = 10
PAUSE = 3
SAVE_AT = 3
LOAD_AT = 6
MEMORY = "256"
NOT_THERE = "Error: Snapshot 's1' does not exist in one or more devices"

VIRTIO_MODULES = ["virtio_ring", "virtio", "virtio_pci_legacy_dev", "virtio_pci_modern_dev",
                  "virtio_pci", "virtio_blk"]
IDE_MODULES = ["libata", "ata_piix", "sd_mod"]


_assets = {}


def assets():
    if not GUESTS or not CACHE:
        raise AssetError("the test was given no guest and cache directories")
    if not _assets:
        kit = Kit(GUESTS, CACHE)
        _assets["kit"] = kit
        _assets["kernel"] = kit.asset("vmlinuz-686")
        _assets["memsum"] = kit.initramfs("memsum", programs=["memsum"],
                                          init=f"memsum 1 {PASSES} {PAUSE}\n", shell=False)
        _assets["sums"] = native_sums(PASSES)
    return _assets


def zcow2_image(path, size=16 << 20):
    img, _ = zcow2img.pack(b"", 16, size=size)
    with open(path, "wb") as f:
        f.write(img)
    return path


def hmp(m, line):
    """LINE through the JSON monitor's human-monitor-command."""
    r = m.zmp().cmd("human-monitor-command", {"command-line": line})
    assert "return" in r, f"{line}: {r}"
    return r["return"].strip()


def run_state(m):
    return m.zmp().cmd("query-status")["return"]["status"]


def check_passes(m, first, last):
    sums = assets()["sums"]
    for p in range(first, last + 1):
        line = m.wait_for(f"MEMSUM pass={p} ", timeout=300)
        assert sums[p] in line, f"pass {p}: {line!r}, expected {sums[p]}"


def memsum_boot(row, scratch, extra=(), name="guest"):
    a = assets()
    return row.boot(a["kernel"], a["memsum"], memory=MEMORY, name=name, zmp=True,
                    extra=["-drive", f"file={scratch},format=zcow2,if=none,id=s0"] + list(extra))


def row_memsum(tmp):
    """savevm s1 at pass 3, loadvm s1 at pass 6: passes 4 and on again."""
    with Row("memsum-savevm-loadvm", PROG, tmp) as row:
        scratch = zcow2_image(os.path.join(row.dir, "scratch.zcow2"))
        m = memsum_boot(row, scratch)
        check_passes(m, 1, SAVE_AT)
        assert hmp(m, "savevm s1") == "", "savevm printed something"
        assert run_state(m) == "running"
        check_passes(m, SAVE_AT + 1, LOAD_AT)
        assert hmp(m, "loadvm s1") == "", "loadvm printed something"
        assert run_state(m) == "running"
        check_passes(m, SAVE_AT + 1, SAVE_AT + 3)


def row_loadvm_option(tmp):
    """-loadvm s1 at start resumes at pass 3; with -S it stays paused; delvm
    then loadvm fails and leaves the machine stopped."""
    with Row("loadvm-option", PROG, tmp) as row:
        scratch = zcow2_image(os.path.join(row.dir, "scratch.zcow2"))
        m = memsum_boot(row, scratch, name="first")
        check_passes(m, 1, SAVE_AT)
        assert hmp(m, "savevm s1") == ""
        m.zmp().cmd("quit")
        m.proc.wait(60)

        paused = memsum_boot(row, scratch, ["-loadvm", "s1", "-S"], name="paused")
        deadline = time.monotonic() + 60
        while paused.zmp_path and not os.path.exists(paused.zmp_path):
            assert time.monotonic() < deadline, "no monitor"
            time.sleep(0.1)
        assert run_state(paused) == "prelaunch", run_state(paused)
        time.sleep(PAUSE + 1)
        assert "MEMSUM" not in paused.out.decode(errors="replace"), "a paused guest ran"
        paused.zmp().cmd("quit")
        paused.proc.wait(60)

        m = memsum_boot(row, scratch, ["-loadvm", "s1"], name="resumed")
        line = m.wait_for("MEMSUM pass=", timeout=300)
        first = int(SUM.search(line).group(1))
        assert first == SAVE_AT + 1, f"the first pass after -loadvm is {line!r}"
        assert assets()["sums"][first] in line
        assert hmp(m, "delvm s1") == ""
        assert hmp(m, "loadvm s1") == NOT_THERE
        assert run_state(m) == "restore-vm", run_state(m)


# With WRITER, after the save a dd loop keeps the disk busy (direct writes
# of 256 KiB from 4 MiB on) while marker B is written and the load comes.
WRITER = r"""
  (i=0; while :; do
     dd if=/dev/zero of=/dev/{device} bs=4096 seek=$((1024 + (i % 16) * 64)) count=64 \
        oflag=direct 2>/dev/null
     i=$((i + 1))
   done) &
  sleep 1
"""


def marker_init(device, writer=False):
    busy = WRITER.format(device=device) if writer else ""
    return disk_wait(device) + rf"""
echo ZUVO-MARKER-A | dd of=/dev/{device} bs=512 seek=100 count=1 conv=sync 2>/dev/null
sync
echo ZUVO-A-WRITTEN
read x
if [ "$x" = b ]; then{busy}
  echo ZUVO-MARKER-B | dd of=/dev/{device} bs=512 seek=200 count=1 conv=sync 2>/dev/null
  sync
  echo ZUVO-B-WRITTEN
  read y
fi
a=$(dd if=/dev/{device} bs=512 skip=100 count=1 iflag=direct 2>/dev/null | tr -d '\000\n')
b=$(dd if=/dev/{device} bs=512 skip=200 count=1 iflag=direct 2>/dev/null | tr -d '\000\n')
z=$(dd if=/dev/{device} bs=512 skip=200 count=1 iflag=direct 2>/dev/null | tr -d '\000' | wc -c)
echo "ZUVO-READ a=[$a] b=[$b] nonzero=$z"
poweroff -f
"""


def row_disk_markers(name, modules, device, drive_args, writer=False):
    def run(tmp):
        a = assets()
        initrd = a["kit"].initramfs(f"snapshot-{name}", modules=modules,
                                    init=marker_init(device, writer), shell=False)
        with Row(f"markers-{name}", PROG, tmp) as row:
            disk = zcow2_image(os.path.join(row.dir, "disk.zcow2"))
            m = row.boot(a["kernel"], initrd, memory="128", zmp=True, extra=drive_args(disk))
            m.wait_for("ZUVO-A-WRITTEN", 300)
            assert hmp(m, "savevm s1") == ""
            m.send("b\n")
            m.wait_for("ZUVO-B-WRITTEN", 300)
            assert hmp(m, "loadvm s1") == ""
            m.send("r\n")
            line = m.wait_for("ZUVO-READ", 300)
            assert line.endswith("ZUVO-READ a=[ZUVO-MARKER-A] b=[] nonzero=0"), line
            # The power-management function came back mapped: the guest's
            # poweroff ends the program.
            m.proc.wait(120)
    return run


def row_refusals(tmp):
    """A raw writable drive, and no drive at all, refuse savevm with their
    texts and leave the machine running."""
    with Row("snapshot-refusals", PROG, tmp) as row:
        raw = os.path.join(row.dir, "disk.raw")
        with open(raw, "wb") as f:
            f.truncate(1 << 20)
        for name, extra, want in [
                ("raw", ["-drive", f"file={raw},format=raw,if=none,id=r0"],
                 "Error: Device 'r0' is writable but does not support snapshots"),
                ("none", [], "Error: no block device can store vmstate for snapshot")]:
            m = row.machine(["-machine", "none"] + extra, name=name, zmp=True)
            m.zmp().cmd("cont")
            assert hmp(m, "savevm s1") == want, hmp(m, "savevm s1")
            assert run_state(m) == "running", run_state(m)
            assert hmp(m, "loadvm s1") == want.replace("savevm", "loadvm")
            m.stop()


def row_machine_none(tmp):
    """A machine without RAM saved into and loaded from a zcow2 drive: the
    snapshot lists with its empty machine state and loads back."""
    with Row("machine-none", PROG, tmp) as row:
        disk = zcow2_image(os.path.join(row.dir, "disk.zcow2"))
        m = row.machine(["-machine", "none",
                         "-drive", f"file={disk},format=zcow2,if=none,id=s0"], zmp=True)
        m.zmp().cmd("cont")
        assert hmp(m, "savevm s1") == "", "savevm printed something"
        listed = hmp(m, "info snapshots")
        assert " s1 " in listed, listed
        assert hmp(m, "loadvm s1") == "", "loadvm printed something"
        assert run_state(m) == "running", run_state(m)
        m.stop()


def row_serial_cards(tmp):
    """A machine with each PCI serial card, saved and loaded: the unused
    port slots of the two-port card go out and come back without timers."""
    with Row("serial-cards", PROG, tmp) as row:
        for card in ("pci-serial", "pci-serial-2x", "pci-serial-4x"):
            disk = zcow2_image(os.path.join(row.dir, f"{card}.zcow2"))
            m = row.machine(["-device", card,
                             "-drive", f"file={disk},format=zcow2,if=none,id=s0"],
                            name=card, zmp=True)
            m.zmp().cmd("cont")
            assert hmp(m, "savevm s1") == "", f"{card}: savevm"
            assert hmp(m, "loadvm s1") == "", f"{card}: loadvm"
            assert run_state(m) == "running", f"{card}: {run_state(m)}"
            m.stop()


def row_vmwgfx_pattern(tmp):
    """vmwgfx shows a test card on the VMware adapter; savevm s1; a fresh
    run started with -loadvm s1 shows the same screen, pixel for pixel."""
    a = assets()
    w, h = vmvga_test.FB_W, vmvga_test.FB_H
    script = ("echo 0 > /sys/class/graphics/fbcon/cursor_blink\n"
              "for v in /sys/class/vtconsole/vtcon*/bind; do echo 0 > $v; done 2>/dev/null\n"
              "sleep 1\n"
              "dd if=/card.raw of=/dev/fb0 bs=65536 2>/dev/null\n"
              "echo ZUVO-FB-WRITTEN rc=$?\n"
              "read go\n")
    initrd = a["kit"].initramfs("snapshot-vmwgfx", modules=["vmwgfx"],
                                files={"card.raw": vmvga_test.drm_pattern_bytes(w, h)},
                                init=script, shell=False)
    want = vmvga_test.drm_pattern_image(w, h)
    with Row("vmwgfx-pattern", PROG, tmp) as row:
        scratch = zcow2_image(os.path.join(row.dir, "scratch.zcow2"))
        extra = vmvga_test.ADAPTER + ["-drive", f"file={scratch},format=zcow2,if=none,id=s0"]
        m = row.boot(a["kernel"], initrd, name="first", zmp=True, extra=extra)
        m.wait_for("ZUVO-MODULE-LOADED vmwgfx", 240)
        r = m.wait_for("ZUVO-FB-WRITTEN", 120)
        assert "rc=0" in r, r
        frac, worst = vmvga_test.screen_equals(m, os.path.join(row.dir, "saved.png"), want)
        assert frac == 0, f"before the save the screen differs in {frac:.4%} ({worst})"
        assert hmp(m, "savevm s1") == ""
        m.zmp().cmd("quit")
        m.proc.wait(60)

        loaded = row.boot(a["kernel"], initrd, name="loaded", zmp=True,
                          extra=extra + ["-loadvm", "s1"])
        deadline = time.monotonic() + 60
        while loaded.zmp_path and not os.path.exists(loaded.zmp_path):
            assert time.monotonic() < deadline, "no monitor"
            time.sleep(0.1)
        assert run_state(loaded) == "running", run_state(loaded)
        frac, worst = vmvga_test.screen_equals(loaded, os.path.join(row.dir, "loaded.png"), want,
                                               timeout=5)
        assert frac == 0, f"after the load the screen differs in {frac:.4%} ({worst})"
        log = loaded.out.decode(errors="replace")
        assert "Linux version" not in log, "the loaded run booted afresh"
        for bad in vmvga_test.VMWGFX_LOG_BAD:
            assert bad not in log, f"the kernel log has {bad!r}"
        loaded.stop()


ROWS = [
    ("memsum", row_memsum),
    ("virtio-blk", row_disk_markers(
        "virtio-blk", VIRTIO_MODULES, "vda",
        lambda d: ["-drive", f"file={d},format=zcow2,if=none,id=d0",
                   "-device", "virtio-blk-pci,drive=d0"])),
    ("ide", row_disk_markers(
        "ide", IDE_MODULES, "sda", lambda d: ["-drive", f"file={d},format=zcow2,if=ide"])),
    # The load comes while the guest's dd writes: it drains them first and
    # loads the disk and memory the save wrote.
    ("virtio-blk-busy", row_disk_markers(
        "virtio-blk-busy", VIRTIO_MODULES, "vda",
        lambda d: ["-drive", f"file={d},format=zcow2,if=none,id=d0",
                   "-device", "virtio-blk-pci,drive=d0"], writer=True)),
    ("loadvm-option", row_loadvm_option),
    ("refusals", row_refusals),
    ("machine-none", row_machine_none),
    ("serial-cards", row_serial_cards),
    ("vmwgfx-pattern", row_vmwgfx_pattern),
]

if __name__ == "__main__":
    only = os.environ.get("SNAPSHOT_ROWS")
    rows = [r for r in ROWS if not only or r[0] in only.split(",")]
    sys.exit(run_rows(rows, prefix="zuvo-snapshot-"))

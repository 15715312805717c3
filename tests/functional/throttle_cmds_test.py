#!/usr/bin/env python3
"""Run-time I/O limits and latency histograms through the real program.
Without a guest: the refusals of "block_set_io_throttle" and
"block-latency-histogram-set" (text and class, each leaving the limits
and the histograms as they were, but the kinds set before a failing
one), the human monitor's "block_set_io_throttle" by backend name and by
device id ("info block" then shows the limits line), the histograms in
"query-blockstats".  With a Debian guest writing with O_DIRECT to scratch
virtio disks: 1 MiB/s on one drive bounds its bytes by the rate times the
elapsed time plus the burst, lifting the limit makes the same writes much
faster, two drives put into one group share the rate, and the read
histogram counts exactly the reads the guest's own disk statistics show.
Arguments: the program, then (for the guest row only) the fetch script,
the guest directory and the kit's cache directory."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Client, Kit, Row, check, disk_wait, run_rows, run_tests, stop  # noqa: E402

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None
MIB = 1 << 20
# The virtio disk's own device below its PCI function: the one with the drive.
DISK0 = "disk0/virtio-backend"


def start(tmp):
    """A paused machine with drive vd0 on device disk0 and vd1 on disk1."""
    args = [PROG, "-nodefaults", "-display", "none", "-S", "-m", "64M"]
    for i in range(2):
        path = os.path.join(tmp, "d%d.raw" % i)
        with open(path, "wb") as f:
            f.truncate(4 * MIB)
        args += ["-drive", "if=none,id=vd%d,file=%s,format=raw" % (i, path),
                 "-device", "virtio-blk-pci,drive=vd%d,id=disk%d" % (i, i)]
    sock = os.path.join(tmp, "zmp.sock")
    if os.path.exists(sock):
        os.unlink(sock)
    p = subprocess.Popen(args + ["-zmp", "unix:%s,server=on,wait=off" % sock], cwd=tmp,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    c = Client(sock)
    c.negotiate()
    return p, c


ZERO = {"bps": 0, "bps_rd": 0, "bps_wr": 0, "iops": 0, "iops_rd": 0, "iops_wr": 0}


def limits(c, device="vd0"):
    """The throttling members of DEVICE's query-block entry."""
    for b in c.cmd("query-block")["return"]:
        if b["device"] == device:
            ins = b["inserted"]
            return {k: v for k, v in ins.items()
                    if k.startswith(("bps", "iops")) or k == "group"}
    return None


def histograms(c, device="vd0"):
    for s in c.cmd("query-blockstats")["return"]:
        if s.get("device") == device:
            return {k: v for k, v in s["stats"].items() if k.endswith("latency_histogram")}
    return None


def test_refusals_leave_limits_and_histograms(tmp):
    p, c = start(tmp)
    try:
        r = c.cmd("block_set_io_throttle", dict(ZERO, device="vd0", bps_wr=4096, group="g0"))
        check(r == {"return": {}}, "first limits: %r" % r)
        r = c.cmd("block-latency-histogram-set", {"id": DISK0, "boundaries": [10, 20]})
        check(r == {"return": {}}, "first histograms: %r" % r)
        lim, hist = limits(c), histograms(c)
        check(lim["bps_wr"] == 4096 and lim["group"] == "g0", "limits set: %r" % lim)
        check(sorted(hist) == ["flush_latency_histogram", "rd_latency_histogram",
                               "wr_latency_histogram", "zone_append_latency_histogram"] and
              hist["rd_latency_histogram"] == {"boundaries": [10, 20], "bins": [0, 0, 0]},
              "histograms set: %r" % hist)
        rows = [
            ("block_set_io_throttle", dict(ZERO, device="nope"), "Device 'nope' not found",
             "DeviceNotFound"),
            ("block_set_io_throttle", dict(ZERO, id="nodev", bps=1), "Device 'nodev' not found",
             "DeviceNotFound"),
            ("block_set_io_throttle", dict(ZERO, device="vd0", id=DISK0),
             "Need exactly one of 'device' and 'id'", "GenericError"),
            ("block_set_io_throttle", dict(ZERO, device="vd0", bps=1000, bps_rd=1000),
             "bps/iops/max total values and read/write values cannot be used at the same time",
             "GenericError"),
            ("block_set_io_throttle", dict(ZERO, device="vd0", bps=1000, iops_size=4096),
             "iops size requires an iops value to be set", "GenericError"),
            ("block_set_io_throttle", dict(ZERO, device="vd0", bps=10 ** 15 + 1),
             "bps/iops/max values must be within [0, 1000000000000000]", "GenericError"),
            ("block_set_io_throttle", dict(ZERO, device="vd0", iops_wr=-1),
             "bps/iops/max values must be within [0, 1000000000000000]", "GenericError"),
            ("block_set_io_throttle", dict(ZERO, device="vd0", bps=1, bps_max_length=7),
             "burst length set without burst rate", "GenericError"),
            ("block_set_io_throttle", dict(ZERO, device="vd0", bps="x"),
             "Invalid parameter type for 'bps', expected: integer", "GenericError"),
            ("block-latency-histogram-set", {"id": DISK0, "boundaries": [10, 5]},
             "Device '%s' set read boundaries fail" % DISK0, "GenericError"),
            ("block-latency-histogram-set", {"id": DISK0, "boundaries": []},
             "Device '%s' set read boundaries fail" % DISK0, "GenericError"),
            ("block-latency-histogram-set", {"id": "vd0", "boundaries": [1]},
             "Device 'vd0' not found", "DeviceNotFound"),
        ]
        for command, args, want, cls in rows:
            r = c.cmd(command, args)
            check("error" in r and (want is None or r["error"]["desc"] == want) and
                  r["error"]["class"] == cls, "%s %r: %r" % (command, args, r))
            check(limits(c) == lim, "limits unchanged after %r: %r" % (args, limits(c)))
            check(histograms(c) == hist, "histograms unchanged after %r" % args)
        # A failing kind keeps the kinds before it.
        r = c.cmd("block-latency-histogram-set",
                  {"id": DISK0, "boundaries": [30], "boundaries-zap": [9, 9]})
        check(r["error"]["desc"] == "Device '%s' set append write boundaries fail" % DISK0,
              "zone append refused: %r" % r)
        hist = histograms(c)
        check([hist[k]["boundaries"] for k in ("rd_latency_histogram", "wr_latency_histogram",
                                               "zone_append_latency_histogram",
                                               "flush_latency_histogram")]
              == [[30], [30], [10, 20], [10, 20]], "partial effect: %r" % hist)
        r = c.cmd("block-latency-histogram-set", {"id": DISK0})
        check(r == {"return": {}} and histograms(c) == {}, "cleared: %r" % histograms(c))
        c.close()
    finally:
        stop(p)


def test_human_monitor_rows(tmp):
    p, c = start(tmp)
    try:
        out = c.hmp("block_set_io_throttle vd0 0 0 1048576 0 0 0")
        check(out == "", "by backend name: %r" % out)
        out = c.hmp("info block vd0")
        want = ("    I/O throttling:   bps=0 bps_rd=0 bps_wr=1048576 bps_max=0 bps_rd_max=0 "
                "bps_wr_max=0 iops=0 iops_rd=0 iops_wr=0 iops_max=0 iops_rd_max=0 "
                "iops_wr_max=0 iops_size=0 group=vd0")
        check(want in out.splitlines(), "info block shows the limits: %r" % out)
        # No backend has that name: the device's id.
        out = c.hmp("block_set_io_throttle disk1/virtio-backend 2000 0 0 10 0 0")
        check(out == "", "by device id: %r" % out)
        lim = limits(c, "vd1")
        check(lim["bps"] == 2000 and lim["iops"] == 10 and lim["group"] == "disk1/virtio-backend",
              "vd1's limits: %r" % lim)
        out = c.hmp("block_set_io_throttle vd0 0 0 0 0 0 0")
        check(out == "", "lifted: %r" % out)
        out = c.hmp("info block vd0")
        check("I/O throttling" not in out, "no limits line: %r" % out)
        out = c.hmp("block_set_io_throttle vd0 1 1 0 0 0 0")
        check(out == "Error: bps/iops/max total values and read/write values cannot be used "
              "at the same time\n", "refusal: %r" % out)
        out = c.hmp("block_set_io_throttle nope 1 0 0 0 0 0")
        check(out == "Error: Device 'nope' not found\n", "unknown name: %r" % out)
        c.close()
    finally:
        stop(p)


# ---- A guest ----

MODULES = ["virtio_ring", "virtio", "virtio_pci_legacy_dev", "virtio_pci_modern_dev",
           "virtio_pci", "virtio_blk"]
THROTTLED = 64  # 64 KiB writes at 1 MiB/s: 4 s
GROUPED = 32    # on each of two drives


def init():
    return disk_wait("vda", "vdb", "vdc") + rf"""
go() {{ echo "ZUVO-WAIT $1"; read -r answer < /dev/ttyS0; }}
up() {{ cut -d' ' -f1 /proc/uptime; }}
for phase in throttled free; do
    go $phase
    s=$(up)
    dd if=/dev/zero of=/dev/vdb bs=64k count={THROTTLED} oflag=direct 2>/dev/null
    echo "ZUVO-DD $phase $s $(up)"
done
go grouped
s=$(up)
dd if=/dev/zero of=/dev/vdb bs=64k count={GROUPED} oflag=direct 2>/dev/null &
dd if=/dev/zero of=/dev/vdc bs=64k count={GROUPED} oflag=direct 2>/dev/null &
wait
echo "ZUVO-DD grouped $s $(up)"
go histogram
r0=$(awk '{{print $1}}' /sys/block/vda/stat)
dd if=/dev/vda of=/dev/null bs=4k count=1000 iflag=direct 2>/dev/null
r1=$(awk '{{print $1}}' /sys/block/vda/stat)
echo "ZUVO-READS $r0 $r1"
poweroff -f
"""


def wr_bytes(c, device):
    for s in c.cmd("query-blockstats")["return"]:
        if s.get("device") == device:
            return s["stats"]["wr_bytes"]
    raise AssertionError(f"no stats for {device}")


def row_guest(tmp):
    k = Kit.from_args(GUESTS, CACHE)
    initrd = k.initramfs("throttle-cmds", modules=MODULES, init=init(), shell=False)
    with Row("throttle", PROG, tmp) as row:
        extra = []
        for i, size in enumerate([8, 16, 16]):
            path = os.path.join(row.dir, f"d{i}.raw")
            with open(path, "wb") as f:
                f.truncate(size * MIB)
            extra += ["-drive", f"file={path},format=raw,if=none,id=vd{i}",
                      "-device", f"virtio-blk-pci,drive=vd{i},id=disk{i}"]
        m = row.boot(k.asset("vmlinuz-686"), initrd, memory="256", zmp=True, hmp=True,
                     extra=extra)
        c = m.zmp()

        def phase(name, devices, setup):
            m.wait_for(f"ZUVO-WAIT {name}", 300)
            setup()
            before = sum(wr_bytes(c, d) for d in devices)
            t0 = time.monotonic()
            m.send("go\n")
            line = m.wait_for(f"ZUVO-DD {name}", 300)
            host = time.monotonic() - t0
            written = sum(wr_bytes(c, d) for d in devices) - before
            s, e = (float(x) for x in line.split()[2:4])
            return written, host, e - s

        out = m.hmp("block_set_io_throttle vd1 0 0 1048576 0 0 0")
        check(out == "", "block_set_io_throttle: %r" % out)
        written, host, guest = phase("throttled", ["vd1"], lambda: None)
        check(written == THROTTLED * 64 * 1024, f"throttled bytes: {written}")
        for elapsed, who in ((host, "host"), (guest, "guest")):
            check(written <= MIB * (elapsed + 1) + 64 * 1024,
                  f"{written} bytes in {elapsed:.2f} s of the {who}'s clock at 1 MiB/s")
        throttled = host

        def lift():
            out = m.hmp("block_set_io_throttle vd1 0 0 0 0 0 0")
            check(out == "", "lifted: %r" % out)
        written, host, guest = phase("free", ["vd1"], lift)
        check(written == THROTTLED * 64 * 1024, f"unthrottled bytes: {written}")
        check(host * 5 <= throttled, f"unthrottled {host:.2f} s against {throttled:.2f} s")

        def group():
            for d in ("vd1", "vd2"):
                r = c.cmd("block_set_io_throttle", dict(ZERO, device=d, bps_wr=MIB, group="g"))
                check(r == {"return": {}}, f"{d} into g: {r!r}")
        written, host, guest = phase("grouped", ["vd1", "vd2"], group)
        check(written == 2 * GROUPED * 64 * 1024, f"grouped bytes: {written}")
        for elapsed, who in ((host, "host"), (guest, "guest")):
            check(written <= MIB * (elapsed + 1) + 2 * 64 * 1024,
                  f"{written} bytes in {elapsed:.2f} s of the {who}'s clock shared at 1 MiB/s")

        m.wait_for("ZUVO-WAIT histogram", 300)
        r = c.cmd("block-latency-histogram-set",
                  {"id": DISK0, "boundaries": [100000, 1000000, 10000000]})
        check(r == {"return": {}}, f"histogram set: {r!r}")

        def rd_ops():
            for s in c.cmd("query-blockstats")["return"]:
                if s.get("device") == "vd0":
                    return s["stats"]["rd_operations"], s["stats"]["rd_latency_histogram"]
        ops0, hist0 = rd_ops()
        check(sum(hist0["bins"]) == 0, f"a new histogram starts empty: {hist0!r}")
        m.send("go\n")
        line = m.wait_for("ZUVO-READS", 300)
        ops1, hist1 = rd_ops()
        r0, r1 = (int(x) for x in line.split()[1:3])
        check(sum(hist1["bins"]) == ops1 - ops0 == r1 - r0 == 1000,
              f"bins {hist1['bins']}, rd_operations {ops1 - ops0}, guest reads {r1 - r0}")
        m.proc.wait(120)
    return f"throttled {throttled:.1f} s, histogram {hist1['bins']}"


if __name__ == "__main__":
    if GUESTS:
        sys.exit(run_rows([("limits, groups and histograms under a writing guest", row_guest)],
                          prefix="zuvo-throttle-guest-"))
    run_tests("zuvo-throttle-cmds-", [test_refusals_leave_limits_and_histograms,
                                      test_human_monitor_rows])

#!/usr/bin/env python3
"""Checkpoint-restart and RAM made during a migration, in the real program.
Rows: a cpr-transfer migrate of the board is refused (its RAM is ordinary
memory, which cpr-transfer cannot keep); a destination started with a
"cpr" channel on a UNIX socket waits at start-up for the source, loads the
empty descriptor table a test process writes there, and closes the channel
(the hang-up a cpr-transfer source waits for) once it listens on its main
channel; a NIC added with its option ROM while the Linux memsum guest
migrates is refused, and the migration completes with both processes
alive.  Arguments: the program, the fetch script, the guest directory and
the kit's cache directory."""
import json
import os
import socket
import struct
import sys
import time

from harness import AssetError, Kit, Row, run_rows
import memsum_guest

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None

PASSES = 40
PAUSE = 1


def ok(r, what):
    assert r == {"return": {}}, f"{what}: {r}"


def wait_until(what, fn, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = fn()
        if v:
            return v
        time.sleep(0.05)
    raise AssertionError(f"no {what} after {timeout} s")


def unix_channel(kind, path):
    return {"channel-type": kind, "addr": {"transport": "socket", "type": "unix", "path": path}}


def empty_cpr_stream():
    """"ZCPR", version 1, no descriptor, the always-written subsection."""
    sub = b"CprState/vfio devices"
    return (b"ZCPR" + struct.pack(">I", 1) + b"\x00" + b"\x05" + bytes([len(sub)]) + sub +
            struct.pack(">I", 1))


def row_transfer_refused(tmp):
    with Row("transfer-refused", PROG, tmp) as row:
        m = row.machine(["-m", "128"], zmp=True)
        ok(m.zmp().cmd("migrate-set-parameters", {"mode": "cpr-transfer"}), "mode")
        r = m.zmp().cmd("migrate", {"channels": [
            unix_channel("main", os.path.join(row.dir, "main.sock")),
            unix_channel("cpr", os.path.join(row.dir, "cpr.sock"))]})
        text = r.get("error", {}).get("desc", "")
        assert text.startswith("Memory region ") and "is not compatible with CPR." in text, r
        st = m.zmp().cmd("query-status")["return"]["status"]
        assert st == "running", st
        return text.split(".")[0]


def row_transfer_incoming(tmp):
    with Row("transfer-incoming", PROG, tmp) as row:
        cpr = os.path.join(row.dir, "cpr.sock")
        main = os.path.join(row.dir, "main.sock")
        m = row.machine(["-m", "128", "-incoming", json.dumps(unix_channel("cpr", cpr)),
                         "-incoming", f"unix:{main}"], zmp=True)
        wait_until("the cpr channel's listener", lambda: os.path.exists(cpr))
        assert not os.path.exists(main), "the main channel listens before the state is loaded"
        sock = socket.socket(socket.AF_UNIX)
        wait_until("a connection", lambda: sock.connect_ex(cpr) == 0)
        sock.sendall(empty_cpr_stream())
        sock.shutdown(socket.SHUT_WR)
        # The destination hangs up only once it listens on the main channel.
        sock.settimeout(60)
        assert sock.recv(1) == b"", "data on the cpr channel"
        assert os.path.exists(main), "the cpr channel closed before the main channel listened"
        sock.close()
        st = m.zmp().cmd("query-status")["return"]["status"]
        assert st == "inmigrate", st
        mig = m.zmp().cmd("query-migrate")["return"]
        assert mig.get("socket-address"), mig
        return "loaded the empty table and hung up"


def memsum_assets():
    if not GUESTS or not CACHE:
        raise AssetError("the test was given no guest and cache directories")
    kit = Kit(GUESTS, CACHE)
    kernel = kit.asset("vmlinuz-686")
    initrd = kit.initramfs("memsum-cpr", programs=["memsum"],
                           init=f"memsum 1 {PASSES} {PAUSE}\n", shell=False)
    return kernel, initrd, memsum_guest.native_sums(PASSES, 1)


def row_nic_rom_during_migration(tmp):
    kernel, initrd, sums = memsum_assets()
    with Row("nic-rom-during-migration", PROG, tmp) as row:
        inc = os.path.join(row.dir, "mig.sock")
        src = row.boot(kernel, initrd, memory="256", name="src", zmp=True)
        dst = row.boot(kernel, initrd, memory="256", name="dst", zmp=True,
                       extra=["-incoming", f"unix:{inc}"])
        src.wait_for("MEMSUM pass=2 ", timeout=300)
        # Slow enough that the migration still runs when the NIC comes.
        ok(src.zmp().cmd("migrate-set-parameters", {"max-bandwidth": 4 << 20}), "bandwidth")
        wait_until("the destination's socket", lambda: os.path.exists(inc))
        ok(src.zmp().cmd("migrate", {"uri": f"unix:{inc}"}), "migrate")
        st = src.zmp().cmd("query-migrate")["return"]["status"]
        assert st in ("setup", "active"), st
        rom = os.path.join(row.dir, "nic.rom")
        with open(rom, "wb") as fh:
            fh.write(b"\x55\xaa" + bytes(65534))
        r = src.zmp().cmd("device_add", {"driver": "e1000", "id": "hotnic", "romfile": rom})
        text = r.get("error", {}).get("desc", "")
        assert "error" in r, f"the NIC was added during the migration: {r}"
        st = src.zmp().cmd("query-migrate")["return"]["status"]
        assert st in ("setup", "active"), f"the migration after device_add: {st}"
        ok(src.zmp().cmd("migrate-set-parameters", {"max-bandwidth": 1 << 30}), "bandwidth")
        deadline = time.monotonic() + 120
        while src.zmp().cmd("query-migrate")["return"]["status"] != "completed":
            assert time.monotonic() < deadline, src.zmp().cmd("query-migrate")
            time.sleep(0.2)
        wait_until("the destination running",
                   lambda: dst.zmp().cmd("query-status")["return"]["status"] == "running", 60)
        assert src.proc.poll() is None and dst.proc.poll() is None, "a process ended"
        line = dst.wait_for("MEMSUM pass=", timeout=120)
        p = int(line.split("pass=")[1].split()[0])
        assert sums[p] in line, f"{line!r}, expected {sums[p]}"
        return f"device_add: {text}"


ROWS = [
    ("transfer-refused", row_transfer_refused),
    ("transfer-incoming", row_transfer_incoming),
    ("nic-rom-during-migration", row_nic_rom_during_migration),
]

if __name__ == "__main__":
    only = os.environ.get("CPR_ROWS")
    rows = [r for r in ROWS if not only or r[0] in only.split(",")]
    sys.exit(run_rows(rows, prefix="zuvo-cpr-"))

#!/usr/bin/env python3
"""The error-record store with Debian's 686 kernel: its APEI driver finds
the ERST table and registers the device as the persistent store; a crash
through sysrq panics the guest, which reboots and finds its panic log in
the store (pstore), removes it, and after system_reset the store is empty.
The ERST table the guest sees disassembles with iasl to its 27 entries at
the registers' BAR address SeaBIOS assigned.  Three records stored by
three crashes survive a live migration and savevm/loadvm.  Arguments: the
program, the fetch script, the guest directory and the kit's cache
directory, then, to run only some rows, their names."""
import os
import re
import sys
import time

from harness import Row, need_tool, run_rows, run_tool
import vmvga_test  # noqa: E402  (its guest kit from the same arguments)
from snapshot_test import hmp as snapshot_hmp, zcow2_image  # noqa: E402

PROG = sys.argv[1]
need_kit, expect = vmvga_test.need_kit, vmvga_test.expect
STORE = ["-object", "memory-backend-ram,id=erstnvram,size=64K",
         "-device", "acpi-erst,memdev=erstnvram"]

READY = re.compile(r"ZUVO-PSTORE-READY count=(\d+)")

# Each boot mounts the store and counts the kernel's records; while there
# are fewer than zuvo.erst=N it crashes the kernel (panic=1 reboots it);
# then it prints the table and gives the shell.
SCRIPT = r"""
want=1
for a in $(cat /proc/cmdline); do
  case "$a" in zuvo.erst=*) want=${a#zuvo.erst=} ;; esac
done
mkdir -p /sys/fs/pstore
mount -t pstore pstore /sys/fs/pstore
n=$(ls /sys/fs/pstore | grep -c '^dmesg-erst-')
echo "ZUVO-PSTORE count=$n"
if [ "$n" -lt "$want" ]; then
  echo c > /proc/sysrq-trigger
fi
echo ZUVO-ERST-TABLE-BEGIN
od -An -tx1 -v /sys/firmware/acpi/tables/ERST
echo ZUVO-ERST-TABLE-END
echo "ZUVO-PSTORE-READY count=$n"
"""


def guest(kit):
    return kit.initramfs("erst", init=SCRIPT, shell=True)


def boot(row, kit, want, name="guest", extra=()):
    return row.boot(kit.asset("vmlinuz-686"), guest(kit), memory="256",
                    append=f"console=ttyS0 panic=1 zuvo.erst={want}",
                    extra=STORE + list(extra), zmp=True, name=name)


def shell(m, command, marker, timeout=60):
    """Types COMMAND followed by an echo of MARKER; the line MARKER ends."""
    m.send(f"{command}; echo {marker}-$((40+2))\n")
    return m.wait_for(f"{marker}-42", timeout)


def listing(m):
    """name=md5 of each record file in the store, as the guest reads them."""
    start = len(m.out)
    shell(m, "echo ZUVO-LIST $(cd /sys/fs/pstore && md5sum dmesg-erst-* 2>/dev/null | "
          "sed 's/  /=/' | tr '\\n' ' ')", "ZUVO-LISTED")
    lists = re.findall(r"^ZUVO-LIST((?: .*?)?)\r?$", m.out[start:].decode(errors="replace"), re.M)
    expect(lists, "the guest printed no listing")
    return sorted(lists[-1].split())


def row_pstore(tmp):
    """Crash, reboot, the panic log in the store; removed, then reset."""
    kit = need_kit()
    with Row("erst-pstore", PROG, tmp) as row:
        m = boot(row, kit, 1)
        m.wait_for("ERST: Error Record Serialization Table (ERST) support is initialized", 120)
        m.wait_for("pstore: Registered erst as persistent store backend", 60)
        m.wait_for("ZUVO-PSTORE count=0", 120)
        m.wait_for("sysrq: Trigger a crash", 60)
        m.wait_for("Rebooting in 1 seconds", 60)
        ready = m.wait_for(READY, 180)
        expect(int(READY.search(ready).group(1)) >= 1, f"after the crash: {ready}")
        line = shell(m, "echo ZUVO-PANIC-IN-STORE $(grep -l 'sysrq triggered crash' "
                     "/sys/fs/pstore/dmesg-erst-* | wc -l)", "ZUVO-GREP")
        del line
        found = re.findall(r"ZUVO-PANIC-IN-STORE (\d+)", m.out.decode(errors="replace"))
        expect(found and int(found[-1]) >= 1, f"the panic message in the store: {found}")
        shell(m, "rm /sys/fs/pstore/dmesg-erst-*; echo ZUVO-LEFT $(ls /sys/fs/pstore | wc -l)",
              "ZUVO-RM")
        left = re.findall(r"ZUVO-LEFT (\d+)", m.out.decode(errors="replace"))
        expect(left and left[-1] == "0", f"files after rm: {left}")
        r = m.zmp().cmd("system_reset")
        expect(r == {"return": {}}, f"system_reset: {r}")
        # The record was cleared in the device: the next boot finds none.
        m.wait_for("ZUVO-PSTORE count=0", 180)


def row_table(tmp):
    """The guest's ERST table: iasl -d gives 27 entries whose registers are
    BAR 0 (+8 for the value register) as SeaBIOS placed it."""
    kit = need_kit()
    need_tool("iasl", "acpica-tools")
    with Row("erst-table", PROG, tmp) as row:
        m = boot(row, kit, 0)
        m.wait_for(READY, 180)
        out = m.out.decode(errors="replace")
        body = out.split("ZUVO-ERST-TABLE-BEGIN", 1)[1].split("ZUVO-ERST-TABLE-END", 1)[0]
        blob = bytes(int(b, 16) for b in body.split())
        expect(len(blob) == 912, f"the table has {len(blob)} bytes")
        path = os.path.join(row.dir, "erst.dat")
        with open(path, "wb") as fh:
            fh.write(blob)
        run_tool(["iasl", "-d", path], "iasl -d", cwd=row.dir)
        with open(os.path.join(row.dir, "erst.dsl"), errors="replace") as fh:
            dsl = fh.read()
        info = m.zmp().hmp("info pci")
        bar = re.search(r"1b36:0012.*?BAR0: 32 bit memory at (0x[0-9a-f]+)", info, re.S)
        expect(bar, f"info pci shows no BAR 0 of the store: {info}")
        base = int(bar.group(1), 16)
        addrs = [int(a, 16) for a in re.findall(r"Address : ([0-9A-F]{16})", dsl)]
        expect(len(addrs) == 27, f"iasl found {len(addrs)} register addresses")
        expect(set(addrs) == {base, base + 8}, f"addresses {sorted(set(addrs))}, BAR 0 {base:#x}")
        expect("Instruction Entry Count : 0000001B" in dsl, "the entry count in iasl's output")


def row_migrate(tmp):
    """Three records from three crashes; a live migration to a second
    process; the destination's guest reads the same three records."""
    kit = need_kit()
    with Row("erst-migrate", PROG, tmp) as row:
        src = boot(row, kit, 3, name="src")
        src.wait_for(READY, 300)
        before = listing(src)
        shell(src, "umount /sys/fs/pstore && mount -t pstore pstore /sys/fs/pstore", "ZUVO-MNT")
        again = listing(src)
        expect(again == before, f"a fresh mount on the source reads {again}, first {before}")
        expect(len(before) >= 3, f"records on the source: {before}")
        sock = os.path.join(row.dir, "mig.sock")
        dst = boot(row, kit, 3, name="dst", extra=["-incoming", f"unix:{sock}"])
        for _ in range(300):
            if os.path.exists(sock):
                break
            time.sleep(0.1)
        r = src.zmp().cmd("migrate", {"uri": f"unix:{sock}"})
        expect(r == {"return": {}}, f"migrate: {r}")
        for _ in range(600):
            st = src.zmp().cmd("query-migrate")["return"].get("status")
            if st in ("completed", "failed", "cancelled"):
                break
            time.sleep(0.2)
        expect(st == "completed", f"the migration ended {st}")
        dst.wait_running()
        # A fresh mount reads the records from the device again.
        shell(dst, "umount /sys/fs/pstore && mount -t pstore pstore /sys/fs/pstore", "ZUVO-MNT")
        after = listing(dst)
        expect(after == before, f"records after the move: {after}, before: {before}; "
               f"the destination printed: {dst.out.decode(errors='replace')[-1500:]!r}")


def row_savevm(tmp):
    """The records in an internal snapshot: saved, removed by the guest,
    and back after loadvm (the backend's RAM is in the snapshot)."""
    kit = need_kit()
    with Row("erst-savevm", PROG, tmp) as row:
        disk = zcow2_image(os.path.join(row.dir, "scratch.zcow2"))
        m = boot(row, kit, 3, extra=["-drive", f"file={disk},format=zcow2,if=none,id=s0"])
        m.wait_for(READY, 300)
        before = listing(m)
        expect(len(before) >= 3, f"records before savevm: {before}")
        expect(snapshot_hmp(m, "savevm s1") == "", "savevm printed something")
        shell(m, "rm /sys/fs/pstore/dmesg-erst-*; umount /sys/fs/pstore; "
              "mount -t pstore pstore /sys/fs/pstore", "ZUVO-RM")
        expect(listing(m) == [], "the records were not removed")
        expect(snapshot_hmp(m, "loadvm s1") == "", "loadvm printed something")
        shell(m, "umount /sys/fs/pstore && mount -t pstore pstore /sys/fs/pstore", "ZUVO-MNT")
        after = listing(m)
        expect(after == before, f"records after loadvm: {after}, before: {before}")


ROWS = [("pstore", row_pstore), ("table", row_table), ("migrate", row_migrate),
        ("savevm", row_savevm)]

if __name__ == "__main__":
    only = sys.argv[5:]
    sys.exit(run_rows([r for r in ROWS if not only or r[0] in only], prefix="zuvo-erst-"))

#!/usr/bin/env python3
"""Two NUMA nodes seen by Debian's 686 kernel (built without NUMA support,
it still reads and lists the tables): it reaches its shell, its log lists
the SRAT and SLIT, and the two tables read back from
/sys/firmware/acpi/tables as hex over COM1 are byte-equal to the ones the
host builds for that command line (read through the test protocol server,
with the checksums the firmware fills in) and disassemble with iasl.
Arguments: the program, the fetch script, the guest directory and the kit's
cache directory, then, to run only some rows, their names."""
import os
import re
import sys

from harness import Row, need_tool, run_rows, run_tool
import vmvga_test  # noqa: E402  (its guest kit from the same arguments)
from board_test import Session, acpi_tables, program_pm_base
from numa_test import TWO_NODES, TWO_NODES_NUMA

PROG = sys.argv[1]
need_kit, expect = vmvga_test.need_kit, vmvga_test.expect

SCRIPT = r"""
for t in SRAT SLIT; do
  echo ZUVO-TABLE-BEGIN $t
  od -An -tx1 -v /sys/firmware/acpi/tables/$t
  echo ZUVO-TABLE-END $t
done
echo ZUVO-TABLES-DONE
"""


def host_tables(directory):
    """SRAT and SLIT as the host builds them for the same machine."""
    s = Session(TWO_NODES + TWO_NODES_NUMA, directory)
    try:
        program_pm_base(s, 0x600)
        tables = acpi_tables(s)
    finally:
        s.stop()
    os.unlink(os.path.join(directory, "ztest.sock"))
    return {sig: tables.get(sig) for sig in ("SRAT", "SLIT")}


def row_tables(tmp):
    kit = need_kit()
    need_tool("iasl", "acpica-tools")
    with Row("numa-tables", PROG, tmp) as row:
        m = row.boot(kit.asset("vmlinuz-686"), kit.initramfs("numa", init=SCRIPT, shell=True),
                     memory="512", extra=TWO_NODES[2:] + TWO_NODES_NUMA)
        m.wait_for("ZUVO-TABLES-DONE", 180)
        out = m.out.decode(errors="replace")
        for sig in ("SRAT", "SLIT"):
            expect(re.search(rf"ACPI: {sig} 0x[0-9A-F]+ [0-9A-F]+ \(v01 ", out),
                   f"the kernel's table list has no {sig}")
        want = host_tables(row.dir)
        for sig in ("SRAT", "SLIT"):
            body = out.split(f"ZUVO-TABLE-BEGIN {sig}", 1)[1].split(f"ZUVO-TABLE-END {sig}", 1)[0]
            blob = bytes(int(b, 16) for b in body.split())
            expect(want[sig] and blob == want[sig],
                   f"the guest's {sig} ({blob.hex()}) is not the host's ({want[sig].hex()})")
            path = os.path.join(row.dir, sig + ".dat")
            with open(path, "wb") as fh:
                fh.write(blob)
            run_tool(["iasl", "-d", path], "iasl -d", cwd=row.dir)
        with open(os.path.join(row.dir, "SLIT.dsl"), errors="replace") as fh:
            slit = fh.read()
        rows = [r.split() for r in re.findall(r"Locality +\d+ : ([0-9A-F ]+)", slit)]
        expect(rows == [["0A", "15"], ["15", "0A"]], f"iasl's SLIT: {slit}")
        # The shell answers after the tables were read.
        m.send("echo ZUVO-SHELL-$((40+2))\n")
        m.wait_for("ZUVO-SHELL-42", 60)


ROWS = [("tables", row_tables)]

if __name__ == "__main__":
    only = sys.argv[5:]
    sys.exit(run_rows([r for r in ROWS if not only or r[0] in only], prefix="zuvo-numa-"))

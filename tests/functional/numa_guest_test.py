#!/usr/bin/env python3
"""Two NUMA nodes seen by Debian's 686 kernel (built without NUMA support,
it still reads and lists the tables): it reaches its shell, its log lists
the SRAT and SLIT (and, with hmat=on, the HMAT), and the tables read back from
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
from numa_test import TWO_NODES, TWO_NODES_HMAT, TWO_NODES_NUMA, machine_tables

PROG = sys.argv[1]
need_kit, expect = vmvga_test.need_kit, vmvga_test.expect

def dump_script(sigs):
    """The guest's init part that prints each table of SIGS as hex."""
    return f"""
for t in {' '.join(sigs)}; do
  echo ZUVO-TABLE-BEGIN $t
  od -An -tx1 -v /sys/firmware/acpi/tables/$t
  echo ZUVO-TABLE-END $t
done
echo ZUVO-TABLES-DONE
"""


def boot_and_compare(row, name, numa_args, sigs, revisions):
    """Boots the guest with NUMA_ARGS, checks its log lists each table of
    SIGS at its revision and that each read back equals the host's and
    disassembles; returns the guest's machine."""
    kit = need_kit()
    m = row.boot(kit.asset("vmlinuz-686"), kit.initramfs(name, init=dump_script(sigs), shell=True),
                 memory="512", extra=TWO_NODES[2:] + numa_args)
    m.wait_for("ZUVO-TABLES-DONE", 180)
    out = m.out.decode(errors="replace")
    for sig, rev in zip(sigs, revisions):
        expect(re.search(rf"ACPI: {sig} 0x[0-9A-F]+ [0-9A-F]+ \(v{rev:02d} ", out),
               f"the kernel's table list has no {sig}")
    tables = machine_tables(TWO_NODES + numa_args, row.dir)
    for sig in sigs:
        want = tables.get(sig)
        body = out.split(f"ZUVO-TABLE-BEGIN {sig}", 1)[1].split(f"ZUVO-TABLE-END {sig}", 1)[0]
        blob = bytes(int(b, 16) for b in body.split())
        expect(want and blob == want,
               f"the guest's {sig} ({blob.hex()}) is not the host's ({want and want.hex()})")
        path = os.path.join(row.dir, sig + ".dat")
        with open(path, "wb") as fh:
            fh.write(blob)
        run_tool(["iasl", "-d", path], "iasl -d", cwd=row.dir)
    return m


def shell_answers(m):
    """The shell answers after the tables were read."""
    m.send("echo ZUVO-SHELL-$((40+2))\n")
    m.wait_for("ZUVO-SHELL-42", 60)


def row_tables(tmp):
    need_tool("iasl", "acpica-tools")
    with Row("numa-tables", PROG, tmp) as row:
        m = boot_and_compare(row, "numa", TWO_NODES_NUMA, ("SRAT", "SLIT"), (1, 1))
        with open(os.path.join(row.dir, "SLIT.dsl"), errors="replace") as fh:
            slit = fh.read()
        rows = [r.split() for r in re.findall(r"Locality +\d+ : ([0-9A-F ]+)", slit)]
        expect(rows == [["0A", "15"], ["15", "0A"]], f"iasl's SLIT: {slit}")
        shell_answers(m)


def row_hmat(tmp):
    """hmat=on: the kernel lists an HMAT of revision 2 beside the SRAT, and
    its bytes are the host's, with the latency and bandwidth units iasl
    reads from the guest's copy."""
    need_tool("iasl", "acpica-tools")
    with Row("numa-hmat", PROG, tmp) as row:
        m = boot_and_compare(row, "numa-hmat", TWO_NODES_HMAT, ("SRAT", "HMAT"), (1, 2))
        with open(os.path.join(row.dir, "HMAT.dsl"), errors="replace") as fh:
            hmat = fh.read()
        bases = [int(v, 16) for v in re.findall(r"Entry Base Unit : ([0-9A-F]+)", hmat)]
        expect(bases == [10000, 4], f"iasl's HMAT: {hmat}")
        shell_answers(m)


ROWS = [("tables", row_tables), ("hmat", row_hmat)]

if __name__ == "__main__":
    only = sys.argv[5:]
    sys.exit(run_rows([r for r in ROWS if not only or r[0] in only], prefix="zuvo-numa-"))

#!/usr/bin/env python3
"""The RTL8139C+ adapter with the Debian guest's own drivers on user-mode
networking: with "zuvo.nic=8139too,8139cp" the classic 8139too driver
declines this C+ revision and 8139cp takes it, gets the DHCP lease and
moves the shared network rows' data both ways (nic_guest.py); and the
adapter on a second adapter-less start with the memory BAR.  Arguments:
the program, the fetch script, the guest directory and the kit's cache
directory."""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import run_rows  # noqa: E402
from nic_guest import nic_row, shell  # noqa: E402

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None


def declined_by_8139too(m, nic):
    """8139too saw the adapter and left it to 8139cp; the address is the
    one the EEPROM holds."""
    text = m.out.decode(errors="replace")
    if not re.search(r"8139too.*use 8139cp", text):
        line = shell(m, "dmesg | grep -c 'use 8139cp' | sed \"s/^/ZUVO-DECLINED /\"",
                     "ZUVO-DECLINED", 60)
        if line in ("", "0"):
            raise AssertionError("8139too did not decline the C+ adapter")
    if nic.get("mac") != "52:54:00:12:34:57":
        raise AssertionError(f"the guest's address: {nic}")


def row_8139cp(tmp):
    nic_row("rtl8139-8139cp", PROG, tmp, GUESTS, CACHE, ["8139too", "8139cp"],
            lambda fwd: ["-nic", f"user,model=rtl8139,mac=52:54:00:12:34:57,{fwd}"],
            "8139cp", checks=declined_by_8139too)


if __name__ == "__main__":
    sys.exit(run_rows([("rtl8139-8139cp", row_8139cp)], prefix="zuvo-rtl8139-"))

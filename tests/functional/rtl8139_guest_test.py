#!/usr/bin/env python3
"""The RTL8139C+ adapter with the Debian guest's own drivers on user-mode
networking: with "zuvo.nic=8139too,8139cp" the classic 8139too driver
declines this C+ revision and 8139cp takes it, gets the DHCP lease and
moves the shared network rows' data both ways (nic_guest.py); and
Debian's iPXE (ipxe.lkrn started as a kernel, its script the initrd; its
realtek driver drives the C+ mode of this revision too) runs
"dhcp" on the adapter and fetches a URL naming its MAC address and lease
from a host HTTP server; "info network" and the missing class ROM's
warning at start-up.  Arguments:
the program, the fetch script, the guest directory and the kit's cache
directory."""
import http.server
import os
import re
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import AssetError, Kit, Row, run_rows  # noqa: E402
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


def row_start_up(tmp):
    """The adapter on a hub in "info network", and its class ROM, which
    Debian's packages do not carry, skipped with one warning."""
    r = subprocess.run([PROG, "-nodefaults", "-display", "none", "-serial", "none", "-S",
                        "-monitor", "stdio", "-nic", "hubport,hubid=0,id=h,model=rtl8139"],
                       input="info network\nquit\n", stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True, timeout=60)
    want = "rtl8139.0: index=0,type=nic,model=rtl8139,macaddr=52:54:00:12:34:56"
    if r.returncode != 0 or want not in r.stdout:
        raise AssertionError(f"info network: {r.returncode} {r.stdout!r}")
    warning = 'warning: romfile "efi-rtl8139.rom" not found: the adapter has no boot ROM'
    if r.stderr.count(warning) != 1:
        raise AssertionError(f"one warning for the missing class ROM: {r.stderr!r}")


class Recorder(http.server.BaseHTTPRequestHandler):
    """Answers every GET with an iPXE script that says so, and records the
    paths asked for."""
    paths = []

    def do_GET(self):
        type(self).paths.append(self.path)
        body = b"#!ipxe\necho ZUVO-IPXE-FETCHED\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def row_ipxe(tmp):
    if not GUESTS or not CACHE:
        raise AssetError("the test was given no guest and cache directories")
    lkrn = Kit(GUESTS, CACHE).asset("ipxe.lkrn")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        script = os.path.join(tmp, "script.ipxe")
        with open(script, "w") as fh:
            fh.write("#!ipxe\ndhcp\n"
                     f"chain http://10.0.2.2:{server.server_address[1]}/${{net0/mac}}-${{net0/ip}}\n")
        with Row("rtl8139-ipxe", PROG, tmp) as row:
            m = row.machine(["-m", "128", "-kernel", lkrn, "-initrd", script, "-nic",
                             "user,model=rtl8139,mac=52:54:00:12:34:59"])
            m.wait_for("ZUVO-IPXE-FETCHED", 300)
    finally:
        server.shutdown()
        server.server_close()
    want = "/52%3A54%3A00%3A12%3A34%3A59-10.0.2.15"
    if Recorder.paths != [want]:
        raise AssertionError(f"the host server saw {Recorder.paths}, want {want}")


if __name__ == "__main__":
    sys.exit(run_rows([("rtl8139-start-up", row_start_up), ("rtl8139-8139cp", row_8139cp),
                       ("rtl8139-ipxe", row_ipxe)],
                      prefix="zuvo-rtl8139-"))

#!/usr/bin/env python3
"""USB from the command line and the monitors: a "-usbdevice" value with
parameters is refused, and on a machine without a USB controller both
"x-query-usb" and the human monitor's "info usb" answer that USB is not
enabled."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Client, check, run_tests, stop  # noqa: E402

PROG = sys.argv[1]
# The default board, kept stopped: its firmware never runs.
PC = ["-nodefaults", "-display", "none", "-m", "32M", "-S"]


def test_usbdevice_parameters_refused(tmp):
    r = subprocess.run([PROG] + PC + ["-usbdevice", "tablet:1"], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=60)
    check(r.returncode == 1, "status 1, got %d" % r.returncode)
    lines = [l for l in r.stderr.splitlines() if "usb" in l.lower()]
    check(len(lines) == 2 and lines[0].endswith("usbdevice parameters are not supported anymore"),
          "the parameters message first: %r" % r.stderr)
    check(lines[-1].endswith("could not add USB device 'tablet:1'"),
          "the start-up message last: %r" % r.stderr)


def test_unknown_usbdevice_name(tmp):
    r = subprocess.run([PROG] + PC + ["-usbdevice", "no-such-thing"], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=60)
    check(r.returncode == 1, "status 1, got %d" % r.returncode)
    check("could not add USB device 'no-such-thing'" in r.stderr, "named: %r" % r.stderr)


def test_query_usb_without_usb(tmp):
    path = os.path.join(tmp, "m.sock")
    p = subprocess.Popen([PROG] + PC + ["-zmp", "unix:%s,server=on,wait=off" % path],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    try:
        c = Client(path)
        c.negotiate()
        r = c.cmd("x-query-usb")
        check(r.get("error", {}).get("desc") == "USB support not enabled", "zmp: %r" % r)
        text = c.hmp("info usb")
        check(text == "Error: USB support not enabled\n", "hmp: %r" % text)
        c.close()
    finally:
        stop(p)


if __name__ == "__main__":
    run_tests("usb-", [test_usbdevice_parameters_refused, test_unknown_usbdevice_name,
                       test_query_usb_without_usb])

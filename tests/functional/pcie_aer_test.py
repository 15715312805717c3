#!/usr/bin/env python3
"""The error-injection command of the human monitor on the real PC board,
which has no PCI Express bus: a user-created PCI-to-PCI bridge and a PIIX
function are conventional PCI functions and are refused as such, an
unknown id is not found, and the argument checks that come before the
function is used give their own texts, byte for byte on the wire."""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import HumanMonitor as Hmp, check, failures  # noqa: E402
from unix_listener import wait_listening  # noqa: E402

PROG = sys.argv[1]
PC = ["-M", "pc", "-m", "32", "-display", "none", "-nodefaults", "-S",
      "-device", "pci-bridge,id=br0,chassis_nr=1",
      "-device", "piix3-usb-uhci,id=uhci0"]

ROWS = [
    ("pcie_aer_inject_error br0 DLP", b"Error: device 'br0' is not a PCIe device\r\n"),
    ("pcie_aer_inject_error uhci0 0x1", b"Error: device 'uhci0' is not a PCIe device\r\n"),
    ("pcie_aer_inject_error -c uhci0 RCVR", b"Error: device 'uhci0' is not a PCIe device\r\n"),
    ("pcie_aer_inject_error nosuch DLP", b"Error: device 'nosuch' not found\r\n"),
]


def main():
    with tempfile.TemporaryDirectory(prefix="zuvo-pcie-aer-") as tmp:
        sock = os.path.join(tmp, "hmp.sock")
        proc = subprocess.Popen(
            [PROG] + PC + ["-monitor", f"unix:{sock},server=on,wait=off"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=tmp)
        try:
            if not wait_listening(sock, proc):
                check(False, f"no monitor socket; status {proc.poll()}")
            else:
                m = Hmp(sock)
                m.greeting()
                for line, want in ROWS:
                    out = m.cmd(line)
                    check(out == want, f"{line}: {out!r} vs {want!r}")
                # The functions are there: "info pci" lists the bridge and the USB function.
                out = m.cmd("info pci")
                check(b"PCI bridge" in out and b"USB controller" in out, f"info pci: {out!r}")
                m.sock.sendall(b"quit\r")
            proc.wait(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        err = proc.stderr.read().decode(errors="replace")
        check(proc.returncode == 0, f"status {proc.returncode}: {err}")
    if failures:
        print(f"{len(failures)} failure(s)")
        return 1
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Wraps control-transfer answers into usbmon records of a pcap file (link
type 220) and prints what tshark -V decodes from it.

Arguments: the pcap path, then one REQUEST per control IN transfer as
bmRequestType:bRequest:wValue:wIndex:HEXDATA (numbers in hexadecimal).  Each
becomes a submission with its setup packet and a completion with the data."""
import struct
import subprocess
import sys


def record(urb_id, kind, epnum, setup, data, length):
    flag_setup = 0 if setup is not None else ord("-")
    flag_data = 0 if data else ord("<")
    hdr = struct.pack("<QBBBBHbbqiiII8siiII", urb_id, ord(kind), 2, epnum, 5, 1,
                      flag_setup, flag_data, 0, 0, 0 if kind == "C" else -115,
                      length, len(data), setup or bytes(8), 0, 0, 0, 0)
    assert len(hdr) == 64
    body = hdr + data
    return struct.pack("<IIII", 0, 0, len(body), len(body)) + body


def main():
    path = sys.argv[1]
    out = bytearray(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 220))
    for n, arg in enumerate(sys.argv[2:]):
        rtype, req, value, index, hexdata = arg.split(":")
        data = bytes.fromhex(hexdata)
        setup = struct.pack("<BBHHH", int(rtype, 16), int(req, 16), int(value, 16),
                            int(index, 16), max(len(data), 1) if data else 255)
        out += record(n + 1, "S", 0x80, setup, b"", len(setup))
        out += record(n + 1, "C", 0x80, None, data, len(data))
    with open(path, "wb") as f:
        f.write(out)
    r = subprocess.run(["tshark", "-V", "-r", path], capture_output=True, text=True)
    sys.stdout.write(r.stdout)
    sys.stderr.write(r.stderr)
    sys.exit(r.returncode)


if __name__ == "__main__":
    main()
